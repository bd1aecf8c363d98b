#include "windows/main_window_saver.hpp"

#include "platform/window_state.hpp"

namespace velmara {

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
            if (auto* plugin = app.plugin<WindowState>())
                (void)plugin->save(app, state_flag::all);
        });
    });
    main.on_event([saver](Window&, const WindowEvent& event) { saver->on_event(event); });
}

} // namespace velmara
