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

// Whether some monitor shows at least 64 by 32 pixels of the rectangle (physical pixels).
bool visible_on_some_monitor(const std::vector<Monitor>& monitors, PhysicalPosition position,
                             PhysicalSize size);

// Shrinks the popup to the monitor of the main window (else the primary one) and centres it there,
// when no monitor shows enough of it. Skipped when the platform cannot say where it is.
void keep_popup_on_screen(App& app, Window& popup);

// The next popup number; for tests.
std::uint32_t peek_next_popup_number();

} // namespace velmara
