/*
 * Parses minisign public keys and signatures, given either as file text or as base64 of that text,
 * and verifies them with libsodium's Ed25519 and BLAKE2b. Parsing trims the input and splits it
 * into lines. It then checks the untrusted-comment line and decodes each base64 line into
 * fixed-size arrays after checking its length and two-byte algorithm tag. Verification comes in
 * two parts that callers combine. verify_minisign_comment checks the key id and the global
 * signature over the signature and trusted comment. verify_minisign_data or verify_minisign_digest
 * checks the data signature, hashing with Blake2b512 first when the signature is prehashed.
 */
#include "updates/minisign.hpp"

#include "common/text.hpp"
#include "platform/fail_fast.hpp"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <optional>
#include <sodium.h>
#include <vector>

namespace velmara {

namespace {

// The header reserves 384 bytes aligned to 64 for the hash state without including sodium.h; this
// check stops the build if libsodium's state needs more, which would make the casts in Blake2b512
// overrun m_state.
static_assert(sizeof(crypto_generichash_state) <= 384 && alignof(crypto_generichash_state) <= 64);

constexpr std::string_view untrusted_prefix = "untrusted comment:";
// The trusted prefix includes its trailing space, so the stored comment starts right after it.
constexpr std::string_view trusted_prefix = "trusted comment: ";
constexpr std::string_view ascii_space = " \t\r\n\v\f";

// Runs sodium_init once across all threads; a failure ends the process through fail_fast rather
// than letting later library calls run uninitialised.
void initialize_sodium() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (sodium_init() < 0)
            fail_fast("libsodium could not be initialised");
    });
}

// Returns the view without leading and trailing ASCII white space, or an empty view when nothing
// else is left. Example: "  RWQ\n" gives first 2 and last 4, so a length of 3 and "RWQ".
std::string_view trim_ascii(std::string_view text) {
    auto first = text.find_first_not_of(ascii_space);
    if (first == std::string_view::npos)
        return {};
    auto last = text.find_last_not_of(ascii_space);
    return text.substr(first, last - first + 1);
}

// Standard base64, padded or not. `ignore` lists characters skipped anywhere in the text (line
// breaks of wrapped output); anything else that is not base64 fails.
std::optional<std::vector<std::uint8_t>> decode_base64(std::string_view text, const char* ignore) {
    initialize_sodium();
    // Decoding n characters gives at most n/4*3 bytes plus up to 2 for an unpadded tail, so 3
    // extra bytes cover both variants. Example: 56 characters get a buffer of 42 + 3 = 45 bytes.
    std::vector<std::uint8_t> out(text.size() / 4 * 3 + 3);
    // Padded decoding is tried first and unpadded second, so text with or without trailing '=' is
    // accepted; the same buffer serves both attempts.
    for (int variant : {sodium_base64_VARIANT_ORIGINAL, sodium_base64_VARIANT_ORIGINAL_NO_PADDING}) {
        std::size_t length = 0;
        if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), ignore, &length, nullptr,
                              variant) == 0) {
            // Shrinking to the decoded length lets callers compare exact sizes.
            out.resize(length);
            return out;
        }
    }
    return std::nullopt;
}

// The lines of a key or signature file, without line ends; blank lines at the end are dropped.
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    // Splits at each '\n' and drops one '\r' before it, so CRLF files give the same lines; the
    // last piece is kept even without a line end, so text without a newline is one line.
    while (true) {
        auto end = text.find('\n');
        auto line = text.substr(0, end);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos)
            break;
        text.remove_prefix(end + 1);
    }
    // Only trailing blank lines are removed, so a final newline does not add a line; blank lines
    // in the middle stay and count toward the callers' line checks.
    while (!lines.empty() && trim_ascii(lines.back()).empty())
        lines.pop_back();
    return lines;
}

std::optional<MinisignKey> key_of_line(std::string_view line) {
    auto bytes = decode_base64(trim_ascii(line), nullptr);
    // A key line must decode to exactly 42 bytes: the tag "Ed", an 8-byte key id and a 32-byte
    // Ed25519 public key.
    if (!bytes || bytes->size() != 2 + 8 + 32 || (*bytes)[0] != 'E' || (*bytes)[1] != 'd')
        return std::nullopt;
    MinisignKey key;
    // Bytes 2 to 9 are the key id and bytes 10 to 41 the public key.
    std::copy_n(bytes->begin() + 2, 8, key.key_id.begin());
    std::copy_n(bytes->begin() + 10, 32, key.public_key.begin());
    return key;
}

