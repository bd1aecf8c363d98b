#include "control/control_commands.hpp"

#include "control/control.hpp"
#include "control/handover.hpp"
#include "shell/answer.hpp"
#include "shell/command_args.hpp"
#include "windows/suite.hpp"

namespace velmara {

namespace {

// Takes a parameter or answers the invocation with the framework's text and leaves the body.
#define TAKE(var, expr)                                                                                      \
    auto var = (expr);                                                                                       \
    if (!var) {                                                                                              \
        invocation.resolver.reject(var.error());                                                             \
        return;                                                                                              \
    }

Suite& suite_of(App& app) {
    return app.state().get<Suite>();
}
Control& control_of(App& app) {
    return app.state().get<Control>();
}

} // namespace

void run_vm_control_start(App& app, Invocation& invocation) {
    answer(invocation, vm_control_start(app, *invocation.window, suite_of(app), control_of(app)));
}

void run_vm_control_stop(App& app, Invocation& invocation) {
    answer(invocation, vm_control_stop(*invocation.window, suite_of(app), control_of(app)));
}

void run_vm_control_server(App& app, Invocation& invocation) {
    answer(invocation, vm_control_server(*invocation.window, suite_of(app), control_of(app)));
}

void run_vm_control_new_token(App& app, Invocation& invocation) {
    answer(invocation, vm_control_new_token(*invocation.window, suite_of(app), control_of(app)));
}

void run_vm_control_drop_session(App& app, Invocation& invocation) {
    Suite& suite = suite_of(app);
    Control& control = control_of(app);
    TAKE(id, string_arg(invocation, "id"));
    answer(invocation, vm_control_drop_session(*invocation.window, suite, control, *id));
}

void run_vm_control_reply(App& app, Invocation& invocation) {
    Control& control = control_of(app);
    TAKE(id, u64_arg(invocation, "id"));
    TAKE(given, optional_arg(invocation, "answer"));
    TAKE(missing_arg, optional_arg(invocation, "missing"));
    bool missing = false;
    if (const Json* value = *missing_arg) {
        if (!value->is_boolean()) {
            invocation.resolver.reject(invalid_args_prefix("missing", invocation.command) +
                                       invalid_type_text(*value, "a boolean"));
            return;
        }
        missing = value->get<bool>();
    }
    std::optional<Json> reply_value;
    if (const Json* value = *given)
        reply_value = *value;
    answer(invocation, vm_control_reply(*invocation.window, control, *id, std::move(reply_value), missing));
}

#undef TAKE

} // namespace velmara
