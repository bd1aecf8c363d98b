#include "common/http_client.hpp"

#include "common/proxy_env.hpp"
#include "common/shared_library.hpp"
#include "common/text.hpp"

#include <charconv>
#include <curl/curl.h>
#include <mutex>

namespace velmara {

namespace {

std::string_view trim_blanks(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

// libcurl's functions, from the library opened on the first request (see shared_library.hpp).
struct Curl {
    decltype(&curl_global_init) global_init = nullptr;
    decltype(&curl_easy_init) easy_init = nullptr;
    decltype(&curl_easy_cleanup) easy_cleanup = nullptr;
    decltype(&curl_easy_reset) easy_reset = nullptr;
    decltype(&curl_easy_setopt) easy_setopt = nullptr;
    decltype(&curl_easy_perform) easy_perform = nullptr;
    decltype(&curl_easy_getinfo) easy_getinfo = nullptr;
    decltype(&curl_easy_strerror) easy_strerror = nullptr;
    decltype(&curl_slist_append) slist_append = nullptr;
    decltype(&curl_slist_free_all) slist_free_all = nullptr;
    decltype(&curl_url) url = nullptr;
    decltype(&curl_url_cleanup) url_cleanup = nullptr;
    decltype(&curl_url_set) url_set = nullptr;
    decltype(&curl_url_get) url_get = nullptr;
    decltype(&curl_free) free = nullptr;
};

Result<Curl> load_curl() {
    auto library = SharedLibrary::open("libcurl.so.4");
    if (!library)
        return std::move(library).take_error();
    Curl curl;
    for (const auto& status :
         {library->bind("curl_global_init", curl.global_init),
          library->bind("curl_easy_init", curl.easy_init),
          library->bind("curl_easy_cleanup", curl.easy_cleanup),
          library->bind("curl_easy_reset", curl.easy_reset),
          library->bind("curl_easy_setopt", curl.easy_setopt),
          library->bind("curl_easy_perform", curl.easy_perform),
          library->bind("curl_easy_getinfo", curl.easy_getinfo),
          library->bind("curl_easy_strerror", curl.easy_strerror),
          library->bind("curl_slist_append", curl.slist_append),
          library->bind("curl_slist_free_all", curl.slist_free_all), library->bind("curl_url", curl.url),
          library->bind("curl_url_cleanup", curl.url_cleanup), library->bind("curl_url_set", curl.url_set),
          library->bind("curl_url_get", curl.url_get), library->bind("curl_free", curl.free)})
        if (!status)
            return status.error();
    // Once, before any handle, as libcurl asks.
    if (CURLcode code = curl.global_init(CURL_GLOBAL_DEFAULT); code != CURLE_OK)
        return make_error(std::string("libcurl could not start: ") + curl.easy_strerror(code));
    return curl;
}

Result<const Curl*> curl_library() {
    static LazyTable<Curl> table(load_curl);
    return table.get();
}

// Only where a handle exists, which means the library was loaded.
const Curl& loaded_curl() {
    return *curl_library().value();
}

struct CurlDeleter {
    void operator()(CURL* curl) const { loaded_curl().easy_cleanup(curl); }
};

struct ListDeleter {
    void operator()(curl_slist* list) const { loaded_curl().slist_free_all(list); }
};

using HeaderList = std::unique_ptr<curl_slist, ListDeleter>;

// What the callbacks of one transfer collect.
struct Transfer {
    HttpReply reply;
    std::size_t limit = 0;
    long block_status = 0;
    // The headers of a final (not 1xx) answer are complete.
    bool headers_done = false;
    bool too_long = false;
    // A buffered call refuses an announced length beyond the bound as soon as the headers end; a
    // streamed one leaves that to libcurl, which skips the bodies of redirects it follows.
    bool check_announced_length = true;
    // Set for a streamed call: takes each piece of a 2xx body, and nothing of any other.
    const BodySink* sink = nullptr;
    std::uint64_t received = 0;
    bool status_refused = false;
};

std::optional<long> status_of_line(std::string_view line) {
    auto space = line.find(' ');
    if (space == std::string_view::npos)
        return std::nullopt;
    auto code = line.substr(space + 1, 3);
    long value = 0;
    auto [end, ec] = std::from_chars(code.data(), code.data() + code.size(), value);
    if (ec != std::errc() || end != code.data() + code.size())
        return std::nullopt;
    return value;
}

// Returning a count other than the one given aborts the transfer. Nothing may throw into libcurl.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) noexcept {
    auto* transfer = static_cast<Transfer*>(user);
    std::size_t length = size * count;
    try {
        std::string_view line(data, length);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
            line.remove_suffix(1);
        if (line.rfind("HTTP/", 0) == 0) {
            // A new answer begins (after a 1xx or a proxy's CONNECT answer): only the last counts.
            transfer->reply.headers.clear();
            transfer->headers_done = false;
            transfer->block_status = status_of_line(line).value_or(0);
        } else if (line.empty()) {
            if (transfer->block_status >= 200 && transfer->check_announced_length) {
                transfer->headers_done = true;
                if (auto announced = transfer->reply.header("content-length")) {
                    std::uint64_t value = 0;
                    auto [end, ec] =
                        std::from_chars(announced->data(), announced->data() + announced->size(), value);
                    if (ec == std::errc() && end == announced->data() + announced->size() &&
                        value > transfer->limit) {
                        transfer->too_long = true;
                        return 0;
                    }
                }
            }
        } else if (line.front() == ' ' || line.front() == '\t') {
            if (!transfer->reply.headers.empty()) {
                auto& value = transfer->reply.headers.back().second;
                value += ' ';
                value += trim_blanks(line);
            }
        } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
            transfer->reply.headers.emplace_back(ascii_lower(line.substr(0, colon)),
                                                 std::string(trim_blanks(line.substr(colon + 1))));
        }
        return length;
    } catch (...) {
        return 0;
    }
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) noexcept {
    auto* transfer = static_cast<Transfer*>(user);
    std::size_t length = size * count;
    try {
        if (transfer->sink) {
            // Nobody reads the body of a refused answer.
            if (transfer->block_status < 200 || transfer->block_status > 299) {
                transfer->status_refused = true;
                return 0;
            }
            if (length > transfer->limit - transfer->received) {
                transfer->too_long = true;
                return 0;
            }
            transfer->received += length;
            if (!(*transfer->sink)(
                    std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(data), length)))
                return 0;
            return length;
        }
        if (length > transfer->limit - transfer->reply.body.size()) {
            transfer->too_long = true;
            return 0;
        }
        transfer->reply.body.append(data, length);
        return length;
    } catch (...) {
        return 0;
    }
}

