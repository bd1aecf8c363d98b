#pragma once

// Monitors as the platform describes them: GDK's geometry is in logical pixels, the platform's in
// physical ones (logical times the monitor's scale factor).

#include "platform/types.hpp"

#include <gtk/gtk.h>
#include <optional>
#include <vector>

namespace velmara::gtk {

Monitor describe_monitor(GdkDisplay* display, GdkMonitor* monitor);
std::vector<Monitor> list_monitors(GdkDisplay* display);
// The primary monitor, else the first one.
std::optional<Monitor> primary_monitor_of(GdkDisplay* display);

} // namespace velmara::gtk
