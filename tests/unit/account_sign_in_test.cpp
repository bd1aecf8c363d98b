/*
 * Checks the device-code sign-in, the device page and sign-out. The pure helpers are checked
 * against tables: the numbers read from the code reply, decide_poll, and is_website_address. The
 * end-to-end tests build an AccountWorld and script the site's code, token, user and logout paths.
 * They call the vm_account_* functions, then check the requests the site saw, the fake clock's
 * sleeps, the stored secret, the opened URLs and the statuses pushed to the main window. Race
 * tests block a poll with a site handler, or a store call with HeldStore, then cancel or sign out,
 * release, and wait for the polling threads to end before checking.
 */
#include "account/cloud.hpp"
#include "account/sign_in.hpp"
#include "account/website.hpp"
#include "account_fake_website.hpp"

#include <gtest/gtest.h>
#include <thread>

using namespace velmara;
using namespace velmara::testing;

namespace {

// The largest std::uint64_t value, used to check that numbers are clamped rather than wrapped.
constexpr std::uint64_t max_u64 = 18446744073709551615ull;
// Expected both when the website reports an expired code and when the local deadline passes first.
const std::string expired_text = "The code ran out before it was approved. Ask for a new one.";

Reply token_answer(int status, std::string body) {
    return {status, std::move(body)};
}
// The tests expect this answer to keep polling at an unchanged interval.
Reply pending() {
    return token_answer(400, R"({"code":"authorization_pending"})");
}
Reply granted(const std::string& token = "vmu_granted") {
    return token_answer(200, R"({"data":{"access_token":")" + token + R"("}})");
}

// Starts a sign-in against the world's site and waits for its polling thread to end.
struct SignIn {
    Result<AccountStatus> answer;
    bool ended;
};
// The sign-in returns once the code is issued; polling continues on another thread. ended is false
// if threads are still polling after polls_done's 10 s wait, and the answer is returned either
// way.
SignIn sign_in_and_wait(AccountWorld& world) {
    auto answer = vm_account_sign_in(*world.app, *world.account);
    bool ended = world.polls_done();
    return {std::move(answer), ended};
}

// A default Json when nothing was pushed.
Json last_push(const AccountWorld& world) {
    auto pushes = world.pushes();
    return pushes.empty() ? Json() : pushes.back();
}

// Missing fields give a 600 s lifetime and a 5 s interval. A zero interval becomes 1 while a zero
// lifetime stays 0. Negative, fractional and string values fall back to the defaults. At the
// uint64 maximum the lifetime is kept but the interval is capped at max_sign_in_seconds.
TEST(SignInNumbers, TakeOnlyNonNegativeIntegers) {
    struct Case {
        const char* data;
        std::uint64_t lifetime;
        std::uint64_t interval;
    };
    const std::vector<Case> cases = {
        {"{}", 600, 5},
        {R"({"expires_in":0,"interval":0})", 0, 1},
        {R"({"expires_in":900,"interval":3})", 900, 3},
        {R"({"expires_in":-1,"interval":-2})", 600, 5},
        {R"({"expires_in":1.5,"interval":2.0})", 600, 5},
        {R"({"expires_in":"60","interval":"2"})", 600, 5},
        {R"({"expires_in":18446744073709551615,"interval":18446744073709551615})", max_u64,
         max_sign_in_seconds},
    };
    for (const auto& c : cases) {
        Json data = Json::parse(c.data);
        EXPECT_EQ(sign_in_code_lifetime(data), c.lifetime) << c.data;
        EXPECT_EQ(sign_in_first_interval(data), c.interval) << c.data;
    }
    EXPECT_EQ(sign_in_first_interval(nullptr), 5u);
}

// The table expects the body's code to decide before the HTTP status. A pending code under 200 is
// an error, and under 429 it keeps the interval. slow_down with an integer interval takes the
// larger of it and the old interval plus 1 (2 after 5 gives 6, 30 gives 30); without one, or with
// 2.5, it adds 5. A 429 with no known code adds 5 (15 gives 20).
TEST(SignInPolling, DecidesFromTheCodeBeforeTheStatus) {
    using Kind = PollDecision::Kind;
    struct Case {
        long status;
        const char* body;
        std::uint64_t interval;
        Kind kind;
        std::uint64_t next_interval;
        const char* reason;
        std::string message;
    };
    const std::vector<Case> cases = {
        {400, R"({"code":"authorization_pending"})", 5, Kind::poll_again, 5, "", ""},
        {200, R"({"code":"authorization_pending"})", 5, Kind::finished, 0, "error",
         "The website's answer had no token."},
        {429, R"({"code":"authorization_pending"})", 5, Kind::poll_again, 5, "", ""},
        {400, R"({"code":"slow_down","interval":2})", 5, Kind::poll_again, 6, "", ""},
        {400, R"({"code":"slow_down","interval":30})", 5, Kind::poll_again, 30, "", ""},
        {400, R"({"code":"slow_down"})", 5, Kind::poll_again, 10, "", ""},
        {400, R"({"code":"slow_down","interval":2.5})", 5, Kind::poll_again, 10, "", ""},
        {429, "", 5, Kind::poll_again, 10, "", ""},
        {429, R"({"code":"something_else"})", 15, Kind::poll_again, 20, "", ""},
        {429, R"({"code":"access_denied"})", 5, Kind::finished, 0, "denied",
         "The sign-in was turned down on the website."},
        {400, R"({"code":"expired_token"})", 5, Kind::finished, 0, "expired", expired_text},
        {400, R"({"code":"bad_code","message":"That code is unknown."})", 5, Kind::finished, 0, "error",
         "That code is unknown."},
        {500, "", 5, Kind::finished, 0, "error", "The sign-in did not work. Try again."},
        {200, R"({"data":{"access_token":7}})", 5, Kind::finished, 0, "error",
         "The website's answer had no token."},
        // Numbers near the limits are clamped, never wrapped.
        {400, R"({"code":"slow_down","interval":18446744073709551615})", 5, Kind::poll_again,
         max_sign_in_seconds, "", ""},
        {400, R"({"code":"slow_down"})", max_sign_in_seconds, Kind::poll_again, max_sign_in_seconds, "", ""},
        {429, "", max_u64, Kind::poll_again, max_sign_in_seconds, "", ""},
    };
    for (const auto& c : cases) {
        // An empty body text stands for an answer with no JSON body.
        Json body = c.body[0] ? Json::parse(c.body) : Json();
        auto decision = decide_poll(c.status, body, c.interval);
        SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
        ASSERT_EQ(decision.kind, c.kind);
        // The interval matters only when polling goes on; the outcome only when polling is
        // finished.
        if (c.kind == Kind::poll_again) {
            EXPECT_EQ(decision.interval, c.next_interval);
        } else {
            EXPECT_EQ(decision.outcome.state, AccountState::signed_out);
            EXPECT_EQ(decision.outcome.reason, c.reason);
            EXPECT_EQ(decision.outcome.message, c.message);
        }
    }
    auto token = decide_poll(200, Json::parse(R"({"data":{"access_token":"abc"}})"), 5);
    EXPECT_EQ(token.kind, Kind::token);
    EXPECT_EQ(token.token, "abc");
}

// The expectations accept the base alone or followed by '/', '?' or '#'. They reject a longer
// host, user info before '@', a port, a shorter name, another scheme and a backslash.
TEST(SignInAddress, IsTheWebsiteOnlyWhenTheBaseEndsThere) {
    const std::string base = "https://velmara.app";
    for (const char* yes : {"https://velmara.app", "https://velmara.app/device?code=AB",
                            "https://velmara.app?x", "https://velmara.app#x"})
        EXPECT_TRUE(is_website_address(base, yes)) << yes;
    for (const char* no : {"https://velmara.app.evil.example/device", "https://velmara.app@evil.example/",
                           "https://velmara.app:444/", "https://velmara.ap", "http://velmara.app/device",
                           "https://velmara.app\\evil"})
        EXPECT_FALSE(is_website_address(base, no)) << no;
}

TEST(SignIn, WaitsForApprovalStoresTheTokenAndPublishesTheUser) {
    AccountWorld world;
    const std::string complete = world.site.base() + "/device?code=ABCD-1234";
    world.site.script("/api/v1/device/code",
                      {{200, device_code_reply(R"(,"verification_uri_complete":")" + complete +
                                               R"(","expires_in":900,"interval":0)")}});
    world.site.script("/api/v1/device/token", {pending(), pending(), granted()});
    world.site.script("/api/v1/me", {{200, R"({"data":{"user":{"email":"ada@example.org","name":"Ada"}}})"}});

    // Wall-clock seconds bracket the call, so expires_at can be checked against expires_in 900
    // without a fixed time.
    auto before = static_cast<std::uint64_t>(std::time(nullptr));
    auto [answer, ended] = sign_in_and_wait(world);
    auto after = static_cast<std::uint64_t>(std::time(nullptr));
    ASSERT_TRUE(answer) << answer.error().text();
    ASSERT_TRUE(ended);
    EXPECT_EQ(answer->state, AccountState::waiting);
    EXPECT_EQ(answer->code, "ABCD-1234");
    // The plain verification_uri is reported, not the complete one that is opened.
    EXPECT_EQ(answer->verification_uri, "https://velmara.app/device");
    ASSERT_TRUE(answer->expires_at);
    EXPECT_GE(*answer->expires_at, before + 900);
    EXPECT_LE(*answer->expires_at, after + 900);

    auto code_requests = world.site.requests("/api/v1/device/code");
    ASSERT_EQ(code_requests.size(), 1u);
    EXPECT_EQ(code_requests[0].body, R"j({"client_name":"Strandel (ws-04.lab)","platform":"linux"})j");
    EXPECT_EQ(code_requests[0].header("Content-Type"), "application/json; charset=utf-8");
    auto polls = world.site.requests("/api/v1/device/token");
    ASSERT_EQ(polls.size(), 3u);
    EXPECT_EQ(polls[0].body, R"({"device_code":"dev-1"})");
    // The three polls each follow one sleep. With interval 0, each sleep is 1 s.
    EXPECT_EQ(world.clock->sleeps(), (std::vector<std::uint64_t>{1, 1, 1}))
        << "an interval of 0 polls every second";
    // The complete address starts with the site's base, so it is opened.
    EXPECT_EQ(world.app->opened_urls(), std::vector<std::string>{complete});

    EXPECT_EQ(world.stored_secret(), "vmu_granted");
    EXPECT_EQ(world.site.requests("/api/v1/me").at(0).header("Authorization"), "Bearer vmu_granted");
    auto pushes = world.pushes();
    ASSERT_EQ(pushes.size(), 2u);
    // The first push is the waiting status the call returned; the second comes from the polling
    // thread after /me answered.
    EXPECT_EQ(pushes[0].dump(), account_status_json(*answer).dump());
    EXPECT_EQ(pushes[1].dump(),
              R"({"state":"signed_in","user":{"email":"ada@example.org","name":"Ada"},"code":null,)"
              R"("verificationUri":null,"expiresAt":null,"reason":null,"message":null})");
    EXPECT_EQ(world.account->status().state, AccountState::signed_in);
}

// Every case starts with a 5 s sleep. Three 429s add 5 each, giving 5, 10, 15, 20. slow_down with
// 2 after 5 gives 6, without an interval it gives 10, and a pending code under 503 keeps 5.
TEST(SignIn, StretchesItsIntervalAsTheWebsiteAsks) {
    struct Case {
        const char* what;
        std::vector<Reply> answers;
        std::vector<std::uint64_t> sleeps;
    };
    const std::vector<Case> cases = {
        {"three 429s",
         {token_answer(429, ""), token_answer(429, "{}"), token_answer(429, "x"), granted()},
         {5, 10, 15, 20}},
        {"slow_down with an interval",
         {token_answer(400, R"({"code":"slow_down","interval":2})"), granted()},
         {5, 6}},
        {"slow_down without one", {token_answer(400, R"({"code":"slow_down"})"), granted()}, {5, 10}},
        {"pending under another status",
         {token_answer(503, R"({"code":"authorization_pending"})"), granted()},
         {5, 5}},
    };
    for (const auto& c : cases) {
        AccountWorld world;
        world.site.script("/api/v1/device/code", {{200, device_code_reply()}});
        world.site.script("/api/v1/device/token", c.answers);
        // The user call fails, so the last push is signed_in with no user.
        world.site.script("/api/v1/me", {{500, ""}});
        auto [answer, ended] = sign_in_and_wait(world);
        ASSERT_TRUE(answer) << c.what;
        ASSERT_TRUE(ended) << c.what;
        EXPECT_EQ(world.clock->sleeps(), c.sleeps) << c.what;
        EXPECT_EQ(last_push(world).dump(), write_account_status(AccountStatus{AccountState::signed_in}))
            << c.what << ": a failed user call leaves the user out";
    }
}

// With expires_in 0, one 5 s sleep happens before the deadline check ends the attempt, and the
// token path is never asked.
TEST(SignIn, ACodeWithoutLifetimeLeftExpiresWithoutAskingTheWebsite) {
    AccountWorld world;
    world.site.script("/api/v1/device/code", {{200, device_code_reply(R"(,"expires_in":0)")}});
    auto [answer, ended] = sign_in_and_wait(world);
    ASSERT_TRUE(answer);
    ASSERT_TRUE(ended);
    EXPECT_EQ(world.clock->sleeps(), std::vector<std::uint64_t>{5});
    EXPECT_EQ(world.site.count("/api/v1/device/token"), 0u);
    EXPECT_EQ(last_push(world).dump(),
              account_status_json(signed_out_status("expired", expired_text)).dump());
}

TEST(SignIn, EndsPollingOnceTheDeadlineHasPassed) {
    AccountWorld world;
    // An interval of 4 against a lifetime of 12 seconds of fake clock.
    world.site.script("/api/v1/device/code", {{200, device_code_reply(R"(,"expires_in":12,"interval":4)")}});
    world.site.script("/api/v1/device/token", {pending()});
    auto [answer, ended] = sign_in_and_wait(world);
    ASSERT_TRUE(ended);
    // Polls at 4, 8 and 12 seconds (12 is not later than the deadline); at 16 the code is gone.
    EXPECT_EQ(world.site.count("/api/v1/device/token"), 3u);
    EXPECT_EQ(last_push(world)["reason"], "expired");
}

// Each refusal must end signed_out with its reason and message, and leave no secret stored. A
// website message, when given, is used as the text.
TEST(SignIn, ReportsEveryRefusalOfThePolls) {
    struct Case {
        Reply answer;
        AccountStatus outcome;
    };
    const std::vector<Case> cases = {
        {token_answer(400, R"({"code":"access_denied"})"),
         signed_out_status("denied", "The sign-in was turned down on the website.")},
        {token_answer(400, R"({"code":"expired_token"})"), signed_out_status("expired", expired_text)},
        {token_answer(200, R"({"data":{}})"),
         signed_out_status("error", "The website's answer had no token.")},
        {token_answer(403, R"({"code":"forbidden","message":"This device is blocked."})"),
         signed_out_status("error", "This device is blocked.")},
        {token_answer(500, "<html>"), signed_out_status("error", "The sign-in did not work. Try again.")},
    };
    for (const auto& c : cases) {
        AccountWorld world;
        world.site.script("/api/v1/device/code", {{200, device_code_reply()}});
        world.site.script("/api/v1/device/token", {c.answer});
        auto [answer, ended] = sign_in_and_wait(world);
        ASSERT_TRUE(ended);
        EXPECT_EQ(last_push(world).dump(), account_status_json(c.outcome).dump()) << c.answer.body;
        EXPECT_FALSE(world.stored_secret());
    }
}

// When the code request fails, the call itself fails, its error text equals the pushed message,
// and no polling thread is started. 429 maps to "throttled". A message from the website wins over
// the fixed text, including in a 200 answer whose device_code is missing or not a string.
TEST(SignIn, FailsAndPublishesWhenTheWebsiteGivesNoCode) {
    struct Case {
        Reply answer;
        std::string reason;
        std::string message;
    };
    const std::string fixed = "The website did not give a code. Try again in a minute.";
    const std::vector<Case> cases = {
        {{429, R"({"code":"rate_limited","message":"Too many sign-ins. Wait a minute."})"},
         "throttled",
         "Too many sign-ins. Wait a minute."},
        {{429, ""}, "throttled", fixed},
        {{200, R"({"data":{"user_code":"AB"},"message":"No device code today."})"},
         "error",
         "No device code today."},
        {{200, R"({"data":{"device_code":12}})"}, "error", fixed},
        {{500, "<html>"}, "error", fixed},
    };
    for (const auto& c : cases) {
        AccountWorld world;
        world.site.script("/api/v1/device/code", {c.answer});
        auto answer = vm_account_sign_in(*world.app, *world.account);
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error().text(), c.message);
        EXPECT_EQ(last_push(world).dump(),
                  account_status_json(signed_out_status(c.reason, c.message)).dump());
        EXPECT_EQ(world.account->polls_running(), 0u);
    }
}

TEST(SignIn, ATransportFailurePublishesNothingButEndsTheEarlierAttempt) {
    // A second site, created only to be destroyed, gives an address on which nothing answers.
    auto site = std::make_unique<FakeWebsite>();
    AccountWorld world;
    // A separate Account for that address, not managed by the world's application.
    auto account = std::make_shared<Account>(site->base(), "app.velmara.desktop.test", "Strandel", true);
    site.reset();
    // Taken before the call, so the test can check that the call moved past this attempt even
    // though it failed.
    auto earlier = account->next_sign_in_attempt();
    auto answer = vm_account_sign_in(*world.app, *account);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().text().rfind("network: ", 0), 0u) << answer.error().text();
    // A network failure publishes no status, and the account's state stays unknown.
    EXPECT_TRUE(world.pushes().empty());
    EXPECT_EQ(account->status().state, AccountState::unknown);
    EXPECT_FALSE(account->is_current_sign_in_attempt(earlier));
}

// Only an address that is_website_address accepts for the site's base is opened; the waiting
// status is pushed in every case. access_denied ends each poll at once.
TEST(SignIn, OpensTheVerificationPageOnlyOnTheWebsite) {
    struct Case {
        std::function<std::string(const std::string& base)> address;
        bool opened;
    };
    const std::vector<Case> cases = {
        {[](const std::string& base) { return base + "/device?code=AB"; }, true},
        {[](const std::string& base) { return base; }, true},
        {[](const std::string& base) { return base + ".evil.example/device"; }, false},
        {[](const std::string& base) { return base + "@evil.example/device"; }, false},
        {[](const std::string&) { return std::string("https://elsewhere.example/device"); }, false},
    };
    for (const auto& c : cases) {
        AccountWorld world;
        const std::string address = c.address(world.site.base());
        world.site.script("/api/v1/device/code",
                          {{200, device_code_reply(R"(,"verification_uri_complete":")" + address + "\"")}});
        world.site.script("/api/v1/device/token", {token_answer(400, R"({"code":"access_denied"})")});
        auto [answer, ended] = sign_in_and_wait(world);
        ASSERT_TRUE(answer);
        EXPECT_EQ(world.app->opened_urls().size(), c.opened ? 1u : 0u) << address;
        EXPECT_EQ(world.pushes().at(0)["state"], "waiting") << "published all the same";
    }
}

