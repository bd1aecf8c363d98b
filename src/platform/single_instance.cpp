/*
 * Makes one process per identifier and user the running instance. initialize takes an exclusive
 * flock on <identifier>.lock in the runtime folder. The start that gets the lock binds
 * <identifier>.sock, and a listener thread in listen_loop accepts same-user connections, reads one
 * handover each and posts the callback to the main thread, which sends ack_byte after the callback
 * has run. A start that cannot get the lock hands its own command line over instead. Running owns
 * the lock, the socket, the wake pipe and the thread; m_mutex guards only m_running.
 */
#include "platform/single_instance.hpp"

#include "common/os_error.hpp"
#include "platform/fail_fast.hpp"
#include "platform/handover_socket.hpp"
#include "platform/own_process.hpp"
#include "platform/owned_fd.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <utility>

namespace velmara {

namespace {

// A peer that connects and then says nothing may hold the listener only this long.
constexpr std::chrono::milliseconds handover_read_timeout{5000};

void warn(const std::string& text) {
    std::fprintf(stderr, "velmara-desktop: single instance: %s\n", text.c_str());
}

// stopped means the wake pipe fired. When stopped is false and handover is empty (timeout, peer
// closed, bad header or undecodable message), the caller just drops the connection.
struct ReadOutcome {
    bool stopped = false;
    std::optional<Handover> handover;
};

// Reads one message from a non-blocking connection; gives up at the deadline or when the wake
// descriptor becomes readable (the plug-in is being released).
ReadOutcome read_message(int fd, int wake_fd, Clock::time_point deadline) {
    // Reads in two phases. First it reads exactly handover_header_bytes, from which
    // handover_body_length gives the body size. The buffer then grows to header plus body, and
    // reading resumes at filled, so the header stays in front for decode_handover.
    Bytes buffer(handover_header_bytes);
    std::size_t filled = 0;
    bool header_done = false;
    while (true) {
        if (filled == buffer.size()) {
            if (header_done)
                return {false, decode_handover(buffer)};
            auto body = handover_body_length(buffer);
            if (!body)
                return {};
            header_done = true;
            buffer.resize(handover_header_bytes + *body);
            continue;
        }
        pollfd fds[2] = {{fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
        int ready = ::poll(fds, 2, remaining_ms(deadline));
        if (ready < 0 && errno == EINTR)
            continue;
        // A timeout (ready 0) or a poll error other than EINTR abandons this connection.
        if (ready <= 0)
            return {};
        if (fds[1].revents != 0)
            return {true, std::nullopt};
        ssize_t n = ::recv(fd, buffer.data() + filled, buffer.size() - filled, 0);
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))
            continue;
        // A recv of 0 means the peer closed before the whole message arrived.
        if (n <= 0)
            return {};
        filled += static_cast<std::size_t>(n);
    }
}

// Waits on the wake descriptor alone; answers whether it fired.
bool wait_for_wake(int wake_fd, int ms) {
    // Used only as a 100 ms back-off after accept fails; true tells the caller to stop.
    pollfd fds[1] = {{wake_fd, POLLIN, 0}};
    return ::poll(fds, 1, ms) > 0;
}

// Runs on the listener thread until the wake pipe fires or the listening socket fails. Connections
// are handled one at a time, so a silent peer delays later starts by up to handover_read_timeout.
void listen_loop(int listen_fd, int wake_fd, App* app,
                 std::shared_ptr<const SingleInstance::Callback> callback) {
    while (true) {
        pollfd fds[2] = {{listen_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
        int ready = ::poll(fds, 2, -1);
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            warn("the listener stopped: " + os_error_text(errno));
            return;
        }
        // The wake pipe is checked before accepting, so pending connections do not delay
        // release().
        if (fds[1].revents != 0)
            return;
        if ((fds[0].revents & (POLLERR | POLLNVAL)) != 0) {
            warn("the listening socket failed");
            return;
        }
        if ((fds[0].revents & POLLIN) == 0)
            continue;
        // The connection is non-blocking so that read_message's poll and recv loop cannot block
        // past its deadline.
        OwnedFd connection(::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
        if (!connection) {
            // Out of descriptors: the pending connection stays readable, so pause instead of spinning.
            if ((errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) &&
                wait_for_wake(wake_fd, 100))
                return;
            continue;
        }
        // A peer from another user gets no reply; OwnedFd closes its connection when this loop
        // turn ends.
        if (!peer_is_this_user(connection.get()))
            continue;
        auto message = read_message(connection.get(), wake_fd, Clock::now() + handover_read_timeout);
        if (message.stopped)
            return;
        if (!message.handover)
            continue;
        // The connection moves into the posted task and stays open until the main thread has run
        // the callback and sent the acknowledgement. Because the task holds its own share of the
        // callback, it does not depend on the plug-in still existing.
        auto shared_connection = std::make_shared<OwnedFd>(std::move(connection));
        app->post_to_main(
            [app, callback, shared_connection, handover = std::move(*message.handover)]() mutable {
                (*callback)(*app, std::move(handover.args), std::move(handover.cwd));
                // The second start exits on this byte, so it goes only once the callback has run. The
                // peer may have given up already; that must not raise SIGPIPE here.
                (void)::send(shared_connection->get(), &ack_byte, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
            });
    }
}

} // namespace

// Holds everything a listening instance owns. initialize fills it step by step, and any early
// return destroys a partial Running, which closes whatever was already opened.
struct SingleInstance::Running {
    OwnedFd lock;
    OwnedFd listener;
    OwnedFd wake_read;
    OwnedFd wake_write;
    std::filesystem::path socket_path;
    std::thread thread;

    Running() = default;
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;

    ~Running() {
        if (thread.joinable()) {
            // Any byte on the pipe makes the thread's poll return; the byte's value is never read.
            std::uint8_t byte = 1;
            (void)!::write(wake_write.get(), &byte, 1);
            // join also waits for a read_message in progress, which watches the same wake
            // descriptor.
            thread.join();
        }
        // The socket goes before the lock, so that it cannot remove the socket of a start that
        // takes the lock next.
        if (!socket_path.empty())
            ::unlink(socket_path.c_str());
        listener.reset();
        lock.reset();
    }
};

SingleInstance::SingleInstance(std::string identifier, Callback callback)
    : SingleInstance(std::move(identifier), std::nullopt, std::move(callback)) {}

SingleInstance::SingleInstance(std::string identifier, std::optional<std::filesystem::path> runtime_dir,
                               Callback callback)
    : m_identifier(std::move(identifier)), m_runtime_dir(std::move(runtime_dir)),
      m_callback(std::make_shared<const Callback>(
          callback ? std::move(callback) : Callback([](App&, std::vector<std::string>, std::string) {}))) {}

SingleInstance::~SingleInstance() {
    release();
}

bool SingleInstance::listening() const {
    std::lock_guard lock(m_mutex);
    return m_running != nullptr;
}

// The Running is taken out under the mutex and destroyed after the mutex is released, so the
// thread join never runs while m_mutex is held. A later call finds null and does nothing.
void SingleInstance::release() {
    std::unique_ptr<Running> running;
    {
        std::lock_guard lock(m_mutex);
        running = std::move(m_running);
    }
    running.reset();
}

Status SingleInstance::initialize(App& app) {
    // The guard covers all of initialize, so a release running at the same time waits until setup
    // has finished or given up.
    std::lock_guard guard(m_mutex);
    if (m_running)
        return {};
    // Example: with m_identifier empty and the configured identifier "app", the files are
    // "app.lock" and "app.sock".
    std::string identifier = m_identifier.empty() ? app.config().identifier : m_identifier;
    if (!valid_identifier(identifier))
        return make_error("the application identifier \"" + identifier + "\" cannot name a lock file");

    std::filesystem::path dir;
    if (m_runtime_dir) {
        dir = *m_runtime_dir;
    } else {
        auto found = default_runtime_dir();
        // A folder that cannot be used costs only the single-instance behaviour; it does not make
        // initialize fail.
        if (!found) {
            warn(found.error().text() + "; running as a separate instance");
            return {};
        }
        dir = *found;
    }

    auto running = std::make_unique<Running>();
    auto socket_path = dir / (identifier + ".sock");
    auto address = socket_address(socket_path);
    if (!address) {
        warn("the socket path " + socket_path.native() + " is too long; running as a separate instance");
        return {};
    }
    auto lock_path = dir / (identifier + ".lock");
    // O_NOFOLLOW refuses a link at the lock path; mode 0600 applies only when the file is created
    // here.
    running->lock.reset(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!running->lock) {
        warn("cannot open the lock file " + lock_path.native() + ": " + os_error_text(errno) +
             "; running as a separate instance");
        return {};
    }
    struct stat info {};
    // fstat checks the descriptor that was actually opened, not the path, which could change
    // afterwards.
    if (::fstat(running->lock.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
        warn("the lock file " + lock_path.native() +
             " is not a regular file; running as a separate instance");
        return {};
    }
    // With LOCK_NB, a lock held elsewhere gives EWOULDBLOCK at once. This process keeps the lock
    // for as long as running->lock stays open.
    if (::flock(running->lock.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK) {
            warn("cannot lock " + lock_path.native() + ": " + os_error_text(errno) +
                 "; running as a separate instance");
            return {};
        }
        auto outcome = hand_over(dir, identifier, own_command_line(), working_folder(), handover_wait);
        // no_instance means nobody answered on the socket, so this start keeps running; every
        // other outcome ends the process with code 0 inside initialize.
        if (outcome != HandoverOutcome::no_instance)
            exit_now(0);
        warn("another start holds the lock but does not listen; running as a separate instance");
        return {};
    }

    // With the lock held, a socket file left here belongs to an instance that has ended.
    if (::unlink(socket_path.c_str()) != 0 && errno != ENOENT) {
        warn("cannot remove the old socket " + socket_path.native() + ": " + os_error_text(errno) +
             "; running as a separate instance");
        return {};
    }
    // The listener is non-blocking so that accept4 returns at once if a pending connection
    // vanished between poll and accept.
    running->listener.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!running->listener ||
        ::bind(running->listener.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0) {
        warn("cannot listen on " + socket_path.native() + ": " + os_error_text(errno) +
             "; running as a separate instance");
        return {};
    }
    // Set only after bind has made the socket file, so a failed bind never leads ~Running to
    // unlink it.
    running->socket_path = socket_path;
    // Nobody can connect before listen(), so narrowing the mode in between leaves no gap.
    if (::chmod(socket_path.c_str(), 0600) != 0 || ::listen(running->listener.get(), 16) != 0) {
        warn("cannot listen on " + socket_path.native() + ": " + os_error_text(errno) +
             "; running as a separate instance");
        return {};
    }
    int wake[2];
    // The write end is non-blocking, so the destructor's wake write cannot block.
    if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
        warn("cannot create a pipe: " + os_error_text(errno) + "; running as a separate instance");
        return {};
    }
    running->wake_read.reset(wake[0]);
    running->wake_write.reset(wake[1]);
    try {
        running->thread =
            std::thread(listen_loop, running->listener.get(), running->wake_read.get(), &app, m_callback);
    } catch (const std::system_error& error) {
        fail_fast(std::string("cannot start the single-instance listener: ") + error.what());
    }
    // m_running is set only after the thread has started, so listening() reports false for any
    // start that gave up partway.
    m_running = std::move(running);
    return {};
}

} // namespace velmara
