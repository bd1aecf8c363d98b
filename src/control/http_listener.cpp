#include "control/http_listener.hpp"

#include "common/shared_library.hpp"
#include "control/deadline_timer.hpp"
#include "platform/fail_fast.hpp"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <fcntl.h>
#include <map>
#include <microhttpd.h>
#include <mutex>
#include <netinet/in.h>
#include <sys/socket.h>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace velmara {

ListenerExchange::ListenerExchange(ListenerExchange&& other) noexcept
    : m_request(std::move(other.m_request)), m_sink(std::move(other.m_sink)),
      m_maker_sink(std::move(other.m_maker_sink)) {
    other.m_sink = nullptr;
    other.m_maker_sink = nullptr;
}

ListenerExchange& ListenerExchange::operator=(ListenerExchange&& other) noexcept {
    if (this != &other) {
        finish(std::nullopt);
        m_request = std::move(other.m_request);
        m_sink = std::move(other.m_sink);
        m_maker_sink = std::move(other.m_maker_sink);
        other.m_sink = nullptr;
        other.m_maker_sink = nullptr;
    }
    return *this;
}

ListenerExchange::~ListenerExchange() {
    finish(std::nullopt);
}

void ListenerExchange::respond(ListenerResponse response) {
    finish(std::move(response));
}

void ListenerExchange::respond_later(ResponseMaker make) {
    if (!m_sink)
        return;
    if (!m_maker_sink)
        return finish(make());
    MakerSink sink = std::move(m_maker_sink);
    m_sink = nullptr;
    m_maker_sink = nullptr;
    sink(std::move(make));
}

void ListenerExchange::finish(std::optional<ListenerResponse> response) {
    if (!m_sink)
        return;
    Sink sink = std::move(m_sink);
    m_sink = nullptr;
    m_maker_sink = nullptr;
    sink(std::move(response));
}

namespace {

std::atomic<std::size_t> g_live_listeners{0};

// How long the acceptor waits before it tries again when accepting fails (out of descriptors, say).
constexpr auto accept_retry_delay = std::chrono::milliseconds(50);

// libmicrohttpd's functions, from the library opened when the first server starts (see
// shared_library.hpp): a shell that never serves does not load it or its TLS stack.
struct Mhd {
    decltype(&MHD_start_daemon) start_daemon = nullptr;
    decltype(&MHD_stop_daemon) stop_daemon = nullptr;
    decltype(&MHD_suspend_connection) suspend_connection = nullptr;
    decltype(&MHD_resume_connection) resume_connection = nullptr;
    decltype(&MHD_get_connection_info) get_connection_info = nullptr;
    decltype(&MHD_get_connection_values_n) get_connection_values_n = nullptr;
    decltype(&MHD_create_response_from_buffer) create_response_from_buffer = nullptr;
    decltype(&MHD_add_response_header) add_response_header = nullptr;
    decltype(&MHD_queue_response) queue_response = nullptr;
    decltype(&MHD_destroy_response) destroy_response = nullptr;
    decltype(&MHD_add_connection) add_connection = nullptr;
};

Result<Mhd> load_mhd() {
    auto library = SharedLibrary::open("libmicrohttpd.so.12");
    if (!library)
        return std::move(library).take_error();
    Mhd mhd;
    for (const auto& status :
         {library->bind("MHD_start_daemon", mhd.start_daemon),
          library->bind("MHD_stop_daemon", mhd.stop_daemon),
          library->bind("MHD_suspend_connection", mhd.suspend_connection),
          library->bind("MHD_resume_connection", mhd.resume_connection),
          library->bind("MHD_get_connection_info", mhd.get_connection_info),
          library->bind("MHD_get_connection_values_n", mhd.get_connection_values_n),
          library->bind("MHD_create_response_from_buffer", mhd.create_response_from_buffer),
          library->bind("MHD_add_response_header", mhd.add_response_header),
          library->bind("MHD_queue_response", mhd.queue_response),
          library->bind("MHD_destroy_response", mhd.destroy_response),
          library->bind("MHD_add_connection", mhd.add_connection)})
        if (!status)
            return status.error();
    return mhd;
}

Result<const Mhd*> mhd_library() {
    static LazyTable<Mhd> table(load_mhd);
    return table.get();
}

// Only where a server exists, which means the library was loaded.
const Mhd& mhd() {
    return *mhd_library().value();
}

// The answer to one request handed to the handler, which may come from any thread while the
// connection is parked.
struct Answer {
    std::mutex mutex;
    MHD_Connection* connection = nullptr;
    std::optional<ListenerResponse> response;
    // An answer still to be made, by the polling thread that sends it.
    ResponseMaker make;
    bool suspended = false;

