#pragma once

// Calls into the application's handlers from toolkit callbacks. An exception must not unwind
// through GLib's C frames, and a handler that throws has broken the rule that failures are values,
// so it ends the process with a message instead.

#include "platform/fail_fast.hpp"

#include <exception>
#include <string>
#include <string_view>
#include <utility>

namespace velmara::gtk {

template <typename F> decltype(auto) guarded(std::string_view what, F&& call) {
    try {
        return std::forward<F>(call)();
    } catch (const std::exception& e) {
        fail_fast(std::string(what) + " threw: " + e.what());
    } catch (...) {
        fail_fast(std::string(what) + " threw");
    }
}

} // namespace velmara::gtk
