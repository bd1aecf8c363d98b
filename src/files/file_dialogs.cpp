/*
 * Implements the dialog commands for a page. The page's opts are parsed into DialogOpts, turned
 * into a FileDialogSpec, and the dialog is shown on the blocking pool. Whatever is picked is added
 * to the grants before its path text is returned, and a cancel answers null. run_dialog is the
 * shared command body: it takes the calling window, the grants held in the app state and the
 * parsed opts, rejects bad opts, and otherwise answers with the chosen command's result.
 */
#include "files/file_dialogs.hpp"

#include "common/text.hpp"
#include "shell/answer.hpp"
#include "shell/command_args.hpp"

#include <exception>
#include <filesystem>
#include <string_view>
#include <utility>

namespace velmara {

namespace {

// Any exception caught by a command becomes an error result carrying its message.
Error failed_with(const std::exception& error) {
    return make_error(error.what());
}

Result<bool> read_bool(const Json& value) {
    // invalid_type_text builds the message naming what was expected and what was given.
    if (!value.is_boolean())
        return make_error(invalid_type_text(value, "a boolean"));
    return value.get<bool>();
}

Result<std::string> read_string(const Json& value) {
    if (!value.is_string())
        return make_error(invalid_type_text(value, "a string"));
    return value.get<std::string>();
}

// null is none; any other value must be a text.
Result<std::optional<std::string>> read_optional_string(const Json& value) {
    // null is read as "not set", so a page may pass null to leave title or defaultPath unset.
    if (value.is_null())
        return std::optional<std::string>();
    auto text = read_string(value);
    if (!text)
        return std::move(text).take_error();
    return std::optional<std::string>(std::move(*text));
}

Result<std::vector<std::string>> read_string_list(const Json& value) {
    if (!value.is_array())
        return make_error(invalid_type_text(value, "a sequence"));
    std::vector<std::string> list;
    for (const auto& item : value) {
        auto text = read_string(item);
        // The first item that is not a text ends the read with its error; no partial list is
        // returned.
        if (!text)
            return std::move(text).take_error();
        list.push_back(std::move(*text));
    }
    return list;
}

// The key order is the field order: index 0 is name, 1 is extensions.
constexpr std::string_view filter_keys[] = {"name", "extensions"};

Result<Filter> read_filter(const Json& value) {
    // Passing the key count makes both members required, which is why the fields below are
    // dereferenced without a null test.
    auto fields = record_fields(value, "Filter", filter_keys, std::size(filter_keys));
    if (!fields)
        return std::move(fields).take_error();
    auto name_text = read_string(*(*fields)[0]);
    if (!name_text)
        return std::move(name_text).take_error();
    auto extension_list = read_string_list(*(*fields)[1]);
    if (!extension_list)
        return std::move(extension_list).take_error();
    return Filter{std::move(*name_text), std::move(*extension_list)};
}

Result<std::vector<Filter>> read_filters(const Json& value) {
    if (!value.is_array())
        return make_error(invalid_type_text(value, "a sequence"));
    std::vector<Filter> filters;
    for (const auto& item : value) {
        auto filter = read_filter(item);
        if (!filter)
            return std::move(filter).take_error();
        filters.push_back(std::move(*filter));
    }
    return filters;
}

// Reads one member of the options into its field, in field order.
Status read_opts_field(std::size_t index, const Json& value, DialogOpts& opts) {
    // The index follows opts_keys: 0 multiple, 1 filters, 2 title, 3 defaultPath.
    switch (index) {
    case 0: {
        auto multiple = read_bool(value);
        if (!multiple)
            return std::move(multiple).take_error();
        opts.multiple = *multiple;
        return {};
    }
    case 1: {
        auto filters = read_filters(value);
        if (!filters)
            return std::move(filters).take_error();
        opts.filters = std::move(*filters);
        return {};
    }
    default: {
        auto text = read_optional_string(value);
        if (!text)
            return std::move(text).take_error();
        (index == 2 ? opts.title : opts.default_path) = std::move(*text);
        return {};
    }
    }
}

// This order must match the cases of read_opts_field.
constexpr std::string_view opts_keys[] = {"multiple", "filters", "title", "defaultPath"};

// The folder and the final name of a path text, trailing "/" passed over. "/a.txt" lies in "/".
struct PathParts {
    std::optional<std::filesystem::path> parent;
    std::optional<std::string> name;
};

PathParts split_path_text(std::string_view text) {
    PathParts parts;
    // Trailing slashes are cut first; a text of only slashes, or an empty one, gives neither a
    // folder nor a name.
    auto end = text.find_last_not_of('/');
    if (end == std::string_view::npos)
        return parts;
    text = text.substr(0, end + 1);
    auto slash = text.rfind('/');
    auto name = slash == std::string_view::npos ? text : text.substr(slash + 1);
    // "/a/.." gives no name, but its folder "/a" is still kept.
    if (name != "." && name != "..")
        parts.name = std::string(name);
    if (slash != std::string_view::npos) {
        auto folder = text.substr(0, slash);
        // Repeated slashes before the name go too: "/a//b" gives folder "/a" and name "b"; "b"
        // alone gives a name and no folder.
        auto folder_end = folder.find_last_not_of('/');
        parts.parent = std::filesystem::path(
            folder_end == std::string_view::npos ? std::string_view("/") : folder.substr(0, folder_end + 1));
    }
    return parts;
}

FileDialogSpec base_spec(FileDialogKind kind, const WindowPtr& caller, const DialogOpts& opts) {
    FileDialogSpec spec;
    spec.kind = kind;
    // The backend makes the dialog modal only while this window is still open.
    spec.owner = caller;
    // Only the cleaned filters reach the dialog; the start folder and suggested name stay unset
    // here and are filled in by the save dialog.
    spec.filters = dialog_filters(opts.filters);
    spec.title = opts.title;
    return spec;
}

// Waits on the blocking pool, so an open dialog holds no worker of the task runtime.
std::optional<DialogPicks> show(App& app, const FileDialogSpec& spec) {
    return app.tasks().run_blocking([&app, &spec] { return app.dialogs().pick(spec); });
}

// The picks that are local paths, in order; at most `limit` of the dialog's items are looked at.
std::vector<std::filesystem::path> local_paths(const DialogPicks& picks, std::size_t limit) {
    std::vector<std::filesystem::path> paths;
    // The limit counts items looked at, not paths kept: with limit 1, a first item that is not a
    // local path yields nothing.
    for (std::size_t i = 0; i < picks.size() && i < limit; ++i)
        if (picks[i] && !picks[i]->empty())
            paths.push_back(*picks[i]);
    return paths;
}

Json path_text(const std::filesystem::path& path) {
    // Bytes that are not UTF-8 are replaced, so the text can differ from the path on disk.
    return to_valid_utf8(path.native());
}

// The one chosen path of the save and folder dialogs, or nothing.
std::optional<std::filesystem::path> single_pick(const std::optional<DialogPicks>& picks) {
    if (!picks)
        return std::nullopt;
    auto paths = local_paths(*picks, 1);
    if (paths.empty())
        return std::nullopt;
    return std::move(paths.front());
}

Result<DialogOpts> opts_arg(const Invocation& invocation) {
    auto value = struct_arg(invocation, "opts", "DialogOpts");
    if (!value)
        return std::move(value).take_error();
    auto opts = parse_dialog_opts(**value);
    // parse_dialog_opts leaves out the framework prefix, so it is added here with the argument and
    // command names.
    if (!opts)
        return make_error(invalid_args_prefix("opts", invocation.command) + opts.error().text());
    return opts;
}

} // namespace

Result<DialogOpts> parse_dialog_opts(const Json& value) {
    try {
        // With 0 required members, absent ones come back as null pointers and are skipped, keeping
        // the defaults of DialogOpts.
        auto fields = record_fields(value, "DialogOpts", opts_keys, 0);
        if (!fields)
            return std::move(fields).take_error();
        DialogOpts opts;
        for (std::size_t index = 0; index < fields->size(); ++index)
            if (const Json* field = (*fields)[index])
                if (auto status = read_opts_field(index, *field, opts); !status)
                    return std::move(status).take_error();
        return opts;
    } catch (const std::exception& error) {
        return failed_with(error);
    }
}

std::vector<FileFilter> dialog_filters(const std::vector<Filter>& filters) {
    std::vector<FileFilter> offered;
    for (const auto& filter : filters) {
        FileFilter cleaned{filter.name, {}};
        for (const auto& extension : filter.extensions) {
            // Extensions "..png", "" and "." give "png" alone; the last two have no character
            // after their dots.
            auto start = extension.find_first_not_of('.');
            if (start != std::string::npos)
                cleaned.extensions.push_back(extension.substr(start));
        }
        if (!cleaned.extensions.empty())
            offered.push_back(std::move(cleaned));
    }
    return offered;
}

Result<Json> vm_open_dialog(App& app, const WindowPtr& caller, Grants& grants, const DialogOpts& opts) {
    try {
        auto spec =
            base_spec(opts.multiple ? FileDialogKind::open_files : FileDialogKind::open_file, caller, opts);
        auto picks = show(app, spec);
        if (!picks || picks->empty())
            return Json(nullptr);
        // A dialog that returns items but no local path answers an empty array, not null.
        auto paths = local_paths(*picks, opts.multiple ? picks->size() : 1);
        // Granted before the answer, so the page may use the paths at once.
        for (const auto& path : paths)
            grant_picked_file(grants, path);
        Json list = Json::array();
        for (const auto& path : paths)
            list.push_back(path_text(path));
        return list;
    } catch (const std::exception& error) {
        return failed_with(error);
    }
}

Result<Json> vm_save_dialog(App& app, const WindowPtr& caller, Grants& grants, const DialogOpts& opts) {
    try {
        auto spec = base_spec(FileDialogKind::save_file, caller, opts);
        // A text with a NUL would reach the dialog cut short, as another name than the page gave.
        if (opts.default_path && !opts.default_path->empty() &&
            opts.default_path->find('\0') == std::string::npos) {
            const std::string& suggested = *opts.default_path;
            auto parts = split_path_text(suggested);
            // Only a granted path may steer the dialog into its folder; its name is offered either way.
            if (parts.parent && suggested.front() == '/' && is_granted(grants, suggested))
                spec.start_folder = std::move(parts.parent);
            // The name may be empty, as for "/a/..", and then no name is suggested.
            spec.suggested_name = std::move(parts.name);
        }
        auto chosen = single_pick(show(app, spec));
        if (!chosen)
            return Json(nullptr);
        // The file only: saving a sheet set opens none of its folder.
        grant_file(grants, *chosen);
        return path_text(*chosen);
    } catch (const std::exception& error) {
        return failed_with(error);
    }
}

Result<Json> vm_open_folder_dialog(App& app, const WindowPtr& caller, Grants& grants,
                                   const DialogOpts& opts) {
    try {
        auto chosen = single_pick(show(app, base_spec(FileDialogKind::pick_folder, caller, opts)));
        if (!chosen)
            return Json(nullptr);
        // A folder grant admits the folder and every path beneath it.
        grant_dir(grants, *chosen);
        return path_text(*chosen);
    } catch (const std::exception& error) {
        return failed_with(error);
    }
}

namespace {

using DialogCommand = Result<Json> (*)(App&, const WindowPtr&, Grants&, const DialogOpts&);

void run_dialog(App& app, Invocation& invocation, DialogCommand command) {
    const WindowPtr& caller = invocation.window;
    auto& grants = app.state().get<Grants>();
    auto opts = opts_arg(invocation);
    if (!opts) {
        // Bad opts are rejected before any dialog is shown.
        invocation.resolver.reject(opts.error());
        return;
    }
    answer(invocation, command(app, caller, grants, *opts));
}

} // namespace

void run_vm_open_dialog(App& app, Invocation& invocation) {
    // The three command bodies differ only in the command passed, each matching DialogCommand.
    run_dialog(app, invocation, vm_open_dialog);
}

void run_vm_save_dialog(App& app, Invocation& invocation) {
    run_dialog(app, invocation, vm_save_dialog);
}

void run_vm_open_folder_dialog(App& app, Invocation& invocation) {
    run_dialog(app, invocation, vm_open_folder_dialog);
}

} // namespace velmara
