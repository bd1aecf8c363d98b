#pragma once

// Which proxy the environment names for the shell's HTTP requests.

#include "platform/paths.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace velmara {

// The proxy of the environment: the first of ALL_PROXY, all_proxy, HTTPS_PROXY, https_proxy,
// HTTP_PROXY, http_proxy that holds a valid proxy address, and the hosts of NO_PROXY or no_proxy
// that bypass it.
struct ProxySettings {
    std::optional<std::string> proxy;
    std::optional<std::string> no_proxy;
};
ProxySettings proxy_settings(const Environment& env = process_env);
bool is_valid_proxy_address(std::string_view value);

} // namespace velmara
