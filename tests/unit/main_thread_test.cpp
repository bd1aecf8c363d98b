// The headless backend keeps the GTK backend's main-thread rule, and its timers run from drain().

#include "platform/headless/headless_app.hpp"

#include <chrono>
#include <functional>
#include <future>
#include <gtest/gtest.h>
#include <string>
#include <vector>

using namespace velmara;
using namespace std::chrono_literals;

namespace {

// Pairs the name the backend's off-main-thread message uses with a call on a given app and its
// main window. One list then feeds both the main-thread test and the death test.
struct MainThreadCall {
    std::string name;
    std::function<void(headless::HeadlessApp&, headless::HeadlessWindow&)> call;
};

// Every call the GTK backend refuses off the main thread, as its message names it.
std::vector<MainThreadCall> main_thread_calls() {
    using App = headless::HeadlessApp;
    using Win = headless::HeadlessWindow;
    // These are arbitrary arguments: the tests only need each call to be made, not any given
    // outcome.
    const Position at{10, 20, Units::physical};
    const Size size{300, 200, Units::logical};
    return {
        {"App::build_window",
         [](App& app, Win&) {
             // Labelled apart from the "main" window that each Shell already builds.
             WindowSpec spec;
             spec.label = "second";
             (void)app.build_window(spec);
         }},
        {"App::monitors", [](App& app, Win&) { (void)app.monitors(); }},
        {"App::primary_monitor", [](App& app, Win&) { (void)app.primary_monitor(); }},
        {"App::start_timer", [](App& app, Win&) { (void)app.start_timer(1h, [] {}); }},
        {"App::stop_timer", [](App& app, Win&) { app.stop_timer(1); }},
        // The loop ends at once when no window is left.
        {"App::run",
         [](App& app, Win& window) {
             window.destroy();
             (void)app.run();
         }},
        {"Window::url", [](App&, Win& w) { (void)w.url(); }},
        {"Window::title", [](App&, Win& w) { (void)w.title(); }},
        {"Window::set_title", [](App&, Win& w) { (void)w.set_title("t"); }},
        {"Window::show", [](App&, Win& w) { (void)w.show(); }},
        {"Window::focus", [](App&, Win& w) { (void)w.focus(); }},
        {"Window::is_focused", [](App&, Win& w) { (void)w.is_focused(); }},
        {"Window::unminimize", [](App&, Win& w) { (void)w.unminimize(); }},
        {"Window::close", [](App&, Win& w) { (void)w.close(); }},
        {"Window::is_fullscreen", [](App&, Win& w) { (void)w.is_fullscreen(); }},
        {"Window::set_fullscreen", [](App&, Win& w) { (void)w.set_fullscreen(true); }},
        {"Window::is_maximized", [](App&, Win& w) { (void)w.is_maximized(); }},
        {"Window::set_maximized", [](App&, Win& w) { (void)w.set_maximized(true); }},
        {"Window::is_visible", [](App&, Win& w) { (void)w.is_visible(); }},
        {"Window::is_decorated", [](App&, Win& w) { (void)w.is_decorated(); }},
        {"Window::set_decorated", [](App&, Win& w) { (void)w.set_decorated(false); }},
        {"Window::outer_position", [](App&, Win& w) { (void)w.outer_position(); }},
        {"Window::outer_size", [](App&, Win& w) { (void)w.outer_size(); }},
        {"Window::inner_size", [](App&, Win& w) { (void)w.inner_size(); }},
        {"Window::set_outer_position", [at](App&, Win& w) { (void)w.set_outer_position(at); }},
        {"Window::set_inner_size", [size](App&, Win& w) { (void)w.set_inner_size(size); }},
        {"Window::scale_factor", [](App&, Win& w) { (void)w.scale_factor(); }},
        {"Window::current_monitor", [](App&, Win& w) { (void)w.current_monitor(); }},
        {"Window::on_event", [](App&, Win& w) { w.on_event([](Window&, const WindowEvent&) {}); }},
    };
}

// A headless app with a built "main" window; every test, and every call in the loops below, builds
// its own.
struct Shell {
    headless::HeadlessApp app{AppBuilder{}, headless::test_config(), Paths{}};
    std::shared_ptr<headless::HeadlessWindow> main;

    Shell() {
        WindowSpec spec;
        spec.label = "main";
        spec.url = "velmara://localhost/";
        EXPECT_TRUE(app.build_window(spec));
        main = app.headless_window("main");
    }
};

// Runs the call on a task and waits for it to return; a call the rule catches never does.
void call_from_task(const MainThreadCall& call) {
    // Under EXPECT_DEATH this runs in the child process, so the shell is built there.
    Shell shell;
    std::promise<void> returned;
    // The task runs off the main thread, which is the case the rule must catch.
    shell.app.tasks().spawn([&] {
        call.call(shell.app, *shell.main);
        // Reached only when the call returns; a call the rule catches ends the process first.
        returned.set_value();
    });
    // Blocks the test thread until the task finishes, so the process has either died or gone on
    // before call_from_task returns.
    returned.get_future().wait();
}

} // namespace

// The test thread is the app's main thread, so each listed call must run without ending the
// process; SCOPED_TRACE names the call in any failure.
TEST(MainThreadRule, EveryMainThreadCallWorksOnTheMainThread) {
    for (const auto& call : main_thread_calls()) {
        SCOPED_TRACE(call.name);
        Shell shell;
        call.call(shell.app, *shell.main);
    }
}

