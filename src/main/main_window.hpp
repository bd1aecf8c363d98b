#pragma once

// The main window between starts: its saved state, and a second start's hand-over.

#include "platform/app.hpp"

#include <string>
#include <vector>

namespace velmara {

// The window-state plug-in tracks only the window labelled exactly "main".
bool main_window_state_filter(const std::string& label);

// Attaches the main window's event handler.
void attach_main_window_handlers(App& app, Window& main);

// The single-instance callback: a second start's arguments (its program path first) and working
// folder.
void forward_launch_files(App& app, const std::vector<std::string>& args, const std::string& cwd);

} // namespace velmara
