#pragma once

// The main window between starts: its saved state, and a second start's hand-over.

#include "platform/app.hpp"

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace velmara {

// The window-state plug-in tracks only the window labelled exactly "main".
bool main_window_state_filter(const std::string& label);

inline constexpr std::chrono::milliseconds main_window_save_delay{700};

// Saves the main window's state once moves and resizes have paused for the delay: each move or
// resize restarts a main-loop timer, and the save runs when it fires. Main thread.
class MainWindowSaver {
  public:
    MainWindowSaver(App& app, std::function<void()> save,
                    std::chrono::milliseconds delay = main_window_save_delay);
    void on_event(const WindowEvent& event);

  private:
    SingleShotTimer m_timer;
};

// Attaches the main window's event handler, which saves through the window-state plug-in.
void attach_main_window_handlers(App& app, Window& main);

// The single-instance callback: a second start's arguments (its program path first) and working
// folder. Delivers its files, then brings the main window to the front.
void forward_launch_files(App& app, const std::vector<std::string>& args, const std::string& cwd);

} // namespace velmara
