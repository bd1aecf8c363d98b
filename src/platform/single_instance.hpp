#pragma once

// The single-instance plug-in. The first start of an application identifier holds a lock file and
// listens on a Unix socket beside it; a later start connects there, hands over its command line
// and working folder, waits for the acknowledgement and exits with code 0.

#include "platform/app.hpp"
#include "platform/handover_client.hpp"
#include "platform/handover_message.hpp"
#include "platform/result.hpp"
#include "platform/runtime_dir.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmara {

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
