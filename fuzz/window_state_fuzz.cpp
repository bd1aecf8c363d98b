// .window-state.json: the reader never throws, keeps only whole records holding the numbers the file
// gave, and the records it keeps read back the same from the file the plug-in writes for them.

#include "fuzz_support.hpp"
#include "platform/window_state.hpp"

#include <algorithm>

namespace {

velmara::Json record_json(const velmara::WindowStateRecord& record) {
    return {{"width", record.width},
            {"height", record.height},
            {"x", record.x},
            {"y", record.y},
            {"prev_x", record.prev_x},
            {"prev_y", record.prev_y},
            {"maximized", record.maximized},
            {"visible", record.visible},
            {"decorated", record.decorated},
            {"fullscreen", record.fullscreen}};
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace velmara;
    std::string_view text = fuzz::as_text(data, size);
    auto records = parse_window_state(text);
    if (!records) {
        // Only a text that is no object, or names a window twice, gives nothing.
        auto parsed = parse_json_strict(text);
        if (parsed && parsed->is_object()) {
            std::vector<std::string> names;
            for (const auto& member : parsed->object)
                names.push_back(member.first);
            std::sort(names.begin(), names.end());
            VELMARA_FUZZ_CHECK(std::adjacent_find(names.begin(), names.end()) != names.end());
        }
        return 0;
    }

    // Each record holds the numbers the file gave.
    auto tree = parse_json_strict(text);
    VELMARA_FUZZ_CHECK(tree && tree->is_object());
    for (const auto& [label, record] : *records) {
        auto entry = tree->members_named(label);
        VELMARA_FUZZ_CHECK(entry.size() == 1);
        Json expected = record_json(record);
        for (auto it = expected.begin(); it != expected.end(); ++it)
            VELMARA_FUZZ_CHECK(fuzz::folded_json(*entry.front()->members_named(it.key()).front()) ==
                               it.value());
    }

    Json file = Json::object();
    for (const auto& [label, record] : *records)
        file[label] = record_json(record);
    auto again = parse_window_state(fuzz::compact(file));
    VELMARA_FUZZ_CHECK(again.has_value());
    VELMARA_FUZZ_CHECK(*again == *records);
    return 0;
}
