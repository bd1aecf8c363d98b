/*
 * Tests the suite's window commands on a headless shell: opening app windows from the hub, listing
 * and focusing them, the events the hub page hears, and each app's remembered window place. The
 * fixture builds a shell whose invoke handler sends the four window commands to their bodies and
 * everything else to the ordinary dispatcher. It starts that shell with a shell.json that turns
 * the suite on or off. Tests call commands as a chosen window label and read results through
 * json_of and rejection_of. Hub events come from replaying the hub window's evaluated scripts
 * under node, and place tests seed or read Suite::places under its mutex and check the places.json
 * written on close.
 */
#include "files/grants.hpp"
#include "page_driver.hpp"
#include "support.hpp"
#include "windows/app_windows.hpp"
#include "windows/places.hpp"
#include "windows/suite.hpp"

#include <gtest/gtest.h>
#include <map>

using namespace velmara;
using namespace velmara::testing;
namespace fs = std::filesystem;

namespace {

// The suite's commands first, everything else through the shell's dispatcher.
bool suite_invoke(App& app, Invocation& invocation) {
    // Built once on first call; the transparent std::less<> comparator lets find look up the
    // command without building a separate key string.
    static const std::map<std::string, CommandBody, std::less<>> bodies = {
        {"vm_windows_open", run_vm_windows_open},
        {"vm_windows_list", run_vm_windows_list},
        {"vm_windows_focus", run_vm_windows_focus},
        {"vm_windows_focus_hub", run_vm_windows_focus_hub},
    };
    // A suite command always answers true here, whatever its body did; any other command gets
    // dispatch_command's own answer.
    if (auto it = bodies.find(invocation.command); it != bodies.end()) {
        it->second(app, invocation);
        return true;
    }
    return dispatch_command(app, invocation);
}

// What the hub page's window listener hears from the scripts, run under node against the real
// bridge; a script that throws, with or without the bridge, gives nothing.
std::optional<Json> heard_by_hub(const std::vector<std::string>& scripts) {
    return run_page_driver("hub_events.js", Json(scripts));
}

// The shape every expected hub event takes, so tests compare whole arrays of {"id", "type"}
// objects in order.
Json hub_event(std::string_view label, std::string_view type) {
    return Json{{"id", label}, {"type", type}};
}

// Every test starts with the suite switched on; a test that needs it off resets shell.app and
// calls start(false) itself.
struct SuiteShell : ::testing::Test {
    ShellHarness shell;

    void start(bool suite = true) {
        // The suite flag goes into shell.json before the app is built and started.
        shell.shell_json(suite ? R"({"suite":true})" : "{}");
        // Apps a, b and sheets get an index.html; "empty" is a folder with none, which open
        // refuses as "unknown app empty".
        for (const char* app_id : {"a", "b", "sheets"})
            write_text(shell.app_folder / "apps" / app_id / "index.html", "<!doctype html>");
        fs::create_directories(shell.app_folder / "apps" / "empty");
        AppBuilder builder;
        builder.register_uri_scheme_async("velmara", site_scheme_handler());
        // suite_invoke is used where ShellHarness::start would install dispatch_command, which is
        // why the fixture builds its own app instead of calling shell.start.
        builder.invoke_handler(suite_invoke);
        builder.setup(setup_shell);
        builder.credential_store(std::make_shared<MemoryCredentialStore>());
        shell.app = std::make_unique<headless::HeadlessApp>(std::move(builder), headless::test_config(),
                                                            shell.paths());
        // A fatal failure here returns from start only, but inside SetUp it stops the test before
        // its body runs.
        ASSERT_TRUE(shell.app->start());
    }
    void SetUp() override { start(); }

    headless::HeadlessApp& app() { return *shell.app; }
    // Suite and Grants live in the app's state container, so tests reach and change the same
    // objects the commands use.
    Suite& suite() { return app().state().get<Suite>(); }
    Grants& grants() { return app().state().get<Grants>(); }

