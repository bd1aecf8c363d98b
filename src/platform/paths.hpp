#pragma once

// The folders the platform resolves for the application identifier.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace velmara {

struct Paths {
    // The folder of the running executable.
    std::optional<std::filesystem::path> resource_dir;
    // $XDG_DATA_HOME/<identifier>: grants.json, places.json, updates.json.
    std::optional<std::filesystem::path> data_dir;
    // $XDG_CONFIG_HOME/<identifier>: .window-state.json.
    std::optional<std::filesystem::path> config_dir;
    // WebKit website data (web storage) and cache.
    std::optional<std::filesystem::path> webview_data_dir;
    std::optional<std::filesystem::path> cache_dir;
};

using Environment = std::function<std::optional<std::string>(const char* name)>;

// Reads the process environment.
std::optional<std::string> process_env(const char* name);

// Resolves the folders from the XDG variables (falling back to $HOME) and /proc/self/exe. A folder
// that cannot be determined is nothing.
Paths resolve_paths(const std::string& identifier, const Environment& env = process_env);

std::optional<std::filesystem::path> executable_dir();

} // namespace velmara
