// Minisign keys and signatures: the readers never throw, what they take reads back the same from the
// forms the stock tool writes, and a signature made here for any trusted comment and data verifies
// while the same signature over other data does not. Input: a key text, a signature text, a trusted
// comment and data, 0x1F between them.

#include "fuzz_support.hpp"
#include "updates/minisign.hpp"
#include "updates/updater.hpp"

#include <sodium.h>

namespace {

using namespace velmara;

// sodium_base64_encoded_len counts the terminating NUL, so the buffer is one byte longer than the
// text; sodium_bin2base64 writes that NUL into the last slot and resize drops it. For example, 2
// bytes give 4 characters plus NUL, a length of 5, which is cut back to 4.
std::string base64(std::span<const std::uint8_t> bytes) {
    std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1);
    return out;
}

// The key line is one base64 text of the two bytes "Ed", the key id and then the public key bytes;
// parse_minisign_key must read it back below.
std::string key_line(const MinisignKey& key) {
    std::vector<std::uint8_t> bytes = {'E', 'd'};
    bytes.insert(bytes.end(), key.key_id.begin(), key.key_id.end());
    bytes.insert(bytes.end(), key.public_key.begin(), key.public_key.end());
    return base64(bytes);
}

// Line ends are CR LF, so that a comment that itself ends in CR keeps it.
std::string signature_file(const MinisignSignature& signature) {
    // The second byte is 'D' for a prehashed signature and 'd' otherwise; the key id and the
    // signature bytes follow it in one base64 text.
    std::vector<std::uint8_t> bytes = {'E', static_cast<std::uint8_t>(signature.prehashed ? 'D' : 'd')};
    bytes.insert(bytes.end(), signature.key_id.begin(), signature.key_id.end());
    bytes.insert(bytes.end(), signature.signature.begin(), signature.signature.end());
    // The four lines come in this order: untrusted comment, signature line, trusted comment,
    // global signature.
    return "untrusted comment: signature from minisign secret key\r\n" + base64(bytes) +
           "\r\ntrusted comment: " + signature.trusted_comment + "\r\n" + base64(signature.global_signature) +
           "\r\n";
}

// Compares each of the five fields that signature_file writes out.
bool same(const MinisignSignature& a, const MinisignSignature& b) {
    return a.prehashed == b.prehashed && a.key_id == b.key_id && a.signature == b.signature &&
           a.trusted_comment == b.trusted_comment && a.global_signature == b.global_signature;
}

// Holds a keypair made here with libsodium and a fixed key id of 1 to 8, so its signatures can be
// checked against signer.key.
struct Signer {
    MinisignKey key;
    std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> secret{};

    Signer() {
        // sodium_init has to succeed before keys are made; the run aborts if it fails.
        if (sodium_init() < 0)
            std::abort();
        crypto_sign_keypair(key.public_key.data(), secret.data());
        key.key_id = {1, 2, 3, 4, 5, 6, 7, 8};
    }