TEST(SignIn, DropsEvenATokenWhenCancelledDuringThePoll) {
    AccountWorld world;
    world.site.script("/api/v1/device/code", {{200, device_code_reply()}});
    std::atomic<bool> asked{false};
    // Blocks the first poll at the site until the test releases it, then answers with a token.
    world.site.on("/api/v1/device/token", [&](const httplib::Request&, httplib::Response& response) {
        asked = true;
        world.site.wait_for_release();
        response.set_content(R"({"data":{"access_token":"vmu_late"}})", "application/json");
    });
    auto answer = vm_account_sign_in(*world.app, *world.account);
    ASSERT_TRUE(answer);
    // Ensures the cancel lands while the poll is in flight.
    ASSERT_TRUE(eventually([&] { return asked.load(); }));

    auto cancelled = vm_account_cancel(*world.app, *world.account);
    world.site.release();
    ASSERT_TRUE(world.polls_done());

    EXPECT_EQ(cancelled.state, AccountState::signed_out);
    EXPECT_FALSE(world.stored_secret()) << "the late token was not stored";
    // The late token is dropped before any user lookup.
    EXPECT_EQ(world.site.count("/api/v1/me"), 0u);
    auto pushes = world.pushes();
    ASSERT_EQ(pushes.size(), 2u) << "waiting, then the cancel; nothing from the thread";
    EXPECT_EQ(pushes[1].dump(), account_status_json(cancelled).dump());
    EXPECT_EQ(world.account->status().state, AccountState::signed_out);
}

