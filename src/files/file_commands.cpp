/*
 * Implements the page's file commands. Each vm_ function first turns the path text into a granted
 * path through require_granted, and turns any thrown exception into an error result instead of
 * letting it escape. Whole-file reads, opens and writes run on app.tasks().run_blocking, while
 * stat and listing call the system on the calling thread. A listing is built by collect_listing
 * from a read callback and ordered by sort_listing, so both can also be driven by reads that do
 * not come from a real folder. The run_ functions take the arguments from the invocation and
 * answer through it.
 */
#include "files/file_commands.hpp"

#include "common/text.hpp"
#include "shell/answer.hpp"
#include "shell/command_args.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <dirent.h>
#include <exception>
#include <fcntl.h>
#include <limits>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <variant>

namespace velmara {

namespace {

// Only allocation can fail in the code below; the page gets the failure as its answer.
Error failed_with(const std::exception& error) {
    return make_error(error.what());
}

// Whole milliseconds since 1970 as a floating-point number; null for a time before 1970.
Json mtime_of(const struct stat& info) {
    const auto seconds = static_cast<std::int64_t>(info.st_mtim.tv_sec);
    // Integer division drops the sub-millisecond part: tv_nsec 999999999 gives 999, never a full
    // extra second.
    const auto millis = static_cast<std::int64_t>(info.st_mtim.tv_nsec) / 1000000;
    if (seconds < 0)
        return nullptr;
    // Above this many seconds, seconds * 1000 + millis could overflow int64, so the product is
    // formed in double and the milliseconds are dropped.
    constexpr std::int64_t exact_limit = std::numeric_limits<std::int64_t>::max() / 1000 - 1;
    if (seconds > exact_limit)
        return static_cast<double>(seconds) * 1000.0;
    // Exact for every time up to the limit: 1500000000 s and 250000000 ns give 1500000000250.
    return static_cast<double>(seconds * 1000 + millis);
}

// The deleter lets a DirHandle close the stream, and with it the descriptor given to fdopendir, on
// every return and on a throw.
struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

// Decided from the listing itself, so a link to a folder is never a folder. Where the file system
// does not fill in the type, the entry is looked at without following it.
bool is_folder_entry(DIR* dir, const dirent& entry) {
    if (entry.d_type == DT_DIR)
        return true;
    // Any other known type, a link (DT_LNK) included, counts as not a folder.
    if (entry.d_type != DT_UNKNOWN)
        return false;
    struct stat info {};
    // A failing fstatat counts as "not a folder" and does not fail the listing.
    return ::fstatat(::dirfd(dir), entry.d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(info.st_mode);
}

} // namespace

Result<Bytes> vm_read_file(App& app, Grants& grants, const std::string& path) {
    try {
        auto granted = require_granted(grants, path);
        if (!granted)
            return std::move(granted).take_error();
        // The grant test ran on this thread, and only the read goes to the pool; the lambda's
        // references hold because the result is taken here.
        return app.tasks().run_blocking([&] { return read_regular_file(*granted); });
    } catch (const std::exception& error) {
        return failed_with(error);
    }
}

Result<OpenedFile> vm_open_file(App& app, Grants& grants, const std::string& path) {
    try {
        auto granted = require_granted(grants, path);
        if (!granted)
            return std::move(granted).take_error();
        auto opened = app.tasks().run_blocking([&] { return open_regular_file(*granted); });
        if (!opened)
            return std::move(opened).take_error();
        // The descriptor is moved into the answer, so the caller owns it from here; the size is
        // the one seen at open time.
        return OpenedFile{std::move(opened->fd), opened->size};
    } catch (const std::exception& error) {
        return failed_with(error);
    }
}

Status write_whole_file(const std::filesystem::path& target, std::span<const std::uint8_t> bytes) {
    // The lambda copies the span, not the bytes, so the buffer must stay alive until the write
    // returns.
    return write_whole_file(target, [bytes](int fd) { return write_all(fd, bytes); });
}

Status write_whole_file(const std::filesystem::path& target, const FileFiller& fill) {
    try {
        // A bare name such as "a.txt" has no parent path and is refused here.
        if (!target.has_parent_path())
            return make_error("no folder");
        // A path ending in "/" names a folder, never a file to write.
        auto name = target.filename();
        // "/a/" has an empty filename, and "/a/." and "/a/.." end in a dot name; none of them
        // names a file.
        if (name.empty() || name == "." || name == "..")
            return make_error("no file name");
        return write_file_atomically(target, fill);
    } catch (const std::exception& error) {
        return failed_with(error);
    }
}

Result<Json> vm_write_file(App& app, Grants& grants, const Invocation& invocation) {
    try {
        auto header = vm_header(invocation, "x-vm-path");
        if (!header)
            return make_error("missing path");
        // A missing header, a bad percent-encoding and a decoded text that is not UTF-8 all give
        // the same "missing path" error.
        auto path = percent_decode(*header);
        if (!path || !is_valid_utf8(*path))
            return make_error("missing path");
        const auto* body = std::get_if<Bytes>(&invocation.payload);
        const auto* page_bytes = std::get_if<PageBytes>(&invocation.payload);
        // The payload must be raw bytes, either held here (Bytes) or left with the page
        // (PageBytes); this is checked before the grant test, so a wrong payload is reported even
        // for an ungranted path.
        if (!body && !page_bytes)
            return make_error("expected raw bytes");
        auto target = require_granted(grants, *path);
        if (!target)
            return std::move(target).take_error();
        // The invocation outlives the wait, so the pool thread can write straight from its body.
        auto written = app.tasks().run_blocking([&] {
            if (body)
                return write_whole_file(*target, std::span<const std::uint8_t>(*body));
            return write_whole_file(*target, [page_bytes](int fd) -> Status {
                // A PageBytes without a fill function fails as EPIPE; otherwise any nonzero errno
                // from the fill becomes the I/O error, and zero means the temporary file is
                // complete.
                if (int code = page_bytes->fill ? page_bytes->fill(fd) : EPIPE)
                    return io_error_from_errno(code);
                return {};
            });
        });
        if (!written)
            return std::move(written).take_error();
        return Json(nullptr);
    } catch (const std::exception& error) {
        return failed_with(error);
    }
}

Result<Json> vm_stat(Grants& grants, const std::string& path) {
    try {
        auto granted = require_granted(grants, path);
        if (!granted)
            return std::move(granted).take_error();
        struct stat info {};
        // stat follows links, so a link to a regular file answers for its target; a failure is
        // null, not an error.
        if (::stat(granted->c_str(), &info) != 0 || !S_ISREG(info.st_mode))
            return Json(nullptr);
        Json answer = Json::object();
        answer["size"] = static_cast<std::uint64_t>(info.st_size);
        answer["mtime"] = mtime_of(info);
        return answer;
    } catch (const std::exception& error) {
        return failed_with(error);
    }
}

Result<std::vector<ListingEntry>> collect_listing(const std::function<ListingRead()>& read_next) {
    try {
        std::vector<ListingEntry> entries;
        // Counts failed reads in a row only: any entry resets it, so 7 failures, an entry, then 7
        // more never end the listing.
        std::size_t failures = 0;
        while (true) {
            ListingRead read = read_next();
            switch (read.kind) {
            case ListingRead::Kind::end:
                return entries;
            case ListingRead::Kind::failed:
                // The eighth failure in a row ends the listing with that read's errno.
                if (++failures >= max_listing_failures_in_a_row)
                    return io_error_from_errno(read.code);
                continue;
            case ListingRead::Kind::entry:
                failures = 0;
                if (read.name == "." || read.name == "..")
                    continue;
                // Invalid bytes are replaced, so the name shown can differ from the name on disk.
                entries.push_back(ListingEntry{to_valid_utf8(read.name), read.dir});
                continue;
            }
        }
    } catch (const std::exception& error) {
        return failed_with(error);
    }
}

void sort_listing(std::vector<ListingEntry>& entries) {
    struct Keyed {
        std::string key;
        ListingEntry entry;
    };
    // Each lower-cased key is computed once per entry rather than on every comparison.
    std::vector<Keyed> keyed;
    keyed.reserve(entries.size());
    for (auto& entry : entries) {
        auto key = unicode_lower(entry.name);
        // The entries are moved into keyed and back again, so entries is rebuilt in sorted order.
        keyed.push_back(Keyed{std::move(key), std::move(entry)});
    }
    // std::string compares its bytes as unsigned values, so this is the bytewise UTF-8 order with a
    // prefix first.
    std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
        if (a.entry.dir != b.entry.dir)
            return a.entry.dir;
        return a.key < b.key;
    });
    entries.clear();
    for (auto& item : keyed)
        entries.push_back(std::move(item.entry));
}

