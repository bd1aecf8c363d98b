#pragma once

// The person's sign-in state as the shell keeps it. The token itself is never part of it.

#include "platform/paths.hpp"
#include "platform/types.hpp"

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

namespace velmara {

struct AccountStatus {
    std::string state; // "unknown", "off", "signed_out", "waiting", "signed_in"
    std::optional<Json> user;
    std::optional<std::string> code;
    std::optional<std::string> verification_uri;
    std::optional<std::uint64_t> expires_at;
    std::optional<std::string> reason;
    std::optional<std::string> message;
};

// Compact, all seven keys in their order, null for what is absent.
std::string write_account_status(const AccountStatus& status);
Json account_status_json(const AccountStatus& status);

class Account {
public:
    Account(std::string base, std::string service, std::string client_name, bool enabled);

    const std::string& base() const { return m_base; }
    const std::string& service() const { return m_service; }
    const std::string& client_name() const { return m_client_name; }
    bool enabled() const { return m_enabled; }

    AccountStatus status() const;
    void store_status(AccountStatus status);

    std::uint64_t next_sign_in_attempt();
    bool is_current_sign_in_attempt(std::uint64_t attempt) const;

private:
    std::string m_base;
    std::string m_service;
    std::string m_client_name;
    bool m_enabled;

    mutable std::mutex m_status_mutex;
    AccountStatus m_status;

    mutable std::mutex m_attempt_mutex;
    std::uint64_t m_attempt = 0;
};

// This computer's name for a sign-in: COMPUTERNAME, else HOSTNAME (each when set and valid UTF-8,
// even when empty), else /etc/hostname; trimmed; only ASCII letters, digits, "-" and "."; at most 40.
std::string device_name(const Environment& env = process_env,
                        const std::filesystem::path& hostname_file = "/etc/hostname");

// "<name> (<device>)", or the name alone without a device name.
std::string sign_in_client_name(const std::string& shell_title, const std::string& device);

} // namespace velmara