TEST(MainThreadRule, EveryMainThreadCallFromATaskEndsTheProcess) {
    // The threadsafe style runs the death statement in a freshly started copy of the test binary,
    // which suits a statement that starts task threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const auto& call : main_thread_calls()) {
        // For example "App::monitors called off the main thread"; window calls add the label, as
        // in "Window::url called off the main thread for window main".
        std::string message = call.name + " called off the main thread";
        if (call.name.rfind("Window::", 0) == 0)
            message += " for window main";
        // EXPECT_DEATH matches the message as a regular expression against the child's standard
        // error.
        EXPECT_DEATH(call_from_task(call), message) << call.name;
    }
}

// Window lookup, the window list, label, closed state, evaluate_script and post_to_main are
// allowed from a task, and on_main_thread must report false there.
TEST(MainThreadRule, AnyThreadCallsWorkFromATask) {
    Shell shell;
    std::promise<std::vector<bool>> answers;
    shell.app.tasks().spawn([&] {
        std::vector<bool> seen;
        seen.push_back(shell.app.window("main") != nullptr);
        seen.push_back(shell.app.windows().size() == 1);
        seen.push_back(!shell.app.on_main_thread());
        seen.push_back(shell.main->label() == "main");
        seen.push_back(!shell.main->is_closed());
        // Answers true in the task even though the script itself still waits for the main thread.
        seen.push_back(shell.main->evaluate_script("1"));
        shell.app.post_to_main([] {});
        answers.set_value(seen);
    });
    // Blocks until the task has set its six answers; every one must be true.
    EXPECT_EQ(answers.get_future().get(), std::vector<bool>(6, true));
    // The script's turn on the main thread, then the posted work.
    EXPECT_EQ(shell.app.drain(), 2u);
}

// Timers fire from drain only once the test clock reaches their delay. Timers due together fire in
// the order they were started, and each fires once.
TEST(HeadlessTimers, FireOnceWhenTheClockPassesTheirDelayInStartOrder) {
    headless::HeadlessApp app(AppBuilder{}, headless::test_config(), Paths{});
    std::vector<std::string> fired;
    auto later = app.start_timer(2h, [&] { fired.push_back("later"); });
    app.start_timer(1h, [&] { fired.push_back("first"); });
    app.start_timer(1h, [&] { fired.push_back("second"); });
    // Started and stopped before the clock moves, so it never fires.
    auto stopped = app.start_timer(1h, [&] { fired.push_back("stopped"); });
    EXPECT_NE(later, 0u);
    app.stop_timer(stopped);
    // Names of stopped and unknown timers are ignored.
    app.stop_timer(stopped);
    app.stop_timer(12345);

    // The clock has not moved, so nothing is due.
    EXPECT_EQ(app.drain(), 0u);
    // At one hour the two one-hour timers fire, while later, due at two hours, waits.
    app.advance_clock(1h);
    EXPECT_EQ(app.drain(), 2u);
    EXPECT_EQ(fired, (std::vector<std::string>{"first", "second"}));
    // The second hour reaches later's delay.
    app.advance_clock(1h);
    EXPECT_EQ(app.drain(), 1u);
    // Stopping a timer that already fired changes nothing: ten more hours run nothing and no timer
    // is left pending.
    app.stop_timer(later);
    app.advance_clock(10h);
    EXPECT_EQ(app.drain(), 0u);
    EXPECT_EQ(fired, (std::vector<std::string>{"first", "second", "later"}));
    EXPECT_EQ(app.pending_timers(), 0u);
}

// A timer callback runs on the main thread and may post work and start a timer from inside. The
// posted work runs before the newly started timer, and both follow the first.
TEST(HeadlessTimers, RunOnTheMainThreadAndMayStartTimersAndPostWork) {
    headless::HeadlessApp app(AppBuilder{}, headless::test_config(), Paths{});
    std::vector<std::string> ran;
    bool off_main = false;
    app.start_timer(1ms, [&] {
        off_main = !app.on_main_thread();
        ran.push_back("timer");
        app.post_to_main([&] { ran.push_back("posted"); });
        app.start_timer(1ms, [&] { ran.push_back("again"); });
    });
    // Without the test's clock, drain_until lets real time bring the timers due.
    ASSERT_TRUE(app.drain_until([&] { return ran.size() == 3; }));
    EXPECT_EQ(ran, (std::vector<std::string>{"timer", "posted", "again"}));
    EXPECT_FALSE(off_main);
}

// restart replaces any pending wait, so only one timer is pending and the callback waits a full
// hour from the latest restart.
TEST(SingleShotTimer, RestartsItsDelayAndFiresOnce) {
    headless::HeadlessApp app(AppBuilder{}, headless::test_config(), Paths{});
    int fired = 0;
    SingleShotTimer timer(app, 1h, [&] { ++fired; });
    EXPECT_FALSE(timer.is_active());
    timer.restart();
    app.advance_clock(50min);
    // Restarting at 50 minutes moves the due time from 60 to 110 minutes.
    timer.restart();
    EXPECT_EQ(app.pending_timers(), 1u);
    // At 100 minutes it has not fired and is still active; at 110 it fires once and goes inactive.
    app.advance_clock(50min);
    app.drain();
    EXPECT_EQ(fired, 0);
    EXPECT_TRUE(timer.is_active());
    app.advance_clock(10min);
    app.drain();
    EXPECT_EQ(fired, 1);
    EXPECT_FALSE(timer.is_active());

    // stop right after restart cancels the wait: two hours later drain runs nothing.
    timer.restart();
    timer.stop();
    EXPECT_FALSE(timer.is_active());
    app.advance_clock(2h);
    EXPECT_EQ(app.drain(), 0u);
    EXPECT_EQ(fired, 1);
}
