#pragma once

// Byte and text helpers shared by the readers of outside input.

#include <optional>
#include <string>
#include <string_view>

namespace velmara {

// Percent-decoding byte by byte: "%" must be followed by two hexadecimal digits (either case);
// every other byte, "+" included, is copied unchanged. Nothing for a bad or cut-short escape.
std::optional<std::string> percent_decode(std::string_view text);

bool is_valid_utf8(std::string_view text);

// The text with every ill-formed UTF-8 sequence replaced by U+FFFD.
std::string to_valid_utf8(std::string_view text);

// Unicode default lower-casing (full mappings, root locale). The input must be valid UTF-8.
std::string unicode_lower(std::string_view utf8);

// Removes Unicode White_Space from both ends. The input must be valid UTF-8.
std::string trim_unicode_whitespace(std::string_view utf8);

// A token of RFC 9110 (what a header name must be): one or more of the letters, digits and
// "!#$%&'*+-.^_`|~".
bool is_http_token(std::string_view text);

// No byte below 32 other than tab, and no byte 127: the strict rule for a header value.
bool is_free_of_controls_but_tab(std::string_view value);

// No CR, LF or NUL: the least a header line needs so that it cannot end early or add lines of its
// own.
bool is_free_of_line_breaks_and_nul(std::string_view text);

// A header that may go on an HTTP answer: the name a token (RFC 9110), the value free of bytes
// below 32 other than tab and of byte 127.
bool is_valid_http_header(std::string_view name, std::string_view value);

// True when every byte is a tab or lies between 32 and 126.
bool is_visible_ascii_or_tab(std::string_view value);

} // namespace velmara