TEST(SignIn, ACancelWhileTheTokenIsStoredEndsWithAStatusThatMatchesTheStore) {
    // The store waits before the token is in (the cancel finds none) or after (the cancel finds it
    // and publishes "signed_in" before the polling thread sees it was superseded).
    for (auto hold : {HeldStore::Hold::writes, HeldStore::Hold::after_writes}) {
        SCOPED_TRACE(hold == HeldStore::Hold::writes ? "before the store" : "after the store");
        auto store = std::make_shared<HeldStore>(hold);
        // The held store becomes the credential store, and memory its inner store.
        AccountWorld world({.store = store});
        world.site.script("/api/v1/device/code", {{200, device_code_reply()}});
        world.site.script("/api/v1/device/token", {granted("vmu_held")});
        world.site.script("/api/v1/logout", {{200, ""}});
        ASSERT_TRUE(vm_account_sign_in(*world.app, *world.account));
        // The polling thread has the token and is now inside the store call.
        ASSERT_TRUE(store->wait_for_caller());
        // Only with after_writes is the token already written when the thread stops.
        EXPECT_EQ(world.stored_secret().has_value(), hold == HeldStore::Hold::after_writes);

        (void)vm_account_cancel(*world.app, *world.account);
        store->release();
        ASSERT_TRUE(world.polls_done());

        EXPECT_FALSE(world.stored_secret()) << "the cancel has the last word";
        auto status = world.account->status();
        EXPECT_EQ(status.state, AccountState::signed_out) << "no window may show a sign-in without a token";
        EXPECT_EQ(last_push(world).dump(), account_status_json(status).dump());
        auto logouts = world.site.requests("/api/v1/logout");
        ASSERT_EQ(logouts.size(), 1u);
        // In both orders, the held token is revoked exactly once.
        EXPECT_EQ(logouts[0].header("Authorization"), "Bearer vmu_held");
    }
}

