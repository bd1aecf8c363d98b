/*
 * Measures, stores, writes and reads each suite app's remembered window place. App-window events
 * reach track_app_window, which measures the window with window_place and updates Suite::places. A
 * close request or the window's destruction also goes through remember_place, which rewrites
 * places.json from the whole map. At start-up read_places turns the file back into that map, and
 * visible_place and apply_place decide where a new window opens from it.
 */
#include "windows/places.hpp"

#include "common/fs.hpp"
#include "common/json_reader.hpp"
#include "windows/app_windows.hpp"
#include "windows/popup.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>

namespace velmara {

namespace {

// read_place reads the fields by these positions, and places_json writes the keys in the same
// order.
constexpr std::string_view place_keys[] = {"x", "y", "w", "h", "maximized"};

// Physical size is divided by the scale factor and clamped to 0..UINT32_MAX before the cast, then
// truncated. 2880 at scale 2 gives 1440, and 1441 at scale 1.5 gives 960.
std::uint32_t logical_length(std::uint32_t physical, double scale) {
    double value = std::clamp(static_cast<double>(physical) / scale, 0.0,
                              static_cast<double>(std::numeric_limits<std::uint32_t>::max()));
    return static_cast<std::uint32_t>(value);
}

// An unsigned value above INT32_MAX, such as 2147483648, gives nothing, as does any kind other
// than the two integer kinds.
std::optional<std::int32_t> read_i32(const JsonValue& value) {
    if (value.kind == JsonValue::Kind::integer && value.integer >= std::numeric_limits<std::int32_t>::min())
        return static_cast<std::int32_t>(value.integer);
    if (value.kind == JsonValue::Kind::unsigned_integer &&
        value.unsigned_integer <= static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()))
        return static_cast<std::int32_t>(value.unsigned_integer);
    return std::nullopt;
}

// Only the unsigned kind is accepted, so a negative width or height makes the whole place
// unreadable.
std::optional<std::uint32_t> read_u32(const JsonValue& value) {
    if (value.kind == JsonValue::Kind::unsigned_integer &&
        value.unsigned_integer <= std::numeric_limits<std::uint32_t>::max())
        return static_cast<std::uint32_t>(value.unsigned_integer);
    return std::nullopt;
}

// The five values in field order, from either form.
std::optional<Place> read_place(const JsonValue& value) {
    // One pointer per key, in place_keys order; nothing means the entry had the wrong shape.
    auto given = record_fields(value, place_keys, std::size(place_keys));
    if (!given)
        return std::nullopt;
    const auto& fields = *given;
    auto x = read_i32(*fields[0]);
    auto y = read_i32(*fields[1]);
    auto w = read_u32(*fields[2]);
    auto h = read_u32(*fields[3]);
    // Every field must have its exact type. One wrong value drops the entry, and through
    // parse_places the whole file.
    if (!x || !y || !w || !h || !fields[4]->is_bool())
        return std::nullopt;
    return Place{*x, *y, *w, *h, fields[4]->boolean};
}

// Clamps into -32768..32767 before the value becomes a WindowSpec double; 40000 gives 32767.
double clamp_coordinate(std::int64_t value) {
    return static_cast<double>(
        std::clamp<std::int64_t>(value, -max_window_coordinate - 1, max_window_coordinate));
}

// Raises a stored size to the minimum and caps it at 32767: a width of 500 with minimum 960 opens
// at 960.
double clamp_length(std::uint32_t value, std::uint32_t minimum) {
    return static_cast<double>(std::clamp<std::uint32_t>(value, minimum, max_window_coordinate));
}

} // namespace

std::optional<Place> window_place(const Window& window) {
    bool maximized = window.is_maximized().value_or(false);
    auto position = window.outer_position();
    if (!position)
        return std::nullopt;
    auto size = window.inner_size();
    if (!size)
        return std::nullopt;
    // The scale factor only divides the size; the position stays in physical pixels as read.
    double scale = window.scale_factor().value_or(1.0);
    if (!std::isfinite(scale) || scale <= 0)
        scale = 1.0;
    return Place{position->x, position->y, logical_length(size->width, scale),
                 logical_length(size->height, scale), maximized};
}