    bool ready() const { return response.has_value() || make; }

    // Under the lock: wakes the parked connection.
    void resume() {
        if (suspended) {
            suspended = false;
            mhd().resume_connection(connection);
        }
    }
};

// One request on its way through the library, from its request line to its completion.
struct RequestState {
    std::string target;
    ListenerRequest request;
    bool head_seen = false;
    bool handed_over = false;
    std::shared_ptr<Answer> answer;
};

// One TCP connection: the time limit on reading a request, and the request under way, which the
// connection owns so that one the library never reports as complete still goes with it.
struct ConnectionState {
    std::uint64_t id = 0;
    int fd = -1;
    // By when the request being read must be in, as nanoseconds of the timer's clock; 0 while none
    // is being read. Set by the polling thread at each request, read by the timer's check.
    std::atomic<std::int64_t> read_by{0};
    // The check waiting on the timer, under the connections' lock.
    std::uint64_t read_timer = 0;
    std::unique_ptr<RequestState> request;
};

std::int64_t timer_ticks(DeadlineTimer::Clock::time_point when) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
}

std::optional<std::uint64_t> announced_length(const ListenerRequest& request) {
    auto value = request.headers.get("Content-Length");
    if (!value)
        return std::nullopt;
    std::uint64_t length = 0;
    auto [end, error] = std::from_chars(value->data(), value->data() + value->size(), length);
    // The library refuses malformed lengths itself; one too large to parse is over any limit.
    if (error == std::errc::result_out_of_range)
        return UINT64_MAX;
    if (error != std::errc() || end != value->data() + value->size())
        return std::nullopt;
    return length;
}

MHD_Result collect_header(void* cls, MHD_ValueKind, const char* key, std::size_t key_size, const char* value,
                          std::size_t value_size) {
    auto* headers = static_cast<Headers*>(cls);
    headers->add(std::string(key, key_size), value ? std::string(value, value_size) : std::string());
    return MHD_YES;
}

} // namespace

struct HttpListener::Impl {
    explicit Impl(HttpListenerOptions options) : m_options(std::move(options)) {}
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    // One polling thread: a server of the library's, and how many connections it was given that
    // have not closed yet.
    struct Poller {
        Impl* impl = nullptr;
        MHD_Daemon* daemon = nullptr;
        std::atomic<unsigned> open{0};
    };

    // ---- the library's callbacks

    static RequestState* new_request(MHD_Connection* connection) {
        ConnectionState* owner = connection_state(connection);
        if (!owner)
            return nullptr;
        owner->request = std::make_unique<RequestState>();
        return owner->request.get();
    }

    static void* on_request_line(void*, const char* uri, MHD_Connection* connection) {
        RequestState* state = new_request(connection);
        if (state)
            state->target = uri ? uri : "";
        return state;
    }

    static MHD_Result on_access(void* cls, MHD_Connection* connection, const char*, const char* method,
                                const char*, const char* upload_data, std::size_t* upload_size,
                                void** context) {
        auto* impl = static_cast<Impl*>(cls);
        auto* state = static_cast<RequestState*>(*context);
        if (!state) {
            state = new_request(connection);
            if (!state)
                return MHD_NO;
            *context = state;
        }
        if (state->handed_over)
            return impl->queue_answer(connection, *state);

        if (!state->head_seen) {
            state->head_seen = true;
            state->request.method = method ? method : "";
            state->request.target = std::move(state->target);
            mhd().get_connection_values_n(connection, MHD_HEADER_KIND, collect_header,
                                          &state->request.headers);
            // An announced body over the limit is refused before any of it is read.
            if (auto length = announced_length(state->request);
                length && *length > impl->m_options.body_limit) {
                state->request.body_over_limit = true;
                return impl->hand_over(connection, *state);
            }
            return MHD_YES;
        }
        if (*upload_size > 0) {
            if (!state->request.body_over_limit) {
                if (state->request.body.size() + *upload_size > impl->m_options.body_limit) {
                    // A chunked body: the rest is read and dropped, as the library cannot answer
                    // in the middle of a body.
                    state->request.body_over_limit = true;
                    std::string().swap(state->request.body);
                } else {
                    state->request.body.append(upload_data, *upload_size);
                }
            }
            *upload_size = 0;
            return MHD_YES;
        }
        return impl->hand_over(connection, *state);
    }

