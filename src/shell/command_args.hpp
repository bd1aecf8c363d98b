#pragma once

// Taking a command's parameters from an invocation, with the framework's error texts for an
// absent argument, a wrong type and a bytes payload where a value is read.

#include "platform/invoke.hpp"
#include "platform/result.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velmara {

std::string invalid_args_prefix(std::string_view key, std::string_view command);
std::string missing_key_text(std::string_view key, std::string_view command);
std::string bytes_payload_text(std::string_view key, std::string_view command);
// "invalid type: <what was given>, expected <expected>".
std::string invalid_type_text(const Json& given, std::string_view expected);

// The member of the JSON arguments under the key: an error text when the page sent raw bytes or
// the member is absent.
Result<const Json*> required_arg(const Invocation& invocation, std::string_view key);
// Nothing when the member is absent or null.
Result<const Json*> optional_arg(const Invocation& invocation, std::string_view key);

Result<bool> bool_arg(const Invocation& invocation, std::string_view key);
Result<std::string> string_arg(const Invocation& invocation, std::string_view key);
Result<std::uint64_t> u64_arg(const Invocation& invocation, std::string_view key);
// An object (or, for the record forms that allow it, an array) argument, checked by the caller.
Result<const Json*> struct_arg(const Invocation& invocation, std::string_view key, std::string_view type_name,
                               bool allow_array = true);

// A record given as an object, whose members are found by field name, or as an array of its fields
// in declared order. Answers the fields in declared order, null where one is not given: the first
// `required` must be given, and an array holds from `required` to all of them. The error texts
// name the record as "struct <type_name>".
Result<std::vector<const Json*>> record_fields(const Json& value, std::string_view type_name,
                                               std::span<const std::string_view> names, std::size_t required);

// The header when every byte of its value is a tab or lies between 32 and 126; otherwise nothing,
// exactly as if it had not been sent.
std::optional<std::string> vm_header(const Invocation& invocation, std::string_view name);

} // namespace velmara
