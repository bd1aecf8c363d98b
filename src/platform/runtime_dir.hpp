#pragma once

// The folder of this user where the single-instance lock and socket live.

#include "platform/paths.hpp"
#include "platform/result.hpp"

#include <filesystem>
#include <sys/types.h>

namespace velmara {

// A folder of this user for the lock and the socket: $XDG_RUNTIME_DIR when it is set and
// absolute, else private_runtime_dir under $TMPDIR (when absolute) or /tmp.
Result<std::filesystem::path> default_runtime_dir(const Environment& env = process_env);

// <temp_base>/velmara-<uid>, created with mode 0700 when missing. An existing entry is used only
// when it is a real folder (not a link), owned by `uid`, with mode 0700.
Result<std::filesystem::path> private_runtime_dir(const std::filesystem::path& temp_base, uid_t uid);

} // namespace velmara
