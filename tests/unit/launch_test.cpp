/*
 * Drives the launch-file path through a started ShellHarness. Command-line arguments become a
 * filtered list of paths, and deliver_open_files queues those paths until the main page asks
 * through vm_launch_files; after that it pushes them as a script. Other windows read whatever
 * Suite queued under their own label, and forward_launch_files brings the main window back on a
 * second start. The MainWindowSaver tests advance the headless app's test clock and drain it, so a
 * delayed save falls due only when the test says.
 */
#include "files/grants.hpp"
#include "files/launch.hpp"
#include "main/startup.hpp"
#include "platform/window_state.hpp"
#include "shell/window_labels.hpp"
#include "support.hpp"
#include "windows/main_window_saver.hpp"
#include "windows/suite.hpp"

#include <gtest/gtest.h>

using namespace velmara;
using namespace velmara::testing;
namespace fs = std::filesystem;

namespace {

// Each test gets a freshly started shell with two documents under docs and a notes.txt under cwd.
struct LaunchTest : ::testing::Test {
    ShellHarness shell;
    fs::path docs;
    void SetUp() override {
        ASSERT_TRUE(shell.start());
        docs = shell.dir / "docs";
        write_text(docs / "a.txt", "a");
        write_text(docs / "b.txt", "b");
        write_text(shell.dir / "cwd" / "notes.txt", "n");
        // This file has the same name as docs/b.txt but sits one folder up, so "../b.txt" taken
        // from cwd names an existing file.
        write_text(shell.dir / "b.txt", "outside");
    }
    // The Launch state lives in the app's state registry, so the test works on the same object the
    // shell uses.
    Launch& launch() { return shell.app->state().get<Launch>(); }
    // Calls vm_launch_files as if from the window with this label and parses the reply, which
    // lists the files waiting for that window.
    Json ask(std::string_view label) { return json_of(shell.app->invoke(label, "vm_launch_files")); }
    // Keeps only the scripts the main window evaluated that start with the open-push prefix; rfind
    // at position 0 is a starts-with test.
    std::vector<std::string> pushes() {
        std::vector<std::string> found;
        for (const auto& script : shell.window("main")->evaluated_scripts())
            if (script.rfind("window.__vmDesktopOpen&&", 0) == 0)
                found.push_back(script);
        return found;
    }
};

} // namespace

TEST_F(LaunchTest, CommandLinesKeepExistingFilesWithKeysInOrder) {
    auto cwd = (shell.dir / "cwd").string();
    // The program path is skipped, and only the absolute docs/a.txt and notes.txt resolved against
    // cwd survive. The flag, the missing file, the folder, "../b.txt" (though shell.dir/b.txt
    // exists), the empty string, "--" and all three arguments after it are dropped.
    auto paths = launch_paths_of_args({"/usr/bin/velmara-desktop", "-x", (docs / "a.txt").string(),
                                       "notes.txt", "/Missing.txt", docs.string(), "../b.txt", "", "--",
                                       "\xff.txt", (docs / "a.txt").string() + std::string("\0x", 2),
                                       std::string("notes.txt\0", 10)},
                                      cwd);
    std::vector<fs::path> expected = {docs / "a.txt", fs::path(cwd) / "notes.txt"};
    EXPECT_EQ(paths, expected);
    // With an empty working folder, a relative name is not kept.
    EXPECT_TRUE(launch_paths_of_args({"prog", "notes.txt"}, "").empty());
}

TEST_F(LaunchTest, FilesWaitUntilTheMainPageAsksThenArePushed) {
    // Before the page asks, deliveries pile up in order rather than replacing each other.
    deliver_open_files(launch(), *shell.app, {docs / "a.txt"});
    deliver_open_files(launch(), *shell.app, {docs / "b.txt"}); // a second start before the page asked
    // Nothing may be pushed before the main page has asked.
    EXPECT_TRUE(pushes().empty());
    // The first ask returns both files, clears the queue and grants them.
    EXPECT_EQ(ask("main"), (Json{(docs / "a.txt").string(), (docs / "b.txt").string()}));
    EXPECT_EQ(ask("main"), Json::array());
    EXPECT_TRUE(is_granted(shell.app->state().get<Grants>(), docs / "a.txt"));

    // Once the main page has asked, a delivery is pushed as a script at once instead of queued.
    // The empty delivery pushes nothing, so exactly one push is seen.
    deliver_open_files(launch(), *shell.app, {docs / "a.txt"});
    deliver_open_files(launch(), *shell.app, {});
    auto sent = pushes();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0],
              "window.__vmDesktopOpen&&window.__vmDesktopOpen([\"" + (docs / "a.txt").string() + "\"])");
    // Pushed files are not also queued, so the next ask is empty.
    EXPECT_EQ(ask("main"), Json::array());
}

