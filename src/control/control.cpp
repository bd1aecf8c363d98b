/*
 * Lifecycle commands and request admission for the loopback control server. Each command first
 * passes require_hub_in_suite, then works under Control::server_mutex. start tries up to twenty
 * ports and reuses the token kept in Control. stop and new_token clear the sessions. The request
 * handler caps how many requests are in flight. ReplyChannel delivers exactly one outcome: the
 * first send or fail takes the continuation, and any later call finds none.
 */
#include "control/control.hpp"

#include "common/secret.hpp"
#include "control/control_request.hpp"
#include "control/http_listener.hpp"
#include "platform/app.hpp"
#include "platform/fail_fast.hpp"
#include "shell/window_labels.hpp"
#include "windows/suite.hpp"

#include <array>

namespace velmara {

void ReplyChannel::send(std::optional<Json> answer) {
    finish(Outcome(std::move(answer)));
}

void ReplyChannel::fail(std::string why) {
    finish(make_error(std::move(why)));
}

void ReplyChannel::finish(Outcome outcome) {
    std::function<void(Outcome)> done;
    {
        std::lock_guard lock(m_mutex);
        // Moving the continuation out and nulling it under the lock means only the first caller
        // gets it; a second send or fail finds it empty and does nothing.
        done = std::move(m_done);
        m_done = nullptr;
    }
    // The continuation runs after the lock is released, so whatever it does happens without
    // m_mutex held.
    if (done)
        done(std::move(outcome));
}

// Stops a server still running when the state goes away; stop_serving is called under
// server_mutex, as in vm_control_stop.
Control::~Control() {
    std::lock_guard lock(server_mutex);
    if (server)
        server->listener->stop_serving();
}

// The suite check comes first, so outside a suite every caller gets the not-the-suite error, the
// hub included.
Status require_hub_in_suite(std::string_view caller_label, bool suite) {
    if (!suite)
        return not_the_suite_error();
    if (caller_label != main_window_label)
        return make_error(ErrorKind::not_allowed, "only the hub");
    return {};
}

namespace {

// Unpadded base64url: each 3 bytes give 4 characters, and the tail gives 2 characters for 1 byte
// or 3 for 2. With 32 bytes, ten full groups give 40 characters and the 2-byte tail adds 3, for 43
// in all, which is also what the reserve works out: (32 * 4 + 2) / 3 = 43.
std::string base64url(const unsigned char* data, std::size_t size) {
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    out.reserve((size * 4 + 2) / 3);
    std::size_t i = 0;
    for (; i + 3 <= size; i += 3) {
        std::uint32_t v = (std::uint32_t(data[i]) << 16) | (std::uint32_t(data[i + 1]) << 8) | data[i + 2];
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        out += alphabet[v & 63];
    }
    if (size - i == 1) {
        std::uint32_t v = std::uint32_t(data[i]) << 16;
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
    } else if (size - i == 2) {
        std::uint32_t v = (std::uint32_t(data[i]) << 16) | (std::uint32_t(data[i + 1]) << 8);
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
    }
    return out;
}

HttpListenerOptions listener_options(const Control& control) {
    HttpListenerOptions options;
    options.body_limit = control_body_limit;
    options.threads = control_listener_threads;
    options.backlog = control_backlog;
    options.connection_limit = control_connection_limit;
    // The time limits are read from Control's atomics each time a port is tried, so values set
    // before start apply to that server.
    options.idle_timeout = std::chrono::seconds(control.idle_timeout_s.load());
    options.read_limit = std::chrono::milliseconds(control.read_limit_ms.load());
    options.own_headers = {{"Cache-Control", "no-store"}, {"X-Content-Type-Options", "nosniff"}};
    return options;
}

} // namespace

std::string make_control_token() {
    std::array<unsigned char, 32> bytes{};
    fill_random(bytes.data(), bytes.size());
    return base64url(bytes.data(), bytes.size());
}

Json control_status_json(RunningServer& server) {
    Json status = Json::object();
    status["port"] = server.port;
    status["running"] = true;
    {
        std::lock_guard lock(server.token_mutex);
        status["token"] = server.token;
    }
    status["url"] = "http://127.0.0.1:" + std::to_string(server.port) + "/mcp";
    return status;
}

// Already running: start changes nothing and returns the current status.
Result<Json> vm_control_start(App& app, const Window& caller, const Suite& suite, Control& control) {
    if (auto guard = require_hub_in_suite(caller.label(), suite.suite); !guard)
        return std::move(guard).take_error();

    std::lock_guard server_lock(control.server_mutex);
    if (control.server)
        return control_status_json(*control.server);

    const std::uint32_t base = control.port_base.load();
    std::shared_ptr<HttpListener> listener;
    // Ports base to base + 19 are tried in order, and the first that accepts a listener wins. From
    // 47615 that is 47615 to 47634; the search never goes past 65535.
    for (std::uint32_t port = base; port < base + control_port_count && port <= 65535; ++port) {
        auto listening =
            HttpListener::listen("127.0.0.1", static_cast<std::uint16_t>(port), listener_options(control));
        if (listening) {
            listener = std::move(listening).value();
            break;
        }
    }
    if (!listener)
        return make_error("no free port near " + std::to_string(base));

    std::string token;
    {
        std::lock_guard token_lock(control.token_mutex);
        // The token is made once for the life of Control, and a stop followed by a start keeps it.
        // Only vm_control_new_token replaces it.
        if (!control.token)
            control.token = make_control_token();
        token = *control.token;
    }

    auto server = std::make_shared<RunningServer>();
    server->port = listener->port();
    server->listener = std::move(listener);
    server->token = std::move(token);
    server->deadlines = std::make_unique<ReplyDeadlines>();

    // serve starts handling before control.server is set, but server_mutex is still held, so no
    // other lifecycle command can see a half-made state.
    server->listener->serve(control_request_handler(server, app));

    Json status = control_status_json(*server);
    control.server = std::move(server);
    return status;
}

Result<Json> vm_control_stop(const Window& caller, const Suite& suite, Control& control) {
    if (auto guard = require_hub_in_suite(caller.label(), suite.suite); !guard)
        return std::move(guard).take_error();

    std::lock_guard server_lock(control.server_mutex);
    // Taking the pointer out under the lock makes a second stop find nothing and just return null.
    std::shared_ptr<RunningServer> server = std::move(control.server);
    control.server.reset();
    if (server) {
        // The requests being served run to their end; later ones are refused.
        server->listener->stop_serving();
        std::lock_guard sessions_lock(server->sessions_mutex);
        // Clearing the sessions forgets every MCP session id and control key, so a client must
        // begin again with the next server.
        server->sessions.clear();
    }
    server.reset();
    return Json(nullptr);
}

Result<Json> vm_control_server(const Window& caller, const Suite& suite, Control& control) {
    if (auto guard = require_hub_in_suite(caller.label(), suite.suite); !guard)
        return std::move(guard).take_error();

    std::lock_guard server_lock(control.server_mutex);
    if (control.server)
        return control_status_json(*control.server);
    Json stopped = Json::object();
    stopped["running"] = false;
    return stopped;
}

Result<Json> vm_control_new_token(const Window& caller, const Suite& suite, Control& control) {
    if (auto guard = require_hub_in_suite(caller.label(), suite.suite); !guard)
        return std::move(guard).take_error();

    // The new token is made before any lock is taken. Control's token lock is released before
    // server_mutex is locked, so the stated lock order (server before token) is never reversed.
    std::string token = make_control_token();
    {
        std::lock_guard token_lock(control.token_mutex);
        control.token = token;
    }
    std::lock_guard server_lock(control.server_mutex);
    if (control.server) {
        {
            std::lock_guard lock(control.server->token_mutex);
            control.server->token = token;
        }
        // Sessions opened under the old token are forgotten along with it.
        std::lock_guard lock(control.server->sessions_mutex);
        control.server->sessions.clear();
    }
    return Json(token);
}

Result<Json> vm_control_drop_session(const Window& caller, const Suite& suite, Control& control,
                                     const std::string& id) {
    if (auto guard = require_hub_in_suite(caller.label(), suite.suite); !guard)
        return std::move(guard).take_error();

    std::lock_guard server_lock(control.server_mutex);
    bool removed = false;
    if (control.server) {
        std::lock_guard lock(control.server->sessions_mutex);
        // Answers true only if the key was there; with no server running, the answer is false.
        removed = control.server->sessions.erase(id) > 0;
    }
    return Json(removed);
}

std::function<void(ListenerExchange)> control_request_handler(std::shared_ptr<RunningServer> server,
                                                              App& app) {
    return [server = std::move(server), &app](ListenerExchange exchange) {
        // fetch_add returns the count before this request. With 64 in flight, the 65th sees 64, is
        // refused with 503, and puts the count back to 64.
        if (server->in_flight.fetch_add(1) >= control_max_in_flight) {
            server->in_flight.fetch_sub(1);
            send_response(exchange, 503, jsonrpc_error(nullptr, -32000, "Too many requests"));
            return;
        }
        // Counted until the answer is handed back, which may be long after this returns.
        std::shared_ptr<void> counted(nullptr, [server](void*) { server->in_flight.fetch_sub(1); });
        serve_control_request(std::move(exchange), server, app, std::move(counted));
    };
}

} // namespace velmara
