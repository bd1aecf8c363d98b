/*
 * Passes a page's request through to the website's user and sync API. vm_cloud_request reads the
 * method, path and content type from the invocation's headers and checks the path with
 * is_allowed_cloud_path. It then attaches the stored bearer token and sends the request through
 * the website client. The reply is packed by pack_cloud_answer together with the header object
 * from cloud_header_object. A 401 whose code marks the token as revoked deletes the stored token
 * and publishes a signed-out status, yet the reply still goes back to the page.
 */
#include "account/cloud.hpp"

#include "common/text.hpp"
#include "shell/command_args.hpp"

#include <array>
#include <map>

namespace velmara {

namespace {

// Codes in a 401 body that mean the stored token no longer works; a 401 with any other code leaves
// the token in place.
constexpr std::array<std::string_view, 4> revocation_codes = {"token_revoked", "token_expired",
                                                              "invalid_token", "account_inactive"};

constexpr std::array<std::string_view, 4> answer_headers = {"content-type", "retry-after", "x-velmara-sha256",
                                                            "x-velmara-version"};

// The text a JSON argument posts instead of raw bytes: nothing for null and for a value that cannot
// be written.
std::string json_post_body(const Json& value) {
    // A null payload posts an empty body, and so does a value whose dump() throws.
    if (value.is_null())
        return {};
    try {
        return value.dump();
    } catch (const Json::exception&) {
        return {};
    }
}

bool is_revocation(long status, const std::string& body) {
    if (status != 401)
        return false;
    Json answer = parse_website_json(body);
    const Json& code = json_member(answer, "code");
    if (!code.is_string())
        return false;
    for (auto known : revocation_codes)
        if (code.get_ref<const std::string&>() == known)
            return true;
    return false;
}

// Big-endian, so 500 (0x01F4) becomes the bytes 0x01 then 0xF4.
void put_u16(Bytes& out, std::uint16_t value) {
    out.push_back(static_cast<std::uint8_t>(value >> 8));
    out.push_back(static_cast<std::uint8_t>(value));
}

void put_u32(Bytes& out, std::uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<std::uint8_t>(value >> shift));
}

} // namespace

bool is_allowed_cloud_path(std::string_view path) {
    // Accepts exactly /api/v1/me, /api/v1/me followed by a query, or anything under /api/v1/sync/;
    // /api/v1/mex and /api/v1/me/x are refused.
    bool family =
        path == "/api/v1/me" || path.rfind("/api/v1/me?", 0) == 0 || path.rfind("/api/v1/sync/", 0) == 0;
    if (!family)
        return false;
    if (path.find("..") != std::string_view::npos)
        return false;
    if (path.find_first_of("#\\") != std::string_view::npos)
        return false;
    // Encoded dots, slashes and backslashes would let a server that decodes them walk out of the
    // sync API.
    auto lower = ascii_lower(path);
    for (std::string_view encoded : {"%2e", "%2f", "%5c"})
        if (lower.find(encoded) != std::string::npos)
            return false;
    // Rejects space, control characters and every non-ASCII byte, so only printable ASCII reaches
    // the URL.
    for (unsigned char c : path)
        if (c < 33 || c > 126)
            return false;
    return true;
}

std::string cloud_header_object(const HttpReply& reply) {
    // The std::map puts the kept header names in byte order, whatever their order in
    // answer_headers.
    std::map<std::string, std::string> kept;
    for (auto name : answer_headers) {
        auto value = reply.header(name);
        if (value && is_visible_ascii_or_tab(*value))
            kept.emplace(std::string(name), *value);
    }
    Json object = Json::object();
    for (const auto& [name, value] : kept)
        object[name] = value;
    return compact_json(object);
}

Bytes pack_cloud_answer(long status, std::string_view header_object, std::string_view body) {
    Bytes packed;
    packed.reserve(6 + header_object.size() + body.size());
    // The status is cut to 16 bits. The length prefix lets the reader split the header object from
    // the body, which runs to the end. For example, status 200 with a 30-byte header object and a
    // 100-byte body packs into 2 + 4 + 30 + 100 = 136 bytes.
    put_u16(packed, static_cast<std::uint16_t>(status));
    put_u32(packed, static_cast<std::uint32_t>(header_object.size()));
    packed.insert(packed.end(), header_object.begin(), header_object.end());
    packed.insert(packed.end(), body.begin(), body.end());
    return packed;
}

Error signed_out_error(const Account& account) {
    return make_error(ErrorKind::signed_out, "sign in to " + account.host() + " first");
}

Result<Bytes> vm_cloud_request(App& app, Account& account, const Invocation& request) {
    if (!account.enabled())
        return no_sign_in_error();
    // The method defaults to GET and is upper-cased, so "post" counts as POST.
    std::string method = ascii_upper(vm_header(request, "x-vm-method").value_or("GET"));
    auto path = vm_header(request, "x-vm-path");
    if (!path)
        return make_error("missing path");
    if (!is_allowed_cloud_path(*path))
        return make_error(ErrorKind::not_allowed, "only the sync API");
    // Checked before any request is built. load_token also rejects a value without the user token
    // prefix, so a malformed entry also answers signed_out.
    auto token = load_token(app.credentials(), account);
    if (!token)
        return signed_out_error(account);

    HttpRequest call;
    call.url = account.base() + *path;
    call.headers = {bearer_header(*token)};
    std::string json_body;
    if (method == "POST") {
        // Raw bytes are posted as they are; any other payload is taken as JSON and serialized into
        // json_body, which stays alive until the send.
        if (const auto* bytes = std::get_if<Bytes>(&request.payload)) {
            call.body = std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size());
        } else {
            json_body = json_post_body(std::get<Json>(request.payload));
            call.body = json_body;
        }
        auto type = vm_header(request, "x-vm-content-type").value_or("application/octet-stream");
        // "Name;" is libcurl's form for a header sent with an empty value; it drops a "Name: "
        // line whose value is only blanks, and a receiver trims those blanks anyway.
        const bool blank = type.find_first_not_of(" \t") == std::string::npos;
        call.headers.push_back(blank ? std::string("Content-Type;") : "Content-Type: " + type);
        call.method = "POST";
    } else if (method == "GET") {
        call.method = "GET";
    } else {
        // Any other method, such as PUT, fails before a client is made.
        return make_error("only GET and POST");
    }

    auto client = website_client(account.http_timeout());
    if (!client)
        return make_error(ErrorKind::network, client.error().text());
    auto reply = client->send(call, cloud_body_limit);
    if (!reply)
        return make_error(ErrorKind::network, reply.error().text());
    // A body that failed while being read counts as a network error, even though a status arrived.
    if (reply->body_error)
        return make_error(ErrorKind::network, *reply->body_error);

    if (is_revocation(reply->status, reply->body)) {
        delete_token(app.credentials(), account);
        publish_account_status(
            app, account,
            signed_out_status("revoked", "This computer was signed out on " + account.host() +
                                             ". Sign in again to use your cloud drawings; nothing "
                                             "on this computer was lost."));
    }
    return pack_cloud_answer(reply->status, cloud_header_object(*reply), reply->body);
}

} // namespace velmara
