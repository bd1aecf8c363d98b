/*
 * Tests the control server's lifecycle commands on a headless shell. It covers the guard that
 * admits only the "main" window of a suite, start, stop and status, token rotation, falling back
 * across the control port range, dropping sessions, and checking vm_control_reply arguments. Each
 * fixture test runs on ControlTest, which starts the shell, picks a per-process block of free
 * loopback ports as base, and in TearDown stops the server and waits until no listener is alive.
 * Results are read with json_of, and refusals are read as text with rejection_of.
 */
#include "control/control.hpp"
#include "control/http_listener.hpp"
#include "control_support.hpp"

#include <gtest/gtest.h>
#include <set>

using namespace velmara;
using namespace velmara::testing;

namespace {

// These are the commands guarded by suite and hub. vm_control_reply is left out because its own
// arguments are checked before the guard, so it is tested separately.
const char* const lifecycle_commands[] = {"vm_control_start", "vm_control_stop", "vm_control_server",
                                          "vm_control_new_token", "vm_control_drop_session"};

// Only drop_session has a required key. Giving it an id makes each call well formed, so any
// refusal in the guard tests can only come from the guard.
Json args_for(const std::string& command) {
    return command == "vm_control_drop_session" ? Json{{"id", "control:control"}} : Json::object();
}

// 32 bytes are 256 bits, and at 6 bits per character that needs ceil(256/6) = 43 characters with
// no padding. Every character must also come from the URL-safe alphabet: letters, digits, '-' or
// '_'.
bool is_base64url_token(const std::string& token) {
    if (token.size() != 43)
        return false;
    for (char c : token)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_')
            return false;
    // 32 bytes fill 256 of the 258 bits of 43 characters; the last two must be zero.
    return std::string_view("AEIMQUYcgkosw048").find(token.back()) != std::string_view::npos;
}

// suite_json has to be set before ControlTest::SetUp, because that is where it is handed to the
// shell.
class ControlOutsideSuiteTest : public ControlTest {
  protected:
    void SetUp() override {
        suite_json = R"({"suite":false})";
        ControlTest::SetUp();
    }
};

} // namespace

// The set keeps only distinct tokens, so 64 calls must yield 64 different values; any repeat
// shrinks it.
TEST(ControlToken, IsUnpaddedBase64UrlOfThirtyTwoRandomBytes) {
    std::set<std::string> seen;
    for (int i = 0; i < 64; ++i) {
        auto token = make_control_token();
        EXPECT_TRUE(is_base64url_token(token)) << token;
        seen.insert(token);
    }
    EXPECT_EQ(seen.size(), 64u);
}

// The suite check comes before the label check, so outside a suite even a non-hub label reports
// "off". The label match is exact, so "Main" is refused.
TEST(ControlGuard, SuiteFirstThenTheHub) {
    EXPECT_EQ(require_hub_in_suite("main", false).error().text(), "off: not the suite");
    EXPECT_EQ(require_hub_in_suite("app-notes-1", false).error().text(), "off: not the suite");
    EXPECT_EQ(require_hub_in_suite("app-notes-1", true).error().text(), "not_allowed: only the hub");
    EXPECT_EQ(require_hub_in_suite("Main", true).error().text(), "not_allowed: only the hub");
    EXPECT_TRUE(require_hub_in_suite("main", true).ok());
}

// Outside a suite, nothing may be left behind: no stored token and no live listener.
TEST_F(ControlOutsideSuiteTest, EveryLifecycleCommandIsOffAndNoTokenIsMade) {
    for (const char* command : lifecycle_commands)
        EXPECT_EQ(rejection_of(call("main", command, args_for(command))), "off: not the suite") << command;
    EXPECT_FALSE(control().token.has_value());
    EXPECT_EQ(HttpListener::live_count(), 0u);
    // The reply command only asks for the main window.
    EXPECT_TRUE(json_of(call("main", "vm_control_reply", Json{{"id", 7}})).is_null());
}

// Inside a suite, any label other than "main" gets the hub refusal, and that includes the reply
// command.
TEST_F(ControlTest, AppWindowsOfTheSuiteAreNotTheHub) {
    open_window("app-notes-1");
    for (const char* command : lifecycle_commands)
        EXPECT_EQ(rejection_of(call("app-notes-1", command, args_for(command))), "not_allowed: only the hub")
            << command;
    EXPECT_EQ(rejection_of(call("app-notes-1", "vm_control_reply", Json{{"id", 1}})),
              "not_allowed: only the hub");
    EXPECT_EQ(HttpListener::live_count(), 0u);
}

