#pragma once

// Everything the shell says to the website: a fresh HTTP client per conversation, the JSON
// conventions of the website's answers, the user and logout calls, and the token's one place of
// rest, an entry in the credential store.

#include "account/account.hpp"
#include "platform/credentials.hpp"
#include "platform/paths.hpp"
#include "platform/result.hpp"
#include "platform/types.hpp"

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
// The most of a website answer that is read as JSON.
inline constexpr std::size_t json_body_limit = 10 * 1024 * 1024;
// A stored value counts as a token only when it begins so.
inline constexpr std::string_view user_token_prefix = "vmu_";

// "Velmara-desktop/" followed by the shell's own version.
std::string http_user_agent();

// The proxy of the environment: the first of ALL_PROXY, all_proxy, HTTPS_PROXY, https_proxy,
// HTTP_PROXY, http_proxy that holds a valid proxy address, and the hosts of NO_PROXY or no_proxy
// that bypass it.
struct ProxySettings {
    std::optional<std::string> proxy;
    std::optional<std::string> no_proxy;
};
ProxySettings proxy_settings(const Environment& env = process_env);
bool is_valid_proxy_address(std::string_view value);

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

// Parses website JSON; null for anything that is not one JSON text, or nests implausibly deep.
Json parse_website_json(std::string_view text);
// The answer's body as JSON, or null when it was not read whole, is longer than 10 MiB or is not
// JSON.
Json read_json_body(const HttpReply& reply);
// The member of an object, or null for a missing member and for anything that is not an object.
const Json& json_member(const Json& value, std::string_view key);
// Only non-negative JSON integers count as numbers.
std::optional<std::uint64_t> non_negative_integer(const Json& value);

// The header line that carries the token.
std::string bearer_header(const std::string& token);

// GET /api/v1/me: {"email": …, "name": …}, each the website's value or null. Fails with the
// client's error text, or the status as text for any status but 200.
Result<Json> fetch_me(const std::string& base, const std::string& token,
                      std::chrono::milliseconds timeout = default_http_timeout);

// POST /api/v1/logout: true when the website confirmed the logout (below 300, or 401 for a token
// that is already dead).
bool revoke_session(const std::string& base, const std::string& token,
                    std::chrono::milliseconds timeout = default_http_timeout);

// The stored token, or nothing when none is stored, the store fails, or the value lacks the
// user-token prefix.
std::optional<std::string> load_token(CredentialStore& store, const Account& account);
// Replaces the stored token. The error is the detail a sign-in shows: "no credential store", or
// "credential store: " and the store's text.
Status store_token(CredentialStore& store, const Account& account, const std::string& token);
// Removes the stored token; every failure is ignored.
void delete_token(CredentialStore& store, const Account& account);

} // namespace velmara
