/*
 * Runs a loopback HTTP server on its own thread that answers each path from a test's script or
 * handler, and keeps a copy of every request for later checks. Alongside it sit a raw
 * one-connection capture, a poll clock that only counts, a credential store that can block its
 * callers, and AccountWorld, which wires the server, store and clock into a headless application
 * with an Account. A test scripts paths, drives the account code, then reads back what the site
 * saw, what the store holds and what JSON was pushed to the main window. Handlers and store calls
 * that block are freed by their release(); the destructors call it too, so server and polling
 * threads can end.
 */
#pragma once

// A scriptable stand-in for the website on 127.0.0.1, and a headless application with an Account
// whose base is that stand-in, for the account and cloud tests.

// The system's cpp-httplib library is built with these; its header must see the same.
#define CPPHTTPLIB_OPENSSL_SUPPORT
#define CPPHTTPLIB_ZLIB_SUPPORT
#define CPPHTTPLIB_BROTLI_SUPPORT
#include "account/account.hpp"
#include "platform/headless/headless_app.hpp"
#include "shell/shell_config.hpp"

#include <arpa/inet.h>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <httplib.h>
#include <map>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace velmara::testing {

using namespace std::chrono_literals;

// A copy of one request, taken under the site's lock, so a test can read it after the server
// thread has moved on.
struct SeenRequest {
    std::string method;
    // The request target as it arrived, query included, nothing decoded.
    std::string target;
    // The path the server routed on; scripts, handlers and requests(path) are all keyed by it.
    std::string path;
    // Compared without regard to case, so header("content-type") finds a "Content-Type" header.
    std::multimap<std::string, std::string, httplib::detail::ci> headers;
    std::string body;

    // Gives the first value for the name, or an empty string when there is none. An empty value
    // and a missing header look the same here; has_header tells them apart.
    std::string header(const std::string& name) const {
        auto it = headers.find(name);
        return it == headers.end() ? std::string() : it->second;
    }
    bool has_header(const std::string& name) const { return headers.count(name) > 0; }
};

// With the defaults, {status, body} is a JSON answer with no extra headers.
struct Reply {
    int status = 200;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    // An empty content type sends the body as it is, without set_content.
    std::string content_type = "application/json";
};

// Waits boundedly for a condition that other threads make true.
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
    // Polls every 2 ms. done is checked before the deadline, so a condition that is already true
    // returns true even with a zero limit.
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

class FakeWebsite {
  public:
    using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

    // One catch-all route for GET, POST and PUT sends every such request to handle(). The port is
    // whatever the system gives on 127.0.0.1. The listen loop runs on m_thread, and the bounded
    // wait lets the first request find the server running; a timeout there is ignored.
    FakeWebsite() {
        auto route = [this](const httplib::Request& request, httplib::Response& response) {
            handle(request, response);
        };
        m_server.Get(".*", route);
        m_server.Post(".*", route);
        m_server.Put(".*", route);
        m_port = m_server.bind_to_any_port("127.0.0.1");
        m_thread = std::thread([this] { m_server.listen_after_bind(); });
        (void)eventually([this] { return m_server.is_running(); });
    }
    FakeWebsite(const FakeWebsite&) = delete;
    FakeWebsite& operator=(const FakeWebsite&) = delete;
    // release() comes first so a handler blocked in wait_for_release returns. Otherwise its server
    // thread stays busy and join could wait on it.
    ~FakeWebsite() {
        release();
        m_server.stop();
        m_thread.join();
    }

    std::string base() const { return "http://127.0.0.1:" + std::to_string(m_port); }
    int port() const { return m_port; }

    // Answers of one path in order; the last one repeats.
    void script(const std::string& path, std::vector<Reply> replies) {
        std::lock_guard lock(m_mutex);
        m_scripts[path] = std::deque<Reply>(replies.begin(), replies.end());
    }
    // A handler for a path wins over a script for it and replaces any earlier handler. It runs on
    // a server thread, outside the lock.
    void on(const std::string& path, Handler handler) {
        std::lock_guard lock(m_mutex);
        m_handlers[path] = std::move(handler);
    }

