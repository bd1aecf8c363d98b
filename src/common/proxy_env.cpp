/*
 * Checks proxy addresses and picks the proxy and its exclusion list from environment variables.
 */
#include "common/proxy_env.hpp"

#include "common/text.hpp"
#include "platform/types.hpp"

namespace velmara {

namespace {

// Letters, digits and "+-.": what a host name is made of here, besides the few extra allowed below.
bool is_host_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '-' || c == '.';
}

} // namespace

bool is_valid_proxy_address(std::string_view value) {
    if (value.empty())
        return false;
    // Any space, control or non-ASCII byte fails the whole value.
    for (unsigned char c : value)
        if (c <= 0x20 || c >= 0x7f)
            return false;
    std::string_view rest = value;
    if (auto marker = value.find("://"); marker != std::string_view::npos) {
        auto scheme = value.substr(0, marker);
        bool known = false;
        for (std::string_view name : {"http", "https", "socks4", "socks4a", "socks5", "socks5h"})
            known = known || ascii_iequals(scheme, name);
        if (!known)
            return false;
        rest = value.substr(marker + 3);
    }
    if (auto at = rest.rfind('@'); at != std::string_view::npos)
        rest.remove_prefix(at + 1);
    auto host_end = rest.find_first_of(":/");
    std::string_view host = rest.substr(0, host_end);
    if (host.empty())
        return false;
    for (char c : host)
        if (!is_host_char(c) && c != '_' && c != '[' && c != ']')
            return false;
    return true;
}

ProxySettings proxy_settings(const Environment& env) {
    ProxySettings settings;
    // The first set variable holding a valid address wins, all-protocol before https before http,
    // upper case before lower; an invalid value is passed over for the next.
    for (const char* name :
         {"ALL_PROXY", "all_proxy", "HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy"}) {
        auto value = env(name);
        if (value && is_valid_proxy_address(*value)) {
            settings.proxy = *value;
            break;
        }
    }
    // The exclusion list is taken as set, without any check.
    for (const char* name : {"NO_PROXY", "no_proxy"}) {
        if (auto value = env(name)) {
            settings.no_proxy = *value;
            break;
        }
    }
    return settings;
}

} // namespace velmara
