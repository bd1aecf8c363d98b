/*
 * Runs the application with no display. HeadlessWindow keeps each window's state in fields behind
 * a mutex and reports changes to its own event handlers; HeadlessDialogs answers file and message
 * dialogs from queues; HeadlessApp owns the main-thread work queue and the timers. Posted work and
 * due timers run only inside drain and drain_until, on whatever thread calls them, and the timers
 * follow a clock that advance_clock can move forward. Most window and app calls check that they
 * run on the thread that built the app and go to fail_fast otherwise. The set_* methods, invoke,
 * navigate, scheme_request and the like let a caller steer this state and read back what happened.
 */
#include "platform/headless/headless_app.hpp"

#include "platform/fail_fast.hpp"

#include <algorithm>
#include <cmath>
#include <future>
#include <thread>
#include <utility>

namespace velmara::headless {

namespace {

Error closed_error() {
    return make_error("window closed");
}

// std::lround rounds halves away from zero: 10.25 logical at scale 2 gives 20.5, which rounds to
// 21.
std::int32_t to_physical(double value, double scale) {
    return static_cast<std::int32_t>(std::lround(value * scale));
}

} // namespace

// ---------------------------------------------------------------------------------------------
// HeadlessWindow

HeadlessWindow::HeadlessWindow(HeadlessApp& app, WindowSpec spec, bool popup)
    : m_app(app), m_spec(std::move(spec)), m_label(m_spec.label), m_popup(popup), m_url(m_spec.url),
      m_title(m_spec.title) {
    if (m_spec.inner_size) {
        // Logical sizes and positions are converted with the scale the window has at construction;
        // a later set_scale does not convert them again.
        double scale = m_spec.inner_size->units == Units::logical ? m_scale : 1.0;
        m_inner = {static_cast<std::uint32_t>(std::lround(m_spec.inner_size->width * scale)),
                   static_cast<std::uint32_t>(std::lround(m_spec.inner_size->height * scale))};
    }
    if (m_spec.position) {
        double scale = m_spec.position->units == Units::logical ? m_scale : 1.0;
        m_position = {to_physical(m_spec.position->x, scale), to_physical(m_spec.position->y, scale)};
    }
    m_maximized = m_spec.maximized;
}

void HeadlessWindow::require_main(const char* operation) const {
    if (!m_app.on_main_thread())
        fail_fast(std::string("Window::") + operation + " called off the main thread for window " + m_label);
}

bool HeadlessWindow::evaluate_script(std::string script, std::function<void()> on_dropped) {
    // A closed window takes no script and answers false. Otherwise the answer is true, whether the
    // script is kept or dropped.
    if (m_closed)
        return false;
    bool dropped = false;
    {
        std::lock_guard lock(m_mutex);
        // Scripts for a page off the application's origin go to m_dropped instead, so a caller can
        // see they never reached the page.
        dropped = !is_on_app_origin(m_url);
        (dropped ? m_dropped : m_scripts).push_back(std::move(script));
    }
    // A page's scripts are the main loop's work, so the main thread wakes for each one as the GTK
    // main loop does: whoever drives it sees the script without polling for it.
    m_app.post_to_main([] {});
    // The empty task only wakes a waiting drain_until. on_dropped runs later, during a drain, not
    // inside this call.
    if (dropped && on_dropped)
        m_app.post_to_main(std::move(on_dropped));
    return true;
}

std::vector<std::string> HeadlessWindow::evaluated_scripts() const {
    std::lock_guard lock(m_mutex);
    return m_scripts;
}

std::vector<std::string> HeadlessWindow::take_evaluated_scripts() {
    std::lock_guard lock(m_mutex);
    // Returns the scripts so far and leaves the list empty, so a second call returns only newer
    // ones.
    return std::exchange(m_scripts, {});
}

std::vector<std::string> HeadlessWindow::dropped_scripts() const {
    std::lock_guard lock(m_mutex);
    return m_dropped;
}

std::string HeadlessWindow::url() const {
    // Reading the address must happen on the main thread; set_url has no such check.
    require_main("url");
    std::lock_guard lock(m_mutex);
    return m_url;
}

void HeadlessWindow::set_url(std::string url) {
    std::lock_guard lock(m_mutex);
    m_url = std::move(url);
}

std::string HeadlessWindow::title() const {
    require_main("title");
    std::lock_guard lock(m_mutex);
    return m_title;
}

Status HeadlessWindow::set_title(const std::string& title) {
    require_main("set_title");
    if (m_closed)
        return closed_error();
    std::lock_guard lock(m_mutex);
    m_title = title;
    return {};
}

Status HeadlessWindow::show() {
    require_main("show");
    if (m_closed)
        return closed_error();
    std::lock_guard lock(m_mutex);
    m_visible = true;
    return {};
}

Status HeadlessWindow::focus() {
    require_main("focus");
    if (m_closed)
        return closed_error();
    {
        // The lock is released before any event fires, because fire takes the same mutex and
        // handlers may call back into the window.
        std::lock_guard lock(m_mutex);
        if (m_fail_focus)
            return make_error("focus refused");
        // An already focused window fires no events.
        if (m_focused)
            return {};
    }
    // Other focused windows get focus_lost before this one gets focus_gained; fire updates each
    // m_focused.
    for (auto& other : m_app.windows())
        if (other.get() != this)
            if (auto* h = dynamic_cast<HeadlessWindow*>(other.get()); h && h->is_focused().value_or(false))
                h->fire({WindowEventKind::focus_lost});
    fire({WindowEventKind::focus_gained});
    return {};
}

Result<bool> HeadlessWindow::is_focused() const {
    require_main("is_focused");
    if (m_closed)
        return closed_error();
    std::lock_guard lock(m_mutex);
    return m_focused;
}

Status HeadlessWindow::unminimize() {
    require_main("unminimize");
    if (m_closed)
        return closed_error();
    std::lock_guard lock(m_mutex);
    m_minimized = false;
    return {};
}

void HeadlessWindow::set_minimized(bool on) {
    std::lock_guard lock(m_mutex);
    m_minimized = on;
}

bool HeadlessWindow::minimized() const {
    std::lock_guard lock(m_mutex);
    return m_minimized;
}

Status HeadlessWindow::close() {
    require_main("close");
    if (m_closed)
        return closed_error();
    // Handlers see close_requested but cannot stop it, because the window is destroyed right
    // after.
    fire({WindowEventKind::close_requested});
    destroy();
    return {};
}

void HeadlessWindow::destroy() {
    // exchange makes destruction happen once; every later call, whether through close, fire or
    // destroy, returns at once.
    if (m_closed.exchange(true))
        return;
    // Handlers see the destroyed event while the window is still registered, as in the toolkit.
    WindowEvent event{WindowEventKind::destroyed};
    std::vector<WindowEventHandler> handlers;
    {
        std::lock_guard lock(m_mutex);
        // Handlers are copied and then called outside the lock, so a handler may add handlers or
        // call methods that lock m_mutex.
        handlers = m_handlers;
    }
    for (auto& handler : handlers)
        handler(*this, event);
    // The window is unregistered only after every handler has run.
    m_app.window_destroyed(*this);
}

Result<bool> HeadlessWindow::is_fullscreen() const {
    require_main("is_fullscreen");
    if (m_closed)
        return closed_error();
    std::lock_guard lock(m_mutex);
    // set_fullscreen_unknown lets a caller make this query answer with an error instead of a
    // value.
    if (m_fullscreen_unknown)
        return make_error("cannot say");
    return m_fullscreen;
}

Status HeadlessWindow::set_fullscreen(bool on) {
    require_main("set_fullscreen");
    if (m_closed)
        return closed_error();
    std::lock_guard lock(m_mutex);
    m_fullscreen = on;
    return {};
}

void HeadlessWindow::set_fullscreen_unknown(bool unknown) {
    std::lock_guard lock(m_mutex);
    m_fullscreen_unknown = unknown;
}

void HeadlessWindow::set_position_unknown(bool unknown) {
    std::lock_guard lock(m_mutex);
    m_position_unknown = unknown;
}

void HeadlessWindow::set_fail_focus(bool fail) {
    std::lock_guard lock(m_mutex);
    m_fail_focus = fail;
}

Result<bool> HeadlessWindow::is_maximized() const {
    require_main("is_maximized");
    if (m_closed)
        return closed_error();
    std::lock_guard lock(m_mutex);
    return m_maximized;
}

Status HeadlessWindow::set_maximized(bool on) {
    require_main("set_maximized");
    if (m_closed)
        return closed_error();
    std::lock_guard lock(m_mutex);
    m_maximized = on;
    return {};
}

Result<bool> HeadlessWindow::is_visible() const {
    require_main("is_visible");
    if (m_closed)
        return closed_error();
    std::lock_guard lock(m_mutex);
    return m_visible;
}

Result<bool> HeadlessWindow::is_decorated() const {
    require_main("is_decorated");
    if (m_closed)
        return closed_error();
    std::lock_guard lock(m_mutex);
    return m_decorated;
}

Status HeadlessWindow::set_decorated(bool on) {
    require_main("set_decorated");
    if (m_closed)
        return closed_error();
    std::lock_guard lock(m_mutex);
    m_decorated = on;
    return {};
}

Result<PhysicalPosition> HeadlessWindow::outer_position() const {
    require_main("outer_position");
    if (m_closed)
        return closed_error();
    std::lock_guard lock(m_mutex);
    if (m_position_unknown)
        return make_error("position unknown");
    return m_position;
}

Result<PhysicalSize> HeadlessWindow::outer_size() const {
    require_main("outer_size");
    if (m_closed)
        return closed_error();
    std::lock_guard lock(m_mutex);
    // The size shares the position's unknown flag. When it is known, the outer size is the inner
    // size plus the frame from set_frame: 800x600 inside with a 10x30 frame gives 810x630.
    if (m_position_unknown)
        return make_error("size unknown");
    return PhysicalSize{m_inner.width + m_frame_w, m_inner.height + m_frame_h};
}

Result<PhysicalSize> HeadlessWindow::inner_size() const {
    require_main("inner_size");
    if (m_closed)
        return closed_error();
    std::lock_guard lock(m_mutex);
    return m_inner;
}

Status HeadlessWindow::set_outer_position(Position position) {
    require_main("set_outer_position");
    if (m_closed)
        return closed_error();
    std::lock_guard lock(m_mutex);
    double scale = position.units == Units::logical ? m_scale : 1.0;
    m_position = {to_physical(position.x, scale), to_physical(position.y, scale)};
    return {};
}

Status HeadlessWindow::set_inner_size(Size size) {
    require_main("set_inner_size");
    if (m_closed)
        return closed_error();
    std::lock_guard lock(m_mutex);
    double scale = size.units == Units::logical ? m_scale : 1.0;
    // Negative requests clamp to 0 before the unsigned cast. At scale 1.5 a logical 100.4 by 50
    // becomes 150.6 by 75, which rounds to 151 by 75.
    m_inner = {static_cast<std::uint32_t>(std::lround(std::max(0.0, size.width * scale))),
               static_cast<std::uint32_t>(std::lround(std::max(0.0, size.height * scale)))};
    return {};
}

Result<double> HeadlessWindow::scale_factor() const {
    require_main("scale_factor");
    if (m_closed)
        return closed_error();
    std::lock_guard lock(m_mutex);
    return m_scale;
}

void HeadlessWindow::set_scale(double scale) {
    std::lock_guard lock(m_mutex);
    m_scale = scale;
}

void HeadlessWindow::set_frame(std::uint32_t horizontal, std::uint32_t vertical) {
    std::lock_guard lock(m_mutex);
    m_frame_w = horizontal;
    m_frame_h = vertical;
}

Result<std::optional<Monitor>> HeadlessWindow::current_monitor() const {
    require_main("current_monitor");
    if (m_closed)
        return closed_error();
    // The position is copied and the lock released before m_app.monitors(), which takes the app's
    // own mutex.
    PhysicalPosition pos;
    {
        std::lock_guard lock(m_mutex);
        if (m_position_unknown)
            return make_error("position unknown");
        pos = m_position;
    }
    for (const auto& monitor : m_app.monitors()) {
        // Widened to 64 bits so that position plus width cannot overflow.
        auto x = static_cast<std::int64_t>(pos.x);
        auto y = static_cast<std::int64_t>(pos.y);
        // Edges are half-open: on a 1920x1080 monitor at 0,0, x = 1920 lies outside. The first
        // monitor containing the window's top-left corner wins; if none does, the result is an
        // empty optional, not an error.
        if (x >= monitor.position.x &&
            x < monitor.position.x + static_cast<std::int64_t>(monitor.size.width) &&
            y >= monitor.position.y &&
            y < monitor.position.y + static_cast<std::int64_t>(monitor.size.height))
            return std::optional<Monitor>(monitor);
    }
    return std::optional<Monitor>();
}

void HeadlessWindow::on_event(WindowEventHandler handler) {
    require_main("on_event");
    std::lock_guard lock(m_mutex);
    m_handlers.push_back(std::move(handler));
}

void HeadlessWindow::fire(WindowEvent event) {
    // A destroyed event goes through destroy, so the window closes and unregisters only once,
    // whoever fires it.
    if (event.kind == WindowEventKind::destroyed) {
        destroy();
        return;
    }
    std::vector<WindowEventHandler> handlers;
    {
        std::lock_guard lock(m_mutex);
        // State is updated before handlers run, so a handler that reads the window sees the new
        // position, size or focus.
        if (event.kind == WindowEventKind::moved && event.position)
            m_position = *event.position;
        if (event.kind == WindowEventKind::resized && event.size)
            m_inner = *event.size;
        if (event.kind == WindowEventKind::focus_gained)
            m_focused = true;
        if (event.kind == WindowEventKind::focus_lost)
            m_focused = false;
        handlers = m_handlers;
    }
    for (auto& handler : handlers)
        handler(*this, event);
}

// ---------------------------------------------------------------------------------------------
// HeadlessDialogs

std::optional<DialogPicks> HeadlessDialogs::pick(const FileDialogSpec& spec) {
    std::lock_guard lock(m_mutex);
    m_shown.push_back(spec);
    // Answers are used in queue order. An empty queue, or a queued empty answer, reads as a
    // cancelled dialog.
    if (m_picks.empty())
        return std::nullopt;
    auto answer = std::move(m_picks.front());
    m_picks.pop_front();
    return answer;
}

void HeadlessDialogs::message(MessageDialogSpec spec, std::function<void(bool)> on_answer) {
    std::optional<bool> answer;
    {
        std::lock_guard lock(m_mutex);
        m_messages.push_back(std::move(spec));
        if (!m_message_answers.empty()) {
            answer = m_message_answers.front();
            m_message_answers.pop_front();
        } else {
            // With nothing queued the answer is false. A queued empty answer means on_answer is
            // never called.
            answer = false;
        }
    }
    // on_answer runs outside the lock and before message returns.
    if (answer)
        on_answer(*answer);
}

void HeadlessDialogs::queue_pick(std::optional<DialogPicks> answer) {
    std::lock_guard lock(m_mutex);
    m_picks.push_back(std::move(answer));
}

void HeadlessDialogs::queue_message_answer(std::optional<bool> answer) {
    std::lock_guard lock(m_mutex);
    m_message_answers.push_back(answer);
}

std::vector<FileDialogSpec> HeadlessDialogs::shown_file_dialogs() const {
    std::lock_guard lock(m_mutex);
    return m_shown;
}

std::vector<MessageDialogSpec> HeadlessDialogs::shown_messages() const {
    std::lock_guard lock(m_mutex);
    return m_messages;
}

// ---------------------------------------------------------------------------------------------
// HeadlessApp

HeadlessApp::HeadlessApp(AppBuilder builder, GeneratedConfig config, Paths paths)
    : AppCore(std::move(builder), std::move(config), std::move(paths)),
      m_main_thread(std::this_thread::get_id()) {
    // The thread that constructs the app becomes the main thread for every require_main check. A
    // single 1920x1080 monitor at the origin is the primary until set_monitors replaces the list.
    m_monitors = {Monitor{"headless-0", {0, 0}, {1920, 1080}, 1.0}};
    m_primary = 0;
}

HeadlessApp::~HeadlessApp() {
    release_plugins();
    // A window kept past the application (by a test or a task) still refers to it: marked closed,
    // its calls answer "window closed" instead of reaching the application. No destroyed event
    // fires, as its handlers may refer to state the application is dropping.
    for (auto& w : windows())
        if (auto h = std::dynamic_pointer_cast<HeadlessWindow>(w))
            h->m_closed = true;
}

Status HeadlessApp::start() {
    // Setup runs only when plug-in initialization succeeds; otherwise that failure status is
    // returned unchanged.
    if (auto status = initialize_plugins(); !status)
        return status;
    return run_setup();
}

Result<WindowPtr> HeadlessApp::build_window(WindowSpec spec) {
    require_main("build_window");
    {
        // set_build_fails makes every build fail, and it is checked before the label.
        std::lock_guard lock(m_mutex);
        if (m_build_fails)
            return make_error("the window could not be built");
    }
    if (has_window(spec.label))
        return make_error("a window labelled " + spec.label + " already exists");
    auto window = std::make_shared<HeadlessWindow>(*this, std::move(spec), false);
    // The window is registered before notify_window_created, so whoever is notified can already
    // find it by label.
    register_window(window);
    notify_window_created(*window);
    return WindowPtr(window);
}

std::shared_ptr<HeadlessWindow> HeadlessApp::headless_window(std::string_view label) const {
    return std::dynamic_pointer_cast<HeadlessWindow>(window(label));
}

std::vector<Monitor> HeadlessApp::monitors() const {
    require_main("monitors");
    std::lock_guard lock(m_mutex);
    return m_monitors;
}

std::optional<Monitor> HeadlessApp::primary_monitor() const {
    require_main("primary_monitor");
    std::lock_guard lock(m_mutex);
    // An unset primary, or an index past the list (such as 2 after set_monitors with two entries),
    // gives no primary.
    if (!m_primary || *m_primary >= m_monitors.size())
        return std::nullopt;
    return m_monitors[*m_primary];
}

void HeadlessApp::set_monitors(std::vector<Monitor> monitors, std::optional<std::size_t> primary) {
    std::lock_guard lock(m_mutex);
    m_monitors = std::move(monitors);
    m_primary = primary;
}

Status HeadlessApp::open_url(const std::string& url) {
    std::lock_guard lock(m_mutex);
    // The URL is recorded before the failure check, so a failing open still appears in
    // opened_urls.
    m_opened_urls.push_back(url);
    if (m_open_url_fails)
        return make_error("no handler for " + url);
    return {};
}

void HeadlessApp::set_open_url_fails(bool fail) {
    std::lock_guard lock(m_mutex);
    m_open_url_fails = fail;
}

std::vector<std::string> HeadlessApp::opened_urls() const {
    std::lock_guard lock(m_mutex);
    return m_opened_urls;
}

void HeadlessApp::set_build_fails(bool fail) {
    std::lock_guard lock(m_mutex);
    m_build_fails = fail;
}

// Callable from any thread. The notify comes after the lock is released, so the woken drain_until
// does not block on it.
void HeadlessApp::post_to_main(std::function<void()> work) {
    {
        std::lock_guard lock(m_queue_mutex);
        m_queue.push_back(std::move(work));
    }
    m_queue_wake.notify_all();
}

bool HeadlessApp::on_main_thread() const {
    return std::this_thread::get_id() == m_main_thread;
}

void HeadlessApp::require_main(const char* operation) const {
    if (!on_main_thread())
        fail_fast(std::string("App::") + operation + " called off the main thread");
}

HeadlessApp::Clock::time_point HeadlessApp::timer_now() const {
    // Timers run on the steady clock shifted by m_clock_offset, so advance_clock makes them due
    // with no real waiting.
    return Clock::now() + m_clock_offset;
}

TimerId HeadlessApp::start_timer(std::chrono::milliseconds delay, std::function<void()> work) {
    require_main("start_timer");
    std::lock_guard lock(m_queue_mutex);
    TimerId id = ++m_last_timer;
    // Negative delays count as zero. Keys pair the due time with an increasing id, so timers due
    // at the same moment run in start order; m_timer_due maps each id back to its key for
    // stop_timer.
    auto due = timer_now() + std::max(delay, std::chrono::milliseconds(0));
    m_timers.emplace(std::make_pair(due, id), std::move(work));
    m_timer_due.emplace(id, due);
    return id;
}

void HeadlessApp::stop_timer(TimerId id) {
    require_main("stop_timer");
    // Declared before the lock, so the removed callable is destroyed after the lock is released
    // and its captures never run their destructors under m_queue_mutex.
    std::function<void()> dropped;
    std::lock_guard lock(m_queue_mutex);
    auto found = m_timer_due.find(id);
    // Unknown ids and timers that have already run are ignored.
    if (found == m_timer_due.end())
        return;
    auto timer = m_timers.find(std::make_pair(found->second, id));
    dropped = std::move(timer->second);
    m_timers.erase(timer);
    m_timer_due.erase(found);
}

void HeadlessApp::advance_clock(std::chrono::milliseconds by) {
    std::lock_guard lock(m_queue_mutex);
    m_clock_offset += by;
}

std::size_t HeadlessApp::pending_timers() const {
    std::lock_guard lock(m_queue_mutex);
    return m_timers.size();
}

std::function<void()> HeadlessApp::take_due_timer() {
    // Called with m_queue_mutex held. A timer is due when its time is not after timer_now(); its
    // entries leave both maps before it runs.
    if (m_timers.empty() || m_timers.begin()->first.first > timer_now())
        return nullptr;
    auto first = m_timers.begin();
    auto work = std::move(first->second);
    m_timer_due.erase(first->first.second);
    m_timers.erase(first);
    return work;
}

std::size_t HeadlessApp::drain() {
    std::size_t ran = 0;
    while (true) {
        std::function<void()> work;
        {
            std::lock_guard lock(m_queue_mutex);
            // Posted work goes before timers. Each item runs with the lock released, so it may
            // post work or start timers, and this same drain runs those too. The count is returned
            // once nothing is queued and no timer is due.
            if (!m_queue.empty()) {
                work = std::move(m_queue.front());
                m_queue.pop_front();
            } else {
                work = take_due_timer();
            }
        }
        if (!work)
            return ran;
        work();
        ++ran;
    }
}

bool HeadlessApp::drain_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
        drain();
        // done is checked after each drain and before the deadline test, so even a zero limit
        // drains and checks once.
        if (done())
            return true;
        std::unique_lock lock(m_queue_mutex);
        auto now = std::chrono::steady_clock::now();
        if (now >= deadline)
            return false;
        // Waking at least every 5 ms rechecks done, which catches conditions set by other threads
        // that send no notification.
        auto wake = std::min(deadline, now + std::chrono::milliseconds(5));
        if (!m_timers.empty())
            wake = std::min(wake, m_timers.begin()->first.first - m_clock_offset);
        // Newly posted work ends the wait early.
        m_queue_wake.wait_until(lock, wake, [&] { return !m_queue.empty(); });
    }
}

