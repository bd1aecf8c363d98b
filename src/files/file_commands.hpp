#pragma once

// The commands through which a page touches files: whole-file reads and atomic writes, the size and
// time of a file, and the entries of a folder. Every one passes its path through the grant test
// before it touches the disk.

#include "common/fs.hpp"
#include "files/grants.hpp"
#include "platform/app.hpp"
#include "platform/result.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace velmara {

// The whole file, read on the blocking pool. Folders, FIFOs and devices are refused.
Result<Bytes> vm_read_file(App& app, Grants& grants, const std::string& path);

// The same checks and refusals, but the file is only opened (on the blocking pool) and handed over
// with the size it had, for a caller that reads it itself.
Result<OpenedFile> vm_open_file(App& app, Grants& grants, const std::string& path);

// Writes the invocation's raw body to the path named by its "x-vm-path" header (percent-encoded)
// on the blocking pool, through a temporary file renamed over the target. Answers null. A body that
// stays in the page's process (PageBytes) is written by that process into the temporary file.
Result<Json> vm_write_file(App& app, Grants& grants, const Invocation& invocation);

// The write itself: "no folder" or "no file name" for a target without either, otherwise the
// target is left as it was or wholly replaced.
Status write_whole_file(const std::filesystem::path& target, std::span<const std::uint8_t> bytes);
Status write_whole_file(const std::filesystem::path& target, const FileFiller& fill);

// {"size":…,"mtime":…} of a regular file (links followed), or null for anything that is not one
// or cannot be read. Only the grant refusal is an error.
Result<Json> vm_stat(Grants& grants, const std::string& path);

// The folder's entries as [{"name":…,"dir":…}], folders first, then by lower-cased name.
Result<Json> vm_list_dir(Grants& grants, const std::string& path);

struct ListingEntry {
    // Valid UTF-8: bytes that are not are shown as U+FFFD.
    std::string name;
    // A folder that is not a link.
    bool dir = false;

    bool operator==(const ListingEntry&) const = default;
};

// One answer of the system's folder listing.
struct ListingRead {
    enum class Kind { entry, failed, end };
    Kind kind = Kind::end;
    // For an entry: its name as the system gave it, and whether it is a folder that is not a link.
    std::string name;
    bool dir = false;
    // For a failure: the errno value.
    int code = 0;
};

// A listing that fails this many times in a row at one point is given up.
inline constexpr std::size_t max_listing_failures_in_a_row = 8;

// Takes reads until the end, leaving out "." and "..". A failed read is skipped, but one that keeps
// failing ends the listing with its error, so that the main thread never waits without end.
Result<std::vector<ListingEntry>> collect_listing(const std::function<ListingRead()>& read_next);

// Folders first; within each group by Unicode lower-cased name compared bytewise; ties keep their
// order.
void sort_listing(std::vector<ListingEntry>& entries);

// Command bodies: they take the parameters from the invocation and answer through its resolver.
// vm_read_file and vm_write_file run as tasks, vm_stat and vm_list_dir on the main thread.
void run_vm_read_file(App& app, Invocation& invocation);
void run_vm_write_file(App& app, Invocation& invocation);
void run_vm_stat(App& app, Invocation& invocation);
void run_vm_list_dir(App& app, Invocation& invocation);

} // namespace velmara
