#pragma once

// Random bytes for keys and tokens, and comparing a presented secret with the real one.

#include <cstddef>
#include <string_view>

namespace velmara {

// Fills the bytes from the system's random source; a source that fails ends the process, since no
// key may be made without it.
void fill_random(unsigned char* data, std::size_t size);

// Whether the texts are equal, in a time that depends on their lengths only, so that a wrong guess
// tells nothing of where it went wrong.
bool constant_time_equals(std::string_view a, std::string_view b);

} // namespace velmara
