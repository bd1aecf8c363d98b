#pragma once

// Where work runs off the main thread. Everything that touches a window or the toolkit runs on the
// main thread: work reaches it through App::post_to_main, and main-thread work that waits for a
// time (the main window's save after its moves pause) through a main-loop timer, App::start_timer
// or SingleShotTimer, rather than a thread that sleeps. Off the main thread there are these ways,
// each for the jobs named:
//
// - The task runtime's workers (TaskRuntime::spawn): the asynchronous commands of the command
//   table and the background update check. Short jobs that compute, call the website or post back.
// - The task runtime's blocking pool (run_blocking, blocking().post): work that waits on something
//   other than the CPU. File dialogs and message boxes until the person answers; whole-file reads
//   and writes of the file commands; the velmara scheme's file answers; the window-state save that
//   follows the main window's moves; the update check's waits; the sign-in poll, which sleeps
//   between its requests for as long as the code lives. A job here may hold its thread for minutes.
// - The control server's HTTP listener: the library's few polling threads read and write every
//   connection, and one handler thread checks each request read and answers it or hands it to the
//   hub; a request waiting for the hub holds no thread. Its deadline threads (DeadlineTimer) cut
//   off slow clients and end the waits for the hub even when the main thread is busy. When the server
//   stops, one short-lived thread waits for the last parked request and then stops the library,
//   which cannot be stopped from its own threads. These belong to the listener, which has no
//   application to borrow threads from.
// - The single-instance listener: one thread for the whole run, blocked on the socket and a wake
//   pipe, joined when the plug-in is released.
// - Start-up: the configuration record is built on one thread with a fixed 8 MiB stack, whatever
//   the environment sets, and joined at once.
//
// Both pools grow on demand up to a cap and let idle threads go. A fixed-size pool would let a few
// open dialogs, each holding a thread until the person answers, starve every later command; the
// blocking pool's cap is high for the same reason, and its threads are reused, so a burst of page
// requests starts no thread per request.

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