    static void on_completed(void* cls, MHD_Connection* connection, void** context,
                             MHD_RequestTerminationCode) {
        auto* impl = static_cast<Impl*>(cls);
        auto* state = static_cast<RequestState*>(*context);
        *context = nullptr;
        const bool handed_over = state && state->handed_over;
        if (ConnectionState* owner = connection_state(connection); owner && owner->request.get() == state)
            owner->request.reset();
        if (handed_over)
            impl->request_done();
        // A kept-alive connection now waits for its next request.
        impl->arm_read_limit(connection);
    }

    static void on_connection(void* cls, MHD_Connection* connection, void** socket_context,
                              MHD_ConnectionNotificationCode code) {
        auto* poller = static_cast<Poller*>(cls);
        Impl* impl = poller->impl;
        if (code == MHD_CONNECTION_NOTIFY_STARTED) {
            auto* state = new ConnectionState;
            const MHD_ConnectionInfo* info =
                mhd().get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
            state->fd = info ? info->connect_fd : -1;
            *socket_context = state;
            const auto read_by = DeadlineTimer::Clock::now() + impl->m_options.read_limit;
            state->read_by = timer_ticks(read_by);
            std::lock_guard lock(impl->m_connections_mutex);
            state->id = ++impl->m_last_connection;
            impl->m_connections.emplace(state->id, state);
            impl->check_read_limit_at(*state, read_by);
        } else if (code == MHD_CONNECTION_NOTIFY_CLOSED) {
            --poller->open;
            auto* state = static_cast<ConnectionState*>(*socket_context);
            *socket_context = nullptr;
            if (!state)
                return;
            // Under the lock, so that the time limit never shuts a descriptor the library has
            // closed and perhaps given to a new connection.
            std::uint64_t timer = 0;
            {
                std::lock_guard lock(impl->m_connections_mutex);
                impl->m_connections.erase(state->id);
                timer = state->read_timer;
            }
            if (timer)
                impl->m_timer->cancel(timer);
            delete state;
        }
    }

    // ---- accepting
    //
    // One thread accepts every connection and gives it to the polling thread with the fewest.
    // Left to themselves, the library's threads race for each new connection, and one of them
    // often wins most: eight clients landed six and two, or all on one thread, which then caps the
    // whole server while the others idle.

    void accept_connections() {
        while (true) {
            sockaddr_in peer{};
            socklen_t size = sizeof peer;
            int fd = ::accept4(m_listen_fd, reinterpret_cast<sockaddr*>(&peer), &size,
                               SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd >= 0) {
                // Counted before the library can report it closed. The library takes the socket,
                // and closes it when that thread is full.
                Poller& poller = least_busy_poller();
                ++poller.open;
                if (mhd().add_connection(poller.daemon, fd, reinterpret_cast<sockaddr*>(&peer), size) !=
                    MHD_YES)
                    --poller.open;
                continue;
            }
            if (m_stop_accepting.load())
                return;
            // Out of descriptors or memory, say: the connection waits in the backlog meanwhile.
            if (errno != EINTR && errno != ECONNABORTED)
                std::this_thread::sleep_for(accept_retry_delay);
        }
    }

    // Ties go round: the search starts one further each time.
    Poller& least_busy_poller() {
        const std::size_t count = m_pollers.size();
        const std::size_t first = m_next_poller++ % count;
        Poller* best = m_pollers[first].get();
        for (std::size_t i = 1; i < count; ++i) {
            Poller* candidate = m_pollers[(first + i) % count].get();
            if (candidate->open.load() < best->open.load())
                best = candidate;
        }
        return *best;
    }

