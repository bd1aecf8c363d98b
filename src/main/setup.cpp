/*
 * Builds the shell's state at start: it picks the application folder, reads shell.json, hands each
 * state object to the app, starts an update check when enabled, delivers the launch files and
 * builds the main window. The order matters. Grants and Launch are managed before
 * deliver_open_files looks them up. The files are delivered before the main window exists, so
 * ready is still false and they wait in Launch's queue until the page asks.
 */
#include "main/setup.hpp"

#include "account/account.hpp"
#include "common/fs.hpp"
#include "common/json_reader.hpp"
#include "control/control.hpp"
#include "files/grants.hpp"
#include "files/launch.hpp"
#include "platform/window_state.hpp"
#include "protocol/site.hpp"
#include "protocol/url_policy.hpp"
#include "shell/window_labels.hpp"
#include "updates/update_check.hpp"
#include "updates/updates.hpp"
#include "windows/main_window_saver.hpp"
#include "windows/places.hpp"
#include "windows/suite.hpp"
#include "windows/window_factory.hpp"

#include <system_error>

namespace velmara {

std::filesystem::path resolve_app_folder(const std::optional<std::filesystem::path>& executable_dir,
                                         const Environment& env) {
    // With no executable folder the candidate is empty, and index.html is looked for relative to
    // the working folder.
    std::filesystem::path candidate = executable_dir ? *executable_dir / "app" : std::filesystem::path();
    std::error_code ec;
    auto index = candidate.empty() ? std::filesystem::path("index.html") : candidate / "index.html";
    if (std::filesystem::is_regular_file(index, ec))
        return candidate;
    if (auto root = env("VELMARA_DESKTOP_ROOT"))
        return std::filesystem::path(*root);
    return candidate;
}

bool main_window_state_saved(const std::optional<std::filesystem::path>& config_dir) {
    if (!config_dir)
        return false;
    // Any read or strict-parse failure counts as no saved state, which makes the window start
    // maximised.
    auto text = read_small_file(*config_dir / default_window_state_file);
    if (!text)
        return false;
    auto value = parse_json_strict(*text);
    return value && value->is_object() && !value->members_named(main_window_label).empty();
}

std::string shell_title(const ShellConfig& cfg, const App& app) {
    return cfg.name.empty() ? app.config().product_name : cfg.name;
}

WindowPtr main_window(const App& app) {
    return app.window(main_window_label);
}

Status setup_shell(App& app) {
    const auto& paths = app.paths();
    // A start after a killed write finds its temporary file beside the state file it was replacing.
    for (const auto& folder : {paths.data_dir, paths.config_dir})
        if (folder)
            remove_stale_temporaries(*folder);
    auto root = resolve_app_folder(paths.resource_dir);
    auto cfg = load_shell_config(root);

    auto suite = std::make_shared<Suite>();
    suite->root = root;
    suite->suite = cfg.suite;
    // Without a data folder, places_file stays an empty path when read_places receives it.
    if (paths.data_dir)
        suite->places_file = *paths.data_dir / "places.json";
    suite->places = read_places(suite->places_file);
    app.state().manage(suite);

    app.state().manage(std::make_shared<Site>(make_site(root, cfg.headers)));
    app.state().manage(std::make_shared<Control>());

    app.state().manage(load_grants(paths.data_dir));
    app.state().manage(std::make_shared<Launch>());

    app.state().manage(std::make_shared<ShellConfig>(cfg));

    auto title = shell_title(cfg, app);
    // Uses the title computed just above, so shell.json's name, when set, becomes part of the
    // sign-in client name.
    app.state().manage(std::make_shared<Account>(app.config().website_base, app.config().identifier,
                                                 sign_in_client_name(title, device_name()), sign_in_on(cfg)));

    app.state().manage(std::make_shared<ShellFlags>(ShellFlags{shell_flags_script(cfg)}));

    app.state().manage(make_updates(cfg.updates, paths.data_dir));
    // The check runs as a task alongside the rest of setup and holds app by reference.
    if (auto_updates_enabled(app.state().get<Updates>()))
        app.tasks().spawn([&app] { background_update_check(app); });

    // Launch was managed above, and no page has asked yet, so these paths go to the pending queue.
    deliver_open_files(app.state().get<Launch>(), app, launch_paths_of_process());

    bool saved = main_window_state_saved(paths.config_dir);
    auto spec = build_app_window(app, std::string(main_window_label), start_url("index.html"), title);
    spec.inner_size = Size{1440, 900, Units::logical};
    // A first start, with no saved state, opens maximised at a 1440 by 900 logical inner size;
    // otherwise it is not maximised here.
    spec.maximized = !saved;
    auto built = app.build_window(std::move(spec));
    // A failed build ends setup with that error, and the state objects managed above stay in
    // place.
    if (!built)
        return std::move(built).take_error();

    // Handlers are attached only after the build, when the window can be looked up by label.
    if (auto main = main_window(app))
        attach_main_window_handlers(app, *main);
    return {};
}

} // namespace velmara
