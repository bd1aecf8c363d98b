/*
 * Answers a request on the platform's origin by looking its path up in the table of
 * brotli-compressed pages, expanding the match, and typing the answer from the path's suffix;
 * text_response builds the plain-text 404.
 */
#include "platform/gtk/embedded_site.hpp"

#include "common/brotli.hpp"

#include <string_view>

namespace velmara::gtk {

namespace {

std::string content_type_of(std::string_view path) {
    auto ends_with = [&](std::string_view suffix) {
        return path.size() >= suffix.size() && path.substr(path.size() - suffix.size()) == suffix;
    };
    if (ends_with(".html"))
        return "text/html; charset=utf-8";
    return "application/octet-stream";
}

SchemeResponse text_response(int status, std::string text) {
    return SchemeResponse{status, {{"Content-Type", "text/plain; charset=utf-8"}}, to_bytes(text)};
}

} // namespace

SchemeResponse serve_embedded_file(const std::map<std::string, Bytes>& files, const SchemeRequest& request) {
    auto it = files.find(request.path);
    if (it == files.end())
        return text_response(404, "Not found");
    auto expanded = brotli_decompress(it->second);
    if (!expanded)
        return SchemeResponse{500, {}, {}};
    SchemeResponse response;
    response.headers.emplace_back("Content-Type", content_type_of(request.path));
    // HEAD still expands the entry first, so a corrupt entry answers 500 to HEAD as well.
    if (request.method != "HEAD")
        response.body = std::move(expanded).value();
    return response;
}

} // namespace velmara::gtk
