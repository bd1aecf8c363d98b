/*
 * Works out the application's folders: the executable's folder from the /proc/self/exe link, and
 * the data, config and cache folders from the XDG variables, falling back to $HOME. The variables
 * are read through the Environment callback rather than straight from the process.
 */
#include "platform/paths.hpp"

#include <cstdlib>
#include <system_error>

namespace velmara {

std::optional<std::string> process_env(const char* name) {
    if (const char* value = std::getenv(name))
        return std::string(value);
    return std::nullopt;
}

std::optional<std::filesystem::path> executable_dir() {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec || exe.empty() || !exe.has_parent_path())
        return std::nullopt;
    return exe.parent_path();
}

namespace {

// XDG base folders must be absolute; a relative value is ignored, as the XDG base directory rules
// say.
std::optional<std::filesystem::path> xdg_base(const Environment& env, const char* variable,
                                              const char* home_relative) {
    if (auto value = env(variable); value && !value->empty() && value->front() == '/')
        return std::filesystem::path(*value);
    // A missing, empty or relative HOME also gives nothing, so that folder stays unset instead of
    // being resolved against the current folder.
    if (auto home = env("HOME"); home && !home->empty() && home->front() == '/')
        return std::filesystem::path(*home) / home_relative;
    return std::nullopt;
}

} // namespace

Paths resolve_paths(const std::string& identifier, const Environment& env) {
    Paths paths;
    paths.resource_dir = executable_dir();
    // Example: with XDG_DATA_HOME unset, HOME=/home/u and identifier "app", data_dir is
    // /home/u/.local/share/app and webview_data_dir is /home/u/.local/share/app/webview.
    if (auto base = xdg_base(env, "XDG_DATA_HOME", ".local/share")) {
        paths.data_dir = *base / identifier;
        paths.webview_data_dir = *base / identifier / "webview";
    }
    if (auto base = xdg_base(env, "XDG_CONFIG_HOME", ".config"))
        paths.config_dir = *base / identifier;
    if (auto base = xdg_base(env, "XDG_CACHE_HOME", ".cache"))
        paths.cache_dir = *base / identifier;
    return paths;
}

} // namespace velmara