    // A listening socket shut down wakes the accept() that waits on it.
    void stop_accepting() {
        if (!m_acceptor.joinable())
            return;
        m_stop_accepting = true;
        ::shutdown(m_listen_fd, SHUT_RDWR);
        m_acceptor.join();
        ::close(std::exchange(m_listen_fd, -1));
    }

    // ---- reading time limit
    //
    // Each request only moves its connection's deadline. The timer holds one check per connection,
    // which cuts the connection off once its deadline has passed and otherwise comes back at the
    // deadline then set: a timer entry per request would put two shared locks and four map changes
    // on the polling threads for every request.

    static ConnectionState* connection_state(MHD_Connection* connection) {
        const MHD_ConnectionInfo* info =
            mhd().get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
        return info ? static_cast<ConnectionState*>(info->socket_context) : nullptr;
    }

    void arm_read_limit(MHD_Connection* connection) {
        if (ConnectionState* state = connection_state(connection))
            state->read_by = timer_ticks(DeadlineTimer::Clock::now() + m_options.read_limit);
    }

    static void disarm_read_limit(MHD_Connection* connection) {
        if (ConnectionState* state = connection_state(connection))
            state->read_by = 0;
    }

    // Under the connections' lock.
    void check_read_limit_at(ConnectionState& state, DeadlineTimer::Clock::time_point when) {
        const std::uint64_t id = state.id;
        state.read_timer = m_timer->at(when, [this, id] { check_read_limit(id); });
    }

    // On the timer's thread. The library closes the connection once it sees the socket shut.
    void check_read_limit(std::uint64_t id) {
        std::lock_guard lock(m_connections_mutex);
        auto found = m_connections.find(id);
        if (found == m_connections.end())
            return;
        ConnectionState& state = *found->second;
        const auto now = DeadlineTimer::Clock::now();
        const std::int64_t read_by = state.read_by.load();
        if (read_by != 0 && read_by <= timer_ticks(now)) {
            state.read_timer = 0;
            if (state.fd >= 0)
                ::shutdown(state.fd, SHUT_RDWR);
            return;
        }
        // Waiting for its answer, the connection is looked at again a whole limit later.
        const auto next = read_by == 0 ? now + m_options.read_limit
                                       : DeadlineTimer::Clock::time_point(std::chrono::nanoseconds(read_by));
        check_read_limit_at(state, next);
    }

    // ---- answers

    MHD_Result hand_over(MHD_Connection* connection, RequestState& state) {
        disarm_read_limit(connection);
        state.handed_over = true;
        state.answer = std::make_shared<Answer>();
        state.answer->connection = connection;
        {
            std::lock_guard lock(m_outstanding_mutex);
            ++m_outstanding;
        }
        ListenerExchange exchange(
            std::move(state.request),
            [this, answer = state.answer](std::optional<ListenerResponse> response) {
                std::lock_guard lock(answer->mutex);
                answer->response = response ? std::move(*response) : own_answer(500);
                answer->resume();
            },
            [answer = state.answer](ResponseMaker make) {
                std::lock_guard lock(answer->mutex);
                answer->make = std::move(make);
                answer->resume();
            });
        dispatch(std::move(exchange));

        {
            std::lock_guard lock(state.answer->mutex);
            if (!state.answer->ready()) {
                state.answer->suspended = true;
                mhd().suspend_connection(connection);
                return MHD_YES;
            }
        }
        return queue_answer(connection, state);
    }

    // Once answered nothing else touches the answer, so it is made and sent without the lock.
    MHD_Result queue_answer(MHD_Connection* connection, RequestState& state) {
        Answer& answer = *state.answer;
        {
            std::lock_guard lock(answer.mutex);
            if (!answer.ready())
                return MHD_YES;
        }
        if (answer.make) {
            answer.response = answer.make();
            answer.make = nullptr;
        }
        return queue_now(connection, *answer.response);
    }

