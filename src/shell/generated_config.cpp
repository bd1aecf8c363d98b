/*
 * Assembles the application's fixed record from build-time constants and embedded assets: the
 * names, the version text, an icon when one is embedded, the parsed package version, and the
 * embedded file table built around the fallback page.
 */
#include "shell/generated_config.hpp"

#include "common/assets.hpp"
#include "platform/fail_fast.hpp"

namespace velmara {

std::map<std::string, Bytes> embedded_files() {
    auto page = assets::fallback_html_br();
    return {{"/index.html", Bytes(page.begin(), page.end())}};
}

GeneratedConfig generated_context(std::map<std::string, Bytes> embedded) {
    GeneratedConfig config;
    config.product_name = std::string(product_name);
    config.version_text = std::string(product_version);
    config.identifier = std::string(application_identifier);
    config.website_base = VELMARA_WEBSITE_BASE;

    auto icon = assets::icon_png();
    if (!icon.empty())
        config.default_icon_png = Bytes(icon.begin(), icon.end());

    auto version = parse_semver(config.version_text);
    // A built-in version text that does not parse stops the process.
    if (!version)
        fail_fast("the built-in version does not parse");
    config.package.name = config.product_name;
    config.package.version = *version;

    config.embedded_files = std::move(embedded);
    return config;
}

} // namespace velmara
