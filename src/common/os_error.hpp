#pragma once

// The text of an operating-system error, the same in the UI process and in the web extension:
// the system's message for the code without trailing white space, then " (os error <code>)".
// Pages receive it, so its form stays fixed. Header-only, as the web extension links no core.

#include <cstring>
#include <string>

namespace velmara {

inline std::string os_error_text(int code) {
    std::string message = std::strerror(code);
    while (!message.empty() && (message.back() == ' ' || message.back() == '\n' || message.back() == '\r'))
        message.pop_back();
    return message + " (os error " + std::to_string(code) + ")";
}

} // namespace velmara