int HeadlessApp::run() {
    require_main("run");
    // Runs until the last window is gone or a day passes, then notifies exit and returns 0 in both
    // cases.
    drain_until([&] { return windows().empty(); }, std::chrono::hours(24));
    notify_exit();
    return 0;
}

void HeadlessApp::window_destroyed(HeadlessWindow& window) {
    unregister_window(window.label());
}

Answer HeadlessApp::invoke(std::string_view label, std::string command, Payload payload, CallOptions options,
                           std::chrono::milliseconds limit) {
    // The answer and its mutex are shared with the resolver, which may still be called after
    // invoke has returned.
    auto answer = std::make_shared<std::optional<Answer>>();
    auto mutex = std::make_shared<std::mutex>();
    Invocation invocation;
    invocation.command = std::move(command);
    invocation.payload = std::move(payload);
    invocation.headers = options.headers;
    invocation.takes_open_file = options.takes_open_file.value_or(false);
    invocation.resolver = Resolver([answer, mutex](Answer a) {
        std::lock_guard lock(*mutex);
        *answer = std::move(a);
    });
    auto window = headless_window(label);
    CallerInfo caller;
    caller.window = window;
    // Defaults follow the target window: it counts as a shell window when it exists and is not a
    // popup, and its current address becomes the view URL. Origin and key fall back to app_origin
    // and invoke_key().
    caller.shell_window = options.shell_window.value_or(window && !window->popup());
    // window->url() requires the main thread, so invoke must run there whenever the label names a
    // window.
    caller.view_url = options.view_url.value_or(window ? window->url() : std::string());
    caller.origin_header = options.origin.value_or(std::string(app_origin));
    caller.key_header = options.key.value_or(invoke_key());
    // std::function needs a copyable callable, so the invocation travels in a shared_ptr and is
    // moved out once when dispatched.
    post_to_main([this, invocation = std::make_shared<Invocation>(std::move(invocation)), caller]() mutable {
        dispatch_invocation(std::move(*invocation), caller);
    });
    bool done = drain_until(
        [&] {
            std::lock_guard lock(*mutex);
            return answer->has_value();
        },
        limit);
    if (!done)
        return Rejection{"test: no answer within the time limit"};
    std::lock_guard lock(*mutex);
    return std::move(**answer);
}

