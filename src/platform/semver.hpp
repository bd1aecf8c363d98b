#pragma once

// Semantic versions: strict parsing and precedence.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmara {

struct SemVer {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::string pre_release; // dot-separated identifiers, empty when none
    std::string build;       // ignored for precedence

    std::string to_string() const;
};

// Strict semantic-version text (no leading "v", no leading zeros in numbers).
std::optional<SemVer> parse_semver(std::string_view text);
// Precedence of semantic versioning: negative, zero or positive.
int compare_semver(const SemVer& a, const SemVer& b);

} // namespace velmara
