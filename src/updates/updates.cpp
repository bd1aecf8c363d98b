#include "updates/updates.hpp"

#include "common/fs.hpp"
#include "common/json_reader.hpp"
#include "common/text.hpp"

namespace velmara {

Updates::Updates(std::optional<UpdateConfig> config, std::optional<std::filesystem::path> prefs_file,
                 std::optional<bool> choice)
    : m_config(std::move(config)), m_prefs_file(std::move(prefs_file)), m_choice(choice) {}

std::optional<bool> Updates::choice() const {
    std::lock_guard lock(m_choice_mutex);
    return m_choice;
}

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

std::optional<UpdateConfig> accept_update_config(const std::optional<UpdateConfig>& config) {
    if (!config)
        return std::nullopt;
    if (config->endpoint.compare(0, 8, "https://") != 0)
        return std::nullopt;
    if (!is_valid_utf8(config->pubkey) || trim_unicode_whitespace(config->pubkey).empty())
        return std::nullopt;
    return config;
}

std::optional<bool> parse_update_prefs(std::string_view text) {
    auto value = parse_json_strict(text);
    if (!value)
        return std::nullopt;
    const JsonValue* choice = nullptr;
    if (value->is_object()) {
        auto named = value->members_named("auto");
        if (named.size() > 1)
            return std::nullopt;
        if (!named.empty())
            choice = named.front();
    } else if (value->is_array()) {
        if (value->array.size() > 1)
            return std::nullopt;
        if (!value->array.empty())
            choice = &value->array.front();
    } else {
        return std::nullopt;
    }
    if (!choice || choice->is_null())
        return std::nullopt;
    if (!choice->is_bool())
        return std::nullopt;
    return choice->boolean;
}

std::shared_ptr<Updates> make_updates(const std::optional<UpdateConfig>& config,
                                      const std::optional<std::filesystem::path>& data_dir) {
    std::optional<std::filesystem::path> prefs_file;
    std::optional<bool> choice;
    if (data_dir) {
        prefs_file = *data_dir / "updates.json";
        if (auto text = read_small_file(*prefs_file))
            choice = parse_update_prefs(*text);
    }
    return std::make_shared<Updates>(accept_update_config(config), std::move(prefs_file), choice);
}

bool auto_updates_enabled(const Updates& updates) {
    if (!updates.config())
        return false;
    return updates.choice().value_or(updates.config()->automatic);
}

} // namespace velmara
