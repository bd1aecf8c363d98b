#pragma once

// Pieces shared by the control server tests: a suite shell whose dispatcher knows the control
// commands, free loopback ports, a raw HTTP client, and a headless hub page that answers the
// messages handed to it by calling vm_control_reply.

#include "control/control.hpp"
#include "control/http_listener.hpp"
#include "support.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/time.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace velmara::testing {

using namespace std::chrono_literals;

inline Status start_shell(ShellHarness& shell) {
    AppBuilder builder;
    builder.register_uri_scheme_async("velmara", scheme_request_thread());
    builder.invoke_handler(dispatch_command);
    builder.setup(setup_shell);
    builder.credential_store(std::make_shared<MemoryCredentialStore>());
    shell.app =
        std::make_unique<headless::HeadlessApp>(std::move(builder), headless::test_config(), shell.paths());
    return shell.app->start();
}

// A socket listening on the loopback port, or -1 when the port is taken.
inline int listen_on(std::uint16_t port, bool reuse = false) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    int yes = 1;
    if (reuse)
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 8) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

inline bool port_is_free(std::uint16_t port) {
    int fd = listen_on(port, true);
    if (fd < 0)
        return false;
    ::close(fd);
    return true;
}

// Twenty free ports in a row below the ephemeral range, chosen by process so that tests run in
// parallel processes do not meet.
inline std::uint16_t free_port_base() {
    for (int attempt = 0; attempt < 200; ++attempt) {
        auto base = static_cast<std::uint16_t>(20000 + ((::getpid() + attempt * 7) % 600) * 20);
        bool all_free = true;
        for (int i = 0; i < control_port_count && all_free; ++i)
            all_free = port_is_free(static_cast<std::uint16_t>(base + i));
        if (all_free)
            return base;
    }
    ADD_FAILURE() << "no twenty free loopback ports";
    return 0;
}

