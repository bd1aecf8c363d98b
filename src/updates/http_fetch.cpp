#include "updates/http_fetch.hpp"

#include <curl/curl.h>
#include <memory>
#include <mutex>

namespace velmara {

namespace {

void initialize_curl() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct CurlDeleter {
    void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};

struct UrlDeleter {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

struct Transfer {
    CURL* curl = nullptr;
    const BodySink* sink = nullptr;
    std::uint64_t max_bytes = 0;
    std::uint64_t received = 0;
    bool status_known = false;
    bool status_refused = false;
    bool too_large = false;
};

// Returning a count other than the one given breaks the transfer off. Nothing may throw into
// libcurl.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) noexcept {
    auto* transfer = static_cast<Transfer*>(user);
    std::size_t length = size * count;
    try {
        if (!transfer->status_known) {
            long status = 0;
            curl_easy_getinfo(transfer->curl, CURLINFO_RESPONSE_CODE, &status);
            transfer->status_known = true;
            transfer->status_refused = status < 200 || status > 299;
        }
        // Nobody reads the body of a refused answer.
        if (transfer->status_refused)
            return 0;
        if (length > transfer->max_bytes - transfer->received) {
            transfer->too_large = true;
            return 0;
        }
        transfer->received += length;
        if (!(*transfer->sink)(
                std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(data), length)))
            return 0;
        return length;
    } catch (...) {
        return 0;
    }
}

std::unique_ptr<CURLU, UrlDeleter> parse_url(const std::string& text) {
    initialize_curl();
    if (text.find('\0') != std::string::npos)
        return nullptr;
    std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
    if (!url || curl_url_set(url.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
        return nullptr;
    return url;
}

} // namespace

bool is_absolute_url(const std::string& text) {
    return parse_url(text) != nullptr;
}

std::optional<std::string> url_scheme(const std::string& text) {
    auto url = parse_url(text);
    if (!url)
        return std::nullopt;
    char* part = nullptr;
    if (curl_url_get(url.get(), CURLUPART_SCHEME, &part, 0) != CURLUE_OK || !part)
        return std::nullopt;
    std::string scheme(part);
    curl_free(part);
    for (auto& c : scheme)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c + 32);
    return scheme;
}

Result<FetchAnswer> http_get(const std::string& url, const HttpSettings& settings, const FetchLimits& limits,
                             const BodySink& sink) {
    initialize_curl();
    if (url.find('\0') != std::string::npos)
        return make_error("the address holds a NUL byte");
    std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
    if (!curl)
        return make_error("the HTTP client could not be set up");
    Transfer transfer;
    transfer.curl = curl.get();
    transfer.sink = &sink;
    transfer.max_bytes = limits.max_bytes;
    char error_text[CURL_ERROR_SIZE] = {};
    const char* protocols = settings.allow_http ? "http,https" : "https";

    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_text);
    // Worker threads must not meet libcurl's signal-based name-lookup time-outs.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, protocols);
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
#ifdef VELMARA_TEST_CA_FILE
    // A test build also trusts the authority of a feed on loopback. The system's certificates stay
    // trusted through libcurl's CA folder, which this leaves as it is.
    curl_easy_setopt(c, CURLOPT_CAINFO, VELMARA_TEST_CA_FILE);
#endif
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, settings.max_redirects);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(settings.connect_timeout.count() * 1000));
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, settings.stall_bytes_per_second);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(settings.stall_time.count()));
    if (limits.time_limit.count() > 0)
        curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.time_limit.count() * 1000));
    curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limits.max_bytes));
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);

    CURLcode code = curl_easy_perform(c);
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    if (transfer.too_large || code == CURLE_FILESIZE_EXCEEDED)
        return make_error("the answer is larger than " + std::to_string(limits.max_bytes) + " bytes");
    if (transfer.status_refused)
        return FetchAnswer{status};
    if (code != CURLE_OK)
        return make_error(error_text[0] ? std::string(error_text) : std::string(curl_easy_strerror(code)));
    return FetchAnswer{status};
}

} // namespace velmara