// A second start returns the running status unchanged instead of binding again. Only one listener
// exists, base stays taken and base + 1 stays free.
TEST_F(ControlTest, StartTwiceGivesOneServer) {
    auto first = start_server();
    EXPECT_EQ(first.dump(), Json({{"port", base},
                                  {"running", true},
                                  {"token", token},
                                  {"url", "http://127.0.0.1:" + std::to_string(base) + "/mcp"}})
                                .dump());
    EXPECT_TRUE(is_base64url_token(token)) << token;
    auto second = json_of(call("main", "vm_control_start"));
    EXPECT_EQ(second, first);
    EXPECT_EQ(json_of(call("main", "vm_control_server")), first);
    EXPECT_EQ(HttpListener::live_count(), 1u);
    EXPECT_TRUE(port_is_free(static_cast<std::uint16_t>(base + 1)));
    EXPECT_FALSE(port_is_free(base));
}

// Stopping a stopped server is a no-op that answers null and leaves the status unchanged.
TEST_F(ControlTest, StopWhileStoppedAnswersNullAndTheStatusSaysNotRunning) {
    EXPECT_EQ(json_of(call("main", "vm_control_server")).dump(), R"({"running":false})");
    EXPECT_TRUE(json_of(call("main", "vm_control_stop")).is_null());
    EXPECT_EQ(json_of(call("main", "vm_control_server")).dump(), R"({"running":false})");
}

// The listener can still be winding down after stop answers, so the port is checked only once
// live_count reaches zero. A new start then reuses both the stored token and the first port.
TEST_F(ControlTest, StopThenStartKeepsTheTokenAndThePort) {
    start_server();
    auto first_token = token;
    EXPECT_TRUE(json_of(call("main", "vm_control_stop")).is_null());
    EXPECT_EQ(json_of(call("main", "vm_control_server")).dump(), R"({"running":false})");
    ASSERT_TRUE(hub->pump_until([] { return HttpListener::live_count() == 0; }));
    EXPECT_TRUE(port_is_free(base));
    start_server();
    EXPECT_EQ(token, first_token);
    EXPECT_EQ(port, base);
}

// While stopped, new_token only stores the token and does not start the server; the next start
// picks it up.
TEST_F(ControlTest, NewTokenWhileStoppedIsTheTokenOfTheNextStart) {
    auto made = json_of(call("main", "vm_control_new_token"));
    ASSERT_TRUE(made.is_string());
    EXPECT_TRUE(is_base64url_token(made.get<std::string>()));
    EXPECT_EQ(json_of(call("main", "vm_control_server")).dump(), R"({"running":false})");
    start_server();
    EXPECT_EQ(token, made.get<std::string>());
}

// Two sessions exist here: one made by initialize on /mcp and one made by the ping on /control.
// Rotating the token ends both. After that, the old token gets 401, and the new token paired with
// the old session id gets 404.
TEST_F(ControlTest, NewTokenWhileRunningEndsEverySessionAndRefusesTheOldToken) {
    start_server();
    auto old_token = token;
    auto session = initialize();
    ASSERT_EQ(post("/control", Json{{"id", 2}, {"jsonrpc", "2.0"}, {"method", "ping"}}).status, 200);
    EXPECT_EQ(session_count(), 2u);

    auto made = json_of(call("main", "vm_control_new_token")).get<std::string>();
    EXPECT_NE(made, old_token);
    EXPECT_EQ(json_of(call("main", "vm_control_server"))["token"], made);
    EXPECT_EQ(session_count(), 0u);

    auto refused = post("/mcp", Json{{"id", 3}, {"jsonrpc", "2.0"}, {"method", "ping"}},
                        {{"Mcp-Session-Id", session}, {"Authorization", "Bearer " + old_token}});
    EXPECT_EQ(refused.status, 401);
    token = made;
    auto ended =
        post("/mcp", Json{{"id", 4}, {"jsonrpc", "2.0"}, {"method", "ping"}}, {{"Mcp-Session-Id", session}});
    EXPECT_EQ(ended.status, 404);
    EXPECT_EQ(ended.json()["error"]["message"], "This session has ended; initialize again");
}