TEST_F(LaunchTest, ASheetSetAlsoGrantsItsFolder) {
    write_text(shell.dir / "sets" / "Plan.vmsheets", "s");
    // Opening a .vmsheets file grants its whole folder: other.png counts as granted though it was
    // never written.
    deliver_open_files(launch(), *shell.app, {shell.dir / "sets" / "Plan.vmsheets"});
    EXPECT_TRUE(is_granted(shell.app->state().get<Grants>(), shell.dir / "sets" / "other.png"));
}

// Non-main windows take and clear Suite's queued_paths entry under their own label; a label with
// no entry gets an empty list.
TEST_F(LaunchTest, OtherWindowsTakeWhatTheHubQueuedForThem) {
    WindowSpec spec;
    spec.label = "app-notes-1";
    spec.url = "velmara://localhost/apps/notes/index.html";
    ASSERT_TRUE(shell.app->build_window(spec));
    spec.label = "account";
    ASSERT_TRUE(shell.app->build_window(spec));
    {
        auto& suite = shell.app->state().get<Suite>();
        // queued_paths is shared with the shell, so it is written under its mutex.
        std::lock_guard lock(suite.queued_paths_mutex);
        suite.queued_paths["app-notes-1"] = {"/docs/x.txt"};
    }
    EXPECT_EQ(ask("app-notes-1"), Json{"/docs/x.txt"});
    EXPECT_EQ(ask("app-notes-1"), Json::array());
    EXPECT_EQ(ask("account"), Json::array());
    // Asks from other windows must not mark the main page ready; ready is read under its own
    // mutex.
    std::lock_guard ready(launch().ready_mutex);
    EXPECT_FALSE(launch().ready);
}

TEST_F(LaunchTest, ASecondStartBringsTheMainWindowBackEvenWithoutFiles) {
    auto main = shell.window("main");
    main->set_minimized(true);
    // Only the program name and no files, yet the main window must still be unminimized and
    // focused, with no open push.
    forward_launch_files(*shell.app, {"velmara-desktop"}, "/");
    EXPECT_FALSE(main->minimized());
    EXPECT_TRUE(*main->is_focused());
    EXPECT_TRUE(pushes().empty());
}