TEST(SignIn, ANewerSignInSupersedesTheEarlierPollingThread) {
    AccountWorld world;
    world.site.script("/api/v1/device/code", {{200, device_code_reply()}});
    std::atomic<int> polls{0};
    // Blocks the first poll only. Its access_denied arrives after the second sign-in has started,
    // and must not be published.
    world.site.on("/api/v1/device/token", [&](const httplib::Request&, httplib::Response& response) {
        if (++polls == 1)
            world.site.wait_for_release();
        response.set_content(R"({"code":"access_denied"})", "application/json");
        response.status = 400;
    });
    ASSERT_TRUE(vm_account_sign_in(*world.app, *world.account));
    ASSERT_TRUE(eventually([&] { return polls.load() == 1; }));
    // The second sign-in's thread is the current one; the first answers only after it.
    world.site.on("/api/v1/device/token", [&](const httplib::Request&, httplib::Response& response) {
        ++polls;
        response.set_content(R"({"code":"authorization_pending"})", "application/json");
        response.status = 400;
    });
    // A lifetime of 100000 fake seconds keeps the second thread polling until it is stopped.
    world.site.script("/api/v1/device/code", {{200, device_code_reply(R"(,"expires_in":100000)")}});
    ASSERT_TRUE(vm_account_sign_in(*world.app, *world.account));
    world.site.release();
    // The test relies on this to end the second thread's polling before polls_done's 10 s limit.
    world.account->next_sign_in_attempt();
    ASSERT_TRUE(world.polls_done());
    for (const auto& push : world.pushes())
        EXPECT_EQ(push["state"], "waiting") << "the superseded thread published no refusal";
}

