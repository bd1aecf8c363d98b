/*
 * Routes each page command by name through a fixed table to a body that reads its arguments and
 * answers the invocation. Entries marked main_thread run inline during dispatch. Task entries have
 * their invocation moved into shared ownership and run on the app's task pool, so the caller's
 * invocation is left moved-from. The fullscreen command's body lives here as well.
 */
#include "main/dispatcher.hpp"

#include "account/account_commands.hpp"
#include "control/control_commands.hpp"
#include "files/file_commands.hpp"
#include "files/file_dialogs.hpp"
#include "files/launch.hpp"
#include "shell/answer.hpp"
#include "shell/command_args.hpp"
#include "updates/update_check.hpp"
#include "updates/updates.hpp"
#include "windows/app_windows.hpp"
#include "windows/shell_info.hpp"
#include "windows/suite.hpp"

#include <memory>

namespace velmara {

Json vm_set_fullscreen(Window& caller, bool on) {
    // An empty result means the window cannot report its fullscreen state.
    auto now = caller.is_fullscreen();
    if (now) {
        // A change is requested only when the state differs, so asking for the current state again
        // does nothing.
        if (*now != on)
            (void)caller.set_fullscreen(on);
    } else if (on) {
        // The window cannot say: only entering is safe to repeat.
        (void)caller.set_fullscreen(true);
    }
    return nullptr;
}

namespace {

void run_vm_info(App& app, Invocation& invocation) {
    answer(invocation, vm_info(app, *invocation.window, app.state().get<ShellConfig>()));
}

void run_vm_close_window(App&, Invocation& invocation) {
    answer(invocation, vm_close_window(*invocation.window));
}

void run_vm_set_fullscreen(App&, Invocation& invocation) {
    answer(invocation, [&]() -> Result<Json> {
        // The lambda returns a Result, so an error from reading "on" reaches answer in place of a
        // fullscreen change.
        VELMARA_TRY(on, bool_arg(invocation, "on"));
        return vm_set_fullscreen(*invocation.window, *on);
    }());
}

// Runs on the main thread, as its table entry says, and looks up both state objects there.
void run_vm_launch_files(App& app, Invocation& invocation) {
    answer(invocation,
           vm_launch_files(*invocation.window, app.state().get<Suite>(), app.state().get<Launch>()));
}

} // namespace

const std::vector<CommandEntry>& command_table() {
    // A function-local static, so it is built once on first use. dispatch_command scans it in
    // order and takes the first match, so with a duplicated name only the first entry could ever
    // run.
    static const std::vector<CommandEntry> table = {
        {"vm_info", RunOn::main_thread, run_vm_info},
        {"vm_close_window", RunOn::main_thread, run_vm_close_window},
        {"vm_set_fullscreen", RunOn::main_thread, run_vm_set_fullscreen},
        {"vm_stat", RunOn::main_thread, run_vm_stat},
        {"vm_list_dir", RunOn::main_thread, run_vm_list_dir},
        {"vm_launch_files", RunOn::main_thread, run_vm_launch_files},
        {"vm_windows_open", RunOn::main_thread, run_vm_windows_open},
        {"vm_windows_list", RunOn::main_thread, run_vm_windows_list},
        {"vm_windows_focus", RunOn::main_thread, run_vm_windows_focus},
        {"vm_windows_focus_hub", RunOn::main_thread, run_vm_windows_focus_hub},
        {"vm_account_window", RunOn::main_thread, run_vm_account_window},
        {"vm_control_start", RunOn::main_thread, run_vm_control_start},
        {"vm_control_stop", RunOn::main_thread, run_vm_control_stop},
        {"vm_control_server", RunOn::main_thread, run_vm_control_server},
        {"vm_control_new_token", RunOn::main_thread, run_vm_control_new_token},
        {"vm_control_drop_session", RunOn::main_thread, run_vm_control_drop_session},
        {"vm_control_reply", RunOn::main_thread, run_vm_control_reply},
        {"vm_updates_status", RunOn::main_thread, run_vm_updates_status},
        {"vm_updates_set_auto", RunOn::main_thread, run_vm_updates_set_auto},
        {"vm_read_file", RunOn::task, run_vm_read_file},
        {"vm_write_file", RunOn::task, run_vm_write_file},
        {"vm_open_dialog", RunOn::task, run_vm_open_dialog},
        {"vm_save_dialog", RunOn::task, run_vm_save_dialog},
        {"vm_open_folder_dialog", RunOn::task, run_vm_open_folder_dialog},
        {"vm_account_status", RunOn::task, run_vm_account_status},
        {"vm_account_cancel", RunOn::task, run_vm_account_cancel},
        {"vm_account_sign_in", RunOn::task, run_vm_account_sign_in},
        {"vm_account_sign_out", RunOn::task, run_vm_account_sign_out},
        {"vm_account_open_device", RunOn::task, run_vm_account_open_device},
        {"vm_cloud_request", RunOn::task, run_vm_cloud_request},
        {"vm_updates_check", RunOn::task, run_vm_updates_check},
    };
    return table;
}

bool dispatch_command(App& app, Invocation& invocation) {
    const CommandEntry* entry = nullptr;
    // A linear scan by exact name over the table.
    for (const auto& candidate : command_table())
        if (candidate.name == invocation.command) {
            entry = &candidate;
            break;
        }
    // An unknown name gets no answer here; the false return tells the invoke handler the command
    // was not recognised.
    if (!entry)
        return false;
    // Main-thread bodies run synchronously inside this call, before it returns.
    if (entry->run_on == RunOn::main_thread) {
        entry->body(app, invocation);
        return true;
    }
    // The invocation has to outlive this call, so it is moved into shared ownership that the task
    // keeps. App is captured by reference, so it must outlive every spawned task.
    auto task = std::make_shared<Invocation>(std::move(invocation));
    app.tasks().spawn([&app, body = entry->body, task] { body(app, *task); });
    return true;
}

} // namespace velmara
