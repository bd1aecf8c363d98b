#pragma once

// The shell's blocking HTTP client.

#include "platform/result.hpp"

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmara {

inline constexpr std::chrono::milliseconds default_http_timeout{60000};

// "Velmara-desktop/" followed by the shell's own version.
std::string http_user_agent();

struct HttpRequest {
    std::string method = "GET"; // "GET" or "POST"
    std::string url;
    // "Name: value" lines; "Name;" sends the header with an empty value.
    std::vector<std::string> headers;
    // Sent with a POST; the bytes must outlive the call.
    std::string_view body;
};

struct HttpReply {
    long status = 0;
    // The final answer's headers in arrival order, names lower-cased, values without the blanks
    // around them.
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // Set when the status and headers arrived but the body was longer than the caller's bound; a body
    // that could not be read whole for any other reason makes the call fail.
    std::optional<std::string> body_error;

    // The first value of the header, by its lower-case name.
    std::optional<std::string> header(std::string_view lower_name) const;
};

// A blocking HTTP client: statuses are answers, redirects are never followed (a bearer token must
// reach no other host), TLS is always verified, the proxy comes from the environment, and one
// overall time-out covers a call from the start of the request to the end of its body.
class HttpClient {
  public:
    HttpClient(HttpClient&&) noexcept;
    HttpClient& operator=(HttpClient&&) noexcept;
    ~HttpClient();

    // Fails with the client's error text when nothing could be sent or no answer arrived; a body
    // longer than `body_limit` bytes is a body error of the reply.
    Result<HttpReply> send(const HttpRequest& request, std::size_t body_limit);

    struct Handle;

  private:
    friend Result<HttpClient> http_agent(std::chrono::milliseconds timeout);
    HttpClient(std::unique_ptr<Handle> handle, std::chrono::milliseconds timeout);

    std::unique_ptr<Handle> m_handle;
    std::chrono::milliseconds m_timeout;
};

// A new client; nothing is shared between clients.
Result<HttpClient> http_agent(std::chrono::milliseconds timeout = default_http_timeout);

} // namespace velmara