    Answer call(std::string_view label, std::string command, Json args = Json::object()) {
        return app().invoke(label, std::move(command), std::move(args));
    }
    Answer open(Json open_args, std::string_view caller = "main") {
        // The open arguments go under the "args" key, which is why open's argument errors name
        // `args`.
        return call(caller, "vm_windows_open", Json{{"args", std::move(open_args)}});
    }
    std::string opened(const std::string& app_id, Json paths = Json::array()) {
        auto answer = open(Json{{"app", app_id}, {"paths", std::move(paths)}});
        // Gives the new window's id on success, for example "app-a-1" for the first open.
        return json_of(answer).value("id", rejection_of(answer));
    }
    // Null when the driver gives nothing, so a script that throws makes comparisons with an
    // expected array fail instead of passing as empty.
    Json hub_events() { return heard_by_hub(shell.window("main")->evaluated_scripts()).value_or(nullptr); }
    Place place_of(const std::string& app_id) {
        // places is read under places_mutex; at() throws when the app has no place yet.
        std::lock_guard lock(suite().places_mutex);
        return suite().places.at(app_id);
    }
    void set_place(const std::string& app_id, Place place) {
        std::lock_guard lock(suite().places_mutex);
        suite().places[app_id] = place;
    }
};

} // namespace

// Only "main" and labels of the form app-<id>-<n> map to an app: the id ends at the last hyphen,
// and n is digits with an optional leading '+' that must fit in 32 bits unsigned. For example
// "app-a-4294967295" gives "a" but one more is refused, and "app-a--1" gives "a-" because the
// split leaves "1". Matching is case-sensitive, so "Main" is refused.
TEST(AppOfLabel, ReadsTheAppIdBackFromHubAndAppWindowLabelsOnly) {
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"main", "kestrum"},        {"app-sheets-3", "sheets"}, {"app-a-10", "a"},
        {"app-my-app-2", "my-app"}, // split at the last hyphen
        {"app-a-+7", "a"},          {"app-a-4294967295", "a"},  {"app-a-4294967296", std::nullopt},
        {"app-a-", std::nullopt},   {"app-a-+", std::nullopt},  {"app-a--1", "a-"},
        {"app-a-1x", std::nullopt}, {"app-a- 1", std::nullopt}, {"app-1", std::nullopt},
        {"account", std::nullopt},  {"popup-0", std::nullopt},  {"Main", std::nullopt},
    };
    for (const auto& [label, expected] : cases)
        EXPECT_EQ(app_of_label(label), expected) << label;
}

// The second label holds a quote and a closing script tag, checking that the label reaches the
// listener unchanged through the generated script.
TEST(HubWindowEvent, ReachesTheHubsListenerAndIsHarmlessWithoutTheBridge) {
    EXPECT_EQ(heard_by_hub({hub_window_event_script("opened", "app-sheets-3"),
                            hub_window_event_script("closed", "app-a-\"1\"</script>")}),
              (Json{hub_event("app-sheets-3", "opened"), hub_event("app-a-\"1\"</script>", "closed")}));
}

// An object form takes app, paths and search by name and ignores unknown keys; an array form takes
// 1 to 3 elements in the order app, paths, search. Missing paths means an empty list and missing
// search an empty string. Error texts are compared exactly.
TEST(OpenArgs, ObjectAndArrayFormsAndTheFrameworksArgumentErrors) {
    struct Case {
        Json value;
        std::optional<std::string> error;
        OpenArgs expected;
    };
    const Case cases[] = {
        {Json{{"app", "a"}}, std::nullopt, {"a", {}, ""}},
        {Json{{"search", "?q"}, {"other", 1}, {"paths", {"/x", "/y"}}, {"app", "a"}},
         std::nullopt,
         {"a", {"/x", "/y"}, "?q"}},
        {Json::array({"a"}), std::nullopt, {"a", {}, ""}},
        {Json::array({"a", Json::array({"/x"}), "?q"}), std::nullopt, {"a", {"/x"}, "?q"}},
        {Json::object(), "missing field `app`", {}},
        {Json{{"paths", Json::array()}}, "missing field `app`", {}},
        {Json::array(), "invalid length 0, expected struct OpenArgs with 1 to 3 elements", {}},
        {Json::array({"a", Json::array(), "", 1}),
         "invalid length 4, expected struct OpenArgs with 1 to 3 elements",
         {}},
        {Json("a"), "invalid type: string \"a\", expected struct OpenArgs", {}},
        {Json{{"app", 7}}, "invalid type: integer `7`, expected a string", {}},
        {Json{{"app", nullptr}}, "invalid type: null, expected a string", {}},
        {Json{{"app", "a"}, {"paths", "/x"}}, "invalid type: string \"/x\", expected a sequence", {}},
        {Json{{"app", "a"}, {"paths", {"/x", 2}}}, "invalid type: integer `2`, expected a string", {}},
        {Json::array({"a", Json::array(), false}), "invalid type: boolean `false`, expected a string", {}},
    };
    for (const auto& c : cases) {
        auto args = parse_open_args(c.value);
        if (c.error) {
            // EXPECT_FALSE does not stop the loop, so the guard below keeps error() from being
            // read on a success.
            EXPECT_FALSE(args) << c.value.dump();
            if (!args) {
                EXPECT_EQ(args.error().text(), *c.error);
            }
            continue;
        }
        // The streamed message is built only when the assertion fails, so error() is never read on
        // a successful parse.
        ASSERT_TRUE(args) << c.value.dump() << ": " << args.error().text();
        EXPECT_EQ(args->app, c.expected.app);
        EXPECT_EQ(args->paths, c.expected.paths);
        EXPECT_EQ(args->search, c.expected.search);
    }
}

