#pragma once

// The single-instance plug-in. The first start of an application identifier holds a lock file and
// listens on a Unix socket beside it; a later start connects there, hands over its command line
// and working folder, waits for the acknowledgement and exits with code 0.
//
// The hand-over message, all numbers little-endian:
//   "VMH1"  u32 body length  u32 argument count  (u32 length, bytes) per argument  u32 length, bytes
// The last pair is the working folder. Arguments are byte strings; they need not be UTF-8.

#include "platform/app.hpp"
#include "platform/paths.hpp"
#include "platform/result.hpp"
#include "platform/types.hpp"

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace velmara {

// The largest hand-over message either side accepts, header included.
inline constexpr std::size_t max_handover_bytes = 1024 * 1024;
// How long a second start waits for the running instance to take its command line.
inline constexpr std::chrono::milliseconds handover_wait{10000};

struct Handover {
    std::vector<std::string> args;
    std::string cwd;
    bool operator==(const Handover&) const = default;
};

// The message for the arguments and working folder. It may exceed max_handover_bytes; the sender
// checks before sending and the receiver refuses it.
Bytes encode_handover(const std::vector<std::string>& args, const std::string& cwd);
// Nothing unless the bytes are exactly one well-formed message of at most max_handover_bytes
// (no truncation, no trailing bytes, no NUL inside a text).
std::optional<Handover> decode_handover(std::span<const std::uint8_t> bytes);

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

// A folder of this user for the lock and the socket: $XDG_RUNTIME_DIR when it is set and
// absolute, else private_runtime_dir under $TMPDIR (when absolute) or /tmp.
Result<std::filesystem::path> default_runtime_dir(const Environment& env = process_env);

// <temp_base>/velmara-<uid>, created with mode 0700 when missing. An existing entry is used only
// when it is a real folder (not a link), owned by `uid`, with mode 0700.
Result<std::filesystem::path> private_runtime_dir(const std::filesystem::path& temp_base, uid_t uid);

class SingleInstance final : public Plugin {
  public:
    using Callback = std::function<void(App&, std::vector<std::string> args, std::string cwd)>;

    // An empty identifier means the application identifier of the generated configuration. Without
    // a runtime folder, default_runtime_dir() decides when the plug-in is initialised.
    SingleInstance(std::string identifier, Callback callback);
    SingleInstance(std::string identifier, std::optional<std::filesystem::path> runtime_dir,
                   Callback callback);
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;
    ~SingleInstance() override;

    std::string_view name() const override { return "single-instance"; }

    // Becomes the running instance, or hands this start over and exits with code 0, or (when no
    // usable folder exists, or the lock holder does not listen) lets this start run as a separate
    // instance. Fails only for an identifier that cannot name a file.
    Status initialize(App& app) override;
    void on_exit(App&) override { release(); }

    // Stops listening, removes the socket and releases the lock; any thread, any number of times.
    // Hand-overs already accepted still reach the callback.
    void release();

    // Whether this process is the running instance and listens for later starts.
    bool listening() const;

  private:
    struct Running;

    std::string m_identifier;
    std::optional<std::filesystem::path> m_runtime_dir;
    std::shared_ptr<const Callback> m_callback;

    mutable std::mutex m_mutex;
    std::unique_ptr<Running> m_running;
};

} // namespace velmara