// When the store refuses a granted token, the token is revoked with one logout that carries it.
// The refusal detail ends up in the pushed error, and the user path is never asked.
TEST(SignIn, RevokesATokenThatCannotBeStored) {
    struct Case {
        std::shared_ptr<CredentialStore> store;
        std::string detail;
    };
    auto locked = std::make_shared<MemoryCredentialStore>();
    // A memory store that reports this failure on every call.
    locked->set_failure("the keyring is locked");
    for (const auto& c : std::vector<Case>{{locked, "credential store: the keyring is locked"},
                                           {std::make_shared<NoCredentialStore>(), "no credential store"}}) {
        AccountWorld world({.store = c.store});
        world.site.script("/api/v1/device/code", {{200, device_code_reply()}});
        world.site.script("/api/v1/device/token", {granted("vmu_orphan")});
        world.site.script("/api/v1/logout", {{200, ""}});
        auto [answer, ended] = sign_in_and_wait(world);
        ASSERT_TRUE(ended);
        auto logouts = world.site.requests("/api/v1/logout");
        ASSERT_EQ(logouts.size(), 1u) << c.detail;
        EXPECT_EQ(logouts[0].header("Authorization"), "Bearer vmu_orphan");
        EXPECT_EQ(last_push(world).dump(),
                  account_status_json(
                      signed_out_status("error", "This computer's credential store refused the sign-in (" +
                                                     c.detail + ")."))
                      .dump());
        EXPECT_EQ(world.site.count("/api/v1/me"), 0u);
    }
}

