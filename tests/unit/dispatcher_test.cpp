/*
 * Tests the shell's command dispatcher through a headless app. Each fixture test starts a shell
 * from a fixed install description, then sends page calls by window label and checks either the
 * answer or the exact rejection text. Calls go through the harness's invoke, whose options change
 * the shell-window flag, origin, key, view URL and headers one at a time, so each access check can
 * be seen refusing on its own. The tests that stand alone check the header reader, check that the
 * command table matches the commands named in the bundled bridge script, and check that each table
 * row runs on the main thread or as a task as the waits rule predicts.
 */
#include "common/assets.hpp"
#include "shell/command_args.hpp"
#include "support.hpp"

#include <atomic>
#include <gtest/gtest.h>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

using namespace velmara;
using namespace velmara::testing;

namespace {

// Each test gets a fresh harness. SetUp must succeed before call or open are used, because both
// reach through shell.app.
struct DispatcherTest : ::testing::Test {
    ShellHarness shell;
    void SetUp() override {
        // vm_info is expected to echo this install description, so these fields and the expected
        // text in the first test must change together.
        shell.shell_json(R"({"app":"sketch","name":"Sketch","version":"2.1.0","suite":false})");
        ASSERT_TRUE(shell.start());
    }
    // Forwards to the app's invoke with the page's window label. With default options the call is
    // allowed, so each test overrides a single option to find out which check refuses.
    Answer call(std::string_view label, std::string command, Payload payload = Json::object(),
                headless::HeadlessApp::CallOptions options = {}) {
        return shell.app->invoke(label, std::move(command), std::move(payload), std::move(options));
    }
    // Builds an extra headless window with the given label and an app-scheme URL. The dereference
    // assumes build_window succeeded, and the cast assumes the headless platform made the window.
    std::shared_ptr<headless::HeadlessWindow> open(const std::string& label) {
        WindowSpec spec;
        spec.label = label;
        spec.url = "velmara://localhost/x.html";
        return std::dynamic_pointer_cast<headless::HeadlessWindow>(*shell.app->build_window(spec));
    }
};

} // namespace

// The whole dump is compared, so key order counts as well as values: the keys come out in byte
// order, which puts platform, shell and windowId among the install's own fields.
TEST_F(DispatcherTest, InfoAnswersTheInstallsIdentityInByteOrder) {
    auto info = json_of(call("main", "vm_info"));
    EXPECT_EQ(info.dump(),
              R"({"app":"sketch","name":"Sketch","platform":"linux","shell":"0.4.0","suite":false,)"
              R"("version":"2.1.0","windowId":"main"})");
}

// Lookup is exact: a change of case, an empty name or a trailing space each miss, and the
// rejection quotes the name exactly as it was sent.
TEST_F(DispatcherTest, UnknownNamesAreNotFound) {
    for (const char* name : {"vm_nope", "VM_INFO", "", "vm_info "})
        EXPECT_EQ(rejection_of(call("main", name)), std::string("Command ") + name + " not found");
}

// Every failure of the on argument opens with the key and the command. A missing key, a string, an
// integer and a bytes payload each get their own tail text.
TEST_F(DispatcherTest, ArgumentErrorsUseTheFrameworksTexts) {
    EXPECT_EQ(rejection_of(call("main", "vm_set_fullscreen", Json::object())),
              "invalid args `on` for command `vm_set_fullscreen`: command vm_set_fullscreen missing required "
              "key on");
    EXPECT_EQ(rejection_of(call("main", "vm_set_fullscreen", Json{{"on", "yes"}})),
              "invalid args `on` for command `vm_set_fullscreen`: invalid type: string \"yes\", expected a "
              "boolean");
    EXPECT_EQ(
        rejection_of(call("main", "vm_set_fullscreen", Json{{"on", 1}})),
        "invalid args `on` for command `vm_set_fullscreen`: invalid type: integer `1`, expected a boolean");
    EXPECT_EQ(
        rejection_of(call("main", "vm_set_fullscreen", Bytes{1, 2})),
        "invalid args `on` for command `vm_set_fullscreen`: command vm_set_fullscreen expected a value for "
        "key on but the IPC call used a bytes payload");
}