inline std::size_t count_entries(const char* folder) {
    std::size_t n = 0;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator(folder, ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
        ++n;
    return n;
}
inline std::size_t thread_count() {
    return count_entries("/proc/self/task");
}
inline std::size_t open_fd_count() {
    return count_entries("/proc/self/fd");
}

struct HttpReply {
    int status = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::string raw;

    std::optional<std::string> header(std::string_view name) const {
        for (const auto& [key, value] : headers)
            if (ascii_iequals(key, name))
                return value;
        return std::nullopt;
    }
    std::size_t header_count(std::string_view name) const {
        std::size_t n = 0;
        for (const auto& [key, value] : headers)
            n += ascii_iequals(key, name) ? 1 : 0;
        return n;
    }
    Json json() const {
        auto parsed = Json::parse(body, nullptr, false);
        return parsed;
    }
};

inline HttpReply parse_reply(std::string raw) {
    HttpReply reply;
    reply.raw = raw;
    // Skip an interim "100 Continue".
    while (raw.rfind("HTTP/1.1 100", 0) == 0) {
        auto end = raw.find("\r\n\r\n");
        if (end == std::string::npos)
            return reply;
        raw.erase(0, end + 4);
    }
    auto head_end = raw.find("\r\n\r\n");
    if (raw.rfind("HTTP/1.1 ", 0) != 0 || head_end == std::string::npos)
        return reply;
    reply.status = std::stoi(raw.substr(9, 3));
    std::size_t line = raw.find("\r\n") + 2;
    while (line < head_end) {
        auto next = raw.find("\r\n", line);
        auto colon = raw.find(':', line);
        if (colon != std::string::npos && colon < next) {
            std::string value = raw.substr(colon + 1, next - colon - 1);
            while (!value.empty() && value.front() == ' ')
                value.erase(0, 1);
            reply.headers.emplace_back(raw.substr(line, colon - line), value);
        }
        line = next + 2;
    }
    reply.body = raw.substr(head_end + 4);
    return reply;
}

// How many bytes of raw make one whole answer (interim answers included), or nothing while more
// must be read. An answer without a length runs to the end of the connection.
inline std::optional<std::size_t> answer_size(const std::string& raw, bool head_request) {
    std::size_t at = 0;
    while (true) {
        auto head_end = raw.find("\r\n\r\n", at);
        if (head_end == std::string::npos)
            return std::nullopt;
        if (raw.compare(at, 12, "HTTP/1.1 100") == 0) {
            at = head_end + 4;
            continue;
        }
        auto reply = parse_reply(raw.substr(at, head_end + 4 - at));
        if (head_request || reply.status == 204 || reply.status == 304)
            return head_end + 4;
        auto length = reply.header("Content-Length");
        if (!length)
            return std::nullopt;
        std::size_t total = head_end + 4 + std::stoull(*length);
        if (raw.size() < total)
            return std::nullopt;
        return total;
    }
}

// A loopback connection to the port, with time limits on its reads and writes; -1 when it fails.
inline int connect_to(std::uint16_t port, std::chrono::seconds limit = 60s) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    timeval tv{static_cast<time_t>(limit.count()), 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

inline bool send_all(int fd, const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

// Reads one whole answer from the connection (what follows it stays in carry); a connection that
// ends first gives what came.
inline HttpReply read_answer(int fd, std::string& carry, bool head_request = false) {
    char buffer[65536];
    while (!answer_size(carry, head_request)) {
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            break;
        carry.append(buffer, static_cast<std::size_t>(n));
    }
    std::size_t size = answer_size(carry, head_request).value_or(carry.size());
    std::string raw = carry.substr(0, size);
    carry.erase(0, size);
    return parse_reply(std::move(raw));
}

// How many of the connections the server has closed by the time all are closed or the limit has
// passed (what they receive meanwhile is read and dropped).
inline std::size_t count_closed_by_server(const std::vector<int>& fds, std::chrono::seconds limit) {
    std::vector<pollfd> open;
    for (int fd : fds)
        open.push_back(pollfd{fd, POLLIN, 0});
    std::size_t closed = 0;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!open.empty() && std::chrono::steady_clock::now() < deadline) {
        if (::poll(open.data(), open.size(), 100) < 0 && errno != EINTR)
            break;
        for (std::size_t i = 0; i < open.size();) {
            bool gone = false;
            if (open[i].revents & (POLLIN | POLLHUP | POLLERR)) {
                char buffer[4096];
                ssize_t n = ::recv(open[i].fd, buffer, sizeof buffer, MSG_DONTWAIT);
                gone = n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
            }
            if (gone) {
                ++closed;
                open[i] = open.back();
                open.pop_back();
            } else {
                open[i].revents = 0;
                ++i;
            }
        }
    }
    return closed;
}

// Sends the bytes on a new connection and reads one answer. Shuts down the sending side first when
// asked, so that a request cut short reaches its end.
inline HttpReply http_exchange(std::uint16_t port, const std::string& bytes, bool half_close = false,
                               std::chrono::seconds limit = 60s) {
    int fd = connect_to(port, limit);
    if (fd < 0)
        return {};
    send_all(fd, bytes);
    if (half_close)
        ::shutdown(fd, SHUT_WR);
    std::string carry;
    HttpReply reply = read_answer(fd, carry, bytes.rfind("HEAD ", 0) == 0);
    ::close(fd);
    return reply;
}

using HeaderList = std::vector<std::pair<std::string, std::string>>;

inline std::string http_text(const std::string& method, const std::string& target, const HeaderList& headers,
                             const std::string& body = {}, bool with_length = true) {
    std::string text = method + " " + target + " HTTP/1.1\r\n";
    for (const auto& [name, value] : headers)
        text += name + ": " + value + "\r\n";
    if (with_length)
        text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    return text + "\r\n" + body;
}

// The JSON-RPC error object as the server writes it.
inline std::string error_body(int code, const std::string& message, const std::string& id = "null") {
    return R"({"error":{"code":)" + std::to_string(code) + R"(,"message":")" + message + R"("},"id":)" + id +
           R"(,"jsonrpc":"2.0"})";
}

// A message as the hub page received it, read back from the script evaluated in "main".
struct HandedOver {
    std::uint64_t id = 0;
    Json message;
    std::string session;
    std::string script;
};

inline constexpr std::string_view handover_prefix = "window.__vmDesktopControl?window.__vmDesktopControl(";

inline std::optional<HandedOver> parse_handover(const std::string& script) {
    if (script.rfind(handover_prefix, 0) != 0)
        return std::nullopt;
    HandedOver out;
    out.script = script;
    std::size_t start = handover_prefix.size();
    std::size_t comma = script.find(',', start);
    std::size_t tail = script.rfind("}):window.__vmIpc.invoke(");
    std::size_t session_at = script.rfind(",{id:", tail);
    if (comma == std::string::npos || tail == std::string::npos || session_at == std::string::npos)
        return std::nullopt;
    out.id = std::stoull(script.substr(start, comma - start));
    // The message is JSON text that the page parses.
    constexpr std::string_view parse_open = "JSON.parse(";
    std::size_t text_at = comma + 1;
    if (script.compare(text_at, parse_open.size(), parse_open) != 0 || script[session_at - 1] != ')')
        return std::nullopt;
    text_at += parse_open.size();
    auto text = Json::parse(script.substr(text_at, session_at - 1 - text_at), nullptr, false);
    if (!text.is_string())
        return std::nullopt;
    out.message = Json::parse(text.get<std::string>(), nullptr, false);
    auto session = Json::parse(script.substr(session_at + 5, tail - session_at - 5), nullptr, false);
    if (!session.is_string())
        return std::nullopt;
    out.session = session.get<std::string>();
    return out;
}

// What the hub page does with a message.
struct HubAction {
    enum class Kind { answer, missing, silent } kind = Kind::silent;
    Json answer;
};
inline HubAction answer_with(Json answer) {
    return HubAction{HubAction::Kind::answer, std::move(answer)};
}
inline HubAction hub_missing() {
    return HubAction{HubAction::Kind::missing, nullptr};
}
inline HubAction hub_silent() {
    return HubAction{HubAction::Kind::silent, nullptr};
}

// The usual answer of a hub: a result echoing the method.
inline Json echo_result(const HandedOver& h) {
    Json result = Json::object();
    result["id"] = h.message.contains("id") ? h.message["id"] : Json(nullptr);
    result["jsonrpc"] = "2.0";
    result["result"] = Json{{"method", h.message.value("method", "")}, {"session", h.session}};
    return result;
}

// The hub page of a headless shell: reads the hand-over scripts from the main window's log and
// answers them with vm_control_reply, as the bridge does.
class TestHub {
  public:
    explicit TestHub(headless::HeadlessApp& app) : m_app(app) {}

    std::function<HubAction(const HandedOver&)> policy = [](const HandedOver& h) {
        return answer_with(echo_result(h));
    };
    std::vector<HandedOver> seen;
    std::vector<HandedOver> silent;

    Answer reply(std::uint64_t id, Json answer, std::optional<bool> missing = std::nullopt) {
        Json args = Json::object();
        args["id"] = id;
        args["answer"] = std::move(answer);
        if (missing)
            args["missing"] = *missing;
        return m_app.invoke("main", "vm_control_reply", args);
    }

    // Answers the messages that came since the last look.
    void look() {
        auto window = m_app.headless_window("main");
        if (!window)
            return;
        auto scripts = window->evaluated_scripts();
        for (; m_next < scripts.size(); ++m_next) {
            auto handed = parse_handover(scripts[m_next]);
            if (!handed)
                continue;
            seen.push_back(*handed);
            HubAction action = policy(*handed);
            if (action.kind == HubAction::Kind::answer)
                reply(handed->id, action.answer);
            else if (action.kind == HubAction::Kind::missing)
                reply(handed->id, nullptr, true);
            else
                silent.push_back(*handed);
        }
    }

    // Runs the main loop and answers until the condition holds; false when the limit passed.
    bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 30s) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (true) {
            look();
            if (done())
                return true;
            if (std::chrono::steady_clock::now() >= deadline)
                return false;
            m_app.drain_until(done, 2ms);
        }
    }

    template <typename T> T pump_for(std::future<T>& future, std::chrono::milliseconds limit = 30s) {
        bool ready = pump_until([&] { return future.wait_for(0s) == std::future_status::ready; }, limit);
        EXPECT_TRUE(ready) << "no answer within the test's limit";
        if (!ready)
            future.wait();
        return future.get();
    }

  private:
    headless::HeadlessApp& m_app;
    std::size_t m_next = 0;
};

