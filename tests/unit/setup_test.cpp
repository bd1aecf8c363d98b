/*
 * Tests the shell's setup: where the app folder is found, when the main window's saved state
 * counts, which states setup_shell registers, and how shell.json and the state file shape the main
 * window. It also checks the removal of leftover temporaries. env_with replaces environment
 * lookups, and a spawned and reaped helper gives the pid of a writer that has ended.
 */
#include "account/account.hpp"
#include "control/control.hpp"
#include "files/grants.hpp"
#include "files/launch.hpp"
#include "support.hpp"
#include "updates/updates.hpp"
#include "windows/suite.hpp"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

using namespace velmara;
using namespace velmara::testing;
namespace fs = std::filesystem;

namespace {

// Answers only VELMARA_DESKTOP_ROOT: a nullopt root means the variable is unset, while an empty
// string means it is set and empty.
Environment env_with(std::optional<std::string> root) {
    return [root](const char* name) -> std::optional<std::string> {
        if (std::string_view(name) == "VELMARA_DESKTOP_ROOT")
            return root;
        return std::nullopt;
    };
}

// The pid of a process that has ended and been reaped.
pid_t ended_pid() {
    // VELMARA_TEST_HELPER is the helper program's path, run with no arguments.
    char* argv[] = {const_cast<char*>(VELMARA_TEST_HELPER), nullptr};
    pid_t pid = -1;
    // Returns -1 when the spawn fails, which the caller's ASSERT_GT catches.
    if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv, environ) != 0)
        return -1;
    ::waitpid(pid, nullptr, 0);
    return pid;
}

} // namespace

TEST(ResolveAppFolder, PrefersTheAppFolderBesideTheExecutable) {
    TempDir dir;
    write_text(dir / "app" / "index.html", "x");
    // An app/index.html file beside the executable wins even when the environment names another
    // folder.
    EXPECT_EQ(resolve_app_folder(dir.path(), env_with("/elsewhere")), dir / "app");
}

TEST(ResolveAppFolder, FallsBackToTheEnvironmentThenToAppAllTheSame) {
    TempDir dir;
    fs::create_directories(dir / "app" / "index.html"); // a folder of that name does not count
    // The environment value is used exactly as given, even when it is relative or empty.
    EXPECT_EQ(resolve_app_folder(dir.path(), env_with("/srv/site/app")), fs::path("/srv/site/app"));
    EXPECT_EQ(resolve_app_folder(dir.path(), env_with("relative/app")), fs::path("relative/app"));
    EXPECT_EQ(resolve_app_folder(dir.path(), env_with("")), fs::path(""));
    // With the variable unset, it falls back to app beside the executable even though no
    // index.html file is there.
    EXPECT_EQ(resolve_app_folder(dir.path(), env_with(std::nullopt)), dir / "app");
    // With no executable folder and no environment value, the result is an empty path.
    EXPECT_EQ(resolve_app_folder(std::nullopt, env_with(std::nullopt)), fs::path(""));
}

// The state counts as saved only when the file parses as a JSON object with a main member,
// whatever its value, null included. No file, bad JSON, an array, another key, or three bytes
// before the object all give false.
TEST(MainWindowStateSaved, OnlyAnObjectWithAMemberMain) {
    TempDir dir;
    struct Case {
        std::optional<std::string> file;
        bool saved;
    } cases[] = {
        {std::nullopt, false},
        {"not json", false},
        {"[\"main\"]", false},
        {"{\"other\":{}}", false},
        {"{\"main\":null}", true},
        {"{\"main\":{\"width\":1}}", true},
        {"\xEF\xBB\xBF{\"main\":1}", false},
    };
    for (const auto& c : cases) {
        // Clears the previous case's file so that each case sees only its own.
        fs::remove(dir / ".window-state.json");
        if (c.file)
            write_text(dir / ".window-state.json", *c.file);
        EXPECT_EQ(main_window_state_saved(dir.path()), c.saved) << c.file.value_or("(none)");
    }
    // With no folder at all, nothing counts as saved.
    EXPECT_FALSE(main_window_state_saved(std::nullopt));
}

// Commands look their state up by type from the first page call on; a state missing then is a
// crash, so setup must leave every one of them in place.
template <typename State> void expect_one_managed(const StateRegistry& registry) {
    EXPECT_TRUE(registry.try_get<State>()) << typeid(State).name();
}

// The fold expression checks each listed type in turn, and a failure prints that type's name.
template <typename... States> void expect_managed(const StateRegistry& registry) {
    (expect_one_managed<States>(registry), ...);
}

