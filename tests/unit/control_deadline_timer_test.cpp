/*
 * Tests DeadlineTimer, which runs callbacks when their deadlines come. at() returns an id that
 * cancel() accepts, and pending() counts the work still queued. The tests cover the order in which
 * due work runs and how cancelled work is skipped. They also cover a timer destroyed from inside
 * one of its own work items, which must leave the thread count where it was. The last test
 * destroys a timer while work is still queued, and that work must be released without running.
 */
#include "control/deadline_timer.hpp"
#include "control_support.hpp"

#include <future>
#include <gtest/gtest.h>
#include <mutex>
#include <vector>

using namespace velmara;
using namespace std::chrono_literals;

TEST(ControlDeadlineTimer, RunsDueWorkInDeadlineOrderAndNeverCancelledWork) {
    DeadlineTimer timer;
    std::mutex mutex;
    std::vector<int> ran;
    std::promise<void> last;
    auto record = [&](int n) {
        return [&, n] {
            std::lock_guard lock(mutex);
            ran.push_back(n);
        };
    };
    const auto now = DeadlineTimer::Clock::now();
    timer.at(now + 30ms, record(3));
    timer.at(now + 10ms, record(1));
    auto cancelled = timer.at(now + 20ms, record(99));
    // Two items share the 10 ms deadline, and record(1) was scheduled first and is expected first,
    // so equal deadlines keep the order in which they were scheduled.
    timer.at(now + 10ms, record(2));
    timer.at(now + 40ms, [&] { last.set_value(); });
    timer.cancel(cancelled);
    // Cancelling an id that was never handed out must change nothing; the final pending() of zero
    // shows it left no entry behind.
    timer.cancel(12345);
    // The 40 ms item is the last due, so once its promise is set the 10, 10 and 30 ms items have
    // all had their turn.
    last.get_future().wait();
    std::lock_guard lock(mutex);
    EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(timer.pending(), 0u);
}

TEST(ControlDeadlineTimer, ItsLastOwnerMayLetGoFromInsideAWorkItem) {
    const std::size_t threads_before = velmara::testing::thread_count();
    auto timer = std::make_shared<std::unique_ptr<DeadlineTimer>>(std::make_unique<DeadlineTimer>());
    std::promise<void> scheduled;
    std::promise<void> released;
    // As a server's last reference goes with the wait it ends: nobody else uses the timer then.
    (*timer)->at(DeadlineTimer::Clock::now(), [timer, ready = scheduled.get_future().share(), &released] {
        // The callback waits until at() has returned and the test has let go of its own use of the
        // timer before it destroys the timer from inside its own work item.
        ready.wait();
        timer->reset();
        released.set_value();
    });
    scheduled.set_value();
    released.get_future().wait();
    EXPECT_EQ(*timer, nullptr);
    // The thread ends by itself.
    const auto limit = std::chrono::steady_clock::now() + 10s;
    while (velmara::testing::thread_count() != threads_before && std::chrono::steady_clock::now() < limit)
        std::this_thread::yield();
    EXPECT_EQ(velmara::testing::thread_count(), threads_before);
}

TEST(ControlDeadlineTimer, WorkNotYetDueIsDroppedUnrunWithTheTimer) {
    auto held = std::make_shared<int>(0);
    {
        DeadlineTimer timer;
        timer.at(DeadlineTimer::Clock::now() + 1h, [held] { *held = 1; });
        // The queued lambda holds the second reference to held, which shows the callback is stored
        // and not yet run.
        EXPECT_EQ(held.use_count(), 2);
    }
    // Destroying the timer released the callback, and its reference with it, without ever calling
    // it, so held is still 0.
    EXPECT_EQ(held.use_count(), 1);
    EXPECT_EQ(*held, 0);
}