// A page can send any text as a call's body; a value nested without end must neither be written
// out in an error text nor reach the commands.
TEST_F(DispatcherTest, DeeplyNestedArgumentsAreRefusedWithoutHarm) {
    constexpr int deep = 200'000;
    // The same nested text is reused below as a raw scheme body for vm_stat, where it has to be
    // cut off at the depth limit instead.
    std::string nested = std::string(deep, '[') + std::string(deep, ']');
    // Moved, never copied: a copy of such a value walks it recursively too.
    Json arguments = Json::object();
    arguments["on"] = Json::parse(nested);
    // The rejection calls the value only a sequence, so nothing walks its nesting to print it.
    EXPECT_EQ(
        rejection_of(call("main", "vm_set_fullscreen", std::move(arguments))),
        "invalid args `on` for command `vm_set_fullscreen`: invalid type: sequence, expected a boolean");

    // Runs a raw body through the scheme request parser as a POST to vm_stat and returns the JSON
    // payload. If parsing failed it returns null JSON, and the EXPECT inside fails too.
    auto body_of = [](const std::string& arguments) {
        SchemeRequest request;
        request.method = "POST";
        request.path = "/vm_stat";
        request.body = to_bytes(arguments);
        auto ipc = parse_ipc_request(request);
        EXPECT_TRUE(ipc);
        return ipc ? std::get<Json>(ipc->payload) : Json();
    };
    // Wraps a 1 in levels brackets. Inside the body's outer object the total depth becomes levels
    // plus one.
    auto nest = [](int levels) { return std::string(levels, '[') + "1" + std::string(levels, ']'); };
    EXPECT_EQ(body_of(R"({"path":)" + nested + "}"), Json::object());
    // With its enclosing object, nest(max_ipc_json_depth) is one level past the limit, and the
    // body is replaced by an empty object instead of being refused. One level less is kept as it
    // was parsed, as the next line shows.
    EXPECT_EQ(body_of(R"({"path":)" + nest(max_ipc_json_depth) + "}"), Json::object());
    EXPECT_EQ(body_of(R"({"path":)" + nest(max_ipc_json_depth - 1) + "}").at("path").is_array(), true);
    EXPECT_EQ(body_of(R"({"path":"/a"})"), (Json{{"path", "/a"}}));
}

// Each row gives whether the window cannot report its state, the starting state, the requested
// state and the expected end state. In every row the end state equals the requested one, whether
// or not the window can say where it started.
TEST_F(DispatcherTest, FullscreenFollowsThePageAndTheCannotSayRule) {
    auto main = shell.window("main");
    struct Case {
        bool unknown;
        bool before;
        bool on;
        bool after;
    } cases[] = {
        {false, true, true, true},   {false, false, false, false}, {false, false, true, true},
        {false, true, false, false}, {true, false, true, true},    {true, false, false, false},
    };
    for (const auto& c : cases) {
        // The unknown flag is cleared before the starting state is set and again before the result
        // is read, so only the command itself runs with the window unable to report.
        main->set_fullscreen_unknown(false);
        ASSERT_TRUE(main->set_fullscreen(c.before));
        main->set_fullscreen_unknown(c.unknown);
        EXPECT_TRUE(json_of(call("main", "vm_set_fullscreen", Json{{"on", c.on}})).is_null());
        main->set_fullscreen_unknown(false);
        EXPECT_EQ(*main->is_fullscreen(), c.after) << c.unknown << c.before << c.on;
    }
}

