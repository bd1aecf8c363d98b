#include "platform/single_instance.hpp"

#include "common/fs.hpp"
#include "platform/fail_fast.hpp"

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

constexpr std::uint8_t handover_magic[4] = {'V', 'M', 'H', '1'};
constexpr std::size_t header_bytes = 8;
constexpr std::uint8_t ack_byte = 0x06;
// A peer that connects and then says nothing may hold the listener only this long.
constexpr std::chrono::milliseconds handover_read_timeout{5000};

using Clock = std::chrono::steady_clock;

class UniqueFd {
  public:
    explicit UniqueFd(int fd = -1) : m_fd(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other)
            reset(std::exchange(other.m_fd, -1));
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return m_fd; }
    explicit operator bool() const { return m_fd >= 0; }
    void reset(int fd = -1) {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = fd;
    }

  private:
    int m_fd;
};

void warn(const std::string& text) {
    std::fprintf(stderr, "velmara-desktop: single instance: %s\n", text.c_str());
}

std::string errno_text(int code) {
    return std::strerror(code);
}

void put_u32(Bytes& out, std::uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8)
        out.push_back(static_cast<std::uint8_t>(value >> shift));
}

void put_text(Bytes& out, const std::string& text) {
    put_u32(out, static_cast<std::uint32_t>(text.size()));
    out.insert(out.end(), text.begin(), text.end());
}

class Reader {
  public:
    explicit Reader(std::span<const std::uint8_t> bytes) : m_bytes(bytes) {}

    std::size_t remaining() const { return m_bytes.size() - m_offset; }

    std::optional<std::uint32_t> u32() {
        if (remaining() < 4)
            return std::nullopt;
        std::uint32_t value = 0;
        for (int i = 0; i < 4; ++i)
            value |= static_cast<std::uint32_t>(m_bytes[m_offset + i]) << (8 * i);
        m_offset += 4;
        return value;
    }

    std::optional<std::string> text() {
        auto length = u32();
        if (!length || *length > remaining())
            return std::nullopt;
        auto begin = m_bytes.begin() + static_cast<std::ptrdiff_t>(m_offset);
        std::string value(begin, begin + *length);
        m_offset += *length;
        // Arguments and folders travel on as C strings; a NUL would silently cut them.
        if (value.find('\0') != std::string::npos)
            return std::nullopt;
        return value;
    }

  private:
    std::span<const std::uint8_t> m_bytes;
    std::size_t m_offset = 0;
};

std::optional<std::uint32_t> body_length_of(std::span<const std::uint8_t> header) {
    if (header.size() < header_bytes ||
        std::memcmp(header.data(), handover_magic, sizeof handover_magic) != 0)
        return std::nullopt;
    Reader reader(header.subspan(4, 4));
    auto length = reader.u32();
    if (!length || *length > max_handover_bytes - header_bytes)
        return std::nullopt;
    return length;
}

int remaining_ms(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0)
        return 0;
    return left > 1000000 ? 1000000 : static_cast<int>(left);
}

std::optional<uid_t> peer_uid(int fd) {
    ucred credentials{};
    socklen_t size = sizeof credentials;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0 || size != sizeof credentials)
        return std::nullopt;
    return credentials.uid;
}

bool peer_is_this_user(int fd) {
    auto uid = peer_uid(fd);
    return uid && *uid == ::geteuid();
}

std::optional<sockaddr_un> socket_address(const std::filesystem::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string& text = path.native();
    if (text.empty() || text.size() >= sizeof address.sun_path)
        return std::nullopt;
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    return address;
}

bool valid_identifier(const std::string& identifier) {
    return !identifier.empty() && identifier != "." && identifier != ".." &&
           identifier.find('/') == std::string::npos && identifier.find('\0') == std::string::npos;
}

struct ReadOutcome {
    bool stopped = false;
    std::optional<Handover> handover;
};