    // Copies, in arrival order; an empty path gives every request.
    std::vector<SeenRequest> requests(const std::string& path = {}) const {
        std::lock_guard lock(m_mutex);
        std::vector<SeenRequest> out;
        for (const auto& seen : m_seen)
            if (path.empty() || seen.path == path)
                out.push_back(seen);
        return out;
    }
    std::size_t count(const std::string& path) const { return requests(path).size(); }

    // Handlers that must hold their answer wait here until the test lets them go (or the site
    // ends).
    bool wait_for_release(std::chrono::milliseconds limit = 10s) {
        std::unique_lock lock(m_mutex);
        return m_wake.wait_for(lock, limit, [this] { return m_released; });
    }
    // The flag is set under the lock so a waiter cannot miss it between its check and its wait;
    // the notify follows once the lock is dropped.
    void release() {
        {
            std::lock_guard lock(m_mutex);
            m_released = true;
        }
        m_wake.notify_all();
    }

  private:
    // Records the request and picks its answer under the lock, then answers outside it. A handler
    // that calls wait_for_release takes m_mutex again, so calling it while the lock is still held
    // would deadlock.
    void handle(const httplib::Request& request, httplib::Response& response) {
        Handler handler;
        std::optional<Reply> reply;
        {
            std::lock_guard lock(m_mutex);
            SeenRequest seen{request.method, request.target, request.path, {}, request.body};
            for (const auto& [name, value] : request.headers)
                seen.headers.emplace(name, value);
            m_seen.push_back(std::move(seen));
            if (auto it = m_handlers.find(request.path); it != m_handlers.end()) {
                handler = it->second;
            } else if (auto script = m_scripts.find(request.path);
                       script != m_scripts.end() && !script->second.empty()) {
                // Copied before any pop, so the answer survives even when the deque is shortened.
                reply = script->second.front();
                // A script of one reply is never popped, which is what makes its last answer
                // repeat.
                if (script->second.size() > 1)
                    script->second.pop_front();
            }
        }
        if (handler) {
            handler(request, response);
            return;
        }
        // Neither a handler nor a non-empty script for this path.
        if (!reply) {
            response.status = 404;
            response.set_content("{\"code\":\"not_found\"}", "application/json");
            return;
        }
        response.status = reply->status;
        for (const auto& [name, value] : reply->headers)
            response.set_header(name, value);
        if (reply->content_type.empty())
            response.body = reply->body;
        else
            response.set_content(reply->body, reply->content_type);
    }

    httplib::Server m_server;
    int m_port = 0;
    std::thread m_thread;
    // mutable so the const requests() can lock it.
    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_released = false;
    std::map<std::string, Handler> m_handlers;
    std::map<std::string, std::deque<Reply>> m_scripts;
    std::vector<SeenRequest> m_seen;
};

// One connection's request exactly as its bytes arrived, for what a parsing server would tidy away
// (a header sent with an empty value). It answers 200 with an empty body.
class RawCapture {
  public:
    // Binding to port 0 lets the system pick a free port, and getsockname reads that port back.
    // Any failed step aborts the test process.
    RawCapture() {
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (m_fd < 0 || ::bind(m_fd, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
            ::listen(m_fd, 1) != 0 || ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &size) != 0)
            std::abort();
        m_port = ntohs(address.sin_port);
        m_thread = std::thread([this] { serve(); });
    }
    RawCapture(const RawCapture&) = delete;
    RawCapture& operator=(const RawCapture&) = delete;
    // Joining can take up to the serve thread's 10 s wait when no client ever connects.
    ~RawCapture() {
        if (m_thread.joinable())
            m_thread.join();
        ::close(m_fd);
    }

    std::string base() const { return "http://127.0.0.1:" + std::to_string(m_port); }
    // Waits for the one connection to end.
    const std::string& request() {
        // Only the serve thread writes m_request, so once it is joined the string can be read
        // without a lock.
        if (m_thread.joinable())
            m_thread.join();
        return m_request;
    }

