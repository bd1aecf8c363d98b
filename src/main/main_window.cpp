#include "main/main_window.hpp"

namespace velmara {

bool main_window_state_filter(const std::string& label) { return label == "main"; }

void attach_main_window_handlers(App&, Window&) {}

void forward_launch_files(App& app, const std::vector<std::string>&, const std::string&) {
    if (auto main = app.window("main")) {
        (void)main->unminimize();
        (void)main->focus();
    }
}

} // namespace velmara
