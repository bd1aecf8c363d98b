#pragma once

// Start-up: the builder with the shell's plug-ins and handlers, a second start's hand-over, and the
// generated configuration built on a thread with a stack of its own.

#include "platform/app.hpp"

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace velmara {

inline constexpr std::size_t config_thread_stack = 8 * 1024 * 1024;

// Runs the work on a new thread whose stack is exactly `stack_size` bytes, whatever the
// environment asks for the default stack, and waits for it. An error when the thread cannot be
// made, with the system's text.
Status run_on_thread_with_stack(std::size_t stack_size, const std::function<void()>& work);

// The generated configuration, built on its 8 MiB thread; a thread that cannot be made stops the
// process with "unable to create thread with 8MiB stack: <text>".
GeneratedConfig build_generated_config();

// The single-instance callback: a second start's arguments (its program path first) and working
// folder. Delivers its files, then brings the main window to the front.
void forward_launch_files(App& app, const std::vector<std::string>& args, const std::string& cwd);

// The builder with the plug-ins (single instance, window state), the velmara scheme, the command
// dispatcher and the setup hook, in that order.
AppBuilder make_shell_builder();

} // namespace velmara
