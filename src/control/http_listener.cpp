#include "control/http_listener.hpp"

#include "platform/fail_fast.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <fcntl.h>
#include <httplib.h>
#include <mutex>
#include <sys/socket.h>
#include <system_error>
#include <thread>

namespace velmara {

ListenerExchange::ListenerExchange(ListenerExchange&& other) noexcept
    : m_request(std::move(other.m_request)), m_sink(std::move(other.m_sink)) {
    other.m_sink = nullptr;
}

ListenerExchange& ListenerExchange::operator=(ListenerExchange&& other) noexcept {
    if (this != &other) {
        finish(std::nullopt);
        m_request = std::move(other.m_request);
        m_sink = std::move(other.m_sink);
        other.m_sink = nullptr;
    }
    return *this;
}

ListenerExchange::~ListenerExchange() {
    finish(std::nullopt);
}

void ListenerExchange::respond(ListenerResponse response) {
    finish(std::move(response));
}

void ListenerExchange::finish(std::optional<ListenerResponse> response) {
    if (!m_sink)
        return;
    Sink sink = std::move(m_sink);
    m_sink = nullptr;
    sink(std::move(response));
}

namespace {

std::atomic<std::size_t> g_live_listeners{0};

// The threads that read requests off the connections. The library's own pool cannot report a
// thread it failed to start, so this one is used instead.
class ConnectionPool final : public httplib::TaskQueue {
  public:
    explicit ConnectionPool(std::size_t threads) {
        for (std::size_t i = 0; i < threads; ++i) {
            try {
                m_threads.emplace_back([this] { work(); });
            } catch (const std::system_error&) {
                fail_fast("the control server could not start its connection threads");
            }
        }
    }

    ~ConnectionPool() override {
        if (!m_threads.empty())
            shutdown();
    }

    void enqueue(std::function<void()> job) override {
        {
            std::lock_guard lock(m_mutex);
            m_jobs.push_back(std::move(job));
        }
        m_wake.notify_one();
    }

    // Runs the jobs still waiting (their connections end at once, as the server no longer runs),
    // then joins the threads.
    void shutdown() override {
        {
            std::lock_guard lock(m_mutex);
            m_stopping = true;
        }
        m_wake.notify_all();
        for (auto& thread : m_threads)
            thread.join();
        m_threads.clear();
    }

  private:
    void work() {
        while (true) {
            std::function<void()> job;
            {
                std::unique_lock lock(m_mutex);
                m_wake.wait(lock, [&] { return m_stopping || !m_jobs.empty(); });
                if (m_jobs.empty())
                    return;
                job = std::move(m_jobs.front());
                m_jobs.pop_front();
            }
            job();
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<std::function<void()>> m_jobs;
    bool m_stopping = false;
    std::vector<std::thread> m_threads;
};

class LoopbackServer final : public httplib::Server {
  public:
    int listening_socket() const { return svr_sock_; }
};

// Where a connection thread waits for the consumer's answer.
class AnswerSlot {
  public:
    void put(std::optional<ListenerResponse> response) {
        {
            std::lock_guard lock(m_mutex);
            m_response = std::move(response);
            m_done = true;
        }
        m_wake.notify_all();
    }

    std::optional<ListenerResponse> take() {
        std::unique_lock lock(m_mutex);
        m_wake.wait(lock, [&] { return m_done; });
        return std::move(m_response);
    }

  private:
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_done = false;
    std::optional<ListenerResponse> m_response;
};

// The methods whose bodies the library hands to a content reader; it reads no body for the others.
bool reads_body(const std::string& method) {
    return method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE";
}

// The library files the connection's addresses among the request headers.
bool is_added_by_library(const std::string& name) {
    return name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT";
}

} // namespace

struct HttpListener::Impl {
    explicit Impl(HttpListenerOptions options) : m_options(std::move(options)) {
        ++g_live_listeners;
        configure();
    }
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;
    ~Impl() { --g_live_listeners; }

    void configure() {
        m_server.set_socket_options([](socket_t sock) {
            // The address may be reused while old connections linger, but never while another
            // socket listens on it (SO_REUSEPORT would allow that).
            int yes = 1;
            ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
            ::fcntl(sock, F_SETFD, FD_CLOEXEC);
        });
        // One request per connection: a handler cannot close a connection in this library, and an
        // unread rest of a refused body must not be taken for the next request.
        m_server.set_keep_alive_max_count(1);
        httplib::Headers own;
        for (const auto& [name, value] : m_options.own_headers)
            own.emplace(name, value);
        m_server.set_default_headers(own);
        std::size_t threads = std::max<std::size_t>(1, m_options.connection_threads);
        m_server.new_task_queue = [threads]() -> httplib::TaskQueue* { return new ConnectionPool(threads); };

        // Every method and every target reaches the one handler, so that the library's own
        // routing (HEAD served as GET, 400 for methods without handlers, 404 for unmatched paths)
        // never answers first.
        m_server.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
            if (reads_body(req.method))
                return httplib::Server::HandlerResponse::Unhandled;
            serve(req, res, nullptr);
            return httplib::Server::HandlerResponse::Handled;
        });
        auto with_body = [this](const httplib::Request& req, httplib::Response& res,
                                const httplib::ContentReader& reader) { serve(req, res, &reader); };
        // Decoded paths may hold line breaks, which "." does not match.
        const std::string any = "[\\s\\S]*";
        m_server.Post(any, with_body);
        m_server.Put(any, with_body);
        m_server.Patch(any, with_body);
        m_server.Delete(any, with_body);
    }

