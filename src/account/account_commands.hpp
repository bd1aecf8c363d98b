#pragma once

// The dispatcher's bodies of the account and cloud commands: each takes its parameters from the
// invocation (the application, then the Account state, then the raw request) and answers.

#include "platform/app.hpp"
#include "platform/invoke.hpp"

namespace velmara {

// Tasks.
void run_vm_account_status(App& app, Invocation& invocation);
void run_vm_account_cancel(App& app, Invocation& invocation);
void run_vm_account_sign_in(App& app, Invocation& invocation);
void run_vm_account_sign_out(App& app, Invocation& invocation);
void run_vm_account_open_device(App& app, Invocation& invocation);
void run_vm_cloud_request(App& app, Invocation& invocation);

// Main thread.
void run_vm_account_window(App& app, Invocation& invocation);

} // namespace velmara
