/*
 * Runs device-code sign-in and sign-out against the website. vm_account_sign_in takes a new
 * attempt number, asks for a code, publishes "waiting", opens the approval page when it is the
 * website's own, and queues poll_device_sign_in on the blocking pool. The poll sleeps, posts the
 * device code, and lets decide_poll choose between asking again, storing the token through
 * finish_with_token, or publishing an end status. Publications carry the attempt number, and the
 * steps recheck is_current_sign_in_attempt, so a later cancel, sign-out or sign-in stops earlier
 * work.
 */
#include "account/sign_in.hpp"

#include "account/website.hpp"
#include "platform/fail_fast.hpp"
#include "protocol/url_policy.hpp"

#include <algorithm>
#include <chrono>
#include <limits>

namespace velmara {

namespace {

constexpr std::string_view expired_message = "The code ran out before it was approved. Ask for a new one.";

// Caps any number from the website at max_sign_in_seconds, which is ten years, before it reaches a
// clock.
std::uint64_t clamp_seconds(std::uint64_t seconds) {
    return std::min(seconds, max_sign_in_seconds);
}

std::uint64_t add_seconds(std::uint64_t a, std::uint64_t b) {
    // Both operands and the sum are capped, so the result never passes the cap: with a at the
    // uint64 maximum and b = 5, the cap plus 5 is clamped back to the cap.
    return clamp_seconds(clamp_seconds(a) + clamp_seconds(b));
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    // Stops at the uint64 maximum instead of wrapping; it is used for the expiry time shown to the
    // page.
    return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max()
                                                             : a + b;
}

std::uint64_t unix_seconds_now() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    // A clock set before 1970 reads as 0 rather than as a huge unsigned value.
    return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

std::string message_or(const Json& body, std::string_view fallback) {
    const Json& message = json_member(body, "message");
    return message.is_string() ? message.get<std::string>() : std::string(fallback);
}

HttpRequest json_post(const std::string& url, const std::string& body) {
    HttpRequest request;
    request.method = "POST";
    request.url = url;
    request.headers = {"Content-Type: application/json; charset=utf-8"};
    request.body = body;
    return request;
}

void finish_with_token(App& app, Account& account, std::uint64_t attempt, const std::string& token) {
    // A cancel or sign-out during the request has the last word: the token is dropped.
    if (!account.is_current_sign_in_attempt(attempt))
        return;
    // Ties each publication below to this attempt, so it cannot overwrite the status of a newer
    // attempt.
    Account::PublishCondition current{.attempt = attempt};
    auto stored = store_token(app.credentials(), account, token);
    if (!stored) {
        // No live sign-in may stay behind on the website for a token nobody holds.
        (void)revoke_session(account.base(), token, account.http_timeout());
        publish_account_status(app, account, store_refused_status(stored.error().text()), current);
        return;
    }
    if (!account.is_current_sign_in_attempt(attempt)) {
        // The store can wait long on a keyring prompt; a cancel or sign-out meanwhile still has the
        // last word. It may have read this token before it goes: the removal makes its status
        // land only after a fresh read, or corrects a "signed_in" it published already.
        if (load_token(app.credentials(), account) == token) {
            delete_token(app.credentials(), account);
            publish_token_removed(app, account);
        }
        (void)revoke_session(account.base(), token, account.http_timeout());
        return;
    }
    // A failed fetch_me still signs in, only without user details.
    AccountStatus signed_in;
    signed_in.state = AccountState::signed_in;
    if (auto user = fetch_me(account.base(), token, account.http_timeout()))
        signed_in.user = std::move(user).value();
    publish_account_status(app, account, signed_in, current);
}

} // namespace

std::uint64_t sign_in_code_lifetime(const Json& data) {
    // A missing, negative or non-integer expires_in gives 600. A value of 0 stays 0, so the poll's
    // first check after its sleep finds the deadline passed.
    return non_negative_integer(json_member(data, "expires_in")).value_or(600);
}

std::uint64_t sign_in_first_interval(const Json& data) {
    auto interval = non_negative_integer(json_member(data, "interval"));
    if (!interval)
        return 5;
    // 0 becomes 1 so the poll never spins; a huge value is capped first.
    return std::max<std::uint64_t>(clamp_seconds(*interval), 1);
}

PollDecision decide_poll(long status, const Json& body, std::uint64_t interval) {
    PollDecision decision;
    const Json& code_value = json_member(body, "code");
    std::string code = code_value.is_string() ? code_value.get<std::string>() : std::string();
    auto finish = [&decision](AccountStatus outcome) {
        decision.kind = PollDecision::Kind::finished;
        decision.outcome = std::move(outcome);
        return decision;
    };
    // Only a 200 is searched for a token, and a 200 without one ends the sign-in rather than
    // polling again.
    if (status == 200) {
        const Json& token = json_member(json_member(body, "data"), "access_token");
        if (token.is_string()) {
            decision.kind = PollDecision::Kind::token;
            decision.token = token.get<std::string>();
            return decision;
        }
        return finish(signed_out_status("error", "The website's answer had no token."));
    }
    if (code == "authorization_pending") {
        decision.interval = clamp_seconds(interval);
        return decision;
    }
    if (code == "slow_down") {
        auto asked = non_negative_integer(json_member(body, "interval"));
        // The website's interval is used when given, else the current one plus five, but the
        // result is always at least one more than the current interval. With interval 5 and an
        // asked 3 this gives max(6, 3) = 6; with nothing asked it gives max(6, 10) = 10.
        std::uint64_t given = asked ? clamp_seconds(*asked) : add_seconds(interval, 5);
        decision.interval = std::max(add_seconds(interval, 1), given);
        return decision;
    }
    if (code == "access_denied")
        return finish(signed_out_status("denied", "The sign-in was turned down on the website."));
    if (code == "expired_token")
        return finish(signed_out_status("expired", std::string(expired_message)));
    // A 429 without a known code backs off by five seconds, so 5 becomes 10.
    if (status == 429) {
        decision.interval = add_seconds(interval, 5);
        return decision;
    }
    return finish(signed_out_status("error", message_or(body, "The sign-in did not work. Try again.")));
}

bool is_website_address(const std::string& base, const std::string& url) {
    if (url.size() < base.size() || url.compare(0, base.size(), base) != 0)
        return false;
    if (url.size() == base.size())
        return true;
    char next = url[base.size()];
    return next == '/' || next == '?' || next == '#';
}

AccountStatus store_refused_status(const std::string& detail) {
    return signed_out_status("error",
                             "This computer's credential store refused the sign-in (" + detail + ").");
}

Result<AccountStatus> vm_account_sign_in(App& app, Account& account) {
    if (!account.enabled())
        return no_sign_in_error();
    // A new attempt number makes any running poll and any earlier sign-in stale.
    auto attempt = account.next_sign_in_attempt();
    Account::PublishCondition current{.attempt = attempt};

    auto client = website_client(account.http_timeout());
    if (!client)
        return make_error(ErrorKind::network, client.error().text());
    // Members in byte order of their names, like every object the shell writes from a map.
    Json request = Json::object();
    request["client_name"] = account.client_name();
    request["platform"] = "linux";
    std::string request_body = compact_json(request);
    auto reply =
        client->send(json_post(account.base() + "/api/v1/device/code", request_body), json_body_limit);
    if (!reply)
        return make_error(ErrorKind::network, reply.error().text());

    Json body = read_json_body(*reply);
    const Json& data = json_member(body, "data");
    const Json& device_code = json_member(data, "device_code");
    // Anything else, including a 200 without a device_code, falls through to the failure branch.
    if (reply->status == 200 && device_code.is_string()) {
        std::uint64_t lifetime = sign_in_code_lifetime(data);
        std::uint64_t interval = sign_in_first_interval(data);
        AccountStatus waiting;
        waiting.state = AccountState::waiting;
        if (const Json& code = json_member(data, "user_code"); code.is_string())
            waiting.code = code.get<std::string>();
        if (const Json& uri = json_member(data, "verification_uri"); uri.is_string())
            waiting.verification_uri = uri.get<std::string>();
        // expires_at is wall-clock Unix seconds for display; the poll's own deadline uses the
        // account's poll clock.
        waiting.expires_at = saturating_add(unix_seconds_now(), lifetime);
        // A cancel, a sign-out or a newer sign-in during the code request has already published; a
        // "waiting" now would show a code that nobody polls for.
        if (!publish_account_status(app, account, waiting, current))
            return account.status();

        const Json& complete = json_member(data, "verification_uri_complete");
        if (complete.is_string()) {
            const auto& address = complete.get_ref<const std::string&>();
            // Opened only when it is both the website's address and an openable external URL. A
            // failure to open is ignored, because the code already travels in the waiting status.
            if (is_website_address(account.base(), address) && is_openable_external_url(address))
                (void)app.open_url(address);
        }

        // The poll outlives this call, so it holds a shared_ptr; an Account not owned by a
        // shared_ptr ends the process.
        auto shared = account.weak_from_this().lock();
        if (!shared)
            fail_fast("the account state is not shared");
        // Paired with poll_ended in the poll's EndGuard. If posting throws, the process ends, so
        // no start is left unmatched.
        shared->poll_started();
        try {
            app.tasks().blocking().post(
                [&app, shared, code = device_code.get<std::string>(), attempt, interval, lifetime]() mutable {
                    poll_device_sign_in(app, std::move(shared), std::move(code), attempt, interval, lifetime);
                });
        } catch (const std::exception&) {
            fail_fast("the sign-in poll could not be queued");
        }
        return waiting;
    }

    std::string message = message_or(body, "The website did not give a code. Try again in a minute.");
    publish_account_status(app, account,
                           signed_out_status(reply->status == 429 ? "throttled" : "error", message), current);
    return make_error(message);
}

void poll_device_sign_in(App& app, std::shared_ptr<Account> account, std::string device_code,
                         std::uint64_t attempt, std::uint64_t interval, std::uint64_t lifetime) {
    struct EndGuard {
        Account& account;
        ~EndGuard() { account.poll_ended(); }
    } end_guard{*account};

    auto clock = account->poll_clock();
    auto deadline = clock->now() + std::chrono::seconds(clamp_seconds(lifetime));
    interval = clamp_seconds(interval);
    Account::PublishCondition current{.attempt = attempt};
    Json request = Json::object();
    request["device_code"] = device_code;
    std::string request_body = compact_json(request);
    std::string url = account->base() + "/api/v1/device/token";

    std::optional<HttpClient> client;
    while (true) {
        // Sleeps before every request, the first included, as the website's interval asks.
        clock->sleep_for(std::chrono::seconds(interval));
        if (!account->is_current_sign_in_attempt(attempt))
            return;
        // Expiry is only seen after a sleep. A sleep that crosses the deadline ends with "expired"
        // and sends no further request.
        if (clock->now() > deadline) {
            publish_account_status(app, *account, signed_out_status("expired", std::string(expired_message)),
                                   current);
            return;
        }
        // The client is made once and kept across rounds; if making it fails, the poll tries again
        // after the next sleep.
        if (!client) {
            auto made = website_client(account->http_timeout());
            if (!made)
                continue;
            client.emplace(std::move(made).value());
        }
        auto reply = client->send(json_post(url, request_body), json_body_limit);
        // A transport failure asks again at the same interval.
        if (!reply)
            continue;
        Json body = read_json_body(*reply);
        // Checked again after the request, since a cancel or sign-out may have come while it was
        // in flight.
        if (!account->is_current_sign_in_attempt(attempt))
            return;
        auto decision = decide_poll(reply->status, body, interval);
        switch (decision.kind) {
        case PollDecision::Kind::poll_again:
            interval = decision.interval;
            break;
        case PollDecision::Kind::token:
            finish_with_token(app, *account, attempt, decision.token);
            return;
        case PollDecision::Kind::finished:
            publish_account_status(app, *account, decision.outcome, current);
            return;
        }
    }
}

Result<Json> vm_account_open_device(App& app, Account& account) {
    if (!account.enabled())
        return no_sign_in_error();
    auto status = account.status();
    if (status.state != AccountState::waiting || !status.code)
        return make_error("no code is waiting");
    std::string code;
    // Keeps only letters, digits and hyphens, so the code cannot add query parameters or other URL
    // parts; "AB CD-12&x" becomes "ABCD-12x".
    for (char c : *status.code)
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-')
            code.push_back(c);
    auto opened = app.open_url(account.base() + "/device?code=" + code);
    if (!opened)
        return std::move(opened).take_error();
    return Json(nullptr);
}

AccountStatus vm_account_sign_out(App& app, Account& account) {
    if (!account.enabled())
        return account.status();
    // The new attempt number stops any running poll and makes earlier sign-in work stale.
    auto attempt = account.next_sign_in_attempt();
    auto token = load_token(app.credentials(), account);
    // With no stored token, the sign-out counts as confirmed. A failed revoke only adds the
    // message pointing to the website's security page.
    bool confirmed = !token || revoke_session(account.base(), *token, account.http_timeout());
    delete_token(app.credentials(), account);
    AccountStatus status;
    status.state = AccountState::signed_out;
    if (!confirmed)
        status.message =
            "Signed out on this computer. The website could not be reached: the sign-in is also listed on " +
            account.host() + "/account/security, where you can remove it.";
    // A sign-in started during the logout call has already published its "waiting". A cancel
    // started meanwhile may have read the token before it went: the removal corrects what it
    // published, or makes it read again.
    if (!publish_account_status(app, account, status, {.attempt = attempt})) {
        if (token)
            publish_token_removed(app, account);
        // When the publication is refused, the status already published by the newer attempt is
        // returned instead.
        return account.status();
    }
    return status;
}

} // namespace velmara
