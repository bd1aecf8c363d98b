#include "protocol/site.hpp"

#include "common/assets.hpp"
#include "common/fs.hpp"
#include "common/text.hpp"
#include "platform/app.hpp"
#include "platform/fail_fast.hpp"

#include <algorithm>
#include <memory>

namespace velmara {

namespace {

constexpr std::string_view sign_in_path = "/.shell/account.html";
constexpr std::string_view html_type = "text/html; charset=utf-8";
constexpr std::string_view plain_type = "text/plain; charset=utf-8";
constexpr std::string_view fallback_type = "application/octet-stream";

struct MimeEntry {
    std::string_view extension;
    std::string_view type;
};

constexpr MimeEntry mime_table[] = {
    {"html", html_type},
    {"htm", html_type},
    {"js", "text/javascript; charset=utf-8"},
    {"mjs", "text/javascript; charset=utf-8"},
    {"cjs", "text/javascript; charset=utf-8"},
    {"css", "text/css; charset=utf-8"},
    {"json", "application/json; charset=utf-8"},
    {"map", "application/json; charset=utf-8"},
    {"md", plain_type},
    {"txt", plain_type},
    {"svg", "image/svg+xml"},
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},
    {"webp", "image/webp"},
    {"ico", "image/x-icon"},
    {"woff", "font/woff"},
    {"woff2", "font/woff2"},
    {"ttf", "font/ttf"},
    {"otf", "font/otf"},
    {"wasm", "application/wasm"},
    {"xml", "application/xml"},
    {"xsd", "application/xml"},
    {"pdf", "application/pdf"},
    {"zip", "application/zip"},
};

bool is_folder(const std::filesystem::path& path) {
    std::error_code ec;
    return std::filesystem::is_directory(path, ec);
}

bool is_file(const std::filesystem::path& path) {
    std::error_code ec;
    return std::filesystem::is_regular_file(path, ec);
}

SchemeResponse serve(const Site& site, const SchemeRequest& request) {
    SchemeResponse response;
    response.headers = site.headers;

    std::string_view path(request.path);
    path = path.substr(0, path.find('?'));
    if (path.empty())
        path = "/";

    if (path == sign_in_path) {
        response.headers.emplace_back("Content-Type", html_type);
        auto page = assets::account_html();
        response.body.assign(page.begin(), page.end());
        return response;
    }

    auto file = resolve_site_path(site.root, path);
    if (!file) {
        response.status = 404;
        response.headers.emplace_back("Content-Type", plain_type);
        response.body = to_bytes("Not found");
        return response;
    }

    auto bytes = read_regular_file(*file);
    if (!bytes) {
        response.status = 500;
        return response;
    }
    response.headers.emplace_back("Content-Type", mime_type_for(*file));
    response.headers.emplace_back("X-Content-Type-Options", "nosniff");
    response.headers.emplace_back("Cache-Control", "no-cache");
    // A HEAD answer still reads the file, so that it fails exactly when the GET would.
    if (request.method != "HEAD")
        response.body = std::move(*bytes);
    return response;
}

// What a request's job needs; shared with the handler so that the handler can still answer when
// the job cannot be queued.
struct PendingRequest {
    SchemeRequest request;
    SchemeResponder responder;
};

void answer(SchemeResponder& responder, SchemeResponse response) noexcept {
    try {
        responder.respond(std::move(response));
    } catch (const std::exception&) {
        // The backend could not take the answer; nothing is left to answer with.
    }
}

void answer_request(App& app, PendingRequest& pending) noexcept {
    SchemeResponse response{500, {}, {}};
    try {
        auto site = app.state().try_get<Site>();
        if (!site)
            fail_fast("state not managed: Site");
        response = serve_site_request(*site, pending.request);
    } catch (const std::exception&) {
        // Only running out of memory gets here; the request is still answered.
    }
    answer(pending.responder, std::move(response));
}

} // namespace

Site make_site(std::filesystem::path root, const std::map<std::string, std::string>& extra_headers) {
    Site site;
    site.root = std::move(root);
    for (const auto& [name, value] : extra_headers) {
        // Such a header could never be put on an answer, so it is left out here once, and every
        // request is still answered with the valid ones in their order.
        if (!is_valid_http_header(name, value))
            continue;
        site.headers.emplace_back(name, value);
    }
    return site;
}

std::optional<std::filesystem::path> resolve_site_path(const std::filesystem::path& root,
                                                       std::string_view url_path) {
    try {
        auto decoded = percent_decode(url_path);
        if (!decoded || !is_valid_utf8(*decoded))
            return std::nullopt;
        std::string_view text(*decoded);
        text.remove_prefix(std::min(text.find_first_not_of('/'), text.size()));
        std::string relative(text);
        if (relative.empty() || relative.back() == '/')
            relative += "index.html";
        if (relative.find_first_of(std::string_view("\\:\0", 3)) != std::string::npos)
            return std::nullopt;

        std::filesystem::path joined = root;
        std::string_view rest(relative);
        bool first = true;
        while (!rest.empty()) {
            auto slash = rest.find('/');
            std::string_view part = rest.substr(0, slash);
            rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
            if (part.empty())
                continue;
            bool leading = first;
            first = false;
            if (part == ".") {
                // A leading "." is refused; elsewhere it names the folder it stands in.
                if (leading)
                    return std::nullopt;
                continue;
            }
            if (part == "..")
                return std::nullopt;
            joined /= part;
        }

        if (is_folder(joined))
            joined /= "index.html";
        if (!is_file(joined))
            return std::nullopt;
        return joined;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::string_view mime_type_for(const std::filesystem::path& file) {
    const std::string name = file.filename().native();
    auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0)
        return fallback_type;
    std::string_view extension = std::string_view(name).substr(dot + 1);
    if (!is_valid_utf8(extension))
        return fallback_type;
    for (const auto& entry : mime_table) {
        if (entry.extension.size() != extension.size())
            continue;
        if (ascii_iequals(extension, entry.extension))
            return entry.type;
    }
    return fallback_type;
}

SchemeResponse serve_site_request(const Site& site, const SchemeRequest& request) {
    try {
        return serve(site, request);
    } catch (const std::exception&) {
        // Only running out of memory gets here.
        return SchemeResponse{500, {}, {}};
    }
}

SchemeHandler site_scheme_handler() {
    return [](App& app, SchemeRequest request, SchemeResponder responder) {
        std::shared_ptr<PendingRequest> pending;
        try {
            pending = std::make_shared<PendingRequest>();
        } catch (const std::exception&) {
            answer(responder, SchemeResponse{500, {}, {}});
            return;
        }
        pending->request = std::move(request);
        pending->responder = std::move(responder);
        try {
            // The job looks the state up itself; the handler returns at once, so the event loop
            // never waits for a file.
            app.tasks().blocking().post([&app, pending] { answer_request(app, *pending); });
        } catch (const std::exception&) {
            // No memory to queue the job: the request is answered from here, and the event loop
            // keeps running.
            answer(pending->responder, SchemeResponse{500, {}, {}});
        }
    };
}

} // namespace velmara
