// The GTK backend's main-loop timers, on an application of their own.

#include "platform/gtk/gtk_app.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <future>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace velmara;
using namespace std::chrono_literals;

namespace {

struct TimerRun {
    std::vector<std::string> fired;
    bool off_main = false;
    TimerId left_pending = 0;
    // A timer that is gone never fires, so the run keeps it.
    std::shared_ptr<SingleShotTimer> single;
};

void record(App& app, TimerRun& run, const char* name) {
    run.fired.emplace_back(name);
    run.off_main = run.off_main || !app.on_main_thread();
}

// Timers that come due while the loop is busy (the window's first frames) fire in one go, in the
// order they were started; only what one timer starts after another has fired is ordered in time.
Status start_timers(App& app, TimerRun& run) {
    WindowSpec spec;
    spec.label = "main";
    spec.url = std::string(asset_scheme) + "://localhost/index.html";
    auto built = app.build_window(std::move(spec));
    if (!built)
        return std::move(built).take_error();
    WindowPtr window = *built;

    auto stopped = app.start_timer(20ms, [&] { record(app, run, "stopped"); });
    app.stop_timer(stopped);
    // Stopped from the work of a timer that comes due first.
    auto unreached = std::make_shared<TimerId>(0);
    app.start_timer(80ms, [&app, &run, unreached] {
        record(app, run, "stops another");
        app.stop_timer(*unreached);
    });
    *unreached = app.start_timer(300ms, [&] { record(app, run, "unreached"); });

    // Restarted before it fires, so it fires once; then the run ends.
    run.single = std::make_shared<SingleShotTimer>(app, 60ms, [&app, &run, window] {
        record(app, run, "restarted");
        app.start_timer(20ms, [&app, &run, window] {
            record(app, run, "last");
            // Left for the application to drop as it goes.
            run.left_pending = app.start_timer(1h, [&] { record(app, run, "after the end"); });
            (void)window->close();
        });
    });
    app.start_timer(40ms, [&] { record(app, run, "first"); });
    app.start_timer(40ms, [&] {
        record(app, run, "second");
        run.single->restart();
        app.start_timer(10ms, [&] { run.single->restart(); });
    });
    return {};
}

} // namespace

TEST(GtkTimers, FireOnTheMainThreadInDueOrderUnlessStopped) {
    TimerRun run;
    GeneratedConfig config;
    config.identifier = "app.velmara.desktop.gtktest.timers";
    AppBuilder builder;
    builder.setup([&run](App& app) { return start_timers(app, run); });
    auto built = gtk::build_gtk_app(std::move(builder), config);
    ASSERT_TRUE(built.ok()) << built.error().text();
    auto app = std::move(built).value();

    // Ends a run whose timers never fire, instead of leaving it to the harness.
    std::promise<void> finished;
    std::thread guard([ended = finished.get_future()] {
        if (ended.wait_for(60s) == std::future_status::ready)
            return;
        std::fprintf(stderr, "the timers' loop did not end\n");
        _exit(3);
    });
    EXPECT_EQ(app->run(), 0);
    finished.set_value();
    guard.join();
    app.reset();

    auto fired = run.fired;
    ASSERT_FALSE(fired.empty());
    EXPECT_EQ(fired.back(), "last");
    auto first = std::find(fired.begin(), fired.end(), "first");
    EXPECT_LT(first, std::find(fired.begin(), fired.end(), "second"));
    std::sort(fired.begin(), fired.end());
    EXPECT_EQ(fired, (std::vector<std::string>{"first", "last", "restarted", "second", "stops another"}));
    EXPECT_FALSE(run.off_main);
    EXPECT_NE(run.left_pending, 0u);
}
