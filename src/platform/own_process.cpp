#include "platform/own_process.hpp"

#include "common/fs.hpp"

#include <filesystem>
#include <system_error>

namespace velmara {

namespace {

// The kernel gives the arguments and the environment together at most three quarters of 8 MiB, so
// this bound cuts no real command line; it only keeps a broken /proc from feeding the reader for
// ever.
constexpr std::size_t max_command_line_bytes = 8 * 1024 * 1024;

} // namespace

std::vector<std::string> own_command_line() {
    std::vector<std::string> args;
    auto text = read_small_file("/proc/self/cmdline", max_command_line_bytes);
    if (!text)
        return args;
    std::size_t start = 0;
    while (start < text->size()) {
        std::size_t end = text->find('\0', start);
        if (end == std::string::npos)
            end = text->size();
        args.emplace_back(text->substr(start, end - start));
        start = end + 1;
    }
    return args;
}

std::string working_folder() {
    std::error_code ec;
    auto folder = std::filesystem::current_path(ec);
    return ec ? std::string() : folder.native();
}

} // namespace velmara
