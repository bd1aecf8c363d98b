#pragma once

// The label of the main window: the window start-up opens, the suite's hub, the one window the
// window-state plug-in keeps, and where pushes for "the main page" go.

#include <string>
#include <string_view>

namespace velmara {

inline constexpr std::string_view main_window_label = "main";

// The window-state plug-in's filter: it tracks only the window labelled exactly "main".
inline bool main_window_state_filter(const std::string& label) {
    return label == main_window_label;
}

} // namespace velmara