// A suite shell with the control commands, a private port range and a hub that answers.
class ControlTest : public ::testing::Test {
  protected:
    void SetUp() override {
        shell.shell_json(suite_json);
        ASSERT_TRUE(start_shell(shell));
        hub = std::make_unique<TestHub>(*shell.app);
        base = free_port_base();
        control().port_base = base;
        control().reply_wait_ms = 20'000;
    }

    void TearDown() override {
        {
            Control& c = control();
            std::lock_guard lock(c.server_mutex);
            if (c.server)
                c.server->listener->stop_serving();
            c.server.reset();
        }
        // Requests still waiting for the hub get their answers, then every connection ends.
        hub->policy = [](const HandedOver& h) { return answer_with(echo_result(h)); };
        for (const auto& h : hub->silent)
            hub->reply(h.id, nullptr);
        EXPECT_TRUE(hub->pump_until([] { return HttpListener::live_count() == 0; }, 60s));
    }

    Control& control() { return shell.app->state().get<Control>(); }

    Answer call(std::string_view label, std::string command, Json args = Json::object()) {
        return shell.app->invoke(label, std::move(command), std::move(args));
    }

    Json start_server() {
        auto status = json_of(call("main", "vm_control_start"));
        EXPECT_EQ(status.value("running", false), true) << status.dump();
        port = static_cast<std::uint16_t>(status.value("port", 0));
        token = status.value("token", std::string());
        return status;
    }

