#pragma once

// The fixed record the application is built from: identity, the website base, the embedded files
// and the default window icon.

#include "platform/semver.hpp"
#include "platform/types.hpp"

#include <map>
#include <optional>
#include <string>

namespace velmara {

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
