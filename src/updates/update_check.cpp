#include "updates/update_check.hpp"

#include "platform/fail_fast.hpp"
#include "platform/single_instance.hpp"
#include "updates/http_fetch.hpp"
#include "updates/updater.hpp"
#include "updates/updates.hpp"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace velmara {

namespace {

// A one-shot channel for the person's yes or no. The dialog's callback holds the only sender;
// when the callback is dropped without being called (the dialog could not be shown), the sender
// goes with it and closes the channel, which the waiting check reads as "Not now".
class AnswerChannel {
  public:
    void send(bool yes) {
        std::lock_guard lock(m_mutex);
        if (!m_closed)
            m_answer = yes;
        m_closed = true;
        m_ready.notify_all();
    }
    void close() {
        std::lock_guard lock(m_mutex);
        m_closed = true;
        m_ready.notify_all();
    }
    bool receive() {
        std::unique_lock lock(m_mutex);
        m_ready.wait(lock, [this] { return m_closed; });
        return m_answer.value_or(false);
    }

  private:
    std::mutex m_mutex;
    std::condition_variable m_ready;
    std::optional<bool> m_answer;
    bool m_closed = false;
};

class AnswerSender {
  public:
    explicit AnswerSender(std::shared_ptr<AnswerChannel> channel) : m_channel(std::move(channel)) {}
    AnswerSender(const AnswerSender&) = delete;
    AnswerSender& operator=(const AnswerSender&) = delete;
    ~AnswerSender() { m_channel->close(); }
    void send(bool yes) { m_channel->send(yes); }

  private:
    std::shared_ptr<AnswerChannel> m_channel;
};

bool ask(App& app, MessageDialogSpec question) {
    auto channel = std::make_shared<AnswerChannel>();
    {
        auto sender = std::make_shared<AnswerSender>(channel);
        app.dialogs().message(std::move(question), [sender](bool yes) { sender->send(yes); });
    }
    try {
        return app.tasks().run_blocking([channel] { return channel->receive(); });
    } catch (...) {
        return false;
    }
}

// A check that has set the busy flag: the feed address must be absolute, the updater must accept
// the key, the feed must answer, a newer release must exist (else "current"), the person must say
// yes (else "declined"), and its package must download, verify and start installing. Every ending
// clears the flag, but a started installation, which leaves with the flag still set.
CheckOutcome run_check(App& app, Updates& updates, const UpdateConfig& config, bool interactive) {
    auto finish = [&updates](CheckOutcome outcome) {
        updates.clear_busy();
        return outcome;
    };
    if (!is_absolute_url(config.endpoint))
        return finish(make_error("bad feed address"));

    const auto& generated = app.config();
    const SemVer& running = generated.package.version;
    auto updater = Updater::create(config.pubkey, config.endpoint, running, updates.updater_options());
    if (!updater)
        return finish(std::move(updater).take_error());

    auto checked = updater->check();
    if (!checked)
        return finish(make_error(ErrorKind::network, checked.error().text()));
    if (!checked->has_value()) {
        if (interactive)
            app.dialogs().message(no_update_dialog(generated.product_name, running.to_string()), [](bool) {});
        return finish(CheckEnd::current);
    }
    const Release& release = **checked;

    if (!ask(app, update_question(generated.product_name, release.version.to_string(), running.to_string())))
        return finish(CheckEnd::declined);

    // The installer may start the new version at once; it must find the single-instance lock free.
    auto installed = updater->download_and_install(release, [&app] {
        if (auto* single = app.plugin<SingleInstance>())
            single->release();
    });
    if (!installed)
        return finish(make_error(ErrorKind::install, installed.error().text()));

    if (const auto& exit_process = updates.updater_options().exit_process)
        exit_process(0);
    else
        exit_now(0);
    return CheckEnd::installing;
}

} // namespace

std::string_view check_end_text(CheckEnd end) {
    switch (end) {
    case CheckEnd::off:
        return "off";
    case CheckEnd::busy:
        return "busy";
    case CheckEnd::current:
        return "current";
    case CheckEnd::declined:
        return "declined";
    case CheckEnd::installing:
        break;
    }
    return {};
}

MessageDialogSpec no_update_dialog(std::string_view product, std::string_view running) {
    MessageDialogSpec spec;
    spec.title = "No update";
    spec.text = std::string(product) + " " + std::string(running) + " is the newest version.";
    return spec;
}

MessageDialogSpec update_question(std::string_view product, std::string_view offered,
                                  std::string_view running) {
    MessageDialogSpec spec;
    spec.title = "Update available";
    spec.text = std::string(product) + " " + std::string(offered) + " is available (you have " +
                std::string(running) + ").\n\nInstall it now? " + std::string(product) +
                " closes and opens again; save your work first.";
    spec.yes_label = "Install now";
    spec.no_label = "Not now";
    return spec;
}

CheckOutcome check_for_update(App& app, bool interactive) {
    auto& updates = app.state().get<Updates>();
    if (!updates.config())
        return CheckEnd::off;
    if (!updates.try_begin_check())
        return CheckEnd::busy;
    try {
        UpdateConfig config = *updates.config();
        return run_check(app, updates, config, interactive);
    } catch (...) {
        // Out of memory or a thread that could not start: the check is over, and the next may try.
        updates.clear_busy();
        return make_error("the update check failed");
    }
}

void background_update_check(App& app, std::chrono::nanoseconds delay) {
    try {
        app.tasks().run_blocking([delay] { std::this_thread::sleep_for(delay); });
    } catch (...) {
        // Whatever became of the wait, the one check still runs.
    }
    (void)check_for_update(app, false);
}

void run_vm_updates_check(App& app, Invocation& invocation) {
    auto outcome = check_for_update(app, true);
    if (!outcome)
        invocation.resolver.reject(outcome.error());
    else if (*outcome != CheckEnd::installing)
        invocation.resolver.resolve(Json(std::string(check_end_text(*outcome))));
    // While installing the process is leaving; the page's call is not settled.
}

} // namespace velmara
