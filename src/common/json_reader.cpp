/*
 * Turns JSON text into either the strict JsonValue tree or the library's Json value, and converts
 * the tree into the latter. Both strict readers first refuse a byte-order mark or a NUL byte, then
 * drive nlohmann's SAX parser with their own handler: TreeBuilder keeps every member in file
 * order, duplicates included, while ByteOrderBuilder yields directly the byte-ordered,
 * last-value-wins form that to_json gives with MemberOrder::byte_order. Each handler keeps a stack
 * of open containers, fails once they nest deeper than max_depth, and answers a value only when
 * the parse completed. record_fields and members_named read an already built tree;
 * parse_json_bounded uses the library's own parser with a depth watch instead.
 */
#include "common/json_reader.hpp"

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>

namespace velmara {

JsonValue::JsonValue() = default;
JsonValue::JsonValue(const JsonValue&) = default;
JsonValue::JsonValue(JsonValue&&) noexcept = default;
JsonValue& JsonValue::operator=(const JsonValue&) = default;
JsonValue& JsonValue::operator=(JsonValue&&) noexcept = default;
JsonValue::~JsonValue() = default;

// A linear scan, so a name given twice yields two pointers; a value that is not an object has no
// members and yields an empty vector. The pointers lead into this value's members and hold only
// while those members are not changed.
std::vector<const JsonValue*> JsonValue::members_named(std::string_view name) const {
    std::vector<const JsonValue*> found;
    for (const auto& [key, value] : object)
        if (key == name)
            found.push_back(&value);
    return found;
}

// Example with names {"id","name","tag"} and required 2: {"id":1,"name":"a","x":0} answers [id,
// name, null] with "x" skipped; {"id":1} fails on the missing name; {"id":1,"id":2,"name":"a"}
// fails on the repeat; ["1","a"] answers [first, second, null]; a one- or four-element array
// fails, as does any value that is neither object nor array.
std::optional<std::vector<const JsonValue*>>
record_fields(const JsonValue& value, std::span<const std::string_view> names, std::size_t required) {
    std::vector<const JsonValue*> fields(names.size(), nullptr);
    if (value.is_object()) {
        for (const auto& [key, member] : value.object) {
            auto named = std::find(names.begin(), names.end(), key);
            if (named == names.end())
                continue;
            // The slot of the matched name in the declared list; a slot already set means the same
            // field was given twice.
            const JsonValue*& field = fields[static_cast<std::size_t>(named - names.begin())];
            if (field)
                return std::nullopt;
            field = &member;
        }
        // Fields after the first `required` may stay null.
        for (std::size_t index = 0; index < required; ++index)
            if (!fields[index])
                return std::nullopt;
        return fields;
    }
    // An array is positional, so it cannot repeat a field; only its length is checked.
    if (!value.is_array() || value.array.size() < required || value.array.size() > names.size())
        return std::nullopt;
    for (std::size_t index = 0; index < value.array.size(); ++index)
        fields[index] = &value.array[index];
    return fields;
}

Json to_json(const JsonValue& value, MemberOrder order) {
    switch (value.kind) {
    case JsonValue::Kind::null:
        return nullptr;
    case JsonValue::Kind::boolean:
        return value.boolean;
    case JsonValue::Kind::integer:
        return value.integer;
    case JsonValue::Kind::unsigned_integer:
        return value.unsigned_integer;
    case JsonValue::Kind::floating:
        return value.floating;
    case JsonValue::Kind::string:
        return value.string;
    case JsonValue::Kind::array: {
        Json out = Json::array();
        for (const auto& item : value.array)
            out.push_back(to_json(item, order));
        return out;
    }
    case JsonValue::Kind::object: {
        Json out = Json::object();
        // operator[] on a name already present assigns in place, so a repeated name keeps its
        // first position and takes its last value.
        if (order == MemberOrder::as_read) {
            for (const auto& [name, item] : value.object)
                out[name] = to_json(item, order);
            return out;
        }
        // The map orders the names by their bytes, and its assignment lets a later member
        // overwrite an earlier one of the same name; the views point into the member names of
        // value, which outlive this call.
        std::map<std::string_view, const JsonValue*> members;
        for (const auto& [name, item] : value.object)
            members[name] = &item;
        // Names are now unique and sorted, so they are appended directly instead of being looked
        // up with operator[].
        for (const auto& [name, item] : members)
            out.get_ref<Json::object_t&>().emplace_back(std::string(name), to_json(*item, order));
        return out;
    }
    }
    // Reached only for a kind outside the enumeration.
    return nullptr;
}

namespace {

// Builds the tree from nlohmann's SAX events; its DOM would fold duplicate members silently.
class TreeBuilder final : public nlohmann::json_sax<nlohmann::json> {
  public:
    explicit TreeBuilder(std::size_t max_depth) : m_max_depth(max_depth) {}

