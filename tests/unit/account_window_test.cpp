#include "account/account_window.hpp"
#include "account_fake_website.hpp"
#include "common/assets.hpp"

#include <gtest/gtest.h>

using namespace velmara;
using namespace velmara::testing;

namespace {

TEST(AccountWindow, IsBuiltWithThePageBothScriptsAndNoHandlers) {
    AccountWorld world;
    auto answer = vm_account_window(*world.app, *world.account);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_TRUE(answer->is_null());

    auto window = world.app->headless_window("account");
    ASSERT_TRUE(window);
    const auto& spec = window->spec();
    EXPECT_EQ(spec.url, "velmara://localhost/.shell/account.html");
    EXPECT_EQ(spec.title, "Sign in to " + world.host());
    ASSERT_EQ(spec.init_scripts.size(), 2u);
    EXPECT_EQ(spec.init_scripts[0], world.app->state().get<ShellFlags>().script);
    EXPECT_EQ(spec.init_scripts[1], assets::text(assets::bridge_js()));
    ASSERT_TRUE(spec.inner_size);
    EXPECT_EQ(spec.inner_size->width, 460);
    EXPECT_EQ(spec.inner_size->height, 520);
    EXPECT_EQ(spec.inner_size->units, Units::logical);
    EXPECT_FALSE(spec.resizable);
    EXPECT_TRUE(spec.centered);
    EXPECT_FALSE(spec.maximized);
    EXPECT_FALSE(spec.min_inner_size);
    EXPECT_EQ(spec.parent_label, "main");
    EXPECT_FALSE(spec.on_navigation);
    EXPECT_FALSE(spec.on_new_window);
    EXPECT_FALSE(spec.on_download);
    EXPECT_FALSE(spec.on_document_title);
}

TEST(AccountWindow, TheProductionTitleNamesTheWebsite) {
    Account account("https://velmara.app", "app.velmara.desktop", "Strandel", true);
    AccountWorld world;
    EXPECT_EQ(account_window_spec(*world.app, account).title, "Sign in to velmara.app");
}

TEST(AccountWindow, ASecondCallFocusesTheFirstWindow) {
    AccountWorld world;
    ASSERT_TRUE(vm_account_window(*world.app, *world.account));
    auto window = world.app->headless_window("account");
    window->set_minimized(true);
    auto again = vm_account_window(*world.app, *world.account);
    ASSERT_TRUE(again) << again.error();
    EXPECT_FALSE(window->minimized());
    EXPECT_TRUE(window->is_focused().value_or(false));
    EXPECT_EQ(world.app->windows().size(), 2u) << "main and one sign-in window";

    window->set_fail_focus(true);
    auto refused = vm_account_window(*world.app, *world.account);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "focus refused");
}

TEST(AccountWindow, HasNoOwnerWithoutAMainWindow) {
    AccountWorld world;
    ASSERT_TRUE(world.app->headless_window("main")->close());
    WindowSpec other;
    other.label = "app-notes-1";
    ASSERT_TRUE(world.app->build_window(std::move(other)));
    ASSERT_TRUE(vm_account_window(*world.app, *world.account));
    EXPECT_FALSE(world.app->headless_window("account")->spec().parent_label);
}

TEST(AccountWindow, ReportsABuildFailure) {
    AccountWorld world;
    world.app->set_build_fails(true);
    auto answer = vm_account_window(*world.app, *world.account);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "the window could not be built");
}

TEST(AccountPage, IsTheBuiltInSignInPage) {
    auto page = assets::text(assets::account_html());
    EXPECT_NE(page.find("<title>Sign in to velmara.app</title>"), std::string_view::npos);
    for (auto view : {"data-view=\"signed_out\"", "data-view=\"waiting\"", "data-view=\"signed_in\""})
        EXPECT_NE(page.find(view), std::string_view::npos) << view;
}

} // namespace
