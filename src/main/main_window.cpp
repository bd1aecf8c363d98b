/*
 * Main-window helpers: the filter that limits state tracking to "main", a saver that restarts its
 * timer on each move or resize so one save follows a burst, and the hand-over of a second start's
 * files followed by raising the window.
 */
#include "main/main_window.hpp"

#include "files/launch.hpp"
#include "platform/window_state.hpp"

namespace velmara {

bool main_window_state_filter(const std::string& label) {
    return label == "main";
}

MainWindowSaver::MainWindowSaver(App& app, std::function<void()> save, std::chrono::milliseconds delay)
    : m_timer(app, delay, std::move(save)) {}

void MainWindowSaver::on_event(const WindowEvent& event) {
    if (event.kind == WindowEventKind::moved || event.kind == WindowEventKind::resized)
        m_timer.restart();
}

void attach_main_window_handlers(App& app, Window& main) {
    // The file is written on the blocking pool; the save asks the main thread for the window's
    // state meanwhile.
    auto saver = std::make_shared<MainWindowSaver>(app, [&app] {
        app.tasks().blocking().post([&app] {
            // Nothing is saved when the WindowState plug-in is absent, and the save's result is
            // ignored.
            if (auto* plugin = app.plugin<WindowState>())
                (void)plugin->save(app, state_flag::all);
        });
    });
    // The handler holds the saver by shared pointer, which keeps its timer alive as long as the
    // handler exists.
    main.on_event([saver](Window&, const WindowEvent& event) { saver->on_event(event); });
}

void forward_launch_files(App& app, const std::vector<std::string>& args, const std::string& cwd) {
    // The files are granted and delivered before the window is raised. With no main window they
    // are still queued, but nothing is raised.
    deliver_open_files(app.state().get<Launch>(), app, launch_paths_of_args(args, cwd));
    if (auto main = app.window("main")) {
        (void)main->unminimize();
        (void)main->focus();
    }
}

} // namespace velmara
