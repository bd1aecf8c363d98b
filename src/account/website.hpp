#pragma once

// Everything the shell says to the website: a fresh HTTP client per conversation, the JSON
// conventions of the website's answers, the user and logout calls, and the token's one place of
// rest, an entry in the credential store.

#include "account/token_store.hpp"
#include "account/website_json.hpp"
#include "common/http_client.hpp"
#include "common/proxy_env.hpp"
#include "platform/result.hpp"
#include "platform/types.hpp"

#include <chrono>
#include <string>

namespace velmara {

inline constexpr std::chrono::milliseconds default_http_timeout{60000};

// "Velmara-desktop/" followed by the shell's own version.
std::string http_user_agent();

// A new client for one conversation with the website: it sends the shell's user agent, follows no
// redirect, sends addresses exactly as built, and one time-out covers each call.
Result<HttpClient> website_client(std::chrono::milliseconds timeout = default_http_timeout);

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

} // namespace velmara
