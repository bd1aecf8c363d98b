/*
 * Unit tests for the desktop account layer. They cover how a device name is derived from
 * environment variables and a hostname file, and how the client name and the seven-key status JSON
 * are written. They also cover how the account commands behave when sign-in is off, when an
 * unknown status is resolved from the credential store, on cancel, and when publishing is guarded
 * by attempt or version. Most tests build an AccountWorld, which wires an app, an account, a
 * credential store and a FakeWebsite. They then read back the pushed statuses, the stored secret
 * and the requests the site saw.
 */
#include "account/account.hpp"
#include "account/account_window.hpp"
#include "account/cloud.hpp"
#include "account/sign_in.hpp"
#include "account_fake_website.hpp"

#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <unistd.h>

using namespace velmara;
using namespace velmara::testing;
namespace fs = std::filesystem;

namespace {

// The answer every status-only command must write while the account is disabled: state off and the
// other six keys null.
constexpr std::string_view off_json =
    R"({"state":"off","user":null,"code":null,"verificationUri":null,"expiresAt":null,"reason":null,"message":null})";

// The lambda owns its copy of the map, so the Environment outlives the call. A name missing from
// the map reads as unset, while a mapped empty string reads as set but empty; the device-name
// cases depend on that difference.
Environment env_of(std::map<std::string, std::string> values) {
    return [values = std::move(values)](const char* name) -> std::optional<std::string> {
        auto it = values.find(name);
        if (it == values.end())
            return std::nullopt;
        return it->second;
    };
}

// Owns a uniquely named temporary path for device_name to read; the destructor removes it when the
// case ends.
class HostnameFile {
  public:
    // mkstemp creates a file only to reserve a unique name. With content, the file is overwritten;
    // without it, the file is deleted again, so the path names nothing and models a host with no
    // hostname file.
    explicit HostnameFile(std::optional<std::string> content) {
        std::string pattern = (fs::temp_directory_path() / "velmara-hostname-XXXXXX").string();
        int fd = ::mkstemp(pattern.data());
        // A failed mkstemp ends the whole test process rather than failing one case.
        if (fd < 0)
            std::abort();
        ::close(fd);
        m_path = pattern;
        if (content) {
            std::ofstream(m_path, std::ios::binary | std::ios::trunc) << *content;
        } else {
            fs::remove(m_path);
        }
    }
    ~HostnameFile() {
        // The error_code overload keeps an already missing file, as in the no-content case, from
        // throwing inside a destructor.
        std::error_code ec;
        fs::remove(m_path, ec);
    }
    const fs::path& path() const { return m_path; }

