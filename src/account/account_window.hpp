#pragma once

// The shell's own sign-in window, showing the built-in sign-in page.

#include "account/account.hpp"
#include "platform/app.hpp"
#include "platform/result.hpp"

namespace velmara {

inline constexpr std::string_view account_window_label = "account";

// The window's description: the page, both scripts, 460 by 520, fixed size, centred, owned by the
// main window when there is one, and none of the factory's handlers.
WindowSpec account_window_spec(App& app, const Account& account);

// Focuses the sign-in window, or builds it; answers null. Main thread.
Result<Json> vm_account_window(App& app, Account& account);

} // namespace velmara
