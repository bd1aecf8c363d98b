/*
 * Turns launch arguments into granted file paths and hands them to the main page, either by
 * pushing a script at once or by queuing them until the page asks. deliver_open_files grants each
 * path before the page ever sees it, and vm_launch_files is the page's side, which marks the main
 * page ready and drains the queue. Both take the ready lock before the pending lock, and
 * deliver_open_files keeps ready locked while it queues, so every delivered path is either pushed
 * or taken by the main page's next request.
 */
#include "files/launch.hpp"

#include "common/fs.hpp"
#include "common/text.hpp"
#include "files/grants.hpp"
#include "platform/own_process.hpp"
#include "windows/suite.hpp"

#include <system_error>
#include <unistd.h>

namespace velmara {

std::vector<std::filesystem::path> launch_paths_of_args(const std::vector<std::string>& args,
                                                        const std::string& cwd) {
    std::vector<std::filesystem::path> paths;
    // Index 0 is the program's path, so it is never treated as a file.
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // Any argument starting with '-' is skipped as an option, "-" alone included.
        if (!arg.empty() && arg.front() == '-')
            continue;
        std::filesystem::path path(arg);
        if (!path.is_absolute())
            path = std::filesystem::path(cwd) / path;
        std::error_code ec;
        // A failing check counts as not a regular file. The key test drops paths with "..", so
        // "../x" run in "/home/u" becomes "/home/u/../x" and is left out even when it exists.
        if (!std::filesystem::is_regular_file(path, ec) || !grant_key(path))
            continue;
        paths.push_back(std::move(path));
    }
    return paths;
}

std::vector<std::filesystem::path> launch_paths_of_process() {
    return launch_paths_of_args(own_command_line(), working_folder());
}

std::string open_files_push_script(const std::vector<std::string>& texts) {
    // The call runs only when the page defines the function. The list is dumped compact with
    // invalid UTF-8 replaced, so ["/a/b"] gives
    // window.__vmDesktopOpen&&window.__vmDesktopOpen(["/a/b"]).
    return "window.__vmDesktopOpen&&window.__vmDesktopOpen(" +
           Json(texts).dump(-1, ' ', false, Json::error_handler_t::replace) + ")";
}

void deliver_open_files(Launch& launch, App& app, const std::vector<std::filesystem::path>& paths) {
    if (paths.empty())
        return;
    auto& grants = app.state().get<Grants>();
    std::vector<std::string> texts;
    for (const auto& path : paths) {
        grant_picked_file(grants, path);
        texts.push_back(to_valid_utf8(path.string()));
    }
    std::unique_lock ready(launch.ready_mutex);
    if (launch.ready) {
        // Released before the script runs, so the page's evaluation never happens under the lock.
        // With no main window the texts go nowhere.
        ready.unlock();
        if (auto main = app.window("main"))
            (void)main->evaluate_script(open_files_push_script(texts));
        return;
    }
    // Taken while ready is still held, so vm_launch_files cannot set ready and swap out the queue
    // between the check above and this insert.
    std::lock_guard pending(launch.pending_mutex);
    launch.pending.insert(launch.pending.end(), texts.begin(), texts.end());
}

Json vm_launch_files(const Window& caller, Suite& suite, Launch& launch) {
    std::vector<std::string> taken;
    if (caller.label() == "main") {
        std::lock_guard ready(launch.ready_mutex);
        launch.ready = true;
        std::lock_guard pending(launch.pending_mutex);
        taken.swap(launch.pending);
    } else {
        std::lock_guard lock(suite.queued_paths_mutex);
        auto it = suite.queued_paths.find(caller.label());
        if (it != suite.queued_paths.end()) {
            // The entry is erased so each queued list is handed out once.
            taken = std::move(it->second);
            suite.queued_paths.erase(it);
        }
    }
    return Json(taken);
}

} // namespace velmara
