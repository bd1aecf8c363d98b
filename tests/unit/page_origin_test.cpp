// What the shell pushes into a window runs only while that window's page is the app's own: launch
// files, account statuses, app window events and control requests.
#include "account/account.hpp"
#include "control/handover.hpp"
#include "control_support.hpp"
#include "files/launch.hpp"
#include "windows/app_windows.hpp"

#include <gtest/gtest.h>

using namespace velmara;
using namespace velmara::testing;

namespace {

// Whether any script starts with prefix; rfind from position 0 only matches at the start.
bool has_prefix(const std::vector<std::string>& scripts, std::string_view prefix) {
    return std::any_of(scripts.begin(), scripts.end(),
                       [&](const std::string& script) { return script.rfind(prefix, 0) == 0; });
}

} // namespace

TEST(PageOrigin, OnlyPagesOfTheAppsOriginTakePushes) {
    struct Case {
        const char* url;
        bool reached;
    } cases[] = {
        {"velmara://localhost/index.html", true},
        {"velmara://localhost/apps/x/index.html?a=1", true},
        {"http://velmara.localhost/index.html", false},
        {"http://127.0.0.1:9/foreign.html", false},
        {"velmara://other/index.html", false},
        {"velmara://localhost.example/index.html", false},
        {"velmara://localhost:8080/index.html", false},
        {"about:blank", false},
        {"", false},
    };
    for (const auto& c : cases) {
        // Each case starts a fresh shell with suite on.
        ShellHarness shell;
        shell.shell_json(R"({"suite":true})");
        ASSERT_TRUE(shell.start());
        auto& app = *shell.app;
        auto main = shell.window("main");
        // The page asks for its launch files while it is the app's; later pushes go straight to it.
        ASSERT_TRUE(json_of(app.invoke("main", "vm_launch_files")).is_array());
        // Set after the ask, so each push below is checked against this URL.
        main->set_url(c.url);

        write_text(shell.dir / "doc.txt", "d");
        deliver_open_files(app.state().get<Launch>(), app, {shell.dir / "doc.txt"});
        publish_account_status(app, app.state().get<Account>(), token_status(false));
        notify_hub_window_event(app, "focused", "app-x-1");
        // Runs the posted work, so every push has reached either the evaluated list or the dropped
        // list.
        app.drain();

        auto ran = main->evaluated_scripts();
        auto dropped = main->dropped_scripts();
        for (const char* push :
             {"window.__vmDesktopOpen&&", "window.__vmDesktopAccount&&", "window.__vmDesktopWindows&&"}) {
            // Each push lands in exactly one list: run when the origin is the app's, dropped
            // otherwise.
            EXPECT_EQ(has_prefix(ran, push), c.reached) << c.url << ": " << push;
            EXPECT_EQ(has_prefix(dropped, push), !c.reached) << c.url << ": " << push;
        }
    }
}

// A control request still gets HTTP 200 while the hub shows a foreign page, with the not-listening
// error as its body. Nothing reaches the hub and no script runs in the window.
TEST_F(ControlTest, AHubShowingAForeignPageIsNotListening) {
    start_server();
    shell.window("main")->set_url("http://127.0.0.1:9/foreign.html");
    auto reply = post("/control", Json{{"id", 1}, {"jsonrpc", "2.0"}, {"method", "ping"}});
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, hub_not_listening_error().dump());
    EXPECT_TRUE(hub->seen.empty());
    EXPECT_TRUE(shell.window("main")->evaluated_scripts().empty());
}