// MainWindowSaver waits out a delay after moves and resizes, runs its callback from the app's
// timers on the main thread, and starts nothing for other window events.
TEST(MainWindowSaver, SavesOnTheMainThreadOnceMovesAndResizesPause) {
    using namespace std::chrono_literals;
    // An hour, so that only the test's clock decides what is due.
    constexpr auto delay = std::chrono::milliseconds(1h);
    headless::HeadlessApp app(AppBuilder{}, headless::test_config(), Paths{});
    int saves = 0;
    bool off_main = false;
    MainWindowSaver saver(
        app,
        [&] {
            ++saves;
            // Stays false only if every save ran on the main thread.
            off_main = off_main || !app.on_main_thread();
        },
        delay);
    const WindowEvent move{WindowEventKind::moved, PhysicalPosition{1, 2}, std::nullopt};
    const WindowEvent resize{WindowEventKind::resized, std::nullopt, PhysicalSize{10, 10}};
    // Moves the test clock, then runs every timer and posted task now due.
    auto pass = [&](std::chrono::milliseconds time) {
        app.advance_clock(time);
        app.drain();
    };

    // Other events start nothing.
    saver.on_event(WindowEvent{WindowEventKind::focus_gained});
    saver.on_event(WindowEvent{WindowEventKind::scale_factor_changed});
    EXPECT_EQ(app.pending_timers(), 0u);

    saver.on_event(move);
    // focus_lost neither saves at once nor restarts the wait: the save still lands one delay after
    // the move.
    saver.on_event(WindowEvent{WindowEventKind::focus_lost});
    // With the one-hour delay, 59 minutes after the move nothing has run; the 60th minute brings
    // the first save.
    pass(delay - 1min);
    EXPECT_EQ(saves, 0);
    pass(1min);
    EXPECT_EQ(saves, 1);

    // A burst of moves and resizes closer together than the delay is one save, a delay after the
    // last of them.
    for (int i = 0; i < 30; ++i) {
        // Thirty events ten minutes apart, every third one a resize. Each event restarts the
        // single pending timer, so only one timer is pending at the end.
        saver.on_event(i % 3 == 0 ? resize : move);
        pass(10min);
    }
    EXPECT_EQ(app.pending_timers(), 1u);
    // Ten minutes have passed since the last event, so 49 more make 59 and leave it unsaved; one
    // further minute reaches 60 and the second save.
    pass(delay - 10min - 1min);
    EXPECT_EQ(saves, 1);
    pass(1min);
    EXPECT_EQ(saves, 2);

    // Two further apart than the delay are two saves.
    saver.on_event(resize);
    // A full delay after each event lets its save run before the next event, giving saves three
    // and four with no timer left.
    pass(delay);
    saver.on_event(move);
    pass(delay);
    EXPECT_EQ(saves, 4);
    EXPECT_FALSE(off_main);
    EXPECT_EQ(app.pending_timers(), 0u);
}

// Destroying the saver with a save pending leaves its timer in the app. That timer still fires, so
// drain runs one item, but it must not reach the callback.
TEST(MainWindowSaver, AWaitingSaveDoesNotOutliveTheSaver) {
    using namespace std::chrono_literals;
    headless::HeadlessApp app(AppBuilder{}, headless::test_config(), Paths{});
    int saves = 0;
    {
        MainWindowSaver saver(
            app, [&] { ++saves; }, 1h);
        saver.on_event(WindowEvent{WindowEventKind::moved, PhysicalPosition{1, 2}, std::nullopt});
    }
    app.advance_clock(2h);
    EXPECT_EQ(app.drain(), 1u);
    EXPECT_EQ(saves, 0);
}

// Wires the WindowState plug-in and the shell's main-window handlers together, then checks that a
// move reaches .window-state.json under the main key.
TEST(MainWindowSaver, TheMainWindowsMovesReachTheStateFile) {
    TempDir dir("saver");
    AppBuilder builder;
    builder.plugin(std::make_unique<WindowState>(main_window_state_filter, state_flag::all));
    Paths paths;
    paths.config_dir = dir.path() / "config";
    headless::HeadlessApp app(std::move(builder), headless::test_config(), paths);
    ASSERT_TRUE(app.start());
    WindowSpec spec;
    spec.label = "main";
    spec.url = "velmara://localhost/";
    ASSERT_TRUE(app.build_window(spec));
    auto main = app.headless_window("main");
    // Hooks the shell's handlers onto the headless main window, so the moved event fired below
    // reaches them.
    attach_main_window_handlers(app, *main);

    main->fire({WindowEventKind::moved, PhysicalPosition{130, 110}, std::nullopt});
    const auto file = paths.config_dir.value() / ".window-state.json";
    // Advancing by exactly main_window_save_delay brings the save due.
    app.advance_clock(main_window_save_delay);
    // The file is written off the main thread, after the main thread has refreshed the record.
    ASSERT_TRUE(app.drain_until([&] {
        std::error_code ignored;
        if (!fs::exists(file, ignored))
            return false;
        // Parsed with exceptions off, so a file that is not yet whole JSON makes the check false
        // and drain_until tries again instead of throwing; value("x", 0) reads a missing x as 0.
        auto saved = Json::parse(read_text(file), nullptr, false);
        return saved.is_object() && saved.contains("main") && saved["main"].value("x", 0) == 130;
    }));
    EXPECT_EQ(Json::parse(read_text(file))["main"]["y"], 110);
    // The plug-in goes with the application, so the save must have returned first.
    auto& pool = app.tasks().blocking();
    EXPECT_TRUE(app.drain_until([&] { return pool.idle_count() == pool.thread_count(); }));
}
