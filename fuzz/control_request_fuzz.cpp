// The control server's handling of one whole request: method, target, headers and body. Input:
// those four, 0x1F between them, the headers as "Name: value" lines. Every request gets exactly one
// answer with valid headers and a JSON-RPC error or no body, only a request with the right host,
// no origin and the token gets past the checks, and the session table stays within its cap.

#include "control/control.hpp"
#include "control/control_request.hpp"
#include "control/handover.hpp"
#include "fuzz_support.hpp"
#include "platform/headless/headless_app.hpp"

#include <memory>

namespace {

using namespace velmara;

constexpr std::uint16_t port = 47615;
constexpr std::string_view token = "fuzz-token";

headless::HeadlessApp& app() {
    // No hub window: every message that gets through is answered "Internal error" at once.
    static headless::HeadlessApp* made = [] {
        auto* created = new headless::HeadlessApp(AppBuilder(), headless::test_config(), Paths{});
        created->state().manage(std::make_shared<Control>());
        return created;
    }();
    return *made;
}

bool valid_header(const std::string& name, const std::string& value) {
    if (name.empty())
        return false;
    for (unsigned char c : name)
        if (c <= 32 || c >= 127 || c == ':')
            return false;
    for (unsigned char c : value)
        if ((c < 32 && c != '\t') || c == 127)
            return false;
    return true;
}

std::string lower(std::string text) {
    for (auto& c : text)
        c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    return text;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Fields fields(fuzz::as_text(data, size));
    ListenerRequest request;
    request.method = std::string(fields.next());
    request.target = std::string(fields.next());
    fuzz::Fields lines(fields.next(), '\n');
    while (!lines.rest().empty()) {
        std::string_view line = lines.next();
        auto colon = line.find(':');
        if (colon == std::string_view::npos)
            continue;
        std::string_view value = line.substr(colon + 1);
        value.remove_prefix(std::min(value.find_first_not_of(' '), value.size()));
        request.headers.add(std::string(line.substr(0, colon)), std::string(value));
    }
    request.body = std::string(fields.rest());

    auto server = std::make_shared<RunningServer>();
    server->port = port;
    server->token = std::string(token);
    const ListenerRequest seen = request;

    int answers = 0;
    std::optional<ListenerResponse> response;
    ListenerExchange exchange(std::move(request), [&](std::optional<ListenerResponse> given) {
        ++answers;
        response = std::move(given);
    });
    serve_control_request(std::move(exchange), server, app());

    VELMARA_FUZZ_CHECK(answers == 1);
    VELMARA_FUZZ_CHECK(response.has_value());
    const int status = response->status;
    VELMARA_FUZZ_CHECK(status == 200 || status == 202 || status == 204 || status == 400 || status == 401 ||
                       status == 403 || status == 404 || status == 405 || status == 413 || status == 415);
    bool no_store = false;
    for (const auto& [name, value] : response->headers) {
        VELMARA_FUZZ_CHECK(valid_header(name, value));
        no_store = no_store || (name == "Cache-Control" && value == "no-store");
    }
    VELMARA_FUZZ_CHECK(no_store);
    if (!response->body.empty()) {
        VELMARA_FUZZ_CHECK(response->content_type == "application/json");
        auto body = parse_json_strict(response->body);
        VELMARA_FUZZ_CHECK(body && body->is_object());
        auto version = body->members_named("jsonrpc");
        VELMARA_FUZZ_CHECK(version.size() == 1 && version.front()->string == "2.0");
    }

    // Past the checks only with the right host, no origin, the token, a known path and no query.
    if (status == 200 || status == 202 || status == 204 || status == 400 || status == 405 || status == 415) {
        auto host = lower(header_value(seen, "Host").value_or(""));
        VELMARA_FUZZ_CHECK(host == "127.0.0.1:" + std::to_string(port) ||
                           host == "localhost:" + std::to_string(port));
        VELMARA_FUZZ_CHECK(!header_value(seen, "Origin"));
        VELMARA_FUZZ_CHECK(header_value(seen, "Authorization") == "Bearer " + std::string(token));
        std::string_view path = std::string_view(seen.target).substr(0, seen.target.find('?'));
        VELMARA_FUZZ_CHECK(path == "/mcp" || path == "/control");
    }
    {
        std::lock_guard lock(server->sessions_mutex);
        std::size_t mcp_sessions = 0;
        for (const auto& [key, used] : server->sessions)
            mcp_sessions += key.starts_with("control:") ? 0 : 1;
        VELMARA_FUZZ_CHECK(mcp_sessions <= control_session_cap);
        for (const auto& [key, used] : server->sessions)
            VELMARA_FUZZ_CHECK(!key.starts_with("control:") || key.size() <= 8 + control_session_name_chars);
    }
    {
        Control& control = app().state().get<Control>();
        std::lock_guard lock(control.replies_mutex);
        VELMARA_FUZZ_CHECK(control.replies.empty());
    }

    // The message as the hub page would be handed it.
    if (auto parsed = parse_json_strict(seen.body); parsed && parsed->is_object()) {
        Json message = fuzz::folded_json(*parsed);
        std::string text = compact_json_in_byte_order(message);
        std::string script = control_handover_script(7, message, "control:x");
        VELMARA_FUZZ_CHECK(script.find("(7,JSON.parse(" + compact_json(Json(text)) +
                                       "),{id:\"control:x\"})") != std::string::npos);
        // The text is the message itself, every object's members in byte order.
        VELMARA_FUZZ_CHECK(nlohmann::json::parse(text, nullptr, false) ==
                           nlohmann::json::parse(compact_json(message), nullptr, false));
        // Byte for byte as the library writes the same value kept in sorted maps.
        VELMARA_FUZZ_CHECK(text == nlohmann::json::parse(compact_json(message))
                                       .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
        VELMARA_FUZZ_CHECK(compact_json_in_byte_order(Json::parse(text)) == text);
    }
    return 0;
}