std::optional<Place> visible_place(const std::optional<Place>& place, const std::vector<Monitor>& monitors) {
    if (!place || !on_screen_for_popups_and_places(monitors, PhysicalPosition{place->x, place->y},
                                                   PhysicalSize{place->w, place->h}))
        return std::nullopt;
    return place;
}

void apply_place(WindowSpec& spec, const std::optional<Place>& place) {
    if (!place) {
        spec.inner_size = Size{default_app_window_width, default_app_window_height, Units::logical};
        spec.maximized = true;
        return;
    }
    spec.position = Position{clamp_coordinate(place->x), clamp_coordinate(place->y), Units::physical};
    spec.inner_size = Size{clamp_length(place->w, min_app_window_width),
                           clamp_length(place->h, min_app_window_height), Units::logical};
    spec.maximized = place->maximized;
}

std::string places_json(const std::map<std::string, Place>& places) {
    Json file = Json::object();
    // std::map iterates ids in sorted order, so the same places always give the same text.
    for (const auto& [app_id, place] : places) {
        Json entry = Json::object();
        entry["x"] = place.x;
        entry["y"] = place.y;
        entry["w"] = place.w;
        entry["h"] = place.h;
        entry["maximized"] = place.maximized;
        file[app_id] = std::move(entry);
    }
    return compact_json(file);
}

void remember_place(Suite& suite, const std::string& app_id, const Place& place) {
    std::lock_guard lock(suite.places_mutex);
    suite.places[app_id] = place;
    // Without a places file the place still stays in memory for later windows of this run.
    if (!suite.places_file)
        return;
    // A new file replaces the old one whole, so a crash mid-write never leaves a torn file.
    AtomicWriteOptions options;
    options.create_folders = true;
    options.mode = 0600;
    try {
        (void)write_file_atomically(*suite.places_file, places_json(suite.places), options);
    } catch (const std::exception&) {
        // Like any failed write, this leaves the old file.
    }
}

void track_app_window(App& app, Suite& suite, const std::string& label, const std::string& app_id,
                      Window& window, const WindowEvent& event) {
    switch (event.kind) {
    case WindowEventKind::moved:
    // Moves and resizes only update memory; the file is written only on close and destruction.
    case WindowEventKind::resized:
        if (auto place = window_place(window)) {
            std::lock_guard lock(suite.places_mutex);
            suite.places[app_id] = *place;
        }
        break;
    case WindowEventKind::close_requested:
        if (auto place = window_place(window))
            remember_place(suite, app_id, *place);
        break;
    case WindowEventKind::destroyed: {
        // The place is copied out and the lock released before remember_place, which takes
        // places_mutex itself; std::mutex is not recursive, so holding it here would deadlock.
        std::optional<Place> kept;
        {
            std::lock_guard lock(suite.places_mutex);
            if (auto it = suite.places.find(app_id); it != suite.places.end())
                kept = it->second;
        }
        if (kept)
            remember_place(suite, app_id, *kept);
        drop_queued_paths(suite, label);
        notify_hub_window_event(app, "closed", label);
        break;
    }
    case WindowEventKind::focus_gained:
        notify_hub_window_event(app, "focus", label);
        break;
    default:
        break;
    }
}

std::optional<std::map<std::string, Place>> parse_places(std::string_view text) {
    auto value = parse_json_strict(text);
    if (!value || !value->is_object())
        return std::nullopt;
    std::map<std::string, Place> places;
    // One unreadable entry rejects the whole file rather than keeping the rest.
    for (const auto& [app_id, entry] : value->object) {
        auto place = read_place(entry);
        if (!place)
            return std::nullopt;
        // This is an assignment, not an insertion, so a repeated id ends with its later entry.
        places[app_id] = *place;
    }
    return places;
}

std::map<std::string, Place> read_places(const std::optional<std::filesystem::path>& places_file) {
    if (!places_file)
        return {};
    try {
        auto text = read_small_file(*places_file);
        if (!text)
            return {};
        return parse_places(*text).value_or(std::map<std::string, Place>{});
    } catch (const std::exception&) {
        return {};
    }
}

} // namespace velmara
