#include "account/website_json.hpp"

#include "common/json_reader.hpp"

namespace velmara {

namespace {

// Deeper website JSON would only serve to exhaust the stack of whoever writes it out again.
constexpr int max_json_depth = 512;

} // namespace

Json parse_website_json(std::string_view text) {
    // The outermost value counts as one level here.
    return parse_json_bounded(text, max_json_depth + 1).value_or(nullptr);
}

Json read_json_body(const HttpReply& reply) {
    if (reply.body_error || reply.body.size() > json_body_limit)
        return nullptr;
    return parse_website_json(reply.body);
}

const Json& json_member(const Json& value, std::string_view key) {
    static const Json null_value = nullptr;
    if (!value.is_object())
        return null_value;
    auto it = value.find(std::string(key));
    return it == value.end() ? null_value : *it;
}

std::optional<std::uint64_t> non_negative_integer(const Json& value) {
    if (value.is_number_unsigned())
        return value.get<std::uint64_t>();
    if (value.is_number_integer() && value.get<std::int64_t>() >= 0)
        return static_cast<std::uint64_t>(value.get<std::int64_t>());
    return std::nullopt;
}

} // namespace velmara
