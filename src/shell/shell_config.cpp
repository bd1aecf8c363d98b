#include "shell/shell_config.hpp"

#include "common/fs.hpp"
#include "common/json_reader.hpp"

#include <array>
#include <cstddef>
#include <vector>

namespace velmara {

namespace {

// Reads the fields given, none of them required, in declared order. read_field(index, value) reads
// one field and answers false for a wrong value.
template <std::size_t N, typename ReadField>
bool read_record(const JsonValue& value, const std::array<std::string_view, N>& names, ReadField read_field) {
    auto fields = record_fields(value, names, 0);
    if (!fields)
        return false;
    for (std::size_t index = 0; index < N; ++index)
        if ((*fields)[index] && !read_field(index, *(*fields)[index]))
            return false;
    return true;
}

bool read_text(const JsonValue& value, std::string& out) {
    if (!value.is_string())
        return false;
    out = value.string;
    return true;
}

bool read_bool(const JsonValue& value, bool& out) {
    if (!value.is_bool())
        return false;
    out = value.boolean;
    return true;
}

bool read_headers(const JsonValue& value, std::map<std::string, std::string>& out) {
    if (!value.is_object())
        return false;
    for (const auto& [name, member] : value.object) {
        if (!member.is_string())
            return false;
        // A header named twice keeps the later value.
        out.insert_or_assign(name, member.string);
    }
    return true;
}

bool read_account(const JsonValue& value, std::optional<bool>& out) {
    if (value.is_null()) {
        out.reset();
        return true;
    }
    bool on = false;
    if (!read_bool(value, on))
        return false;
    out = on;
    return true;
}

constexpr std::array<std::string_view, 3> update_fields = {"endpoint", "pubkey", "auto"};

bool read_updates(const JsonValue& value, std::optional<UpdateConfig>& out) {
    if (value.is_null()) {
        out.reset();
        return true;
    }
    UpdateConfig updates;
    bool ok = read_record(value, update_fields, [&](std::size_t index, const JsonValue& field) {
        switch (index) {
        case 0:
            return read_text(field, updates.endpoint);
        case 1:
            return read_text(field, updates.pubkey);
        default:
            return read_bool(field, updates.automatic);
        }
    });
    if (!ok)
        return false;
    out = std::move(updates);
    return true;
}

constexpr std::array<std::string_view, 7> shell_fields = {"app",   "name",    "version", "headers",
                                                          "suite", "account", "updates"};

} // namespace

std::optional<ShellConfig> parse_shell_config(std::string_view bytes) {
    try {
        auto root = parse_json_strict(bytes);
        if (!root)
            return std::nullopt;
        ShellConfig cfg;
        bool ok = read_record(*root, shell_fields, [&](std::size_t index, const JsonValue& field) {
            switch (index) {
            case 0:
                return read_text(field, cfg.app);
            case 1:
                return read_text(field, cfg.name);
            case 2:
                return read_text(field, cfg.version);
            case 3:
                return read_headers(field, cfg.headers);
            case 4:
                return read_bool(field, cfg.suite);
            case 5:
                return read_account(field, cfg.account);
            default:
                return read_updates(field, cfg.updates);
            }
        });
        if (!ok)
            return std::nullopt;
        return cfg;
    } catch (const std::exception&) {
        // Only running out of memory gets here; the file then counts as unreadable.
        return std::nullopt;
    }
}

std::optional<std::filesystem::path> shell_config_path(const std::filesystem::path& app_folder) {
    // Worked out on the text: std::filesystem would read ./shell.json for an empty path, call "/"
    // its own parent and take "/srv/app/" for a folder inside "/srv/app".
    const std::string& text = app_folder.native();
    bool absolute = !text.empty() && text.front() == '/';
    std::vector<std::string_view> parts;
    std::string_view rest(text);
    while (!rest.empty()) {
        auto slash = rest.find('/');
        std::string_view part = rest.substr(0, slash);
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
        if (part.empty())
            continue;
        // "." names the folder it stands in, except as the first part of a relative path, where it
        // is the working folder.
        if (part == "." && (absolute || !parts.empty()))
            continue;
        // At the root, ".." is the root itself.
        if (part == ".." && absolute && parts.empty())
            continue;
        parts.push_back(part);
    }
    if (parts.empty())
        return std::nullopt;

    std::filesystem::path parent;
    if (parts.back() == "." || parts.back() == "..") {
        // Dropping the last part would not climb; the folder's own ".." does.
        parent = app_folder / "..";
    } else {
        std::string prefix = absolute ? "/" : "";
        for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
            if (i > 0)
                prefix += '/';
            prefix += parts[i];
        }
        parent = prefix.empty() ? std::filesystem::path(".") : std::filesystem::path(prefix);
    }
    return parent / "shell.json";
}

ShellConfig load_shell_config(const std::filesystem::path& app_folder) {
    try {
        auto path = shell_config_path(app_folder);
        if (!path)
            return {};
        auto bytes = read_regular_file(*path);
        if (!bytes)
            return {};
        std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
        return parse_shell_config(text).value_or(ShellConfig{});
    } catch (const std::exception&) {
        return {};
    }
}

bool sign_in_on(const ShellConfig& cfg) {
    return cfg.account.value_or(true);
}

std::string shell_flags_script(const ShellConfig& cfg) {
    std::string script = "window.__vmShellFlags=Object.freeze({account:";
    script += sign_in_on(cfg) ? "true" : "false";
    script += ",suite:";
    script += cfg.suite ? "true" : "false";
    script += "});";
    return script;
}

} // namespace velmara