// Unlike the vmu_ tokens elsewhere, this one is stored, and that session shows signed_in.
TEST(SignIn, ATokenWithoutThePrefixIsStoredButNeverReadBack) {
    AccountWorld world;
    world.site.script("/api/v1/device/code", {{200, device_code_reply()}});
    world.site.script("/api/v1/device/token", {granted("legacy-token")});
    world.site.script("/api/v1/me", {{200, R"({"data":{"user":{"email":"a@b.c"}}})"}});
    auto [answer, ended] = sign_in_and_wait(world);
    ASSERT_TRUE(ended);
    EXPECT_EQ(world.stored_secret(), "legacy-token");
    EXPECT_EQ(last_push(world)["state"], "signed_in");

    // The next start, and every call that needs the token, find none.
    auto restarted =
        std::make_shared<Account>(world.account->base(), world.account->service(), "Strandel", true);
    EXPECT_EQ(vm_account_status(*world.app, *restarted).state, AccountState::signed_out);
    // A cloud call with an empty payload that names the user path in its x-vm-path header.
    Invocation cloud;
    cloud.payload = Bytes{};
    cloud.headers = {{"x-vm-path", "/api/v1/me"}};
    auto request = vm_cloud_request(*world.app, *world.account, cloud);
    ASSERT_FALSE(request);
    EXPECT_EQ(request.error().text(), signed_out_error(*world.account).text());
}

