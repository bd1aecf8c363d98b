#pragma once

// The hand-over of one control message to the hub page (the window "main") and the wait for its
// answer, which comes back through the command vm_control_reply.

#include "control/control.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace velmara {

class App;
class Window;

// The conditional script evaluated in the hub page: it calls the page's handler, or, when the page
// has none, answers vm_control_reply itself with missing set.
std::string control_handover_script(std::uint64_t id, const Json& message, const std::string& session_key);

// The error the client receives when the hub page has no handler.
Json hub_not_listening_error();

// Hands the message over and returns at once; done is called once with the hub's answer, nothing
// for an answer of null, or an error when the hub window is gone, the script could not be started
// or no answer came in time (the deadlines' timer ends the wait).
void forward_control_request(App& app, const Json& message, const std::string& session_key,
                             ReplyDeadlines* deadlines, std::function<void(ReplyChannel::Outcome)> done);

// Main thread. Delivers the hub's answer to the request waiting for that id; ids nobody waits for
// are ignored.
Result<Json> vm_control_reply(const Window& caller, Control& control, std::uint64_t id,
                              std::optional<Json> answer, bool missing);

} // namespace velmara
