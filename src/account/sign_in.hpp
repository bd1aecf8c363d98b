#pragma once

// Device-code sign-in: the shell asks the website for a code, shows it, opens the website's
// approval page, and a poll on the blocking pool asks until the code was approved, refused or ran
// out. Also reopening the approval page, and signing out.

#include "account/account.hpp"
#include "platform/app.hpp"
#include "platform/result.hpp"

#include <cstdint>
#include <memory>
#include <string>

namespace velmara {

// The most seconds a poll waits or a code lives, so that no sum of the website's numbers overflows
// a clock.
inline constexpr std::uint64_t max_sign_in_seconds = 10ull * 365 * 24 * 60 * 60;

// The code's lifetime from the device-code answer's data: `expires_in` when it is a non-negative
// integer (0 stays 0), else 600.
std::uint64_t sign_in_code_lifetime(const Json& data);
// The first polling interval: `interval` when it is a non-negative integer (0 is raised to 1), else
// 5.
std::uint64_t sign_in_first_interval(const Json& data);

// What one answer to a device-token request means for the poll.
struct PollDecision {
    enum class Kind {
        // Ask again after `interval` seconds.
        poll_again,
        // The website handed over `token`.
        token,
        // The sign-in ended with `outcome`.
        finished,
    };
    Kind kind = Kind::poll_again;
    std::uint64_t interval = 0;
    std::string token;
    AccountStatus outcome;
};

// Codes are tested before statuses: a 429 carrying "access_denied" is a refusal, and a 400
// carrying "authorization_pending" keeps polling.
PollDecision decide_poll(long status, const Json& body, std::uint64_t interval);

// Whether the address is the website's own: `base` followed by "/", "?", "#" or nothing.
bool is_website_address(const std::string& base, const std::string& url);

// The status after the token could not be stored; `detail` is the store's refusal.
AccountStatus store_refused_status(const std::string& detail);

// Answers the "waiting" status, or fails with "off: …", "network: …" or the website's refusal.
Result<AccountStatus> vm_account_sign_in(App& app, Account& account);

// The body of the poll; it reports only through publications.
void poll_device_sign_in(App& app, std::shared_ptr<Account> account, std::string device_code,
                         std::uint64_t attempt, std::uint64_t interval, std::uint64_t lifetime);

// Opens the website's device page for the waiting code.
Result<Json> vm_account_open_device(App& app, Account& account);

// Removes the token from this computer whatever the website says, and publishes "signed_out".
AccountStatus vm_account_sign_out(App& app, Account& account);

} // namespace velmara
