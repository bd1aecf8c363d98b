/*
 * Fills a buffer from getrandom, and compares secrets by OR-ing the XOR of every byte pair into
 * one accumulator, so no early exit shows where two equal-length texts differ.
 */
#include "common/secret.hpp"

#include "platform/fail_fast.hpp"

#include <cerrno>
#include <sys/random.h>

namespace velmara {

void fill_random(unsigned char* data, std::size_t size) {
    std::size_t filled = 0;
    // getrandom may write fewer bytes than asked for, so the loop resumes at the offset already
    // reached; an interruption by a signal (EINTR) simply retries.
    while (filled < size) {
        ssize_t n = ::getrandom(data + filled, size - filled, 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            fail_fast("the system's random source failed");
        }
        filled += static_cast<std::size_t>(n);
    }
}

bool constant_time_equals(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    unsigned char diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i)
        diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

} // namespace velmara
