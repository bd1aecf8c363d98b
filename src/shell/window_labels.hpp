#pragma once

// The label of the main window: the window start-up opens, the suite's hub, the one window the
// window-state plug-in keeps, and where pushes for "the main page" go.

#include <string_view>

namespace velmara {

inline constexpr std::string_view main_window_label = "main";

} // namespace velmara
