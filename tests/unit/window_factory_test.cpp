/*
 * Drives the window factory through a headless shell. It covers which addresses stay inside the
 * app and which are handed to the desktop, download save dialogs and their grants, popup
 * numbering, titles and shell access, and where popups land on the monitors. Each fixture test
 * starts a fresh ShellHarness. opened_urls is read as the list of addresses passed to the desktop,
 * so tests count its growth.
 */
#include "files/grants.hpp"
#include "support.hpp"
#include "windows/popup.hpp"
#include "windows/window_factory.hpp"

#include <gtest/gtest.h>

using namespace velmara;
using namespace velmara::testing;
namespace fs = std::filesystem;

namespace {

struct FactoryTest : ::testing::Test {
    ShellHarness shell;
    // A fatal failure in SetUp makes gtest skip the test body, so no window lookup runs against an
    // app that did not start.
    void SetUp() override { ASSERT_TRUE(shell.start()); }
    headless::HeadlessApp& app() { return *shell.app; }
};

} // namespace

TEST_F(FactoryTest, NavigationStaysInsideTheAppAndOpensOnlyWebMailAndPhoneOutside) {
    struct Case {
        const char* url;
        bool allowed;
        bool opened;
    } cases[] = {
        {"http://velmara.localhost:1234/x", false, true},
        {"https://velmara.localhost/", false, true},
        {"about:blank", true, false},
        {"data:text/html,x", true, false},
        {"blob:velmara://localhost/1", true, false},
        {"velmara://localhost/other.html", true, false},
        {"http://velmara.localhost.example/", false, true},
        {"http://localhost/", false, true},
        {"mailto:ann@example.com", false, true},
        {"file:///usr/bin/xterm", false, false},
        {"smb://server/share", false, false},
    };
    // The table expects about, data, blob and the app's own scheme to stay in the window. http and
    // https, the look-alike hosts included, and mailto are refused but opened on the desktop. file
    // and smb are refused and not opened.
    for (const auto& c : cases) {
        // The test compares the growth of opened_urls rather than its size, since earlier rows of
        // the loop already added entries.
        auto before = app().opened_urls().size();
        EXPECT_EQ(app().navigate("main", c.url), c.allowed) << c.url;
        EXPECT_EQ(app().opened_urls().size() - before, c.opened ? 1u : 0u) << c.url;
    }
}

TEST_F(FactoryTest, OnlyAPersonsActionLetsAnAddressOutToTheDesktop) {
    struct Case {
        const char* url;
        bool allowed;
    } cases[] = {
        {"velmara://localhost/other.html", true}, {"about:blank", true},
        {"https://example.com/", false},          {"http://velmara.localhost:8080/", false},
        {"mailto:ann@example.com", false},
    };
    // The third navigate argument is false here; with it every external address in the table is
    // refused and, as checked below, none reaches the desktop.
    for (const auto& c : cases)
        EXPECT_EQ(app().navigate("main", c.url, false), c.allowed) << c.url;
    // A new window to an external address without a gesture is refused as well and adds nothing to
    // opened_urls.
    EXPECT_FALSE(app().request_new_window("main", "https://example.com/", {.user_gesture = false}));
    EXPECT_TRUE(app().opened_urls().empty());

    // In-app popups need no action of a person.
    EXPECT_TRUE(app().request_new_window("main", "velmara://localhost/p.html", {.user_gesture = false}));
    // An empty address is treated as an in-app popup; the blank-popup test below shows it becomes
    // about:blank.
    EXPECT_TRUE(app().request_new_window("main", "", {.user_gesture = false}));
    EXPECT_TRUE(app().opened_urls().empty());
}

TEST_F(FactoryTest, NonEmptyDocumentTitlesBecomeTheWindowTitle) {
    app().set_document_title("main", "Plan A");
    EXPECT_EQ(shell.window("main")->title(), "Plan A");
    // An empty document title is ignored, so the window keeps the last non-empty one.
    app().set_document_title("main", "");
    EXPECT_EQ(shell.window("main")->title(), "Plan A");
}

