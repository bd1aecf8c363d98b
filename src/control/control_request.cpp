#include "control/control_request.hpp"

#include "common/json_reader.hpp"
#include "common/secret.hpp"
#include "common/text.hpp"
#include "control/handover.hpp"
#include "platform/app.hpp"

#include <algorithm>
#include <charconv>
#include <limits>

namespace velmara {

namespace {

Json member_or_null(const Json& object, const char* name) {
    auto it = object.find(name);
    return it == object.end() ? Json(nullptr) : *it;
}

// The integer code of an error answer, when the answer is one.
std::optional<std::int64_t> error_code_of(const Json& answer) {
    if (!answer.is_object())
        return std::nullopt;
    auto error = answer.find("error");
    if (error == answer.end() || !error->is_object())
        return std::nullopt;
    auto code = error->find("code");
    if (code == error->end())
        return std::nullopt;
    if (code->is_number_unsigned()) {
        auto value = code->get<std::uint64_t>();
        if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return std::nullopt;
        return static_cast<std::int64_t>(value);
    }
    if (code->is_number_integer())
        return code->get<std::int64_t>();
    return std::nullopt;
}

bool content_type_is_json(const std::string& value) {
    std::string type = ascii_lower(value);
    if (type == "application/json")
        return true;
    return type.size() >= 17 &&
           (type.rfind("application/json;", 0) == 0 || type.rfind("application/json ", 0) == 0);
}

// Beyond the cap of control keys, the one used least recently leaves (never the one just made).
void bound_control_keys(SessionTable& sessions, const std::string& kept) {
    std::size_t count = 0;
    auto oldest = sessions.end();
    for (auto entry = sessions.begin(); entry != sessions.end(); ++entry) {
        if (!entry->first.starts_with("control:"))
            continue;
        ++count;
        if (entry->first != kept && (oldest == sessions.end() || entry->second < oldest->second))
            oldest = entry;
    }
    if (count > control_client_key_cap && oldest != sessions.end())
        sessions.erase(oldest);
}

// An error answer to the first message, or one saying the session is gone, ends the session.
bool ends_session(const Json& answer, bool initialize) {
    auto code = error_code_of(answer);
    return code && (initialize || *code == -32002);
}

void refuse(ListenerExchange& exchange, int status, const Json& id, std::int64_t code,
            std::string_view message, const ExtraHeaders& extra = {}) {
    send_response(exchange, status, jsonrpc_error(id, code, message), extra);
}

} // namespace

std::optional<std::string> header_value(const ListenerRequest& request, std::string_view name) {
    auto value = request.headers.get(name);
    if (!value)
        return std::nullopt;
    return std::string(*value);
}

Json jsonrpc_error(Json id, std::int64_t code, std::string_view message) {
    Json error = Json::object();
    error["code"] = code;
    error["message"] = std::string(message);
    Json object = Json::object();
    object["error"] = std::move(error);
    object["id"] = std::move(id);
    object["jsonrpc"] = "2.0";
    return object;
}

ListenerResponse control_response(int status, const std::optional<Json>& body, const ExtraHeaders& extra) {
    return json_text_response(status, body ? std::optional<std::string>(compact_json(*body)) : std::nullopt,
                              extra);
}

ListenerResponse json_text_response(int status, std::optional<std::string> json_text,
                                    const ExtraHeaders& extra) {
    ListenerResponse response;
    response.status = status;
    if (json_text) {
        response.body = std::move(*json_text);
        response.content_type = "application/json";
    } else {
        response.content_type = "text/plain; charset=UTF-8";
    }
    response.headers = {{"Cache-Control", "no-store"}, {"X-Content-Type-Options", "nosniff"}};
    for (const auto& [name, value] : extra)
        if (is_valid_http_header(name, value))
            response.headers.emplace_back(name, value);
    return response;
}

void send_response(ListenerExchange& exchange, int status, const std::optional<Json>& body,
                   const ExtraHeaders& extra) {
    exchange.respond(control_response(status, body, extra));
}

std::string session_client_name(const std::optional<std::string>& header) {
    return header.value_or("control");
}

std::string keep_session_chars(std::string_view text) {
    // Characters, not bytes: a name written in another script must not let a later part count.
    std::string valid = to_valid_utf8(text);
    std::string kept;
    std::size_t characters = 0;
    for (unsigned char c : valid) {
        bool continuation = (c & 0xC0) == 0x80;
        if (!continuation && ++characters > control_session_name_chars)
            break;
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
            c == '_')
            kept.push_back(static_cast<char>(c));
    }
    return kept;
}

std::optional<std::string> oldest_session(const SessionTable& sessions) {
    const std::pair<const std::string, std::chrono::steady_clock::time_point>* oldest = nullptr;
    for (const auto& entry : sessions)
        if (!oldest || entry.second < oldest->second)
            oldest = &entry;
    if (!oldest)
        return std::nullopt;
    return oldest->first;
}

bool remove_session(const std::optional<std::string>& key, RunningServer& server) {
    if (!key)
        return false;
    std::lock_guard lock(server.sessions_mutex);
    return server.sessions.erase(*key) > 0;
}