// Reads one message from a non-blocking connection; gives up at the deadline or when the wake
// descriptor becomes readable (the plug-in is being released).
ReadOutcome read_message(int fd, int wake_fd, Clock::time_point deadline) {
    Bytes buffer(header_bytes);
    std::size_t filled = 0;
    bool header_done = false;
    while (true) {
        if (filled == buffer.size()) {
            if (header_done)
                return {false, decode_handover(buffer)};
            auto body = body_length_of(buffer);
            if (!body)
                return {};
            header_done = true;
            buffer.resize(header_bytes + *body);
            continue;
        }
        pollfd fds[2] = {{fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
        int ready = ::poll(fds, 2, remaining_ms(deadline));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return {};
        if (fds[1].revents != 0)
            return {true, std::nullopt};
        ssize_t n = ::recv(fd, buffer.data() + filled, buffer.size() - filled, 0);
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))
            continue;
        if (n <= 0)
            return {};
        filled += static_cast<std::size_t>(n);
    }
}

// Waits on the wake descriptor alone; answers whether it fired.
bool wait_for_wake(int wake_fd, int ms) {
    pollfd fds[1] = {{wake_fd, POLLIN, 0}};
    return ::poll(fds, 1, ms) > 0;
}

void listen_loop(int listen_fd, int wake_fd, App* app,
                 std::shared_ptr<const SingleInstance::Callback> callback) {
    while (true) {
        pollfd fds[2] = {{listen_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
        int ready = ::poll(fds, 2, -1);
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            warn("the listener stopped: " + errno_text(errno));
            return;
        }
        if (fds[1].revents != 0)
            return;
        if ((fds[0].revents & (POLLERR | POLLNVAL)) != 0) {
            warn("the listening socket failed");
            return;
        }
        if ((fds[0].revents & POLLIN) == 0)
            continue;
        UniqueFd connection(::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
        if (!connection) {
            // Out of descriptors: the pending connection stays readable, so pause instead of spinning.
            if ((errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) &&
                wait_for_wake(wake_fd, 100))
                return;
            continue;
        }
        if (!peer_is_this_user(connection.get()))
            continue;
        auto message = read_message(connection.get(), wake_fd, Clock::now() + handover_read_timeout);
        if (message.stopped)
            return;
        if (!message.handover)
            continue;
        auto shared_connection = std::make_shared<UniqueFd>(std::move(connection));
        app->post_to_main(
            [app, callback, shared_connection, handover = std::move(*message.handover)]() mutable {
                (*callback)(*app, std::move(handover.args), std::move(handover.cwd));
                // The second start exits on this byte, so it goes only once the callback has run. The
                // peer may have given up already; that must not raise SIGPIPE here.
                (void)::send(shared_connection->get(), &ack_byte, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
            });
    }
}

std::vector<std::string> own_command_line() {
    std::vector<std::string> args;
    auto text = read_small_file("/proc/self/cmdline", 8 * 1024 * 1024);
    if (!text)
        return args;
    std::size_t start = 0;
    while (start < text->size()) {
        std::size_t end = text->find('\0', start);
        if (end == std::string::npos)
            end = text->size();
        args.emplace_back(text->substr(start, end - start));
        start = end + 1;
    }
    return args;
}

std::string working_folder() {
    std::error_code ec;
    auto folder = std::filesystem::current_path(ec);
    return ec ? std::string() : folder.native();
}

bool send_all(int fd, const Bytes& bytes, Clock::time_point deadline) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
            return false;
        pollfd fds[1] = {{fd, POLLOUT, 0}};
        int ready = ::poll(fds, 1, remaining_ms(deadline));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0 || (fds[0].revents & (POLLERR | POLLHUP)) != 0)
            return false;
    }
    return true;
}

bool receive_ack(int fd, Clock::time_point deadline) {
    while (true) {
        pollfd fds[1] = {{fd, POLLIN, 0}};
        int ready = ::poll(fds, 1, remaining_ms(deadline));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return false;
        std::uint8_t byte = 0;
        ssize_t n = ::recv(fd, &byte, 1, MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))
            continue;
        return n == 1 && byte == ack_byte;
    }
}

} // namespace

// ---------------------------------------------------------------------------------------------
// The message

