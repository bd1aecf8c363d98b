/*
 * Implements the page commands through which the hub opens, lists and focuses the suite's app
 * windows. Each app window is labelled "app-<app>-<n>" from the suite's counter, and app_of_label
 * reverses that form, so listing and focusing handle only such labels and the hub's. Opening
 * checks the parsed OpenArgs, grants and queues the paths for the new label, restores the app's
 * last place, tracks the window's later events and tells the hub through a script evaluated in its
 * page. Argument parsing, opening and listing turn thrown exceptions into error answers.
 */
#include "windows/app_windows.hpp"

#include "platform/fail_fast.hpp"
#include "protocol/site.hpp"
#include "protocol/url_policy.hpp"
#include "shell/answer.hpp"
#include "shell/command_args.hpp"
#include "shell/window_labels.hpp"
#include "windows/places.hpp"
#include "windows/window_factory.hpp"

#include <algorithm>
#include <charconv>
#include <exception>

namespace velmara {

namespace {

// Used both to build labels and to parse them back, so both sides always agree.
constexpr std::string_view app_label_prefix = "app-";
constexpr std::size_t max_app_id_length = 32;
// The limit includes the leading '?'.
constexpr std::size_t max_search_length = 512;

// A non-string such as 5 fails with the framework's invalid-type text naming "a string".
Result<std::string> read_text(const Json& value) {
    if (!value.is_string())
        return make_error(invalid_type_text(value, "a string"));
    return value.get<std::string>();
}

Result<std::vector<std::string>> read_texts(const Json& value) {
    if (!value.is_array())
        return make_error(invalid_type_text(value, "a sequence"));
    std::vector<std::string> texts;
    // The first non-string item fails the whole list; no partial list is returned.
    for (const auto& item : value) {
        auto text = read_text(item);
        if (!text)
            return std::move(text).take_error();
        texts.push_back(std::move(*text));
    }
    return texts;
}

// Reads one field of OpenArgs, in field order.
Status read_field(std::size_t index, const Json& value, OpenArgs& args) {
    // Indices follow open_args_keys: 1 is paths, the only sequence, while 0 and 2 are app and
    // search, picked by the ternary below.
    if (index == 1) {
        auto paths = read_texts(value);
        if (!paths)
            return std::move(paths).take_error();
        args.paths = std::move(*paths);
        return {};
    }
    auto text = read_text(value);
    if (!text)
        return std::move(text).take_error();
    (index == 0 ? args.app : args.search) = std::move(*text);
    return {};
}

// The order must match read_field's indices; the 1 given to record_fields makes "app" the only
// required field.
constexpr std::string_view open_args_keys[] = {"app", "paths", "search"};

// Only lowercase ASCII letters and digits, so an id holds no '/', '.' or '-'; having no dash lets
// app_of_label's last-dash split recover it whole. The hub's own id is refused.
bool is_valid_app_id(std::string_view app) {
    if (app.empty() || app.size() > max_app_id_length || app == hub_app_id)
        return false;
    return std::all_of(app.begin(), app.end(),
                       [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); });
}

// Empty means no query; otherwise it starts with '?' and holds only printable ASCII other than '#'
// and '\\', because it is appended to the start URL as written. "?q=a" passes, "?q=a b" fails on
// the space (byte 32).
bool is_valid_search(std::string_view search) {
    if (search.empty())
        return true;
    if (search.size() > max_search_length || search.front() != '?')
        return false;
    return std::all_of(search.begin(), search.end(), [](char c) {
        auto byte = static_cast<unsigned char>(c);
        return byte >= 33 && byte <= 126 && c != '#' && c != '\\';
    });
}

// The decimal text of an unsigned 32-bit number, with an optional leading "+".
bool is_window_number(std::string_view text) {
    // from_chars refuses a leading '+', so one is stripped first; the digit check then refuses
    // "-1" and "++1", and from_chars fails on an out-of-range value such as 4294967296.
    if (!text.empty() && text.front() == '+')
        text.remove_prefix(1);
    if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return false;
    std::uint32_t number = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
    return error == std::errc() && end == text.data() + text.size();
}

// A page call without its window goes to fail_fast instead of being answered as an error.
const Window& caller_of(const Invocation& invocation) {
    if (!invocation.window)
        fail_fast("a page call without its calling window");
    return *invocation.window;
}

Suite& suite_of(App& app) {
    return app.state().get<Suite>();
}

Error failed_with(const std::exception& error) {
    return make_error(error.what());
}

// Every check comes before the counter advances or any grant is made, so a refused call changes
// nothing.
Result<Json> open_window(App& app, const Window& caller, Suite& suite, Grants& grants, const OpenArgs& args) {
    if (!suite.suite)
        return not_the_suite_error();
    // Only the hub's window may open apps; a call from an app window gets not_allowed.
    if (caller.label() != main_window_label)
        return make_error(ErrorKind::not_allowed, "only the hub opens windows");
    if (!is_valid_app_id(args.app))
        return make_error("unknown app");
    // An id that passes the byte check but has no index.html under the suite root is "unknown app
    // <id>".
    if (!resolve_site_path(suite.root, "/apps/" + args.app + "/index.html"))
        return make_error("unknown app " + args.app);
    if (!is_valid_search(args.search))
        return make_error("bad search");
    // Each path must already be granted; the first ungranted one is refused with its own text.
    for (const auto& path : args.paths)
        if (!is_granted(grants, std::filesystem::path(path)))
            return make_error(ErrorKind::not_allowed, path);

    // fetch_add gives concurrent opens distinct numbers: with the counter at 7 and app "notes" the
    // label is "app-notes-7". The number, the grants and the queued paths stay taken even if the
    // window then fails to build.
    std::string label =
        std::string(app_label_prefix) + args.app + "-" + std::to_string(suite.next_window.fetch_add(1));
    if (!args.paths.empty()) {
        for (const auto& path : args.paths)
            grant_picked_file(grants, std::filesystem::path(path));
        queue_paths(suite, label, args.paths);
    }

    // The search follows index.html directly, e.g. "apps/notes/index.html?x=1".
    auto url = start_url("apps/" + args.app + "/index.html" + args.search);
    auto monitors = app.monitors();
    std::optional<Place> place;
    {
        // The lock is held only for the lookup, not while the window is built.
        std::lock_guard lock(suite.places_mutex);
        if (auto it = suite.places.find(args.app); it != suite.places.end())
            place = visible_place(it->second, monitors);
    }

    auto spec = build_app_window(app, label, std::move(url), args.app);
    apply_place(spec, place);
    auto built = app.build_window(std::move(spec));
    if (!built)
        return std::move(built).take_error();

    (*built)->on_event([&app, &suite, label, app_id = args.app](Window& window, const WindowEvent& event) {
        // The handler holds app and suite by reference and the label and app id by copy, so both
        // must outlive the window.
        try {
            track_app_window(app, suite, label, app_id, window, event);
        } catch (const std::exception&) {
            // A window event has nobody to answer; the place stays as it was.
        }
    });
    notify_hub_window_event(app, "opened", label);

    Json answer = Json::object();
    answer["id"] = label;
    return answer;
}

} // namespace

