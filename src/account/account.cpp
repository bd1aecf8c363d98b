#include "account/account.hpp"

#include "common/fs.hpp"
#include "common/text.hpp"

namespace velmara {

Json account_status_json(const AccountStatus& status) {
    Json json = Json::object();
    json["state"] = status.state;
    json["user"] = status.user ? *status.user : Json(nullptr);
    json["code"] = status.code ? Json(*status.code) : Json(nullptr);
    json["verificationUri"] = status.verification_uri ? Json(*status.verification_uri) : Json(nullptr);
    json["expiresAt"] = status.expires_at ? Json(*status.expires_at) : Json(nullptr);
    json["reason"] = status.reason ? Json(*status.reason) : Json(nullptr);
    json["message"] = status.message ? Json(*status.message) : Json(nullptr);
    return json;
}

std::string write_account_status(const AccountStatus& status) {
    return account_status_json(status).dump(-1, ' ', false, Json::error_handler_t::replace);
}

Account::Account(std::string base, std::string service, std::string client_name, bool enabled)
    : m_base(std::move(base)), m_service(std::move(service)), m_client_name(std::move(client_name)),
      m_enabled(enabled) {
    m_status.state = enabled ? "unknown" : "off";
}

AccountStatus Account::status() const {
    std::lock_guard lock(m_status_mutex);
    return m_status;
}

void Account::store_status(AccountStatus status) {
    if (!m_enabled)
        return;
    std::lock_guard lock(m_status_mutex);
    m_status = std::move(status);
}

std::uint64_t Account::next_sign_in_attempt() {
    std::lock_guard lock(m_attempt_mutex);
    return ++m_attempt;
}

bool Account::is_current_sign_in_attempt(std::uint64_t attempt) const {
    std::lock_guard lock(m_attempt_mutex);
    return attempt == m_attempt;
}

std::string device_name(const Environment& env, const std::filesystem::path& hostname_file) {
    std::string raw;
    if (auto v = env("COMPUTERNAME"); v && is_valid_utf8(*v))
        raw = *v;
    else if (auto h = env("HOSTNAME"); h && is_valid_utf8(*h))
        raw = *h;
    else if (auto file = read_small_file(hostname_file, 64 * 1024); file && is_valid_utf8(*file))
        raw = *file;
    std::string trimmed = trim_unicode_whitespace(raw);
    std::string name;
    for (char c : trimmed) {
        bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
        if (!keep)
            continue;
        if (name.size() == 40)
            break;
        name.push_back(c);
    }
    return name;
}

std::string sign_in_client_name(const std::string& shell_title, const std::string& device) {
    if (device.empty())
        return shell_title;
    return shell_title + " (" + device + ")";
}

} // namespace velmara
