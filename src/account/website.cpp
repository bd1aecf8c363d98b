#include "account/website.hpp"

#include "common/json_reader.hpp"
#include "shell/generated_config.hpp"

#include <charconv>
#include <curl/curl.h>
#include <mutex>

namespace velmara {

namespace {

// Deeper website JSON would only serve to exhaust the stack of whoever writes it out again.
constexpr int max_json_depth = 512;

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c + 32);
    return out;
}

std::string_view trim_blanks(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

bool is_http_token_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '-' || c == '.';
}

void initialize_curl() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct CurlDeleter {
    void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};

struct ListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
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
            if (transfer->block_status >= 200) {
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

// Header lines go out as the caller wrote them; a line break would let a value add headers of its
// own, so such a line is refused.
bool is_sendable_header(std::string_view line) {
    for (char c : line)
        if (c == '\r' || c == '\n' || c == '\0')
            return false;
    return true;
}

std::string curl_error_text(CURLcode code, const char* buffer) {
    if (buffer[0] != '\0')
        return buffer;
    return curl_easy_strerror(code);
}

} // namespace

struct HttpClient::Handle {
    std::unique_ptr<CURL, CurlDeleter> curl;
};

std::string http_user_agent() {
    return "Velmara-desktop/" + std::string(product_version);
}

bool is_valid_proxy_address(std::string_view value) {
    if (value.empty())
        return false;
    for (unsigned char c : value)
        if (c <= 0x20 || c >= 0x7f)
            return false;
    std::string_view rest = value;
    if (auto marker = value.find("://"); marker != std::string_view::npos) {
        auto scheme = ascii_lower(value.substr(0, marker));
        if (scheme != "http" && scheme != "https" && scheme != "socks4" && scheme != "socks4a" &&
            scheme != "socks5" && scheme != "socks5h")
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
        if (!is_http_token_char(c) && c != '_' && c != '[' && c != ']')
            return false;
    return true;
}

ProxySettings proxy_settings(const Environment& env) {
    ProxySettings settings;
    for (const char* name :
         {"ALL_PROXY", "all_proxy", "HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy"}) {
        auto value = env(name);
        if (value && is_valid_proxy_address(*value)) {
            settings.proxy = *value;
            break;
        }
    }
    for (const char* name : {"NO_PROXY", "no_proxy"}) {
        if (auto value = env(name)) {
            settings.no_proxy = *value;
            break;
        }
    }
    return settings;
}

std::optional<std::string> HttpReply::header(std::string_view lower_name) const {
    for (const auto& [name, value] : headers)
        if (name == lower_name)
            return value;
    return std::nullopt;
}

HttpClient::HttpClient(std::unique_ptr<Handle> handle, std::chrono::milliseconds timeout)
    : m_handle(std::move(handle)), m_timeout(timeout) {}
HttpClient::HttpClient(HttpClient&&) noexcept = default;
HttpClient& HttpClient::operator=(HttpClient&&) noexcept = default;
HttpClient::~HttpClient() = default;

Result<HttpClient> http_agent(std::chrono::milliseconds timeout) {
    initialize_curl();
    auto handle = std::make_unique<HttpClient::Handle>();
    handle->curl.reset(curl_easy_init());
    if (!handle->curl)
        return make_error("the HTTP client could not be made");
    return HttpClient(std::move(handle), timeout);
}

Result<HttpReply> HttpClient::send(const HttpRequest& request, std::size_t body_limit) {
    CURL* curl = m_handle->curl.get();
    // A reset keeps the connections of earlier calls for the polls of one sign-in.
    curl_easy_reset(curl);

    HeaderList headers;
    for (const auto& line : request.headers)
        if (!is_sendable_header(line))
            return make_error("a request header holds a line break");
    // "Expect:" keeps libcurl from waiting for a "100 Continue" before it sends a larger body.
    std::vector<std::string> lines = request.headers;
    lines.emplace_back("Expect:");
    for (const auto& line : lines) {
        curl_slist* list = curl_slist_append(headers.get(), line.c_str());
        if (!list)
            return make_error("out of memory");
        // The list grows in place once it has a head; the first append makes the head.
        if (!headers)
            headers.reset(list);
    }

    Transfer transfer;
    transfer.limit = body_limit;
    char error_buffer[CURL_ERROR_SIZE] = {};
    auto proxy = proxy_settings();
    std::string agent = http_user_agent();

    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_buffer);
    curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(curl, CURLOPT_USERAGENT, agent.c_str());
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(m_timeout.count()));
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    // The website's addresses go out exactly as built: nothing is normalised on the way.
    curl_easy_setopt(curl, CURLOPT_PATH_AS_IS, 1L);
    // An empty proxy text turns libcurl's own reading of the environment off, so the order above
    // decides.
    curl_easy_setopt(curl, CURLOPT_PROXY, proxy.proxy ? proxy.proxy->c_str() : "");
    curl_easy_setopt(curl, CURLOPT_NOPROXY, proxy.no_proxy ? proxy.no_proxy->c_str() : "");
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
    // A proxy's answer to CONNECT is not the website's.
    curl_easy_setopt(curl, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
    if (request.method == "POST") {
        // A non-null pointer even for an empty body, or libcurl would read the body from stdin.
        static const char empty[1] = {};
        curl_easy_setopt(curl, CURLOPT_POST, 1L);
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.empty() ? empty : request.body.data());
    } else if (request.method == "GET") {
        curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    } else {
        return make_error("the method " + request.method + " is not sent");
    }

    CURLcode code = curl_easy_perform(curl);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
    // An answer too long to keep is still the website's answer; a body cut off or timed out, or a
    // proxy that accepted the tunnel and then failed, is a failure to receive.
    const bool over_long = transfer.too_long && transfer.headers_done;
    if (code != CURLE_OK && !over_long)
        return make_error(curl_error_text(code, error_buffer));
    transfer.reply.status = transfer.block_status;
    if (code != CURLE_OK)
        transfer.reply.body_error = "the answer is longer than " + std::to_string(body_limit) + " bytes";
    return std::move(transfer.reply);
}

