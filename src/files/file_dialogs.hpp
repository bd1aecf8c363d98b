#pragma once

// The commands that show the system's file and folder dialogs for a page and grant what the person
// picks, before the page hears of it.

#include "files/grants.hpp"
#include "platform/app.hpp"
#include "platform/dialogs.hpp"
#include "platform/result.hpp"

#include <optional>
#include <string>
#include <vector>

namespace velmara {

// One file-type choice as the page gives it.
struct Filter {
    std::string name;
    std::vector<std::string> extensions;

    bool operator==(const Filter&) const = default;
};

// The page's `opts`: every member optional, other members ignored.
struct DialogOpts {
    // Open dialog only.
    bool multiple = false;
    std::vector<Filter> filters;
    std::optional<std::string> title;
    // Save dialog only: the suggested file, and its folder when that is granted.
    std::optional<std::string> default_path;

    bool operator==(const DialogOpts&) const = default;
};

// Reads an object, or an array of up to four values in field order; a Filter is an object or an
// array of exactly two. The error is the reader's text, without the framework's prefix.
Result<DialogOpts> parse_dialog_opts(const Json& value);

// The filters the dialog offers: leading dots stripped, empty extensions dropped, and a filter left
// without extensions dropped whole.
std::vector<FileFilter> dialog_filters(const std::vector<Filter>& filters);

// null when cancelled, else an array of the picked paths (one when not `multiple`).
Result<Json> vm_open_dialog(App& app, const WindowPtr& caller, Grants& grants, const DialogOpts& opts);
// null when cancelled, else the chosen path.
Result<Json> vm_save_dialog(App& app, const WindowPtr& caller, Grants& grants, const DialogOpts& opts);
// null when cancelled, else the chosen folder.
Result<Json> vm_open_folder_dialog(App& app, const WindowPtr& caller, Grants& grants, const DialogOpts& opts);

// Command bodies: they take the calling window, the grants and `opts`, and answer through the
// invocation's resolver. All three run as tasks.
void run_vm_open_dialog(App& app, Invocation& invocation);
void run_vm_save_dialog(App& app, Invocation& invocation);
void run_vm_open_folder_dialog(App& app, Invocation& invocation);

} // namespace velmara
