/*
 * Decides whether a window that a page asked for opens, numbers the ones that do, and pulls them
 * back onto a monitor once built. open_popup_window either hands an external address away or
 * returns a PopupSpec. That spec's after_build hook calls keep_popup_on_screen, which uses the
 * same overlap test as app-window places.
 */
#include "windows/popup.hpp"

#include "protocol/url_policy.hpp"
#include "shell/window_labels.hpp"
#include "windows/window_factory.hpp"

#include <algorithm>
#include <atomic>

namespace velmara {

namespace {

// The counter is shared by all opener windows; fetch_add hands out each number once, so labels do
// not repeat during a run.
std::atomic<std::uint32_t> popup_counter{0};

constexpr std::int64_t min_visible_width = 64;
constexpr std::int64_t min_visible_height = 32;

// Overlap of two ranges in 64-bit: the page picks the numbers, and 32-bit sums overflow.
std::int64_t overlap(std::int64_t a_start, std::int64_t a_length, std::int64_t b_start,
                     std::int64_t b_length) {
    // Negative when the ranges do not meet. For a monitor at 0 of width 1920 and a window at 1900
    // of width 400: min(1920, 2300) - max(0, 1900) = 20, under 64, so not shown enough.
    return std::min(a_start + a_length, b_start + b_length) - std::max(a_start, b_start);
}

} // namespace

std::uint32_t peek_next_popup_number() {
    return popup_counter.load();
}

bool on_screen_for_popups_and_places(const std::vector<Monitor>& monitors, PhysicalPosition position,
                                     PhysicalSize size) {
    for (const auto& monitor : monitors) {
        auto across = overlap(monitor.position.x, monitor.size.width, position.x, size.width);
        auto down = overlap(monitor.position.y, monitor.size.height, position.y, size.height);
        if (across >= min_visible_width && down >= min_visible_height)
            return true;
    }
    return false;
}

void keep_popup_on_screen(App& app, Window& popup) {
    auto position = popup.outer_position();
    auto size = popup.outer_size();
    if (!position || !size)
        return;
    auto monitors = app.monitors();
    if (on_screen_for_popups_and_places(monitors, *position, *size))
        return;

    // The main window's monitor comes first, then the primary one; with neither known the popup
    // stays where it is.
    std::optional<Monitor> target;
    if (auto main = app.window(main_window_label))
        if (auto monitor = main->current_monitor(); monitor && *monitor)
            target = **monitor;
    if (!target)
        target = app.primary_monitor();
    if (!target)
        return;

    // The popup is shrunk to fit the monitor, then centred. An 800-wide popup on a monitor at
    // x=1920 of width 1920 lands at 1920 + (1920 - 800) / 2 = 2480.
    auto width = std::min(size->width, target->size.width);
    auto height = std::min(size->height, target->size.height);
    (void)popup.set_inner_size(
        Size{static_cast<double>(width), static_cast<double>(height), Units::physical});
    auto x = static_cast<std::int64_t>(target->position.x) +
             (static_cast<std::int64_t>(target->size.width) - width) / 2;
    auto y = static_cast<std::int64_t>(target->position.y) +
             (static_cast<std::int64_t>(target->size.height) - height) / 2;
    (void)popup.set_outer_position(Position{static_cast<double>(x), static_cast<double>(y), Units::physical});
}

std::optional<PopupSpec> open_popup_window(App& app, const std::string& opener_title,
                                           const NavigationRequest& request) {
    // window.open() and window.open('', name) ask for no address: the new window shows about:blank.
    if (!request.url.empty() && !is_internal_url(request.url)) {
        open_external(app, request);
        return std::nullopt;
    }
    // The first popup of a run is popup-0, since fetch_add returns the value before the increment.
    auto number = popup_counter.fetch_add(1);
    PopupSpec popup;
    popup.label = "popup-" + std::to_string(number);
    popup.title = opener_title;
    popup.on_document_title = sync_window_title;
    popup.on_download = [&app](Window& window, DownloadRequest& request) {
        return choose_download_destination(app, window, request);
    };
    popup.after_build = [&app](Window& window) { keep_popup_on_screen(app, window); };
    return popup;
}

} // namespace velmara