    void serve(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader* reader) {
        ListenerRequest request;
        request.method = req.method;
        request.target = req.target;
        for (const auto& [name, value] : req.headers)
            if (!is_added_by_library(name))
                request.headers.add(name, value);
        if (reader)
            read_body(*reader, request);

        std::shared_ptr<const HttpListener::Handler> handler = handler_for_requests();
        if (!handler) {
            write(res, own_answer(503));
            return;
        }
        // The handler usually answers before it returns; the slot also covers one that hands the
        // exchange to another thread.
        auto slot = std::make_shared<AnswerSlot>();
        (*handler)(ListenerExchange(std::move(request), [slot](std::optional<ListenerResponse> response) {
            slot->put(std::move(response));
        }));
        handler.reset();
        write(res, slot->take());
    }

    // The handler, once serve() has named it; nothing after unblock().
    std::shared_ptr<const HttpListener::Handler> handler_for_requests() {
        std::unique_lock lock(m_handler_mutex);
        m_handler_named.wait(lock, [&] { return m_handler || m_unblocked; });
        return m_unblocked ? nullptr : m_handler;
    }

    void read_body(const httplib::ContentReader& reader, ListenerRequest& request) {
        const std::size_t limit = m_options.body_limit;
        bool cut = false;
        bool complete = reader([&](const char* data, std::size_t length) {
            std::size_t room = limit - request.body.size();
            request.body.append(data, std::min(length, room));
            if (request.body.size() < limit)
                return true;
            // Nothing more is read once the limit is reached.
            cut = true;
            return false;
        });
        request.body_read = complete || cut;
    }

    ListenerResponse own_answer(int status) const {
        ListenerResponse response;
        response.status = status;
        response.headers = m_options.own_headers;
        return response;
    }

    void write(httplib::Response& res, std::optional<ListenerResponse> answer) const {
        ListenerResponse response = answer ? std::move(*answer) : own_answer(500);
        res.headers.clear();
        res.status = response.status;
        if (!response.content_type.empty())
            res.set_header("Content-Type", response.content_type);
        for (const auto& [name, value] : response.headers)
            if (!ascii_iequals(name, "Connection"))
                res.set_header(name, value);
        res.body = std::move(response.body);
    }

    void set_handler(HttpListener::Handler handler) {
        {
            std::lock_guard lock(m_handler_mutex);
            if (!m_unblocked)
                m_handler = std::make_shared<const HttpListener::Handler>(std::move(handler));
        }
        m_handler_named.notify_all();
    }

    // The requests being served keep their own references to the handler.
    void unblock() {
        std::shared_ptr<const HttpListener::Handler> dropped;
        {
            std::lock_guard lock(m_handler_mutex);
            m_unblocked = true;
            dropped = std::move(m_handler);
        }
        m_handler_named.notify_all();
    }

    void close() {
        unblock();
        m_server.stop();
    }

    // The server's own thread: accepts until stopped or failed, then waits for its connection
    // threads. A failure of its own unblocks like the owner would.
    void run() {
        m_server.listen_after_bind();
        unblock();
        m_ended = true;
    }

    HttpListenerOptions m_options;
    LoopbackServer m_server;
    std::uint16_t m_port = 0;
    std::atomic<bool> m_ended{false};

    std::mutex m_handler_mutex;
    std::condition_variable m_handler_named;
    std::shared_ptr<const HttpListener::Handler> m_handler;
    bool m_unblocked = false;
};

Result<std::shared_ptr<HttpListener>> HttpListener::listen(const std::string& address, std::uint16_t port,
                                                           const HttpListenerOptions& options) {
    auto impl = std::make_shared<Impl>(options);
    if (!impl->m_server.bind_to_port(address, port))
        return make_error("cannot listen on " + address + ":" + std::to_string(port));
    impl->m_port = port;
    // The library listens with a short backlog of its own; listening again changes it.
    ::listen(impl->m_server.listening_socket(), options.backlog);
    try {
        std::thread([impl]() mutable {
            impl->run();
            impl.reset();
        }).detach();
    } catch (const std::system_error&) {
        fail_fast("the control server could not start its thread");
    }
    // A stop before the server runs would be lost, and the server would then never end.
    while (!impl->m_server.is_running() && !impl->m_ended)
        std::this_thread::yield();
    return std::shared_ptr<HttpListener>(new HttpListener(std::move(impl)));
}

HttpListener::~HttpListener() {
    m_impl->close();
}

void HttpListener::serve(Handler handler) {
    m_impl->set_handler(std::move(handler));
}

void HttpListener::unblock() {
    m_impl->unblock();
}

std::uint16_t HttpListener::port() const {
    return m_impl->m_port;
}

std::size_t HttpListener::live_count() {
    return g_live_listeners.load();
}

} // namespace velmara
