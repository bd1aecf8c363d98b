#pragma once

// Minisign public keys and signatures as the stock minisign tool writes them, and their
// verification with Ed25519.

#include "platform/result.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace velmara {

using MinisignKeyId = std::array<std::uint8_t, 8>;

struct MinisignKey {
    MinisignKeyId key_id{};
    std::array<std::uint8_t, 32> public_key{};
};

struct MinisignSignature {
    // "ED": the signature covers the BLAKE2b-512 hash of the data. "Ed" (legacy): the data itself.
    bool prehashed = true;
    MinisignKeyId key_id{};
    std::array<std::uint8_t, 64> signature{};
    std::string trusted_comment;
    // Covers the signature followed by the trusted comment.
    std::array<std::uint8_t, 64> global_signature{};
};

inline constexpr std::size_t blake2b_512_bytes = 64;

// Takes the key line ("RW…"), the text of a public-key file with or without its "untrusted
// comment:" line, or the base64 of such a file. White space around the key is ignored.
Result<MinisignKey> parse_minisign_key(std::string_view text);

// Takes the text of a signature file, or its base64.
Result<MinisignSignature> parse_minisign_signature(std::string_view text);

// The key id as minisign prints it: the eight bytes read as a little-endian number, in upper-case
// hexadecimal without leading zeros.
std::string key_id_text(const MinisignKeyId& id);

// Checks that the signature names the key and that the trusted comment was signed with it. Needs
// none of the signed data, so it can refuse a signature before anything is downloaded.
Status verify_minisign_comment(const MinisignKey& key, const MinisignSignature& signature);

// Checks the signature of the data (for a prehashed signature, given its BLAKE2b-512 digest). Call
// verify_minisign_comment as well: these look only at the data signature.
Status verify_minisign_data(const MinisignKey& key, const MinisignSignature& signature,
                            std::span<const std::uint8_t> data);
Status verify_minisign_digest(const MinisignKey& key, const MinisignSignature& signature,
                              std::span<const std::uint8_t, blake2b_512_bytes> digest);

// BLAKE2b-512 over data given piece by piece, as a prehashed signature needs it.
class Blake2b512 {
  public:
    Blake2b512();
    void update(std::span<const std::uint8_t> bytes);
    std::array<std::uint8_t, blake2b_512_bytes> finish();

  private:
    // Space for libsodium's crypto_generichash_state, which this header does not include.
    alignas(64) std::array<std::uint8_t, 384> m_state{};
};

} // namespace velmara