Result<OpenArgs> parse_open_args(const Json& value) {
    try {
        // A null entry below is an absent optional field and keeps its default (no paths, empty
        // search); the first field of the wrong type ends parsing.
        auto fields = record_fields(value, "OpenArgs", open_args_keys, 1);
        if (!fields)
            return std::move(fields).take_error();
        OpenArgs args;
        for (std::size_t index = 0; index < fields->size(); ++index)
            if (const Json* field = (*fields)[index])
                if (auto status = read_field(index, *field, args); !status)
                    return std::move(status).take_error();
        return args;
    } catch (const std::exception& error) {
        return failed_with(error);
    }
}

std::optional<std::string> app_of_label(std::string_view label) {
    if (label == main_window_label)
        return std::string(hub_app_id);
    if (label.substr(0, app_label_prefix.size()) != app_label_prefix)
        return std::nullopt;
    auto rest = label.substr(app_label_prefix.size());
    // The last dash splits off the number: "app-notes-12" gives "notes", while "app-notes-x" and
    // "app-notes" give nothing.
    auto dash = rest.rfind('-');
    if (dash == std::string_view::npos || !is_window_number(rest.substr(dash + 1)))
        return std::nullopt;
    return std::string(rest.substr(0, dash));
}

Status bring_to_front(Window& window) {
    (void)window.unminimize();
    (void)window.show();
    return window.focus();
}

