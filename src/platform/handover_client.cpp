/*
 * Client side of the single-instance socket. hand_over builds the socket path from the runtime
 * folder and identifier, connects, checks the peer's user, sends the encoded command line and then
 * waits for one acknowledgement byte, all against one deadline taken from `wait` at entry. connect
 * runs on a blocking socket, bounded by a send time-out; the exchange after it runs non-blocking,
 * with send_all and receive_ack waiting in poll. A failure before a connection exists gives
 * no_instance, and a failure after it gives not_acknowledged.
 */
#include "platform/handover_client.hpp"

#include "platform/handover_message.hpp"
#include "platform/handover_socket.hpp"
#include "platform/own_process.hpp"
#include "platform/owned_fd.hpp"
#include "platform/runtime_dir.hpp"

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

namespace velmara {

namespace {

// Writes every byte or fails. MSG_NOSIGNAL makes a closed peer return EPIPE instead of raising
// SIGPIPE, and MSG_DONTWAIT keeps a send from blocking past the deadline.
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
        // Nothing could be written, so this waits for room. Once the deadline passes, remaining_ms
        // gives 0, poll returns 0 at once and the loop ends with false.
        pollfd fds[1] = {{fd, POLLOUT, 0}};
        int ready = ::poll(fds, 1, remaining_ms(deadline));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0 || (fds[0].revents & (POLLERR | POLLHUP)) != 0)
            return false;
    }
    return true;
}

// Only a single byte equal to ack_byte counts. An orderly close (recv returning 0), any other byte
// or an error all mean no acknowledgement.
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
        // Readiness without data is retried rather than taken as a refusal.
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))
            continue;
        return n == 1 && byte == ack_byte;
    }
}

} // namespace

HandoverOutcome hand_over(const std::filesystem::path& runtime_dir, const std::string& identifier,
                          const std::vector<std::string>& args, const std::string& cwd,
                          std::chrono::milliseconds wait) {
    auto deadline = Clock::now() + wait;
    if (!valid_identifier(identifier))
        return HandoverOutcome::no_instance;
    auto address = socket_address(runtime_dir / (identifier + ".sock"));
    if (!address)
        return HandoverOutcome::no_instance;
    OwnedFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd)
        return HandoverOutcome::no_instance;

    // A listener whose queue is full makes connect block; the send time-out bounds that wait.
    auto limit = std::chrono::duration_cast<std::chrono::microseconds>(wait);
    // A zero timeval turns the send time-out off, so waits under one millisecond are raised to it.
    // For 10000 ms this gives 10,000,000 µs, which is tv_sec 10 and tv_usec 0.
    if (limit.count() < 1000)
        limit = std::chrono::microseconds(1000);
    timeval timeout{};
    timeout.tv_sec = static_cast<time_t>(limit.count() / 1000000);
    timeout.tv_usec = static_cast<suseconds_t>(limit.count() % 1000000);
    ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);

    while (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0) {
        // An interrupted connect is retried only while time is left.
        if (errno == EINTR && Clock::now() < deadline)
            continue;
        // These errors mean a listener exists but did not accept in time. Any other error, such as
        // a missing socket file or a refused connection, means nobody listens.
        if (errno == EAGAIN || errno == EINTR || errno == ETIMEDOUT || errno == EINPROGRESS)
            return HandoverOutcome::not_acknowledged;
        return HandoverOutcome::no_instance;
    }
    // Only an instance of this user may learn the command line.
    if (!peer_is_this_user(fd.get()))
        return HandoverOutcome::no_instance;

    Bytes message = encode_handover(args, cwd);
    // The receiver would refuse a message this large, but an instance is there, so this reports
    // not acknowledged rather than absent.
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
    // Not acknowledged also gives true, so the caller exits even when the running instance
    // confirmed too late.
    return hand_over(*runtime_dir, identifier, own_command_line(), working_folder(), handover_wait) !=
           HandoverOutcome::no_instance;
}

} // namespace velmara
