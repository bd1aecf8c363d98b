#pragma once

// The decisions the GTK backend makes about pages that need no toolkit: how injected scripts are
// kept out of popups, which navigations WebKit cannot load, which scheme names may be registered,
// and where a popup goes. Kept apart so they can be tested without a display.

#include "platform/result.hpp"

#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace velmara::gtk {

// The only pages that get the injected scripts.
inline constexpr std::string_view script_allow_pattern = "velmara://localhost/*";

// A popup's view runs the user scripts of its opener, so every injected script is wrapped to do
// nothing in a document that has an opener. The text itself is kept as it is.
std::string run_unless_opened(std::string_view script);

// The beginnings of the addresses a shell window's main frame may load: the app's origin, about:,
// data: and the app's blob: addresses.
bool navigation_filter_lets_through(std::string_view url);

// The rules of the content filter that refuses every other main-frame document before WebKit
// requests it, in WebKit's content-blocker JSON; iframes load what their page asks.
std::string navigation_filter_rules();

// The policy error WebKit reports for a load its content filter blocked.
inline constexpr int content_blocked_error = 104;

// Whether WebKit can load the URL in a frame itself: its built-in schemes and the ones registered
// by the application. Navigations to anything else (mailto:, tel:, ...) never reach a response.
bool webkit_can_load(std::string_view url, const std::set<std::string, std::less<>>& registered);

// A scheme the application may register: lower-case letters, digits, "+", "-" and ".", beginning
// with a letter, and none that WebKit handles itself.
Status check_scheme_name(std::string_view scheme);

// The parts of window.open's features a page gave; WebKit reports a part it was not given as 0.
struct RequestedGeometry {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
};

struct PopupPlacement {
    // Logical pixels.
    int width = 0;
    int height = 0;
    std::optional<std::pair<int, int>> position;
};

// The popup takes the size and position the page asked for; a dimension it did not give comes
// from the opener's inner size, a coordinate it did not give from the opener's position.
PopupPlacement place_popup(const RequestedGeometry& requested, int opener_width, int opener_height,
                           std::pair<int, int> opener_position);

} // namespace velmara::gtk