    bool null() override { return add(JsonValue{}); }
    bool boolean(bool value) override {
        JsonValue v;
        v.kind = JsonValue::Kind::boolean;
        v.boolean = value;
        return add(std::move(v));
    }
    bool number_integer(number_integer_t value) override {
        JsonValue v;
        v.kind = JsonValue::Kind::integer;
        v.integer = value;
        return add(std::move(v));
    }
    bool number_unsigned(number_unsigned_t value) override {
        JsonValue v;
        v.kind = JsonValue::Kind::unsigned_integer;
        v.unsigned_integer = value;
        return add(std::move(v));
    }
    bool number_float(number_float_t value, const string_t&) override {
        JsonValue v;
        v.kind = JsonValue::Kind::floating;
        v.floating = value;
        return add(std::move(v));
    }
    bool string(string_t& value) override {
        JsonValue v;
        v.kind = JsonValue::Kind::string;
        v.string = std::move(value);
        return add(std::move(v));
    }
    // Binary values come only from binary formats, not JSON text; answering false stops the parse.
    bool binary(binary_t&) override { return false; }
    bool start_object(std::size_t) override { return open(JsonValue::Kind::object); }
    bool key(string_t& name) override {
        m_keys.push_back(std::move(name));
        return true;
    }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open(JsonValue::Kind::array); }
    bool end_array() override { return close(); }
    // Answering false makes sax_parse return false; m_failed also keeps take() from answering a
    // partial tree.
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        m_failed = true;
        return false;
    }

    // No root, or containers still open, means the parse stopped early.
    std::optional<JsonValue> take() {
        if (m_failed || !m_root || !m_stack.empty())
            return std::nullopt;
        return std::move(m_root);
    }

  private:
    // With max_depth 2, "[[1]]" passes and "[[[1]]]" fails on the third open; with 0 only a scalar
    // is read.
    bool open(JsonValue::Kind kind) {
        if (m_stack.size() >= m_max_depth) {
            m_failed = true;
            return false;
        }
        JsonValue v;
        v.kind = kind;
        m_stack.push_back(std::move(v));
        return true;
    }

    // The parser sends an end event only for a container it opened, so the stack holds one here.
    bool close() {
        JsonValue done = std::move(m_stack.back());
        m_stack.pop_back();
        return add(std::move(done));
    }

    // With no open container the value is the whole document; otherwise it joins the innermost
    // one, taking the name its key event left.
    bool add(JsonValue value) {
        if (m_stack.empty()) {
            m_root = std::move(value);
            return true;
        }
        JsonValue& parent = m_stack.back();
        if (parent.kind == JsonValue::Kind::object) {
            parent.object.emplace_back(std::move(m_keys.back()), std::move(value));
            m_keys.pop_back();
        } else {
            parent.array.push_back(std::move(value));
        }
        return true;
    }

    std::size_t m_max_depth;
    // Containers still open, innermost last; each becomes a value of its parent, or the root, when
    // it closes.
    std::vector<JsonValue> m_stack;
    // Names read for members not yet added; a key is pushed just before its value, so the
    // innermost object's pending name is last even while a nested container is open in between.
    std::vector<std::string> m_keys;
    std::optional<JsonValue> m_root;
    bool m_failed = false;
};

// The library's value straight from the SAX events, as to_json(tree, MemberOrder::byte_order)
// would make it from the strict tree: a message read for the hub is built once, not twice.
class ByteOrderBuilder final : public nlohmann::json_sax<Json> {
  public:
    explicit ByteOrderBuilder(std::size_t max_depth) : m_max_depth(max_depth) {}

