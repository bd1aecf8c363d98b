#pragma once

// The main window's state is saved once its moves and resizes pause.

#include "platform/app.hpp"

#include <chrono>
#include <functional>

namespace velmara {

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

} // namespace velmara
