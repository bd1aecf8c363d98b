/*
 * Answers a page's questions about its shell and lets some pages close their own window.
 */
#include "windows/shell_info.hpp"

namespace velmara {

Json vm_info(const App& app, const Window& caller, const ShellConfig& cfg) {
    Json info = Json::object();
    info["app"] = cfg.app;
    info["name"] = cfg.name;
    info["platform"] = "linux";
    info["shell"] = app.config().package.version.to_string();
    info["suite"] = cfg.suite;
    info["version"] = cfg.version;
    info["windowId"] = caller.label();
    return info;
}

Json vm_close_window(Window& caller) {
    const std::string& label = caller.label();
    // rfind at position 0 is a prefix test: app-3 matches, hub-app-3 does not.
    if (label == "account" || label.rfind("app-", 0) == 0)
        (void)caller.close();
    return nullptr;
}

} // namespace velmara
