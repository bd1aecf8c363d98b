#include "files/grants.hpp"
#include "files/launch.hpp"
#include "main/main_window.hpp"
#include "support.hpp"
#include "windows/suite.hpp"

#include <gtest/gtest.h>
#include <thread>

using namespace velmara;
using namespace velmara::testing;
namespace fs = std::filesystem;

namespace {

struct LaunchTest : ::testing::Test {
    ShellHarness shell;
    fs::path docs;
    void SetUp() override {
        ASSERT_TRUE(shell.start());
        docs = shell.dir / "docs";
        write_text(docs / "a.txt", "a");
        write_text(docs / "b.txt", "b");
        write_text(shell.dir / "cwd" / "notes.txt", "n");
        write_text(shell.dir / "b.txt", "outside");
    }
    Launch& launch() { return shell.app->state().get<Launch>(); }
    Json ask(std::string_view label) { return json_of(shell.app->invoke(label, "vm_launch_files")); }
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
    auto paths = launch_paths_of_args({"/usr/bin/velmara-desktop", "-x", (docs / "a.txt").string(),
                                       "notes.txt", "/Missing.txt", docs.string(), "../b.txt", "", "--",
                                       "\xff.txt", (docs / "a.txt").string() + std::string("\0x", 2),
                                       std::string("notes.txt\0", 10)},
                                      cwd);
    std::vector<fs::path> expected = {docs / "a.txt", fs::path(cwd) / "notes.txt"};
    EXPECT_EQ(paths, expected);
    EXPECT_TRUE(launch_paths_of_args({"prog", "notes.txt"}, "").empty());
}

TEST_F(LaunchTest, FilesWaitUntilTheMainPageAsksThenArePushed) {
    deliver_open_files(launch(), *shell.app, {docs / "a.txt"});
    deliver_open_files(launch(), *shell.app, {docs / "b.txt"}); // a second start before the page asked
    EXPECT_TRUE(pushes().empty());
    EXPECT_EQ(ask("main"), (Json{(docs / "a.txt").string(), (docs / "b.txt").string()}));
    EXPECT_EQ(ask("main"), Json::array());
    EXPECT_TRUE(is_granted(shell.app->state().get<Grants>(), docs / "a.txt"));

    deliver_open_files(launch(), *shell.app, {docs / "a.txt"});
    deliver_open_files(launch(), *shell.app, {});
    auto sent = pushes();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0],
              "window.__vmDesktopOpen&&window.__vmDesktopOpen([\"" + (docs / "a.txt").string() + "\"])");
    EXPECT_EQ(ask("main"), Json::array());
}

TEST_F(LaunchTest, ASheetSetAlsoGrantsItsFolder) {
    write_text(shell.dir / "sets" / "Plan.vmsheets", "s");
    deliver_open_files(launch(), *shell.app, {shell.dir / "sets" / "Plan.vmsheets"});
    EXPECT_TRUE(is_granted(shell.app->state().get<Grants>(), shell.dir / "sets" / "other.png"));
}

TEST_F(LaunchTest, OtherWindowsTakeWhatTheHubQueuedForThem) {
    WindowSpec spec;
    spec.label = "app-notes-1";
    spec.url = "velmara://localhost/apps/notes/index.html";
    ASSERT_TRUE(shell.app->build_window(spec));
    spec.label = "account";
    ASSERT_TRUE(shell.app->build_window(spec));
    {
        auto& suite = shell.app->state().get<Suite>();
        std::lock_guard lock(suite.queued_paths_mutex);
        suite.queued_paths["app-notes-1"] = {"/docs/x.txt"};
    }
    EXPECT_EQ(ask("app-notes-1"), Json{"/docs/x.txt"});
    EXPECT_EQ(ask("app-notes-1"), Json::array());
    EXPECT_EQ(ask("account"), Json::array());
    std::lock_guard ready(launch().ready_mutex);
    EXPECT_FALSE(launch().ready);
}

TEST_F(LaunchTest, ASecondStartBringsTheMainWindowBackEvenWithoutFiles) {
    auto main = shell.window("main");
    main->set_minimized(true);
    forward_launch_files(*shell.app, {"velmara-desktop"}, "/");
    EXPECT_FALSE(main->minimized());
    EXPECT_TRUE(*main->is_focused());
    EXPECT_TRUE(pushes().empty());
}

TEST(MainWindowSaver, OneSaveAfterEachPause) {
    using namespace std::chrono_literals;
    std::atomic<int> saves{0};
    MainWindowSaver saver([&] { ++saves; }, 120ms);
    WindowEvent move{WindowEventKind::moved, PhysicalPosition{1, 2}, std::nullopt};

    saver.on_event(move);
    saver.on_event(WindowEvent{WindowEventKind::focus_gained});
    std::this_thread::sleep_for(400ms);
    EXPECT_EQ(saves.load(), 1);

    // A burst of moves closer together than the delay is one save.
    for (int i = 0; i < 30; ++i) {
        saver.on_event(move);
        std::this_thread::sleep_for(10ms);
    }
    std::this_thread::sleep_for(400ms);
    EXPECT_EQ(saves.load(), 2);

    // Two moves further apart than the delay are two saves.
    saver.on_event(WindowEvent{WindowEventKind::resized, std::nullopt, PhysicalSize{10, 10}});
    std::this_thread::sleep_for(250ms);
    saver.on_event(move);
    std::this_thread::sleep_for(400ms);
    EXPECT_EQ(saves.load(), 4);
}
