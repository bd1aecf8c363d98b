#include "platform/gtk/main_queue.hpp"

#include "platform/fail_fast.hpp"

#include <exception>

namespace velmara::gtk {

std::shared_ptr<MainQueue> MainQueue::create(GMainContext* context) {
    return std::shared_ptr<MainQueue>(new MainQueue(context));
}

MainQueue::MainQueue(GMainContext* context) : m_context(GMainContextPtr::ref(context)) {}

void MainQueue::post(std::function<void()> work) {
    std::unique_lock lock(m_mutex);
    if (m_closed) {
        lock.unlock();
        // The work goes out of scope here, outside the lock, since its captures may post again.
        return;
    }
    m_items.push_back(std::move(work));
    if (m_scheduled)
        return;
    m_scheduled = true;
    lock.unlock();

    // The source holds the queue alive until it has run, whatever happens to its owner.
    auto source = GSourcePtr::adopt(g_idle_source_new());
    g_source_set_priority(source.get(), G_PRIORITY_DEFAULT);
    g_source_set_callback(source.get(), &MainQueue::dispatch,
                          new std::shared_ptr<MainQueue>(shared_from_this()),
                          [](gpointer data) { delete static_cast<std::shared_ptr<MainQueue>*>(data); });
    g_source_attach(source.get(), m_context.get());
}

void MainQueue::close() {
    std::deque<std::function<void()>> dropped;
    {
        std::lock_guard lock(m_mutex);
        m_closed = true;
        dropped.swap(m_items);
    }
}

gboolean MainQueue::dispatch(gpointer data) {
    auto& queue = *static_cast<std::shared_ptr<MainQueue>*>(data);
    return queue->run_batch() ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
}

bool MainQueue::run_batch() {
    // Only what was queued when the batch began runs now, so a stream of posts cannot hold the
    // loop; the rest waits for the next iteration, still in order.
    std::deque<std::function<void()>> batch;
    {
        std::lock_guard lock(m_mutex);
        batch.swap(m_items);
    }
    for (auto& work : batch) {
        try {
            work();
        } catch (const std::exception& e) {
            fail_fast(std::string("work posted to the main thread failed: ") + e.what());
        } catch (...) {
            fail_fast("work posted to the main thread failed");
        }
        work = nullptr;
    }
    std::lock_guard lock(m_mutex);
    if (m_items.empty() || m_closed) {
        m_scheduled = false;
        return false;
    }
    return true;
}

} // namespace velmara::gtk