  private:
    // Waits up to 10 s for one client, then reads until the blank line after the headers plus
    // Content-Length bytes are in, until a read fails, or until a 5 s receive timeout. With the
    // blank line ending at offset 96 and "Content-Length: 5", it stops once 105 bytes have
    // arrived.
    void serve() {
        pollfd waiting{m_fd, POLLIN, 0};
        if (::poll(&waiting, 1, 10000) != 1)
            return;
        int client = ::accept(m_fd, nullptr, nullptr);
        if (client < 0)
            return;
        timeval limit{5, 0};
        ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        char buffer[4096];
        while (true) {
            auto end = m_request.find("\r\n\r\n");
            if (end != std::string::npos) {
                std::size_t length = 0;
                // Only this exact spelling counts, and only inside the headers. Otherwise the
                // length stays 0 and reading ends at the blank line.
                auto at = m_request.find("Content-Length: ");
                if (at != std::string::npos && at < end)
                    length = std::stoul(m_request.substr(at + 16));
                if (m_request.size() >= end + 4 + length)
                    break;
            }
            auto got = ::recv(client, buffer, sizeof buffer, 0);
            if (got <= 0)
                break;
            m_request.append(buffer, static_cast<std::size_t>(got));
        }
        // sizeof counts the terminating NUL, hence the - 1 when sending.
        const char answer[] = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        (void)::send(client, answer, sizeof answer - 1, MSG_NOSIGNAL);
        ::close(client);
    }

    int m_fd = -1;
    int m_port = 0;
    std::thread m_thread;
    std::string m_request;
};

// Polls take no real time: a sleep moves the clock on and is written down.
class FakePollClock final : public PollClock {
  public:
    // Starts at a fixed point far from zero and moves only when sleep_for is called.
    std::chrono::steady_clock::time_point now() override {
        std::lock_guard lock(m_mutex);
        return m_now;
    }
    void sleep_for(std::chrono::seconds duration) override {
        {
            std::lock_guard lock(m_mutex);
            // Written down in whole seconds, in call order, for tests to compare with sleeps().
            m_sleeps.push_back(static_cast<std::uint64_t>(duration.count()));
            m_now += duration;
        }
        // A real sleep would let other threads run; a short one keeps a pending poll from spinning.
        std::this_thread::sleep_for(1ms);
    }
    std::vector<std::uint64_t> sleeps() const {
        std::lock_guard lock(m_mutex);
        return m_sleeps;
    }

  private:
    mutable std::mutex m_mutex;
    std::chrono::steady_clock::time_point m_now{std::chrono::hours(1000)};
    std::vector<std::uint64_t> m_sleeps;
};

// extra_data goes inside the "data" object after the last field, so it must begin with a comma, as
// in R"(,"expires_in":0)".
inline std::string device_code_reply(const std::string& extra_data = {}) {
    return R"({"data":{"device_code":"dev-1","user_code":"ABCD-1234","verification_uri":"https://velmara.app/device")" +
           extra_data + "}}";
}

// A headless application whose Account talks to the fake website, with a main window that takes
// the pushes.
// A store whose first read or write waits until the test lets it go, as a keyring prompt would;
// before the call reaches the store, or after.
class HeldStore final : public CredentialStore {
  public:
    // reads and writes block before the inner call; after_reads and after_writes block once it has
    // returned, so the inner store already shows its effect. remove is never held.
    enum class Hold { reads, writes, after_reads, after_writes };
    explicit HeldStore(Hold hold) : m_hold(hold) {}

    Result<std::optional<std::string>> read(const std::string& s, const std::string& u) override {
        if (m_hold == Hold::reads)
            hold();
        auto read = m_inner->read(s, u);
        if (m_hold == Hold::after_reads)
            hold();
        return read;
    }
    Status store(const std::string& s, const std::string& u, const std::string& secret) override {
        if (m_hold == Hold::writes)
            hold();
        auto stored = m_inner->store(s, u, secret);
        if (m_hold == Hold::after_writes)
            hold();
        return stored;
    }
    Status remove(const std::string& s, const std::string& u) override { return m_inner->remove(s, u); }

    // What the store holds, read without waiting.
    const std::shared_ptr<MemoryCredentialStore>& inner() const { return m_inner; }

    // Whether a held call has begun.
    bool wait_for_caller() {
        std::unique_lock lock(m_mutex);
        return m_wake.wait_for(lock, std::chrono::seconds(10), [this] { return m_waiting > 0; });
    }
    // Notifies while holding the lock. The flag stays set, so a call held later passes straight
    // through.
    void release() {
        std::lock_guard lock(m_mutex);
        m_released = true;
        m_wake.notify_all();
    }

