#pragma once

// The platform's own origin: it serves the pages built into the executable, which are stored
// brotli-compressed and expanded for each request.

#include "platform/scheme.hpp"

#include <map>
#include <string>

namespace velmara::gtk {

// 200 with the expanded page for a path in the table, 404 for any other path, 500 when the stored
// bytes cannot be expanded. A HEAD request gets the headers without the body.
SchemeResponse serve_embedded_file(const std::map<std::string, Bytes>& files, const SchemeRequest& request);

} // namespace velmara::gtk
