#pragma once

// The in-memory backend for tests: windows are records, evaluated scripts are logged, page calls,
// navigations, new-window requests, downloads and window events are injected by the test, and
// monitors, focus and dialog answers are set by it. The thread that creates the application is its
// main thread; work posted to it, and timers that are due, run when the test drains the queue. The
// calls the GTK backend allows only on the main thread end the process here too when made from
// another thread, so that a test catches them.

#include "platform/app.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

namespace velmara::headless {

class HeadlessApp;

class HeadlessWindow final : public Window {
  public:
    HeadlessWindow(HeadlessApp& app, WindowSpec spec, bool popup);

    const std::string& label() const override { return m_label; }
    bool evaluate_script(std::string script, std::function<void()> on_dropped = {}) override;
    bool is_closed() const override { return m_closed.load(); }

    std::string url() const override;
    std::string title() const override;
    Status set_title(const std::string& title) override;
    Status show() override;
    Status focus() override;
    Result<bool> is_focused() const override;
    Status unminimize() override;
    Status close() override;
    Result<bool> is_fullscreen() const override;
    Status set_fullscreen(bool on) override;
    Result<bool> is_maximized() const override;
    Status set_maximized(bool on) override;
    Result<bool> is_visible() const override;
    Result<bool> is_decorated() const override;
    Status set_decorated(bool on) override;
    Result<PhysicalPosition> outer_position() const override;
    Result<PhysicalSize> outer_size() const override;
    Result<PhysicalSize> inner_size() const override;
    Status set_outer_position(Position position) override;
    Status set_inner_size(Size size) override;
    Result<double> scale_factor() const override;
    Result<std::optional<Monitor>> current_monitor() const override;
    void on_event(WindowEventHandler handler) override;

    // Test controls.
    const WindowSpec& spec() const { return m_spec; }
    bool popup() const { return m_popup; }
    std::vector<std::string> evaluated_scripts() const;
    // Hands over the scripts run so far and forgets them, as a page that has run them would.
    std::vector<std::string> take_evaluated_scripts();
    // Scripts that were not run because the window's page was not on the app's origin.
    std::vector<std::string> dropped_scripts() const;
    void set_url(std::string url);
    void set_scale(double scale);
    void set_minimized(bool on);
    bool minimized() const;
    // The window cannot say whether it is fullscreen (or where it is) when these are set.
    void set_fullscreen_unknown(bool unknown);
    void set_position_unknown(bool unknown);
    // Fails the next operations of the window's toolkit.
    void set_fail_focus(bool fail);
    // Frame thickness added around the inner size, physical pixels.
    void set_frame(std::uint32_t horizontal, std::uint32_t vertical);
    // Delivers an event to the attached handlers (and updates the record for moves and resizes).
    void fire(WindowEvent event);
    // Marks the window destroyed without a close request.
    void destroy();

  private:
    friend class HeadlessApp;

    void require_main(const char* operation) const;

    HeadlessApp& m_app;
    WindowSpec m_spec;
    std::string m_label;
    bool m_popup;
    std::atomic<bool> m_closed{false};

    mutable std::mutex m_mutex;
    std::string m_url;
    std::string m_title;
    std::vector<std::string> m_scripts;
    std::vector<std::string> m_dropped;
    PhysicalPosition m_position{0, 0};
    PhysicalSize m_inner{800, 600};
    std::uint32_t m_frame_w = 0;
    std::uint32_t m_frame_h = 0;
    double m_scale = 1.0;
    bool m_visible = true;
    bool m_focused = false;
    bool m_minimized = false;
    bool m_maximized = false;
    bool m_fullscreen = false;
    bool m_decorated = true;
    bool m_fullscreen_unknown = false;
    bool m_position_unknown = false;
    bool m_fail_focus = false;
    std::vector<WindowEventHandler> m_handlers;
};

struct PopupFeatures {
    std::optional<Size> size;
    std::optional<Position> position;
    // Whether a person's action asked for the window.
    bool user_gesture = true;
};

class HeadlessDialogs final : public Dialogs {
  public:
    std::optional<DialogPicks> pick(const FileDialogSpec& spec) override;
    void message(MessageDialogSpec spec, std::function<void(bool)> on_answer) override;

    // Answers for the next file dialogs, in order; nothing = cancelled. Without a queued answer
    // the dialog is cancelled.
    void queue_pick(std::optional<DialogPicks> answer);
    // Answers for the next message dialogs; nothing = cannot be shown (callback dropped).
    void queue_message_answer(std::optional<bool> answer);
    std::vector<FileDialogSpec> shown_file_dialogs() const;
    std::vector<MessageDialogSpec> shown_messages() const;

