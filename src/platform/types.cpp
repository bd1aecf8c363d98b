/*
 * Implements compact JSON output, logical-pixel rounding and header lookup for the platform value
 * types.
 */
#include "platform/types.hpp"

#include "common/text.hpp"

#include <cmath>

namespace velmara {

std::string compact_json(const Json& value) {
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

int to_logical(double value, Units units, double scale) {
    // Physical 151 at scale 2 is 75.5, which lround rounds away from zero to 76.
    return static_cast<int>(std::lround(units == Units::physical ? value / scale : value));
}

std::optional<std::string_view> Headers::get(std::string_view name) const {
    // When a name was added twice, the first one added wins.
    for (const auto& [key, value] : m_items)
        if (ascii_iequals(key, name))
            return std::string_view(value);
    return std::nullopt;
}

} // namespace velmara
