#pragma once

// The application framework the shell runs on: a builder with plug-ins, scheme handlers, the
// invoke handler and the setup hook; and the running application with its windows, monitors,
// state registry, task runtime, folders, dialogs and URL opener.
//
// Backends (gtk/, headless/) derive from AppCore, which holds everything that does not touch a
// toolkit: the window registry, the page-call gate, the plug-in hooks.

#include "platform/config.hpp"
#include "platform/credentials.hpp"
#include "platform/dialogs.hpp"
#include "platform/invoke.hpp"
#include "platform/paths.hpp"
#include "platform/result.hpp"
#include "platform/scheme.hpp"
#include "platform/state_registry.hpp"
#include "platform/task_runtime.hpp"
#include "platform/window.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace velmara {

class App;

using TimerId = std::uint64_t;

// The origin of the application's pages, and the scheme of the platform's own page calls.
inline constexpr std::string_view app_scheme = "velmara";
inline constexpr std::string_view app_origin = "velmara://localhost";
inline constexpr std::string_view ipc_scheme = "velmara-ipc";
// The platform's own origin, which serves the embedded fallback page.
inline constexpr std::string_view asset_scheme = "velmara-shell";

// Whether a page's address, as the web engine gives it, is on the app's origin.
bool is_on_app_origin(std::string_view url);

class Plugin {
  public:
    virtual ~Plugin() = default;
    virtual std::string_view name() const = 0;
    // When the application is built, in registration order, before any window exists. A failure
    // fails the build.
    virtual Status initialize(App&) { return {}; }
    // Main thread, right after a window was built and before it is shown.
    virtual void on_window_created(App&, Window&) {}
    // Main thread, after the event loop ended.
    virtual void on_exit(App&) {}
};

using SetupHook = std::function<Status(App&)>;

class AppBuilder {
  public:
    AppBuilder& plugin(std::unique_ptr<Plugin> plugin);
    AppBuilder& register_uri_scheme_async(std::string scheme, SchemeHandler handler);
    AppBuilder& invoke_handler(InvokeHandler handler);
    AppBuilder& setup(SetupHook hook);
    // The credential store the application uses; without one, every call fails.
    AppBuilder& credential_store(std::shared_ptr<CredentialStore> store);

    std::vector<std::unique_ptr<Plugin>> plugins;
    std::shared_ptr<CredentialStore> credentials;
    std::map<std::string, SchemeHandler> schemes;
    InvokeHandler invoke;
    SetupHook setup_hook;
};

class App {
  public:
    virtual ~App() = default;

    virtual const GeneratedConfig& config() const = 0;
    virtual const Paths& paths() const = 0;
    virtual StateRegistry& state() = 0;
    virtual TaskRuntime& tasks() = 0;
    virtual Dialogs& dialogs() = 0;
    // Any thread.
    virtual CredentialStore& credentials() = 0;

    // Main thread. Builds and shows a window; fails when the label is taken or the toolkit
    // refuses.
    virtual Result<WindowPtr> build_window(WindowSpec spec) = 0;
    // Any thread.
    virtual WindowPtr window(std::string_view label) const = 0;
    // Any thread; in the order the windows were built.
    virtual std::vector<WindowPtr> windows() const = 0;

    virtual std::vector<Monitor> monitors() const = 0;
    virtual std::optional<Monitor> primary_monitor() const = 0;

    // Hands the address to the desktop's default handler.
    virtual Status open_url(const std::string& url) = 0;

    // Any thread. Runs the work on the main thread, in posting order.
    virtual void post_to_main(std::function<void()> work) = 0;
    virtual bool on_main_thread() const = 0;

    // Main thread. Runs the work on the main thread, once, when the delay has passed; answers the
    // timer's name for stop_timer, never 0. SingleShotTimer is the usual way to use it.
    virtual TimerId start_timer(std::chrono::milliseconds delay, std::function<void()> work) = 0;
    // Main thread. Drops the work of a timer that has not fired; fired, stopped and unknown names
    // are ignored.
    virtual void stop_timer(TimerId id) = 0;

    // Main thread. Runs the event loop until the last window has closed; answers the exit code.
    virtual int run() = 0;

    // The platform's own plug-ins, found by type.
    template <typename P> P* plugin() const {
        for (auto* p : plugin_list())
            if (auto* typed = dynamic_cast<P*>(p))
                return typed;
        return nullptr;
    }

