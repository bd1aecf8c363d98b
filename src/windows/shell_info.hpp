#pragma once

// Who a page is talking to, and closing a page's own window.

#include "platform/app.hpp"
#include "shell/shell_config.hpp"

namespace velmara {

// Keys in byte order: app, name, platform, shell, suite, version, windowId.
Json vm_info(const App& app, const Window& caller, const ShellConfig& cfg);

// Closes the sign-in window and suite app windows, as if their close button was clicked; any
// other caller is left open. Always answers null.
Json vm_close_window(Window& caller);

} // namespace velmara
