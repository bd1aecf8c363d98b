#pragma once

// The launch files waiting for the main page. Lock order: ready before pending.

#include <mutex>
#include <string>
#include <vector>

namespace velmara {

struct Launch {
    std::mutex ready_mutex;
    // The main page has asked for its launch files at least once; never reset.
    bool ready = false;

    std::mutex pending_mutex;
    std::vector<std::string> pending;
};

} // namespace velmara