TEST(OpenDevicePage, OpensTheDevicePageForTheWaitingCode) {
    AccountWorld world;
    auto& app = *world.app;
    // Asked before any status has been published.
    auto none = vm_account_open_device(app, *world.account);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().text(), "no code is waiting");

    AccountStatus waiting;
    waiting.state = AccountState::waiting;
    // In the opened URL, only letters, digits and '-' survive: the space, the two escaped bytes,
    // '&' and '=' are dropped.
    waiting.code = "ab cd-12\xC3\xA9&x=";
    (void)publish_account_status(app, *world.account, waiting);
    auto opened = vm_account_open_device(app, *world.account);
    ASSERT_TRUE(opened);
    EXPECT_TRUE(opened->is_null());
    EXPECT_EQ(app.opened_urls(), std::vector<std::string>{world.site.base() + "/device?code=abcd-12x"});

    // From here on, opening any URL fails, and the error names the URL.
    app.set_open_url_fails(true);
    auto failed = vm_account_open_device(app, *world.account);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text(), "no handler for " + world.site.base() + "/device?code=abcd-12x");

    // A waiting status with no code counts the same as no code.
    waiting.code.reset();
    (void)publish_account_status(app, *world.account, waiting);
    EXPECT_EQ(vm_account_open_device(app, *world.account).error().text(), "no code is waiting");
}