// The parser's text is prefixed with the argument and command names; a call with no args key at
// all gets the framework's missing-key text instead.
TEST_F(SuiteShell, OpenArgumentErrorsCarryTheFrameworksPrefix) {
    EXPECT_EQ(
        rejection_of(open(Json("a"))),
        "invalid args `args` for command `vm_windows_open`: invalid type: string \"a\", expected struct "
        "OpenArgs");
    EXPECT_EQ(rejection_of(open(Json::object())),
              "invalid args `args` for command `vm_windows_open`: missing field `app`");
    EXPECT_EQ(rejection_of(call("main", "vm_windows_open")),
              "invalid args `args` for command `vm_windows_open`: command vm_windows_open missing required "
              "key args");
}

// Checks run app, then search, then paths, and the first failure answers. A name that cannot be an
// app (upper case, hyphen, empty, 33 characters, the hub's own id) gets a bare "unknown app", even
// with a bad search. A well-formed name with no index.html gets "unknown app <name>". A search
// must start with '?', hold no space, '#', backslash or non-ASCII byte, and be at most 512 bytes.
// Each path must be granted.
TEST_F(SuiteShell, OpenRefusesInTheOrderOfItsChecksAndChangesNothing) {
    auto granted = shell.dir / "docs" / "granted.txt";
    grant_file(grants(), granted);
    grant_dir(grants(), shell.dir / "folder");
    // Four bytes, the last a NUL, so the path carries an embedded NUL after "/..".
    const std::string nul_path = (shell.dir / "folder").string() + std::string("/..\0", 4);
    // 513 bytes in all, one over the limit that the 512-byte search below passes.
    const std::string long_search = "?" + std::string(512, 'a');
    struct Case {
        Json args;
        std::string error;
    } cases[] = {
        {Json{{"app", "Sheets"}}, "unknown app"},
        {Json{{"app", "my-app"}}, "unknown app"},
        {Json{{"app", ""}}, "unknown app"},
        {Json{{"app", std::string(33, 'a')}}, "unknown app"},
        {Json{{"app", "kestrum"}}, "unknown app"},
        {Json{{"app", "Sheets"}, {"search", "bad"}}, "unknown app"},
        {Json{{"app", "missing"}}, "unknown app missing"},
        {Json{{"app", "empty"}}, "unknown app empty"},
        {Json{{"app", "missing"}, {"search", "bad"}}, "unknown app missing"},
        {Json{{"app", "a"}, {"search", "a=1"}}, "bad search"},
        {Json{{"app", "a"}, {"search", "?a b"}}, "bad search"},
        {Json{{"app", "a"}, {"search", "?a#b"}}, "bad search"},
        {Json{{"app", "a"}, {"search", "?a\\b"}}, "bad search"},
        {Json{{"app", "a"}, {"search", "?a\xc3\xa9"}}, "bad search"},
        {Json{{"app", "a"}, {"search", long_search}}, "bad search"},
        {Json{{"app", "a"}, {"search", "bad"}, {"paths", {"/never/granted"}}}, "bad search"},
        {Json{{"app", "a"}, {"paths", {granted.string(), "/never/../granted", granted.string()}}},
         "not_allowed: /never/../granted"},
        {Json{{"app", "a"}, {"paths", {nul_path}}}, "not_allowed: " + nul_path},
    };
    // Cases like "/never/../granted" show a path is refused by its text as given, even after an
    // accepted one.
    for (const auto& c : cases)
        EXPECT_EQ(rejection_of(open(c.args)), c.error) << c.args.dump();

    // Only the hub window remains after all refusals.
    EXPECT_EQ(app().windows().size(), 1u);
    EXPECT_EQ(hub_events(), Json::array());
    {
        // No refused open left paths waiting for a window.
        std::lock_guard lock(suite().queued_paths_mutex);
        EXPECT_TRUE(suite().queued_paths.empty());
    }
    // No number was taken by any refusal.
    EXPECT_EQ(opened("a"), "app-a-1");
    // '?' plus 511 bytes is exactly 512, the longest accepted search.
    auto accepted = open(Json{{"app", "a"}, {"search", "?" + std::string(511, 'a')}});
    EXPECT_EQ(json_of(accepted), (Json{{"id", "app-a-2"}}));

    // Only the hub opens windows, even in the suite.
    EXPECT_EQ(rejection_of(open(Json{{"app", "b"}}, "app-a-1")), "not_allowed: only the hub opens windows");
}

