/*
 * Turns the control commands of an invocation into calls to the vm_control_* functions. Each one
 * takes Suite and Control from the application state and passes the Result to answer. The commands
 * that read arguments do so inside a lambda, so a bad argument becomes the answer in the same way
 * as a failed operation.
 */
#include "control/control_commands.hpp"

#include "control/control.hpp"
#include "control/handover.hpp"
#include "shell/answer.hpp"
#include "shell/command_args.hpp"
#include "windows/suite.hpp"

namespace velmara {

namespace {

// Both lookups go through app.state().get, so each command acts on the one Suite and Control the
// application holds.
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
    answer(invocation, [&]() -> Result<Json> {
        VELMARA_TRY(id, string_arg(invocation, "id"));
        return vm_control_drop_session(*invocation.window, suite, control, *id);
    }());
}

void run_vm_control_reply(App& app, Invocation& invocation) {
    Control& control = control_of(app);
    answer(invocation, [&]() -> Result<Json> {
        VELMARA_TRY(id, u64_arg(invocation, "id"));
        VELMARA_TRY(given, optional_arg(invocation, "answer"));
        VELMARA_TRY(missing_arg, optional_arg(invocation, "missing"));
        bool missing = false;
        // missing is optional; when given it must be a boolean, and any other type is answered
        // with an invalid-arguments error naming the command.
        if (const Json* value = *missing_arg) {
            if (!value->is_boolean())
                return make_error(invalid_args_prefix("missing", invocation.command) +
                                  invalid_type_text(*value, "a boolean"));
            missing = value->get<bool>();
        }
        // The page's answer moves on to the waiting request: the arguments are this command's own.
        std::optional<Json> reply_value;
        // The answer is moved out of the payload, not copied, since the payload belongs to this
        // command alone. A present answer that is JSON null still gives a value, and nothing is
        // moved when the payload is not JSON.
        if (*given)
            if (auto* args = std::get_if<Json>(&invocation.payload))
                reply_value = std::move((*args)["answer"]);
        return vm_control_reply(*invocation.window, control, *id, std::move(reply_value), missing);
    }());
}

} // namespace velmara
