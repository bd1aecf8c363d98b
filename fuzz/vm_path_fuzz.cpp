// The path of the file commands' raw calls: the x-vm-path header is taken only when it is visible
// ASCII, then percent-decoded and checked for UTF-8, and only a granted path gets through. Also the
// text helpers those steps use, against a plain reading of UTF-8.

#include "common/text.hpp"
#include "files/grants.hpp"
#include "fuzz_support.hpp"
#include "shell/command_args.hpp"

namespace {

// UTF-8 as RFC 3629 defines it: shortest forms only, no surrogates, nothing above U+10FFFF.
bool plain_utf8(std::string_view text) {
    // Reads one sequence per step. An ASCII byte stands alone. Otherwise the lead byte sets the
    // length, its payload bits and the least code point that length may carry. So C0 80 fails as
    // overlong: its point is 0, below the 0x80 minimum for two bytes.
    std::size_t i = 0;
    while (i < text.size()) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t length = 0;
        std::uint32_t point = 0;
        std::uint32_t least = 0;
        if ((c & 0xE0) == 0xC0) {
            length = 2, point = c & 0x1F, least = 0x80;
        } else if ((c & 0xF0) == 0xE0) {
            length = 3, point = c & 0x0F, least = 0x800;
        } else if ((c & 0xF8) == 0xF0) {
            length = 4, point = c & 0x07, least = 0x10000;
        } else {
            return false;
        }
        // Cannot underflow because the loop keeps i below the size; a sequence cut off at the end
        // of the text fails here.
        if (text.size() - i < length)
            return false;
        for (std::size_t k = 1; k < length; ++k) {
            auto b = static_cast<unsigned char>(text[i + k]);
            if ((b & 0xC0) != 0x80)
                return false;
            point = (point << 6) | (b & 0x3F);
        }
        // Rejects overlong forms, points above U+10FFFF and the surrogate range.
        if (point < least || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF))
            return false;
        i += length;
    }
    return true;
}

// With every_byte, every byte becomes %xx; without it, only '%' is escaped. For example, "a%b"
// becomes "a%25b". Either form must decode back to its input.
std::string encode(std::string_view text, bool every_byte) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : text) {
        if (!every_byte && c != '%') {
            out += static_cast<char>(c);
            continue;
        }
        out += '%';
        out += digits[c >> 4];
        out += digits[c & 0xF];
    }
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace velmara;
    std::string_view text = fuzz::as_text(data, size);

    VELMARA_FUZZ_CHECK(is_valid_utf8(text) == plain_utf8(text));
    std::string repaired = to_valid_utf8(text);
    VELMARA_FUZZ_CHECK(plain_utf8(repaired));
    VELMARA_FUZZ_CHECK(!plain_utf8(text) || repaired == text);
    std::string trimmed = trim_unicode_whitespace(repaired);
    VELMARA_FUZZ_CHECK(repaired.find(trimmed) != std::string::npos);
    VELMARA_FUZZ_CHECK(trim_unicode_whitespace(trimmed) == trimmed);
    VELMARA_FUZZ_CHECK(plain_utf8(unicode_lower(repaired)));

    auto decoded = percent_decode(text);
    // Decoding may fail only on input that contains a '%'.
    VELMARA_FUZZ_CHECK(decoded || text.find('%') != std::string_view::npos);
    if (decoded) {
        // Each %xx turns three bytes into one, so the decoded text never grows.
        VELMARA_FUZZ_CHECK(decoded->size() <= text.size());
        VELMARA_FUZZ_CHECK(text.find('%') != std::string_view::npos || *decoded == text);
        VELMARA_FUZZ_CHECK(percent_decode(encode(*decoded, true)) == decoded);
        VELMARA_FUZZ_CHECK(percent_decode(encode(*decoded, false)) == decoded);
    }

    // The header as the file commands read it.
    Invocation invocation;
    invocation.command = "vm_write_file";
    // Added under a mixed-case name and read back in lower case, so the lookup must ignore case.
    invocation.headers.add("X-Vm-Path", std::string(text));
    auto header = vm_header(invocation, "x-vm-path");
    // The header is taken exactly when every byte is visible ASCII or a tab, and then byte for
    // byte unchanged.
    VELMARA_FUZZ_CHECK(header.has_value() == is_visible_ascii_or_tab(text));
    if (!header)
        return 0;
    VELMARA_FUZZ_CHECK(*header == text);
    auto path = percent_decode(*header);
    // Paths that fail decoding or UTF-8 are outside this property and are simply skipped.
    if (!path || !is_valid_utf8(*path))
        return 0;

    // Built once for all runs. It grants one file and one directory, so an accepted path is one of
    // them or lies below the directory.
    static Grants grants(std::nullopt, GrantList{{"/granted.txt"}, {"/granted"}});
    auto required = require_granted(grants, *path);
    if (!required) {
        VELMARA_FUZZ_CHECK(required.error() ==
                           make_error(ErrorKind::not_allowed, std::string(not_granted_message)));
        return 0;
    }
    auto key = grant_key(*required);
    VELMARA_FUZZ_CHECK(key.has_value());
    VELMARA_FUZZ_CHECK(*key == "/granted.txt" || *key == "/granted" || key->starts_with("/granted/"));
    // No accepted path may keep a ".." component that could climb out of the granted tree.
    for (const auto& part : *required)
        VELMARA_FUZZ_CHECK(part != "..");
    return 0;
}
