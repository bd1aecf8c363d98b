#pragma once

// The updater's HTTP GET: bounded in time and size, so that a feed or package server that hangs
// or never stops sending cannot hold an update check for ever.

#include "common/http_client.hpp"
#include "platform/result.hpp"

#include <chrono>
#include <cstdint>
#include <string>

namespace velmara {

struct HttpSettings {
    // Shipped builds speak https only; plain http is for feeds on the loopback interface in tests.
    bool allow_http = false;
    std::chrono::seconds connect_timeout{30};
    // A transfer that moves less than stall_bytes_per_second for stall_time is given up.
    std::chrono::seconds stall_time{60};
    long stall_bytes_per_second = 1;
    // A release manifest is small; its whole request ends after this long.
    std::chrono::seconds manifest_time_limit{120};
    std::uint64_t max_manifest_bytes = 1024 * 1024;
    std::uint64_t max_package_bytes = std::uint64_t(1) << 30;
    long max_redirects = 5;
};

struct FetchLimits {
    std::uint64_t max_bytes = 0;
    // Zero: no limit on the whole request (the stall limit still applies).
    std::chrono::seconds time_limit{0};
};

struct FetchAnswer {
    long status = 0;
};

// Any thread. Fetches the address with the shell's HTTP client, following redirects. The body of an answer
// outside 200 to 299 is not read (the answer gives its status). Fails with libcurl's description when the
// request could not be made or was broken off (a sink that answered false included), and when the body
// exceeds the bound.
Result<FetchAnswer> http_get(const std::string& url, const HttpSettings& settings, const FetchLimits& limits,
                             const BodySink& sink);

} // namespace velmara
