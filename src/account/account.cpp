/*
 * Keeps the shell's sign-in status and pushes it to every window as a script. An Account holds the
 * status and a version counter under one mutex and the sign-in attempt counter under another;
 * m_publish_mutex is held over a store and its push so that pages get pushes in store order. The
 * version makes a store conditional: a caller reads the status with its version, does slow work
 * without any lock, then stores only if nothing was stored in between. vm_account_status and
 * vm_account_cancel build on this to resolve the status from the credential store without
 * overwriting newer statuses. The device-name helpers build the client name a sign-in reports.
 */
#include "account/account.hpp"

#include "account/website.hpp"
#include "common/fs.hpp"
#include "common/text.hpp"

#include <thread>

namespace velmara {

namespace {

// An absent text becomes JSON null rather than a missing key.
Json optional_text(const std::optional<std::string>& text) {
    return text ? Json(*text) : Json(nullptr);
}

// The real clock and sleep, used unless a test sets another PollClock.
class SystemPollClock final : public PollClock {
  public:
    std::chrono::steady_clock::time_point now() override { return std::chrono::steady_clock::now(); }
    void sleep_for(std::chrono::seconds duration) override { std::this_thread::sleep_for(duration); }
};

} // namespace

std::string_view account_state_text(AccountState state) {
    switch (state) {
    case AccountState::unknown:
        return "unknown";
    case AccountState::off:
        return "off";
    case AccountState::signed_out:
        return "signed_out";
    case AccountState::waiting:
        return "waiting";
    case AccountState::signed_in:
        return "signed_in";
    }
    // Reached only for a value outside the named enumerators.
    return "unknown";
}

// Every one of the seven keys is always present; absent optionals become null, so pages can tell
// "none" from "not sent".
Json account_status_json(const AccountStatus& status) {
    Json json = Json::object();
    json["state"] = account_state_text(status.state);
    json["user"] = status.user ? *status.user : Json(nullptr);
    json["code"] = optional_text(status.code);
    json["verificationUri"] = optional_text(status.verification_uri);
    json["expiresAt"] = status.expires_at ? Json(*status.expires_at) : Json(nullptr);
    json["reason"] = optional_text(status.reason);
    json["message"] = optional_text(status.message);
    return json;
}

std::string write_account_status(const AccountStatus& status) {
    return compact_json(account_status_json(status));
}

std::string account_push_script(const AccountStatus& status) {
    // The && guard makes the script do nothing on a page that has no account listener.
    return "window.__vmDesktopAccount&&window.__vmDesktopAccount(" + write_account_status(status) + ")";
}

std::string website_host(const std::string& base) {
    for (std::string_view scheme : {"https://", "http://"})
        if (base.compare(0, scheme.size(), scheme) == 0)
            return base.substr(scheme.size());
    return base;
}

std::shared_ptr<PollClock> system_poll_clock() {
    // One shared instance, created on first use and returned by every call.
    static const auto clock = std::make_shared<SystemPollClock>();
    return clock;
}

Account::Account(std::string base, std::string service, std::string client_name, bool enabled)
    : m_base(std::move(base)), m_host(website_host(m_base)), m_service(std::move(service)),
      m_client_name(std::move(client_name)), m_enabled(enabled), m_poll_clock(system_poll_clock()) {
    // A disabled account starts and stays "off", because each storing method returns early when
    // m_enabled is false.
    m_status.state = enabled ? AccountState::unknown : AccountState::off;
}

AccountStatus Account::status() const {
    std::lock_guard lock(m_status_mutex);
    return m_status;
}

std::pair<AccountStatus, std::uint64_t> Account::versioned_status() const {
    std::lock_guard lock(m_status_mutex);
    return {m_status, m_version};
}

bool Account::store_status_if(std::uint64_t version, AccountStatus status) {
    if (!m_enabled)
        return false;
    std::lock_guard lock(m_status_mutex);
    // The check and the store happen under one lock. A success bumps the version, so a second
    // caller holding the same version fails.
    if (m_version != version)
        return false;
    m_status = std::move(status);
    ++m_version;
    return true;
}

std::uint64_t Account::next_sign_in_attempt() {
    std::lock_guard lock(m_attempt_mutex);
    return ++m_attempt;
}

bool Account::is_current_sign_in_attempt(std::uint64_t attempt) const {
    std::lock_guard lock(m_attempt_mutex);
    return attempt == m_attempt;
}

bool Account::publish(const AccountStatus& status, const std::function<void(const std::string& script)>& push,
                      const PublishCondition& condition) {
    // A disabled account keeps "off" for the life of the process.
    if (!m_enabled)
        return false;
    std::lock_guard publishing(m_publish_mutex);
    // The attempt is checked under the publish lock, so a cancel that bumps the attempt either
    // lands before this check or waits for the push to finish.
    if (condition.attempt && !is_current_sign_in_attempt(*condition.attempt))
        return false;
    {
        std::lock_guard lock(m_status_mutex);
        if (condition.version && m_version != *condition.version)
            return false;
        m_status = status;
        ++m_version;
    }
    push(account_push_script(status));
    return true;
}

bool Account::token_removed(const std::function<void(const std::string& script)>& push) {
    if (!m_enabled)
        return false;
    std::lock_guard publishing(m_publish_mutex);
    AccountStatus signed_out;
    {
        std::lock_guard lock(m_status_mutex);
        // This bump happens even when nothing changes. It makes every pending publication
        // conditioned on an earlier version fail, so a status read before the token was removed
        // cannot land.
        ++m_version;
        if (m_status.state != AccountState::signed_in)
            return false;
        m_status = token_status(false);
        ++m_version;
        signed_out = m_status;
    }
    push(account_push_script(signed_out));
    return true;
}

void Account::set_poll_clock(std::shared_ptr<PollClock> clock) {
    std::lock_guard lock(m_clock_mutex);
    // Passing null restores the system clock.
    m_poll_clock = clock ? std::move(clock) : system_poll_clock();
}

std::shared_ptr<PollClock> Account::poll_clock() const {
    std::lock_guard lock(m_clock_mutex);
    return m_poll_clock;
}

namespace {

std::function<void(const std::string&)> push_to_every_window(App& app) {
    // Captures the App by reference, so the returned function must not outlive it.
    return [&app](const std::string& script) {
        // A window that is gone, or a page without the bridge, simply does not take the push.
        for (const auto& window : app.windows())
            (void)window->evaluate_script(script);
    };
}

} // namespace

bool publish_account_status(App& app, Account& account, const AccountStatus& status,
                            const Account::PublishCondition& condition) {
    return account.publish(status, push_to_every_window(app), condition);
}

bool publish_token_removed(App& app, Account& account) {
    return account.token_removed(push_to_every_window(app));
}

AccountStatus signed_out_status(std::string reason, std::string message) {
    AccountStatus status;
    status.state = AccountState::signed_out;
    status.reason = std::move(reason);
    status.message = std::move(message);
    return status;
}

Error no_sign_in_error() {
    return make_error(ErrorKind::off, "this build has no sign-in");
}

AccountStatus token_status(bool has_token) {
    AccountStatus status;
    status.state = has_token ? AccountState::signed_in : AccountState::signed_out;
    return status;
}

AccountStatus vm_account_status(App& app, Account& account) {
    auto [status, version] = account.versioned_status();
    if (!account.enabled())
        return status;
    if (status.state == AccountState::unknown) {
        AccountStatus resolved = token_status(load_token(app.credentials(), account).has_value());
        // The store is conditional rather than held under the lock across the credential read: a
        // status another command published meanwhile is newer and stays.
        if (account.store_status_if(version, resolved)) {
            status = std::move(resolved);
            // Mirrors the bump store_status_if made, so the publish below is conditioned on this
            // store being the latest.
            ++version;
        } else {
            // Another status was stored meanwhile; that newer one and its version are used
            // instead.
            std::tie(status, version) = account.versioned_status();
        }
    }
    // The user is fetched only while signed in without one. A missing token or a failed call
    // answers the status without the user.
    if (status.state == AccountState::signed_in && !status.user) {
        auto token = load_token(app.credentials(), account);
        if (!token)
            return status;
        auto user = fetch_me(account.base(), *token, account.http_timeout());
        if (!user)
            return status;
        status.user = std::move(user).value();
        // A sign-out or a new sign-in during the user call has the last word.
        if (!publish_account_status(app, account, status, {.version = version}))
            return account.status();
    }
    return status;
}

AccountStatus vm_account_cancel(App& app, Account& account) {
    if (!account.enabled())
        return account.status();
    // Bumping the attempt makes every publication by an older attempt's polling fail its attempt
    // condition.
    auto attempt = account.next_sign_in_attempt();
    // The status is published only when nothing was stored while the token was read: a polling
    // thread that removes the token it just stored, or a revocation, stores meanwhile, and then the
    // store is read again.
    constexpr int max_reads = 8;
    // Each pass rereads the version and the token. It retries only while stores keep racing it, at
    // most eight times, and then answers whatever is stored.
    for (int read = 0; read < max_reads; ++read) {
        auto version = account.versioned_status().second;
        AccountStatus status = token_status(load_token(app.credentials(), account).has_value());
        if (publish_account_status(app, account, status, {.attempt = attempt, .version = version}))
            return status;
        // A sign-in or sign-out started after this cancel has published its own status.
        if (!account.is_current_sign_in_attempt(attempt))
            break;
    }
    return account.status();
}

std::string device_name(const Environment& env, const std::filesystem::path& hostname_file) {
    std::string raw;
    // A variable that is set and valid UTF-8 wins even when empty, so HOSTNAME and the file are
    // not consulted then.
    if (auto v = env("COMPUTERNAME"); v && is_valid_utf8(*v))
        raw = *v;
    else if (auto h = env("HOSTNAME"); h && is_valid_utf8(*h))
        raw = *h;
    else if (auto file = read_small_file(hostname_file, 64 * 1024); file && is_valid_utf8(*file))
        raw = *file;
    std::string trimmed = trim_unicode_whitespace(raw);
    std::string name;
    // Keeps only ASCII letters, digits, '-' and '.'; any other byte is dropped, including all
    // bytes of a non-ASCII character. For example, "my host_1" becomes "myhost1". Only kept
    // characters count toward the 40.
    for (char c : trimmed) {
        bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '.';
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
