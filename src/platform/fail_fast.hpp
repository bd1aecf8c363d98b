#pragma once

#include <string_view>

namespace velmara {

// Ends the whole process at once for a broken invariant (a poisoned lock, a missing state object, a
// thread that cannot start) or a start-up failure: the message goes to standard error, nothing else
// is flushed, closed or saved.
[[noreturn]] void fail_fast(std::string_view message);

// Flushes standard output and error and leaves with the code, without static destructors and
// without joining threads that may still be working.
[[noreturn]] void exit_now(int code);

} // namespace velmara
