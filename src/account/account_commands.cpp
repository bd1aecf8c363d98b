/*
 * Adapts the account and cloud operations to the dispatcher. Each runner finds the Account in the
 * application state, calls the matching vm_ operation and writes its result to the invocation.
 * Status results are turned into JSON here. The cloud request answers its packed bytes through
 * answer_bytes instead of JSON.
 */
#include "account/account_commands.hpp"

#include "account/account.hpp"
#include "account/account_window.hpp"
#include "account/cloud.hpp"
#include "account/sign_in.hpp"
#include "shell/answer.hpp"

namespace velmara {

namespace {

Account& account_of(App& app) {
    return app.state().get<Account>();
}

// The sign-in returns a Result, so its failure is passed on as the answer's error and only a
// success is converted. The other status runners convert a bare status directly.
Result<Json> status_answer(const Result<AccountStatus>& status) {
    if (!status)
        return status.error();
    return account_status_json(*status);
}

} // namespace

void run_vm_account_status(App& app, Invocation& invocation) {
    answer(invocation, account_status_json(vm_account_status(app, account_of(app))));
}

void run_vm_account_cancel(App& app, Invocation& invocation) {
    answer(invocation, account_status_json(vm_account_cancel(app, account_of(app))));
}

void run_vm_account_sign_in(App& app, Invocation& invocation) {
    answer(invocation, status_answer(vm_account_sign_in(app, account_of(app))));
}

void run_vm_account_sign_out(App& app, Invocation& invocation) {
    answer(invocation, account_status_json(vm_account_sign_out(app, account_of(app))));
}

void run_vm_account_open_device(App& app, Invocation& invocation) {
    answer(invocation, vm_account_open_device(app, account_of(app)));
}

void run_vm_cloud_request(App& app, Invocation& invocation) {
    auto& account = account_of(app);
    answer_bytes(invocation, vm_cloud_request(app, account, invocation));
}

void run_vm_account_window(App& app, Invocation& invocation) {
    answer(invocation, vm_account_window(app, account_of(app)));
}

} // namespace velmara
