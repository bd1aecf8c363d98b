#pragma once

// The update settings an install offers and the person's automatic-update choice.

#include "main/shell_config.hpp"

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>

namespace velmara {

class Updates {
public:
    Updates(std::optional<UpdateConfig> config, std::optional<std::filesystem::path> prefs_file,
            std::optional<bool> choice);

    // The accepted feed settings; nothing means the install has no updates. Never changes.
    const std::optional<UpdateConfig>& config() const { return m_config; }
    const std::optional<std::filesystem::path>& prefs_file() const { return m_prefs_file; }

    std::optional<bool> choice() const;

    // Sets the busy flag when it was clear; answers whether it did.
    bool try_begin_check();
    void clear_busy();

private:
    const std::optional<UpdateConfig> m_config;
    const std::optional<std::filesystem::path> m_prefs_file;

    mutable std::mutex m_choice_mutex;
    std::optional<bool> m_choice;

    std::mutex m_busy_mutex;
    bool m_busy = false;
};

// Keeps the settings only for an endpoint whose first 8 bytes are "https://" and a key that is not
// blank once Unicode white space is trimmed; both are kept exactly as written.
std::optional<UpdateConfig> accept_update_config(const std::optional<UpdateConfig>& config);

// The choice in updates.json: an object whose "auto" is true or false (null or absent: none), or an
// array of at most one such value. Nothing for any fault.
std::optional<bool> parse_update_prefs(std::string_view text);

std::shared_ptr<Updates> make_updates(const std::optional<UpdateConfig>& config,
                                      const std::optional<std::filesystem::path>& data_dir);

bool auto_updates_enabled(const Updates& updates);

} // namespace velmara
