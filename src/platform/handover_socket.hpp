#pragma once

// What both ends of the single-instance socket agree on: where it is, whom they talk to, and the
// byte that acknowledges a hand-over.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <sys/un.h>

namespace velmara {

using Clock = std::chrono::steady_clock;

// The running instance sends this byte once its callback has taken a hand-over.
inline constexpr std::uint8_t ack_byte = 0x06;

// The milliseconds left until the deadline, for poll(): never negative, and capped.
int remaining_ms(Clock::time_point deadline);

// Whether the other end of a connected Unix socket runs as this process's user.
bool peer_is_this_user(int fd);

// The address of a socket file; nothing for a path too long for one.
std::optional<sockaddr_un> socket_address(const std::filesystem::path& path);

// Whether the application identifier can name the lock and socket files.
bool valid_identifier(const std::string& identifier);

} // namespace velmara