Json parse_website_json(std::string_view text) {
    // The outermost value counts as one level here.
    return parse_json_bounded(text, max_json_depth + 1).value_or(nullptr);
}

Json read_json_body(const HttpReply& reply) {
    if (reply.body_error || reply.body.size() > json_body_limit)
        return nullptr;
    return parse_website_json(reply.body);
}

const Json& json_member(const Json& value, std::string_view key) {
    static const Json null_value = nullptr;
    if (!value.is_object())
        return null_value;
    auto it = value.find(std::string(key));
    return it == value.end() ? null_value : *it;
}

std::optional<std::uint64_t> non_negative_integer(const Json& value) {
    if (value.is_number_unsigned())
        return value.get<std::uint64_t>();
    if (value.is_number_integer() && value.get<std::int64_t>() >= 0)
        return static_cast<std::uint64_t>(value.get<std::int64_t>());
    return std::nullopt;
}

std::string bearer_header(const std::string& token) {
    return "Authorization: Bearer " + token;
}

Result<Json> fetch_me(const std::string& base, const std::string& token, std::chrono::milliseconds timeout) {
    auto client = http_agent(timeout);
    if (!client)
        return std::move(client).take_error();
    HttpRequest request;
    request.url = base + "/api/v1/me";
    request.headers = {bearer_header(token)};
    auto reply = client->send(request, json_body_limit);
    if (!reply)
        return std::move(reply).take_error();
    if (reply->status != 200)
        return make_error(std::to_string(reply->status));
    Json body = read_json_body(*reply);
    const Json& user = json_member(json_member(body, "data"), "user");
    Json me = Json::object();
    me["email"] = json_member(user, "email");
    me["name"] = json_member(user, "name");
    return me;
}

bool revoke_session(const std::string& base, const std::string& token, std::chrono::milliseconds timeout) {
    auto client = http_agent(timeout);
    if (!client)
        return false;
    HttpRequest request;
    request.method = "POST";
    request.url = base + "/api/v1/logout";
    // An empty body carries no type; "Content-Type:" keeps libcurl from adding a form type.
    request.headers = {bearer_header(token), "Content-Type:"};
    auto reply = client->send(request, json_body_limit);
    if (!reply)
        return false;
    return reply->status < 300 || reply->status == 401;
}

std::optional<std::string> load_token(CredentialStore& store, const Account& account) {
    auto secret = store.read(account.service(), account.host());
    if (!secret || !secret->has_value())
        return std::nullopt;
    const std::string& value = **secret;
    if (value.size() < user_token_prefix.size() ||
        value.compare(0, user_token_prefix.size(), user_token_prefix) != 0)
        return std::nullopt;
    return value;
}

Status store_token(CredentialStore& store, const Account& account, const std::string& token) {
    auto stored = store.store(account.service(), account.host(), token);
    if (stored)
        return {};
    if (stored.error().kind == ErrorKind::no_credential_store)
        return stored;
    return make_error("credential store: " + stored.error().text());
}

void delete_token(CredentialStore& store, const Account& account) {
    (void)store.remove(account.service(), account.host());
}

} // namespace velmara
