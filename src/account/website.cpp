/*
 * Handles the shell's calls to the website, where each call builds its own client through
 * website_client, adds the bearer header, sends, and reads the answer. fetch_me cuts the JSON
 * answer down to an email and a name, while revoke_session reports only whether the logout was
 * confirmed.
 */
#include "account/website.hpp"

#include "shell/generated_config.hpp"

namespace velmara {

std::string http_user_agent() {
    return "Velmara-desktop/" + std::string(product_version);
}

Result<HttpClient> website_client(std::chrono::milliseconds timeout) {
    HttpClientSettings settings;
    settings.user_agent = http_user_agent();
    settings.timeout = timeout;
    // Stops libcurl from squashing dot segments in the path, so base plus the API path goes out
    // unchanged.
    settings.path_as_is = true;
    return make_http_client(std::move(settings));
}

std::string bearer_header(const std::string& token) {
    return "Authorization: Bearer " + token;
}

Result<Json> fetch_me(const std::string& base, const std::string& token, std::chrono::milliseconds timeout) {
    auto client = website_client(timeout);
    if (!client)
        return std::move(client).take_error();
    HttpRequest request;
    request.url = base + "/api/v1/me";
    request.headers = {bearer_header(token)};
    // A body over json_body_limit still returns a reply, but with body_error set, which
    // read_json_body turns into null.
    auto reply = client->send(request, json_body_limit);
    if (!reply)
        return std::move(reply).take_error();
    // Only 200 counts as success; a 401, for example, becomes the error text "401".
    if (reply->status != 200)
        return make_error(std::to_string(reply->status));
    Json body = read_json_body(*reply);
    // json_member gives null at any missing level, so an unparsed body or one without data.user
    // yields {"email": null, "name": null}, not an error.
    const Json& user = json_member(json_member(body, "data"), "user");
    Json me = Json::object();
    me["email"] = json_member(user, "email");
    me["name"] = json_member(user, "name");
    return me;
}

bool revoke_session(const std::string& base, const std::string& token, std::chrono::milliseconds timeout) {
    auto client = website_client(timeout);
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
    // A 204 gives true, and so does a 401 for a token that is already dead; a 302 or a 500 gives
    // false.
    return reply->status < 300 || reply->status == 401;
}

} // namespace velmara
