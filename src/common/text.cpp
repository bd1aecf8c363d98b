/*
 * Byte-level checks and ICU-based Unicode helpers for outside input. The UTF-8 walkers step with
 * U8_NEXT and take a negative code point as an ill-formed sequence. Lower-casing round-trips
 * through UTF-16, because u_strToLower works on UTF-16, and the private converters turn bad input
 * into U+FFFD rather than failing. The HTTP checks are plain byte scans with no state.
 */
#include "common/text.hpp"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>
#include <vector>

namespace velmara {

namespace {

// -1 marks a byte that is not a hexadecimal digit, so a caller can test both digits of an escape
// at once.
int hex_digit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

} // namespace

std::optional<std::string> percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out.push_back(text[i]);
            continue;
        }
        // An escape needs two more bytes: for "%4" at the end, i is 0 and the size is 2, so 0 + 2
        // >= 2 and the text is refused.
        if (i + 2 >= text.size())
            return std::nullopt;
        int hi = hex_digit(text[i + 1]);
        int lo = hex_digit(text[i + 2]);
        if (hi < 0 || lo < 0)
            return std::nullopt;
        // The high digit counts sixteens: "%2f" gives 2 * 16 + 15 = 47.
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
    }
    return out;
}

bool is_valid_utf8(std::string_view text) {
    const auto* s = reinterpret_cast<const uint8_t*>(text.data());
    int32_t length = static_cast<int32_t>(text.size());
    // U8_NEXT takes int32_t offsets, so a text longer than that cannot be walked and is reported
    // invalid.
    if (text.size() > static_cast<std::size_t>(INT32_MAX))
        return false;
    int32_t i = 0;
    while (i < length) {
        UChar32 c;
        // U8_NEXT advances i past the sequence, whether it is well formed or not, and sets c
        // negative when it is ill-formed.
        U8_NEXT(s, i, length, c);
        if (c < 0)
            return false;
    }
    return true;
}

std::string to_valid_utf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    const auto* s = reinterpret_cast<const uint8_t*>(text.data());
    int32_t length = static_cast<int32_t>(std::min<std::size_t>(text.size(), INT32_MAX));
    int32_t i = 0;
    while (i < length) {
        int32_t start = i;
        UChar32 c;
        U8_NEXT(s, i, length, c);
        if (c < 0)
            out += "\xEF\xBF\xBD";
        else
            out.append(text.data() + start, static_cast<std::size_t>(i - start));
    }
    return out;
}

namespace {

// Ill-formed UTF-8 becomes U+FFFD. Code points above U+FFFF become a surrogate pair, which is why
// the output may hold more units than there are code points.
std::u16string to_utf16(std::string_view utf8) {
    std::u16string out;
    const auto* s = reinterpret_cast<const uint8_t*>(utf8.data());
    int32_t length = static_cast<int32_t>(std::min<std::size_t>(utf8.size(), INT32_MAX));
    int32_t i = 0;
    while (i < length) {
        UChar32 c;
        U8_NEXT(s, i, length, c);
        if (c < 0)
            c = 0xFFFD;
        if (c > 0xFFFF) {
            out.push_back(static_cast<char16_t>(U16_LEAD(c)));
            out.push_back(static_cast<char16_t>(U16_TRAIL(c)));
        } else {
            out.push_back(static_cast<char16_t>(c));
        }
    }
    return out;
}

// U16_NEXT joins a lead and trail surrogate pair into one code point. A lone surrogate comes back
// as itself and is replaced by U+FFFD before encoding, so that U8_APPEND always has a scalar value
// to write.
std::string to_utf8(const std::u16string& utf16) {
    std::string out;
    out.reserve(utf16.size());
    int32_t length = static_cast<int32_t>(utf16.size());
    int32_t i = 0;
    while (i < length) {
        UChar32 c;
        U16_NEXT(utf16.data(), i, length, c);
        if (U_IS_SURROGATE(c))
            c = 0xFFFD;
        char buffer[4];
        int32_t n = 0;
        UBool error = false;
        U8_APPEND(reinterpret_cast<uint8_t*>(buffer), n, 4, c, error);
        (void)error;
        out.append(buffer, static_cast<std::size_t>(n));
    }
    return out;
}

} // namespace

