#pragma once

// The dispatcher's bodies of the control commands: each takes its parameters from the invocation
// in the command table's order and answers. All run on the main thread; vm_control_drop_session
// is run inline.

#include "platform/app.hpp"
#include "platform/invoke.hpp"

namespace velmara {

void run_vm_control_start(App& app, Invocation& invocation);
void run_vm_control_stop(App& app, Invocation& invocation);
void run_vm_control_server(App& app, Invocation& invocation);
void run_vm_control_new_token(App& app, Invocation& invocation);
void run_vm_control_drop_session(App& app, Invocation& invocation);
void run_vm_control_reply(App& app, Invocation& invocation);

} // namespace velmara