Result<Json> vm_list_dir(Grants& grants, const std::string& path) {
    try {
        auto granted = require_granted(grants, path);
        if (!granted)
            return std::move(granted).take_error();
        // O_NONBLOCK: a FIFO at the path must not hold the main thread in open.
        int fd = ::open(granted->c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0)
            return io_error_from_errno(errno);
        DirHandle dir(::fdopendir(fd));
        // On failure fdopendir does not take the descriptor, so it is closed here; errno is saved
        // first because close may change it.
        if (!dir) {
            int code = errno;
            ::close(fd);
            return io_error_from_errno(code);
        }
        auto entries = collect_listing([&]() -> ListingRead {
            // readdir returns null both at the end and on an error; only errno set here and
            // checked after tells them apart.
            errno = 0;
            const dirent* entry = ::readdir(dir.get());
            if (!entry) {
                if (errno == 0)
                    return ListingRead{};
                return ListingRead{ListingRead::Kind::failed, {}, false, errno};
            }
            // The name is copied into the ListingRead before the next readdir can reuse its
            // buffer.
            return ListingRead{ListingRead::Kind::entry, entry->d_name, is_folder_entry(dir.get(), *entry),
                               0};
        });
        if (!entries)
            return std::move(entries).take_error();
        sort_listing(*entries);
        Json list = Json::array();
        for (auto& entry : *entries) {
            Json item = Json::object();
            item["name"] = std::move(entry.name);
            item["dir"] = entry.dir;
            list.push_back(std::move(item));
        }
        return list;
    } catch (const std::exception& error) {
        return failed_with(error);
    }
}

