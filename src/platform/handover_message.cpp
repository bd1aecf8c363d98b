/*
 * Encodes and decodes the hand-over message. put_u32 writes the little-endian fields, and Reader
 * reads them back as a cursor over a byte span that refuses any read past its end. encode_handover
 * writes the header with a zero length and patches the length in once the body size is known.
 * decode_handover first checks the header through handover_body_length, then requires exactly the
 * announced size and that the cursor stops precisely on the last byte.
 */
#include "platform/handover_message.hpp"

#include <cstring>

namespace velmara {

namespace {

constexpr std::uint8_t handover_magic[4] = {'V', 'M', 'H', '1'};

// Least significant byte first: 0x00000102 becomes 02 01 00 00.
void put_u32(Bytes& out, std::uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8)
        out.push_back(static_cast<std::uint8_t>(value >> shift));
}

void put_text(Bytes& out, const std::string& text) {
    put_u32(out, static_cast<std::uint32_t>(text.size()));
    out.insert(out.end(), text.begin(), text.end());
}

class Reader {
  public:
    explicit Reader(std::span<const std::uint8_t> bytes) : m_bytes(bytes) {}

    std::size_t remaining() const { return m_bytes.size() - m_offset; }

    std::optional<std::uint32_t> u32() {
        if (remaining() < 4)
            return std::nullopt;
        std::uint32_t value = 0;
        for (int i = 0; i < 4; ++i)
            value |= static_cast<std::uint32_t>(m_bytes[m_offset + i]) << (8 * i);
        m_offset += 4;
        return value;
    }

    // A length longer than the bytes left fails before any copy, so a declared length can never
    // read past the message.
    std::optional<std::string> text() {
        auto length = u32();
        if (!length || *length > remaining())
            return std::nullopt;
        auto begin = m_bytes.begin() + static_cast<std::ptrdiff_t>(m_offset);
        std::string value(begin, begin + *length);
        m_offset += *length;
        // Arguments and folders travel on as C strings; a NUL would silently cut them.
        if (value.find('\0') != std::string::npos)
            return std::nullopt;
        return value;
    }

  private:
    std::span<const std::uint8_t> m_bytes;
    std::size_t m_offset = 0;
};

} // namespace

std::optional<std::uint32_t> handover_body_length(std::span<const std::uint8_t> header) {
    if (header.size() < handover_header_bytes ||
        std::memcmp(header.data(), handover_magic, sizeof handover_magic) != 0)
        return std::nullopt;
    // Bytes 4 to 7 hold the body length. The cap is max_handover_bytes minus the header,
    // 1,048,568, so header and body together never exceed 1 MiB.
    Reader reader(header.subspan(4, 4));
    auto length = reader.u32();
    if (!length || *length > max_handover_bytes - handover_header_bytes)
        return std::nullopt;
    return length;
}

Bytes encode_handover(const std::vector<std::string>& args, const std::string& cwd) {
    Bytes out(std::begin(handover_magic), std::end(handover_magic));
    // Placeholder for the body length, overwritten once the body is written.
    put_u32(out, 0);
    put_u32(out, static_cast<std::uint32_t>(args.size()));
    for (const auto& arg : args)
        put_text(out, arg);
    put_text(out, cwd);
    // A message too long for the length field is marked by the largest one, which no reader
    // accepts.
    std::size_t body = out.size() - handover_header_bytes;
    auto length = body > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<std::uint32_t>(body);
    // Patches bytes 4 to 7 in place, little-endian like put_u32.
    for (int i = 0; i < 4; ++i)
        out[4 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(length >> (8 * i));
    return out;
}

std::optional<Handover> decode_handover(std::span<const std::uint8_t> bytes) {
    auto body = handover_body_length(bytes);
    // Truncated input and trailing bytes both fail here, because the span must be exactly the
    // header plus the announced body.
    if (!body || bytes.size() != handover_header_bytes + *body)
        return std::nullopt;
    Reader reader(bytes.subspan(handover_header_bytes));
    auto count = reader.u32();
    // Every argument takes at least its length field, so a count beyond that is a lie; checking it
    // first keeps the reservation below bounded by the message.
    if (!count || *count > reader.remaining() / 4)
        return std::nullopt;
    Handover handover;
    handover.args.reserve(*count);
    for (std::uint32_t i = 0; i < *count; ++i) {
        auto arg = reader.text();
        if (!arg)
            return std::nullopt;
        handover.args.push_back(std::move(*arg));
    }
    auto cwd = reader.text();
    // Nothing may follow the working folder.
    if (!cwd || reader.remaining() != 0)
        return std::nullopt;
    handover.cwd = std::move(*cwd);
    return handover;
}

} // namespace velmara