    bool null() override { return add(Json(nullptr)); }
    bool boolean(bool value) override { return add(Json(value)); }
    bool number_integer(number_integer_t value) override { return add(Json(value)); }
    bool number_unsigned(number_unsigned_t value) override { return add(Json(value)); }
    bool number_float(number_float_t value, const string_t&) override { return add(Json(value)); }
    bool string(string_t& value) override { return add(Json(std::move(value))); }
    bool binary(binary_t&) override { return false; }
    bool start_object(std::size_t) override { return open(true); }
    // The member is created at once with a null placeholder that add then fills, so members keep
    // file order until close sorts them.
    bool key(string_t& name) override {
        m_frames.back().members.emplace_back(std::move(name), Json());
        return true;
    }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open(false); }
    bool end_array() override { return close(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        m_failed = true;
        return false;
    }

    std::optional<Json> take() {
        if (m_failed || !m_root || !m_frames.empty())
            return std::nullopt;
        return std::move(m_root);
    }

  private:
    struct Frame {
        // The array is made only for an array: the library allocates even an empty one.
        explicit Frame(bool is_object) : object(is_object) {
            if (!object)
                array = Json::array();
        }

        bool object;
        // Object members in file order, duplicates included, until close.
        std::vector<std::pair<std::string, Json>> members;
        Json array;
    };

    bool open(bool object) {
        if (m_frames.size() >= m_max_depth) {
            m_failed = true;
            return false;
        }
        m_frames.emplace_back(object);
        return true;
    }

    bool close() {
        Frame frame = std::move(m_frames.back());
        m_frames.pop_back();
        if (!frame.object)
            return add(std::move(frame.array));
        auto& members = frame.members;
        // Strictly ascending names hold no duplicates and need no sort; adjacent_find looks for
        // the first pair whose names are equal or descending.
        const bool in_order =
            std::adjacent_find(members.begin(), members.end(), [](const auto& a, const auto& b) {
                return !(a.first < b.first);
            }) == members.end();
        if (!in_order) {
            // Stable, so that of a name given twice the later value is the one kept.
            std::stable_sort(members.begin(), members.end(),
                             [](const auto& a, const auto& b) { return a.first < b.first; });
            // Compacts in place: for keys b, a, b the sort gives a, b(first), b(second), and the
            // second b's value overwrites the first, leaving a, b.
            std::size_t kept = 0;
            for (std::size_t i = 0; i < members.size(); ++i) {
                if (kept > 0 && members[kept - 1].first == members[i].first) {
                    members[kept - 1].second = std::move(members[i].second);
                } else {
                    if (kept != i)
                        members[kept] = std::move(members[i]);
                    ++kept;
                }
            }
            members.resize(kept);
        }
        // The names are unique and sorted by now, so the library's object is filled by appending.
        Json object = Json::object();
        auto& out = object.get_ref<Json::object_t&>();
        out.reserve(members.size());
        for (auto& [name, value] : members)
            out.emplace_back(std::move(name), std::move(value));
        return add(std::move(object));
    }

    bool add(Json value) {
        if (m_frames.empty()) {
            m_root = std::move(value);
            return true;
        }
        Frame& parent = m_frames.back();
        // Into an object the value fills the placeholder of the key just read.
        if (parent.object)
            parent.members.back().second = std::move(value);
        else
            parent.array.push_back(std::move(value));
        return true;
    }

    std::size_t m_max_depth;
    std::vector<Frame> m_frames;
    std::optional<Json> m_root;
    bool m_failed = false;
};

// nlohmann's reader skips a leading byte-order mark, which the shell's inputs must not have, and
// takes a raw NUL byte for the end of the input, which would let anything after it pass unseen (no
// JSON text holds one).
bool refused_before_reading(std::string_view text) {
    const bool byte_order_mark = text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF &&
                                 static_cast<unsigned char>(text[1]) == 0xBB &&
                                 static_cast<unsigned char>(text[2]) == 0xBF;
    return byte_order_mark || text.find('\0') != std::string_view::npos;
}

} // namespace

// sax_parse with strict true fails on anything after the value and, with ignore_comments false, on
// comments; a false answer covers syntax errors and the depth limit alike.
std::optional<JsonValue> parse_json_strict(std::string_view text, std::size_t max_depth) {
    if (refused_before_reading(text))
        return std::nullopt;
    TreeBuilder builder(max_depth);
    bool ok = nlohmann::json::sax_parse(text.begin(), text.end(), &builder,
                                        nlohmann::json::input_format_t::json, true, false);
    if (!ok)
        return std::nullopt;
    return builder.take();
}

// The same checks and parse as parse_json_strict; only the handler differs.
std::optional<Json> parse_json_in_byte_order(std::string_view text, std::size_t max_depth) {
    if (refused_before_reading(text))
        return std::nullopt;
    ByteOrderBuilder builder(max_depth);
    bool ok = Json::sax_parse(text.begin(), text.end(), &builder, Json::input_format_t::json, true, false);
    if (!ok)
        return std::nullopt;
    return builder.take();
}

std::optional<Json> parse_json_bounded(std::string_view text, int max_depth) {
    bool too_deep = false;
    // The library reports a container's start at the depth of its parent, the outermost at 0, so
    // with max_depth 1 "[1]" is read and "[[1]]" is not.
    Json::parser_callback_t watch = [&too_deep, max_depth](int depth, Json::parse_event_t event, Json&) {
        if ((event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start) &&
            depth >= max_depth)
            too_deep = true;
        // A false answer makes the library discard the element instead of stopping; once set, the
        // flag discards everything that follows and decides the result.
        return !too_deep;
    };
    // With allow_exceptions false, text that is not JSON gives a discarded value instead of
    // throwing.
    Json value = Json::parse(text.begin(), text.end(), watch, false);
    if (too_deep || value.is_discarded())
        return std::nullopt;
    return value;
}

} // namespace velmara