// A key line alone, or a public-key file's text with or without its comment line.
std::optional<MinisignKey> key_of_text(std::string_view text) {
    // The optional untrusted comment line is dropped, and then exactly one line, the key, must
    // remain; a comment alone or extra lines fail.
    auto lines = lines_of(trim_ascii(text));
    if (!lines.empty() && lines.front().starts_with(untrusted_prefix))
        lines.erase(lines.begin());
    if (lines.size() != 1)
        return std::nullopt;
    return key_of_line(lines.front());
}

// Rejects control bytes below 0x20 other than line feed, carriage return and tab, so base64 that
// decodes to binary is not read as file text; every byte from 0x20 up passes.
bool is_text(const std::vector<std::uint8_t>& bytes) {
    return std::all_of(bytes.begin(), bytes.end(),
                       [](std::uint8_t b) { return b >= 0x20 || b == '\n' || b == '\r' || b == '\t'; });
}

// Needs exactly four lines: the untrusted comment, the signature line, the trusted comment and the
// global signature. The checks run in that order, so the first problem found decides the message.
Result<MinisignSignature> signature_of_text(std::string_view text) {
    auto lines = lines_of(trim_ascii(text));
    if (lines.empty() || !lines.front().starts_with(untrusted_prefix))
        return make_error("the signature is not a Minisign signature file");
    if (lines.size() < 4)
        return make_error("the signature is incomplete");
    if (lines.size() > 4)
        return make_error("the signature has more lines than a Minisign signature file");
    auto signature_bytes = decode_base64(trim_ascii(lines[1]), nullptr);
    if (!signature_bytes)
        return make_error("the signature line is not base64");
    // The signature line must decode to 74 bytes: a two-byte algorithm tag, the 8-byte key id and
    // a 64-byte Ed25519 signature.
    if (signature_bytes->size() != 2 + 8 + 64)
        return make_error("the signature line is incomplete");
    MinisignSignature out;
    std::string_view algorithm(reinterpret_cast<const char*>(signature_bytes->data()), 2);
    if (algorithm == "ED")
        out.prehashed = true;
    else if (algorithm == "Ed")
        out.prehashed = false;
    else
        return make_error("the signature uses an algorithm other than Ed25519");
    std::copy_n(signature_bytes->begin() + 2, 8, out.key_id.begin());
    std::copy_n(signature_bytes->begin() + 10, 64, out.signature.begin());
    // The comment is kept byte for byte after the prefix, untrimmed, because the global signature
    // covers exactly those bytes.
    if (!lines[2].starts_with(trusted_prefix))
        return make_error("the signature has no trusted comment");
    out.trusted_comment = std::string(lines[2].substr(trusted_prefix.size()));
    // The fourth line holds the 64-byte global signature alone, with no tag or key id.
    auto global = decode_base64(trim_ascii(lines[3]), nullptr);
    if (!global)
        return make_error("the signature's comment signature is not base64");
    if (global->size() != 64)
        return make_error("the signature's comment signature is incomplete");
    std::copy(global->begin(), global->end(), out.global_signature.begin());
    return out;
}

} // namespace

Result<MinisignKey> parse_minisign_key(std::string_view text) {
    // Valid UTF-8 is trimmed of Unicode white space, and anything else only of ASCII white space.
    std::string trimmed = is_valid_utf8(text) ? trim_unicode_whitespace(text) : std::string(trim_ascii(text));
    if (trimmed.empty())
        return make_error("the update key is empty");
    // The text is read first as a key line or key file; only when that fails is it read as base64
    // of a whole file.
    if (auto key = key_of_text(trimmed))
        return *key;
    // The base64 of a whole public-key file, possibly wrapped over several lines.
    if (auto decoded = decode_base64(trimmed, " \t\r\n"); decoded && is_text(*decoded)) {
        // The decoded bytes passed is_text, so they go through the same key-file rules as typed
        // text.
        std::string_view inner(reinterpret_cast<const char*>(decoded->data()), decoded->size());
        if (auto key = key_of_text(inner))
            return *key;
    }
    return make_error("the update key is not a Minisign public key");
}