// Only a label that is exactly account, or one that starts with app-, is closed by the command.
// main and accounts also answer null but stay open; accounts only shares a prefix with account.
TEST_F(DispatcherTest, CloseWindowClosesOnlyTheSignInAndAppWindows) {
    auto account = open("account");
    auto app_window = open("app-notes-1");
    auto odd = open("app-");
    auto other = open("accounts");
    for (const char* label : {"main", "accounts"})
        EXPECT_TRUE(json_of(call(label, "vm_close_window")).is_null());
    for (const char* label : {"account", "app-notes-1", "app-"})
        EXPECT_TRUE(json_of(call(label, "vm_close_window")).is_null());
    EXPECT_FALSE(shell.window("main")->is_closed());
    EXPECT_FALSE(other->is_closed());
    EXPECT_TRUE(account->is_closed());
    EXPECT_TRUE(app_window->is_closed());
    EXPECT_TRUE(odd->is_closed());
}

// All refusals share one text. Each call below changes one thing from an allowed call: a plugin
// command, a window not marked as a shell window, another origin, a wrong key, a foreign view URL,
// or an unknown window label. The last call shows that the defaults pass.
TEST_F(DispatcherTest, PageCallsOutsideTheAppOriginsShellWindowsAreRefused) {
    auto refused = [](const std::string& name) { return "Command " + name + " not allowed by ACL"; };
    EXPECT_EQ(rejection_of(call("main", "plugin:dialog|message")), refused("plugin:dialog|message"));
    EXPECT_EQ(rejection_of(call("main", "vm_info", Json::object(), {.shell_window = false})),
              refused("vm_info"));
    EXPECT_EQ(
        rejection_of(call("main", "vm_info", Json::object(), {.origin = "http://velmara.localhost:8080"})),
        refused("vm_info"));
    EXPECT_EQ(rejection_of(call("main", "vm_info", Json::object(), {.key = "0000"})), refused("vm_info"));
    EXPECT_EQ(rejection_of(call("main", "vm_info", Json::object(), {.view_url = "http://127.0.0.1/x"})),
              refused("vm_info"));
    EXPECT_EQ(rejection_of(call("nowhere", "vm_info")), refused("vm_info"));
    EXPECT_TRUE(json_of(call("main", "vm_info")).is_object());
}

// Header names match without regard to case. A value is taken only if every byte is a tab or
// printable ASCII, so bytes above 0x7E, DEL and a newline make the header read as absent, just
// like one that was never sent.
TEST(VmHeader, CountsOnlyTabAndVisibleAscii) {
    Invocation invocation;
    invocation.headers = {{"x-vm-path", "/a\tb"},
                          {"X-VM-METHOD", "GET"},
                          {"x-vm-bad", "caf\xC3\xA9"},
                          {"x-vm-del", "a\x7f"},
                          {"x-vm-nl", "a\nb"}};
    EXPECT_EQ(vm_header(invocation, "x-vm-path"), "/a\tb");
    EXPECT_EQ(vm_header(invocation, "x-vm-method"), "GET");
    EXPECT_FALSE(vm_header(invocation, "x-vm-bad"));
    EXPECT_FALSE(vm_header(invocation, "x-vm-del"));
    EXPECT_FALSE(vm_header(invocation, "x-vm-nl"));
    EXPECT_FALSE(vm_header(invocation, "x-vm-absent"));
}

// Read and stat take path from the arguments and use the framework's texts. vm_write_file takes
// its path from the x-vm-path header instead, so a JSON body gets past the argument step and is
// judged by the command itself.
TEST_F(DispatcherTest, FileCommandsRunThroughTheTableWithTheirArgumentRules) {
    EXPECT_EQ(
        rejection_of(call("main", "vm_read_file", Bytes{1})),
        "invalid args `path` for command `vm_read_file`: command vm_read_file expected a value for key path "
        "but the IPC call used a bytes payload");
    EXPECT_EQ(rejection_of(call("main", "vm_stat", Json::object())),
              "invalid args `path` for command `vm_stat`: command vm_stat missing required key path");
    // A JSON body reaches vm_write_file, which decides (after its header check).
    EXPECT_EQ(
        rejection_of(call("main", "vm_write_file", Json::object(), {.headers = {{"x-vm-path", "%2Fx"}}})),
        "expected raw bytes");
    // A header byte outside the allowed range fails the header check before the body is looked at,
    // so even an empty bytes body is answered with missing path.
    EXPECT_EQ(rejection_of(call("main", "vm_write_file", Bytes{}, {.headers = {{"x-vm-path", "/a\xff"}}})),
              "missing path");
}

