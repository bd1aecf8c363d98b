#include "platform/own_process.hpp"

#include "common/fs.hpp"

#include <filesystem>
#include <system_error>

namespace velmara {

std::vector<std::string> own_command_line() {
    std::vector<std::string> args;
    auto text = read_small_file("/proc/self/cmdline", 8 * 1024 * 1024);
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
