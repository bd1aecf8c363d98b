/*
 * Tests the JSON readers. parse_json_strict builds a tree keeping members in file order,
 * duplicates included. parse_json_in_byte_order reads in one pass into a value whose members are
 * sorted by bytes, where a later duplicate wins. Both must refuse anything but one strict value
 * and must respect a nesting limit. members_named and record_fields are then checked against trees
 * from parse_json_strict. dump renders a tree so each case can state it in one string.
 */
#include "common/json_reader.hpp"

#include <gtest/gtest.h>

using namespace velmara;

namespace {

// A compact rendering that shows every kind, so that a table can state the whole tree.
std::string dump(const JsonValue& v) {
    // Each kind gets a mark: i for signed, u for unsigned, f for floating and quotes for strings.
    // Object keys are shown bare, so an empty key appears as just ":".
    switch (v.kind) {
    case JsonValue::Kind::null:
        return "null";
    case JsonValue::Kind::boolean:
        return v.boolean ? "true" : "false";
    case JsonValue::Kind::integer:
        return "i" + std::to_string(v.integer);
    case JsonValue::Kind::unsigned_integer:
        return "u" + std::to_string(v.unsigned_integer);
    case JsonValue::Kind::floating:
        // std::to_string prints a double with six decimals, so 1.5 shows as f1.500000.
        return "f" + std::to_string(v.floating);
    case JsonValue::Kind::string:
        return "'" + v.string + "'";
    case JsonValue::Kind::array: {
        std::string out = "[";
        for (std::size_t i = 0; i < v.array.size(); ++i)
            out += (i ? "," : "") + dump(v.array[i]);
        return out + "]";
    }
    case JsonValue::Kind::object: {
        std::string out = "{";
        for (std::size_t i = 0; i < v.object.size(); ++i)
            out += (i ? "," : "") + v.object[i].first + ":" + dump(v.object[i].second);
        return out + "}";
    }
    }
    return "?";
}

// Gives depth nested empty arrays; nested(3) is "[[[]]]".
std::string nested(std::size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
}

} // namespace

TEST(JsonReader, BuildsTheWholeTreeWithMembersInFileOrder) {
    struct Case {
        std::string text;
        std::string tree;
    };
    const Case cases[] = {
        {"null", "null"},
        {" true ", "true"},
        {"\t\r\n false\n", "false"},
        {"0", "u0"},
        {"-1", "i-1"},
        {"18446744073709551615", "u18446744073709551615"},
        {"-9223372036854775808", "i-9223372036854775808"},
        {"1.5", "f1.500000"},
        {"-2.5e2", "f-250.000000"},
        {"1E+2", "f100.000000"},
        {R"("")", "''"},
        {R"("a\"b\\c\/d")", "'a\"b\\c/d'"},
        {R"("\b\f\n\r\t")", "'\b\f\n\r\t'"},
        {R"("\u00e9\u00E9")", "'\xC3\xA9\xC3\xA9'"},
        {R"("\u20ac")", "'\xE2\x82\xAC'"},
        {R"("\ud83d\ude00")", "'\xF0\x9F\x98\x80'"},
        {"\"\xC3\xA9\xF0\x9F\x98\x80\x7F\"", "'\xC3\xA9\xF0\x9F\x98\x80\x7F'"},
        {"[]", "[]"},
        {"{}", "{}"},
        {"[1,[true,[null]],\"x\"]", "[u1,[true,[null]],'x']"},
        // Keys of nested objects must stay with their own values.
        {R"({"a":{"x":1,"y":{"z":2}},"b":3})", "{a:{x:u1,y:{z:u2}},b:u3}"},
        {R"({"a":[{"b":1},{"c":[]}],"d":{}})", "{a:[{b:u1},{c:[]}],d:{}}"},
        {R"({"a":1,"a":2,"b":3,"a":null})", "{a:u1,a:u2,b:u3,a:null}"},
        {R"({"\u006eame":"n","":"empty"})", "{name:'n',:'empty'}"},
    };
    for (const auto& c : cases) {
        auto value = parse_json_strict(c.text);
        ASSERT_TRUE(value) << c.text;
        EXPECT_EQ(dump(*value), c.tree) << c.text;
    }
}

TEST(JsonReader, KeepsEscapedNulInsideStrings) {
    auto value = parse_json_strict(R"({"a\u0000b":"x\u0000y"})");
    ASSERT_TRUE(value);
    ASSERT_EQ(value->object.size(), 1u);
    EXPECT_EQ(value->object[0].first, std::string("a\0b", 3));
    EXPECT_EQ(value->object[0].second.string, std::string("x\0y", 3));
    // members_named compares whole keys, so "a" does not match the three-byte key "a\0b".
    EXPECT_TRUE(value->members_named("a").empty());
}

