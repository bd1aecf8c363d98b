/*
 * Tests the function that opens the sign-in window over a fake account world. Each test builds an
 * AccountWorld, calls vm_account_window with its app and account, then inspects the headless
 * window labelled "account" through its URL, title, size, spec and focus state. The call yields a
 * null value on success and an error with a text on failure, so tests assert the result first and
 * print that text when it fails. Two tests skip the window: one calls account_window_spec with a
 * hand-built Account, and one reads the bundled account page from the assets.
 */
#include "account/account_window.hpp"
#include "account_fake_website.hpp"
#include "common/assets.hpp"

#include <gtest/gtest.h>
#include <tuple>

using namespace velmara;
using namespace velmara::testing;

namespace {

// The init scripts are compared as an ordered list, the shell flags script from the app state
// first and the bridge script text second, so swapping them fails the test.
TEST(AccountWindow, ShowsTheSignInPageWithTheShellFlagsAndTheBridge) {
    AccountWorld world;
    auto answer = vm_account_window(*world.app, *world.account);
    ASSERT_TRUE(answer) << answer.error().text();
    EXPECT_TRUE(answer->is_null());

    auto window = world.app->headless_window("account");
    ASSERT_TRUE(window);
    EXPECT_EQ(window->url(), "velmara://localhost/.shell/account.html");
    EXPECT_EQ(window->title(), "Sign in to " + world.host());
    // The window's inner size is an optional, and value() would throw rather than compare if the
    // headless window had none.
    EXPECT_EQ(window->inner_size().value(), (PhysicalSize{460, 520}));
    const std::vector<std::string> scripts = {world.app->state().get<ShellFlags>().script,
                                              std::string(assets::text(assets::bridge_js()))};
    EXPECT_EQ(window->spec().init_scripts, scripts);
}

// The headless backend keeps these for the toolkit without acting on them: a small dialog of
// fixed size in logical pixels, centred and owned by the main window.
TEST(AccountWindow, IsAFixedDialogOverTheMainWindow) {
    // All six settings go into one tuple, so a mismatch prints every value at once instead of
    // stopping at the first.
    AccountWorld world;
    ASSERT_TRUE(vm_account_window(*world.app, *world.account));
    const auto& spec = world.app->headless_window("account")->spec();
    ASSERT_TRUE(spec.inner_size);
    EXPECT_EQ(std::tuple(spec.inner_size->units, spec.resizable, spec.centered, spec.maximized,
                         spec.min_inner_size.has_value(), spec.parent_label),
              std::tuple(Units::logical, false, true, false, false, std::optional<std::string>("main")));
}

// The sign-in page is the shell's own: it keeps its title, opens no other window and is given no
// download rule, and its navigations are not filtered.
TEST(AccountWindow, LeavesThePageWithoutTheAppWindowsRules) {
    AccountWorld world;
    ASSERT_TRUE(vm_account_window(*world.app, *world.account));
    const std::string title = "Sign in to " + world.host();
    world.app->set_document_title("account", "Something else");
    EXPECT_EQ(world.app->headless_window("account")->title(), title);
    EXPECT_FALSE(world.app->request_new_window("account", "https://elsewhere.example/"));
    // start_download returns whether the download goes ahead and the path it will use; true with
    // the path given unchanged means no rule rewrote the destination.
    EXPECT_EQ(world.app->start_download("account", "https://elsewhere.example/f.zip", "/tmp/f.zip"),
              std::pair(true, std::filesystem::path("/tmp/f.zip")));
    EXPECT_TRUE(world.app->navigate("account", "https://elsewhere.example/"));
}

TEST(AccountWindow, TheProductionTitleNamesTheWebsite) {
    // The account is built by hand from a website address, and the title keeps only the host part,
    // so the scheme drops out and "Sign in to velmara.app" remains.
    Account account("https://velmara.app", "app.velmara.desktop", "Strandel", true);
    AccountWorld world;
    EXPECT_EQ(account_window_spec(*world.app, account).title, "Sign in to velmara.app");
}

// A second call must not build another window: it restores the minimized one and focuses it, so
// the app still counts exactly two windows.
TEST(AccountWindow, ASecondCallFocusesTheFirstWindow) {
    AccountWorld world;
    ASSERT_TRUE(vm_account_window(*world.app, *world.account));
    auto window = world.app->headless_window("account");
    window->set_minimized(true);
    auto again = vm_account_window(*world.app, *world.account);
    ASSERT_TRUE(again) << again.error().text();
    EXPECT_FALSE(window->minimized());
    EXPECT_TRUE(window->is_focused().value_or(false));
    EXPECT_EQ(world.app->windows().size(), 2u) << "main and one sign-in window";

    // With focus made to fail, the third call reports the focus error text instead of succeeding
    // or opening a new window.
    window->set_fail_focus(true);
    auto refused = vm_account_window(*world.app, *world.account);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "focus refused");
}

// The main window is closed and another app window opened, so a window exists but none is labelled
// main, and the sign-in window is left without a parent label.
TEST(AccountWindow, HasNoOwnerWithoutAMainWindow) {
    AccountWorld world;
    ASSERT_TRUE(world.app->headless_window("main")->close());
    WindowSpec other;
    other.label = "app-notes-1";
    ASSERT_TRUE(world.app->build_window(std::move(other)));
    ASSERT_TRUE(vm_account_window(*world.app, *world.account));
    EXPECT_FALSE(world.app->headless_window("account")->spec().parent_label);
}

// A failed build comes back as an error with this fixed text, not as a null result.
TEST(AccountWindow, ReportsABuildFailure) {
    AccountWorld world;
    world.app->set_build_fails(true);
    auto answer = vm_account_window(*world.app, *world.account);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().text(), "the window could not be built");
}

// Checks the bundled page text itself: its static title and the three views it switches between,
// each found as a data-view attribute.
TEST(AccountPage, IsTheBuiltInSignInPage) {
    auto page = assets::text(assets::account_html());
    EXPECT_NE(page.find("<title>Sign in to velmara.app</title>"), std::string_view::npos);
    for (auto view : {"data-view=\"signed_out\"", "data-view=\"waiting\"", "data-view=\"signed_in\""})
        EXPECT_NE(page.find(view), std::string_view::npos) << view;
}

} // namespace