TEST_F(FactoryTest, ADownloadGoesWhereThePersonSavesItAndIsGrantedFirst) {
    auto& dialogs = app().headless_dialogs();
    auto& grants = app().state().get<Grants>();
    auto chosen = shell.dir / "saved" / "report.pdf";

    // queue_pick preloads the answer of the next file dialog, so start_download runs without a
    // person. The chosen path differs from the suggested one to show the dialog's choice wins.
    dialogs.queue_pick(DialogPicks{chosen});
    auto [allowed, destination] =
        app().start_download("main", "velmara://localhost/r.pdf", "/home/ann/Downloads/r.pdf");
    EXPECT_TRUE(allowed);
    EXPECT_EQ(destination, chosen);
    // The picked destination is in Grants once start_download returns.
    EXPECT_TRUE(is_granted(grants, chosen));
    auto shown = dialogs.shown_file_dialogs().back();
    EXPECT_EQ(shown.kind, FileDialogKind::save_file);
    EXPECT_EQ(shown.title, "Save");
    // The suggested path is split: its folder becomes start_folder and its file name becomes
    // suggested_name.
    EXPECT_EQ(shown.start_folder, fs::path("/home/ann/Downloads"));
    EXPECT_EQ(shown.suggested_name, "r.pdf");
    EXPECT_TRUE(shown.filters.empty());
    // The dialog's owner is the window that started the download.
    EXPECT_EQ(shown.owner.get(), app().window("main").get());

    // Queuing nullopt plays a cancelled dialog: the download is refused and the suggested path
    // gets no grant.
    dialogs.queue_pick(std::nullopt);
    auto cancelled = app().start_download("main", "velmara://localhost/s.pdf", "/home/ann/Downloads/s.pdf");
    EXPECT_FALSE(cancelled.first);
    EXPECT_FALSE(is_granted(grants, "/home/ann/Downloads/s.pdf"));
}

TEST_F(FactoryTest, PopupsAreNumberedOnlyForInternalAddressesAndCarryNoShellScripts) {
    // The popup counter carries over between tests, so expected labels are built from its current
    // value. If it reads 5, the two internal popups become popup-5 and popup-6.
    auto first = peek_next_popup_number();
    for (const char* url : {"https://example.com/", "http://velmara.localhost:8080/x"}) {
        // External addresses are refused as windows and go to the desktop instead. They take no
        // popup number, as the consecutive labels below show.
        EXPECT_FALSE(app().request_new_window("main", url)) << url;
        EXPECT_EQ(app().opened_urls().back(), url);
    }
    auto a = app().request_new_window("main", "velmara://localhost/a.html");
    auto b = app().request_new_window("main", "velmara://localhost/b.html");
    ASSERT_TRUE(a && b);
    EXPECT_EQ(*a, "popup-" + std::to_string(first));
    EXPECT_EQ(*b, "popup-" + std::to_string(first + 1));

    auto popup = shell.window(*a);
    EXPECT_TRUE(popup->popup());
    // The popup's title is compared with the main window's build spec title, not its live title.
    EXPECT_EQ(popup->title(), shell.window("main")->spec().title);
    // The popup gets no init scripts and no navigation or new-window handlers, but it keeps a
    // download handler.
    EXPECT_TRUE(popup->spec().init_scripts.empty());
    EXPECT_FALSE(popup->spec().on_navigation);
    EXPECT_FALSE(popup->spec().on_new_window);
    EXPECT_TRUE(popup->spec().on_download);
    // A popup's page cannot call the shell, also after it navigated inside itself.
    popup->set_url("velmara://localhost/elsewhere.html");
    // The ACL rejects vm_info for the popup's label even though its URL is now an app page.
    EXPECT_EQ(rejection_of(app().invoke(*a, "vm_info")), "Command vm_info not allowed by ACL");
}

TEST_F(FactoryTest, AWindowOpenedWithoutAnAddressIsABlankPopup) {
    auto first = peek_next_popup_number();
    auto label = app().request_new_window("main", "");
    ASSERT_TRUE(label);
    EXPECT_EQ(*label, "popup-" + std::to_string(first));
    // With no address the popup shows about:blank, and nothing goes to the desktop.
    EXPECT_EQ(shell.window(*label)->url(), "about:blank");
    EXPECT_TRUE(app().opened_urls().empty());
}

TEST_F(FactoryTest, APopupTakesItsOpenersBuiltTitleNotItsCurrentDocumentTitle) {
    app().set_document_title("main", "Changed by the page");
    auto label = app().request_new_window("main", "velmara://localhost/p.html");
    ASSERT_TRUE(label);
    // The page's change of the opener's document title does not reach the popup, which takes the
    // title from the opener's build spec.
    EXPECT_EQ(shell.window(*label)->title(), "Strandel");
}