// Lookup is case-sensitive and returns pointers in file order; a non-object gives an empty result.
TEST(JsonReader, MembersNamedFindsEveryDuplicateInOrder) {
    auto value = parse_json_strict(R"({"a":1,"b":2,"a":"two","A":3,"a":null})");
    ASSERT_TRUE(value);
    auto found = value->members_named("a");
    ASSERT_EQ(found.size(), 3u);
    EXPECT_EQ(dump(*found[0]), "u1");
    EXPECT_EQ(dump(*found[1]), "'two'");
    EXPECT_EQ(dump(*found[2]), "null");
    EXPECT_TRUE(value->members_named("c").empty());
    EXPECT_TRUE(parse_json_strict("[1]")->members_named("a").empty());
}

// Each text must be refused by both readers.
TEST(JsonReader, RefusesEverythingButOneStrictValue) {
    const std::string cases[] = {
        // Nothing, or more than one value.
        "",
        " \t\r\n",
        "{} {}",
        "{}x",
        "1 2",
        // Byte-order mark, comments, and white space JSON does not know.
        "\xEF\xBB\xBF{}",
        "\xEF\xBB\xBF",
        "// c\n{}",
        "{} /* c */",
        "{}#",
        "{}\f",
        "{}\v",
        "\f{}",
        "{}\xC2\xA0",
        // Trailing commas and other syntax faults.
        "[1,]",
        R"({"a":1,})",
        "[,1]",
        "{'a':1}",
        "{a:1}",
        R"({"a" 1})",
        R"({"a":})",
        "[true false]",
        "TRUE",
        "nul",
        "[1",
        R"({"a")",
        R"("abc)",
        // Numbers.
        "01",
        "[1.]",
        "[.5]",
        "[+1]",
        "[-]",
        "[NaN]",
        "[Infinity]",
        "[0x10]",
        "[1e400]",
        // Strings: escapes, control characters, UTF-8.
        R"(["\x"])",
        R"(["\u12"])",
        R"(["\ud800"])",
        R"(["\udc00"])",
        R"(["\ud800\u0041"])",
        "[\"\t\"]",
        "[\"\x01\"]",
        "[\"a\nb\"]",
        "[\"\xFF\"]",
        "[\"\xC3\"]",
        "[\"\xC0\xAF\"]",
        "[\"\xED\xA0\x80\"]",
        "[\"\xF4\x90\x80\x80\"]",
        "[\"\x80\"]",
        "{\"\xFF\":1}",
    };
    for (const auto& text : cases) {
        EXPECT_FALSE(parse_json_strict(text)) << text;
        EXPECT_FALSE(parse_json_in_byte_order(text)) << text;
    }
}

TEST(JsonReader, RefusesAnyNulByteInTheText) {
    // A NUL byte is never JSON white space, so nothing may follow the value through one.
    const std::string cases[] = {
        std::string("{}\0", 3), std::string("{}\0 x", 5),     std::string("[1]\0[2]", 7),
        std::string("\0{}", 3), std::string("[\"a\0b\"]", 7), std::string("[1\0]", 4),
    };
    for (const auto& text : cases) {
        EXPECT_FALSE(parse_json_strict(text)) << "at " << text.find('\0') << " of " << text.size();
        EXPECT_FALSE(parse_json_in_byte_order(text)) << "at " << text.find('\0') << " of " << text.size();
    }
}

TEST(JsonReader, LimitsNestingDepth) {
    // The second argument is the deepest nesting allowed, with arrays and objects both counting:
    // two levels pass at limit 2 and three fail. Without it, 512 levels pass and 513 fail.
    EXPECT_TRUE(parse_json_strict(nested(2), 2));
    EXPECT_FALSE(parse_json_strict(nested(3), 2));
    EXPECT_TRUE(parse_json_strict(R"({"a":{"b":1}})", 2));
    EXPECT_FALSE(parse_json_strict(R"({"a":{"b":{}}})", 2));
    EXPECT_FALSE(parse_json_strict(R"({"a":[{}]})", 2));
    EXPECT_TRUE(parse_json_strict(nested(512)));
    EXPECT_FALSE(parse_json_strict(nested(513)));
    // Far deeper than any stack would take recursively, closed and unclosed.
    EXPECT_FALSE(parse_json_strict(nested(200000)));
    EXPECT_FALSE(parse_json_strict(std::string(200000, '[')));
    EXPECT_TRUE(parse_json_in_byte_order(R"({"a":{"b":1}})", 2));
    EXPECT_FALSE(parse_json_in_byte_order(R"({"a":[{}]})", 2));
    EXPECT_TRUE(parse_json_in_byte_order(nested(512)));
    EXPECT_FALSE(parse_json_in_byte_order(nested(513)));
    EXPECT_FALSE(parse_json_in_byte_order(nested(200000)));
}

