// The GTK backend's test program. It needs a display and a session bus:
//   dbus-run-session -- xvfb-run -a build/tests/platform_gtk_tests
// Started with --no-display-child it only tries to build the application and prints the error
// (the no-display test runs it so with DISPLAY unset); with --setup-failure-child it runs an
// application whose setup hook fails.

#include "platform/gtk/gtk_app.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>

namespace {

int no_display_child() {
    velmara::GeneratedConfig config;
    config.identifier = "app.velmara.desktop.gtktest";
    auto app = velmara::gtk::build_gtk_app(velmara::AppBuilder{}, config);
    if (app) {
        std::printf("built\n");
        return 1;
    }
    std::printf("error: %s\n", app.error().text().c_str());
    return 0;
}

// Every folder the application and WebKit write to lies in a fresh temporary home, with a
// download folder named the XDG way.
void use_private_home() {
    char pattern[] = "/tmp/velmara-gtk-test-XXXXXX";
    const char* home = mkdtemp(pattern);
    if (!home) {
        std::perror("mkdtemp");
        std::exit(2);
    }
    std::filesystem::path base(home);
    std::filesystem::create_directories(base / ".config");
    std::filesystem::create_directories(base / "Downloads");
    if (FILE* dirs = std::fopen((base / ".config" / "user-dirs.dirs").c_str(), "w")) {
        std::fprintf(dirs, "XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n");
        std::fclose(dirs);
    }
    setenv("HOME", home, 1);
    setenv("XDG_CONFIG_HOME", (base / ".config").c_str(), 1);
    setenv("XDG_DATA_HOME", (base / ".local/share").c_str(), 1);
    setenv("XDG_CACHE_HOME", (base / ".cache").c_str(), 1);
    // The accessibility bus is of no use to the test and only slows the start.
    setenv("NO_AT_BRIDGE", "1", 1);
    // WebKit's processes outlive the test by a moment; they must not write into the removed home.
    setenv("MESA_SHADER_CACHE_DISABLE", "true", 1);
}

// A setup hook that fails must stop the process with the framework's message.
int setup_failure_child() {
    velmara::GeneratedConfig config;
    config.identifier = "app.velmara.desktop.gtktest";
    velmara::AppBuilder builder;
    builder.setup(
        [](velmara::App&) -> velmara::Status { return velmara::make_error("the main window is gone"); });
    auto app = velmara::gtk::build_gtk_app(std::move(builder), config);
    if (!app) {
        std::printf("error: %s\n", app.error().text().c_str());
        return 1;
    }
    (*app)->run();
    std::printf("run returned\n");
    return 1;
}

} // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "--no-display-child") == 0)
        return no_display_child();
    if (argc > 1 && std::strcmp(argv[1], "--setup-failure-child") == 0)
        return setup_failure_child();
    use_private_home();
    ::testing::InitGoogleTest(&argc, argv);
    int result = RUN_ALL_TESTS();
    std::error_code ignored;
    std::filesystem::remove_all(std::getenv("HOME"), ignored);
    return result;
}
