/*
 * Wraps the shared HTTP client in a single bounded GET. It copies the updater's settings and the
 * call's limits into fresh client settings, makes a client for this one request, streams the body
 * to the sink up to the byte bound, and answers only the status.
 */
#include "updates/http_fetch.hpp"

#include <utility>

namespace velmara {

Result<FetchAnswer> http_get(const std::string& url, const HttpSettings& settings, const FetchLimits& limits,
                             const BodySink& sink) {
    if (url.find('\0') != std::string::npos)
        return make_error("the address holds a NUL byte");
    HttpClientSettings client_settings;
    client_settings.allow_http = settings.allow_http;
    client_settings.follow_redirects = true;
    client_settings.max_redirects = settings.max_redirects;
    client_settings.connect_timeout = settings.connect_timeout;
    client_settings.stall_bytes_per_second = settings.stall_bytes_per_second;
    client_settings.stall_time = settings.stall_time;
    client_settings.timeout = limits.time_limit;
#ifdef VELMARA_TEST_CA_FILE
    // A test build also trusts the authority of a feed on loopback.
    client_settings.extra_ca_file = VELMARA_TEST_CA_FILE;
#endif
    auto client = make_http_client(std::move(client_settings));
    if (!client)
        return make_error("the HTTP client could not be set up");
    HttpRequest request;
    request.url = url;
    // The body has already gone to the sink as it arrived, so only the status is kept.
    auto status = client->stream(request, limits.max_bytes, sink);
    if (!status)
        return std::move(status).take_error();
    return FetchAnswer{*status};
}

} // namespace velmara
