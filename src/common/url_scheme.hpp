#pragma once

// The scheme at the start of a URL, read by its syntax alone.

#include <optional>
#include <string>
#include <string_view>

namespace velmara {

// A scheme's syntax: a letter, then letters, digits, "+", "-" or ".", in either case.
bool is_scheme_name(std::string_view text);

// The text before the first colon when it is a scheme (a letter, then letters, digits, "+", "-"
// or "."), lower-cased; nothing otherwise. Nothing after the colon is looked at.
std::optional<std::string> leading_scheme(std::string_view url);

} // namespace velmara
