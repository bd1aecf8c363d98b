#pragma once

// The task runtime: workers for asynchronous commands and a separate pool for blocking work
// (dialogs, whole-file reads and writes, waits for the person's answer).
//
// Both pools grow on demand up to a cap and let idle threads go. A fixed-size pool would let a few
// open dialogs, each holding a thread until the person answers, starve every later command.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <type_traits>

namespace velmara {

class ThreadPool {
  public:
    explicit ThreadPool(std::size_t max_threads);
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;
    // Threads are detached and live on until idle; the process may end while they work.
    ~ThreadPool();

    // Starts a thread when the job would otherwise wait: when the jobs no thread has taken yet
    // outnumber the idle threads, and the cap allows one more.
    void post(std::function<void()> job);
    std::size_t thread_count() const;
    // Threads waiting for a job.
    std::size_t idle_count() const;

    struct Shared;

  private:
    std::shared_ptr<Shared> m_shared;
};

class TaskRuntime {
  public:
    TaskRuntime();

    // Starts a task on a worker; nobody waits for it.
    void spawn(std::function<void()> task);

    // Runs the work on the blocking pool and waits for its result.
    template <typename F> auto run_blocking(F&& work) -> std::invoke_result_t<F> {
        using R = std::invoke_result_t<F>;
        auto job = std::make_shared<std::packaged_task<R()>>(std::forward<F>(work));
        auto done = job->get_future();
        m_blocking.post([job] { (*job)(); });
        return done.get();
    }

    ThreadPool& workers() { return m_workers; }
    ThreadPool& blocking() { return m_blocking; }

  private:
    ThreadPool m_workers;
    ThreadPool m_blocking;
};

} // namespace velmara
