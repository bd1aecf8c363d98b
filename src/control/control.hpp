#pragma once

// The local control server: programs on this computer send JSON-RPC messages over HTTP on the
// loopback interface, on /mcp (with MCP sessions) or /control, and the hub page answers them.
// Control is the state object; RunningServer is what one running server shares with its threads.

#include "platform/result.hpp"
#include "platform/types.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace velmara {

class App;
class HttpListener;
class ListenerExchange;
class Window;
struct Suite;

inline constexpr std::uint16_t control_first_port = 47615;
inline constexpr int control_port_count = 20;
inline constexpr int control_backlog = 128;
inline constexpr std::size_t control_body_limit = 4 * 1024 * 1024;
inline constexpr std::size_t control_session_cap = 32;
inline constexpr std::chrono::milliseconds control_reply_wait{120'000};
// Each request waits for the hub on a connection thread of its own; beyond this many at once,
// further requests are refused with 503 rather than given more threads.
inline constexpr std::size_t control_max_in_flight = 64;

// A one-shot channel for the hub's answer to one request: the value nothing stands for an answer
// of null.
class ReplyChannel {
  public:
    // Only the first value counts.
    void send(std::optional<Json> answer);
    // The value, or nothing when none came before the deadline.
    std::optional<std::optional<Json>> wait_until(std::chrono::steady_clock::time_point deadline);

  private:
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_sent = false;
    std::optional<Json> m_answer;
};

struct RunningServer {
    std::shared_ptr<HttpListener> listener;

    std::mutex token_mutex;
    std::string token;

    // Session key to its last use: MCP session ids and "control:<name>" keys.
    std::mutex sessions_mutex;
    std::map<std::string, std::chrono::steady_clock::time_point> sessions;

    std::uint16_t port = 0;

    std::atomic<std::size_t> in_flight{0};
};

struct Control {
    Control() = default;
    Control(const Control&) = delete;
    Control& operator=(const Control&) = delete;
    // Unblocks a server that still runs, so that its connection threads let go of the application.
    ~Control();

    // Lock order: server before token, and server before the running server's token and sessions.
    std::mutex token_mutex;
    std::optional<std::string> token;

    std::mutex server_mutex;
    std::shared_ptr<RunningServer> server;

    std::mutex replies_mutex;
    std::map<std::uint64_t, std::shared_ptr<ReplyChannel>> replies;

    std::atomic<std::uint64_t> next_id{0};

    // Changed by tests only, before the server starts: the first of the twenty ports tried, and
    // how long a request waits for the hub.
    std::atomic<std::uint16_t> port_base{control_first_port};
    std::atomic<std::int64_t> reply_wait_ms{control_reply_wait.count()};
};

// The guard of every lifecycle command: the suite first, then the caller.
Status require_hub_in_suite(std::string_view caller_label, bool suite);

// 32 bytes from the system's random source as unpadded base64url: 43 characters.
std::string make_control_token();

// {port, running: true, token, url}; takes the server's token lock.
Json control_status_json(RunningServer& server);

// Main thread.
Result<Json> vm_control_start(App& app, const Window& caller, const Suite& suite, Control& control);
Result<Json> vm_control_stop(const Window& caller, const Suite& suite, Control& control);
Result<Json> vm_control_server(const Window& caller, const Suite& suite, Control& control);
Result<Json> vm_control_new_token(const Window& caller, const Suite& suite, Control& control);
Result<Json> vm_control_drop_session(const Window& caller, const Suite& suite, Control& control,
                                     const std::string& id);

// What one running server does with each request, on the connection thread that read it: serves
// it, or refuses it with 503 when the cap of requests in flight is reached.
std::function<void(ListenerExchange)> control_request_handler(std::shared_ptr<RunningServer> server,
                                                              App& app);

} // namespace velmara
