// The strict JSON reader against nlohmann's own reader: both take the same texts (apart from the
// byte-order mark, NUL bytes and the depth bound the strict one adds), the trees agree once
// duplicate members are folded, members keep their file order, a tree written out reads back the
// same, and the one-pass reading in byte order agrees with the tree put in byte order.

#include "fuzz_support.hpp"

#include <cmath>

namespace {

using velmara::Json;
using velmara::JsonValue;

constexpr std::size_t depth_bound = 64;

bool all_finite(const JsonValue& value) {
    if (value.kind == JsonValue::Kind::floating)
        return std::isfinite(value.floating);
    for (const auto& item : value.array)
        if (!all_finite(item))
            return false;
    for (const auto& member : value.object)
        if (!all_finite(member.second))
            return false;
    return true;
}

std::size_t depth_of(const JsonValue& value) {
    std::size_t deepest = 0;
    for (const auto& item : value.array)
        deepest = std::max(deepest, depth_of(item));
    for (const auto& member : value.object)
        deepest = std::max(deepest, depth_of(member.second));
    return value.is_array() || value.is_object() ? deepest + 1 : 0;
}

// Written with every member kept, duplicates included, in file order.
std::string written(const JsonValue& value) {
    switch (value.kind) {
    case JsonValue::Kind::array: {
        std::string out = "[";
        for (std::size_t i = 0; i < value.array.size(); ++i)
            out += (i ? "," : "") + written(value.array[i]);
        return out + "]";
    }
    case JsonValue::Kind::object: {
        std::string out = "{";
        for (std::size_t i = 0; i < value.object.size(); ++i)
            out += (i ? "," : "") + velmara::fuzz::compact(Json(value.object[i].first)) + ":" +
                   written(value.object[i].second);
        return out + "}";
    }
    default:
        return velmara::fuzz::compact(velmara::fuzz::folded_json(value));
    }
}

bool same_tree(const JsonValue& a, const JsonValue& b) {
    if (a.is_number() && b.is_number())
        return velmara::fuzz::folded_json(a) == velmara::fuzz::folded_json(b);
    if (a.kind != b.kind || a.boolean != b.boolean || a.string != b.string ||
        a.array.size() != b.array.size() || a.object.size() != b.object.size())
        return false;
    for (std::size_t i = 0; i < a.array.size(); ++i)
        if (!same_tree(a.array[i], b.array[i]))
            return false;
    for (std::size_t i = 0; i < a.object.size(); ++i)
        if (a.object[i].first != b.object[i].first || !same_tree(a.object[i].second, b.object[i].second))
            return false;
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text = velmara::fuzz::as_text(data, size);
    auto strict = velmara::parse_json_strict(text, depth_bound);

    // nlohmann's reader with the depth watched; it is the reference for everything else.
    std::size_t deepest = 0;
    Json::parser_callback_t watch = [&deepest](int depth, Json::parse_event_t event, Json&) {
        if (event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start)
            deepest = std::max(deepest, static_cast<std::size_t>(depth) + 1);
        return true;
    };
    Json reference = Json::parse(text.begin(), text.end(), watch, false);
    bool bom = text.starts_with("\xEF\xBB\xBF");
    bool nul = text.find('\0') != std::string_view::npos;
    bool reference_takes = !reference.is_discarded() && !bom && !nul && deepest <= depth_bound;

    VELMARA_FUZZ_CHECK(strict.has_value() == reference_takes);

    // The one-pass reading in byte order is the strict tree put in byte order.
    auto in_order = velmara::parse_json_in_byte_order(text, depth_bound);
    VELMARA_FUZZ_CHECK(in_order.has_value() == strict.has_value());
    if (!strict)
        return 0;
    VELMARA_FUZZ_CHECK(*in_order == velmara::to_json(*strict, velmara::MemberOrder::byte_order));
    VELMARA_FUZZ_CHECK(depth_of(*strict) <= depth_bound);
    VELMARA_FUZZ_CHECK(velmara::fuzz::folded_json(*strict) == reference);

    // Ordering and duplicates survive a write and a read.
    if (all_finite(*strict)) {
        auto again = velmara::parse_json_strict(written(*strict), depth_bound);
        VELMARA_FUZZ_CHECK(again.has_value());
        VELMARA_FUZZ_CHECK(same_tree(*again, *strict));
    }

    // The default bound takes whatever the tighter one took.
    auto roomy = velmara::parse_json_strict(text);
    VELMARA_FUZZ_CHECK(roomy.has_value() && same_tree(*roomy, *strict));
    return 0;
}
