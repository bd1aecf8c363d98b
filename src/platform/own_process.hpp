#pragma once

// This process's own command line and working folder.

#include <string>
#include <vector>

namespace velmara {

// The arguments of /proc/self/cmdline; empty when it cannot be read.
std::vector<std::string> own_command_line();

// The current folder; empty when it cannot be known.
std::string working_folder();

} // namespace velmara
