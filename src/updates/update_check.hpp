#pragma once

// The update check: asked for by a page or run once in the background after start. It finds a
// newer version on the feed, asks the person before anything is installed, and hands over to the
// installer. Only one check runs at a time.

#include "platform/app.hpp"
#include "platform/dialogs.hpp"

#include <chrono>
#include <string>
#include <string_view>

namespace velmara {

// How a check ended that did not fail. Each but the last is a text a page's check resolves with.
enum class CheckEnd {
    off,
    busy,
    current,
    declined,
    // The installer was started and the process told to leave; seen only when the exit is replaced.
    installing,
};

// "off", "busy", "current" or "declined"; nothing for installing.
std::string_view check_end_text(CheckEnd end);

// The ending, or the error: "bad feed address", the updater's set-up failure, or one of the network
// or install kind.
using CheckOutcome = Result<CheckEnd>;

inline constexpr std::chrono::seconds background_check_delay{30};

// Any thread but the main one (it waits for the person's answer on the blocking pool). An
// interactive check also says when there is nothing newer; otherwise both kinds behave alike.
CheckOutcome check_for_update(App& app, bool interactive);

// The body of the background task the setup hook starts when automatic updates are on: waits
// on the blocking pool, then checks once and drops the outcome.
void background_update_check(App& app, std::chrono::nanoseconds delay = background_check_delay);

// The command body of vm_updates_check, run as a task: resolves with the result text or rejects
// with the error text.
void run_vm_updates_check(App& app, Invocation& invocation);

// The two dialogs, with the product name and the running (and offered) version.
MessageDialogSpec no_update_dialog(std::string_view product, std::string_view running);
MessageDialogSpec update_question(std::string_view product, std::string_view offered,
                                  std::string_view running);

} // namespace velmara
