#include "platform/fail_fast.hpp"

#include <cstdio>
#include <cstdlib>
#include <unistd.h>

namespace velmara {

void fail_fast(std::string_view message) {
    // write(2) rather than stdio: the message must get out even when another thread holds the
    // stdio lock or the heap is in a bad state.
    std::string_view prefix = "velmara-desktop: ";
    (void)!::write(STDERR_FILENO, prefix.data(), prefix.size());
    (void)!::write(STDERR_FILENO, message.data(), message.size());
    (void)!::write(STDERR_FILENO, "\n", 1);
    std::abort();
}

void exit_now(int code) {
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(code);
}

} // namespace velmara
