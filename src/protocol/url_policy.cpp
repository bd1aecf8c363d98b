#include "protocol/url_policy.hpp"

#include "common/url_scheme.hpp"
#include "platform/app.hpp"
#include "platform/fail_fast.hpp"

namespace velmara {

namespace {

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c + 32);
    return out;
}

bool is_special(std::string_view scheme) {
    return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
           scheme == "file";
}

// A URL parser drops leading and trailing C0 controls and spaces and every tab and line break.
std::string strip_url_whitespace(std::string_view url) {
    std::size_t begin = 0;
    std::size_t end = url.size();
    while (begin < end && static_cast<unsigned char>(url[begin]) <= 0x20)
        ++begin;
    while (end > begin && static_cast<unsigned char>(url[end - 1]) <= 0x20)
        --end;
    std::string out;
    for (char c : url.substr(begin, end - begin))
        if (c != '\t' && c != '\n' && c != '\r')
            out.push_back(c);
    return out;
}

} // namespace

std::optional<UrlParts> parse_url_parts(std::string_view raw) {
    std::string url = strip_url_whitespace(raw);
    auto scheme = leading_scheme(url);
    if (!scheme)
        return std::nullopt;
    UrlParts parts;
    parts.scheme = std::move(*scheme);
    std::string_view rest = std::string_view(url).substr(parts.scheme.size() + 1);
    if (is_special(parts.scheme)) {
        // Special schemes take any mix of slashes and backslashes before the authority.
        while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\'))
            rest.remove_prefix(1);
    } else if (rest.substr(0, 2) == "//") {
        rest.remove_prefix(2);
    } else {
        return parts;
    }
    auto end = rest.find_first_of(is_special(parts.scheme) ? "/\\?#" : "/?#");
    std::string_view authority = rest.substr(0, end);
    if (auto at = authority.rfind('@'); at != std::string_view::npos)
        authority.remove_prefix(at + 1);
    std::string_view host = authority;
    if (!host.empty() && host.front() == '[') {
        auto close = host.find(']');
        host = host.substr(0, close == std::string_view::npos ? host.size() : close + 1);
    } else if (auto port = host.rfind(':'); port != std::string_view::npos) {
        host = host.substr(0, port);
    }
    parts.host = ascii_lower(host);
    return parts;
}

bool is_internal_url(std::string_view url) {
    auto parts = parse_url_parts(url);
    if (!parts)
        return false;
    const auto& scheme = parts->scheme;
    if (scheme == "blob" || scheme == "data" || scheme == "about")
        return true;
    // The app is only the velmara scheme's own host. http(s)://velmara.localhost is whatever local
    // server listens there, so it is as external as any other web address.
    return scheme == app_scheme && parts->host && *parts->host == "localhost";
}

std::string start_url(std::string_view relative_path) {
    // Only the shell's own relative paths come here; anything that would leave the base is a bug.
    if (relative_path.empty() || relative_path.front() == '/' || relative_path.front() == '\\' ||
        parse_url_parts(relative_path).has_value())
        fail_fast("start url");
    return std::string(app_origin) + "/" + std::string(relative_path);
}

bool is_openable_external_url(std::string_view url) {
    auto parts = parse_url_parts(url);
    if (!parts)
        return false;
    return parts->scheme == "http" || parts->scheme == "https" || parts->scheme == "mailto" ||
           parts->scheme == "tel";
}

} // namespace velmara