std::string curl_error_text(CURLcode code, const char* buffer) {
    if (buffer[0] != '\0')
        return buffer;
    return loaded_curl().easy_strerror(code);
}

struct UrlDeleter {
    void operator()(CURLU* url) const { loaded_curl().url_cleanup(url); }
};

// Nothing when the text is not an absolute URL, or libcurl cannot be loaded to read it.
std::unique_ptr<CURLU, UrlDeleter> parse_url(const std::string& text) {
    auto loaded = curl_library();
    if (!loaded || text.find('\0') != std::string::npos)
        return nullptr;
    const Curl& curl = **loaded;
    std::unique_ptr<CURLU, UrlDeleter> url(curl.url());
    if (!url || curl.url_set(url.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
        return nullptr;
    return url;
}

} // namespace

struct HttpClient::Handle {
    std::unique_ptr<CURL, CurlDeleter> curl;
};

std::optional<std::string> HttpReply::header(std::string_view lower_name) const {
    for (const auto& [name, value] : headers)
        if (name == lower_name)
            return value;
    return std::nullopt;
}

HttpClient::HttpClient(std::unique_ptr<Handle> handle, HttpClientSettings settings)
    : m_handle(std::move(handle)), m_settings(std::move(settings)) {}
HttpClient::HttpClient(HttpClient&&) noexcept = default;
HttpClient& HttpClient::operator=(HttpClient&&) noexcept = default;
HttpClient::~HttpClient() = default;

Result<HttpClient> make_http_client(HttpClientSettings settings) {
    auto loaded = curl_library();
    if (!loaded)
        return make_error("the HTTP client could not be made: " + loaded.error().message);
    auto handle = std::make_unique<HttpClient::Handle>();
    handle->curl.reset((*loaded)->easy_init());
    if (!handle->curl)
        return make_error("the HTTP client could not be made");
    return HttpClient(std::move(handle), std::move(settings));
}

namespace {

CURLcode perform(CURL* handle, const HttpClientSettings& s, const HttpRequest& request, Transfer& transfer,
                 char* error_buffer, std::string& error) {
    const Curl& curl = loaded_curl();
    // A reset keeps the connections of earlier calls for the polls of one sign-in.
    curl.easy_reset(handle);

    HeaderList headers;
    // Header lines go out as the caller wrote them; a line break would let a value add headers of
    // its own, so such a line is refused.
    for (const auto& line : request.headers)
        if (!is_free_of_line_breaks_and_nul(line)) {
            error = "a request header holds a line break";
            return CURLE_BAD_FUNCTION_ARGUMENT;
        }
    // "Expect:" keeps libcurl from waiting for a "100 Continue" before it sends a larger body.
    std::vector<std::string> lines = request.headers;
    lines.emplace_back("Expect:");
    for (const auto& line : lines) {
        curl_slist* list = curl.slist_append(headers.get(), line.c_str());
        if (!list) {
            error = "out of memory";
            return CURLE_OUT_OF_MEMORY;
        }
        // The list grows in place once it has a head; the first append makes the head.
        if (!headers)
            headers.reset(list);
    }

    // One proxy rule for every request the shell makes: the first valid variable in the fixed order
    // of proxy_settings(), which the website's conversations are tested against. libcurl's own
    // reading of the environment differs by scheme (it never takes HTTP_PROXY, and prefers a scheme's
    // own variable to ALL_PROXY), so it is turned off.
    auto proxy = proxy_settings();
    const char* protocols = s.allow_http ? "http,https" : "https";

    curl.easy_setopt(handle, CURLOPT_ERRORBUFFER, error_buffer);
    curl.easy_setopt(handle, CURLOPT_URL, request.url.c_str());
    if (!s.user_agent.empty())
        curl.easy_setopt(handle, CURLOPT_USERAGENT, s.user_agent.c_str());
    // Worker threads must not meet libcurl's signal-based name-lookup time-outs.
    curl.easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl.easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(s.timeout.count()));
    curl.easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(s.connect_timeout.count()));
    curl.easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, s.stall_bytes_per_second);
    curl.easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, static_cast<long>(s.stall_time.count()));
    curl.easy_setopt(handle, CURLOPT_FOLLOWLOCATION, s.follow_redirects ? 1L : 0L);
    if (s.follow_redirects)
        curl.easy_setopt(handle, CURLOPT_MAXREDIRS, s.max_redirects);
    curl.easy_setopt(handle, CURLOPT_PROTOCOLS_STR, protocols);
    curl.easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
    curl.easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
    curl.easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
    // The system's certificates stay trusted through libcurl's CA folder, which this leaves as it is.
    if (!s.extra_ca_file.empty())
        curl.easy_setopt(handle, CURLOPT_CAINFO, s.extra_ca_file.c_str());
    if (s.path_as_is)
        curl.easy_setopt(handle, CURLOPT_PATH_AS_IS, 1L);
    // An empty proxy text turns libcurl's own reading of the environment off, so the order above
    // decides.
    curl.easy_setopt(handle, CURLOPT_PROXY, proxy.proxy ? proxy.proxy->c_str() : "");
    curl.easy_setopt(handle, CURLOPT_NOPROXY, proxy.no_proxy ? proxy.no_proxy->c_str() : "");
    curl.easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get());
    // A proxy's answer to CONNECT is not the server's.
    curl.easy_setopt(handle, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl.easy_setopt(handle, CURLOPT_HEADERFUNCTION, on_header);
    curl.easy_setopt(handle, CURLOPT_HEADERDATA, &transfer);
    curl.easy_setopt(handle, CURLOPT_WRITEFUNCTION, on_body);
    curl.easy_setopt(handle, CURLOPT_WRITEDATA, &transfer);
    if (transfer.sink)
        curl.easy_setopt(handle, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(transfer.limit));
    if (request.method == "POST") {
        // A non-null pointer even for an empty body, or libcurl would read the body from stdin.
        static const char empty[1] = {};
        curl.easy_setopt(handle, CURLOPT_POST, 1L);
        curl.easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
        curl.easy_setopt(handle, CURLOPT_POSTFIELDS, request.body.empty() ? empty : request.body.data());
    } else if (request.method == "GET") {
        curl.easy_setopt(handle, CURLOPT_HTTPGET, 1L);
    } else {
        error = "the method " + request.method + " is not sent";
        return CURLE_BAD_FUNCTION_ARGUMENT;
    }

    CURLcode code = curl.easy_perform(handle);
    curl.easy_setopt(handle, CURLOPT_ERRORBUFFER, nullptr);
    if (code != CURLE_OK)
        error = curl_error_text(code, error_buffer);
    return code;
}

} // namespace

