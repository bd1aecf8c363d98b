#pragma once

// Windows that pages open: light windows without the shell's scripts, pulled back on screen.

#include "platform/app.hpp"

#include <cstdint>

namespace velmara {

// The new-window handler of factory-built windows: external addresses open nothing and go to the
// system's handler when a person's action asked for them; internal ones open as "popup-<n>" with
// the opener's title.
std::optional<PopupSpec> open_popup_window(App& app, const std::string& opener_title,
                                           const NavigationRequest& request);

// The on-screen rule for windows the shell places itself, a page's popup and an app window at its
// app's remembered place: some monitor shows at least 64 by 32 pixels of the rectangle (physical
// pixels), enough of it to be seen and dragged back. The main window's saved place follows the
// window-state plug-in's own rule instead (on_screen_for_window_state), which keeps any place the
// person left partly on a monitor.
bool on_screen_for_popups_and_places(const std::vector<Monitor>& monitors, PhysicalPosition position,
                                     PhysicalSize size);

// Shrinks the popup to the monitor of the main window (else the primary one) and centres it there,
// when no monitor shows enough of it. Skipped when the platform cannot say where it is.
void keep_popup_on_screen(App& app, Window& popup);

// The next popup number; for tests.
std::uint32_t peek_next_popup_number();

} // namespace velmara
