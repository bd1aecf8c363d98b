#pragma once

// Where each suite app's window opens: one remembered place per app id, measured from the app's
// windows, kept in places.json, and used for a new window only when a monitor shows enough of it.

#include "platform/app.hpp"
#include "windows/suite.hpp"

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmara {

// The smallest inner size an app window opens at, and the size it gets without a usable place.
inline constexpr std::uint32_t min_app_window_width = 960;
inline constexpr std::uint32_t min_app_window_height = 600;
inline constexpr double default_app_window_width = 1440;
inline constexpr double default_app_window_height = 900;

// The largest coordinate or size X11 takes; remembered values beyond it are clamped when applied.
inline constexpr std::int32_t max_window_coordinate = 32767;

// The window's outer position (physical pixels), its inner size divided by its scale factor and
// whether it is maximized; nothing when the position or the size cannot be read. A scale factor that
// cannot be read, or is not a finite number above 0, counts as 1.
std::optional<Place> window_place(const Window& window);

// The place when some monitor shows at least 64 by 32 pixels of it (w and h used as stored);
// nothing otherwise, and for no monitors or no place.
std::optional<Place> visible_place(const std::optional<Place>& place, const std::vector<Monitor>& monitors);

// Sets where a new app window opens: at the place (inner size at least 960 by 600) when there is
// one, else 1440 by 900 and maximized.
void apply_place(WindowSpec& spec, const std::optional<Place>& place);

// Stores the app's place and writes places.json, both under the places lock. Write failures leave
// the old file.
void remember_place(Suite& suite, const std::string& app_id, const Place& place);

// The event handler of one app window: moves and resizes update the app's place in memory, a close
// request and the destruction also write places.json; destruction drops the window's queued paths
// and tells the hub "closed", focus tells it "focus".
void track_app_window(App& app, Suite& suite, const std::string& label, const std::string& app_id,
                      Window& window, const WindowEvent& event);

// places.json's text: compact, each place with the keys x, y, w, h, maximized in that order.
std::string places_json(const std::map<std::string, Place>& places);

// An object of places, each an object with all five keys (others ignored, none of the five named
// twice) or an array of exactly five values; an app named twice keeps its last place. Nothing when
// anything at all is wrong.
std::optional<std::map<std::string, Place>> parse_places(std::string_view text);

// The places kept in the file; none for no file or a file that is missing, unreadable or malformed.
std::map<std::string, Place> read_places(const std::optional<std::filesystem::path>& places_file);

} // namespace velmara
