#pragma once

// The one function that receives every command a page invokes: it matches the name, takes the
// command's parameters from the invocation, and runs the command on the main thread or as a task.

#include "platform/app.hpp"

#include <string_view>
#include <vector>

namespace velmara {

enum class RunOn { main_thread, task };

// Takes the parameters, runs the command and answers through the invocation's resolver.
using CommandBody = void (*)(App& app, Invocation& invocation);

struct CommandEntry {
    std::string_view name;
    RunOn run_on;
    CommandBody body;
};

const std::vector<CommandEntry>& command_table();

// The invoke handler: answers whether the name was recognised.
bool dispatch_command(App& app, Invocation& invocation);

// Part of the dispatcher itself: follows the page's element-fullscreen state.
Json vm_set_fullscreen(Window& caller, bool on);

} // namespace velmara