// The table is the shell's half of the page-side functions: each command the bridge sends has a row,
// and no row is left that no page can reach.
TEST(CommandTable, HoldsEachCommandTheBridgeSendsOnce) {
    // Every double-quoted vm_ name in the bridge script is collected as the set of commands a page
    // can send.
    const std::string bridge(assets::text(assets::bridge_js()));
    const std::regex quoted_command("\"(vm_[a-z_]+)\"");
    std::set<std::string> sent;
    for (auto it = std::sregex_iterator(bridge.begin(), bridge.end(), quoted_command);
         it != std::sregex_iterator(); ++it)
        sent.insert((*it)[1].str());
    std::set<std::string> rows;
    for (const auto& entry : command_table())
        EXPECT_TRUE(rows.emplace(entry.name).second) << "twice: " << entry.name;
    // Set equality checks both directions: no command the bridge sends lacks a row, and no row is
    // left that the bridge never names.
    EXPECT_EQ(rows, sent);
}

// Commands that wait on something slow run as tasks: file contents, a person at a dialog, the website,
// the update feed. Metadata lookups and window work are quick and stay on the main thread.
namespace {
// Returns true for the commands the next test expects to run as tasks. vm_account_window is the
// only vm_account_ command kept on the main thread.
bool waits(std::string_view name) {
    return name == "vm_read_file" || name == "vm_write_file" || name.ends_with("_dialog") ||
           (name.starts_with("vm_account_") && name != "vm_account_window") || name == "vm_cloud_request" ||
           name == "vm_updates_check";
}
} // namespace

// Each command is dispatched as the page sends it; a main-thread command has answered on the main
// thread before the dispatcher returns, a task answers later or from another thread.
TEST_F(DispatcherTest, CommandsThatWaitRunAsTasksAndTheRestOnTheMainThread) {
    const auto main_thread = std::this_thread::get_id();
    // Each row is dispatched directly with an empty bytes payload. What the answer holds does not
    // matter here, only when and on which thread the resolver ran.
    for (const auto& entry : command_table()) {
        struct Seen {
            std::mutex mutex;
            bool answered = false;
            bool during_dispatch = false;
        };
        auto seen = std::make_shared<Seen>();
        // Stays true until dispatch_command returns. This lets the resolver tell an answer given
        // on the main thread during dispatch from one given later or on another thread.
        auto dispatching = std::make_shared<std::atomic<bool>>(true);
        Invocation invocation;
        invocation.command = std::string(entry.name);
        invocation.payload = Bytes{};
        invocation.window = shell.app->window("main");
        invocation.resolver = Resolver([seen, dispatching, main_thread](Answer) {
            std::lock_guard lock(seen->mutex);
            seen->answered = true;
            seen->during_dispatch = *dispatching && std::this_thread::get_id() == main_thread;
        });
        // The flag is cleared only after the call returns. A task that answers before then on a
        // pool thread still fails the thread check, so it is not counted as answering during
        // dispatch.
        ASSERT_TRUE(dispatch_command(*shell.app, invocation)) << entry.name;
        *dispatching = false;
        // Drains the app's pending work until the resolver has run. A false result means the
        // command never answered.
        ASSERT_TRUE(shell.app->drain_until([&] {
            std::lock_guard lock(seen->mutex);
            return seen->answered;
        })) << entry.name;
        std::lock_guard lock(seen->mutex);
        // Main-thread commands must have answered during dispatch, and tasks must not have.
        EXPECT_EQ(seen->during_dispatch, !waits(entry.name)) << entry.name;
    }
}
