#pragma once

// The velmara scheme's file server: maps a request path to a file of the application folder and
// answers with its bytes, or with the built-in sign-in page, or with 404 "Not found".

#include "platform/scheme.hpp"

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmara {

// Built once at setup; read-only afterwards, so the requests' jobs share it without a lock.
struct Site {
    std::filesystem::path root;
    // Extra response headers, in byte order of the names; every answer starts with them.
    std::vector<std::pair<std::string, std::string>> headers;
};

// Takes the headers in byte order of their names, leaving out those that are not valid HTTP
// headers.
Site make_site(std::filesystem::path root, const std::map<std::string, std::string>& extra_headers);

// The existing regular file under the root that the still percent-encoded URL path names (links
// followed), or nothing. Looks at the file system only.
std::optional<std::filesystem::path> resolve_site_path(const std::filesystem::path& root,
                                                       std::string_view url_path);

// The Content-Type of a file answer, from the extension of the file's name.
std::string_view mime_type_for(const std::filesystem::path& file);

// One answer of the file server.
SchemeResponse serve_site_request(const Site& site, const SchemeRequest& request);

// The velmara scheme's handler: answers each request from a job on the blocking pool.
SchemeHandler scheme_request_thread();

} // namespace velmara