    std::shared_ptr<headless::HeadlessWindow> open_window(const std::string& label) {
        WindowSpec spec;
        spec.label = label;
        spec.url = "velmara://localhost/apps/notes/index.html";
        auto built = shell.app->build_window(spec);
        EXPECT_TRUE(built.ok());
        return built ? std::dynamic_pointer_cast<headless::HeadlessWindow>(*built) : nullptr;
    }

    HeaderList valid_headers() const {
        return {{"Host", "127.0.0.1:" + std::to_string(port)},
                {"Authorization", "Bearer " + token},
                {"Content-Type", "application/json"}};
    }

    static HeaderList with(HeaderList headers, const std::string& name, const std::string& value) {
        for (auto& header : headers)
            if (ascii_iequals(header.first, name)) {
                header.second = value;
                return headers;
            }
        headers.emplace_back(name, value);
        return headers;
    }

    static HeaderList without(HeaderList headers, const std::string& name) {
        std::erase_if(headers, [&](const auto& header) { return ascii_iequals(header.first, name); });
        return headers;
    }

    // Sends the bytes while the hub answers, and waits for the reply.
    HttpReply send(const std::string& bytes, bool half_close = false) {
        auto future = std::async(std::launch::async, [p = port, bytes, half_close] {
            return http_exchange(p, bytes, half_close);
        });
        return hub->pump_for(future);
    }

    HttpReply post(const std::string& target, const Json& message, const HeaderList& extra = {}) {
        HeaderList headers = valid_headers();
        for (const auto& [name, value] : extra)
            headers = with(headers, name, value);
        return send(http_text("POST", target, headers, message.dump()));
    }

    // An MCP session made by an initialize the hub answers.
    std::string initialize() {
        auto reply = post("/mcp", Json{{"id", 1}, {"jsonrpc", "2.0"}, {"method", "initialize"}});
        EXPECT_EQ(reply.status, 200) << reply.raw;
        return reply.header("Mcp-Session-Id").value_or("");
    }

    std::size_t session_count() {
        Control& c = control();
        std::lock_guard lock(c.server_mutex);
        if (!c.server)
            return 0;
        std::lock_guard sessions(c.server->sessions_mutex);
        return c.server->sessions.size();
    }

    // Stops the server and waits until its listener, threads and descriptors are all gone.
    void expect_stop_leaves_nothing(std::size_t threads_before, std::size_t fds_before) {
        EXPECT_TRUE(json_of(call("main", "vm_control_stop")).is_null());
        bool drained = hub->pump_until(
            [&] {
                return HttpListener::live_count() == 0 && thread_count() == threads_before &&
                       open_fd_count() == fds_before;
            },
            60s);
        EXPECT_TRUE(drained) << "threads " << threads_before << " -> " << thread_count() << ", descriptors "
                             << fds_before << " -> " << open_fd_count();
    }

    std::size_t reply_entries() {
        std::lock_guard lock(control().replies_mutex);
        return control().replies.size();
    }

    std::string suite_json = R"({"suite":true})";
    ShellHarness shell;
    std::unique_ptr<TestHub> hub;
    std::uint16_t base = 0;
    std::uint16_t port = 0;
    std::string token;
};

} // namespace velmara::testing