Bytes encode_handover(const std::vector<std::string>& args, const std::string& cwd) {
    Bytes out(std::begin(handover_magic), std::end(handover_magic));
    put_u32(out, 0);
    put_u32(out, static_cast<std::uint32_t>(args.size()));
    for (const auto& arg : args)
        put_text(out, arg);
    put_text(out, cwd);
    // A message too long for the length field is marked by the largest one, which no reader
    // accepts.
    std::size_t body = out.size() - header_bytes;
    auto length = body > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<std::uint32_t>(body);
    for (int i = 0; i < 4; ++i)
        out[4 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(length >> (8 * i));
    return out;
}

std::optional<Handover> decode_handover(std::span<const std::uint8_t> bytes) {
    auto body = body_length_of(bytes);
    if (!body || bytes.size() != header_bytes + *body)
        return std::nullopt;
    Reader reader(bytes.subspan(header_bytes));
    auto count = reader.u32();
    // Every argument takes at least its length field, so a count beyond that is a lie; checking it
    // first keeps the reservation below bounded by the message.
    if (!count || *count > reader.remaining() / 4)
        return std::nullopt;
    Handover handover;
    handover.args.reserve(*count);
    for (std::uint32_t i = 0; i < *count; ++i) {
        auto arg = reader.text();
        if (!arg)
            return std::nullopt;
        handover.args.push_back(std::move(*arg));
    }
    auto cwd = reader.text();
    if (!cwd || reader.remaining() != 0)
        return std::nullopt;
    handover.cwd = std::move(*cwd);
    return handover;
}

// ---------------------------------------------------------------------------------------------
// The second start

HandoverOutcome hand_over(const std::filesystem::path& runtime_dir, const std::string& identifier,
                          const std::vector<std::string>& args, const std::string& cwd,
                          std::chrono::milliseconds wait) {
    auto deadline = Clock::now() + wait;
    if (!valid_identifier(identifier))
        return HandoverOutcome::no_instance;
    auto address = socket_address(runtime_dir / (identifier + ".sock"));
    if (!address)
        return HandoverOutcome::no_instance;
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd)
        return HandoverOutcome::no_instance;

    // A listener whose queue is full makes connect block; the send time-out bounds that wait.
    auto limit = std::chrono::duration_cast<std::chrono::microseconds>(wait);
    if (limit.count() < 1000)
        limit = std::chrono::microseconds(1000);
    timeval timeout{};
    timeout.tv_sec = static_cast<time_t>(limit.count() / 1000000);
    timeout.tv_usec = static_cast<suseconds_t>(limit.count() % 1000000);
    ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);

    while (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0) {
        if (errno == EINTR && Clock::now() < deadline)
            continue;
        if (errno == EAGAIN || errno == EINTR || errno == ETIMEDOUT || errno == EINPROGRESS)
            return HandoverOutcome::not_acknowledged;
        return HandoverOutcome::no_instance;
    }
    // Only an instance of this user may learn the command line.
    if (!peer_is_this_user(fd.get()))
        return HandoverOutcome::no_instance;

    Bytes message = encode_handover(args, cwd);
    if (message.size() > max_handover_bytes)
        return HandoverOutcome::not_acknowledged;
    int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) != 0)
        return HandoverOutcome::not_acknowledged;
    if (!send_all(fd.get(), message, deadline))
        return HandoverOutcome::not_acknowledged;
    return receive_ack(fd.get(), deadline) ? HandoverOutcome::delivered : HandoverOutcome::not_acknowledged;
}

bool hand_over_to_running_instance(const std::string& identifier,
                                   std::optional<std::filesystem::path> runtime_dir) {
    if (!runtime_dir) {
        auto found = default_runtime_dir();
        if (!found)
            return false;
        runtime_dir = std::move(found).value();
    }
    return hand_over(*runtime_dir, identifier, own_command_line(), working_folder(), handover_wait) !=
           HandoverOutcome::no_instance;
}

// ---------------------------------------------------------------------------------------------
// The folder

Result<std::filesystem::path> default_runtime_dir(const Environment& env) {
    if (auto value = env("XDG_RUNTIME_DIR"); value && !value->empty() && value->front() == '/')
        return std::filesystem::path(*value);
    std::filesystem::path base = "/tmp";
    if (auto value = env("TMPDIR"); value && !value->empty() && value->front() == '/')
        base = *value;
    return private_runtime_dir(base, ::geteuid());
}

