#include "platform/gtk/page_rules.hpp"

#include "common/text.hpp"
#include "common/url_scheme.hpp"
#include "platform/app.hpp"

#include <array>

namespace velmara::gtk {

std::string run_unless_opened(std::string_view script) {
    // A block rather than a function keeps the script's var and function declarations global,
    // as they would be without the guard. The line breaks keep a trailing line comment from
    // swallowing the closing brace.
    std::string wrapped = "if (!window.opener) {\n";
    wrapped.append(script);
    wrapped.append("\n}\n");
    return wrapped;
}

namespace {

// Plain prefixes, free of characters that a regular expression would read otherwise.
const std::array<std::string, 4>& main_frame_prefixes() {
    static const std::array<std::string, 4> prefixes = {
        std::string(app_origin) + "/", "about:", "data:", "blob:" + std::string(app_origin) + "/"};
    return prefixes;
}

} // namespace

bool navigation_filter_lets_through(std::string_view url) {
    for (const auto& prefix : main_frame_prefixes())
        if (url.compare(0, prefix.size(), prefix) == 0)
            return true;
    return false;
}

std::string navigation_filter_rules() {
    std::string rules = R"([{"trigger":{"url-filter":".*","resource-type":["document"],)"
                        R"("load-context":["top-frame"]},"action":{"type":"block"}})";
    for (const auto& prefix : main_frame_prefixes()) {
        rules += R"(,{"trigger":{"url-filter":"^)";
        rules += prefix;
        rules += R"(","url-filter-is-case-sensitive":true},"action":{"type":"ignore-previous-rules"}})";
    }
    rules += "]";
    return rules;
}

namespace {

constexpr std::array<std::string_view, 8> builtin_loadable = {"http", "https", "file",       "data",
                                                              "blob", "about", "javascript", "resource"};

constexpr std::array<std::string_view, 10> reserved_schemes = {"http", "https", "ws",   "wss",  "ftp",
                                                               "file", "about", "blob", "data", "javascript"};

} // namespace

bool webkit_can_load(std::string_view url, const std::set<std::string, std::less<>>& registered) {
    auto scheme = leading_scheme(url);
    if (!scheme)
        return false;
    for (auto builtin : builtin_loadable)
        if (*scheme == builtin)
            return true;
    return registered.find(*scheme) != registered.end();
}

Status check_scheme_name(std::string_view scheme) {
    if (scheme.empty())
        return make_error("an empty scheme name cannot be registered");
    // A URL's scheme is compared lower-cased, so only a lower-case name could ever match.
    if (!is_scheme_name(scheme) || ascii_lower(scheme) != scheme)
        return make_error("the scheme name " + std::string(scheme) + " is not valid");
    for (auto reserved : reserved_schemes)
        if (scheme == reserved)
            return make_error("the scheme " + std::string(scheme) + " belongs to the web engine");
    return {};
}

PopupPlacement place_popup(const RequestedGeometry& requested, int opener_width, int opener_height,
                           std::pair<int, int> opener_position) {
    PopupPlacement placement;
    placement.width = requested.width > 0 ? requested.width : opener_width;
    placement.height = requested.height > 0 ? requested.height : opener_height;
    // A requested coordinate of 0 cannot be told from one that was not given; the window manager
    // then places the popup.
    if (requested.x != 0 || requested.y != 0)
        placement.position = std::pair{requested.x != 0 ? requested.x : opener_position.first,
                                       requested.y != 0 ? requested.y : opener_position.second};
    return placement;
}

} // namespace velmara::gtk