std::string hub_window_event_script(std::string_view type, std::string_view label) {
    Json event = Json::object();
    event["id"] = label;
    event["type"] = type;
    // The && guard makes the script do nothing on a hub page that defines no __vmDesktopWindows.
    return "window.__vmDesktopWindows&&window.__vmDesktopWindows(" + compact_json(event) + ")";
}

void notify_hub_window_event(App& app, std::string_view type, std::string_view label) {
    if (auto hub = app.window(main_window_label))
        (void)hub->evaluate_script(hub_window_event_script(type, label));
}

Result<Json> vm_windows_open(App& app, const Window& caller, Suite& suite, Grants& grants,
                             const OpenArgs& args) {
    try {
        return open_window(app, caller, suite, grants, args);
    } catch (const std::exception& error) {
        return failed_with(error);
    }
}

Result<Json> vm_windows_list(App& app, Suite& suite) {
    if (!suite.suite)
        return not_the_suite_error();
    try {
        struct Entry {
            std::string label;
            std::string app;
            WindowPtr window;
        };
        std::vector<Entry> entries;
        // Closed windows and labels without an app id are left out.
        for (auto& window : app.windows()) {
            if (window->is_closed())
                continue;
            if (auto app_id = app_of_label(window->label()))
                entries.push_back({window->label(), std::move(*app_id), window});
        }
        // The hub goes first, the rest compare by bytes, so "app-notes-10" sorts before
        // "app-notes-9".
        std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
            if ((a.label == main_window_label) != (b.label == main_window_label))
                return a.label == main_window_label;
            return a.label < b.label;
        });
        Json list = Json::array();
        for (const auto& entry : entries) {
            Json item = Json::object();
            item["id"] = entry.label;
            item["app"] = entry.app;
            item["title"] = entry.window->title();
            // A focus state that cannot be read counts as not focused.
            item["focused"] = entry.window->is_focused().value_or(false);
            list.push_back(std::move(item));
        }
        return list;
    } catch (const std::exception& error) {
        return failed_with(error);
    }
}

Result<Json> vm_windows_focus(App& app, Suite& suite, const std::string& id) {
    if (!suite.suite)
        return not_the_suite_error();
    // Only hub and app labels are looked up, so a window with a label of any other form is
    // "unknown window" even though it exists.
    auto window = app_of_label(id) ? app.window(id) : nullptr;
    if (!window)
        return make_error("unknown window");
    if (auto status = bring_to_front(*window); !status)
        return std::move(status).take_error();
    return Json(nullptr);
}

Result<Json> vm_windows_focus_hub(App& app, Suite& suite) {
    if (!suite.suite)
        return not_the_suite_error();
    auto hub = app.window(main_window_label);
    if (!hub)
        return make_error("no hub");
    if (auto status = bring_to_front(*hub); !status)
        return std::move(status).take_error();
    return Json(nullptr);
}

void run_vm_windows_open(App& app, Invocation& invocation) {
    // The caller and state are fetched before the answered lambda, so a missing window stops the
    // call before any argument is read.
    const Window& caller = caller_of(invocation);
    auto& suite = suite_of(app);
    auto& grants = app.state().get<Grants>();
    answer(invocation, [&]() -> Result<Json> {
        VELMARA_TRY(value, struct_arg(invocation, "args", "OpenArgs"));
        auto args = parse_open_args(**value);
        // The parse error follows the framework's invalid-arguments prefix for "args" and this
        // command.
        if (!args)
            return make_error(invalid_args_prefix("args", invocation.command) + args.error().text());
        return vm_windows_open(app, caller, suite, grants, *args);
    }());
}

void run_vm_windows_list(App& app, Invocation& invocation) {
    answer(invocation, vm_windows_list(app, suite_of(app)));
}

void run_vm_windows_focus(App& app, Invocation& invocation) {
    auto& suite = suite_of(app);
    answer(invocation, [&]() -> Result<Json> {
        VELMARA_TRY(id, string_arg(invocation, "id"));
        return vm_windows_focus(app, suite, *id);
    }());
}

void run_vm_windows_focus_hub(App& app, Invocation& invocation) {
    answer(invocation, vm_windows_focus_hub(app, suite_of(app)));
}

} // namespace velmara
