// The control server: requests per second and median latency through /control with a hub that
// answers at once, from 8 concurrent loopback clients, each keeping its connection alive, and
// beside that with a new connection per request.
//   (a) On the headless backend, against a bare libmicrohttpd echo server built the same way
//       (epoll, a pool of 4 threads, the request parked while another thread makes the answer,
//       then resumed), in the same run; kept alive, also against that echo server with its
//       connections dealt out to its threads as the control server deals them (reported).
//   (b) In WebKitGTK with a real hub page (the bridge's control listener), beside the median round
//       trip of a plain vm_info call made by the same page, and the shell's resident memory under
//       that load against its resting figure.

#include "bench_support.hpp"
#include "control/control.hpp"
#include "control/http_listener.hpp"
#include "main/dispatcher.hpp"
#include "main/setup.hpp"
#include "main/startup.hpp"
#include "platform/fail_fast.hpp"
#include "platform/gtk/gtk_app.hpp"
#include "platform/headless/headless_app.hpp"
#include "protocol/site.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <memory>
#include <microhttpd.h>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <optional>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <sys/time.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace velmara::bench {
namespace {

// The benchmark name printed on every FIGURE and RATIO line of this program.
constexpr const char* benchmark = "control";
// The number of client threads that run_clients starts at once; each has its own connection,
// latency list and failure count.
constexpr int clients = 8;
// Per client and run: kept-alive connections through the headless hub, new connections there, and
// either through the WebKitGTK hub page, whose main thread is the slower part.
constexpr int requests_per_client = 2000;
constexpr int new_connection_requests_per_client = 300;
constexpr int webkit_requests_per_client = 200;
// Runs per series in the WebKitGTK part; each figure printed there is the median over these runs.
constexpr int runs = 5;
// The headless figures swing by half from one run to the next on a shared machine, so each median
// there takes more runs.
constexpr int headless_runs = 9;
// The hub page makes 100 unmeasured vm_info calls, then 50 batches of 20, each batch giving one
// mean, so 50 figures in all.
constexpr int info_warm_up = 100;
constexpr int info_batches = 50;
constexpr int info_batch_size = 20;
// Checked by the main-thread ticker of the WebKitGTK part; once it passes, the clients are
// cancelled and every window is closed.
constexpr auto time_limit = std::chrono::seconds(120);
// The hub page sets its title to this prefix followed by its JSON result; the ticker waits for a
// title of that form.
constexpr std::string_view title_prefix = "vmbench:";

// ---------------------------------------------------------------------------------------------
// Clients

struct Load {
    double requests_per_second = 0;
    double median_latency_us = 0;
    // Throughput follows the slow tail more than the median.
    double p90_latency_us = 0;
    // Requests whose status was not 200, together with those left unsent after a cancel.
    int failures = 0;
};

class Socket {
  public:
    explicit Socket(int fd) : m_fd(fd) {}
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    ~Socket() {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    int fd() const { return m_fd; }

  private:
    int m_fd;
};

// Returns a connected descriptor or -1. The 10-second receive timeout makes a server that stops
// answering fail the exchange instead of stalling a client thread. TCP_NODELAY sends each small
// request at once rather than holding it back to merge with later data.
int connect_loopback(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    timeval limit{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Sends one request and reads its whole answer (by its length); answers the status, 0 on failure.
int exchange(int fd, const std::string& request, std::string& buffer) {
    std::size_t sent = 0;
    while (sent < request.size()) {
        // MSG_NOSIGNAL makes a peer that has closed return an error instead of raising SIGPIPE; a
        // partial send loops until every byte is out.
        ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            return 0;
        sent += static_cast<std::size_t>(n);
    }
    buffer.clear();
    char chunk[16384];
    // head_end stays npos until the blank line that ends the headers has arrived; total is then
    // the size of the headers plus Content-Length.
    std::size_t head_end = std::string::npos;
    std::size_t total = 0;
    while (true) {
        if (head_end == std::string::npos) {
            head_end = buffer.find("\r\n\r\n");
            if (head_end != std::string::npos) {
                // The header is looked for in two spellings, and a match past the end of the
                // headers belongs to the body and is ignored. With no header, the length is 0.
                auto at = buffer.find("Content-Length: ");
                if (at == std::string::npos || at > head_end)
                    at = buffer.find("content-length: ");
                std::size_t length = at == std::string::npos || at > head_end
                                         ? 0
                                         : std::strtoul(buffer.c_str() + at + 16, nullptr, 10);
                // Example: a header block whose blank line starts at 120, with Content-Length 45,
                // gives 120 + 4 + 45 = 169 bytes to read in all.
                total = head_end + 4 + length;
            }
        }
        if (head_end != std::string::npos && buffer.size() >= total)
            break;
        ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        // A recv result of 0, when the peer closed, or an error, including the receive timeout,
        // fails the exchange.
        if (n <= 0)
            return 0;
        buffer.append(chunk, static_cast<std::size_t>(n));
    }
    // The status is the number after "HTTP/1.1 ", and atoi stops at the following space, so
    // "HTTP/1.1 200 OK" gives 200. Any other start gives 0.
    if (buffer.size() < 12 || buffer.compare(0, 9, "HTTP/1.1 ") != 0)
        return 0;
    return std::atoi(buffer.c_str() + 9);
}

std::string control_request(std::uint16_t port, const std::string& token, int client, int serial,
                            bool keep_alive) {
    // A bench/echo JSON-RPC body whose id and n are both the serial number.
    Json message = {
        {"id", serial}, {"jsonrpc", "2.0"}, {"method", "bench/echo"}, {"params", {{"n", serial}}}};
    std::string body = message.dump();
    std::string text = "POST /control HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
    text += "Authorization: Bearer " + token + "\r\n";
    text += "Content-Type: application/json\r\n";
    // Each client thread names its own session, bench0 to bench7.
    text += "X-Velmara-Session: bench" + std::to_string(client) + "\r\n";
    // Asks the server to close after answering, for the mode that opens a new connection per
    // request.
    if (!keep_alive)
        text += "Connection: close\r\n";
    text += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    return text + body;
}

enum class Connections { kept_alive, one_per_request };

int requests_for(Connections mode) {
    return mode == Connections::kept_alive ? requests_per_client : new_connection_requests_per_client;
}

// Stops early, counting the requests not sent as failed, once the cancel flag is set.
Load run_clients(std::uint16_t port, const std::string& token, Connections mode, int per_client,
                 const std::atomic<bool>* cancel = nullptr) {
    const bool keep_alive = mode == Connections::kept_alive;
    // Each thread writes only its own slot of latencies and failures, so no lock is needed; the
    // outer vectors are sized before any thread starts and are never resized while threads run.
    std::vector<std::vector<double>> latencies(clients);
    std::vector<int> failures(clients, 0);
    std::vector<std::thread> threads;
    auto started = std::chrono::steady_clock::now();
    for (int c = 0; c < clients; ++c)
        threads.emplace_back([&, c] {
            int fd = -1;
            std::string buffer;
            for (int i = 0; i < per_client; ++i) {
                // A cancel counts the remaining requests of this client as failed and sends none
                // of them.
                if (cancel && *cancel) {
                    failures[c] += per_client - i;
                    break;
                }
                // Serials are c * per_client + i + 1, so they start at 1 and are distinct across
                // clients: client 2 with 2000 per client starts at 4001.
                auto request = control_request(port, token, c, c * per_client + i + 1, keep_alive);
                // The clock starts before any connect, so with one connection per request each
                // latency includes opening the connection.
                auto t0 = std::chrono::steady_clock::now();
                if (fd < 0)
                    fd = connect_loopback(port);
                int status = fd < 0 ? 0 : exchange(fd, request, buffer);
                // A failed request still records a latency, so it counts in the throughput and the
                // percentiles.
                latencies[c].push_back(elapsed_ms(t0) * 1000.0);
                if (status != 200)
                    ++failures[c];
                // After a failed exchange (status 0) the connection is dropped even when kept
                // alive, since its state is unknown; the next request reconnects.
                if (!keep_alive || status == 0) {
                    if (fd >= 0)
                        ::close(fd);
                    fd = -1;
                }
            }
            if (fd >= 0)
                ::close(fd);
        });
    for (auto& thread : threads)
        thread.join();
    // Wall time from before the first thread started to after the last one joined.
    double seconds = elapsed_ms(started) / 1000.0;
    Load load;
    std::vector<double> all;
    for (int c = 0; c < clients; ++c) {
        all.insert(all.end(), latencies[c].begin(), latencies[c].end());
        load.failures += failures[c];
    }
    // Counts every request with a recorded latency, failed ones included; requests skipped after a
    // cancel are not counted.
    load.requests_per_second = static_cast<double>(all.size()) / seconds;
    load.median_latency_us = median(all).value_or(0);
    // The 90th percentile is the element at index size * 9 / 10 of the sorted latencies; with
    // 16000 latencies that is index 14400.
    std::sort(all.begin(), all.end());
    if (!all.empty())
        load.p90_latency_us = all[all.size() * 9 / 10];
    return load;
}

// ---------------------------------------------------------------------------------------------
// (a) The bare echo server and the headless shell

Json echo_answer(const Json& message) {
    // A missing id answers with a null id, and a missing or non-string method with an empty one,
    // so any body gets an answer, including one whose parse was discarded.
    Json id = message.is_object() && message.contains("id") ? message["id"] : Json(nullptr);
    std::string method = message.is_object() && message.contains("method") && message["method"].is_string()
                             ? message["method"].get<std::string>()
                             : std::string();
    return Json{{"id", id}, {"jsonrpc", "2.0"}, {"result", {{"method", method}}}};
}

// How an echo server's connections reach its polling threads.
enum class Spread {
    // The library's pool, whose threads race for each new connection.
    library,
    // Dealt round by a thread of the server's own, one connection to each polling thread in turn,
    // as the control server deals them: the reference for what the shell adds on top of the library.
    dealt,
};

// The bare server: libmicrohttpd with the control server's flags and pool, whose answers are made
// on another thread while the request is parked, then resumed, as the hub's are.
class EchoServer {
  public:
    ~EchoServer() { stop(); }

    // The answer thread starts before any daemon, so it is running before any request can be
    // parked. Returns the bound port, or 0 when the server could not start; port 0 is passed, so
    // the system picks a free port.
    std::uint16_t start(Spread spread) {
        m_maker = std::thread([this] { make_answers(); });
        if (spread == Spread::dealt)
            return start_dealt();
        const unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL | MHD_ALLOW_SUSPEND_RESUME;
        // The pool size, connection limit and backlog are the control server's constants, so both
        // servers run with the same limits.
        m_daemon = MHD_start_daemon(
            flags, 0, nullptr, nullptr, &EchoServer::on_access, this, MHD_OPTION_THREAD_POOL_SIZE,
            static_cast<unsigned>(control_listener_threads), MHD_OPTION_CONNECTION_LIMIT,
            control_connection_limit, MHD_OPTION_LISTEN_BACKLOG_SIZE, static_cast<unsigned>(control_backlog),
            MHD_OPTION_NOTIFY_COMPLETED, &EchoServer::on_completed, nullptr, MHD_OPTION_END);
        if (!m_daemon)
            return 0;
        const MHD_DaemonInfo* info = MHD_get_daemon_info(m_daemon, MHD_DAEMON_INFO_BIND_PORT);
        return info ? info->port : 0;
    }

    // The listening socket is shut down first so the dealer's accept fails and its thread returns;
    // only then is the socket closed. The daemons are stopped before the answer thread is told to
    // stop.
    void stop() {
        if (m_dealer.joinable()) {
            ::shutdown(m_listen_fd, SHUT_RDWR);
            m_dealer.join();
            ::close(m_listen_fd);
        }
        for (auto* daemon : m_pollers)
            MHD_stop_daemon(daemon);
        m_pollers.clear();
        if (m_daemon)
            MHD_stop_daemon(m_daemon);
        m_daemon = nullptr;
        {
            std::lock_guard lock(m_mutex);
            m_stopping = true;
        }
        m_wake.notify_all();
        if (m_maker.joinable())
            m_maker.join();
    }

  private:
    // Binds a loopback socket of its own at port 0 and reads back the chosen port with
    // getsockname. It then starts one daemon per listener thread without a listen socket, each
    // with its share of the connection limit, and the dealer thread hands accepted connections to
    // them.
    std::uint16_t start_dealt() {
        m_listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (m_listen_fd < 0 || ::bind(m_listen_fd, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
            ::listen(m_listen_fd, control_backlog) != 0 ||
            ::getsockname(m_listen_fd, reinterpret_cast<sockaddr*>(&address), &size) != 0)
            return 0;
        const unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL | MHD_ALLOW_SUSPEND_RESUME |
                               MHD_USE_NO_LISTEN_SOCKET | MHD_USE_ITC;
        for (unsigned i = 0; i < control_listener_threads; ++i) {
            MHD_Daemon* daemon = MHD_start_daemon(
                flags, 0, nullptr, nullptr, &EchoServer::on_access, this, MHD_OPTION_CONNECTION_LIMIT,
                control_connection_limit / control_listener_threads, MHD_OPTION_NOTIFY_COMPLETED,
                &EchoServer::on_completed, nullptr, MHD_OPTION_END);
            if (!daemon)
                return 0;
            m_pollers.push_back(daemon);
        }
        m_dealer = std::thread([this] {
            // Dealt in turn: with n daemons, connection k goes to daemon k % n. The loop ends when
            // accept fails, which stop causes by shutting the socket down.
            for (std::size_t next = 0;; ++next) {
                int fd = ::accept4(m_listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
                if (fd < 0)
                    return;
                MHD_add_connection(m_pollers[next % m_pollers.size()], fd, nullptr, 0);
            }
        });
        return ntohs(address.sin_port);
    }

    // One per HTTP request, created on its first callback and deleted by on_completed. Its mutex
    // guards parked and answer between the polling thread and the answer thread.
    struct Request {
        MHD_Connection* connection = nullptr;
        std::string body;
        bool parked = false;
        std::mutex mutex;
        std::optional<std::string> answer;
    };

    // Called several times per request: first with no context, to create the Request; then with
    // body chunks, appended and marked consumed by setting size to 0; then with size 0 once the
    // body is complete, when the request is parked; and again after the resume, when the answer is
    // queued.
    static MHD_Result on_access(void* cls, MHD_Connection* connection, const char*, const char*, const char*,
                                const char* data, std::size_t* size, void** context) {
        auto* self = static_cast<EchoServer*>(cls);
        auto* request = static_cast<Request*>(*context);
        // The first call only sets up the context; returning yes without a response lets the
        // library go on to read the body.
        if (!request) {
            request = new Request;
            request->connection = connection;
            *context = request;
            return MHD_YES;
        }
        if (*size > 0) {
            request->body.append(data, *size);
            *size = 0;
            return MHD_YES;
        }
        std::unique_lock lock(request->mutex);
        if (request->answer) {
            // MUST_COPY copies the answer into the response, because the Request that holds it is
            // deleted when the request completes.
            MHD_Response* response = MHD_create_response_from_buffer(
                request->answer->size(), request->answer->data(), MHD_RESPMEM_MUST_COPY);
            MHD_add_response_header(response, "Content-Type", "application/json");
            MHD_Result queued = MHD_queue_response(connection, 200, response);
            MHD_destroy_response(response);
            return queued;
        }
        // Parked only once. The connection is suspended before the request is queued, so the
        // answer thread's resume always comes after the suspend.
        if (!request->parked) {
            request->parked = true;
            MHD_suspend_connection(connection);
            lock.unlock();
            {
                std::lock_guard queue_lock(self->m_mutex);
                self->m_queue.push_back(request);
            }
            self->m_wake.notify_one();
        }
        // Returning yes without a response leaves the connection suspended until the answer
        // arrives.
        return MHD_YES;
    }

    // Frees the Request whatever the termination code and clears the context.
    static void on_completed(void*, MHD_Connection*, void** context, MHD_RequestTerminationCode) {
        delete static_cast<Request*>(*context);
        *context = nullptr;
    }

    // Takes one request at a time. The queue lock is released while answering, so polling threads
    // can keep queueing, and the request's own lock covers both setting the answer and the resume,
    // so the callback after the resume finds the answer. When stopping, it still empties the queue
    // before returning.
    void make_answers() {
        std::unique_lock lock(m_mutex);
        while (true) {
            m_wake.wait(lock, [&] { return m_stopping || !m_queue.empty(); });
            if (m_queue.empty())
                return;
            Request* request = m_queue.front();
            m_queue.pop_front();
            lock.unlock();
            {
                std::lock_guard request_lock(request->mutex);
                // A body that does not parse gives a discarded value, which echo_answer answers
                // with a null id.
                request->answer = echo_answer(Json::parse(request->body, nullptr, false)).dump();
                MHD_resume_connection(request->connection);
            }
            lock.lock();
        }
    }

    // Set only in the library mode; the listening socket, the pollers and the dealer are used only
    // in the dealt mode.
    MHD_Daemon* m_daemon = nullptr;
    int m_listen_fd = -1;
    std::vector<MHD_Daemon*> m_pollers;
    std::thread m_dealer;
    std::thread m_maker;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    // Parked requests waiting for an answer, guarded by m_mutex; the Request objects are freed by
    // on_completed, not by the queue.
    std::deque<Request*> m_queue;
    bool m_stopping = false;
};

Load echo_server_run(Connections mode, Spread spread = Spread::library) {
    EchoServer server;
    std::uint16_t port = server.start(spread);
    // A server that could not start counts every request of the run as failed, with zero
    // throughput and latency. The echo server never reads the token.
    if (port == 0)
        return Load{0, 0, 0, clients * requests_for(mode)};
    return run_clients(port, "unused", mode, requests_for(mode));
}

// The request's number in a hand-over script: the first argument of the page's listener call.
std::optional<std::uint64_t> handover_id(std::string_view script) {
    constexpr std::string_view call = "window.__vmDesktopControl(";
    auto at = script.find(call);
    if (at == std::string_view::npos)
        return std::nullopt;
    const char* first = script.data() + at + call.size();
    std::uint64_t id = 0;
    // from_chars reads the decimal digits right after the opening parenthesis:
    // "window.__vmDesktopControl(17, ...)" gives 17. No digits there gives nothing.
    auto [end, error] = std::from_chars(first, script.data() + script.size(), id);
    if (error != std::errc() || end == first)
        return std::nullopt;
    return id;
}

// A suite shell on the headless backend: the executable folder holds app/ and shell.json.
class HeadlessShell {
  public:
    HeadlessShell() : m_dir("control-headless") {}

    // Writes a minimal hub page and a suite shell.json into bin, the resource folder, then builds
    // the headless app with the shell's scheme handler, dispatcher and setup, and a credential
    // store held in memory.
    Status start() {
        auto bin = m_dir / "bin";
        // Both files are written before either status is looked at, and the first failure is
        // returned.
        for (auto status : {write_file(bin / "app/index.html", "<!doctype html><title>hub</title>"),
                            write_file(bin / "shell.json", R"({"suite":true})")})
            if (!status)
                return status;
        Paths paths;
        paths.resource_dir = bin;
        paths.data_dir = m_dir / "data";
        paths.config_dir = m_dir / "config";
        AppBuilder builder;
        builder.register_uri_scheme_async(std::string(app_scheme), site_scheme_handler());
        builder.invoke_handler(dispatch_command);
        builder.setup(setup_shell);
        builder.credential_store(std::make_shared<MemoryCredentialStore>());
        m_app = std::make_unique<headless::HeadlessApp>(std::move(builder), headless::test_config(), paths);
        return m_app->start();
    }

    headless::HeadlessApp& app() { return *m_app; }

    // Runs the clients while the main thread plays the hub page: it takes each hand-over script
    // as the page would run it and answers it at once through vm_control_reply, as the bridge's
    // listener would: a call from the page whose own answer nobody waits for. It reads only the
    // request's number from the script, so the answer cannot echo the message, and is the same
    // for all.
    Load serve(std::uint16_t port, const std::string& token, Connections mode) {
        // Set by the client thread when its run is over; the loop below checks it between drains.
        std::atomic<bool> finished{false};
        Load load;
        // The clients need their own thread, because this thread must stay in the loop to answer
        // the hand-overs; load is read only after the join.
        std::thread runner([&] {
            load = run_clients(port, token, mode, requests_for(mode));
            finished = true;
        });
        auto hub = m_app->headless_window("main");
        // One answer for every request, with a null id; the request's number goes in the reply
        // payload's own id field.
        const Json answer = {{"id", nullptr}, {"jsonrpc", "2.0"}, {"result", {{"method", "bench/echo"}}}};
        std::vector<std::string> scripts;
        // The caller details of the hub page, built once and reused for every reply.
        CallerInfo page;
        page.window = hub;
        page.shell_window = true;
        page.view_url = hub->url();
        page.origin_header = std::string(app_origin);
        page.key_header = m_app->invoke_key();
        // Every script wakes the main thread, as the GTK main loop wakes for a page's script.
        while (!finished) {
            // Runs the event loop for at most 100 ms at a time, stopping early when scripts are
            // waiting or the clients have finished, so finished is checked again even when no
            // script arrives.
            m_app->drain_until(
                [&] {
                    scripts = hub->take_evaluated_scripts();
                    return finished || !scripts.empty();
                },
                std::chrono::milliseconds(100));
            for (const auto& script : scripts)
                if (auto id = handover_id(script)) {
                    Invocation reply;
                    reply.command = "vm_control_reply";
                    // Member by member: the library's initializer lists copy every value twice.
                    Json payload = Json::object();
                    payload["id"] = *id;
                    payload["answer"] = answer;
                    reply.payload = std::move(payload);
                    // The resolver ignores the result, as nothing waits for the reply's own
                    // answer.
                    reply.resolver = Resolver([](Answer) {});
                    m_app->dispatch_invocation(std::move(reply), page);
                }
        }
        runner.join();
        return load;
    }

    // Stops the control server and keeps the loop running, for at most ten seconds, until no HTTP
    // listener is live, so the next run starts without this one's listener still up.
    void stop_server() {
        (void)m_app->invoke("main", "vm_control_stop");
        m_app->drain_until([] { return HttpListener::live_count() == 0; }, std::chrono::milliseconds(10000));
    }

  private:
    TempFolder m_dir;
    std::unique_ptr<headless::HeadlessApp> m_app;
};

// Starts a fresh shell, starts its control server through vm_control_start, and runs the clients
// against the port and token it reports. A failure sets the problem and gives nothing; the shell
// and its folder go away on return.
std::optional<Load> headless_shell_run(Connections mode, std::string& problem) {
    HeadlessShell shell;
    if (auto started = shell.start(); !started) {
        problem = "the headless shell did not start: " + started.error().text();
        return std::nullopt;
    }
    auto status = shell.app().invoke("main", "vm_control_start");
    auto* json = std::get_if<Json>(&status);
    // A status that is not a JSON object with running true fails; a rejection's text is reported
    // when there is one.
    if (!json || !json->is_object() || !json->value("running", false)) {
        auto* rejection = std::get_if<Rejection>(&status);
        problem =
            "the control server did not start: " + (rejection ? rejection->text : std::string("no status"));
        return std::nullopt;
    }
    auto port = static_cast<std::uint16_t>(json->value("port", 0));
    auto load = shell.serve(port, json->value("token", std::string()), mode);
    shell.stop_server();
    return load;
}

// The per-run figures of one server, in run order, with their failures summed.
struct Series {
    std::vector<double> rps, latency, p90;
    int failures = 0;

    void add(const Load& load) {
        rps.push_back(load.requests_per_second);
        latency.push_back(load.median_latency_us);
        p90.push_back(load.p90_latency_us);
        failures += load.failures;
    }
};

// Prints every run's figures rounded to whole numbers, so the spread between runs shows beside the
// medians.
void print_series(const char* name, const Series& series) {
    std::printf("%s: requests/s", name);
    for (double v : series.rps)
        std::printf(" %.0f", v);
    std::printf("; median latency");
    for (double v : series.latency)
        std::printf(" %.0f", v);
    std::printf(" us; 90th percentile");
    for (double v : series.p90)
        std::printf(" %.0f", v);
    std::printf(" us; failed requests %d\n", series.failures);
}

// For each connection mode, runs the echo server, the headless shell and, when kept alive, the
// dealt echo server headless_runs times each, then prints the medians and ratios. A problem stops
// further runs, but what was gathered is still printed.
void headless_part(std::string& problem) {
    struct Pair {
        Connections mode;
        const char* label;
        const char* key;
        // Kept-alive connections are also run against an echo server that deals them out.
        bool with_dealt;
        Series echo, shell, dealt;
    } pairs[] = {
        {Connections::kept_alive, "kept alive", "keepalive", true, {}, {}, {}},
        {Connections::one_per_request, "new connection per request", "new_connection", false, {}, {}, {}}};
    for (auto& pair : pairs) {
        const int servers = pair.with_dealt ? 3 : 2;
        for (int r = 0; r < headless_runs && problem.empty(); ++r) {
            // The servers take turns at going first.
            for (int k = 0; k < servers && problem.empty(); ++k) {
                // Index 0 is the echo server, 1 the headless shell and 2 the dealt echo server.
                // With three servers, run 0 goes 0, 1, 2, run 1 goes 1, 2, 0 and run 2 goes 2, 0,
                // 1.
                const int server = (r + k) % servers;
                if (server == 0) {
                    pair.echo.add(echo_server_run(pair.mode));
                } else if (server == 2) {
                    pair.dealt.add(echo_server_run(pair.mode, Spread::dealt));
                } else if (auto load = headless_shell_run(pair.mode, problem)) {
                    pair.shell.add(*load);
                }
            }
        }
    }
    for (auto& pair : pairs) {
        std::printf("--- %s\n", pair.label);
        print_series("bare libmicrohttpd echo server", pair.echo);
        if (pair.with_dealt)
            print_series("echo server, connections dealt out", pair.dealt);
        print_series("control server, headless hub", pair.shell);
        // Any failed request marks the benchmark as having a problem, though the figures are still
        // printed.
        if (pair.echo.failures + pair.shell.failures + pair.dealt.failures > 0)
            problem = "some requests did not answer 200";
        auto echo_rps = median(pair.echo.rps);
        auto shell_rps = median(pair.shell.rps);
        const std::string key = pair.key;
        if (echo_rps)
            print_figure(benchmark, "echo_" + key + "_requests_per_s", *echo_rps, "req/s");
        if (auto v = median(pair.echo.latency))
            print_figure(benchmark, "echo_" + key + "_median_latency", *v, "us");
        if (shell_rps)
            print_figure(benchmark, "headless_" + key + "_requests_per_s", *shell_rps, "req/s");
        if (auto v = median(pair.shell.latency))
            print_figure(benchmark, "headless_" + key + "_median_latency", *v, "us");
        if (pair.mode == Connections::kept_alive) {
            // Met when the shell's median throughput is at least 0.8 of the echo server's.
            print_ratio(benchmark, "headless_vs_echo_keepalive", shell_rps, echo_rps, Goal::at_least, 0.8);
            // Against the earlier server's best figure, one request per connection at 25k req/s.
            print_ratio(benchmark, "headless_keepalive_vs_25k", shell_rps, 25000.0, Goal::at_least, 2.0);
            // What the shell costs beyond the library's own work, with the connections spread alike.
            if (auto dealt_rps = median(pair.dealt.rps); dealt_rps && shell_rps) {
                // Printed as plain figures, with no goal attached.
                print_figure(benchmark, "echo_dealt_keepalive_requests_per_s", *dealt_rps, "req/s");
                print_figure(benchmark, "headless_vs_echo_dealt_keepalive", *shell_rps / *dealt_rps, "ratio");
            }
        }
    }
}

// ---------------------------------------------------------------------------------------------
// (b) WebKitGTK with a real hub page

std::string hub_page() {
    // The hub page registers a control listener that echoes each request's id and method, starts
    // the control server, times vm_info in batches, and puts its port and figures, or an error, as
    // JSON in its title after the vmbench: prefix.
    std::string html =
        "<!doctype html><html><head><meta charset=\"utf-8\"><title>hub</title></head><body><script>\n";
    // The loop counts are written into the script from the C++ constants, so the page and the
    // printed text agree.
    html += "const WARM = " + std::to_string(info_warm_up) + ", BATCHES = " + std::to_string(info_batches) +
            ", BATCH = " + std::to_string(info_batch_size) + ";\n";
    html += R"JS((async () => {
  const out = {};
  try {
    velmaraDesktop.control.onRequest((message, session, reply) => {
      reply({jsonrpc: "2.0", id: message.id === undefined ? null : message.id, result: {method: message.method}});
    });
    const status = await velmaraDesktop.control.start();
    out.port = status.port;
    for (let i = 0; i < WARM; i++) await velmaraDesktop.info();
    // The page's clock is too coarse for one call, so each figure is the mean of a batch.
    out.infoBatchUs = [];
    for (let b = 0; b < BATCHES; b++) {
      const t0 = performance.now();
      for (let i = 0; i < BATCH; i++) await velmaraDesktop.info();
      out.infoBatchUs.push((performance.now() - t0) * 1000 / BATCH);
    }
  } catch (e) {
    out.error = String(e && e.message || e);
  }
  document.title = "vmbench:" + JSON.stringify(out);
})();
</script></body></html>
)JS";
    return html;
}

// Runs the shell on GTK with fresh user folders and the hub page as its site. A main-thread ticker
// waits for the page's result in the title, then starts the clients on their own thread. When they
// finish, or on an error or the time limit, every window is closed, which ends shell.run, and the
// figures are printed.
void webkit_part(std::string& problem) {
    TempFolder root("control-webkit");
    if (auto s = use_fresh_user_folders(root / "user"); !s) {
        problem = s.error().text();
        return;
    }
    auto app_folder = root / "site/app";
    for (auto status : {write_file(app_folder / "index.html", hub_page()),
                        write_file(root / "site/shell.json", R"({"suite":true})")})
        if (!status) {
            problem = status.error().text();
            return;
        }
    ::setenv("VELMARA_DESKTOP_ROOT", app_folder.c_str(), 1);

    auto builder = make_shell_builder();
    builder.credential_store(std::make_shared<MemoryCredentialStore>());
    auto app = gtk::build_gtk_app(std::move(builder), build_generated_config());
    if (!app) {
        problem = "the shell could not start: " + app.error().text();
        return;
    }
    App& shell = **app;

    Series series, fresh;
    std::vector<double> info_us;
    long rest_rss_kb = 0;
    // Atomic because the sampler thread writes it while the clients run; the main thread reads it
    // only after the join.
    std::atomic<long> peak_rss_kb{0};
    std::thread clients;
    std::atomic<bool> cancel{false};
    // Only the first tick that finds a result title acts on it, so the clients are started once.
    bool page_done = false;
    auto started = std::chrono::steady_clock::now();
    // Runs every 50 ms on the main thread. The lambda captures locals by reference; the ticker is
    // declared after them and stopped before they are read, so they outlive every tick.
    MainTicker ticker(shell, std::chrono::milliseconds(50), [&] {
        // Checked before anything else, so the limit also ends a run whose page never reports.
        if (std::chrono::steady_clock::now() - started > time_limit) {
            problem = "time limit reached";
            cancel = true;
            close_all_windows(shell);
            return;
        }
        auto main = shell.window("main");
        // Nothing to do once the page has reported, or before the main window exists.
        if (page_done || !main)
            return;
        // A title without the prefix, or with invalid JSON after it, means the page is still
        // working.
        auto result = json_after_prefix(main->title(), title_prefix);
        if (!result)
            return;
        page_done = true;
        if (result->contains("error")) {
            problem = "the hub page failed: " + result->value("error", std::string());
            close_all_windows(shell);
            return;
        }
        for (const auto& v : result->value("infoBatchUs", Json::array()))
            info_us.push_back(v.get<double>());
        std::uint16_t port = 0;
        std::string token;
        {
            // Port and token are read under the locks that guard the server and its token. With no
            // server, the port stays 0 and every request fails to connect.
            Control& control = shell.state().get<Control>();
            std::lock_guard lock(control.server_mutex);
            if (control.server) {
                port = control.server->port;
                std::lock_guard token_lock(control.server->token_mutex);
                token = control.server->token;
            }
        }
        // The clients run off the main thread, which must stay free to hand messages to the page.
        rest_rss_kb = self_status_kb("VmRSS").value_or(0);
        // Port and token are copied in because they are locals of this tick; the series and
        // counters are captured by reference and outlive the thread, which is joined after run
        // returns.
        clients = std::thread([&shell, &series, &fresh, &cancel, &peak_rss_kb, port, token] {
            std::atomic<bool> loaded{true};
            // Samples this process's resident memory every 20 ms while the clients run and keeps
            // the highest; WebKit's web processes are separate processes and are not included.
            std::thread sampler([&] {
                while (loaded) {
                    // The load and the store are separate steps, which is enough with this thread
                    // as the only writer.
                    peak_rss_kb = std::max(peak_rss_kb.load(), self_status_kb("VmRSS").value_or(0));
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                }
            });
            // All kept-alive runs come first, then the new-connection runs; a cancel skips
            // whatever is left.
            for (int r = 0; r < runs && !cancel; ++r)
                series.add(
                    run_clients(port, token, Connections::kept_alive, webkit_requests_per_client, &cancel));
            for (int r = 0; r < runs && !cancel; ++r)
                fresh.add(run_clients(port, token, Connections::one_per_request, webkit_requests_per_client,
                                      &cancel));
            loaded = false;
            sampler.join();
            // Posted because windows are closed only on the main thread; closing them ends
            // shell.run.
            shell.post_to_main([&shell] { close_all_windows(shell); });
        });
    });
    // Returns once every window is closed.
    shell.run();
    // Stopping the ticker first means no tick runs while its captured locals are read below.
    ticker.stop();
    if (clients.joinable())
        clients.join();

    print_series("control server, WebKitGTK hub page, kept alive", series);
    print_series("control server, WebKitGTK hub page, new connection per request", fresh);
    std::printf("resident memory: %ld KiB at rest, %ld KiB at most under load\n", rest_rss_kb,
                peak_rss_kb.load());
    std::printf("vm_info round trip (means of batches of %d):", info_batch_size);
    for (double v : info_us)
        std::printf(" %.0f", v);
    std::printf(" us\n");
    // Failed requests become the problem only when no earlier problem, such as the time limit, was
    // set.
    if (series.failures + fresh.failures > 0 && problem.empty())
        problem = "some requests did not answer 200";
    if (auto v = median(series.rps))
        print_figure(benchmark, "webkit_requests_per_s", *v, "req/s");
    if (auto v = median(series.latency))
        print_figure(benchmark, "webkit_median_latency", *v, "us");
    if (auto v = median(fresh.rps))
        print_figure(benchmark, "webkit_new_connection_requests_per_s", *v, "req/s");
    // Printed only when both samples were read. Example: 210000 KiB at rest and 226384 KiB at most
    // give a growth of 16 MiB, exactly the bound.
    if (rest_rss_kb > 0 && peak_rss_kb > 0) {
        print_figure(benchmark, "webkit_rss_growth_under_load", double(peak_rss_kb - rest_rss_kb) / 1024.0,
                     "MiB");
        // The ratio is growth over 16 MiB, met when it is at most 1.
        print_ratio(benchmark, "webkit_rss_growth_vs_16MiB", double(peak_rss_kb - rest_rss_kb) / 1024.0, 16.0,
                    Goal::at_most, 1.0);
    }
    // With no kept-alive runs the median is empty and the line prints n/a.
    print_ratio(benchmark, "webkit_keepalive_vs_5k", median(series.rps), 5000.0, Goal::at_least, 1.0);
    if (auto v = median(info_us))
        print_figure(benchmark, "webkit_vm_info_round_trip", *v, "us");
}

int run() {
    std::string problem;
    // The WebKitGTK part runs only when the headless part raised no problem; any problem gives
    // exit code 1.
    headless_part(problem);
    if (problem.empty())
        webkit_part(problem);
    if (!problem.empty())
        std::printf("problem: %s\n", problem.c_str());
    return problem.empty() ? 0 : 1;
}

} // namespace
} // namespace velmara::bench

int main() {
    int code = velmara::bench::run();
    // The control server's threads may still be winding down.
    velmara::exit_now(code);
}