bool bearer_token_matches(const std::optional<std::string>& authorization, RunningServer& server) {
    if (!authorization)
        return false;
    std::string_view value = *authorization;
    if (value.size() < 7 || value.substr(0, 7) != "Bearer ")
        return false;
    std::string_view presented = value.substr(7);
    std::lock_guard lock(server.token_mutex);
    const std::string& token = server.token;
    return !token.empty() && constant_time_equals(presented, token);
}

namespace {

void write_in_byte_order(const Json& value, std::string& out) {
    switch (value.type()) {
    case Json::value_t::array:
        out += '[';
        for (auto it = value.begin(); it != value.end(); ++it) {
            if (it != value.begin())
                out += ',';
            write_in_byte_order(*it, out);
        }
        out += ']';
        return;
    case Json::value_t::object:
        break;
    case Json::value_t::string:
        return append_json_string(out, value.get_ref<const std::string&>());
    case Json::value_t::null:
        out += "null";
        return;
    case Json::value_t::boolean:
        out += value.get<bool>() ? "true" : "false";
        return;
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: {
        char digits[24];
        auto written = value.is_number_unsigned()
                           ? std::to_chars(digits, digits + sizeof digits, value.get<std::uint64_t>())
                           : std::to_chars(digits, digits + sizeof digits, value.get<std::int64_t>());
        out.append(digits, written.ptr);
        return;
    }
    default:
        out += compact_json(value);
        return;
    }
    // Members already in order, as those of a message read for the hub are, are written as they
    // stand.
    bool in_order = true;
    const std::string* previous = nullptr;
    for (auto it = value.begin(); it != value.end() && in_order; ++it) {
        in_order = !previous || *previous < it.key();
        previous = &it.key();
    }
    if (in_order) {
        out += '{';
        for (auto it = value.begin(); it != value.end(); ++it) {
            if (it != value.begin())
                out += ',';
            append_json_string(out, it.key());
            out += ':';
            write_in_byte_order(it.value(), out);
        }
        out += '}';
        return;
    }
    // Otherwise straight from the sorted members: copying the tree into order first costs more than
    // the rest of a request.
    std::vector<std::pair<std::string_view, const Json*>> members;
    members.reserve(value.size());
    for (auto it = value.begin(); it != value.end(); ++it)
        members.emplace_back(it.key(), &it.value());
    std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    out += '{';
    for (std::size_t i = 0; i < members.size(); ++i) {
        if (i > 0)
            out += ',';
        append_json_string(out, members[i].first);
        out += ':';
        write_in_byte_order(*members[i].second, out);
    }
    out += '}';
}

} // namespace

void append_json_string(std::string& out, std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    const std::size_t start = out.size();
    out += '"';
    // Runs that need no escape go in whole: the hand-over writes every message twice over.
    std::size_t plain_from = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte >= 0x20 && byte < 0x80 && byte != '"' && byte != '\\')
            continue;
        if (byte >= 0x80) {
            // Past ASCII the library checks the UTF-8 and writes a replacement for what is not.
            out.resize(start);
            out += compact_json(Json(std::string(text)));
            return;
        }
        out.append(text.data() + plain_from, i - plain_from);
        plain_from = i + 1;
        switch (byte) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\b':
            out += "\\b";
            break;
        case '\f':
            out += "\\f";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            out += "\\u00";
            out += hex[byte >> 4];
            out += hex[byte & 0xF];
        }
    }
    out.append(text.data() + plain_from, text.size() - plain_from);
    out += '"';
}

std::string compact_json_in_byte_order(const Json& value) {
    std::string out;
    out.reserve(256);
    write_in_byte_order(value, out);
    return out;
}