void run_vm_read_file(App& app, Invocation& invocation) {
    auto& grants = app.state().get<Grants>();
    auto path = string_arg(invocation, "path");
    // A missing or wrong "path" is rejected before any file work.
    if (!path)
        invocation.resolver.reject(path.error());
    else if (invocation.takes_open_file)
        answer_file(invocation, vm_open_file(app, grants, *path));
    else
        answer_bytes(invocation, vm_read_file(app, grants, *path));
}

void run_vm_write_file(App& app, Invocation& invocation) {
    auto& grants = app.state().get<Grants>();
    answer(invocation, vm_write_file(app, grants, invocation));
}

void run_vm_stat(App& app, Invocation& invocation) {
    auto& grants = app.state().get<Grants>();
    // The lambda gives VELMARA_TRY a Result<Json> to leave early with, so an argument error and a
    // command error reach answer the same way.
    answer(invocation, [&]() -> Result<Json> {
        VELMARA_TRY(path, string_arg(invocation, "path"));
        return vm_stat(grants, *path);
    }());
}

void run_vm_list_dir(App& app, Invocation& invocation) {
    auto& grants = app.state().get<Grants>();
    answer(invocation, [&]() -> Result<Json> {
        VELMARA_TRY(path, string_arg(invocation, "path"));
        return vm_list_dir(grants, *path);
    }());
}

} // namespace velmara
