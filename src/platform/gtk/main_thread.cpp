/*
 * Records one thread's id in an atomic and compares the caller against it; before marking, no
 * thread matches.
 */
#include "platform/gtk/main_thread.hpp"

#include <atomic>
#include <thread>

namespace velmara::gtk {

namespace {

std::atomic<std::thread::id> g_main_thread{};

} // namespace

void mark_main_thread() {
    g_main_thread.store(std::this_thread::get_id());
}

bool is_main_thread() {
    return g_main_thread.load() == std::this_thread::get_id();
}

} // namespace velmara::gtk