// One counter serves every app, so a, b, a open as 1, 2, 3.
TEST_F(SuiteShell, NumbersAreSharedAcrossAppsAndWindowsOpenAtTheirStartAddress) {
    EXPECT_EQ(opened("a"), "app-a-1");
    EXPECT_EQ(opened("b"), "app-b-2");
    auto third = open(Json{{"app", "a"}, {"search", "?a=1"}});
    EXPECT_EQ(json_of(third), (Json{{"id", "app-a-3"}}));

    auto window = shell.window("app-a-3");
    ASSERT_TRUE(window);
    EXPECT_EQ(window->spec().url, "velmara://localhost/apps/a/index.html?a=1");
    EXPECT_EQ(window->title(), "a");
    // Factory-built: the shell flags and the bridge, and the minimum size.
    EXPECT_EQ(window->spec().init_scripts.size(), 2u);
    ASSERT_TRUE(window->spec().min_inner_size);
    EXPECT_EQ(window->spec().min_inner_size->width, 960);
    EXPECT_EQ(hub_events(), (Json{hub_event("app-a-1", "opened"), hub_event("app-b-2", "opened"),
                                  hub_event("app-a-3", "opened")}));
}

TEST_F(SuiteShell, PathsAreGrantedAndQueuedForTheNewWindowOnly) {
    auto sets = shell.dir / "sets";
    write_text(sets / "Plan.vmsheets", "s");
    grant_dir(grants(), sets);
    auto plan = (sets / "Plan.vmsheets").string();
    auto notes = (sets / "notes.txt").string();

    auto label = opened("sheets", Json{plan, notes});
    ASSERT_EQ(label, "app-sheets-1");
    // Picked files: the file itself, and for a sheet set its folder as well.
    auto keys = grants().lists();
    EXPECT_EQ(keys.files, (Json{notes, plan}));
    EXPECT_EQ(keys.dirs, (Json{sets.string()}));

    // Queued paths belong to the new window's label: the hub gets none, the window gets them in
    // the order given, and a second call finds them already taken.
    EXPECT_EQ(json_of(call("main", "vm_launch_files")), Json::array());
    EXPECT_EQ(json_of(call(label, "vm_launch_files")), (Json{plan, notes}));
    EXPECT_EQ(json_of(call(label, "vm_launch_files")), Json::array());

    // A window closed before its page asked drops what waited for it.
    auto second = opened("sheets", Json{plan});
    // Closing the window before its page calls vm_launch_files removes its queue entry.
    ASSERT_TRUE(shell.window(second)->close());
    std::lock_guard lock(suite().queued_paths_mutex);
    EXPECT_TRUE(suite().queued_paths.empty());
}

