#include "platform/types.hpp"

#include "common/text.hpp"

namespace velmara {

std::optional<std::string_view> Headers::get(std::string_view name) const {
    for (const auto& [key, value] : m_items)
        if (ascii_iequals(key, name))
            return std::string_view(value);
    return std::nullopt;
}

} // namespace velmara
