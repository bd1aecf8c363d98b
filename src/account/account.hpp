#pragma once

// The person's sign-in state as the shell keeps it, and its publication to every window. The token
// itself is never part of it.

#include "platform/app.hpp"
#include "platform/paths.hpp"
#include "platform/types.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace velmara {

enum class AccountState { unknown, off, signed_out, waiting, signed_in };

// The name pages receive: "unknown", "off", "signed_out", "waiting" or "signed_in".
std::string_view account_state_text(AccountState state);

struct AccountStatus {
    AccountState state = AccountState::unknown;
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

// The script that hands the status to a page's account listener; a page without the bridge ignores
// it.
std::string account_push_script(const AccountStatus& status);

// The website's host: the base address without its scheme.
std::string website_host(const std::string& base);

// The monotonic clock and the sleep of the sign-in polls. Tests replace them so that a
// sign-in's polls take no real time and their waits can be read back.
class PollClock {
  public:
    virtual ~PollClock() = default;
    virtual std::chrono::steady_clock::time_point now() = 0;
    virtual void sleep_for(std::chrono::seconds duration) = 0;
};

std::shared_ptr<PollClock> system_poll_clock();

class Account : public std::enable_shared_from_this<Account> {
  public:
    Account(std::string base, std::string service, std::string client_name, bool enabled);

    const std::string& base() const { return m_base; }
    // The website's host: the credential-store user, and the name the texts show.
    const std::string& host() const { return m_host; }
    const std::string& service() const { return m_service; }
    const std::string& client_name() const { return m_client_name; }
    bool enabled() const { return m_enabled; }

    AccountStatus status() const;
    // The status with the number of stores made so far, so that a caller can later store only when
    // nothing else was stored meanwhile.
    std::pair<AccountStatus, std::uint64_t> versioned_status() const;
    // Stores without a push, only when no status was stored since `version`.
    bool store_status_if(std::uint64_t version, AccountStatus status);

    std::uint64_t next_sign_in_attempt();
    bool is_current_sign_in_attempt(std::uint64_t attempt) const;

    // What must still hold when a status is published; an unmet condition publishes nothing.
    struct PublishCondition {
        // The sign-in attempt must still be the current one.
        std::optional<std::uint64_t> attempt;
        // No other status may have been stored since this version.
        std::optional<std::uint64_t> version;
    };

    // Stores the status and then hands its push script to `push`, under one lock, so that pages
    // receive the pushes in the order the statuses were stored. Nothing happens when sign-in is off
    // or the condition is not met; answers whether the status was published.
    bool publish(const AccountStatus& status, const std::function<void(const std::string& script)>& push,
                 const PublishCondition& condition = {});

    // After the token left the store: no status made from an earlier read of the store may land any
    // more (each publication with a version condition fails), and one that says "signed_in" is
    // replaced by "signed_out" and pushed. Answers whether it pushed.
    bool token_removed(const std::function<void(const std::string& script)>& push);

    // Tests shorten the website calls and replace the polling clock; set before the first command.
    void set_http_timeout(std::chrono::milliseconds timeout) { m_http_timeout = timeout; }
    std::chrono::milliseconds http_timeout() const { return m_http_timeout; }
    void set_poll_clock(std::shared_ptr<PollClock> clock);
    std::shared_ptr<PollClock> poll_clock() const;

    // Polls run on the blocking pool and nobody joins them; the count lets a test (or a shutdown)
    // wait for the superseded ones to finish.
    void poll_started() { ++m_polls_running; }
    void poll_ended() { --m_polls_running; }
    std::size_t polls_running() const { return m_polls_running.load(); }

  private:
    std::string m_base;
    std::string m_host;
    std::string m_service;
    std::string m_client_name;
    bool m_enabled;

    // Held across a store and its push only; never while calling the website or the credential
    // store.
    std::mutex m_publish_mutex;

    mutable std::mutex m_status_mutex;
    AccountStatus m_status;
    std::uint64_t m_version = 0;

    mutable std::mutex m_attempt_mutex;
    std::uint64_t m_attempt = 0;

    std::atomic<std::chrono::milliseconds> m_http_timeout{std::chrono::milliseconds(60000)};
    mutable std::mutex m_clock_mutex;
    std::shared_ptr<PollClock> m_poll_clock;
    std::atomic<std::size_t> m_polls_running{0};
};

// Stores the status and pushes it to every window of the application.
bool publish_account_status(App& app, Account& account, const AccountStatus& status,
                            const Account::PublishCondition& condition = {});

// Account::token_removed, pushing to every window of the application.
bool publish_token_removed(App& app, Account& account);

// {state "signed_out", reason, message}.
AccountStatus signed_out_status(std::string reason, std::string message);

// The status that sign-in, cancel and sign-out answer without a website call: "signed_in" when a
// token is stored, else "signed_out".
AccountStatus token_status(bool has_token);

// The refusal of every sign-in and cloud call in a build without sign-in: "off: this build has no
// sign-in".
Error no_sign_in_error();

// Resolves "unknown" from the credential store and fetches the user once signed in.
AccountStatus vm_account_status(App& app, Account& account);
// Ends a waiting sign-in and publishes the stored state.
AccountStatus vm_account_cancel(App& app, Account& account);

// This computer's name for a sign-in: COMPUTERNAME, else HOSTNAME (each when set and valid UTF-8,
// even when empty), else /etc/hostname; trimmed; only ASCII letters, digits, "-" and "."; at most 40.
std::string device_name(const Environment& env = process_env,
                        const std::filesystem::path& hostname_file = "/etc/hostname");

// "<name> (<device>)", or the name alone without a device name.
std::string sign_in_client_name(const std::string& shell_title, const std::string& device);

} // namespace velmara
