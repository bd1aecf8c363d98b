#pragma once

// File-system helpers shared by the state files and the file commands.

#include "platform/owned_fd.hpp"
#include "platform/result.hpp"
#include "platform/types.hpp"

#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>

namespace velmara {

// A failed system call: its kind (from the errno value), the system's message with " (os error N)"
// and the errno value. Failures the file helpers make themselves are of the io kind with code 0.
Error io_error_from_errno(int code);

struct AtomicWriteOptions {
    // Create the target's folder (and the folders above it) first.
    bool create_folders = false;
    // Permission bits of a new file; an existing target keeps its own.
    unsigned mode = 0666;
    // Called after the data is flushed and before the rename; tests use it to stop a write there.
    std::function<bool()> before_rename;
};

// The temporary file's name for a write to `target`: "." + name + ".vm-" + pid + "-" + the
// sub-second nanoseconds of the system clock + ".tmp".
std::string temporary_name_for(const std::filesystem::path& target);

// Writes the bytes to a new temporary file beside the target (created exclusively, never through
// a link, locked until the rename), flushes it to the disk, renames it over the target and syncs
// the folder. On any failure the temporary file is removed and the target is untouched. First it
// removes the temporaries of the same target that writers no longer running left.
Status write_file_atomically(const std::filesystem::path& target, std::span<const std::uint8_t> bytes,
                             const AtomicWriteOptions& options = {});

// The same, with the content put into the temporary file by `fill`, which gets its descriptor
// (open for writing, at offset 0).
using FileFiller = std::function<Status(int fd)>;
Status write_file_atomically(const std::filesystem::path& target, const FileFiller& fill,
                             const AtomicWriteOptions& options = {});

// Writes all bytes at the descriptor's position.
Status write_all(int fd, std::span<const std::uint8_t> bytes);

inline Status write_file_atomically(const std::filesystem::path& target, std::string_view text,
                                    const AtomicWriteOptions& options = {}) {
    return write_file_atomically(
        target,
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()),
        options);
}

// Removes the temporary files that writers no longer running left in `folder`: those for the
// target named `target_name`, or for any target when no name is given. Only names exactly as
// temporary_name_for() makes them count, only plain files of this user, and only when the pid in
// the name runs no process and no writer holds the file's lock. Answers how many went.
std::size_t remove_stale_temporaries(const std::filesystem::path& folder,
                                     std::optional<std::string_view> target_name = std::nullopt);

// A regular file opened for reading, and its size when it was opened.
struct OpenedRegularFile {
    OwnedFd fd;
    std::uint64_t size = 0;
};

// Opens a regular file (links followed) for reading, with the refusals of read_regular_file.
Result<OpenedRegularFile> open_regular_file(const std::filesystem::path& path);

// Reads a whole regular file (links followed). A folder, FIFO or device is refused without being
// opened for reading, so a read can neither hang nor exhaust memory on one.
Result<Bytes> read_regular_file(const std::filesystem::path& path);

// Reads a whole small file for the shell's own state; nothing on any failure.
std::optional<std::string> read_small_file(const std::filesystem::path& path,
                                           std::size_t limit = 16 * 1024 * 1024);

} // namespace velmara
