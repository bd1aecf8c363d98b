#pragma once

// The second start's side of the hand-over: it reaches the running instance and gives it its
// command line.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace velmara {

// How long a second start waits for the running instance to take its command line.
inline constexpr std::chrono::milliseconds handover_wait{10000};

enum class HandoverOutcome {
    // The running instance took the command line and acknowledged it.
    delivered,
    // An instance listens but gave no acknowledgement in time (or the message could not be sent).
    not_acknowledged,
    // Nobody of this user listens on the socket.
    no_instance,
};

// The client side of a second start, usable without an application. Connects to
// <runtime_dir>/<identifier>.sock, checks that the listener runs as this user, sends the message and
// waits for the acknowledgement; the whole exchange takes at most `wait`.
HandoverOutcome hand_over(const std::filesystem::path& runtime_dir, const std::string& identifier,
                          const std::vector<std::string>& args, const std::string& cwd,
                          std::chrono::milliseconds wait = handover_wait);

// A second start's hand-over before the application is built, which needs no display: when an
// instance of this user listens for `identifier`, hands it this process's command line and working
// folder and answers true (also when it did not acknowledge in time); the caller then exits with
// code 0. False when nobody listens or there is no usable folder: the start goes on, and the
// plug-in decides again under the lock.
bool hand_over_to_running_instance(const std::string& identifier,
                                   std::optional<std::filesystem::path> runtime_dir = std::nullopt);

} // namespace velmara
