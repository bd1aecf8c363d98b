#pragma once

// The one factory of windows that show the application (the main window and suite app windows):
// the shell flags and the bridge, the navigation policy, popups, downloads and title sync.

#include "platform/app.hpp"

namespace velmara {

// An unbuilt window description; callers add size, position and maximized state and build it.
WindowSpec build_app_window(App& app, std::string label, std::string url, std::string title);

// Internal addresses go ahead; any other is refused, and handed to the system's handler when a
// person's action asked for it.
bool navigation_guard(App& app, const NavigationRequest& request);

// A non-empty document title becomes the window's title.
void sync_window_title(Window& window, const std::string& title);

// A native "Save" dialog decides where a download goes; the chosen file is granted before the
// download starts. Cancel or failure refuses the download.
bool choose_download_destination(App& app, Window& window, DownloadRequest& request);

// Hands an external address to the desktop when a person's action asked for it and its scheme is
// one the shell lets out: a page, or a frame inside it, must not start the browser by itself.
void open_external(App& app, const NavigationRequest& request);

} // namespace velmara
