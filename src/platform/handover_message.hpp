#pragma once

// The message a second start sends to the running instance.
//
// The hand-over message, all numbers little-endian:
//   "VMH1"  u32 body length  u32 argument count  (u32 length, bytes) per argument  u32 length, bytes
// The last pair is the working folder. Arguments are byte strings; they need not be UTF-8.

#include "platform/types.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace velmara {

// The largest hand-over message either side accepts, header included.
inline constexpr std::size_t max_handover_bytes = 1024 * 1024;
// The fixed part in front of the body: the magic and the body length.
inline constexpr std::size_t handover_header_bytes = 8;

struct Handover {
    std::vector<std::string> args;
    std::string cwd;
    bool operator==(const Handover&) const = default;
};

// The message for the arguments and working folder. It may exceed max_handover_bytes; the sender
// checks before sending and the receiver refuses it.
Bytes encode_handover(const std::vector<std::string>& args, const std::string& cwd);
// Nothing unless the bytes are exactly one well-formed message of at most max_handover_bytes
// (no truncation, no trailing bytes, no NUL inside a text).
std::optional<Handover> decode_handover(std::span<const std::uint8_t> bytes);

// The body length a message header announces; nothing for a header that is not one or announces
// more than max_handover_bytes in all.
std::optional<std::uint32_t> handover_body_length(std::span<const std::uint8_t> header);

} // namespace velmara
