/*
 * Checks the scheme syntax by scanning characters and cuts the scheme off at the first colon. The
 * URL as a whole is never parsed.
 */
#include "common/url_scheme.hpp"

#include "common/text.hpp"

namespace velmara {

bool is_scheme_name(std::string_view text) {
    if (text.empty())
        return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        bool other = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
        if (!letter && !(i > 0 && other))
            return false;
    }
    return true;
}

std::optional<std::string> leading_scheme(std::string_view url) {
    auto colon = url.find(':');
    if (colon == std::string_view::npos || !is_scheme_name(url.substr(0, colon)))
        return std::nullopt;
    return ascii_lower(url.substr(0, colon));
}

} // namespace velmara
