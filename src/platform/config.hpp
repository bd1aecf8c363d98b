#pragma once

// The fixed record the application is built from: identity, the embedded fallback page, plug-in
// settings and the default window icon.

#include "platform/types.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>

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

struct PackageInfo {
    std::string name;
    SemVer version;
};

struct GeneratedConfig {
    std::string product_name;
    std::string version_text;
    std::string identifier;
    PackageInfo package;
    // Website base address of this build, "https://" and a host without a trailing slash.
    std::string website_base;
    // Path to brotli-compressed bytes, served on the platform's own origin.
    std::map<std::string, Bytes> embedded_files;
    // PNG bytes of the default window icon; nothing when it cannot be had.
    std::optional<Bytes> default_icon_png;
};

} // namespace velmara
