#pragma once

// The GTK 3 + WebKitGTK 4.1 backend of the platform layer.

#include "platform/app.hpp"

#include <memory>

namespace velmara::gtk {

// Main thread. Initialises GTK, the web context with its schemes, the default window icon and the
// plug-ins. The thread that calls it becomes the application's main thread.
Result<std::unique_ptr<App>> build_gtk_app(AppBuilder builder, GeneratedConfig config);

} // namespace velmara::gtk
