#pragma once

// Work run at a deadline on one thread of the timer's own, so that waiting for a deadline holds
// no thread per request. The thread ends with the timer.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>

namespace velmara {

class DeadlineTimer {
  public:
    using Clock = std::chrono::steady_clock;

    // Ends the process when the thread cannot be started.
    DeadlineTimer();
    DeadlineTimer(const DeadlineTimer&) = delete;
    DeadlineTimer& operator=(const DeadlineTimer&) = delete;
    // Work not yet due is dropped unrun. Safe on the timer's own thread (from inside a work item).
    ~DeadlineTimer();

    // The work runs on the timer's thread once the deadline has passed, unless cancelled first.
    // The answer names it for cancel(); never 0.
    std::uint64_t at(Clock::time_point deadline, std::function<void()> work);
    // Drops the work if it has not started; unknown or finished names are ignored.
    void cancel(std::uint64_t id);

    // Work items waiting; for tests.
    std::size_t pending() const;

  private:
    struct Core;
    std::shared_ptr<Core> m_core;
    std::thread m_thread;
};

} // namespace velmara
