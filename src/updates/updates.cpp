/*
 * Keeps the install's accepted update settings and the person's automatic-update choice, and
 * serves the two page commands that read and change that choice. make_updates reads updates.json
 * from the data folder, parses it and builds a shared Updates whose settings have passed
 * accept_update_config. The choice and the busy flag each have their own mutex, so storing a
 * choice never waits on the busy flag. auto_updates_enabled lets a stored choice override the
 * settings' automatic default.
 */
#include "updates/updates.hpp"

#include "common/fs.hpp"
#include "common/json_reader.hpp"
#include "common/text.hpp"
#include "shell/answer.hpp"
#include "shell/command_args.hpp"

namespace velmara {

// The choice is taken as already read; the constructor neither reads nor writes the prefs file.
Updates::Updates(std::optional<UpdateConfig> config, std::optional<std::filesystem::path> prefs_file,
                 std::optional<bool> choice, UpdaterOptions updater_options)
    : m_config(std::move(config)), m_prefs_file(std::move(prefs_file)),
      m_updater_options(std::move(updater_options)), m_choice(choice) {}

std::optional<bool> Updates::choice() const {
    std::lock_guard lock(m_choice_mutex);
    return m_choice;
}

void Updates::store_choice(bool on) {
    std::lock_guard lock(m_choice_mutex);
    m_choice = on;
    // The in-memory choice is set even without a prefs file, so it holds for the life of this
    // object.
    if (!m_prefs_file)
        return;
    // Written whole through a renamed temporary file, so that a crash mid-write cannot leave a
    // torn file behind; private to the person like the other state files.
    AtomicWriteOptions options;
    options.create_folders = true;
    options.mode = 0600;
    (void)write_file_atomically(
        *m_prefs_file, on ? std::string_view(R"({"auto":true})") : std::string_view(R"({"auto":false})"),
        options);
}

// Test and set happen under one lock, so of two racing callers only one gets true; that caller
// must call clear_busy afterwards, or every later try fails.
bool Updates::try_begin_check() {
    std::lock_guard lock(m_busy_mutex);
    if (m_busy)
        return false;
    m_busy = true;
    return true;
}

void Updates::clear_busy() {
    std::lock_guard lock(m_busy_mutex);
    m_busy = false;
}

bool Updates::busy() const {
    std::lock_guard lock(m_busy_mutex);
    return m_busy;
}

std::optional<UpdateConfig> accept_update_config(const std::optional<UpdateConfig>& config) {
    if (!config)
        return std::nullopt;
    if (config->endpoint.compare(0, 8, "https://") != 0)
        return std::nullopt;
    // The key must be valid UTF-8 before it is trimmed, and the key that is kept is the untrimmed
    // one.
    if (!is_valid_utf8(config->pubkey) || trim_unicode_whitespace(config->pubkey).empty())
        return std::nullopt;
    return config;
}

std::optional<bool> parse_update_prefs(std::string_view text) {
    auto value = parse_json_strict(text);
    if (!value)
        return std::nullopt;
    constexpr std::string_view names[] = {"auto"};
    // No field is required, so {} and [] both leave "auto" absent and give no choice.
    auto fields = record_fields(*value, names, 0);
    if (!fields)
        return std::nullopt;
    const JsonValue* choice = fields->front();
    // A null or absent "auto" means no choice, so the settings' default applies; a non-boolean
    // such as 1 or "yes" is a fault and gives no choice as well.
    if (!choice || choice->is_null())
        return std::nullopt;
    if (!choice->is_bool())
        return std::nullopt;
    return choice->boolean;
}

std::shared_ptr<Updates> make_updates(const std::optional<UpdateConfig>& config,
                                      const std::optional<std::filesystem::path>& data_dir,
                                      UpdaterOptions updater_options) {
    std::optional<std::filesystem::path> prefs_file;
    std::optional<bool> choice;
    if (data_dir) {
        // The path is kept even when the file is missing or malformed, so a later store_choice
        // creates it; a bad file only leaves the choice empty.
        prefs_file = *data_dir / "updates.json";
        if (auto text = read_small_file(*prefs_file))
            choice = parse_update_prefs(*text);
    }
    return std::make_shared<Updates>(accept_update_config(config), std::move(prefs_file), choice,
                                     std::move(updater_options));
}

bool auto_updates_enabled(const Updates& updates) {
    if (!updates.config())
        return false;
    // With settings whose automatic is true: a stored false gives false, and no stored choice
    // gives true.
    return updates.choice().value_or(updates.config()->automatic);
}

Json vm_updates_status(const Updates& updates) {
    Json status = Json::object();
    // Reports whether settings were accepted, not whether a newer version exists.
    status["available"] = updates.config().has_value();
    status["auto"] = auto_updates_enabled(updates);
    return status;
}

Json vm_updates_set_auto(Updates& updates, bool on) {
    // The choice is stored even without accepted settings; the answer then still reports auto as
    // false.
    updates.store_choice(on);
    return vm_updates_status(updates);
}

void run_vm_updates_status(App& app, Invocation& invocation) {
    answer(invocation, vm_updates_status(app.state().get<Updates>()));
}

void run_vm_updates_set_auto(App& app, Invocation& invocation) {
    auto& updates = app.state().get<Updates>();
    answer(invocation, [&]() -> Result<Json> {
        // A missing or non-boolean "on" answers the argument error and stores nothing.
        VELMARA_TRY(on, bool_arg(invocation, "on"));
        return vm_updates_set_auto(updates, *on);
    }());
}

} // namespace velmara