    static MHD_Result queue_now(MHD_Connection* connection, const ListenerResponse& answer) {
        MHD_Response* response = mhd().create_response_from_buffer(
            answer.body.size(), const_cast<char*>(answer.body.data()), MHD_RESPMEM_MUST_COPY);
        if (!response)
            return MHD_NO;
        if (!answer.content_type.empty())
            mhd().add_response_header(response, "Content-Type", answer.content_type.c_str());
        for (const auto& [name, value] : answer.headers)
            mhd().add_response_header(response, name.c_str(), value.c_str());
        MHD_Result queued = mhd().queue_response(connection, static_cast<unsigned>(answer.status), response);
        mhd().destroy_response(response);
        return queued;
    }

    ListenerResponse own_answer(int status) const {
        ListenerResponse response;
        response.status = status;
        response.headers = m_options.own_headers;
        return response;
    }

    // ---- the handler, on a thread of its own: the polling threads only read and write, so that
    // no connection waits while another's request is checked and handed on.

    void dispatch(ListenerExchange exchange) {
        std::unique_lock lock(m_handler_mutex);
        if (m_stopped_serving) {
            lock.unlock();
            return exchange.respond(own_answer(503));
        }
        // A thread at work looks at the queue again before it sleeps.
        const bool wake = m_handler && !m_handler_busy;
        m_queue.push_back(std::move(exchange));
        lock.unlock();
        if (wake)
            m_handler_wake.notify_one();
    }

    // Takes what has queued up meanwhile in one go.
    void run_handler() {
        std::deque<ListenerExchange> batch;
        std::unique_lock lock(m_handler_mutex);
        while (true) {
            m_handler_wake.wait(lock, [&] { return m_closing || (m_handler && !m_queue.empty()); });
            if (m_queue.empty() || !m_handler)
                return;
            batch.swap(m_queue);
            std::shared_ptr<const Handler> handler = m_handler;
            m_handler_busy = true;
            lock.unlock();
            for (auto& exchange : batch)
                (*handler)(std::move(exchange));
            batch.clear();
            handler.reset();
            lock.lock();
            m_handler_busy = false;
        }
    }

    void set_handler(Handler handler) {
        {
            std::lock_guard lock(m_handler_mutex);
            if (m_stopped_serving || m_handler)
                return;
            m_handler = std::make_shared<const Handler>(std::move(handler));
        }
        m_handler_wake.notify_one();
    }

    // Requests being served keep their own references to the handler.
    void stop_serving() {
        std::shared_ptr<const Handler> dropped;
        std::deque<ListenerExchange> waiting;
        {
            std::lock_guard lock(m_handler_mutex);
            m_stopped_serving = true;
            dropped = std::move(m_handler);
            waiting.swap(m_queue);
        }
        for (auto& exchange : waiting)
            exchange.respond(own_answer(503));
    }

    // ---- lifetime

    void request_done() {
        {
            std::lock_guard lock(m_outstanding_mutex);
            --m_outstanding;
        }
        m_outstanding_changed.notify_all();
    }

    // On a thread of its own: the library cannot be stopped from its own threads, nor while a
    // connection is parked.
    void close_when_answered() {
        {
            std::unique_lock lock(m_outstanding_mutex);
            m_outstanding_changed.wait(lock, [&] { return m_outstanding == 0; });
        }
        stop_accepting();
        stop_pollers();
        {
            std::lock_guard lock(m_handler_mutex);
            m_closing = true;
        }
        m_handler_wake.notify_one();
        m_handler_thread.join();
        m_timer.reset();
        --g_live_listeners;
    }

    void stop_pollers() {
        for (auto& poller : m_pollers)
            if (poller->daemon)
                mhd().stop_daemon(std::exchange(poller->daemon, nullptr));
    }

    ~Impl() {
        if (m_listen_fd >= 0)
            ::close(m_listen_fd);
    }

    HttpListenerOptions m_options;
    int m_listen_fd = -1;
    std::uint16_t m_port = 0;
    std::vector<std::unique_ptr<Poller>> m_pollers;
    std::size_t m_next_poller = 0;
    std::atomic<bool> m_stop_accepting{false};
    std::thread m_acceptor;
    std::unique_ptr<DeadlineTimer> m_timer = std::make_unique<DeadlineTimer>();

    std::mutex m_connections_mutex;
    std::uint64_t m_last_connection = 0;
    std::map<std::uint64_t, ConnectionState*> m_connections;