  private:
    fs::path m_path;
};

// The table shows the order COMPUTERNAME, then HOSTNAME, then the file. A present but empty
// variable still wins, while a value that is not UTF-8 is skipped. The file content is trimmed.
// Blanks, underscores, parentheses and non-ASCII bytes are removed, and only then is the result
// cut to 40 characters.
TEST(AccountDeviceName, FollowsTheVariablesAndTheFileAndKeepsOnlyNameCharacters) {
    struct Case {
        const char* what;
        std::map<std::string, std::string> env;
        std::optional<std::string> file;
        std::string expected;
    };
    const std::string sixty(60, 'a');
    // 45 characters, 10 of which are dropped.
    const std::string mixed = "ab_cd_ef_gh_ij_kl_mn_op_qr_st_" + std::string(15, 'z');
    // For the mixed name, removal comes first: 45 minus 10 underscores leaves 35 characters, all
    // kept. Cutting to 40 before removal would keep 20 letters, 10 underscores and 10 z's, and
    // then yield only 30 characters.
    const std::vector<Case> cases = {
        {"COMPUTERNAME first", {{"COMPUTERNAME", "ws-04.lab"}, {"HOSTNAME", "other"}}, "file", "ws-04.lab"},
        {"an empty COMPUTERNAME does not fall back",
         {{"COMPUTERNAME", ""}, {"HOSTNAME", "other"}},
         "file",
         ""},
        {"HOSTNAME next", {{"HOSTNAME", "box"}}, "file", "box"},
        {"COMPUTERNAME that is not UTF-8 is skipped",
         {{"COMPUTERNAME", "\xff"}, {"HOSTNAME", "box"}},
         "file",
         "box"},
        {"the file last, trimmed", {}, std::string("  lab-host\n"), "lab-host"},
        {"a file that is not UTF-8", {}, std::string("\xfe\xff"), ""},
        {"no file", {}, std::nullopt, ""},
        {"blanks, underscore and parentheses go",
         {{"COMPUTERNAME", "  my pc_01 (office)  "}},
         "",
         "mypc01office"},
        {"at most 40", {{"COMPUTERNAME", sixty}}, "", std::string(40, 'a')},
        {"dropped characters do not count",
         {{"COMPUTERNAME", mixed}},
         "",
         "abcdefghijklmnopqrst" + std::string(15, 'z')},
        {"non-ASCII letters go", {{"COMPUTERNAME", "b\xC3\xBCro-1"}}, "", "bro-1"},
    };
    for (const auto& c : cases) {
        // Each case gets a fresh file, so a case without file content really has no file at the
        // path.
        HostnameFile file(c.file);
        EXPECT_EQ(device_name(env_of(c.env), file.path()), c.expected) << c.what;
    }
}

// With an empty device name the title stands alone, without empty parentheses.
TEST(AccountClientName, IsTheTitleWithTheDeviceInParentheses) {
    EXPECT_EQ(sign_in_client_name("Strandel", "ws-04.lab"), "Strandel (ws-04.lab)");
    EXPECT_EQ(sign_in_client_name("My Drawings", ""), "My Drawings");
}

TEST(AccountStatusJson, HasAllSevenKeysInOrderWithNullsForWhatIsAbsent) {
    // A newly built Account reports state unknown until something resolves it.
    Account account("https://velmara.app", "app.velmara.desktop", "Strandel", true);
    EXPECT_EQ(
        write_account_status(account.status()),
        R"({"state":"unknown","user":null,"code":null,"verificationUri":null,"expiresAt":null,"reason":null,)"
        R"("message":null})");

    // Every field is filled. The largest 64-bit unsigned expiry must come out as an exact integer,
    // the quote in the code and the newline in the message must be escaped, and the multibyte
    // UTF-8 in the message must pass through unescaped.
    AccountStatus full;
    full.state = AccountState::waiting;
    full.user = Json::parse(R"({"email":"a@b.c","name":null})");
    full.code = "AB\"CD";
    full.verification_uri = "https://velmara.app/device";
    full.expires_at = 18446744073709551615ull;
    full.reason = "error";
    full.message = "line\nbreak \xC3\xA9";
    EXPECT_EQ(
        write_account_status(full),
        R"({"state":"waiting","user":{"email":"a@b.c","name":null},"code":"AB\"CD",)"
        R"("verificationUri":"https://velmara.app/device","expiresAt":18446744073709551615,"reason":"error",)"
        "\"message\":\"line\\nbreak \xC3\xA9\"}");
    // The script calls the page hook only when it is defined, so a page without the hook ignores
    // the push.
    EXPECT_EQ(
        account_push_script(AccountStatus{AccountState::signed_out}),
        R"(window.__vmDesktopAccount&&window.__vmDesktopAccount({"state":"signed_out","user":null,"code":null,)"
        R"("verificationUri":null,"expiresAt":null,"reason":null,"message":null}))");
}

