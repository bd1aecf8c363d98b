#pragma once

// The suite's app windows: the hub ("main") opens each app of "apps/<app>/" in a window of its own,
// lists and focuses them, and hears when one opens, closes or takes focus.

#include "files/grants.hpp"
#include "platform/app.hpp"
#include "windows/suite.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmara {

// The app id of the hub; no app window can use it.
inline constexpr std::string_view hub_app_id = "kestrum";

// The argument of vm_windows_open, as an object or as an array of one to three values in this
// order. The invocation arrives already parsed, and a member named twice has by then kept its
// last value, so a repeated key cannot be told apart here.
struct OpenArgs {
    std::string app;
    std::vector<std::string> paths;
    std::string search;
};

// The argument error after the framework's prefix ("missing field `app`", "invalid type: …").
Result<OpenArgs> parse_open_args(const Json& value);

// "main" is the hub; "app-<app>-<n>" with n a decimal unsigned 32-bit number (an optional leading
// "+" allowed) is an app window; every other label has no app id.
std::optional<std::string> app_of_label(std::string_view label);

// Un-minimizes and shows the window (failures ignored), then focuses it; only a failed focus is
// reported.
Status bring_to_front(Window& window);

// window.__vmDesktopWindows&&window.__vmDesktopWindows({"id":…,"type":…})
std::string hub_window_event_script(std::string_view type, std::string_view label);

// Sends the event to the hub when there is one; a failed evaluation is ignored.
void notify_hub_window_event(App& app, std::string_view type, std::string_view label);

// Opens the app's window for the hub and answers {"id": label}. Checks, in order: the edition, the
// caller, the app id, the app's index.html, the search text, the paths' grants; then the window
// gets its number, the paths are granted and queued for it, and it opens where the app last was.
Result<Json> vm_windows_open(App& app, const Window& caller, Suite& suite, Grants& grants,
                             const OpenArgs& args);

// [{"id","app","title","focused"}], the hub first, then app windows by label in byte order.
Result<Json> vm_windows_list(App& app, Suite& suite);

// Brings the hub or an app window to the front; "unknown window" for any other label.
Result<Json> vm_windows_focus(App& app, Suite& suite, const std::string& id);

// Brings the hub to the front; "no hub" without one.
Result<Json> vm_windows_focus_hub(App& app, Suite& suite);

// Command bodies: they take the parameters from the invocation and answer through its resolver.
// All run on the main thread; vm_windows_focus_hub inline.
void run_vm_windows_open(App& app, Invocation& invocation);
void run_vm_windows_list(App& app, Invocation& invocation);
void run_vm_windows_focus(App& app, Invocation& invocation);
void run_vm_windows_focus_hub(App& app, Invocation& invocation);

} // namespace velmara
