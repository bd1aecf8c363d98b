#pragma once

// A strict JSON reader for the shell's own files and for outside input: RFC 8259 text in UTF-8,
// no byte-order mark, only space, tab, line feed and carriage return around the value, nothing
// after it. Objects keep every member in file order, duplicates included, so that each reader can
// apply its own rule (a field named twice is a fault; a header named twice keeps the later value).

#include "platform/types.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmara {

class JsonValue {
  public:
    enum class Kind { null, boolean, integer, unsigned_integer, floating, string, array, object };
    using Members = std::vector<std::pair<std::string, JsonValue>>;

    Kind kind = Kind::null;
    bool boolean = false;
    std::int64_t integer = 0;           // Kind::integer: negative numbers
    std::uint64_t unsigned_integer = 0; // Kind::unsigned_integer: non-negative integers
    double floating = 0;
    std::string string;
    std::vector<JsonValue> array;
    Members object;

    // Defined out of line: a class cannot hold a vector of pairs of itself with implicit members
    // under every compiler (clang needs the pair complete before the destructor).
    JsonValue();
    JsonValue(const JsonValue&);
    JsonValue(JsonValue&&) noexcept;
    JsonValue& operator=(const JsonValue&);
    JsonValue& operator=(JsonValue&&) noexcept;
    ~JsonValue();

    bool is_null() const { return kind == Kind::null; }
    bool is_bool() const { return kind == Kind::boolean; }
    bool is_string() const { return kind == Kind::string; }
    bool is_array() const { return kind == Kind::array; }
    bool is_object() const { return kind == Kind::object; }
    bool is_number() const {
        return kind == Kind::integer || kind == Kind::unsigned_integer || kind == Kind::floating;
    }

    // The members named so, in file order.
    std::vector<const JsonValue*> members_named(std::string_view name) const;
};

enum class MemberOrder {
    // Members in file order; of a name given twice, the first position and the last value.
    as_read,
    // Members in byte order of their names; of a name given twice, the last value.
    byte_order,
};

Json to_json(const JsonValue& value, MemberOrder order = MemberOrder::as_read);

// A record given as an object, whose members are matched to the field names exactly (others are
// skipped, a field named twice is refused), or as an array of its fields in declared order. Answers
// the fields in declared order, null where one is not given: the first `required` must be given, and
// an array holds from `required` to all of them. Nothing when the value breaks these rules.
std::optional<std::vector<const JsonValue*>>
record_fields(const JsonValue& value, std::span<const std::string_view> names, std::size_t required);

// Nothing when the text is not one such JSON value, or nests deeper than max_depth.
std::optional<JsonValue> parse_json_strict(std::string_view text, std::size_t max_depth = 512);
// The same reading as to_json(*parse_json_strict(text, max_depth), MemberOrder::byte_order), made
// in one pass.
std::optional<Json> parse_json_in_byte_order(std::string_view text, std::size_t max_depth = 512);

// The library's reading of the text, or nothing when it is not JSON or nests more than max_depth
// arrays and objects, the outermost included: what walks a value recursively stays on its stack.
std::optional<Json> parse_json_bounded(std::string_view text, int max_depth);

} // namespace velmara
