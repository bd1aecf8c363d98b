/*
 * Builds the description of every application window and supplies the handlers it wires in:
 * navigation checks, external opening, download destinations and title sync. Popups come from
 * open_popup_window, which reuses the same download and title handlers.
 */
#include "windows/window_factory.hpp"

#include "common/assets.hpp"
#include "common/text.hpp"
#include "files/grants.hpp"
#include "protocol/url_policy.hpp"
#include "shell/shell_config.hpp"
#include "windows/popup.hpp"

namespace velmara {

void open_external(App& app, const NavigationRequest& request) {
    if (request.user_gesture && is_openable_external_url(request.url))
        (void)app.open_url(request.url);
}

bool navigation_guard(App& app, const NavigationRequest& request) {
    if (is_internal_url(request.url))
        return true;
    open_external(app, request);
    return false;
}

void sync_window_title(Window& window, const std::string& title) {
    if (!title.empty())
        (void)window.set_title(title);
}

bool choose_download_destination(App& app, Window& window, DownloadRequest& request) {
    FileDialogSpec dialog;
    dialog.kind = FileDialogKind::save_file;
    dialog.owner = app.window(window.label());
    dialog.title = "Save";
    auto folder = request.destination.parent_path();
    // An empty parent leaves the start folder to the dialog; the suggested name is forced to valid
    // UTF-8 first.
    if (!folder.empty())
        dialog.start_folder = folder;
    if (request.destination.has_filename())
        dialog.suggested_name = to_valid_utf8(request.destination.filename().string());
    auto picks = app.dialogs().pick(dialog);
    // A cancel, an empty pick or an unusable first entry each refuse the download.
    if (!picks || picks->empty() || !picks->front())
        return false;
    const auto& chosen = *picks->front();
    grant_file(app.state().get<Grants>(), chosen);
    request.destination = chosen;
    return true;
}

WindowSpec build_app_window(App& app, std::string label, std::string url, std::string title) {
    WindowSpec spec;
    spec.label = std::move(label);
    spec.url = std::move(url);
    spec.title = std::move(title);
    // The order is kept: shell flags first, then the bridge.
    spec.init_scripts.push_back(app.state().get<ShellFlags>().script);
    spec.init_scripts.emplace_back(assets::text(assets::bridge_js()));
    // The title is captured by value as it stands now, so popups take the window's initial title
    // even after the page renames it.
    spec.on_new_window = [&app, opener_title = spec.title](const NavigationRequest& request) {
        return open_popup_window(app, opener_title, request);
    };
    spec.on_download = [&app](Window& window, DownloadRequest& request) {
        return choose_download_destination(app, window, request);
    };
    spec.on_document_title = sync_window_title;
    // This is the same 960 by 600 as min_app_window_width and min_app_window_height in places.hpp.
    spec.min_inner_size = Size{960, 600, Units::logical};
    spec.on_navigation = [&app](const NavigationRequest& request) { return navigation_guard(app, request); };
    return spec;
}

} // namespace velmara