// With every port of the range held, start fails with a message naming base and keeps no token.
TEST_F(ControlTest, NineteenTakenPortsMoveTheServerToTheTwentiethAndTwentyTakenFail) {
    std::vector<int> held;
    for (int i = 0; i < control_port_count; ++i) {
        int fd = listen_on(static_cast<std::uint16_t>(base + i), true);
        ASSERT_GE(fd, 0) << "port " << base + i;
        held.push_back(fd);
    }
    EXPECT_EQ(rejection_of(call("main", "vm_control_start")), "no free port near " + std::to_string(base));
    EXPECT_FALSE(control().token.has_value());
    EXPECT_EQ(json_of(call("main", "vm_control_server")).dump(), R"({"running":false})");

    ::close(held.back());
    held.pop_back();
    start_server();
    EXPECT_EQ(port, base + control_port_count - 1);
    EXPECT_TRUE(is_base64url_token(token));
    for (int fd : held)
        ::close(fd);
}

// Before any start there are no sessions, so dropping gives false. Each existing key gives true
// the first time it is dropped and false after that, and unknown keys give false. Once both
// sessions are dropped, none remain.
TEST_F(ControlTest, DropSessionTellsWhetherTheKeyExisted) {
    EXPECT_EQ(json_of(call("main", "vm_control_drop_session", Json{{"id", "control:control"}})), false);
    start_server();
    auto session = initialize();
    ASSERT_EQ(session.size(), 32u);
    ASSERT_EQ(post("/control", Json{{"id", 1}, {"jsonrpc", "2.0"}, {"method", "ping"}}).status, 200);

    struct Case {
        std::string id;
        bool removed;
    } cases[] = {
        {"nope", false},
        {session, true},
        {session, false},
        {"control:control", true},
        {"control:control", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(json_of(call("main", "vm_control_drop_session", Json{{"id", c.id}})), c.removed) << c.id;
    EXPECT_EQ(session_count(), 0u);
    // Leaving out id is refused as an argument error, not as a lookup miss.
    EXPECT_EQ(
        rejection_of(call("main", "vm_control_drop_session")),
        "invalid args `id` for command `vm_control_drop_session`: command vm_control_drop_session missing "
        "required key id");
}

// A refusal has to name the first bad key. id must be an unsigned 64-bit integer, missing must be
// a boolean, and both missing and answer may be null.
TEST_F(ControlTest, ReplyArgumentsAreCheckedBeforeAnythingElse) {
    const std::string prefix = "invalid args `{}` for command `vm_control_reply`: ";
    // The helper fills the "{}" placeholder in prefix with the key name, giving the start of the
    // expected refusal text.
    auto with_key = [&](const std::string& key) {
        std::string text = prefix;
        text.replace(text.find("{}"), 2, key);
        return text;
    };
    struct Case {
        Json args;
        std::string rejection;
    } cases[] = {
        {Json::object(), with_key("id") + "command vm_control_reply missing required key id"},
        {Json{{"id", -1}}, with_key("id") + "invalid value: integer `-1`, expected u64"},
        {Json{{"id", 1.5}}, with_key("id") + "invalid type: floating point `1.5`, expected u64"},
        {Json{{"id", "1"}}, with_key("id") + "invalid type: string \"1\", expected u64"},
        {Json{{"id", 1}, {"missing", "yes"}},
         with_key("missing") + "invalid type: string \"yes\", expected a boolean"},
        {Json{{"id", 1}, {"missing", 0}},
         with_key("missing") + "invalid type: integer `0`, expected a boolean"},
    };
    open_window("app-notes-1");
    // The refusals are collected from app-notes-1, so an argument error beats the hub refusal.
    for (const auto& c : cases) {
        // Even from a window that may not reply, the arguments come first.
        EXPECT_EQ(rejection_of(call("app-notes-1", "vm_control_reply", c.args)), c.rejection)
            << c.args.dump();
    }
    // These are accepted from "main", which shows that the largest u64 and a null missing both
    // pass; each answers null.
    for (Json accepted : {Json{{"id", 5}}, Json{{"id", 5}, {"answer", nullptr}, {"missing", nullptr}},
                          Json{{"id", 18446744073709551615ull}, {"answer", 1}, {"missing", true}}})
        EXPECT_TRUE(json_of(call("main", "vm_control_reply", accepted)).is_null()) << accepted.dump();
    // Replies for ids that nobody is waiting on leave no entry in the reply table.
    EXPECT_EQ(reply_entries(), 0u);
}