  protected:
    virtual std::vector<Plugin*> plugin_list() const = 0;
};

// What a backend knows about the caller of a page call.
struct CallerInfo {
    WindowPtr window;
    // Popups run their opener's scripts, so only the window's kind tells them apart.
    bool shell_window = false;
    std::string view_url;
    std::string origin_header;
    std::string key_header;
};

class AppCore : public App {
  public:
    AppCore(AppBuilder builder, GeneratedConfig config, Paths paths);
    ~AppCore() override;

    const GeneratedConfig& config() const override { return m_config; }
    const Paths& paths() const override { return m_paths; }
    StateRegistry& state() override { return m_state; }
    TaskRuntime& tasks() override { return m_tasks; }
    CredentialStore& credentials() override { return *m_builder.credentials; }

    WindowPtr window(std::string_view label) const override;
    std::vector<WindowPtr> windows() const override;

    // The per-process key that accompanies every page call.
    const std::string& invoke_key() const { return m_invoke_key; }

    // The page-call gate: refuses framework commands ("plugin:…") and callers that are not the app
    // origin in a shell window's main frame with "Command <name> not allowed by ACL", answers
    // unknown names with "Command <name> not found", and hands everything else to the invoke
    // handler. Main thread.
    void dispatch_invocation(Invocation invocation, const CallerInfo& caller);

    const SchemeHandler* scheme_handler(std::string_view scheme) const;

  protected:
    Status initialize_plugins();
    Status run_setup();
    void notify_window_created(Window& window);
    void notify_exit();
    // Destroys the plug-ins; backends call it first in their destructor, so that no plug-in thread
    // can reach a half-destroyed backend.
    void release_plugins();
    std::vector<Plugin*> plugin_list() const override;

    // Window registry; backends add a window once built and remove it once destroyed.
    void register_window(WindowPtr window);
    // Answers whether no window is left.
    bool unregister_window(const std::string& label);
    bool has_window(std::string_view label) const;

  private:
    AppBuilder m_builder;
    GeneratedConfig m_config;
    Paths m_paths;
    StateRegistry m_state;
    TaskRuntime m_tasks;
    std::string m_invoke_key;

    mutable std::mutex m_windows_mutex;
    std::vector<WindowPtr> m_windows;
};

// The page-side invoke function every shell window's main frame gets before any other script:
// window.__vmIpc.invoke(command, args, options). args are JSON or bytes (Uint8Array, ArrayBuffer,
// typed arrays); options.headers are sent as request headers. It resolves with the JSON value or
// an ArrayBuffer and rejects with the error text.
std::string page_invoke_script(std::string_view invoke_key);

// A main-loop timer that fires once, its delay after the last restart(); restarting a running timer
// starts its delay anew. Main thread only. The callback runs on the main thread; once the timer is
// gone it never runs, wherever the timer was destroyed.
class SingleShotTimer {
  public:
    SingleShotTimer(App& app, std::chrono::milliseconds delay, std::function<void()> on_timeout);
    SingleShotTimer(const SingleShotTimer&) = delete;
    SingleShotTimer& operator=(const SingleShotTimer&) = delete;
    ~SingleShotTimer();

    void restart();
    void stop();
    bool is_active() const;

  private:
    struct Shared {
        std::function<void()> on_timeout;
        TimerId running = 0;
    };
    App& m_app;
    std::chrono::milliseconds m_delay;
    std::shared_ptr<Shared> m_shared;
};

// Builds the answer of an IPC request, the same way in every backend.
SchemeResponse ipc_response(Answer answer);

// Parses an IPC request into the command name, payload and headers; nothing when it is not one.
struct IpcRequest {
    std::string command;
    Payload payload;
    Headers headers;
};
// The most arrays and objects a page call's JSON arguments may nest, the outermost included.
inline constexpr int max_ipc_json_depth = 512;
// Takes the body out of the request; its headers stay for the caller.
std::optional<IpcRequest> parse_ipc_request(SchemeRequest& request);
// The invoke key the request carries, or the empty text.
std::string ipc_key_of(const SchemeRequest& request);

// Random bytes from the operating system, as lower-case hex.
std::string random_hex(std::size_t bytes);

} // namespace velmara