    std::mutex m_outstanding_mutex;
    std::condition_variable m_outstanding_changed;
    std::size_t m_outstanding = 0;

    std::mutex m_handler_mutex;
    std::condition_variable m_handler_wake;
    std::shared_ptr<const Handler> m_handler;
    // Handed over and not yet taken by the handler's thread.
    std::deque<ListenerExchange> m_queue;
    // True while the thread works through a batch.
    bool m_handler_busy = false;
    bool m_stopped_serving = false;
    bool m_closing = false;
    std::thread m_handler_thread;
};

Result<std::shared_ptr<HttpListener>> HttpListener::listen(const std::string& address, std::uint16_t port,
                                                           const HttpListenerOptions& options) {
    const std::string where = address + ":" + std::to_string(port);
    if (auto loaded = mhd_library(); !loaded)
        return make_error("cannot serve on " + where + ": " + loaded.error().message);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    if (::inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1)
        return make_error("cannot listen on " + where);
    // Blocking: the acceptor's thread waits in accept().
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return make_error("cannot listen on " + where);
    // The address may be reused while old connections linger, but never while another socket
    // listens on it (SO_REUSEPORT would allow that).
    int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd, options.backlog) != 0) {
        ::close(fd);
        return make_error("cannot listen on " + where);
    }

    auto impl = std::make_shared<Impl>(options);
    impl->m_port = port;
    impl->m_listen_fd = fd;
    const unsigned threads = std::max(1u, options.threads);
    // Each polling thread is a server of the library's own, without a listening socket: the
    // acceptor hands it its connections.
    const unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL | MHD_ALLOW_SUSPEND_RESUME |
                           MHD_USE_NO_LISTEN_SOCKET | MHD_USE_ITC;
    const unsigned per_thread_limit = (std::max(options.connection_limit, threads) + threads - 1) / threads;
    for (unsigned i = 0; i < threads; ++i) {
        auto& poller = impl->m_pollers.emplace_back(std::make_unique<Impl::Poller>());
        poller->impl = impl.get();
        MHD_OptionItem items[] = {
            {MHD_OPTION_CONNECTION_LIMIT, static_cast<intptr_t>(per_thread_limit), nullptr},
            {MHD_OPTION_CONNECTION_TIMEOUT, static_cast<intptr_t>(options.idle_timeout.count()), nullptr},
            {MHD_OPTION_URI_LOG_CALLBACK, reinterpret_cast<intptr_t>(&Impl::on_request_line), nullptr},
            {MHD_OPTION_NOTIFY_COMPLETED, reinterpret_cast<intptr_t>(&Impl::on_completed), impl.get()},
            {MHD_OPTION_NOTIFY_CONNECTION, reinterpret_cast<intptr_t>(&Impl::on_connection), poller.get()},
            {MHD_OPTION_END, 0, nullptr},
        };
        poller->daemon = mhd().start_daemon(flags, 0, nullptr, nullptr, &Impl::on_access, impl.get(),
                                            MHD_OPTION_ARRAY, items, MHD_OPTION_END);
        if (!poller->daemon) {
            impl->stop_pollers();
            return make_error("cannot serve on " + where);
        }
    }
    try {
        impl->m_acceptor = std::thread([raw = impl.get()] { raw->accept_connections(); });
        impl->m_handler_thread = std::thread([raw = impl.get()] { raw->run_handler(); });
    } catch (const std::system_error&) {
        fail_fast("the control server could not start its threads");
    }
    ++g_live_listeners;
    return std::shared_ptr<HttpListener>(new HttpListener(std::move(impl)));
}

HttpListener::~HttpListener() {
    m_impl->stop_serving();
    try {
        std::thread([impl = std::move(m_impl)] { impl->close_when_answered(); }).detach();
    } catch (const std::system_error&) {
        fail_fast("the control server could not start the thread that closes it");
    }
}

void HttpListener::serve(Handler handler) {
    m_impl->set_handler(std::move(handler));
}

void HttpListener::stop_serving() {
    m_impl->stop_serving();
}

std::uint16_t HttpListener::port() const {
    return m_impl->m_port;
}

std::size_t HttpListener::live_count() {
    return g_live_listeners.load();
}

} // namespace velmara