  private:
    mutable std::mutex m_mutex;
    std::deque<std::optional<DialogPicks>> m_picks;
    std::deque<std::optional<bool>> m_message_answers;
    std::vector<FileDialogSpec> m_shown;
    std::vector<MessageDialogSpec> m_messages;
};

class HeadlessApp final : public AppCore {
  public:
    HeadlessApp(AppBuilder builder, GeneratedConfig config, Paths paths);
    ~HeadlessApp() override;

    // Initialises the plug-ins and runs the setup hook, as the GTK backend does on its first
    // loop event.
    Status start();

    Dialogs& dialogs() override { return m_dialogs; }
    HeadlessDialogs& headless_dialogs() { return m_dialogs; }
    Result<WindowPtr> build_window(WindowSpec spec) override;
    std::vector<Monitor> monitors() const override;
    std::optional<Monitor> primary_monitor() const override;
    Status open_url(const std::string& url) override;
    void post_to_main(std::function<void()> work) override;
    bool on_main_thread() const override;
    TimerId start_timer(std::chrono::milliseconds delay, std::function<void()> work) override;
    void stop_timer(TimerId id) override;
    // Runs posted work until every window is gone; answers 0.
    int run() override;

    // Test controls.
    std::shared_ptr<HeadlessWindow> headless_window(std::string_view label) const;
    void set_monitors(std::vector<Monitor> monitors, std::optional<std::size_t> primary = 0);
    void set_open_url_fails(bool fail);
    std::vector<std::string> opened_urls() const;
    void set_build_fails(bool fail);

    // Runs the work posted to the main thread so far (and what that work posts), and the timers
    // that are due; answers how many items ran.
    std::size_t drain();
    // Drains until the predicate holds or the time runs out; answers the predicate. Timers fire
    // as their time comes.
    bool drain_until(const std::function<bool()>& done,
                     std::chrono::milliseconds limit = std::chrono::milliseconds(5000));
    // Moves the timers' clock on, as if that much time had passed; the next drain runs what fell
    // due.
    void advance_clock(std::chrono::milliseconds by);
    // Timers started and neither fired nor stopped.
    std::size_t pending_timers() const;

    struct CallOptions {
        Headers headers;
        std::optional<bool> shell_window;
        std::optional<std::string> origin;
        std::optional<std::string> key;
        std::optional<std::string> view_url;
        // As the web process extension calls: file answers come as open descriptors.
        std::optional<bool> takes_open_file;
    };
    // A page call from the window's page, as the page-side invoke function sends it; waits for the
    // answer (draining the main queue meanwhile) up to the limit.
    Answer invoke(std::string_view label, std::string command, Payload payload = Json::object(),
                  CallOptions options = {},
                  std::chrono::milliseconds limit = std::chrono::milliseconds(10000));

    // A main-frame navigation of the window's page; answers whether it was allowed.
    bool navigate(std::string_view label, const std::string& url, bool user_gesture = true);
    // The page's document title changed.
    void set_document_title(std::string_view label, const std::string& title);
    // The page asked for a new window; answers the popup's label, or nothing when denied.
    std::optional<std::string> request_new_window(std::string_view opener, const std::string& url,
                                                  PopupFeatures features = {});
    // A download started in the window; answers the decision and the final destination.
    std::pair<bool, std::filesystem::path> start_download(std::string_view label, const std::string& url,
                                                          std::filesystem::path proposed);
    // A request of a registered scheme, answered synchronously (draining meanwhile).
    SchemeResponse scheme_request(std::string_view scheme, SchemeRequest request,
                                  std::chrono::milliseconds limit = std::chrono::milliseconds(10000));

    void window_destroyed(HeadlessWindow& window);

    // Ends the process, as the GTK backend does, unless called on the main thread.
    void require_main(const char* operation) const;

  private:
    using Clock = std::chrono::steady_clock;
    Clock::time_point timer_now() const;
    // Takes the first timer that is due, or nothing.
    std::function<void()> take_due_timer();

    std::thread::id m_main_thread;
    HeadlessDialogs m_dialogs;

    mutable std::mutex m_queue_mutex;
    std::condition_variable m_queue_wake;
    std::deque<std::function<void()>> m_queue;
    // By due time, then by name, so that timers due together fire in the order they were started.
    std::map<std::pair<Clock::time_point, TimerId>, std::function<void()>> m_timers;
    std::map<TimerId, Clock::time_point> m_timer_due;
    TimerId m_last_timer = 0;
    Clock::duration m_clock_offset{0};

    mutable std::mutex m_mutex;
    std::vector<Monitor> m_monitors;
    std::optional<std::size_t> m_primary;
    std::vector<std::string> m_opened_urls;
    bool m_open_url_fails = false;
    bool m_build_fails = false;
};

// A configuration fit for tests, with the given folders.
GeneratedConfig test_config();

} // namespace velmara::headless
