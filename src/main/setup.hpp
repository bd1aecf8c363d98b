#pragma once

// The setup hook: the application folder, shell.json, the nine state objects and the main window.

#include "platform/app.hpp"
#include "shell/shell_config.hpp"

#include <filesystem>
#include <optional>

namespace velmara {

// The folder "app" beside the executable when it holds a regular index.html; else the value of
// VELMARA_DESKTOP_ROOT, unchanged (an empty value counts as set); else "app" all the same.
std::filesystem::path resolve_app_folder(const std::optional<std::filesystem::path>& executable_dir,
                                         const Environment& env = process_env);

// Whether .window-state.json in the configuration folder is an object with a member "main".
bool main_window_state_saved(const std::optional<std::filesystem::path>& config_dir);

// shell.json's name when it is not empty, else the product name.
std::string shell_title(const ShellConfig& cfg, const App& app);

// The window labelled "main", when it exists.
WindowPtr main_window(const App& app);

Status setup_shell(App& app);

} // namespace velmara