    MinisignSignature sign(std::string_view comment, std::span<const std::uint8_t> data) const {
        MinisignSignature out;
        out.key_id = key.key_id;
        out.trusted_comment = std::string(comment);
        // Only the BLAKE2b-512 digest of the data is signed, not the data itself.
        Blake2b512 hash;
        hash.update(data);
        auto digest = hash.finish();
        crypto_sign_detached(out.signature.data(), nullptr, digest.data(), digest.size(), secret.data());
        // The global signature covers the signature bytes followed by the comment, so a changed
        // comment no longer verifies.
        std::vector<std::uint8_t> global(out.signature.begin(), out.signature.end());
        global.insert(global.end(), comment.begin(), comment.end());
        crypto_sign_detached(out.global_signature.data(), nullptr, global.data(), global.size(),
                             secret.data());
        return out;
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The fields are split on 0x1F by default; the data is whatever is left, so it may itself
    // contain 0x1F.
    fuzz::Fields fields(fuzz::as_text(data, size));
    std::string_view key_text = fields.next();
    std::string_view signature_text = fields.next();
    std::string_view comment = fields.next();
    std::string_view signed_text = fields.rest();
    std::span<const std::uint8_t> signed_data(reinterpret_cast<const std::uint8_t*>(signed_text.data()),
                                              signed_text.size());

    auto key = parse_minisign_key(key_text);
    if (key) {
        std::string line = key_line(*key);
        std::string file =
            "untrusted comment: minisign public key " + key_id_text(key->key_id) + "\n" + line + "\n";
        // Three forms are tried: the bare line, the two-line file, and that whole file
        // base64-encoded. Each must give the same id and key.
        for (const std::string& form : {line, file, base64(to_bytes(file))}) {
            auto again = parse_minisign_key(form);
            VELMARA_FUZZ_CHECK(again.ok());
            VELMARA_FUZZ_CHECK(again->key_id == key->key_id && again->public_key == key->public_key);
        }
        std::string id = key_id_text(key->key_id);
        // The key id text must be 1 to 16 uppercase hexadecimal digits with no leading zero,
        // unless the text is a single "0".
        VELMARA_FUZZ_CHECK(!id.empty() && id.size() <= 16 && (id == "0" || id.front() != '0'));
        VELMARA_FUZZ_CHECK(id.find_first_not_of("0123456789ABCDEF") == std::string::npos);
        // A key the reader takes must also build an Updater, and every {{...}} placeholder must be
        // filled in its request address.
        auto updater =
            Updater::create(key_text, "https://feed.example/{{target}}/{{arch}}/{{current_version}}",
                            *parse_semver("0.4.0"), UpdaterOptions{});
        VELMARA_FUZZ_CHECK(updater.ok());
        VELMARA_FUZZ_CHECK(updater->request_address().find("{{") == std::string::npos);
    } else {
        // A key text the reader refuses must also make Updater::create fail.
        VELMARA_FUZZ_CHECK(
            !Updater::create(key_text, "https://feed.example/", *parse_semver("0.4.0"), {}).ok());
    }

    auto signature = parse_minisign_signature(signature_text);
    if (signature) {
        // Written back in file form with CR LF line ends, the signature must read the same.
        auto again = parse_minisign_signature(signature_file(*signature));
        VELMARA_FUZZ_CHECK(again.ok());
        VELMARA_FUZZ_CHECK(same(*again, *signature));
        // The results are ignored; only reaching the end without a crash is checked.
        if (key) {
            (void)verify_minisign_comment(*key, *signature);
            (void)verify_minisign_data(*key, *signature, signed_data);
        }
    }

    // A signature made for this comment and data, in the tool's file form.
    if (comment.find_first_of("\r\n") != std::string_view::npos)
        return 0;
    // This is reached only for a comment with no CR or LF, since a line break would split the
    // trusted comment line. Being static, the keypair is made once per process.
    static const Signer signer;
    auto made = parse_minisign_signature(signature_file(signer.sign(comment, signed_data)));
    VELMARA_FUZZ_CHECK(made.ok());
    VELMARA_FUZZ_CHECK(made->trusted_comment == comment);
    VELMARA_FUZZ_CHECK(verify_minisign_comment(signer.key, *made).ok());
    VELMARA_FUZZ_CHECK(verify_minisign_data(signer.key, *made, signed_data).ok());
    // One extra byte changes the digest, so the data signature must fail.
    std::vector<std::uint8_t> other(signed_data.begin(), signed_data.end());
    other.push_back(0);
    VELMARA_FUZZ_CHECK(!verify_minisign_data(signer.key, *made, other).ok());
    // A parsed key whose id differs from the signer's must not verify the comment.
    if (key && key->key_id != signer.key.key_id)
        VELMARA_FUZZ_CHECK(!verify_minisign_comment(*key, *made).ok());
    return 0;
}
