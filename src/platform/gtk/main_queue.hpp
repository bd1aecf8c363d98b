#pragma once

// Work handed to the main thread from any thread. Items run from the GLib main context, one batch
// per loop iteration, strictly in posting order; posting from the main thread queues as well, so
// the caller never runs the work inside its own call.

#include "platform/gtk/gobject_ptr.hpp"
#include "platform/gtk/main_thread.hpp"

#include <deque>
#include <functional>
#include <glib.h>
#include <memory>
#include <mutex>

namespace velmara::gtk {

class MainQueue : public std::enable_shared_from_this<MainQueue> {
  public:
    static std::shared_ptr<MainQueue> create(GMainContext* context);
    MainQueue(const MainQueue&) = delete;
    MainQueue& operator=(const MainQueue&) = delete;

    // Any thread. Work posted after close() is dropped.
    void post(std::function<void()> work);
    // Main thread. Drops what is still queued and refuses later work.
    void close();

  private:
    explicit MainQueue(GMainContext* context);
    static gboolean dispatch(gpointer data);
    bool run_batch();

    GMainContextPtr m_context;
    std::mutex m_mutex;
    std::deque<std::function<void()>> m_items;
    bool m_scheduled = false;
    bool m_closed = false;
};

} // namespace velmara::gtk