// A failed build refuses with a fixed text and sends no hub event, yet it uses up a number: the
// next open is app-a-2, unlike argument refusals.
TEST_F(SuiteShell, AFailedBuildAnswersTheFrameworksText) {
    app().set_build_fails(true);
    EXPECT_EQ(rejection_of(open(Json{{"app", "a"}})), "the window could not be built");
    EXPECT_EQ(hub_events(), Json::array());
    app().set_build_fails(false);
    // The failed build took 1, so this succeeds as 2.
    EXPECT_EQ(opened("a"), "app-a-2");
}

// The hub comes first, then app windows in byte order, so "app-a-10" sorts before "app-a-2". The
// account window and the popup are left out. A document title replaces the app id as title. Any
// window, even "account", may ask for the list.
TEST_F(SuiteShell, ListPutsTheHubFirstThenLabelsInByteOrder) {
    // next_window is the number the next open takes, set here to get two-digit labels.
    suite().next_window = 2;
    ASSERT_EQ(opened("a"), "app-a-2");
    suite().next_window = 10;
    ASSERT_EQ(opened("a"), "app-a-10");
    WindowSpec account;
    account.label = "account";
    account.url = "velmara://localhost/.shell/account.html";
    ASSERT_TRUE(app().build_window(account));
    ASSERT_TRUE(app().request_new_window("main", "velmara://localhost/popup.html"));
    app().set_document_title("app-a-2", "Plan");
    ASSERT_TRUE(shell.window("app-a-10")->focus());

    EXPECT_EQ(json_of(call("account", "vm_windows_list")),
              (Json{
                  {{"id", "main"}, {"app", "kestrum"}, {"title", "Strandel"}, {"focused", false}},
                  {{"id", "app-a-10"}, {"app", "a"}, {"title", "a"}, {"focused", true}},
                  {{"id", "app-a-2"}, {"app", "a"}, {"title", "Plan"}, {"focused", false}},
              }));
}

// Focus accepts only the hub and existing app windows: the account window, a popup, an unused app
// label and an unknown id all answer "unknown window". Focusing a minimized window restores it,
// and success answers null.
TEST_F(SuiteShell, FocusReachesOnlyTheHubAndAppWindows) {
    auto label = opened("a");
    WindowSpec account;
    account.label = "account";
    account.url = "velmara://localhost/.shell/account.html";
    ASSERT_TRUE(app().build_window(account));
    auto popup = app().request_new_window("main", "velmara://localhost/popup.html");
    ASSERT_TRUE(popup);

    for (std::string id : {std::string("account"), *popup, std::string("app-a-9"), std::string("nope")})
        EXPECT_EQ(rejection_of(call("main", "vm_windows_focus", Json{{"id", id}})), "unknown window") << id;
    EXPECT_FALSE(*shell.window("account")->is_focused());

    auto window = shell.window(label);
    window->set_minimized(true);
    EXPECT_EQ(json_of(call("account", "vm_windows_focus", Json{{"id", label}})), Json(nullptr));
    EXPECT_FALSE(window->minimized());
    EXPECT_TRUE(*window->is_focused());

    EXPECT_EQ(json_of(call(label, "vm_windows_focus", Json{{"id", "main"}})), Json(nullptr));
    EXPECT_TRUE(*shell.window("main")->is_focused());
    EXPECT_EQ(json_of(call(label, "vm_windows_focus_hub")), Json(nullptr));

    // Only a failure to focus is reported, with the platform's text.
    window->set_fail_focus(true);
    EXPECT_EQ(rejection_of(call("main", "vm_windows_focus", Json{{"id", label}})), "focus refused");
    // A non-string id fails argument parsing before any lookup.
    EXPECT_EQ(
        rejection_of(call("main", "vm_windows_focus", Json{{"id", 3}})),
        "invalid args `id` for command `vm_windows_focus`: invalid type: integer `3`, expected a string");
}

TEST_F(SuiteShell, FocusHubWithoutAHubAnswersNoHub) {
    auto label = opened("a");
    // With the hub destroyed there is nothing to focus.
    shell.window("main")->destroy();
    EXPECT_EQ(rejection_of(call(label, "vm_windows_focus_hub")), "no hub");
}

