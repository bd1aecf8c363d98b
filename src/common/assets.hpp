/*
 * Declares accessors for byte arrays built into the executable, plus text() to read such bytes as
 * characters.
 */
#pragma once

// Files built into the executable (cmake/Embed.cmake).

#include <span>
#include <string_view>

namespace velmara::assets {

std::span<const unsigned char> bridge_js();
std::span<const unsigned char> invoke_js();
std::span<const unsigned char> account_html();
std::span<const unsigned char> fallback_html_br();
std::span<const unsigned char> icon_png();

// Views the same bytes without copying, so it lives only as long as the span's storage.
inline std::string_view text(std::span<const unsigned char> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

} // namespace velmara::assets
