#include "platform/task_runtime.hpp"

#include <chrono>
#include <functional>
#include <future>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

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

// A signal that one thread gives and others wait for; its state outlives every thread that holds
// a copy, so a job may still be returning from its wait when the test ends.
class Gate {
  public:
    Gate() : m_opened(m_promise.get_future().share()) {}
    void open() { m_promise.set_value(); }
    std::shared_future<void> waiter() const { return m_opened; }
    bool wait(std::chrono::seconds limit = stuck_limit) const {
        return m_opened.wait_for(limit) == std::future_status::ready;
    }

  private:
    std::promise<void> m_promise;
    std::shared_future<void> m_opened;
};

// One warm thread waiting for work: the state in which a second job used to queue behind the first.
void warm_up(ThreadPool& pool) {
    auto ran = std::make_shared<Gate>();
    pool.post([ran] { ran->open(); });
    ASSERT_TRUE(ran->wait());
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
        auto release = std::make_shared<Gate>();
        auto first_done = std::make_shared<Gate>();
        auto second_done = std::make_shared<Gate>();
        c.pool.post([release = release->waiter(), first_done] {
            release.wait();
            first_done->open();
        });
        c.pool.post([second_done] { second_done->open(); });
        bool finished = second_done->wait();
        release->open();
        EXPECT_TRUE(first_done->wait());
        EXPECT_TRUE(second_done->wait());
        EXPECT_TRUE(finished) << "the second job waited for the blocked one";
    }
}

TEST(ThreadPool, RunBlockingIsNotHeldUpByABlockedCall) {
    TaskRuntime runtime;
    warm_up(runtime.blocking());
    Gate release;
    Gate go;
    // Both calls start together, so that both meet the one warm thread.
    auto blocked = std::async(std::launch::async, [&, released = release.waiter(), started = go.waiter()] {
        started.wait();
        return runtime.run_blocking([released] {
            released.wait();
            return 1;
        });
    });
    auto quick = std::async(std::launch::async, [&, started = go.waiter()] {
        started.wait();
        return runtime.run_blocking([] { return 7; });
    });
    go.open();
    bool finished = quick.wait_for(stuck_limit) == std::future_status::ready;
    release.open();
    EXPECT_EQ(blocked.get(), 1);
    EXPECT_TRUE(finished) << "a blocking call waited for another";
    EXPECT_EQ(quick.get(), 7);
}

TEST(ThreadPool, NeverRunsMoreThreadsThanItsCap) {
    ThreadPool pool(2);
    auto release = std::make_shared<Gate>();
    std::vector<std::shared_ptr<Gate>> running = {std::make_shared<Gate>(), std::make_shared<Gate>()};
    std::vector<std::shared_ptr<Gate>> done = {std::make_shared<Gate>(), std::make_shared<Gate>(),
                                               std::make_shared<Gate>()};
    for (int i = 0; i < 2; ++i)
        pool.post([started = running[i], released = release->waiter(), finished = done[i]] {
            started->open();
            released.wait();
            finished->open();
        });
    pool.post([finished = done[2]] { finished->open(); });
    for (const auto& gate : running)
        ASSERT_TRUE(gate->wait());
    EXPECT_EQ(pool.thread_count(), 2u);
    release->open();
    for (const auto& gate : done)
        EXPECT_TRUE(gate->wait());
}
