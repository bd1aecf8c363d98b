#pragma once

// What belongs to the application, and the addresses of shell pages.

#include <optional>
#include <string>
#include <string_view>

namespace velmara {

struct UrlParts {
    std::string scheme;              // lower-cased
    std::optional<std::string> host; // lower-cased, without user info and port; for special schemes
};

// The scheme and host of an absolute URL as a URL parser gives them; nothing when it has no scheme.
std::optional<UrlParts> parse_url_parts(std::string_view url);

// blob:, data:, about: and velmara://localhost are internal; every http(s) address is external.
bool is_internal_url(std::string_view url);

// The app origin's base address joined with a relative path of the shell's own ("index.html",
// "apps/<id>/index.html?…", ".shell/account.html").
std::string start_url(std::string_view relative_path);

// The schemes handed to the desktop's default handler: a file:, smb: or other address could start a
// local program there.
bool is_openable_external_url(std::string_view url);

} // namespace velmara
