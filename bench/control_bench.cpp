// The control server: requests per second and median latency through /control with a hub that
// answers at once, from 8 concurrent loopback clients.
//   (a) On the headless backend, against a bare cpp-httplib echo server in the same run.
//   (b) In WebKitGTK with a real hub page (the bridge's control listener), beside the median round
//       trip of a plain vm_info call made by the same page.
// Every client request uses a connection of its own, because the control server closes each
// connection after one answer; the echo server is asked to do the same.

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
#include <cstdio>
#include <httplib.h>
#include <memory>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <sys/socket.h>
#include <sys/time.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace velmara::bench {
namespace {

constexpr const char* benchmark = "control";
constexpr int clients = 8;
constexpr int requests_per_client = 200;
constexpr int runs = 5;
constexpr int info_warm_up = 100;
constexpr int info_batches = 50;
constexpr int info_batch_size = 20;
constexpr auto time_limit = std::chrono::seconds(120);
constexpr std::string_view title_prefix = "vmbench:";

// ---------------------------------------------------------------------------------------------
// Clients

struct Load {
    double requests_per_second = 0;
    double median_latency_us = 0;
    // Throughput follows the slow tail more than the median.
    double p90_latency_us = 0;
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

// One request on a new connection, read until the server closes it; answers the status.
int send_one_request(std::uint16_t port, const std::string& request) {
    Socket socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (socket.fd() < 0)
        return 0;
    timeval limit{10, 0};
    ::setsockopt(socket.fd(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    int one = 1;
    ::setsockopt(socket.fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(socket.fd(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        return 0;
    std::size_t sent = 0;
    while (sent < request.size()) {
        ssize_t n = ::send(socket.fd(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            return 0;
        sent += static_cast<std::size_t>(n);
    }
    std::string reply;
    char buffer[16384];
    while (true) {
        ssize_t n = ::recv(socket.fd(), buffer, sizeof buffer, 0);
        if (n <= 0)
            break;
        reply.append(buffer, static_cast<std::size_t>(n));
    }
    if (reply.size() < 12 || reply.compare(0, 9, "HTTP/1.1 ") != 0)
        return 0;
    return std::atoi(reply.c_str() + 9);
}

std::string control_request(std::uint16_t port, const std::string& token, int client, int serial) {
    Json message = {
        {"id", serial}, {"jsonrpc", "2.0"}, {"method", "bench/echo"}, {"params", {{"n", serial}}}};
    std::string body = message.dump();
    std::string text = "POST /control HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
    text += "Authorization: Bearer " + token + "\r\n";
    text += "Content-Type: application/json\r\n";
    text += "X-Velmara-Session: bench" + std::to_string(client) + "\r\n";
    text += "Connection: close\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    return text + body;
}

// Stops early, counting the requests not sent as failed, once the cancel flag is set.
Load run_clients(std::uint16_t port, const std::string& token, const std::atomic<bool>* cancel = nullptr) {
    std::vector<std::vector<double>> latencies(clients);
    std::vector<int> failures(clients, 0);
    std::vector<std::thread> threads;
    auto started = std::chrono::steady_clock::now();
    for (int c = 0; c < clients; ++c)
        threads.emplace_back([&, c] {
            for (int i = 0; i < requests_per_client; ++i) {
                if (cancel && *cancel) {
                    failures[c] += requests_per_client - i;
                    break;
                }
                auto request = control_request(port, token, c, c * requests_per_client + i + 1);
                auto t0 = std::chrono::steady_clock::now();
                int status = send_one_request(port, request);
                latencies[c].push_back(elapsed_ms(t0) * 1000.0);
                if (status != 200)
                    ++failures[c];
            }
        });
    for (auto& thread : threads)
        thread.join();
    double seconds = elapsed_ms(started) / 1000.0;
    Load load;
    std::vector<double> all;
    for (int c = 0; c < clients; ++c) {
        all.insert(all.end(), latencies[c].begin(), latencies[c].end());
        load.failures += failures[c];
    }
    load.requests_per_second = static_cast<double>(all.size()) / seconds;
    load.median_latency_us = median(all).value_or(0);
    std::sort(all.begin(), all.end());
    if (!all.empty())
        load.p90_latency_us = all[all.size() * 9 / 10];
    return load;
}

// ---------------------------------------------------------------------------------------------
// (a) The bare echo server and the headless shell

Json echo_answer(const Json& message) {
    Json id = message.is_object() && message.contains("id") ? message["id"] : Json(nullptr);
    std::string method = message.is_object() && message.contains("method") && message["method"].is_string()
                             ? message["method"].get<std::string>()
                             : std::string();
    return Json{{"id", id}, {"jsonrpc", "2.0"}, {"result", {{"method", method}}}};
}

// The library listens with a backlog of 5, which drops connections that 8 clients open at once; the
// control server listens again with 128, and so does this one, so that the two differ only in
// what they do with a request.
class EchoServer final : public httplib::Server {
  public:
    int listening_socket() const { return svr_sock_; }
};

Load echo_server_run() {
    EchoServer server;
    server.Post("/control", [](const httplib::Request& request, httplib::Response& response) {
        auto message = Json::parse(request.body, nullptr, false);
        response.set_content(echo_answer(message).dump(), "application/json");
    });
    int port = server.bind_to_any_port("127.0.0.1");
    if (port <= 0 || ::listen(server.listening_socket(), control_backlog) != 0)
        return Load{0, 0, 0, clients * requests_per_client};
    std::thread listener([&] { server.listen_after_bind(); });
    auto load = run_clients(static_cast<std::uint16_t>(port), "unused");
    server.stop();
    listener.join();
    return load;
}

// A suite shell on the headless backend: the executable folder holds app/ and shell.json.
class HeadlessShell {
  public:
    HeadlessShell() : m_dir("control-headless") {}

    Status start() {
        auto bin = m_dir / "bin";
        for (auto status : {write_file(bin / "app/index.html", "<!doctype html><title>hub</title>"),
                            write_file(bin / "shell.json", R"({"suite":true})")})
            if (!status)
                return status;
        Paths paths;
        paths.resource_dir = bin;
        paths.data_dir = m_dir / "data";
        paths.config_dir = m_dir / "config";
        AppBuilder builder;
        builder.register_uri_scheme_async(std::string(app_scheme), scheme_request_thread());
        builder.invoke_handler(dispatch_command);
        builder.setup(setup_shell);
        builder.credential_store(std::make_shared<MemoryCredentialStore>());
        m_app = std::make_unique<headless::HeadlessApp>(std::move(builder), headless::test_config(), paths);
        return m_app->start();
    }

    headless::HeadlessApp& app() { return *m_app; }

    // Runs the clients while the main thread plays the hub page: it answers every message that
    // waits for the hub at once through vm_control_reply, as the bridge's listener would. It
    // finds them in Control.replies rather than in the window's log of evaluated scripts, which
    // the headless backend hands out only as a whole copy: reading that for every message costs
    // more than the server itself. So the answer cannot echo the message, and is the same for all.
    Load serve(std::uint16_t port, const std::string& token) {
        std::atomic<bool> finished{false};
        Load load;
        std::thread runner([&] {
            load = run_clients(port, token);
            finished = true;
        });
        Control& control = m_app->state().get<Control>();
        const Json answer = {{"id", nullptr}, {"jsonrpc", "2.0"}, {"result", {{"method", "bench/echo"}}}};
        std::vector<std::uint64_t> waiting;
        while (!finished) {
            m_app->drain();
            waiting.clear();
            {
                std::lock_guard lock(control.replies_mutex);
                for (const auto& entry : control.replies)
                    waiting.push_back(entry.first);
            }
            if (waiting.empty()) {
                std::this_thread::yield();
                continue;
            }
            // Each reply removes its entry before it returns, so no message is answered twice.
            for (auto id : waiting)
                (void)m_app->invoke("main", "vm_control_reply", Json{{"id", id}, {"answer", answer}});
        }
        runner.join();
        return load;
    }

    void stop_server() {
        (void)m_app->invoke("main", "vm_control_stop");
        m_app->drain_until([] { return HttpListener::live_count() == 0; }, std::chrono::milliseconds(10000));
    }

  private:
    TempFolder m_dir;
    std::unique_ptr<headless::HeadlessApp> m_app;
};

std::optional<Load> headless_shell_run(std::string& problem) {
    HeadlessShell shell;
    if (auto started = shell.start(); !started) {
        problem = "the headless shell did not start: " + started.error();
        return std::nullopt;
    }
    auto status = shell.app().invoke("main", "vm_control_start");
    auto* json = std::get_if<Json>(&status);
    if (!json || !json->is_object() || !json->value("running", false)) {
        auto* rejection = std::get_if<Rejection>(&status);
        problem =
            "the control server did not start: " + (rejection ? rejection->text : std::string("no status"));
        return std::nullopt;
    }
    auto port = static_cast<std::uint16_t>(json->value("port", 0));
    auto load = shell.serve(port, json->value("token", std::string()));
    shell.stop_server();
    return load;
}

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

void headless_part(std::string& problem) {
    Series echo, shell;
    for (int r = 0; r < runs && problem.empty(); ++r) {
        // The two take turns at going first.
        for (int k = 0; k < 2 && problem.empty(); ++k) {
            if ((r + k) % 2 == 0) {
                echo.add(echo_server_run());
            } else if (auto load = headless_shell_run(problem)) {
                shell.add(*load);
            }
        }
    }
    print_series("bare echo server", echo);
    print_series("control server, headless hub", shell);
    if (echo.failures + shell.failures > 0)
        problem = "some requests did not answer 200";
    auto echo_rps = median(echo.rps);
    auto shell_rps = median(shell.rps);
    if (echo_rps)
        print_figure(benchmark, "echo_requests_per_s", *echo_rps, "req/s");
    if (auto v = median(echo.latency))
        print_figure(benchmark, "echo_median_latency", *v, "us");
    if (shell_rps)
        print_figure(benchmark, "headless_requests_per_s", *shell_rps, "req/s");
    if (auto v = median(shell.latency))
        print_figure(benchmark, "headless_median_latency", *v, "us");
    print_ratio(benchmark, "headless_vs_echo_throughput", shell_rps, echo_rps, Goal::at_least, 0.5);
}

// ---------------------------------------------------------------------------------------------
// (b) WebKitGTK with a real hub page

std::string hub_page() {
    std::string html =
        "<!doctype html><html><head><meta charset=\"utf-8\"><title>hub</title></head><body><script>\n";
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

void webkit_part(std::string& problem) {
    TempFolder root("control-webkit");
    if (auto s = use_fresh_user_folders(root / "user"); !s) {
        problem = s.error();
        return;
    }
    auto app_folder = root / "site/app";
    for (auto status : {write_file(app_folder / "index.html", hub_page()),
                        write_file(root / "site/shell.json", R"({"suite":true})")})
        if (!status) {
            problem = status.error();
            return;
        }
    ::setenv("VELMARA_DESKTOP_ROOT", app_folder.c_str(), 1);

    auto builder = make_shell_builder();
    builder.credential_store(std::make_shared<MemoryCredentialStore>());
    auto app = gtk::build_gtk_app(std::move(builder), build_generated_config());
    if (!app) {
        problem = "the shell could not start: " + app.error();
        return;
    }
    App& shell = **app;

    Series series;
    std::vector<double> info_us;
    std::thread clients;
    std::atomic<bool> cancel{false};
    bool page_done = false;
    auto started = std::chrono::steady_clock::now();
    MainTicker ticker(shell, std::chrono::milliseconds(50), [&] {
        if (std::chrono::steady_clock::now() - started > time_limit) {
            problem = "time limit reached";
            cancel = true;
            close_all_windows(shell);
            return;
        }
        auto main = shell.window("main");
        if (page_done || !main)
            return;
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
            Control& control = shell.state().get<Control>();
            std::lock_guard lock(control.server_mutex);
            if (control.server) {
                port = control.server->port;
                std::lock_guard token_lock(control.server->token_mutex);
                token = control.server->token;
            }
        }
        // The clients run off the main thread, which must stay free to hand messages to the page.
        clients = std::thread([&shell, &series, &cancel, port, token] {
            for (int r = 0; r < runs && !cancel; ++r)
                series.add(run_clients(port, token, &cancel));
            shell.post_to_main([&shell] { close_all_windows(shell); });
        });
    });
    shell.run();
    ticker.stop();
    if (clients.joinable())
        clients.join();

    print_series("control server, WebKitGTK hub page", series);
    std::printf("vm_info round trip (means of batches of %d):", info_batch_size);
    for (double v : info_us)
        std::printf(" %.0f", v);
    std::printf(" us\n");
    if (series.failures > 0 && problem.empty())
        problem = "some requests did not answer 200";
    if (auto v = median(series.rps))
        print_figure(benchmark, "webkit_requests_per_s", *v, "req/s");
    if (auto v = median(series.latency))
        print_figure(benchmark, "webkit_median_latency", *v, "us");
    if (auto v = median(info_us))
        print_figure(benchmark, "webkit_vm_info_round_trip", *v, "us");
}

int run() {
    std::string problem;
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
    // The control server's connection threads may still be winding down.
    velmara::exit_now(code);
}
