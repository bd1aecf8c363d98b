/*
 * Keeps each app window's queued paths under queued_paths_mutex.
 */
#include "windows/suite.hpp"

namespace velmara {

void queue_paths(Suite& suite, const std::string& label, const std::vector<std::string>& paths) {
    std::lock_guard lock(suite.queued_paths_mutex);
    // A second queue for the same label replaces the first list rather than adding to it.
    suite.queued_paths[label] = paths;
}

std::vector<std::string> take_queued_paths(Suite& suite, const std::string& label) {
    std::vector<std::string> taken;
    std::lock_guard lock(suite.queued_paths_mutex);
    auto it = suite.queued_paths.find(label);
    if (it != suite.queued_paths.end()) {
        // The list is moved out and erased, so a second take for the label returns an empty list.
        taken = std::move(it->second);
        suite.queued_paths.erase(it);
    }
    return taken;
}

void drop_queued_paths(Suite& suite, const std::string& label) {
    std::lock_guard lock(suite.queued_paths_mutex);
    suite.queued_paths.erase(label);
}

} // namespace velmara