  private:
    // Only the first caller blocks; every later one counts itself and returns at once. The first
    // wakes wait_for_caller before it waits, and it goes on after 10 s even without a release.
    void hold() {
        std::unique_lock lock(m_mutex);
        if (m_waiting++ > 0)
            return;
        m_wake.notify_all();
        m_wake.wait_for(lock, std::chrono::seconds(10), [this] { return m_released; });
    }

    Hold m_hold;
    std::shared_ptr<MemoryCredentialStore> m_inner = std::make_shared<MemoryCredentialStore>();
    std::mutex m_mutex;
    std::condition_variable m_wake;
    int m_waiting = 0;
    bool m_released = false;
};

struct AccountWorldOptions {
    // Passed as is to the Account constructor.
    bool enabled = true;
    // The memory store of the world when not set.
    std::shared_ptr<CredentialStore> store;
};

struct AccountWorld {
    // For a HeldStore, memory becomes its inner store, so stored_secret sees what the account
    // wrote without going through the hold. For any other given store, memory stays a separate
    // empty store, so stored_secret finds nothing there.
    explicit AccountWorld(AccountWorldOptions options = {}) {
        // What a held store holds is what the test reads back.
        if (auto held = std::dynamic_pointer_cast<HeldStore>(options.store))
            memory = held->inner();
        if (!options.store)
            options.store = memory;
        AppBuilder builder;
        builder.credential_store(options.store);
        auto config = headless::test_config();
        // The application and the Account both point at the fake site.
        config.website_base = site.base();
        app = std::make_unique<headless::HeadlessApp>(std::move(builder), config, Paths{});
        account = std::make_shared<Account>(site.base(), config.identifier, "Strandel (ws-04.lab)",
                                            options.enabled);
        account->set_http_timeout(5s);
        // Polling sleeps then move the fake clock instead of waiting.
        account->set_poll_clock(clock);
        app->state().manage(account);
        app->state().manage(std::make_shared<ShellFlags>(ShellFlags{shell_flags_script(ShellConfig{})}));
        // The label pushes() reads from by default.
        WindowSpec main;
        main.label = "main";
        main.url = "velmara://localhost/index.html";
        (void)app->build_window(std::move(main));
    }
    AccountWorld(const AccountWorld&) = delete;
    AccountWorld& operator=(const AccountWorld&) = delete;
    ~AccountWorld() {
        // Detached polling threads hold the application by reference: end them first.
        account->next_sign_in_attempt();
        // Frees any site handler still blocked, so a polling thread waiting on its HTTP call can
        // return. The wait for zero running polls is bounded, and its result is ignored.
        site.release();
        (void)eventually([this] { return account->polls_running() == 0; });
    }

    // The user key under which the account's secret is stored.
    std::string host() const { return "127.0.0.1:" + std::to_string(site.port()); }
    // A failed read and a missing entry both come back as nullopt.
    std::optional<std::string> stored_secret() {
        auto read = memory->read(account->service(), host());
        return read ? *read : std::nullopt;
    }
    void store_secret(const std::string& secret) { (void)memory->store(account->service(), host(), secret); }

    // The statuses pushed to a window, in order.
    std::vector<Json> pushes(std::string_view label = "main") const {
        constexpr std::string_view prefix = "window.__vmDesktopAccount&&window.__vmDesktopAccount(";
        std::vector<Json> out;
        // Keeps only scripts that begin with the prefix and end in ')'; the text between them is
        // parsed as one JSON status.
        for (const auto& script : app->headless_window(label)->evaluated_scripts()) {
            if (script.rfind(prefix, 0) != 0 || script.back() != ')')
                continue;
            // Length is the whole script minus the prefix minus the closing ')'.
            out.push_back(Json::parse(script.substr(prefix.size(), script.size() - prefix.size() - 1)));
        }
        return out;
    }

    bool polls_done() {
        return eventually([this] { return account->polls_running() == 0; });
    }

    // Declared first, so it is destroyed last, after the app and the account that send requests to
    // it.
    FakeWebsite site;
    std::shared_ptr<MemoryCredentialStore> memory = std::make_shared<MemoryCredentialStore>();
    std::shared_ptr<FakePollClock> clock = std::make_shared<FakePollClock>();
    std::unique_ptr<headless::HeadlessApp> app;
    std::shared_ptr<Account> account;
};

} // namespace velmara::testing
