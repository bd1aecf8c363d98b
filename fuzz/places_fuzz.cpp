// places.json: the reader never throws, every place holds the numbers the file gave for the app's
// last entry, the file written for what it read reads back the same, and every place it gives opens
// a window within the sizes and coordinates the display takes.

#include "fuzz_support.hpp"
#include "windows/places.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace velmara;
    std::string_view text = fuzz::as_text(data, size);
    auto places = parse_places(text);
    if (!places)
        return 0;

    // The strict reader must take the same text as an object; it is the reference for the numbers
    // given.
    auto tree = parse_json_strict(text);
    VELMARA_FUZZ_CHECK(tree && tree->is_object());
    for (const auto& [app_id, place] : *places) {
        // For an app named twice, the place must hold the last entry. Inside an entry, the first
        // member of each name counts.
        const JsonValue* entry = tree->members_named(app_id).back();
        Json given = Json::array();
        // An entry is either an array in x, y, w, h, maximized order or an object with those
        // members; both are compared as that array.
        if (entry->is_array()) {
            given = fuzz::folded_json(*entry);
        } else {
            for (std::string_view key : {"x", "y", "w", "h", "maximized"})
                given.push_back(fuzz::folded_json(*entry->members_named(key).front()));
        }
        VELMARA_FUZZ_CHECK(given == Json::array({place.x, place.y, place.w, place.h, place.maximized}));
    }

    std::string written = places_json(*places);
    auto again = parse_places(written);
    VELMARA_FUZZ_CHECK(again.has_value());
    VELMARA_FUZZ_CHECK(*again == *places);

    // The second monitor sits at a negative origin with scale 2, which exercises off-origin and
    // scaled layouts.
    const std::vector<Monitor> monitors = {{"one", {0, 0}, {1920, 1080}, 1.0},
                                           {"two", {-2560, -400}, {2560, 1440}, 2.0}};
    for (const auto& [app_id, place] : *places) {
        WindowSpec spec;
        apply_place(spec, place);
        // Positions must lie in [-max-1, max] and sizes between the app minimum and
        // max_window_coordinate.
        VELMARA_FUZZ_CHECK(spec.position.has_value() && spec.inner_size.has_value());
        VELMARA_FUZZ_CHECK(spec.position->x >= -max_window_coordinate - 1 &&
                           spec.position->x <= max_window_coordinate);
        VELMARA_FUZZ_CHECK(spec.position->y >= -max_window_coordinate - 1 &&
                           spec.position->y <= max_window_coordinate);
        VELMARA_FUZZ_CHECK(spec.inner_size->width >= min_app_window_width &&
                           spec.inner_size->width <= max_window_coordinate);
        VELMARA_FUZZ_CHECK(spec.inner_size->height >= min_app_window_height &&
                           spec.inner_size->height <= max_window_coordinate);
        VELMARA_FUZZ_CHECK(spec.maximized == place.maximized);

        // visible_place either returns the place unchanged or nothing, and with no monitors it
        // always returns nothing.
        auto shown = visible_place(place, monitors);
        VELMARA_FUZZ_CHECK(!shown || *shown == place);
        VELMARA_FUZZ_CHECK(!visible_place(place, {}));
    }
    return 0;
}