Result<MinisignSignature> parse_minisign_signature(std::string_view text) {
    // Only ASCII trimming is applied. Text starting with the untrusted prefix is parsed directly,
    // and anything else is decoded as base64 of a signature file, skipping spaces, tabs and line
    // ends inside it.
    auto trimmed = trim_ascii(text);
    if (trimmed.empty())
        return make_error("the signature is empty");
    if (trimmed.starts_with(untrusted_prefix))
        return signature_of_text(trimmed);
    auto decoded = decode_base64(trimmed, " \t\r\n");
    if (!decoded)
        return make_error("the signature is neither a Minisign signature file nor base64");
    if (!is_text(*decoded))
        return make_error("the signature is not a Minisign signature file");
    return signature_of_text(
        std::string_view(reinterpret_cast<const char*>(decoded->data()), decoded->size()));
}

// Walks the bytes from last to first, so the little-endian number comes out with its most
// significant digit first, then drops leading zeros. Example: a first byte of 01 and seven zero
// bytes give "0000000000000001" and then "1"; all zero bytes give "0".
std::string key_id_text(const MinisignKeyId& id) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    for (auto it = id.rbegin(); it != id.rend(); ++it) {
        out += digits[*it >> 4];
        out += digits[*it & 0x0f];
    }
    auto first = out.find_first_not_of('0');
    return first == std::string::npos ? std::string("0") : out.substr(first);
}

// A signature naming another key is refused before any cryptography, and both ids appear in the
// message.
Status verify_minisign_comment(const MinisignKey& key, const MinisignSignature& signature) {
    initialize_sodium();
    if (signature.key_id != key.key_id)
        return make_error("the package was signed with another key (key id " + key_id_text(signature.key_id) +
                          ", expected " + key_id_text(key.key_id) + ")");
    // The signed message is the 64 signature bytes followed directly by the trusted comment's
    // bytes, so changing either makes the check fail.
    std::vector<std::uint8_t> signed_part(signature.signature.begin(), signature.signature.end());
    signed_part.insert(signed_part.end(), signature.trusted_comment.begin(), signature.trusted_comment.end());
    if (crypto_sign_verify_detached(signature.global_signature.data(), signed_part.data(), signed_part.size(),
                                    key.public_key.data()) != 0)
        return make_error("the signature's trusted comment does not verify with the update key");
    return {};
}

// Accepts only prehashed signatures, verifying the Ed25519 signature over the 64-byte digest
// itself; a legacy signature covers the data, so checking it against a digest could never match.
Status verify_minisign_digest(const MinisignKey& key, const MinisignSignature& signature,
                              std::span<const std::uint8_t, blake2b_512_bytes> digest) {
    initialize_sodium();
    if (!signature.prehashed)
        return make_error("a legacy signature covers the data, not its hash");
    if (signature.key_id != key.key_id)
        return make_error("the package was signed with another key");
    if (crypto_sign_verify_detached(signature.signature.data(), digest.data(), digest.size(),
                                    key.public_key.data()) != 0)
        return make_error("the package does not match its signature");
    return {};
}

// A prehashed signature is hashed here in one pass and handed to verify_minisign_digest. A legacy
// signature is verified over the data directly, so all of the data must be in memory.
Status verify_minisign_data(const MinisignKey& key, const MinisignSignature& signature,
                            std::span<const std::uint8_t> data) {
    initialize_sodium();
    if (signature.prehashed) {
        Blake2b512 hash;
        hash.update(data);
        auto digest = hash.finish();
        return verify_minisign_digest(key, signature, digest);
    }
    if (signature.key_id != key.key_id)
        return make_error("the package was signed with another key");
    if (crypto_sign_verify_detached(signature.signature.data(), data.data(), data.size(),
                                    key.public_key.data()) != 0)
        return make_error("the package does not match its signature");
    return {};
}

// Starts an unkeyed BLAKE2b hash with a 64-byte output inside the raw storage; the static_assert
// above guarantees the cast fits.
Blake2b512::Blake2b512() {
    initialize_sodium();
    crypto_generichash_init(reinterpret_cast<crypto_generichash_state*>(m_state.data()), nullptr, 0,
                            blake2b_512_bytes);
}

void Blake2b512::update(std::span<const std::uint8_t> bytes) {
    crypto_generichash_update(reinterpret_cast<crypto_generichash_state*>(m_state.data()), bytes.data(),
                              bytes.size());
}

// Produces the digest over every byte given to update since construction.
std::array<std::uint8_t, blake2b_512_bytes> Blake2b512::finish() {
    std::array<std::uint8_t, blake2b_512_bytes> out{};
    crypto_generichash_final(reinterpret_cast<crypto_generichash_state*>(m_state.data()), out.data(),
                             out.size());
    return out;
}

} // namespace velmara