// Each open, focus and close of an app window is one event, in the order it happened; closing by
// vm_close_window and destroying the window both count as closed.
TEST_F(SuiteShell, TheHubHearsOpenFocusAndCloseInOrder) {
    auto first = opened("a");
    auto second = opened("b");
    ASSERT_TRUE(json_of(call("main", "vm_windows_focus", Json{{"id", first}})).is_null());
    ASSERT_TRUE(json_of(call("main", "vm_windows_focus", Json{{"id", second}})).is_null());
    // The hub taking focus is no event.
    ASSERT_TRUE(json_of(call(second, "vm_windows_focus_hub")).is_null());
    ASSERT_TRUE(json_of(call(first, "vm_close_window")).is_null());
    shell.window(second)->destroy();

    EXPECT_EQ(hub_events(), (Json{
                                hub_event(first, "opened"),
                                hub_event(second, "opened"),
                                hub_event(first, "focus"),
                                hub_event(second, "focus"),
                                hub_event(first, "closed"),
                                hub_event(second, "closed"),
                            }));
    EXPECT_EQ(app().windows().size(), 1u);
}

TEST_F(SuiteShell, OutsideTheSuiteEveryWindowCommandIsOff) {
    // The first app is destroyed before a second one is built over the same folders.
    shell.app.reset();
    start(false);
    WindowSpec other;
    other.label = "app-a-1";
    other.url = "velmara://localhost/apps/a/index.html";
    // A window whose label looks like an app window's is still turned away while the suite is off.
    ASSERT_TRUE(app().build_window(other));
    for (const char* caller : {"main", "app-a-1"}) {
        EXPECT_EQ(rejection_of(open(Json{{"app", "a"}}, caller)), "off: not the suite") << caller;
        EXPECT_EQ(rejection_of(call(caller, "vm_windows_list")), "off: not the suite") << caller;
        EXPECT_EQ(rejection_of(call(caller, "vm_windows_focus", Json{{"id", "main"}})), "off: not the suite")
            << caller;
        EXPECT_EQ(rejection_of(call(caller, "vm_windows_focus_hub")), "off: not the suite") << caller;
    }
    // Nothing was opened, so the atomic counter is still at its start value of 1.
    EXPECT_EQ(suite().next_window.load(), 1u);
}

// Places applied to new windows and kept from their events.

TEST_F(SuiteShell, ANewWindowOpensAtItsAppsPlaceOnlyWhenAMonitorShowsIt) {
    // One 1920 by 1080 monitor at the origin with scale 1. Without a place a window opens 1440 by
    // 900 and maximized with no position. A remembered size below 960 by 600 is raised to it, for
    // example 500 by 400 becomes 960 by 600. A place only 40 pixels inside the right edge counts
    // as unseen and falls back to the default. Extreme values are clamped into the signed 16-bit
    // range on applying.
    app().set_monitors({Monitor{"m", {0, 0}, {1920, 1080}, 1.0}});
    struct Case {
        std::optional<Place> place;
        std::optional<PhysicalPosition> position; // nothing: the default size, maximized
        double width;
        double height;
        bool maximized;
    } cases[] = {
        {std::nullopt, std::nullopt, 1440, 900, true},
        {Place{100, 50, 1200, 800, false}, PhysicalPosition{100, 50}, 1200, 800, false},
        {Place{100, 50, 500, 400, false}, PhysicalPosition{100, 50}, 960, 600, false},
        {Place{-8, 0, 1280, 760, true}, PhysicalPosition{-8, 0}, 1280, 760, true},
        {Place{1880, 100, 1200, 800, false}, std::nullopt, 1440, 900,
         true}, // 40 pixels inside the right edge
        // Remembered beyond what X11 takes: clamped when applied.
        {Place{-2147483647 - 1, -2147483647 - 1, 4294967295u, 4294967295u, false},
         PhysicalPosition{-32768, -32768}, 32767, 32767, false},
    };
    for (const auto& c : cases) {
        // A place set for one case stays for the cases after it; only the first case runs with
        // none.
        if (c.place)
            set_place("a", *c.place);
        auto label = opened("a");
        auto window = shell.window(label);
        ASSERT_TRUE(window) << label;
        const auto& spec = window->spec();
        ASSERT_TRUE(spec.inner_size);
        EXPECT_EQ(spec.inner_size->width, c.width) << label;
        EXPECT_EQ(spec.inner_size->height, c.height) << label;
        // Sizes are given in logical units and positions in physical ones.
        EXPECT_EQ(spec.inner_size->units, Units::logical);
        EXPECT_EQ(spec.maximized, c.maximized) << label;
        if (c.position) {
            ASSERT_TRUE(spec.position) << label;
            EXPECT_EQ(spec.position->units, Units::physical);
            EXPECT_EQ(spec.position->x, c.position->x) << label;
            EXPECT_EQ(spec.position->y, c.position->y) << label;
        } else {
            EXPECT_FALSE(spec.position) << label;
        }
    }
}

