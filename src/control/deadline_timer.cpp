#include "control/deadline_timer.hpp"

#include "platform/fail_fast.hpp"

#include <condition_variable>
#include <map>
#include <mutex>
#include <system_error>
#include <utility>

namespace velmara {

struct DeadlineTimer::Core {
    mutable std::mutex mutex;
    std::condition_variable wake;
    bool stopping = false;
    std::uint64_t last_id = 0;
    // By deadline, then by name, so that equal deadlines keep their order.
    std::map<std::pair<Clock::time_point, std::uint64_t>, std::function<void()>> due;
    std::map<std::uint64_t, Clock::time_point> deadline_of;

    // When the thread wakes by itself; work due later than that needs no wake-up. A cancelled
    // deadline still wakes it, once, for nothing, which is cheaper than waking it for every new one.
    Clock::time_point sleeping_until = Clock::time_point::max();

    void run() {
        std::unique_lock lock(mutex);
        while (!stopping) {
            if (due.empty()) {
                sleeping_until = Clock::time_point::max();
                wake.wait(lock);
                continue;
            }
            auto first = due.begin();
            if (Clock::now() < first->first.first) {
                sleeping_until = first->first.first;
                wake.wait_until(lock, sleeping_until);
                continue;
            }
            std::function<void()> work = std::move(first->second);
            deadline_of.erase(first->first.second);
            due.erase(first);
            lock.unlock();
            work();
            // Whatever the work held is let go before the lock is taken again.
            work = nullptr;
            lock.lock();
        }
    }
};

DeadlineTimer::DeadlineTimer() : m_core(std::make_shared<Core>()) {
    try {
        m_thread = std::thread([core = m_core] { core->run(); });
    } catch (const std::system_error&) {
        fail_fast("the control server could not start its timer thread");
    }
}

DeadlineTimer::~DeadlineTimer() {
    std::map<std::pair<Clock::time_point, std::uint64_t>, std::function<void()>> dropped;
    {
        std::lock_guard lock(m_core->mutex);
        m_core->stopping = true;
        dropped.swap(m_core->due);
        m_core->deadline_of.clear();
    }
    m_core->wake.notify_all();
    // The last owner may let go from inside a work item; the thread then ends on its own and
    // keeps the core alive until it has.
    if (m_thread.get_id() == std::this_thread::get_id())
        m_thread.detach();
    else
        m_thread.join();
}

std::uint64_t DeadlineTimer::at(Clock::time_point deadline, std::function<void()> work) {
    std::uint64_t id = 0;
    bool sooner = false;
    {
        std::lock_guard lock(m_core->mutex);
        id = ++m_core->last_id;
        sooner = deadline < m_core->sleeping_until;
        if (sooner)
            m_core->sleeping_until = deadline;
        m_core->due.emplace(std::make_pair(deadline, id), std::move(work));
        m_core->deadline_of.emplace(id, deadline);
    }
    if (sooner)
        m_core->wake.notify_all();
    return id;
}

void DeadlineTimer::cancel(std::uint64_t id) {
    std::function<void()> dropped;
    std::lock_guard lock(m_core->mutex);
    auto found = m_core->deadline_of.find(id);
    if (found == m_core->deadline_of.end())
        return;
    auto entry = m_core->due.find(std::make_pair(found->second, id));
    if (entry != m_core->due.end()) {
        dropped = std::move(entry->second);
        m_core->due.erase(entry);
    }
    m_core->deadline_of.erase(found);
}

std::size_t DeadlineTimer::pending() const {
    std::lock_guard lock(m_core->mutex);
    return m_core->due.size();
}

} // namespace velmara