void serve_control_request(ListenerExchange exchange, std::shared_ptr<RunningServer> server, App& app,
                           std::shared_ptr<void> hold) {
    const ListenerRequest& request = exchange.request();
    const Json no_id = nullptr;

    // The body: read whole and within the limit.
    if (!request.body_read)
        return;
    if (request.body_over_limit || request.body.size() > control_body_limit)
        return refuse(exchange, 413, no_id, -32000, "Too large", {{"Connection", "close"}});

    // The host: a page that reached this port through another host name (DNS rebinding) names that host.
    const std::string port = std::to_string(server->port);
    const std::string host = ascii_lower(header_value(request, "Host").value_or(""));
    if (host != "127.0.0.1:" + port && host != "localhost:" + port)
        return refuse(exchange, 403, no_id, -32000, "Forbidden host");

    // The origin: browsers name the page's origin; local programs send none.
    if (header_value(request, "Origin"))
        return refuse(exchange, 403, no_id, -32000, "Requests from web pages are refused");

    // The path, matched on the target as sent, so that an encoded form is no other way in.
    const std::string_view target = request.target;
    const std::string_view path = target.substr(0, target.find('?'));
    const bool mcp = path == "/mcp";
    if (!mcp && path != "/control")
        return refuse(exchange, 404, no_id, -32000, "Not found");

    // The token.
    if (!bearer_token_matches(header_value(request, "Authorization"), *server))
        return refuse(exchange, 401, no_id, -32000, "A valid token is needed (Authorization: Bearer …)",
                      {{"WWW-Authenticate", std::string(control_realm_header)}});

    // No query string.
    if (target.find('?') != std::string_view::npos)
        return refuse(exchange, 400, no_id, -32000, "No query strings");

    // The method.
    const std::string method = ascii_upper(request.method);
    const std::string allow = mcp ? "POST, DELETE" : "POST";
    if (method == "GET")
        return refuse(exchange, 405, no_id, -32000, "No event stream here: POST JSON-RPC messages",
                      {{"Allow", allow}});
    if (method == "DELETE" && mcp) {
        if (remove_session(header_value(request, "Mcp-Session-Id"), *server))
            return send_response(exchange, 204, std::nullopt);
        return refuse(exchange, 404, no_id, -32000, "No such session");
    }
    if (method != "POST")
        return refuse(exchange, 405, no_id, -32000, "POST only", {{"Allow", allow}});

    // The content type.
    if (!content_type_is_json(header_value(request, "Content-Type").value_or("")))
        return refuse(exchange, 415, no_id, -32000, "Content-Type must be application/json");

    // One JSON-RPC object. The depth bound keeps a deeply nested body from exhausting the
    // thread's stack.
    auto parsed = parse_json_in_byte_order(request.body);
    if (!parsed)
        return refuse(exchange, 400, no_id, -32700, "Parse error");
    if (parsed->is_array())
        return refuse(exchange, 400, no_id, -32600, "Batches are not supported");
    if (!parsed->is_object())
        return refuse(exchange, 400, no_id, -32600, "Invalid request");
    const Json message = std::move(*parsed);
    parsed.reset();
    const Json id = member_or_null(message, "id");

    // The session.
    std::string key;
    bool initialize = false;
    const auto now = std::chrono::steady_clock::now();
    if (mcp) {
        auto method_member = message.find("method");
        initialize = method_member != message.end() && method_member->is_string() &&
                     method_member->get_ref<const std::string&>() == "initialize";
        if (initialize) {
            key = random_hex(16);
            std::lock_guard lock(server->sessions_mutex);
            if (server->sessions.size() >= control_session_cap)
                if (auto oldest = oldest_session(server->sessions))
                    server->sessions.erase(*oldest);
            server->sessions[key] = now;
        } else {
            auto presented = header_value(request, "Mcp-Session-Id");
            if (!presented)
                return refuse(exchange, 400, id, -32000, "Mcp-Session-Id is required (initialize first)");
            // A session removed meanwhile is not made again: only an open one is marked as used.
            bool open = false;
            {
                std::lock_guard lock(server->sessions_mutex);
                auto entry = server->sessions.find(*presented);
                open = entry != server->sessions.end();
                if (open)
                    entry->second = now;
            }
            if (!open)
                return refuse(exchange, 404, id, -32000, "This session has ended; initialize again");
            key = *presented;
        }
    } else {
        std::string name =
            keep_session_chars(session_client_name(header_value(request, "X-Velmara-Session")));
        if (name.empty())
            name = "control";
        key = "control:" + name;
        std::lock_guard lock(server->sessions_mutex);
        auto [entry, added] = server->sessions.insert_or_assign(key, now);
        if (added)
            bound_control_keys(server->sessions, entry->first);
    }

    // The hub page answers, later and on another thread; no lock is held meanwhile. The request's
    // text, a body of megabytes perhaps, is let go of here rather than on the window's thread.
    exchange.take_request();
    auto waiting = std::make_shared<ListenerExchange>(std::move(exchange));
    const bool is_request = message.contains("id") && message.contains("method");
    forward_control_request(
        app, message, key, server->deadlines.get(),
        [waiting, server, key, id, mcp, initialize, is_request,
         hold](ReplyChannel::Outcome forwarded) mutable {
            // An error answer may end the session; so does any failure to answer the first message.
            if (!forwarded ? initialize : *forwarded && ends_session(**forwarded, initialize))
                remove_session(key, *server);

            // The text is written by the polling thread that sends it: the hub's answer comes on
            // the window's thread, which then only hands the value over.
            waiting->respond_later(
                [forwarded = std::move(forwarded), id, key = std::move(key), mcp, is_request]() mutable {
                    // The session's header on every MCP answer.
                    ExtraHeaders extra;
                    if (mcp)
                        extra.emplace_back("Mcp-Session-Id", std::move(key));
                    // A request gets the answer; a notification or a client's response only an
                    // acknowledgement.
                    if (!is_request)
                        return control_response(202, std::nullopt, extra);
                    if (forwarded && *forwarded)
                        return json_text_response(200, compact_json_in_byte_order(**forwarded), extra);
                    const Json error = jsonrpc_error(id, -32603, forwarded ? "No answer" : "Internal error");
                    return json_text_response(200, compact_json_in_byte_order(error), extra);
                });
        });
}

} // namespace velmara
