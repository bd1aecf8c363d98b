#pragma once

// The JSON conventions of the website's answers.

#include "common/http_client.hpp"
#include "platform/types.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace velmara {

// The most of a website answer that is read as JSON.
inline constexpr std::size_t json_body_limit = 10 * 1024 * 1024;

// Parses website JSON; null for anything that is not one JSON text, or nests implausibly deep.
Json parse_website_json(std::string_view text);
// The answer's body as JSON, or null when it was not read whole, is longer than 10 MiB or is not
// JSON.
Json read_json_body(const HttpReply& reply);
// The member of an object, or null for a missing member and for anything that is not an object.
const Json& json_member(const Json& value, std::string_view key);
// Only non-negative JSON integers count as numbers.
std::optional<std::uint64_t> non_negative_integer(const Json& value);

} // namespace velmara
