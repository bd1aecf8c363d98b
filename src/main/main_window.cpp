#include "main/main_window.hpp"

#include "files/launch.hpp"
#include "platform/fail_fast.hpp"
#include "platform/window_state.hpp"
#include "shell/window_labels.hpp"

#include <system_error>
#include <thread>

namespace velmara {

bool main_window_state_filter(const std::string& label) {
    return label == main_window_label;
}

MainWindowSaver::MainWindowSaver(std::function<void()> save, std::chrono::milliseconds delay)
    : m_shared(std::make_shared<Shared>()) {
    m_shared->save = std::move(save);
    m_shared->delay = delay;
}

void MainWindowSaver::on_event(const WindowEvent& event) {
    if (event.kind != WindowEventKind::moved && event.kind != WindowEventKind::resized)
        return;
    std::uint32_t generation = m_shared->generation.fetch_add(1) + 1;
    try {
        std::thread([shared = m_shared, generation] {
            std::this_thread::sleep_for(shared->delay);
            if (shared->generation.load() == generation)
                shared->save();
        }).detach();
    } catch (const std::system_error& e) {
        fail_fast(std::string("unable to start the window-state save thread: ") + e.what());
    }
}

void attach_main_window_handlers(App& app, Window& main) {
    auto saver = std::make_shared<MainWindowSaver>([&app] {
        if (auto* plugin = app.plugin<WindowState>())
            (void)plugin->save(app, state_flag::all);
    });
    main.on_event([saver](Window&, const WindowEvent& event) { saver->on_event(event); });
}

void forward_launch_files(App& app, const std::vector<std::string>& args, const std::string& cwd) {
    deliver_open_files(app.state().get<Launch>(), app, launch_paths_of_args(args, cwd));
    if (auto main = app.window(main_window_label)) {
        (void)main->unminimize();
        (void)main->focus();
    }
}

} // namespace velmara
