#include "common/fs.hpp"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <sys/stat.h>
#include <unistd.h>

namespace velmara {

IoError io_error_from_errno(int code) {
    std::string message = std::strerror(code);
    while (!message.empty() && (message.back() == ' ' || message.back() == '\n' || message.back() == '\r'))
        message.pop_back();
    return IoError{code, message + " (os error " + std::to_string(code) + ")"};
}

namespace {

using FileDescriptor = OwnedFd;

std::string nanoseconds_now() {
    auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    if (since_epoch.count() < 0)
        return "0";
    auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count() % 1000000000;
    return std::to_string(nanos);
}

} // namespace

std::string temporary_name_for(const std::filesystem::path& target) {
    std::string suffix = ".vm-" + std::to_string(::getpid()) + "-" + nanoseconds_now() + ".tmp";
    std::string name = target.filename().string();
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

std::optional<IoError> write_all(int fd, std::span<const std::uint8_t> bytes) {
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
    return std::nullopt;
}

std::optional<IoError> write_file_atomically(const std::filesystem::path& target,
                                             std::span<const std::uint8_t> bytes,
                                             const AtomicWriteOptions& options) {
    return write_file_atomically(
        target, [bytes](int fd) { return write_all(fd, bytes); }, options);
}

std::optional<IoError> write_file_atomically(const std::filesystem::path& target, const FileFiller& fill,
                                             const AtomicWriteOptions& options) {
    auto folder = target.parent_path();
    if (folder.empty())
        folder = ".";
    if (options.create_folders) {
        std::error_code ec;
        std::filesystem::create_directories(folder, ec);
    }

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

    auto fail = [&](int code) -> std::optional<IoError> {
        fd.reset();
        ::unlink(temporary.c_str());
        return io_error_from_errno(code);
    };

    if (keep_mode)
        ::fchmod(fd.get(), mode);
    if (auto error = fill(fd.get())) {
        fd.reset();
        ::unlink(temporary.c_str());
        return error;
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
        return IoError{0, "interrupted"};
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
    return std::nullopt;
}

IoResult<OpenedRegularFile> open_regular_file(const std::filesystem::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0)
        return io_error_from_errno(errno);
    if (S_ISDIR(info.st_mode))
        return io_error_from_errno(EISDIR);
    if (!S_ISREG(info.st_mode))
        return IoError{0, "not a regular file"};
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (fd.get() < 0)
        return io_error_from_errno(errno);
    // The path may have been replaced since the stat; check what was opened.
    if (::fstat(fd.get(), &info) != 0)
        return io_error_from_errno(errno);
    if (!S_ISREG(info.st_mode))
        return S_ISDIR(info.st_mode) ? io_error_from_errno(EISDIR) : IoError{0, "not a regular file"};
    return OpenedRegularFile{std::move(fd), static_cast<std::uint64_t>(info.st_size)};
}

IoResult<Bytes> read_regular_file(const std::filesystem::path& path) {
    auto opened = open_regular_file(path);
    if (auto* error = std::get_if<IoError>(&opened))
        return std::move(*error);
    auto& [fd, size] = std::get<OpenedRegularFile>(opened);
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
    auto result = read_regular_file(path);
    auto* bytes = std::get_if<Bytes>(&result);
    if (!bytes || bytes->size() > limit)
        return std::nullopt;
    return std::string(bytes->begin(), bytes->end());
}

} // namespace velmara
