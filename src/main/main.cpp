// The program's entry point: build the application on GTK/WebKitGTK, run its loop, leave.

#include "main/startup.hpp"
#include "platform/fail_fast.hpp"
#include "platform/gtk/gtk_app.hpp"
#include "platform/gtk/secret_store.hpp"
#include "platform/single_instance.hpp"
#include "shell/generated_config.hpp"

int main() {
    using namespace velmara;
    // A second start hands over before the display is opened: it needs none, and one started
    // without a display must still reach the running instance.
    if (hand_over_to_running_instance(std::string(application_identifier)))
        exit_now(0);
    auto builder = make_shell_builder();
    builder.credential_store(gtk::make_secret_service_store());
    auto config = build_generated_config();
    auto app = gtk::build_gtk_app(std::move(builder), std::move(config));
    if (!app)
        fail_fast("Velmara desktop shell failed to start: " + app.error().text());
    int code = (*app)->run();
    // Nothing of the program runs after the loop: threads still working end with the process.
    exit_now(code);
}
