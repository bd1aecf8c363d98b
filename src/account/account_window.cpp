/*
 * Opens the shell's sign-in window. vm_account_window refuses when sign-in is off, brings forward
 * an existing window with the account label, or else builds a new one from account_window_spec.
 */
#include "account/account_window.hpp"

#include "common/assets.hpp"
#include "protocol/url_policy.hpp"
#include "shell/shell_config.hpp"
#include "shell/window_labels.hpp"

namespace velmara {

WindowSpec account_window_spec(App& app, const Account& account) {
    WindowSpec spec;
    spec.label = std::string(account_window_label);
    spec.url = start_url(".shell/account.html");
    spec.title = "Sign in to " + account.host();
    spec.init_scripts.push_back(app.state().get<ShellFlags>().script);
    spec.init_scripts.emplace_back(assets::text(assets::bridge_js()));
    spec.inner_size = Size{460, 520, Units::logical};
    spec.resizable = false;
    spec.centered = true;
    // The main window becomes the parent only when it exists, so the sign-in window can still open
    // after the main window has closed.
    if (app.window(main_window_label))
        spec.parent_label = std::string(main_window_label);
    return spec;
}

Result<Json> vm_account_window(App& app, Account& account) {
    if (!account.enabled())
        return no_sign_in_error();
    if (auto existing = app.window(account_window_label)) {
        (void)existing->unminimize();
        if (auto focused = existing->focus(); !focused)
            return std::move(focused).take_error();
        return Json(nullptr);
    }
    auto built = app.build_window(account_window_spec(app, account));
    if (!built)
        return std::move(built).take_error();
    return Json(nullptr);
}

} // namespace velmara
