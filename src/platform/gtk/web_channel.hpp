#pragma once

// The UI process's side of the web process extension: where the extension is, what every web
// process is given when it starts, and the page calls that arrive as messages.

#include <filesystem>
#include <optional>
#include <string>

// Declared as WebKit declares it, so that this header needs no WebKit include path.
using WebKitWebView = struct _WebKitWebView;

namespace velmara::gtk {

// The file WebKit loads into each web process.
inline constexpr const char* extension_file_name = "libvelmara-web-extension.so";

// The extension's folder: under lib/ beside the installed executable's bin/, or in the build tree
// next to the executable. Nothing when neither holds the extension.
std::optional<std::filesystem::path> find_extension_dir(const std::filesystem::path& executable_dir);

// Main thread. Runs a push in the view's page: through the extension, which runs it only while the
// main frame shows a page of the app's origin, or, without the extension, evaluated as it is.
void run_in_page(WebKitWebView* view, const std::string& script, bool through_extension);

// Whether web processes can run in a bubblewrap sandbox on this machine; when they cannot, the
// reason.
std::optional<std::string> sandbox_unavailable_reason();

} // namespace velmara::gtk
