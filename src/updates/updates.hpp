#pragma once

// The update settings an install offers, the person's automatic-update choice kept in
// updates.json, and the two page commands that read and change it.

#include "platform/app.hpp"
#include "shell/shell_config.hpp"
#include "updates/updater.hpp"

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>

namespace velmara {

class Updates {
  public:
    Updates(std::optional<UpdateConfig> config, std::optional<std::filesystem::path> prefs_file,
            std::optional<bool> choice, UpdaterOptions updater_options = {});

    // The accepted feed settings; nothing means the install has no updates. Never changes.
    const std::optional<UpdateConfig>& config() const { return m_config; }
    const std::optional<std::filesystem::path>& prefs_file() const { return m_prefs_file; }
    // How the updater reaches the feed and hands over to the installer. Never changes.
    const UpdaterOptions& updater_options() const { return m_updater_options; }

    std::optional<bool> choice() const;

    // Stores the choice and, when there is a prefs file, writes it, both under the choice lock so
    // that the file always holds the last choice. A failure to write is ignored.
    void store_choice(bool on);

    // Sets the busy flag when it was clear; answers whether it did.
    bool try_begin_check();
    void clear_busy();
    bool busy() const;

  private:
    const std::optional<UpdateConfig> m_config;
    const std::optional<std::filesystem::path> m_prefs_file;
    const UpdaterOptions m_updater_options;

    mutable std::mutex m_choice_mutex;
    std::optional<bool> m_choice;

    mutable std::mutex m_busy_mutex;
    bool m_busy = false;
};

// Keeps the settings only for an endpoint whose first 8 bytes are "https://" and a key that is not
// blank once Unicode white space is trimmed; both are kept exactly as written.
std::optional<UpdateConfig> accept_update_config(const std::optional<UpdateConfig>& config);

// The choice in updates.json: an object whose "auto" is true or false (null or absent: none), or an
// array of at most one such value. Nothing for any fault.
std::optional<bool> parse_update_prefs(std::string_view text);

// Applies the acceptance rule and reads updates.json from the data folder (whether or not the
// settings were accepted).
std::shared_ptr<Updates> make_updates(const std::optional<UpdateConfig>& config,
                                      const std::optional<std::filesystem::path>& data_dir,
                                      UpdaterOptions updater_options = {});

// False without accepted settings; otherwise the stored choice, or the settings' "auto" without one.
bool auto_updates_enabled(const Updates& updates);

// {"available":…,"auto":…}, in this order.
Json vm_updates_status(const Updates& updates);
// Stores and writes the choice, then answers the status computed afresh.
Json vm_updates_set_auto(Updates& updates, bool on);

// Command bodies; both run on the main thread.
void run_vm_updates_status(App& app, Invocation& invocation);
void run_vm_updates_set_auto(App& app, Invocation& invocation);

} // namespace velmara