bool HeadlessApp::navigate(std::string_view label, const std::string& url, bool user_gesture) {
    auto window = headless_window(label);
    if (!window)
        return false;
    // With no on_navigation callback every navigation is allowed; the address changes only when
    // the navigation is allowed.
    bool allowed = !window->spec().on_navigation || window->spec().on_navigation({url, user_gesture});
    if (allowed)
        window->set_url(url);
    return allowed;
}

void HeadlessApp::set_document_title(std::string_view label, const std::string& title) {
    auto window = headless_window(label);
    if (window && window->spec().on_document_title)
        window->spec().on_document_title(*window, title);
}

std::optional<std::string> HeadlessApp::request_new_window(std::string_view opener, const std::string& url,
                                                           PopupFeatures features) {
    auto window = headless_window(opener);
    // A missing opener, a missing callback or a declining callback all give no window.
    if (!window || !window->spec().on_new_window)
        return std::nullopt;
    auto popup = window->spec().on_new_window({url, features.user_gesture});
    if (!popup)
        return std::nullopt;
    {
        std::lock_guard lock(m_mutex);
        if (m_build_fails)
            return std::nullopt;
    }
    if (has_window(popup->label))
        return std::nullopt;
    WindowSpec spec;
    spec.label = popup->label;
    // As in WebKit, a window opened without an address shows about:blank.
    spec.url = url.empty() ? std::string("about:blank") : url;
    spec.title = popup->title;
    spec.inner_size = features.size;
    spec.position = features.position;
    spec.on_document_title = popup->on_document_title;
    spec.on_download = popup->on_download;
    // Built as a popup, so invoke's defaults do not treat it as a shell window; after_build sees
    // it already registered.
    auto created = std::make_shared<HeadlessWindow>(*this, std::move(spec), true);
    register_window(created);
    if (popup->after_build)
        popup->after_build(*created);
    return created->label();
}