// With sign-in disabled, status, cancel and sign-out answer the off status instead of failing.
// Sign-in, the device page, the account window and cloud requests all fail with the same off text.
TEST(AccountOff, StatusCommandsAnswerOffAndTheOthersFailWithoutAnyEffect) {
    AccountWorld world({.enabled = false});
    // A stored token here lets the end of the test show that even sign-out leaves the store alone
    // while disabled.
    world.store_secret("vmu_token");
    auto& app = *world.app;
    auto& account = *world.account;

    EXPECT_EQ(write_account_status(vm_account_status(app, account)), off_json);
    EXPECT_EQ(write_account_status(vm_account_cancel(app, account)), off_json);
    EXPECT_EQ(write_account_status(vm_account_sign_out(app, account)), off_json);

    const std::string off = "off: this build has no sign-in";
    auto sign_in = vm_account_sign_in(app, account);
    ASSERT_FALSE(sign_in);
    EXPECT_EQ(sign_in.error().text(), off);
    auto device = vm_account_open_device(app, account);
    ASSERT_FALSE(device);
    EXPECT_EQ(device.error().text(), off);
    auto window = vm_account_window(app, account);
    ASSERT_FALSE(window);
    EXPECT_EQ(window.error().text(), off);
    Invocation cloud;
    cloud.payload = Bytes{};
    cloud.headers = {{"x-vm-path", "/api/v1/me"}};
    auto request = vm_cloud_request(app, account, cloud);
    ASSERT_FALSE(request);
    EXPECT_EQ(request.error().text(), off);

    // Nothing moved: no push, no window, no website call, the counter and the token untouched.
    EXPECT_FALSE(publish_account_status(app, account, AccountStatus{AccountState::signed_in}));
    EXPECT_EQ(write_account_status(account.status()), off_json);
    EXPECT_TRUE(world.pushes().empty());
    EXPECT_EQ(app.window("account"), nullptr);
    EXPECT_TRUE(world.site.requests().empty());
    // Attempt 0 is still current, so no sign-in attempt was ever started.
    EXPECT_TRUE(account.is_current_sign_in_attempt(0));
    EXPECT_EQ(world.stored_secret(), "vmu_token");
}

// Only a secret with the vmu_ prefix resolves to signed in; no secret, a bare vmu or another
// prefix resolves to signed out. The resolved state is stored but not pushed, and the user
// endpoint is asked only in the signed-in case.
TEST(AccountStatusCommand, ResolvesUnknownFromTheStoreWithoutAPush) {
    struct Case {
        std::optional<std::string> secret;
        AccountState state;
    };
    for (const auto& c : std::vector<Case>{{"vmu_token", AccountState::signed_in},
                                           {std::nullopt, AccountState::signed_out},
                                           {"vmu", AccountState::signed_out},
                                           {"abc_token", AccountState::signed_out}}) {
        AccountWorld world;
        if (c.secret)
            world.store_secret(*c.secret);
        // The user call fails, so a signed-in status stays without a user.
        world.site.script("/api/v1/me", {{500, "{}"}});
        auto status = vm_account_status(*world.app, *world.account);
        EXPECT_EQ(status.state, c.state) << c.secret.value_or("(none)");
        EXPECT_FALSE(status.user);
        EXPECT_EQ(world.account->status().state, c.state) << "stored";
        EXPECT_TRUE(world.pushes().empty()) << "the resolution is not pushed";
        EXPECT_EQ(world.site.count("/api/v1/me"), c.state == AccountState::signed_in ? 1u : 0u);
    }
}

// The first call gets a 503 and answers signed in without a user. The second call retries, gets
// the user and publishes it once. The third finds the user known and asks nothing, so the site
// sees two requests in all.
TEST(AccountStatusCommand, FetchesTheUserUntilItSucceedsAndPublishesItOnce) {
    AccountWorld world;
    world.store_secret("vmu_token");
    world.site.script(
        "/api/v1/me",
        {{503, "down"}, {200, R"({"data":{"user":{"name":"Ada","email":"ada@example.org","id":7}}})"}});

    auto first = vm_account_status(*world.app, *world.account);
    EXPECT_EQ(first.state, AccountState::signed_in);
    EXPECT_FALSE(first.user);
    EXPECT_TRUE(world.pushes().empty());

    auto second = vm_account_status(*world.app, *world.account);
    ASSERT_TRUE(second.user);
    // Only email and name are copied, in key order; the id is dropped.
    EXPECT_EQ(second.user->dump(), R"({"email":"ada@example.org","name":"Ada"})");
    auto pushes = world.pushes();
    ASSERT_EQ(pushes.size(), 1u);
    EXPECT_EQ(pushes[0].dump(), account_status_json(second).dump());

    auto third = vm_account_status(*world.app, *world.account);
    EXPECT_TRUE(third.user);
    EXPECT_EQ(world.site.count("/api/v1/me"), 2u) << "a known user is not fetched again";
    for (const auto& seen : world.site.requests("/api/v1/me"))
        EXPECT_EQ(seen.header("Authorization"), "Bearer vmu_token");
}

