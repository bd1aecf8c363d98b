/*
 * Assembles the application builder and computes the generated configuration on a thread with its
 * own fixed stack. The builder registers the single-instance plug-in, whose callback hands a
 * second start's files to the running instance, then the window-state plug-in, the app scheme, the
 * command dispatcher and the setup hook.
 */
#include "main/startup.hpp"

#include "files/launch.hpp"
#include "main/dispatcher.hpp"
#include "main/setup.hpp"
#include "platform/single_instance.hpp"
#include "platform/window_state.hpp"
#include "protocol/site.hpp"
#include "shell/generated_config.hpp"
#include "shell/window_labels.hpp"

#include <cstring>
#include <pthread.h>

namespace velmara {

namespace {

void* run_work(void* argument) {
    (*static_cast<const std::function<void()>*>(argument))();
    return nullptr;
}

} // namespace

Status run_on_thread_with_stack(std::size_t stack_size, const std::function<void()>& work) {
    pthread_attr_t attributes;
    if (int rc = pthread_attr_init(&attributes); rc != 0)
        return make_error(std::strerror(rc));
    // If the stack size is refused, no thread is created and this call's error text is returned.
    int rc = pthread_attr_setstacksize(&attributes, stack_size);
    pthread_t thread{};
    if (rc == 0)
        rc = pthread_create(&thread, &attributes, run_work, const_cast<std::function<void()>*>(&work));
    // The attributes are destroyed on every path once creation has been tried.
    pthread_attr_destroy(&attributes);
    if (rc != 0)
        return make_error(std::strerror(rc));
    // Waiting here keeps `work`, and anything it captures by reference, alive until the thread
    // ends.
    pthread_join(thread, nullptr);
    return {};
}

GeneratedConfig build_generated_config() {
    GeneratedConfig config;
    auto files = embedded_files();
    auto status =
        run_on_thread_with_stack(config_thread_stack, [&] { config = generated_context(std::move(files)); });
    if (!status)
        fail_fast("unable to create thread with 8MiB stack: " + status.error().text());
    return config;
}

void forward_launch_files(App& app, const std::vector<std::string>& args, const std::string& cwd) {
    deliver_open_files(app.state().get<Launch>(), app, launch_paths_of_args(args, cwd));
    if (auto main = app.window(main_window_label)) {
        (void)main->unminimize();
        (void)main->focus();
    }
}

AppBuilder make_shell_builder() {
    AppBuilder builder;
    builder.plugin(std::make_unique<SingleInstance>(
        std::string(application_identifier), [](App& app, std::vector<std::string> args, std::string cwd) {
            forward_launch_files(app, args, cwd);
        }));
    builder.plugin(std::make_unique<WindowState>(main_window_state_filter, state_flag::all));
    builder.register_uri_scheme_async(std::string(app_scheme), site_scheme_handler());
    builder.invoke_handler(dispatch_command);
    builder.setup(setup_shell);
    return builder;
}

} // namespace velmara
