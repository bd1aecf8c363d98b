/*
 * Helpers for both ends of the single-instance socket: deadline arithmetic for poll, the peer-user
 * check through SO_PEERCRED, building a Unix socket address, and checking the identifier that
 * names the socket files.
 */
#include "platform/handover_socket.hpp"

#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

namespace velmara {

namespace {

std::optional<uid_t> peer_uid(int fd) {
    ucred credentials{};
    socklen_t size = sizeof credentials;
    // A credential answer of the wrong size counts as no answer, so the user check fails.
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0 || size != sizeof credentials)
        return std::nullopt;
    return credentials.uid;
}

} // namespace

int remaining_ms(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0)
        return 0;
    // Capped at 1,000,000 ms so the value fits in an int; callers loop and ask again.
    return left > 1000000 ? 1000000 : static_cast<int>(left);
}

bool peer_is_this_user(int fd) {
    auto uid = peer_uid(fd);
    return uid && *uid == ::geteuid();
}

std::optional<sockaddr_un> socket_address(const std::filesystem::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string& text = path.native();
    // sun_path needs room for the terminating NUL, so the path must be strictly shorter than the
    // array.
    if (text.empty() || text.size() >= sizeof address.sun_path)
        return std::nullopt;
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    return address;
}

bool valid_identifier(const std::string& identifier) {
    // Rejecting '/', '.' and '..' keeps the identifier a single file name inside the runtime
    // folder.
    return !identifier.empty() && identifier != "." && identifier != ".." &&
           identifier.find('/') == std::string::npos && identifier.find('\0') == std::string::npos;
}

} // namespace velmara
