#pragma once

// Taking a command's parameters from an invocation, with the framework's error texts for an
// absent argument, a wrong type and a bytes payload where a value is read.

#include "platform/invoke.hpp"
#include "platform/result.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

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

// The header when every byte of its value is a tab or lies between 32 and 126; otherwise nothing,
// exactly as if it had not been sent.
std::optional<std::string> vm_header(const Invocation& invocation, std::string_view name);

} // namespace velmara