// With no name in shell.json and no state file, the main window gets the default title and a 1440
// by 900 inner size with a 960 by 600 minimum. It starts maximized and carries two init scripts:
// the flags script, then the bridge.
TEST(SetupShell, LeavesEveryStateTheCommandsLookUpAndOpensTheMainWindow) {
    ShellHarness shell;
    ASSERT_TRUE(shell.start());
    expect_managed<Suite, Site, Control, Grants, Launch, ShellConfig, Account, ShellFlags, Updates>(
        shell.app->state());
    EXPECT_EQ(shell.app->state().get<Suite>().root, shell.app_folder);
    EXPECT_EQ(shell.app->state().get<Suite>().places_file, shell.dir / "data" / "places.json");

    auto main = shell.window("main");
    ASSERT_TRUE(main);
    const auto& spec = main->spec();
    EXPECT_EQ(spec.url, "velmara://localhost/index.html");
    EXPECT_EQ(spec.title, "Strandel");
    ASSERT_TRUE(spec.inner_size);
    EXPECT_EQ(spec.inner_size->width, 1440);
    EXPECT_EQ(spec.inner_size->height, 900);
    ASSERT_TRUE(spec.min_inner_size);
    EXPECT_EQ(spec.min_inner_size->width, 960);
    EXPECT_EQ(spec.min_inner_size->height, 600);
    EXPECT_TRUE(spec.maximized);
    ASSERT_EQ(spec.init_scripts.size(), 2u);
    EXPECT_EQ(spec.init_scripts[0], "window.__vmShellFlags=Object.freeze({account:true,suite:false});");
    // ShellFlags keeps the same script text the window injects.
    EXPECT_EQ(shell.app->state().get<ShellFlags>().script, spec.init_scripts[0]);
    EXPECT_NE(spec.init_scripts[1].find("velmaraDesktop"), std::string::npos);
    EXPECT_EQ(shell.app->state().get<Site>().root, shell.app_folder);
}

// The title is shell.json's name unless that name is empty or null, and a blank name is kept as
// given. The window starts maximized only when no main state was saved.
TEST(SetupShell, TitleAndMaximizedFollowShellJsonAndTheWindowStateFile) {
    struct Case {
        std::string shell_json;
        bool state_saved;
        std::string title;
        bool maximized;
    } cases[] = {
        {R"({"name":"Sketch Pro"})", false, "Sketch Pro", true},
        {R"({"name":""})", true, "Strandel", false},
        {R"({"name":" "})", false, " ", true},
        {R"({"name":null})", false, "Strandel", true}, // malformed: defaults
    };
    for (const auto& c : cases) {
        ShellHarness shell;
        shell.shell_json(c.shell_json);
        if (c.state_saved)
            write_text(shell.dir / "config" / ".window-state.json", R"({"main":{}})");
        ASSERT_TRUE(shell.start());
        auto main = shell.window("main");
        ASSERT_TRUE(main);
        EXPECT_EQ(main->spec().title, c.title) << c.shell_json;
        EXPECT_EQ(main->spec().maximized, c.maximized) << c.shell_json;
    }
}

// With only resource_dir set, there is no per-user folder, so grants, places and update
// preferences get no file.
TEST(SetupShell, WithoutPerUserFoldersNothingIsReadOrKept) {
    ShellHarness shell;
    Paths paths;
    paths.resource_dir = shell.bin;
    ASSERT_TRUE(shell.start(paths));
    EXPECT_FALSE(shell.app->state().get<Grants>().grants_file());
    EXPECT_FALSE(shell.app->state().get<Suite>().places_file);
    EXPECT_FALSE(shell.app->state().get<Updates>().prefs_file());
}

// setup_shell runs as the builder's setup; when the headless app refuses to build windows, start
// fails with this message.
TEST(SetupShell, AMainWindowThatCannotBeBuiltFailsSetup) {
    ShellHarness shell;
    AppBuilder builder;
    builder.setup(setup_shell);
    shell.app =
        std::make_unique<headless::HeadlessApp>(std::move(builder), headless::test_config(), shell.paths());
    shell.app->set_build_fails(true);
    auto status = shell.app->start();
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().text(), "the window could not be built");
}

TEST(SetupShell, RemovesTheTemporariesOfEndedWritersFromTheDataFolder) {
    ShellHarness shell;
    pid_t ended = ended_pid();
    ASSERT_GT(ended, 0);
    // Names follow ".<target>.vm-<pid>-<n>.tmp", and the pid decides whether the writer has ended.
    auto temporary = [](const std::string& target, pid_t pid) {
        return "." + target + ".vm-" + std::to_string(pid) + "-12345.tmp";
    };
    const fs::path data = shell.dir / "data";
    const fs::path config = shell.dir / "config";
    const std::vector<fs::path> removed = {data / temporary("grants.json", ended),
                                           data / temporary("places.json", ended),
                                           config / temporary(".window-state.json", ended)};
    // Kept are a temporary of pid 1, a process that is running, an ordinary file, and a temporary
    // in the webview subfolder, which the cleanup leaves alone.
    const std::vector<fs::path> kept = {data / temporary("grants.json", 1), data / "notes.txt",
                                        data / "webview" / temporary("x", ended)};
    for (const auto& path : removed)
        write_text(path, "left");
    for (const auto& path : kept)
        write_text(path, "kept");

    // start runs setup, which removes the ended writer's temporaries from both the data and config
    // folders.
    ASSERT_TRUE(shell.start());
    for (const auto& path : removed)
        EXPECT_FALSE(fs::exists(path)) << path;
    for (const auto& path : kept)
        EXPECT_TRUE(fs::exists(path)) << path;
}
