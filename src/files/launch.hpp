#pragma once

// The launch files waiting for the main page. Lock order: ready before pending.

#include "platform/app.hpp"

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

namespace velmara {

struct Suite;

struct Launch {
    std::mutex ready_mutex;
    // The main page has asked for its launch files at least once; never reset.
    bool ready = false;

    std::mutex pending_mutex;
    std::vector<std::string> pending;
};

// The paths of files to open on a command line (the program's path first): options skipped,
// relative paths joined to the working folder, kept when they name an existing regular file and
// have a grant key.
std::vector<std::filesystem::path> launch_paths_of_args(const std::vector<std::string>& args,
                                                        const std::string& cwd);
std::vector<std::filesystem::path> launch_paths_of_process();

std::string open_files_push_script(const std::vector<std::string>& texts);

// Grants the paths, then pushes them to the main page once it has asked for its launch files, or
// keeps them waiting until it does.
void deliver_open_files(Launch& launch, App& app, const std::vector<std::filesystem::path>& paths);

// The main page takes what waits (and is ready from then on); any other window takes the paths the
// hub queued for it.
Json vm_launch_files(const Window& caller, Suite& suite, Launch& launch);

} // namespace velmara
