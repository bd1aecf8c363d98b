/*
 * Turns GDK monitors into the platform's Monitor values by scaling each monitor's logical geometry
 * by its integer scale factor. Listing and the primary lookup both go through describe_monitor,
 * and a null display yields no monitors.
 */
#include "platform/gtk/monitors.hpp"

#include <algorithm>
#include <cmath>
#include <string>

namespace velmara::gtk {

namespace {

// The monitor's place in the display's list, used only to name a monitor that reports no model; 0
// when it is not in the list.
int index_of(GdkDisplay* display, GdkMonitor* monitor) {
    int count = gdk_display_get_n_monitors(display);
    for (int i = 0; i < count; ++i)
        if (gdk_display_get_monitor(display, i) == monitor)
            return i;
    return 0;
}

} // namespace

Monitor describe_monitor(GdkDisplay* display, GdkMonitor* monitor) {
    Monitor out;
    // GTK 3 names no connector; the model is what it has, and a monitor without one gets a name
    // from its place in the display's list.
    const char* model = gdk_monitor_get_model(monitor);
    out.name = model && *model ? model : "monitor-" + std::to_string(index_of(display, monitor));
    GdkRectangle geometry;
    gdk_monitor_get_geometry(monitor, &geometry);
    int scale = gdk_monitor_get_scale_factor(monitor);
    out.scale_factor = scale;
    // Example: a 1920x1080 area at x 1920 on a monitor with scale 2 gives position 3840,0 and size
    // 3840x2160.
    out.position = {geometry.x * scale, geometry.y * scale};
    // A negative product is clamped to 0 before the unsigned cast, which would otherwise wrap to a
    // huge size.
    out.size = {static_cast<std::uint32_t>(std::max(0, geometry.width * scale)),
                static_cast<std::uint32_t>(std::max(0, geometry.height * scale))};
    return out;
}

std::vector<Monitor> list_monitors(GdkDisplay* display) {
    std::vector<Monitor> monitors;
    if (!display)
        return monitors;
    int count = gdk_display_get_n_monitors(display);
    for (int i = 0; i < count; ++i)
        if (GdkMonitor* monitor = gdk_display_get_monitor(display, i))
            monitors.push_back(describe_monitor(display, monitor));
    return monitors;
}

std::optional<Monitor> primary_monitor_of(GdkDisplay* display) {
    if (!display)
        return std::nullopt;
    GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
    if (!monitor && gdk_display_get_n_monitors(display) > 0)
        monitor = gdk_display_get_monitor(display, 0);
    // A display with no primary monitor and no monitors at all gives no result.
    if (!monitor)
        return std::nullopt;
    return describe_monitor(display, monitor);
}

} // namespace velmara::gtk