Result<std::filesystem::path> private_runtime_dir(const std::filesystem::path& temp_base, uid_t uid) {
    auto dir = temp_base / ("velmara-" + std::to_string(uid));
    struct stat info {};
    bool created = false;
    if (::lstat(dir.c_str(), &info) != 0) {
        if (errno != ENOENT)
            return make_error("cannot inspect " + dir.native() + ": " + errno_text(errno));
        if (::mkdir(dir.c_str(), 0700) == 0)
            created = true;
        else if (errno != EEXIST)
            return make_error("cannot create " + dir.native() + ": " + errno_text(errno));
        if (::lstat(dir.c_str(), &info) != 0)
            return make_error("cannot inspect " + dir.native() + ": " + errno_text(errno));
    }
    // lstat: a link here (planted by someone else, perhaps) is refused, never followed.
    if (!S_ISDIR(info.st_mode))
        return make_error(dir.native() + " is not a folder");
    if (info.st_uid != uid)
        return make_error(dir.native() + " belongs to another user");
    if ((info.st_mode & 07777) != 0700) {
        // A folder made just now may have lost bits to the umask; one found so is not trusted.
        if (!created)
            return make_error(dir.native() + " must have mode 0700");
        UniqueFd folder(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!folder || ::fchmod(folder.get(), 0700) != 0)
            return make_error("cannot set the mode of " + dir.native() + ": " + errno_text(errno));
    }
    return dir;
}

// ---------------------------------------------------------------------------------------------
// The plug-in

struct SingleInstance::Running {
    UniqueFd lock;
    UniqueFd listener;
    UniqueFd wake_read;
    UniqueFd wake_write;
    std::filesystem::path socket_path;
    std::thread thread;

    Running() = default;
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;

    ~Running() {
        if (thread.joinable()) {
            std::uint8_t byte = 1;
            (void)!::write(wake_write.get(), &byte, 1);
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

void SingleInstance::release() {
    std::unique_ptr<Running> running;
    {
        std::lock_guard lock(m_mutex);
        running = std::move(m_running);
    }
    running.reset();
}

Status SingleInstance::initialize(App& app) {
    std::lock_guard guard(m_mutex);
    if (m_running)
        return {};
    std::string identifier = m_identifier.empty() ? app.config().identifier : m_identifier;
    if (!valid_identifier(identifier))
        return make_error("the application identifier \"" + identifier + "\" cannot name a lock file");

    std::filesystem::path dir;
    if (m_runtime_dir) {
        dir = *m_runtime_dir;
    } else {
        auto found = default_runtime_dir();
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
    running->lock.reset(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!running->lock) {
        warn("cannot open the lock file " + lock_path.native() + ": " + errno_text(errno) +
             "; running as a separate instance");
        return {};
    }
    struct stat info {};
    if (::fstat(running->lock.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
        warn("the lock file " + lock_path.native() +
             " is not a regular file; running as a separate instance");
        return {};
    }
    if (::flock(running->lock.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK) {
            warn("cannot lock " + lock_path.native() + ": " + errno_text(errno) +
                 "; running as a separate instance");
            return {};
        }
        auto outcome = hand_over(dir, identifier, own_command_line(), working_folder(), handover_wait);
        if (outcome != HandoverOutcome::no_instance)
            exit_now(0);
        warn("another start holds the lock but does not listen; running as a separate instance");
        return {};
    }

    // With the lock held, a socket file left here belongs to an instance that has ended.
    if (::unlink(socket_path.c_str()) != 0 && errno != ENOENT) {
        warn("cannot remove the old socket " + socket_path.native() + ": " + errno_text(errno) +
             "; running as a separate instance");
        return {};
    }
    running->listener.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!running->listener ||
        ::bind(running->listener.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0) {
        warn("cannot listen on " + socket_path.native() + ": " + errno_text(errno) +
             "; running as a separate instance");
        return {};
    }
    running->socket_path = socket_path;
    // Nobody can connect before listen(), so narrowing the mode in between leaves no gap.
    if (::chmod(socket_path.c_str(), 0600) != 0 || ::listen(running->listener.get(), 16) != 0) {
        warn("cannot listen on " + socket_path.native() + ": " + errno_text(errno) +
             "; running as a separate instance");
        return {};
    }
    int wake[2];
    if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
        warn("cannot create a pipe: " + errno_text(errno) + "; running as a separate instance");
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
    m_running = std::move(running);
    return {};
}

} // namespace velmara