// At scale 1.5 a physical resize of 1500 by 900 is kept as 1000 by 600 logical. Moves and resizes
// change only memory until a close writes places.json.
TEST_F(SuiteShell, MovesStayInMemoryAndClosingWritesPlacesJson) {
    auto file = shell.dir / "data" / "places.json";
    auto label = opened("a");
    auto window = shell.window(label);
    window->set_scale(1.5);
    window->fire({WindowEventKind::moved, PhysicalPosition{30, 40}, std::nullopt});
    window->fire({WindowEventKind::resized, std::nullopt, PhysicalSize{1500, 900}});
    EXPECT_EQ(place_of("a").w, 1000u);
    EXPECT_EQ(place_of("a").h, 600u);
    EXPECT_FALSE(fs::exists(file));

    ASSERT_TRUE(window->set_maximized(true));
    ASSERT_TRUE(json_of(call(label, "vm_close_window")).is_null());
    // The file records the maximized state the window had when it closed.
    EXPECT_EQ(read_text(file), R"({"a":{"x":30,"y":40,"w":1000,"h":600,"maximized":true}})");
    // The file is readable and writable by its owner only.
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);

    // Closed maximized, opens maximized at the remembered place.
    auto next = shell.window(opened("a"));
    EXPECT_TRUE(next->spec().maximized);
    EXPECT_EQ(next->spec().inner_size->width, 1000);
}

// Three windows move, the second a-window closes first, then the first closes after a resize to
// 1000 by 700. The later close wins for app a. App b, never closed, is still written with its
// position and the default size and maximized flag.
TEST_F(SuiteShell, TheWindowClosedLastDecidesWhereItsAppOpens) {
    auto first = shell.window(opened("a"));
    auto second = shell.window(opened("a"));
    auto other = shell.window(opened("b"));
    first->fire({WindowEventKind::moved, PhysicalPosition{10, 10}, std::nullopt});
    second->fire({WindowEventKind::moved, PhysicalPosition{200, 220}, std::nullopt});
    other->fire({WindowEventKind::moved, PhysicalPosition{5, 6}, std::nullopt});

    ASSERT_TRUE(second->close());
    first->fire({WindowEventKind::resized, std::nullopt, PhysicalSize{1000, 700}});
    ASSERT_TRUE(first->set_maximized(false));
    ASSERT_TRUE(first->close());

    // The file holds every app's place, including those only moved so far.
    EXPECT_EQ(parse_places(read_text(shell.dir / "data" / "places.json")),
              (std::map<std::string, Place>{{"a", Place{10, 10, 1000, 700, false}},
                                            {"b", Place{5, 6, 1440, 900, true}}}));
    auto next = shell.window(opened("a"));
    EXPECT_EQ(next->spec().position->x, 10);
    EXPECT_EQ(next->spec().inner_size->width, 1000);
}

// With the position unknown the window cannot be measured, so the resize is ignored and closing
// keeps the place that was set.
TEST_F(SuiteShell, AWindowThatCannotBeMeasuredKeepsTheOldPlace) {
    set_place("a", Place{1, 2, 1100, 700, false});
    auto window = shell.window(opened("a"));
    window->set_position_unknown(true);
    window->fire({WindowEventKind::resized, std::nullopt, PhysicalSize{1500, 900}});
    ASSERT_TRUE(window->close());
    EXPECT_EQ(place_of("a").w, 1100u);
    // The destruction still saves the app's place as it was.
    EXPECT_EQ(read_text(shell.dir / "data" / "places.json"),
              places_json({{"a", Place{1, 2, 1100, 700, false}}}));
}
