#include "common/fs.hpp"

#include "common/os_error.hpp"

#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <new>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace velmara {

Error io_error_from_errno(int code) {
    return Error{error_kind_of_errno(code), os_error_text(code), code};
}

namespace {

using FileDescriptor = OwnedFd;

Error not_a_regular_file() {
    return make_error(ErrorKind::io, "not a regular file");
}

std::string nanoseconds_now() {
    auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    if (since_epoch.count() < 0)
        return "0";
    auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count() % 1000000000;
    return std::to_string(nanos);
}

constexpr std::string_view temporary_marker = ".vm-";
constexpr std::string_view temporary_end = ".tmp";

// "." + name + ".vm-" + pid + "-" + nanoseconds + ".tmp", the name shortened to keep the whole
// within the file system's 255 bytes.
std::string temporary_name(std::string name, std::string_view pid, std::string_view nanos) {
    std::string suffix = std::string(temporary_marker) + std::string(pid) + "-" + std::string(nanos) +
                         std::string(temporary_end);
    // A long name would push the temporary one past the file system's 255-byte limit, and then the
    // target could never be written: shorten the name part, never the unique suffix.
    constexpr std::size_t name_max = 255;
    if (1 + name.size() + suffix.size() > name_max) {
        name.resize(name_max - 1 - suffix.size());
        // Do not leave half of a UTF-8 sequence at the cut.
        while (!name.empty() && (static_cast<unsigned char>(name.back()) & 0xC0) == 0x80)
            name.pop_back();
        if (!name.empty() && (static_cast<unsigned char>(name.back()) & 0x80))
            name.pop_back();
    }
    return "." + name + suffix;
}

// Decimal digits as std::to_string writes them: no sign, no leading zero.
bool is_plain_number(std::string_view text, std::size_t max_digits) {
    if (text.empty() || text.size() > max_digits || (text.size() > 1 && text.front() == '0'))
        return false;
    for (char c : text)
        if (c < '0' || c > '9')
            return false;
    return true;
}

struct TemporaryName {
    // As the name holds it: shortened when the target's name is long.
    std::string target;
    std::string pid_text;
    std::string nanos;
    pid_t pid = 0;
};

// The target's name and the writer's pid of a name that temporary_name() made, exactly; nothing
// for any other name.
std::optional<TemporaryName> parse_temporary_name(std::string_view entry) {
    if (entry.size() < 1 + temporary_end.size() || entry.front() != '.' || !entry.ends_with(temporary_end))
        return std::nullopt;
    std::string_view body = entry.substr(1, entry.size() - 1 - temporary_end.size());
    auto dash = body.rfind('-');
    if (dash == std::string_view::npos)
        return std::nullopt;
    std::string_view nanos = body.substr(dash + 1);
    std::string_view rest = body.substr(0, dash);
    auto marker = rest.rfind(temporary_marker);
    if (marker == std::string_view::npos || marker == 0)
        return std::nullopt;
    std::string_view pid_text = rest.substr(marker + temporary_marker.size());
    if (!is_plain_number(nanos, 9) || !is_plain_number(pid_text, 10))
        return std::nullopt;
    long long pid = std::stoll(std::string(pid_text));
    if (pid <= 0 || pid > INT_MAX)
        return std::nullopt;
    std::string target(rest.substr(0, marker));
    if (temporary_name(target, pid_text, nanos) != entry)
        return std::nullopt;
    return TemporaryName{std::move(target), std::string(pid_text), std::string(nanos),
                         static_cast<pid_t>(pid)};
}

bool is_running(pid_t pid) {
    if (pid == ::getpid())
        return true;
    // A process of another user answers EPERM: it runs.
    return ::kill(pid, 0) == 0 || errno != ESRCH;
}

// Removes the entry when it is still a plain file of this user that no writer holds locked. The
// lock covers a writer the pid cannot tell about (one in another pid namespace).
bool remove_abandoned(int folder, const char* name) {
    struct stat seen {};
    if (::fstatat(folder, name, &seen, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(seen.st_mode) ||
        seen.st_uid != ::geteuid())
        return false;
    FileDescriptor file(::openat(folder, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat opened {};
    if (file.get() < 0 || ::fstat(file.get(), &opened) != 0 || opened.st_ino != seen.st_ino ||
        opened.st_dev != seen.st_dev)
        return false;
    if (::flock(file.get(), LOCK_EX | LOCK_NB) != 0)
        return false;
    return ::unlinkat(folder, name, 0) == 0;
}

} // namespace

std::string temporary_name_for(const std::filesystem::path& target) {
    return temporary_name(target.filename().string(), std::to_string(::getpid()), nanoseconds_now());
}

std::size_t remove_stale_temporaries(const std::filesystem::path& folder,
                                     std::optional<std::string_view> target_name) {
    int folder_fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder_fd < 0)
        return 0;
    DIR* listing = ::fdopendir(folder_fd);
    if (!listing) {
        ::close(folder_fd);
        return 0;
    }
    std::vector<std::string> abandoned;
    while (const dirent* entry = ::readdir(listing)) {
        std::string_view name = entry->d_name;
        auto parsed = parse_temporary_name(name);
        if (!parsed)
            continue;
        // Made again from the target's own name, so a long name matches in its shortened form.
        if (target_name && temporary_name(std::string(*target_name), parsed->pid_text, parsed->nanos) != name)
            continue;
        abandoned.emplace_back(name);
    }
    std::size_t removed = 0;
    for (const auto& name : abandoned) {
        auto parsed = parse_temporary_name(name);
        if (parsed && !is_running(parsed->pid) && remove_abandoned(::dirfd(listing), name.c_str()))
            ++removed;
    }
    ::closedir(listing);
    return removed;
}

Status write_all(int fd, std::span<const std::uint8_t> bytes) {
    std::size_t written = 0;
    while (written < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return io_error_from_errno(errno);
        }
        written += static_cast<std::size_t>(n);
    }
    return {};
}

Status write_file_atomically(const std::filesystem::path& target, std::span<const std::uint8_t> bytes,
                             const AtomicWriteOptions& options) {
    return write_file_atomically(
        target, [bytes](int fd) { return write_all(fd, bytes); }, options);
}

Status write_file_atomically(const std::filesystem::path& target, const FileFiller& fill,
                             const AtomicWriteOptions& options) {
    auto folder = target.parent_path();
    if (folder.empty())
        folder = ".";
    if (options.create_folders) {
        std::error_code ec;
        std::filesystem::create_directories(folder, ec);
    }
    // A writer killed halfway leaves its temporary file, which may be as large as the target.
    remove_stale_temporaries(folder, target.filename().native());

    mode_t mode = static_cast<mode_t>(options.mode);
    struct stat existing {};
    bool keep_mode = ::stat(target.c_str(), &existing) == 0 && S_ISREG(existing.st_mode);
    if (keep_mode)
        mode = existing.st_mode & 07777;

    // A clash with another writer's (or a planted) name takes a new name instead of replacing it.
    std::filesystem::path temporary;
    FileDescriptor fd;
    for (int attempt = 0; attempt < 16; ++attempt) {
        temporary = folder / temporary_name_for(target);
        fd.reset(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
        if (fd.get() >= 0 || errno != EEXIST)
            break;
    }
    if (fd.get() < 0)
        return io_error_from_errno(errno);
    // Held until the rename, so that no other process takes the file for an abandoned one.
    (void)::flock(fd.get(), LOCK_EX | LOCK_NB);
    FileDescriptor held(::dup(fd.get()));

    auto fail = [&](int code) -> Status {
        fd.reset();
        ::unlink(temporary.c_str());
        return io_error_from_errno(code);
    };

    if (keep_mode)
        ::fchmod(fd.get(), mode);
    if (auto filled = fill(fd.get()); !filled) {
        fd.reset();
        ::unlink(temporary.c_str());
        return filled;
    }
    if (::fsync(fd.get()) != 0)
        return fail(errno);
    if (::close(fd.release()) != 0) {
        int code = errno;
        ::unlink(temporary.c_str());
        return io_error_from_errno(code);
    }
    if (options.before_rename && !options.before_rename()) {
        ::unlink(temporary.c_str());
        return make_error(ErrorKind::io, "interrupted");
    }
    if (::rename(temporary.c_str(), target.c_str()) != 0) {
        int code = errno;
        ::unlink(temporary.c_str());
        return io_error_from_errno(code);
    }
    // The rename is durable only once the folder's entry is on the disk too.
    FileDescriptor dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() >= 0)
        ::fsync(dir.get());
    return {};
}

Result<OpenedRegularFile> open_regular_file(const std::filesystem::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0)
        return io_error_from_errno(errno);
    if (S_ISDIR(info.st_mode))
        return io_error_from_errno(EISDIR);
    if (!S_ISREG(info.st_mode))
        return not_a_regular_file();
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (fd.get() < 0)
        return io_error_from_errno(errno);
    // The path may have been replaced since the stat; check what was opened.
    if (::fstat(fd.get(), &info) != 0)
        return io_error_from_errno(errno);
    if (!S_ISREG(info.st_mode))
        return S_ISDIR(info.st_mode) ? io_error_from_errno(EISDIR) : not_a_regular_file();
    return OpenedRegularFile{std::move(fd), static_cast<std::uint64_t>(info.st_size)};
}

