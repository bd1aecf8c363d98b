// shell.json: the reader takes any bytes without throwing, what it accepts reads back the same from
// the object form, and the pieces made from it (flags script, site headers, update settings) can
// always be made.

#include "fuzz_support.hpp"
#include "protocol/site.hpp"
#include "shell/shell_config.hpp"
#include "updates/updates.hpp"

namespace {

using namespace velmara;

// Writes every field under the name the reader takes; a missing account or missing updates becomes
// null.
Json object_form(const ShellConfig& cfg) {
    Json out = Json::object();
    out["app"] = cfg.app;
    out["name"] = cfg.name;
    out["version"] = cfg.version;
    Json headers = Json::object();
    for (const auto& [name, value] : cfg.headers)
        headers[name] = value;
    out["headers"] = std::move(headers);
    out["suite"] = cfg.suite;
    out["account"] = cfg.account ? Json(*cfg.account) : Json(nullptr);
    if (cfg.updates)
        out["updates"] = {{"endpoint", cfg.updates->endpoint},
                          {"pubkey", cfg.updates->pubkey},
                          {"auto", cfg.updates->automatic}};
    else
        out["updates"] = nullptr;
    return out;
}

// Holds the same seven values in position order: app, name, version, headers, suite, account,
// updates; updates is itself a three-element array.
Json array_form(const ShellConfig& cfg) {
    Json headers = Json::object();
    for (const auto& [name, value] : cfg.headers)
        headers[name] = value;
    Json updates = cfg.updates
                       ? Json::array({cfg.updates->endpoint, cfg.updates->pubkey, cfg.updates->automatic})
                       : Json(nullptr);
    return Json::array({cfg.app, cfg.name, cfg.version, headers, cfg.suite,
                        cfg.account ? Json(*cfg.account) : Json(nullptr), updates});
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto cfg = parse_shell_config(fuzz::as_text(data, size));
    if (!cfg)
        return 0;

    // Both forms, written compactly, must parse to a config equal to the one read from the input.
    for (const Json& form : {object_form(*cfg), array_form(*cfg)}) {
        auto again = parse_shell_config(fuzz::compact(form));
        VELMARA_FUZZ_CHECK(again.has_value());
        VELMARA_FUZZ_CHECK(*again == *cfg);
    }

    auto script = shell_flags_script(*cfg);
    // The script must open with the frozen flags object, and its account flag must match
    // sign_in_on.
    VELMARA_FUZZ_CHECK(script.starts_with("window.__vmShellFlags=Object.freeze({account:"));
    VELMARA_FUZZ_CHECK(script.find(sign_in_on(*cfg) ? "account:true" : "account:false") != std::string::npos);

    // The root folder does not exist; only the header filtering is looked at.
    Site site = make_site("/nonexistent-root", cfg->headers);
    // Headers may be dropped but never added. Those kept have non-empty names without colon,
    // space, tab or line breaks, and values without CR or LF.
    VELMARA_FUZZ_CHECK(site.headers.size() <= cfg->headers.size());
    for (const auto& [name, value] : site.headers) {
        VELMARA_FUZZ_CHECK(!name.empty());
        VELMARA_FUZZ_CHECK(name.find_first_of(":\r\n \t") == std::string::npos);
        VELMARA_FUZZ_CHECK(value.find_first_of("\r\n") == std::string::npos);
    }
    // Each name must be strictly greater than the one before it, so names are sorted with no
    // duplicates.
    for (std::size_t i = 1; i < site.headers.size(); ++i)
        VELMARA_FUZZ_CHECK(site.headers[i - 1].first < site.headers[i].first);

    // An update config is accepted only with an https endpoint, and it must come back unchanged.
    if (auto accepted = accept_update_config(cfg->updates)) {
        VELMARA_FUZZ_CHECK(accepted->endpoint.starts_with("https://"));
        VELMARA_FUZZ_CHECK(*accepted == *cfg->updates);
    }
    return 0;
}
