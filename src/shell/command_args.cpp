/*
 * Reads typed parameters from an invocation's payload and builds the error texts for each failure.
 * Every getter first goes through argument_object, which refuses a bytes payload and any JSON that
 * is not an object before a key is looked up. required_arg then reports an absent key,
 * optional_arg treats absent and null alike, and the typed getters add a type check. Each error
 * text starts with invalid_args_prefix, so it names both the key and the command.
 */
#include "shell/command_args.hpp"

#include "common/text.hpp"

namespace velmara {

std::string invalid_args_prefix(std::string_view key, std::string_view command) {
    return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: ";
}

std::string missing_key_text(std::string_view key, std::string_view command) {
    return invalid_args_prefix(key, command) + "command " + std::string(command) + " missing required key " +
           std::string(key);
}

std::string bytes_payload_text(std::string_view key, std::string_view command) {
    return invalid_args_prefix(key, command) + "command " + std::string(command) +
           " expected a value for key " + std::string(key) + " but the IPC call used a bytes payload";
}

// The text describes what was given, not what was expected. For the integer 5 checked against "a
// boolean", it reads "invalid type: integer `5`, expected a boolean".
std::string invalid_type_text(const Json& given, std::string_view expected) {
    std::string what;
    // Only plain values are shown, so a page's deeply nested value is never written out.
    auto shown = given.is_primitive() ? compact_json(given) : "";
    switch (given.type()) {
    case Json::value_t::null:
        what = "null";
        break;
    case Json::value_t::boolean:
        what = "boolean `" + shown + "`";
        break;
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
        what = "integer `" + shown + "`";
        break;
    case Json::value_t::number_float:
        what = "floating point `" + shown + "`";
        break;
    case Json::value_t::string:
        what = "string " + shown;
        break;
    case Json::value_t::array:
        what = "sequence";
        break;
    case Json::value_t::object:
        what = "map";
        break;
    // Any other kind of value, such as binary, is described only as "value".
    default:
        what = "value";
        break;
    }
    return "invalid type: " + what + ", expected " + std::string(expected);
}

namespace {

// The call's arguments, which must be a JSON object for any key to be read from them.
Result<const Json*> argument_object(const Invocation& invocation, std::string_view key) {
    // A payload that does not hold Json is the bytes form, so it gets the bytes-payload text
    // instead of a type error.
    const auto* args = std::get_if<Json>(&invocation.payload);
    if (!args)
        return make_error(bytes_payload_text(key, invocation.command));
    if (!args->is_object())
        return make_error(invalid_args_prefix(key, invocation.command) +
                          invalid_type_text(*args, "a map of arguments"));
    return args;
}

} // namespace

// A null pointer here is a success and means absent or null. A present member of the wrong type
// still passes unchecked, so the caller must test its type.
Result<const Json*> optional_arg(const Invocation& invocation, std::string_view key) {
    VELMARA_TRY(args, argument_object(invocation, key));
    auto it = (*args)->find(std::string(key));
    if (it == (*args)->end() || it->is_null())
        return static_cast<const Json*>(nullptr);
    return &*it;
}

// A member that is present but null is returned as it is, so the typed getters below reject it
// with the "null" description.
Result<const Json*> required_arg(const Invocation& invocation, std::string_view key) {
    VELMARA_TRY(args, argument_object(invocation, key));
    auto it = (*args)->find(std::string(key));
    if (it == (*args)->end())
        return make_error(missing_key_text(key, invocation.command));
    return &*it;
}

Result<bool> bool_arg(const Invocation& invocation, std::string_view key) {
    auto arg = required_arg(invocation, key);
    if (!arg)
        return std::move(arg).take_error();
    if (!(*arg)->is_boolean())
        return make_error(invalid_args_prefix(key, invocation.command) +
                          invalid_type_text(**arg, "a boolean"));
    return (*arg)->get<bool>();
}

Result<std::string> string_arg(const Invocation& invocation, std::string_view key) {
    auto arg = required_arg(invocation, key);
    if (!arg)
        return std::move(arg).take_error();
    if (!(*arg)->is_string())
        return make_error(invalid_args_prefix(key, invocation.command) +
                          invalid_type_text(**arg, "a string"));
    return (*arg)->get<std::string>();
}

// Both signed and unsigned JSON integers are taken if they are not negative. For example, -3 gives
// "invalid value: integer `-3`, expected u64", while 3.5 or a string gives the general
// invalid-type text.
Result<std::uint64_t> u64_arg(const Invocation& invocation, std::string_view key) {
    auto arg = required_arg(invocation, key);
    if (!arg)
        return std::move(arg).take_error();
    const Json& value = **arg;
    if (value.is_number_unsigned())
        return value.get<std::uint64_t>();
    if (value.is_number_integer() && value.get<std::int64_t>() >= 0)
        return static_cast<std::uint64_t>(value.get<std::int64_t>());
    if (value.is_number_integer())
        return make_error(invalid_args_prefix(key, invocation.command) + "invalid value: integer `" +
                          compact_json(value) + "`, expected u64");
    return make_error(invalid_args_prefix(key, invocation.command) + invalid_type_text(value, "u64"));
}

// Only the outer shape is checked, and the same pointer is returned. The members are read
// afterwards, typically with record_fields.
Result<const Json*> struct_arg(const Invocation& invocation, std::string_view key, std::string_view type_name,
                               bool allow_array) {
    auto arg = required_arg(invocation, key);
    if (!arg)
        return arg;
    const Json& value = **arg;
    if (value.is_object() || (allow_array && value.is_array()))
        return arg;
    return make_error(invalid_args_prefix(key, invocation.command) +
                      invalid_type_text(value, "struct " + std::string(type_name)));
}

// In object form, extra members are ignored, and a member given as null yields a pointer to that
// null rather than nullptr. In array form, the elements fill the fields in order, and any fields
// past the array's end stay nullptr.
Result<std::vector<const Json*>> record_fields(const Json& value, std::string_view type_name,
                                               std::span<const std::string_view> names,
                                               std::size_t required) {
    std::string record = "struct " + std::string(type_name);
    std::vector<const Json*> fields(names.size(), nullptr);
    if (value.is_object()) {
        for (std::size_t index = 0; index < names.size(); ++index) {
            auto found = value.find(std::string(names[index]));
            if (found != value.end())
                fields[index] = &*found;
            else if (index < required)
                return make_error("missing field `" + std::string(names[index]) + "`");
        }
        return fields;
    }
    if (!value.is_array())
        return make_error(invalid_type_text(value, record));
    // With three names the count reads: "3 elements" when all are required, "1 to 3 elements" when
    // one is required, and "at most 3 elements" when none is. A 4-element array then gives
    // "invalid length 4, expected struct T with 1 to 3 elements".
    if (value.size() < required || value.size() > names.size()) {
        std::string count = std::to_string(names.size()) + " elements";
        if (required == 0)
            count = "at most " + count;
        else if (required < names.size())
            count = std::to_string(required) + " to " + count;
        return make_error("invalid length " + std::to_string(value.size()) + ", expected " + record +
                          " with " + count);
    }
    for (std::size_t index = 0; index < value.size(); ++index)
        fields[index] = &value[index];
    return fields;
}

// A value with any byte outside tab and 32 to 126 is dropped, so callers cannot tell it apart from
// an absent header.
std::optional<std::string> vm_header(const Invocation& invocation, std::string_view name) {
    auto value = invocation.headers.get(name);
    if (!value || !is_visible_ascii_or_tab(*value))
        return std::nullopt;
    return std::string(*value);
}

} // namespace velmara