TEST(JsonReader, TheOnePassReadingInByteOrderIsTheTreePutInByteOrder) {
    const char* cases[] = {
        R"({"b":1,"a":2,"B":3,"\u00e9":4})",
        // Of a name given twice, the later value, wherever the name stands.
        R"({"a":1,"b":2,"a":3})",
        R"({"z":{"y":1,"x":2,"y":3},"a":[{"d":1,"c":2}],"z":0})",
        R"({"a":{},"b":[],"c":"","d":-1,"e":18446744073709551615,"f":1.5,"g":true,"h":null})",
        R"([3,{"b":[{"b":1,"a":1}],"a":1},"x"])",
        R"("text")",
    };
    for (const char* text : cases) {
        auto once = parse_json_in_byte_order(text);
        ASSERT_TRUE(once) << text;
        EXPECT_EQ(*once, to_json(*parse_json_strict(text), MemberOrder::byte_order)) << text;
    }
    // The later "b":3 replaces the earlier one, and "a" comes first by byte order.
    EXPECT_EQ(parse_json_in_byte_order(R"({"b":1,"a":2,"b":3})")->dump(), R"({"a":2,"b":3})");
}

// From an object, fields are found by exact name in any order, with other names ignored; a
// repeated field name is refused even when both values match. From an array, fields are found by
// position, and the length must lie between required and the three names. The first `required`
// fields must be present, so {"a":1,"c":3} with two required is refused because "b" is missing.
// Values that are not objects or arrays are refused.
TEST(JsonReader, RecordFieldsComeFromAnObjectByNameOrAnArrayInFieldOrder) {
    constexpr std::string_view names[] = {"a", "b", "c"};
    struct Case {
        std::string text;
        std::size_t required;
        std::string fields; // "-" for a field not given; "refused" when the record is refused
    };
    const Case cases[] = {
        {R"({"a":1,"b":2,"c":3})", 2, "u1 u2 u3"},
        {R"({"c":3,"b":2,"a":1})", 2, "u1 u2 u3"},
        {R"({"a":1,"b":2})", 2, "u1 u2 -"},
        {R"({"x":0,"a":1,"b":2,"y":[]})", 2, "u1 u2 -"},
        {R"({"a":1,"c":3})", 2, "refused"},
        {R"({"A":1,"b":2})", 2, "refused"},
        {R"({"a":1,"b":2,"a":1})", 2, "refused"},
        {R"({"a":1,"b":2,"c":3,"c":3})", 2, "refused"},
        {R"([1,2,3])", 2, "u1 u2 u3"},
        {R"([1,2])", 2, "u1 u2 -"},
        {R"([null,"b"])", 2, "null 'b' -"},
        {R"([1])", 2, "refused"},
        {R"([1,2,3,4])", 2, "refused"},
        {R"({})", 0, "- - -"},
        {R"([])", 0, "- - -"},
        {R"({"x":1,"b":null})", 0, "- null -"},
        {R"([true])", 0, "true - -"},
        {R"([1,2,3,4])", 0, "refused"},
        {R"({"c":1,"c":2})", 0, "refused"},
        {R"({})", 3, "refused"},
        {R"([1,2,3])", 3, "u1 u2 u3"},
        {"null", 0, "refused"},
        {"true", 0, "refused"},
        {"1", 0, "refused"},
        {R"("a")", 0, "refused"},
    };
    for (const auto& c : cases) {
        auto value = parse_json_strict(c.text);
        ASSERT_TRUE(value) << c.text;
        // A field not given comes back as a null pointer, which the loop shows as "-".
        auto fields = record_fields(*value, names, c.required);
        std::string seen = "refused";
        if (fields) {
            seen.clear();
            for (const JsonValue* field : *fields)
                seen += (seen.empty() ? "" : " ") + (field ? dump(*field) : std::string("-"));
        }
        EXPECT_EQ(seen, c.fields) << c.text << " with " << c.required << " required";
    }
}
