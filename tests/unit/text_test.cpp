/*
 * Table tests for common/text.hpp: percent decoding, UTF-8 checking and repair, Unicode
 * lowercasing and whitespace trimming, and ASCII-only checks and case folds. Each test pairs
 * inputs with exact expected outputs and loops over them, printing the input when a case fails.
 * Inputs with embedded NULs are built with explicit lengths, and those with invalid bytes are
 * printed through PrintToString.
 */
#include "common/text.hpp"

#include <gtest/gtest.h>

using namespace velmara;

// Each %XX becomes one byte, with hex digits in either case, and '+' stays '+'. The result may
// hold NUL or invalid UTF-8. Decoding runs once, so "%2541" gives "%41". Any '%' without two hex
// digits after it refuses the whole text.
TEST(PercentDecode, DecodesByteByByteAndRefusesBadEscapes) {
    struct Case {
        std::string text;
        std::optional<std::string> decoded;
    };
    const Case cases[] = {
        {"", ""},
        {"abc/def", "abc/def"},
        {"%41", "A"},
        {"a%41b", "aAb"},
        {"%4a%4A", "JJ"},
        {"%2F%2f", "//"},
        {"%2e%2E", ".."},
        {"%25", "%"},
        {"%2541", "%41"},
        {"+", "+"},
        {"%2B", "+"},
        {"%20", " "},
        {"%00", std::string("\0", 1)},
        {"a%00b", std::string("a\0b", 3)},
        {"%ff%FF", "\xFF\xFF"},
        {"%C3%A9", "\xC3\xA9"},
        {"\xC3\xA9", "\xC3\xA9"},
        {"%", std::nullopt},
        {"a%", std::nullopt},
        {"%4", std::nullopt},
        {"a%4", std::nullopt},
        {"%G1", std::nullopt},
        {"%1G", std::nullopt},
        {"%+A", std::nullopt},
        {"%-1", std::nullopt},
        {"% 1", std::nullopt},
        {"%%41", std::nullopt},
        {"%41%", std::nullopt},
        {"%41%4", std::nullopt},
        {"%zz", std::nullopt},
        {std::string("%\0"
                     "1",
                     3),
         std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(percent_decode(c.text), c.decoded) << c.text;
}

// Refused: lone continuation bytes, truncated sequences, overlong forms (C0, C1, E0 with 80 to 9F,
// F0 with 80 to 8F), surrogates (ED with A0 to BF), values past U+10FFFF (F4 with 90 and up, F5
// and above), and F8 to FF. One bad byte anywhere refuses the whole text.
TEST(Utf8, ValidityFollowsTheStandardsWellFormedSequences) {
    struct Case {
        std::string text;
        bool valid;
    };
    const Case cases[] = {
        {"", true},
        {"plain ascii", true},
        {std::string("a\0b", 3), true},
        {"\x7F", true},
        {"\xC2\x80", true},
        {"\xC3\xA9", true},
        {"\xDF\xBF", true},
        {"\xE0\xA0\x80", true},
        {"\xE2\x82\xAC", true},
        {"\xED\x9F\xBF", true},
        {"\xEE\x80\x80", true},
        {"\xEF\xBF\xBF", true},
        {"\xF0\x90\x80\x80", true},
        {"\xF0\x9F\x98\x80", true},
        {"\xF4\x8F\xBF\xBF", true},
        {"\x80", false},
        {"\xBF", false},
        {"a\xC3", false},
        {"\xC3"
         "a",
         false},
        {"\xC0\x80", false},
        {"\xC1\xBF", false},
        {"\xE0\x80\x80", false},
        {"\xE0\x9F\xBF", false},
        {"\xED\xA0\x80", false},
        {"\xED\xBF\xBF", false},
        {"\xE2\x82", false},
        {"\xF0\x80\x80\x80", false},
        {"\xF0\x8F\xBF\xBF", false},
        {"\xF0\x9F\x98", false},
        {"\xF4\x90\x80\x80", false},
        {"\xF5\x80\x80\x80", false},
        {"\xF8\x88\x80\x80\x80", false},
        {"\xFE", false},
        {"\xFF", false},
        {"ok\xC3\xA9ok\xFF", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(is_valid_utf8(c.text), c.valid) << ::testing::PrintToString(c.text);
}

// r is the UTF-8 encoding of U+FFFD. A truncated but valid prefix such as F0 9F 98 is one bad
// subpart and gets one r. C0 80, ED A0 80 and F4 90 80 80 can never start a valid sequence, so
// each of their bytes gets its own r: 2, 3 and 4.
TEST(Utf8, RepairReplacesEachMaximalBadSubpartOnce) {
    const std::string r = "\xEF\xBF\xBD";
    struct Case {
        std::string text;
        std::string repaired;
    };
    const Case cases[] = {
        {"", ""},
        {"abc\xC3\xA9\xF0\x9F\x98\x80", "abc\xC3\xA9\xF0\x9F\x98\x80"},
        {std::string("a\0b", 3), std::string("a\0b", 3)},
        {"a\xFF"
         "b",
         "a" + r + "b"},
        {"\x80\x80", r + r},
        {"\xF0\x9F\x98", r},
        {"\xF0\x9F\x98"
         "a",
         r + "a"},
        {"\xE2\x82"
         "\xE2\x82\xAC",
         r + "\xE2\x82\xAC"},
        {"\xC0\x80", r + r},
        {"\xED\xA0\x80", r + r + r},
        {"\xF4\x90\x80\x80", r + r + r + r},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(to_valid_utf8(c.text), c.repaired) << ::testing::PrintToString(c.text);
        // Whatever the input, the repaired text must pass the validity check.
        EXPECT_TRUE(is_valid_utf8(to_valid_utf8(c.text)));
    }
}

// The lowered text can be longer than the input.
TEST(UnicodeLower, UsesFullRootLocaleMappings) {
    struct Case {
        std::string text;
        std::string lowered;
    };
    const Case cases[] = {
        {"", ""},
        {"ABC xyz 09", "abc xyz 09"},
        {"/Home/User/File.TXT", "/home/user/file.txt"},
        {"\xC3\x80\xC3\x89", "\xC3\xA0\xC3\xA9"},                 // ÀÉ → àé
        {"\xC4\xB0", "i\xCC\x87"},                                // İ → i + combining dot: full mapping
        {"I", "i"},                                               // root locale, not Turkish
        {"\xE1\xBA\x9E", "\xC3\x9F"},                             // ẞ → ß
        {"\xC3\x9F", "\xC3\x9F"},                                 // ß stays
        {"\xCE\xA3\xCE\x91\xCE\xA3", "\xCF\x83\xCE\xB1\xCF\x82"}, // ΣΑΣ → σας (final sigma)
        {"\xF0\x90\x90\x80", "\xF0\x90\x90\xA8"},                 // Deseret, outside the BMP
        {std::string("A\0B", 3), std::string("a\0b", 3)},
        {"\xE4\xB8\xAD", "\xE4\xB8\xAD"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(unicode_lower(c.text), c.lowered) << c.text;

    // A text long enough that a fixed guess of the result's size would matter.
    std::string many;
    std::string expected;
    // Each two-byte İ becomes three bytes, so 10000 bytes in give 15000 out.
    for (int i = 0; i < 5000; ++i) {
        many += "\xC4\xB0";
        expected += "i\xCC\x87";
    }
    EXPECT_EQ(unicode_lower(many), expected);
}

// Unicode white space is removed from both ends, ASCII and non-ASCII alike. Inner spaces stay, and
// zero-width space and the byte-order mark are not white space.
TEST(TrimUnicodeWhitespace, RemovesWhiteSpaceAtBothEndsOnly) {
    struct Case {
        std::string text;
        std::string trimmed;
    };
    const Case cases[] = {
        {"", ""},
        {"abc", "abc"},
        {" \t\n\r\v\fabc \t\n\r\v\f", "abc"},
        {"  a b  ", "a b"},
        {"   ", ""},
        {"\xC2\xA0x\xC2\xA0", "x"},                                 // no-break space
        {"\xE3\x80\x80x\xE3\x80\x80", "x"},                         // ideographic space
        {"\xC2\x85x\xE2\x80\xA8\xE2\x80\xA9", "x"},                 // NEL, line and paragraph separators
        {"\xE2\x80\x8Bx\xE2\x80\x8B", "\xE2\x80\x8Bx\xE2\x80\x8B"}, // zero-width space is not white space
        {"\xEF\xBB\xBFx", "\xEF\xBB\xBFx"},
        {" \xC3\xA9 ", "\xC3\xA9"},
        {" \xF0\x9F\x98\x80 ", "\xF0\x9F\x98\x80"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(trim_unicode_whitespace(c.text), c.trimmed) << ::testing::PrintToString(c.text);
}

// Tab and bytes 0x20 to 0x7E pass; any other control byte, DEL or byte at 0x80 and above refuses
// the text.
TEST(VisibleAscii, AllowsTabAndPrintableAsciiOnly) {
    struct Case {
        std::string text;
        bool visible;
    };
    const Case cases[] = {
        {"", true},
        {"Bearer abc-123_~!", true},
        {"a\tb", true},
        {" ", true},
        {"~", true},
        {"\x1F", false},
        {"a\nb", false},
        {"a\rb", false},
        {std::string("a\0b", 3), false},
        {"\x7F", false},
        {"\x80", false},
        {"caf\xC3\xA9", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(is_visible_ascii_or_tab(c.text), c.visible) << ::testing::PrintToString(c.text);
}

TEST(AsciiCase, FoldsOnlyTheTwentySixLetters) {
    // The bytes either side of each letter range, and UTF-8 whose bytes would turn into letters
    // under a fold that subtracted 32 from anything above 'Z'.
    EXPECT_EQ(ascii_lower("@AZ[`az{ \xC3\x89\xC3\xA9"), "@az[`az{ \xC3\x89\xC3\xA9");
    EXPECT_EQ(ascii_upper("@AZ[`az{ \xC3\x89\xC3\xA9"), "@AZ[`AZ{ \xC3\x89\xC3\xA9");
    EXPECT_TRUE(ascii_iequals("Content-Type", "content-TYPE"));
    EXPECT_FALSE(ascii_iequals("\xC3\x89", "\xC3\xA9")) << "no Unicode folding";
    EXPECT_FALSE(ascii_iequals("[", "{")) << "only letters fold";
    // Texts of different lengths never compare equal, even when one is a prefix of the other.
    EXPECT_FALSE(ascii_iequals("abc", "ab"));
}