// Without a stored secret, or with one lacking the vmu_ prefix, the website is not asked. 204 and
// 401 answers give no message; a 500 adds a message pointing to the account security page on the
// site's host. Each case ends with no stored secret and the returned status as the last push.
TEST(SignOut, RemovesTheTokenWhateverTheWebsiteSays) {
    struct Case {
        std::optional<std::string> secret;
        std::optional<int> logout_status; // nothing: the website is not asked
        bool with_message;
    };
    for (const auto& c : std::vector<Case>{{std::nullopt, std::nullopt, false},
                                           {"vmu_token", 204, false},
                                           {"vmu_token", 401, false},
                                           {"vmu_token", 500, true},
                                           {"other", std::nullopt, false}}) {
        AccountWorld world;
        if (c.secret)
            world.store_secret(*c.secret);
        // A path that is not meant to be asked still gets an answer, so an unexpected logout call
        // shows up in the count.
        world.site.script("/api/v1/logout", {{c.logout_status.value_or(200), ""}});
        auto status = vm_account_sign_out(*world.app, *world.account);
        SCOPED_TRACE(c.secret.value_or("(none)") + " " + std::to_string(c.logout_status.value_or(0)));
        EXPECT_EQ(status.state, AccountState::signed_out);
        EXPECT_FALSE(status.reason);
        EXPECT_EQ(status.message.has_value(), c.with_message);
        if (c.with_message) {
            EXPECT_EQ(*status.message,
                      "Signed out on this computer. The website could not be reached: the sign-in "
                      "is also listed on " +
                          world.host() + "/account/security, where you can remove it.");
        }
        EXPECT_EQ(world.site.count("/api/v1/logout"), c.logout_status ? 1u : 0u);
        EXPECT_FALSE(world.stored_secret());
        EXPECT_EQ(last_push(world).dump(), account_status_json(status).dump());
    }
}

// A sign-out during a poll the site is holding wins: the refusal that comes later is not
// published.
TEST(SignOut, EndsAWaitingSignIn) {
    AccountWorld world;
    world.site.script("/api/v1/device/code", {{200, device_code_reply()}});
    std::atomic<bool> asked{false};
    world.site.on("/api/v1/device/token", [&](const httplib::Request&, httplib::Response& response) {
        asked = true;
        world.site.wait_for_release();
        response.set_content(R"({"code":"access_denied"})", "application/json");
        response.status = 400;
    });
    ASSERT_TRUE(vm_account_sign_in(*world.app, *world.account));
    ASSERT_TRUE(eventually([&] { return asked.load(); }));
    auto status = vm_account_sign_out(*world.app, *world.account);
    world.site.release();
    ASSERT_TRUE(world.polls_done());
    EXPECT_EQ(last_push(world).dump(), account_status_json(status).dump())
        << "the refusal came too late to count";
}

TEST(SignOut, ACancelThatReadTheTokenBeforeItWentDoesNotLeaveASignIn) {
    // The sign-out's read of the token returns, and only then does the store block it.
    auto store = std::make_shared<HeldStore>(HeldStore::Hold::after_reads);
    AccountWorld world({.store = store});
    world.store_secret("vmu_token");
    world.site.script("/api/v1/logout", {{200, ""}});
    std::optional<AccountStatus> signed_out;
    // On its own thread, because the held read blocks its caller.
    std::thread sign_out([&] { signed_out = vm_account_sign_out(*world.app, *world.account); });
    // The sign-out has read the token; a cancel now comes later and finds it still there.
    ASSERT_TRUE(store->wait_for_caller());
    auto cancelled = vm_account_cancel(*world.app, *world.account);
    // The cancel still finds the token, since the sign-out has only read it so far.
    EXPECT_EQ(cancelled.state, AccountState::signed_in);
    store->release();
    sign_out.join();

    // Once released, the sign-out finishes: the token is gone, and the final status matches the
    // last push.
    EXPECT_FALSE(world.stored_secret());
    auto status = world.account->status();
    EXPECT_EQ(status.state, AccountState::signed_out);
    EXPECT_EQ(last_push(world).dump(), account_status_json(status).dump());
}

} // namespace