std::pair<bool, std::filesystem::path>
HeadlessApp::start_download(std::string_view label, const std::string& url, std::filesystem::path proposed) {
    auto window = headless_window(label);
    // With no window or no handler the download goes ahead to the proposed path. A handler may
    // change request.destination, which is returned along with its verdict.
    if (!window || !window->spec().on_download)
        return {true, proposed};
    DownloadRequest request{url, std::move(proposed)};
    bool allowed = window->spec().on_download(*window, request);
    return {allowed, request.destination};
}

SchemeResponse HeadlessApp::scheme_request(std::string_view scheme, SchemeRequest request,
                                           std::chrono::milliseconds limit) {
    auto handler = scheme_handler(scheme);
    // An unregistered scheme answers 404 without waiting.
    if (!handler)
        return SchemeResponse{404, {}, {}};
    // The handler runs on the calling thread and may respond at once or later from posted work,
    // which drain_until runs.
    auto result = std::make_shared<std::optional<SchemeResponse>>();
    auto mutex = std::make_shared<std::mutex>();
    (*handler)(*this, std::move(request), SchemeResponder([result, mutex](SchemeResponse response) {
        std::lock_guard lock(*mutex);
        *result = std::move(response);
    }));
    drain_until(
        [&] {
            std::lock_guard lock(*mutex);
            return result->has_value();
        },
        limit);
    std::lock_guard lock(*mutex);
    // No response within the limit gives status 599 with a text body.
    if (!result->has_value())
        return SchemeResponse{599, {}, to_bytes("test: no answer within the time limit")};
    return std::move(**result);
}

GeneratedConfig test_config() {
    // Fixed configuration values for building an app in tests.
    GeneratedConfig config;
    config.product_name = "Strandel";
    config.version_text = "0.4.0";
    config.identifier = "app.velmara.desktop.test";
    config.package.name = "Strandel";
    config.package.version = *parse_semver("0.4.0");
    config.website_base = "https://velmara.app";
    return config;
}

} // namespace velmara::headless
