/*
 * The toolkit-free half of the application: the builder's chaining setters, the window registry,
 * the plug-in hooks, the single-shot timer wrapper and the page-call gate. A backend builds
 * AppCore from a finished builder. It then calls initialize_plugins, registers and announces each
 * window it builds, runs run_setup, and at the end calls notify_exit and release_plugins. The
 * window list is the one piece of state behind a mutex; plug-ins, schemes and the invoke handler
 * are read from the moved-in builder without one.
 */
#include "common/secret.hpp"
#include "platform/app.hpp"

#include <algorithm>
#include <utility>

namespace velmara {

// Each setter fills the public field and returns the builder so calls chain; plug-ins keep their
// adding order, which is the order of every hook.
AppBuilder& AppBuilder::plugin(std::unique_ptr<Plugin> plugin) {
    plugins.push_back(std::move(plugin));
    return *this;
}

AppBuilder& AppBuilder::register_uri_scheme_async(std::string scheme, SchemeHandler handler) {
    // Registering the same scheme twice keeps only the later handler.
    schemes[std::move(scheme)] = std::move(handler);
    return *this;
}

AppBuilder& AppBuilder::invoke_handler(InvokeHandler handler) {
    invoke = std::move(handler);
    return *this;
}

AppBuilder& AppBuilder::setup(SetupHook hook) {
    setup_hook = std::move(hook);
    return *this;
}

AppBuilder& AppBuilder::credential_store(std::shared_ptr<CredentialStore> store) {
    credentials = std::move(store);
    return *this;
}

// Each byte becomes two digits, high half first: 32 bytes give 64 characters, and the byte 0xA7
// gives "a7".
std::string random_hex(std::size_t count) {
    std::string bytes(count, '\0');
    fill_random(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size());
    static constexpr char digits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(count * 2);
    for (unsigned char c : bytes) {
        hex.push_back(digits[c >> 4]);
        hex.push_back(digits[c & 15]);
    }
    return hex;
}

AppCore::AppCore(AppBuilder builder, GeneratedConfig config, Paths paths)
    : m_builder(std::move(builder)), m_config(std::move(config)), m_paths(std::move(paths)),
      m_invoke_key(random_hex(32)) {
    // Replacing a missing store here lets credentials() dereference the pointer unconditionally.
    if (!m_builder.credentials)
        m_builder.credentials = std::make_shared<NoCredentialStore>();
}

AppCore::~AppCore() = default;

SingleShotTimer::SingleShotTimer(App& app, std::chrono::milliseconds delay, std::function<void()> on_timeout)
    : m_app(app), m_delay(delay), m_shared(std::make_shared<Shared>()) {
    m_shared->on_timeout = std::move(on_timeout);
}

// The main loop's timer holds only a weak reference, so a timer let go of on any thread (or after
// the application) leaves at most a wake-up that does nothing.
SingleShotTimer::~SingleShotTimer() = default;

// Stopping first makes a restart replace the pending timer rather than add a second one; running
// is cleared before the work runs, so the work can call restart() or is_active() and see an idle
// timer.
void SingleShotTimer::restart() {
    stop();
    m_shared->running = m_app.start_timer(m_delay, [weak = std::weak_ptr<Shared>(m_shared)] {
        auto shared = weak.lock();
        if (!shared)
            return;
        shared->running = 0;
        shared->on_timeout();
    });
}

void SingleShotTimer::stop() {
    // Exchanging to 0 first means a second stop, or one after firing, asks nothing of the app.
    if (TimerId running = std::exchange(m_shared->running, 0))
        m_app.stop_timer(running);
}

bool SingleShotTimer::is_active() const {
    return m_shared->running != 0;
}

WindowPtr AppCore::window(std::string_view label) const {
    std::lock_guard lock(m_windows_mutex);
    for (const auto& w : m_windows)
        if (w->label() == label)
            return w;
    return nullptr;
}

std::vector<WindowPtr> AppCore::windows() const {
    std::lock_guard lock(m_windows_mutex);
    return m_windows;
}

void AppCore::register_window(WindowPtr window) {
    std::lock_guard lock(m_windows_mutex);
    m_windows.push_back(std::move(window));
}

bool AppCore::unregister_window(const std::string& label) {
    std::lock_guard lock(m_windows_mutex);
    // Removes every entry with the label; an unknown label removes nothing but still answers
    // whether the list is empty.
    std::erase_if(m_windows, [&](const WindowPtr& w) { return w->label() == label; });
    return m_windows.empty();
}

bool AppCore::has_window(std::string_view label) const {
    return window(label) != nullptr;
}

const SchemeHandler* AppCore::scheme_handler(std::string_view scheme) const {
    auto it = m_builder.schemes.find(std::string(scheme));
    return it == m_builder.schemes.end() ? nullptr : &it->second;
}

std::vector<Plugin*> AppCore::plugin_list() const {
    std::vector<Plugin*> list;
    for (const auto& p : m_builder.plugins)
        list.push_back(p.get());
    return list;
}

Status AppCore::initialize_plugins() {
    // Stops at the first failure and prefixes the plug-in's name, e.g. "store: disk full"; later
    // plug-ins stay uninitialised.
    for (auto& plugin : m_builder.plugins)
        if (auto status = plugin->initialize(*this); !status)
            return make_error(std::string(plugin->name()) + ": " + status.error().text());
    return {};
}

Status AppCore::run_setup() {
    if (!m_builder.setup_hook)
        return {};
    return m_builder.setup_hook(*this);
}

void AppCore::notify_window_created(Window& window) {
    for (auto& plugin : m_builder.plugins)
        plugin->on_window_created(*this, window);
}

void AppCore::release_plugins() {
    m_builder.plugins.clear();
}

void AppCore::notify_exit() {
    for (auto& plugin : m_builder.plugins)
        plugin->on_exit(*this);
}

bool is_on_app_origin(std::string_view url) {
    return url.size() > app_origin.size() && url.substr(0, app_origin.size()) == app_origin &&
           url[app_origin.size()] == '/';
}

namespace {

// Local means all four hold: a known shell window, an Origin header equal to the app origin, a
// committed address on that origin, and the process key in the key header.
bool page_is_local(const CallerInfo& caller, std::string_view key) {
    if (!caller.window || !caller.shell_window)
        return false;
    if (caller.origin_header != app_origin || !is_on_app_origin(caller.view_url))
        return false;
    return constant_time_equals(caller.key_header, key);
}

} // namespace

void AppCore::dispatch_invocation(Invocation invocation, const CallerInfo& caller) {
    const std::string& name = invocation.command;
    // The "plugin:" prefix is refused before the caller is looked at; rfind at position 0 is a
    // starts-with test.
    if (name.rfind("plugin:", 0) == 0 || !page_is_local(caller, m_invoke_key)) {
        invocation.resolver.reject(make_error("Command " + name + " not allowed by ACL"));
        return;
    }
    invocation.window = caller.window;
    // No handler, or one answering false, turns the call into "not found".
    if (!m_builder.invoke || !m_builder.invoke(*this, invocation))
        invocation.resolver.reject(make_error("Command " + name + " not found"));
}

} // namespace velmara