Result<Bytes> read_regular_file(const std::filesystem::path& path) {
    auto opened = open_regular_file(path);
    if (!opened)
        return std::move(opened).take_error();
    auto& [fd, size] = *opened;
    Bytes bytes;
    try {
        bytes.resize(static_cast<std::size_t>(size));
    } catch (const std::bad_alloc&) {
        return io_error_from_errno(ENOMEM);
    } catch (const std::length_error&) {
        return io_error_from_errno(ENOMEM);
    }
    std::size_t filled = 0;
    while (true) {
        if (filled == bytes.size()) {
            // The file may have grown since the stat; keep reading in pieces.
            try {
                bytes.resize(bytes.size() + 64 * 1024);
            } catch (const std::bad_alloc&) {
                return io_error_from_errno(ENOMEM);
            }
        }
        ssize_t n = ::read(fd.get(), bytes.data() + filled, bytes.size() - filled);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return io_error_from_errno(errno);
        }
        if (n == 0)
            break;
        filled += static_cast<std::size_t>(n);
    }
    bytes.resize(filled);
    return bytes;
}

std::optional<std::string> read_small_file(const std::filesystem::path& path, std::size_t limit) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0 || static_cast<std::uintmax_t>(info.st_size) > limit)
        return std::nullopt;
    auto bytes = read_regular_file(path);
    if (!bytes || bytes->size() > limit)
        return std::nullopt;
    return std::string(bytes->begin(), bytes->end());
}

} // namespace velmara