// A window must overlap some monitor by at least 64 pixels across and 32 down. At x 1856 (1920
// minus 64) exactly 64 columns remain and it counts, while at x 1870 only 50 remain. At y 1049
// only 31 rows remain.
TEST(PopupVisibility, SixtyFourBeThirtyTwoPixelsMustShow) {
    std::vector<Monitor> monitors = {Monitor{"a", {0, 0}, {1920, 1080}, 1.0}};
    struct Case {
        PhysicalPosition position;
        PhysicalSize size;
        bool visible;
    } cases[] = {
        {{100, 100}, {400, 300}, true},
        {{1920 - 64, 1080 - 32}, {400, 300}, true},
        {{1920 - 50, 100}, {400, 300}, false},
        {{100, 1080 - 31}, {400, 300}, false},
        {{-400 + 64, 0}, {400, 300}, true},
        {{5000, 5000}, {400, 300}, false},
        {{INT32_MAX - 10, INT32_MAX - 10}, {UINT32_MAX, UINT32_MAX}, false},
        {{INT32_MIN, INT32_MIN}, {UINT32_MAX, UINT32_MAX}, true},
    };
    // The last two rows use extreme values. A place near INT32_MAX with the largest size must not
    // wrap into a visible result. INT32_MIN with a UINT32_MAX size covers the whole monitor and
    // counts as visible.
    for (const auto& c : cases)
        EXPECT_EQ(on_screen_for_popups_and_places(monitors, c.position, c.size), c.visible)
            << c.position.x << "," << c.position.y << " " << c.size.width << "x" << c.size.height;
}

TEST_F(FactoryTest, AnOffScreenPopupIsShrunkAndCentredOnTheMainWindowsMonitor) {
    app().set_monitors(
        {Monitor{"left", {0, 0}, {1920, 1080}, 1.0}, Monitor{"right", {1920, 0}, {1280, 720}, 1.0}}, 0);
    // Placing main at x 2000 puts it on the right monitor, which then becomes the target for the
    // off-screen popup.
    ASSERT_TRUE(shell.window("main")->set_outer_position(Position{2000, 100, Units::physical}));

    auto off =
        app().request_new_window("main", "velmara://localhost/p.html",
                                 {Size{3000, 500, Units::logical}, Position{9000, 9000, Units::logical}});
    ASSERT_TRUE(off);
    auto popup = shell.window(*off);
    // The 3000-wide popup is shrunk to the right monitor's 1280 width and keeps its 500 height. It
    // is then centred: x is 1920 plus (1280 minus 1280)/2, giving 1920, and y is (720 minus
    // 500)/2, giving 110.
    EXPECT_EQ(*popup->inner_size(), (PhysicalSize{1280, 500}));
    EXPECT_EQ(*popup->outer_position(), (PhysicalPosition{1920, 110}));

    auto on = app().request_new_window("main", "velmara://localhost/q.html",
                                       {Size{400, 300, Units::logical}, Position{100, 100, Units::logical}});
    // A popup already on screen keeps its requested place; at scale 1.0 logical and physical
    // coordinates are equal.
    EXPECT_EQ(*shell.window(*on)->outer_position(), (PhysicalPosition{100, 100}));
}

TEST_F(FactoryTest, WithoutAMainWindowThePrimaryMonitorIsTheTargetAndUnknownPositionsAreLeftAlone) {
    // The second argument picks index 1, monitor b, which the test treats as the primary.
    app().set_monitors({Monitor{"a", {0, 0}, {800, 600}, 1.0}, Monitor{"b", {800, 0}, {1000, 1000}, 1.0}}, 1);
    auto spec = build_app_window(app(), "app-x-1", "velmara://localhost/apps/x/index.html", "x");
    ASSERT_TRUE(app().build_window(spec));
    // Destroying main leaves no main window, so the app window's popup is placed by the primary
    // monitor.
    shell.window("main")->destroy();
    auto label =
        app().request_new_window("app-x-1", "velmara://localhost/p.html",
                                 {Size{200, 100, Units::logical}, Position{-5000, 0, Units::logical}});
    ASSERT_TRUE(label);
    // Centred on b: x is 800 plus (1000 minus 200)/2, giving 1200, and y is (1000 minus 100)/2,
    // giving 450.
    EXPECT_EQ(*shell.window(*label)->outer_position(), (PhysicalPosition{800 + 400, 450}));
    // The popup takes its opener's built title, here the app window's x.
    EXPECT_EQ(shell.window(*label)->title(), "x");
}
