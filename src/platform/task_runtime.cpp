#include "platform/task_runtime.hpp"

#include "platform/fail_fast.hpp"

#include <chrono>
#include <memory>
#include <system_error>
#include <thread>

namespace velmara {

struct ThreadPool::Shared {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::function<void()>> jobs;
    std::size_t max_threads = 1;
    std::size_t threads = 0;
    std::size_t idle = 0;
};

namespace {

constexpr auto idle_lifetime = std::chrono::seconds(10);

void worker_loop(std::shared_ptr<ThreadPool::Shared> shared);

} // namespace

ThreadPool::ThreadPool(std::size_t max_threads) : m_shared(std::make_shared<Shared>()) {
    m_shared->max_threads = max_threads == 0 ? 1 : max_threads;
}

ThreadPool::~ThreadPool() = default;

void ThreadPool::post(std::function<void()> job) {
    auto shared = m_shared;
    std::unique_lock lock(shared->mutex);
    shared->jobs.push_back(std::move(job));
    if (shared->idle > 0)
        shared->wake.notify_one();
    // An idle thread counts as idle until it has woken and taken its job, so each waiting job is
    // set against one idle thread; a job left over gets a thread of its own rather than waiting
    // behind a busy one.
    if (shared->jobs.size() <= shared->idle)
        return;
    if (shared->threads >= shared->max_threads)
        return; // a busy thread takes it when it is free
    ++shared->threads;
    lock.unlock();
    try {
        std::thread([shared] { worker_loop(shared); }).detach();
    } catch (const std::system_error& e) {
        fail_fast(std::string("unable to start a pool thread: ") + e.what());
    }
}

std::size_t ThreadPool::thread_count() const {
    std::lock_guard lock(m_shared->mutex);
    return m_shared->threads;
}

std::size_t ThreadPool::idle_count() const {
    std::lock_guard lock(m_shared->mutex);
    return m_shared->idle;
}

namespace {

void worker_loop(std::shared_ptr<ThreadPool::Shared> shared) {
    std::unique_lock lock(shared->mutex);
    while (true) {
        if (shared->jobs.empty()) {
            ++shared->idle;
            bool woke = shared->wake.wait_for(lock, idle_lifetime, [&] { return !shared->jobs.empty(); });
            --shared->idle;
            if (!woke) {
                --shared->threads;
                return;
            }
        }
        auto job = std::move(shared->jobs.front());
        shared->jobs.pop_front();
        lock.unlock();
        job();
        lock.lock();
    }
}

} // namespace

TaskRuntime::TaskRuntime() : m_workers(64), m_blocking(512) {}

void TaskRuntime::spawn(std::function<void()> task) {
    m_workers.post(std::move(task));
}

} // namespace velmara
