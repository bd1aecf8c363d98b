#pragma once

// The suite's app windows: the paths the hub queued for each window and the places apps remember.

#include "platform/result.hpp"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace velmara {

// The refusal of the suite's commands in the shell of a single app: "off: not the suite".
inline Error not_the_suite_error() {
    return make_error(ErrorKind::off, "not the suite");
}

// Where an app window last was: outer position in physical pixels, inner size in logical pixels.
struct Place {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::uint32_t w = 0;
    std::uint32_t h = 0;
    bool maximized = false;

    bool operator==(const Place&) const = default;
};

// The two locks are never held together; places_mutex is also held while places.json is written,
// so the file always holds one consistent map.
struct Suite {
    // The application folder; root, places_file and suite never change after setup.
    std::filesystem::path root;
    std::optional<std::filesystem::path> places_file;
    bool suite = false;

    std::mutex queued_paths_mutex;
    // App-window label to the paths queued for it.
    std::map<std::string, std::vector<std::string>> queued_paths;

    std::mutex places_mutex;
    std::map<std::string, Place> places;

    // The number of the next app window, shared by all apps and never reused during a run.
    std::atomic<std::uint32_t> next_window{1};
};

// The paths the hub queued for an app window, given to the window when its page asks for its
// launch files, and dropped when it closes first.
void queue_paths(Suite& suite, const std::string& label, const std::vector<std::string>& paths);
std::vector<std::string> take_queued_paths(Suite& suite, const std::string& label);
void drop_queued_paths(Suite& suite, const std::string& label);

} // namespace velmara
