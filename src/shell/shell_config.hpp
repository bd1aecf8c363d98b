#pragma once

// shell.json, the install's read-only configuration in the parent of the application folder, and
// the shell flags script made from it.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace velmara {

// The update feed settings. Fields in declared order; the array form of the file follows it.
struct UpdateConfig {
    std::string endpoint;
    std::string pubkey;
    // The file's member "auto".
    bool automatic = false;

    bool operator==(const UpdateConfig&) const = default;
};

// Fields in declared order; the array form of the file follows it.
struct ShellConfig {
    std::string app;
    std::string name;
    std::string version;
    // Extra response headers of the velmara scheme, in byte order of the names.
    std::map<std::string, std::string> headers;
    bool suite = false;
    // Sign-in exists unless this is false.
    std::optional<bool> account;
    std::optional<UpdateConfig> updates;

    bool operator==(const ShellConfig&) const = default;
};

// The script every shell page runs first; it defines window.__vmShellFlags.
struct ShellFlags {
    std::string script;
};

// Nothing when the bytes are not a well-formed shell.json.
std::optional<ShellConfig> parse_shell_config(std::string_view bytes);

// Where shell.json lies for the application folder: "shell.json" in the folder's parent. Nothing
// when the folder has no parent (an empty path, or the root).
std::optional<std::filesystem::path> shell_config_path(const std::filesystem::path& app_folder);

// Never fails: a missing, unreadable or malformed file gives the default record, silently.
ShellConfig load_shell_config(const std::filesystem::path& app_folder);

bool sign_in_on(const ShellConfig& cfg);

std::string shell_flags_script(const ShellConfig& cfg);

} // namespace velmara
