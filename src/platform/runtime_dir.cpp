/*
 * Finds the per-user folder for the lock and the socket. It uses $XDG_RUNTIME_DIR when that is
 * absolute; otherwise it uses a velmara-<uid> folder under $TMPDIR or /tmp. private_runtime_dir
 * creates that folder or checks it with lstat, and it returns the path only for a real folder
 * owned by the uid with mode 0700.
 */
#include "platform/runtime_dir.hpp"

#include "platform/owned_fd.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace velmara {

Result<std::filesystem::path> default_runtime_dir(const Environment& env) {
    // An unset, empty or relative value is skipped, and the code falls through to the temporary
    // base.
    if (auto value = env("XDG_RUNTIME_DIR"); value && !value->empty() && value->front() == '/')
        return std::filesystem::path(*value);
    std::filesystem::path base = "/tmp";
    if (auto value = env("TMPDIR"); value && !value->empty() && value->front() == '/')
        base = *value;
    return private_runtime_dir(base, ::geteuid());
}

Result<std::filesystem::path> private_runtime_dir(const std::filesystem::path& temp_base, uid_t uid) {
    // With base /tmp and uid 1000 this gives /tmp/velmara-1000.
    auto dir = temp_base / ("velmara-" + std::to_string(uid));
    struct stat info {};
    bool created = false;
    if (::lstat(dir.c_str(), &info) != 0) {
        if (errno != ENOENT)
            return make_error("cannot inspect " + dir.native() + ": " + std::strerror(errno));
        // If another process creates the folder first, mkdir fails with EEXIST; that entry is then
        // inspected like any found one, and created stays false.
        if (::mkdir(dir.c_str(), 0700) == 0)
            created = true;
        else if (errno != EEXIST)
            return make_error("cannot create " + dir.native() + ": " + std::strerror(errno));
        if (::lstat(dir.c_str(), &info) != 0)
            return make_error("cannot inspect " + dir.native() + ": " + std::strerror(errno));
    }
    // lstat: a link here (planted by someone else, perhaps) is refused, never followed.
    if (!S_ISDIR(info.st_mode))
        return make_error(dir.native() + " is not a folder");
    if (info.st_uid != uid)
        return make_error(dir.native() + " belongs to another user");
    if ((info.st_mode & 07777) != 0700) {
        // A folder made just now may have lost bits to the umask; one found so is not trusted.
        if (!created)
            return make_error(dir.native() + " must have mode 0700");
        // O_NOFOLLOW and O_DIRECTORY make the open fail if the entry was replaced by a link or a
        // non-folder after the lstat, so fchmod changes only the folder that was opened.
        OwnedFd folder(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!folder || ::fchmod(folder.get(), 0700) != 0)
            return make_error("cannot set the mode of " + dir.native() + ": " + std::strerror(errno));
    }
    return dir;
}

} // namespace velmara