// HeldStore blocks the status command inside its store read, so a publish can happen while the
// token is being read.
TEST(AccountStatusCommand, KeepsAStatusPublishedWhileTheStoreWasRead) {
    auto store = std::make_shared<HeldStore>(HeldStore::Hold::reads);
    AccountWorld world({.store = store});
    std::optional<AccountStatus> answer;
    std::thread status_call([&] { answer = vm_account_status(*world.app, *world.account); });
    ASSERT_TRUE(store->wait_for_caller());

    AccountStatus waiting;
    waiting.state = AccountState::waiting;
    waiting.code = "ABCD";
    ASSERT_TRUE(publish_account_status(*world.app, *world.account, waiting));
    store->release();
    status_call.join();

    ASSERT_TRUE(answer);
    // After release, the late token read must not replace the newer waiting status, and the
    // command answers that newer status.
    EXPECT_EQ(answer->state, AccountState::waiting) << "the newer status is answered";
    EXPECT_EQ(world.account->status().state, AccountState::waiting)
        << "and not overwritten by the token read";
}

// Cancel re-reads the state from the store, drops the user, ends the current attempt and pushes
// the result to every open window.
TEST(AccountCancel, PublishesTheStoredStateToEveryWindowAndEndsTheAttempt) {
    AccountWorld world;
    WindowSpec second;
    second.label = "popup-0";
    second.url = "velmara://localhost/p.html";
    (void)world.app->build_window(std::move(second));
    // This window is built and then closed, so it must receive nothing; only main and popup-0 are
    // checked below.
    WindowSpec closed;
    closed.label = "app-x-1";
    auto gone = world.app->build_window(std::move(closed));
    ASSERT_TRUE(gone);
    ASSERT_TRUE((*gone)->close());

    AccountStatus signed_in;
    signed_in.state = AccountState::signed_in;
    signed_in.user = Json::parse(R"({"email":"a@b.c","name":"A"})");
    (void)publish_account_status(*world.app, *world.account, signed_in);
    world.store_secret("vmu_token");
    auto attempt = world.account->next_sign_in_attempt();

    auto status = vm_account_cancel(*world.app, *world.account);
    EXPECT_EQ(write_account_status(status), write_account_status(AccountStatus{AccountState::signed_in}))
        << "user dropped";
    EXPECT_FALSE(world.account->is_current_sign_in_attempt(attempt));
    for (auto label : {"main", "popup-0"}) {
        auto pushes = world.pushes(label);
        // Each open window gets two pushes: the signed-in publish above, then the cancel.
        ASSERT_EQ(pushes.size(), 2u) << label;
        EXPECT_EQ(pushes[1].dump(), account_status_json(status).dump()) << label;
    }

    (void)world.memory->remove(world.account->service(), world.host());
    EXPECT_EQ(vm_account_cancel(*world.app, *world.account).state, AccountState::signed_out);
    EXPECT_TRUE(world.site.requests().empty()) << "cancel asks the website nothing";
}

// With an attempt condition, publish succeeds only while that attempt is current. With a version
// condition, it succeeds only if nothing was stored since that version was read; store_status_if
// uses the same version check.
TEST(AccountPublish, HonoursItsConditions) {
    Account account("https://velmara.app", "app.velmara.desktop", "Strandel", true);
    std::vector<std::string> pushed;
    auto push = [&pushed](const std::string& script) { pushed.push_back(script); };
    auto attempt = account.next_sign_in_attempt();
    auto [status, version] = account.versioned_status();

    EXPECT_TRUE(account.publish(AccountStatus{AccountState::waiting}, push, {.attempt = attempt}));
    // The waiting publish just stored a newer status, so the version read before it is stale.
    EXPECT_FALSE(account.publish(AccountStatus{AccountState::signed_in}, push, {.version = version}))
        << "stored meanwhile";
    EXPECT_FALSE(account.store_status_if(version, AccountStatus{AccountState::signed_out}));
    account.next_sign_in_attempt();
    EXPECT_FALSE(account.publish(AccountStatus{AccountState::signed_in}, push, {.attempt = attempt}))
        << "superseded";
    // Both refused publishes and the refused store left the waiting status in place and pushed
    // nothing more.
    EXPECT_EQ(account.status().state, AccountState::waiting);
    EXPECT_EQ(pushed.size(), 1u);
}

} // namespace