std::string unicode_lower(std::string_view utf8) {
    std::u16string source = to_utf16(utf8);
    // An empty text returns at once, before any ICU call, so ICU is never handed a zero-length
    // buffer.
    if (source.empty())
        return {};
    // Full mappings can grow the text: start with room to spare, and when that is short, take the
    // size ICU answers and lower again.
    std::u16string lowered(source.size() * 3 + 4, u'\0');
    UErrorCode status = U_ZERO_ERROR;
    int32_t n = u_strToLower(reinterpret_cast<UChar*>(lowered.data()), static_cast<int32_t>(lowered.size()),
                             reinterpret_cast<const UChar*>(source.data()),
                             static_cast<int32_t>(source.size()), "", &status);
    // On overflow ICU returns the length it needs, so a single second call with exactly that size
    // is enough.
    if (status == U_BUFFER_OVERFLOW_ERROR) {
        lowered.assign(static_cast<std::size_t>(n), u'\0');
        status = U_ZERO_ERROR;
        n = u_strToLower(reinterpret_cast<UChar*>(lowered.data()), n,
                         reinterpret_cast<const UChar*>(source.data()), static_cast<int32_t>(source.size()),
                         "", &status);
    }
    // If ICU still fails, the input is returned unchanged, not lowered.
    if (U_FAILURE(status))
        return std::string(utf8);
    lowered.resize(static_cast<std::size_t>(n));
    return to_utf8(lowered);
}

std::string trim_unicode_whitespace(std::string_view utf8) {
    const auto* s = reinterpret_cast<const uint8_t*>(utf8.data());
    int32_t length = static_cast<int32_t>(std::min<std::size_t>(utf8.size(), INT32_MAX));
    int32_t begin = 0;
    // The front loop moves begin past each White_Space code point and stops at the first other
    // one, or at an ill-formed sequence.
    while (begin < length) {
        int32_t next = begin;
        UChar32 c;
        U8_NEXT(s, next, length, c);
        if (c < 0 || !u_isUWhiteSpace(c))
            break;
        begin = next;
    }
    int32_t end = length;
    while (end > begin) {
        int32_t previous = end;
        UChar32 c;
        // begin is the lower bound given to U8_PREV, so the back scan never crosses the front one.
        // A text made only of whitespace leaves begin == end == length and gives an empty string.
        U8_PREV(s, begin, previous, c);
        if (c < 0 || !u_isUWhiteSpace(c))
            break;
        end = previous;
    }
    return std::string(utf8.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin)));
}

// An empty name is not a token.
bool is_http_token(std::string_view text) {
    if (text.empty())
        return false;
    for (unsigned char c : text) {
        bool token = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                     std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
        if (!token)
            return false;
    }
    return true;
}

// Bytes 128 to 255 pass, so UTF-8 in a value is allowed; is_visible_ascii_or_tab below refuses
// them.
bool is_free_of_controls_but_tab(std::string_view value) {
    for (unsigned char c : value)
        if ((c < 32 && c != '\t') || c == 127)
            return false;
    return true;
}

bool is_free_of_line_breaks_and_nul(std::string_view text) {
    for (char c : text)
        if (c == '\r' || c == '\n' || c == '\0')
            return false;
    return true;
}

bool is_valid_http_header(std::string_view name, std::string_view value) {
    return is_http_token(name) && is_free_of_controls_but_tab(value);
}

// Refuses every byte above 126 as well, so only printable ASCII and tab get through.
bool is_visible_ascii_or_tab(std::string_view value) {
    for (unsigned char c : value)
        if (c != '\t' && (c < 32 || c > 126))
            return false;
    return true;
}

} // namespace velmara
