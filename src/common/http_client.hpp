#pragma once

// The shell's one blocking HTTP client, for the website's conversations and the updater's
// downloads alike.

#include "platform/result.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmara {

// How a client speaks. The defaults leave every limit to libcurl and follow no redirect.
struct HttpClientSettings {
    // Empty: no User-Agent header.
    std::string user_agent;
    // The whole call, from the start of the request to the end of its body; zero: no limit.
    std::chrono::milliseconds timeout{0};
    // Zero: libcurl's own.
    std::chrono::milliseconds connect_timeout{0};
    // A transfer that moves less than stall_bytes_per_second for stall_time is given up; zero: never.
    long stall_bytes_per_second = 0;
    std::chrono::seconds stall_time{0};
    // Plain http besides https.
    bool allow_http = true;
    // Without it a redirect is an answer like any other (a bearer token must reach no other host).
    bool follow_redirects = false;
    long max_redirects = 0;
    // Addresses go out exactly as built, dot segments included.
    bool path_as_is = false;
    // A certificate authority trusted besides the system's; empty: none.
    std::string extra_ca_file;
};

// Takes each piece of a streamed body; answering false stops the transfer.
using BodySink = std::function<bool(std::span<const std::uint8_t>)>;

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

// A blocking HTTP client: statuses are answers, TLS is always verified and the proxy comes from the
// environment (proxy_settings()). A client keeps its connections from one call to the next.
class HttpClient {
  public:
    HttpClient(HttpClient&&) noexcept;
    HttpClient& operator=(HttpClient&&) noexcept;
    ~HttpClient();

    // Fails with the client's error text when nothing could be sent or no answer arrived; a body
    // longer than `body_limit` bytes is a body error of the reply.
    Result<HttpReply> send(const HttpRequest& request, std::size_t body_limit);

    // Hands the body of a 2xx answer to the sink piece by piece and answers the status; the body of
    // any other answer is not read. Fails with the client's error text when the request could not be
    // made or was broken off (a sink that answered false included), and when the body exceeds
    // `max_bytes`.
    Result<long> stream(const HttpRequest& request, std::uint64_t max_bytes, const BodySink& sink);

    struct Handle;

  private:
    friend Result<HttpClient> make_http_client(HttpClientSettings settings);
    HttpClient(std::unique_ptr<Handle> handle, HttpClientSettings settings);

    std::unique_ptr<Handle> m_handle;
    HttpClientSettings m_settings;
};

// A new client; nothing is shared between clients.
Result<HttpClient> make_http_client(HttpClientSettings settings);

// Whether the client's URL parser takes the text as an absolute URL (any scheme).
bool is_absolute_url(const std::string& text);

// The lower-cased scheme of a text the client's URL parser takes as an absolute URL; nothing for
// any other text.
std::optional<std::string> absolute_url_scheme(const std::string& text);

} // namespace velmara
