#pragma once

// The checks and answers of one request to the control server, in a fixed order: body size, Host,
// Origin, path, bearer token, query, method, content type, one JSON-RPC object, the session rules,
// and then the hand-over to the hub page.

#include "control/control.hpp"
#include "control/http_listener.hpp"

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmara {

class App;

using ExtraHeaders = std::vector<std::pair<std::string, std::string>>;
using SessionTable = std::map<std::string, std::chrono::steady_clock::time_point>;

inline constexpr std::string_view control_realm_header = "Bearer realm=\"Velmara Kestrum\"";
inline constexpr std::size_t control_session_name_chars = 64;

// The first header with that name, ignoring ASCII case.
std::optional<std::string> header_value(const ListenerRequest& request, std::string_view name);

// {error: {code, message}, id, jsonrpc: "2.0"}, in this order.
Json jsonrpc_error(Json id, std::int64_t code, std::string_view message);

// Every answer says no-store and nosniff; a JSON body goes out compact as application/json, no
// body as text/plain. Extra headers that are not valid HTTP headers are skipped.
ListenerResponse control_response(int status, const std::optional<Json>& body,
                                  const ExtraHeaders& extra = {});
// The same with the body already written as JSON text.
ListenerResponse json_text_response(int status, std::optional<std::string> json_text,
                                    const ExtraHeaders& extra);
void send_response(ListenerExchange& exchange, int status, const std::optional<Json>& body,
                   const ExtraHeaders& extra = {});

// The header's value, or "control" when it was not sent.
std::string session_client_name(const std::optional<std::string>& header);
// Of the first 64 characters, the ASCII letters and digits, '-' and '_'.
std::string keep_session_chars(std::string_view text);
// The entry used least recently; the first of equals in the table's order.
std::optional<std::string> oldest_session(const SessionTable& sessions);
// Removes the entry with exactly that key; false without a key.
bool remove_session(const std::optional<std::string>& key, RunningServer& server);

// "Bearer " and the server's token, compared in constant time; nothing is trimmed.
bool bearer_token_matches(const std::optional<std::string>& authorization, RunningServer& server);

// The value as compact JSON with the members of every object in byte order of their names.
std::string compact_json_in_byte_order(const Json& value);
// The text as a JSON string, written as compact_json writes it.
void append_json_string(std::string& out, std::string_view text);

// Checks one request on the calling thread and answers it, or hands it to the hub and answers it
// once the hub has (from the thread that delivers the outcome). Sends at most one answer (none when
// the body could not be read, which the listener then answers with 500). Whatever hold keeps is
// let go once the answer has been sent.
void serve_control_request(ListenerExchange exchange, std::shared_ptr<RunningServer> server, App& app,
                           std::shared_ptr<void> hold = nullptr);

} // namespace velmara
