// The release manifest and the version texts in it: the reader never throws, offers only a newer
// version with a package address and a signature, and versions read back the same once written.
// Input: the running version, the platform key and the body, 0x1F between them.

#include "fuzz_support.hpp"
#include "platform/semver.hpp"
#include "updates/updater.hpp"

namespace {

using namespace velmara;

void check_version_text(std::string_view text) {
    auto version = parse_semver(text);
    if (!version)
        return;
    auto again = parse_semver(version->to_string());
    VELMARA_FUZZ_CHECK(again.has_value());
    VELMARA_FUZZ_CHECK(again->to_string() == version->to_string());
    VELMARA_FUZZ_CHECK(compare_semver(*again, *version) == 0);
    VELMARA_FUZZ_CHECK(version->to_string() == text);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Fields fields(fuzz::as_text(data, size));
    std::string_view current_text = fields.next();
    std::string_view platform_key = fields.next();
    std::string_view body = fields.rest();
    check_version_text(current_text);

    SemVer current = parse_semver(current_text).value_or(*parse_semver("0.4.0"));
    if (platform_key.empty())
        platform_key = "linux-x86_64";
    auto release = parse_release_manifest(body, current, platform_key);
    if (!release) {
        VELMARA_FUZZ_CHECK(!release.error().text().empty());
        return 0;
    }
    if (!*release)
        return 0;
    const Release& offered = **release;
    VELMARA_FUZZ_CHECK(compare_semver(offered.version, current) > 0);
    VELMARA_FUZZ_CHECK(compare_semver(current, offered.version) < 0);
    VELMARA_FUZZ_CHECK(!offered.package_url.empty() && !offered.signature.empty());
    check_version_text(offered.version.to_string());

    // What the updater does with the entry before it downloads anything.
    if (auto signature = parse_minisign_signature(offered.signature))
        (void)trusted_comment_names_version(signature->trusted_comment, offered.version.to_string());
    VELMARA_FUZZ_CHECK(trusted_comment_names_version("timestamp:1\tversion " + offered.version.to_string(),
                                                     offered.version.to_string()));

    std::string filled = fill_placeholders(offered.package_url, {{"target", "linux"}, {"arch", "x86_64"}});
    VELMARA_FUZZ_CHECK(filled.find("{{target}}") == std::string::npos &&
                       filled.find("{{arch}}") == std::string::npos);
    VELMARA_FUZZ_CHECK(fill_placeholders(offered.package_url, {}) == offered.package_url);
    return 0;
}