Result<HttpReply> HttpClient::send(const HttpRequest& request, std::size_t body_limit) {
    Transfer transfer;
    transfer.limit = body_limit;
    char error_buffer[CURL_ERROR_SIZE] = {};
    std::string error;
    CURLcode code = perform(m_handle->curl.get(), m_settings, request, transfer, error_buffer, error);
    // An answer too long to keep is still the server's answer; a body cut off or timed out, or a
    // proxy that accepted the tunnel and then failed, is a failure to receive.
    const bool over_long = transfer.too_long && transfer.headers_done;
    if (code != CURLE_OK && !over_long)
        return make_error(error);
    transfer.reply.status = transfer.block_status;
    if (code != CURLE_OK)
        transfer.reply.body_error = "the answer is longer than " + std::to_string(body_limit) + " bytes";
    return std::move(transfer.reply);
}

Result<long> HttpClient::stream(const HttpRequest& request, std::uint64_t max_bytes, const BodySink& sink) {
    Transfer transfer;
    transfer.limit = max_bytes;
    transfer.check_announced_length = false;
    transfer.sink = &sink;
    char error_buffer[CURL_ERROR_SIZE] = {};
    std::string error;
    CURLcode code = perform(m_handle->curl.get(), m_settings, request, transfer, error_buffer, error);
    long status = 0;
    loaded_curl().easy_getinfo(m_handle->curl.get(), CURLINFO_RESPONSE_CODE, &status);
    if (transfer.too_long || code == CURLE_FILESIZE_EXCEEDED)
        return make_error("the answer is larger than " + std::to_string(max_bytes) + " bytes");
    if (transfer.status_refused || code == CURLE_OK)
        return status;
    return make_error(error);
}

bool is_absolute_url(const std::string& text) {
    return parse_url(text) != nullptr;
}

std::optional<std::string> absolute_url_scheme(const std::string& text) {
    auto url = parse_url(text);
    if (!url)
        return std::nullopt;
    char* part = nullptr;
    const Curl& curl = loaded_curl();
    if (curl.url_get(url.get(), CURLUPART_SCHEME, &part, 0) != CURLUE_OK || !part)
        return std::nullopt;
    std::string scheme = ascii_lower(part);
    curl.free(part);
    return scheme;
}

} // namespace velmara
