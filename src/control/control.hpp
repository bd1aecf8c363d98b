#pragma once

// The local control server: programs on this computer send JSON-RPC messages over HTTP on the
// loopback interface, on /mcp (with MCP sessions) or /control, and the hub page answers them.
// Control is the state object; RunningServer is what one running server shares with its threads.

#include "control/deadline_timer.hpp"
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
// A request waiting for the hub holds no thread, only its connection and its reply entry; beyond
// this many at once, further requests are refused with 503, which also bounds the reply map.
inline constexpr std::size_t control_max_in_flight = 64;
// control:<name> keys kept; a new name beyond them makes the least recently used one leave, so
// that a client with the token cannot grow the table without end.
inline constexpr std::size_t control_client_key_cap = 1024;

// The HTTP side. Every client is on this computer, so a limit per address would not help: the
// limits are on connections as a whole, and on how long one may take to send its request.
// A few polling threads serve every connection; a connection waiting for the hub holds none.
// They only read and write: one more thread checks the requests and hands them to the hub.
inline constexpr unsigned control_listener_threads = 4;
// Far more than local clients open (a client keeps one or a few connections alive), well below
// the process's descriptor limit.
inline constexpr unsigned control_connection_limit = 2048;
// A connection on which nothing arrives for this long is closed: a local client sends its
// request in one go, and an idle keep-alive connection only holds a slot.
inline constexpr std::chrono::seconds control_idle_timeout{5};
// The whole request, head and body, must arrive within this of the connection starting to wait
// for it, so that a client trickling bytes cannot keep its slot; a 4 MiB body over loopback takes
// milliseconds.
inline constexpr std::chrono::milliseconds control_read_limit{10'000};

// The hub's answer to one request: the value nothing stands for an answer of null. The waiting
// request is a continuation, called once, on the thread that delivers (the main thread for a
// reply, the server's timer thread when the wait ends, the request's own for a failure at once).
class ReplyChannel {
  public:
    using Outcome = Result<std::optional<Json>>;

    explicit ReplyChannel(std::function<void(Outcome)> done) : m_done(std::move(done)) {}
    // Only the first outcome counts.
    void send(std::optional<Json> answer);
    void fail(std::string why);

  private:
    void finish(Outcome outcome);

    std::mutex m_mutex;
    std::function<void(Outcome)> m_done;
};

// A request waiting for the hub: its reply entry, and when the wait ends.
struct PendingReply {
    std::shared_ptr<ReplyChannel> channel;
    std::chrono::steady_clock::time_point deadline;
};

// What ends the waits for the hub that one running server started. One sweep on the timer, due at
// the earliest deadline, stands for all of them: an entry per request would put two shared locks
// and four map changes on the path of every request.
struct ReplyDeadlines {
    // Under Control::replies_mutex: when the sweep waiting on the timer is due.
    std::optional<std::chrono::steady_clock::time_point> sweep_at;
    // Last, so that it goes first: its thread has ended before the rest is gone.
    DeadlineTimer timer;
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

    // Ends the waits for the hub; its thread ends with the server.
    std::unique_ptr<ReplyDeadlines> deadlines;
};

struct Control {
    Control() = default;
    Control(const Control&) = delete;
    Control& operator=(const Control&) = delete;
    // Unblocks a server that still runs, so that its listener lets go of the application.
    ~Control();

    // Lock order: server before token, and server before the running server's token and sessions.
    std::mutex token_mutex;
    std::optional<std::string> token;

    std::mutex server_mutex;
    std::shared_ptr<RunningServer> server;

    std::mutex replies_mutex;
    std::map<std::uint64_t, PendingReply> replies;

    std::atomic<std::uint64_t> next_id{0};

    // Changed by tests only, before the server starts: the first of the twenty ports tried, how
    // long a request waits for the hub, and the connections' time limits.
    std::atomic<std::uint16_t> port_base{control_first_port};
    std::atomic<std::int64_t> reply_wait_ms{control_reply_wait.count()};
    std::atomic<std::int64_t> idle_timeout_s{control_idle_timeout.count()};
    std::atomic<std::int64_t> read_limit_ms{control_read_limit.count()};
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

// What one running server does with each request, on the listener's handler thread: serves it,
// or refuses it with 503 when the cap of requests in flight is reached.
std::function<void(ListenerExchange)> control_request_handler(std::shared_ptr<RunningServer> server,
                                                              App& app);

} // namespace velmara
