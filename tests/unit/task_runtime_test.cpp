#include "platform/task_runtime.hpp"

#include <chrono>
#include <future>
#include <gtest/gtest.h>
#include <latch>
#include <string>
#include <thread>

using namespace velmara;
using namespace std::chrono_literals;

namespace {

// Generous: a job that is not stuck behind another finishes at once; one that is stuck never does
// while the first stays blocked.
constexpr auto stuck_limit = 30s;

bool wait_until(const std::function<bool()>& done) {
    auto deadline = std::chrono::steady_clock::now() + stuck_limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// One warm thread waiting for work: the state in which a second job used to queue behind the first.
void warm_up(ThreadPool& pool) {
    std::latch ran(1);
    pool.post([&] { ran.count_down(); });
    ran.wait();
    ASSERT_TRUE(wait_until([&] { return pool.idle_count() == pool.thread_count(); }));
}

} // namespace

TEST(ThreadPool, AJobPostedBehindABlockedOneStillRuns) {
    TaskRuntime runtime;
    ThreadPool own(4);
    struct Case {
        std::string name;
        ThreadPool& pool;
    };
    for (const auto& c : {Case{"a pool of four", own}, Case{"the workers", runtime.workers()},
                          Case{"the blocking pool", runtime.blocking()}}) {
        SCOPED_TRACE(c.name);
        warm_up(c.pool);
        std::latch release(1);
        std::latch first_started(1);
        std::promise<void> second_done;
        auto second = second_done.get_future();
        c.pool.post([&] {
            first_started.count_down();
            release.wait();
        });
        c.pool.post([&] { second_done.set_value(); });
        bool finished = second.wait_for(stuck_limit) == std::future_status::ready;
        release.count_down();
        first_started.wait();
        second.wait();
        EXPECT_TRUE(finished) << "the second job waited for the blocked one";
    }
}

TEST(ThreadPool, RunBlockingIsNotHeldUpByABlockedCall) {
    TaskRuntime runtime;
    warm_up(runtime.blocking());
    std::latch release(1);
    std::latch go(1);
    // Both calls start together, so that both meet the one warm thread.
    auto blocked = std::async(std::launch::async, [&] {
        go.wait();
        return runtime.run_blocking([&] {
            release.wait();
            return 1;
        });
    });
    auto quick = std::async(std::launch::async, [&] {
        go.wait();
        return runtime.run_blocking([] { return 7; });
    });
    go.count_down();
    bool finished = quick.wait_for(stuck_limit) == std::future_status::ready;
    release.count_down();
    EXPECT_EQ(blocked.get(), 1);
    EXPECT_TRUE(finished) << "a blocking call waited for another";
    EXPECT_EQ(quick.get(), 7);
}

TEST(ThreadPool, NeverRunsMoreThreadsThanItsCap) {
    ThreadPool pool(2);
    std::latch release(1);
    std::latch two_running(2);
    std::promise<void> third_done;
    for (int i = 0; i < 2; ++i)
        pool.post([&] {
            two_running.count_down();
            release.wait();
        });
    pool.post([&] { third_done.set_value(); });
    two_running.wait();
    EXPECT_EQ(pool.thread_count(), 2u);
    release.count_down();
    third_done.get_future().wait();
}
