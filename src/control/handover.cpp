#include "control/handover.hpp"

#include "control/control_request.hpp"
#include "platform/app.hpp"
#include "shell/window_labels.hpp"

#include <vector>

namespace velmara {

namespace {

// Takes the request's entry out of the reply map, when it is still there.
std::shared_ptr<ReplyChannel> take_reply_entry(Control& control, std::uint64_t id) {
    std::lock_guard lock(control.replies_mutex);
    auto entry = control.replies.find(id);
    if (entry == control.replies.end())
        return nullptr;
    auto channel = std::move(entry->second.channel);
    control.replies.erase(entry);
    return channel;
}

void sweep_late_replies(Control& control, ReplyDeadlines* deadlines);

// Under the reply map's lock: a sweep is due by the deadline.
void sweep_by(Control& control, ReplyDeadlines* deadlines, std::chrono::steady_clock::time_point deadline) {
    if (deadlines->sweep_at && *deadlines->sweep_at <= deadline)
        return;
    deadlines->sweep_at = deadline;
    deadlines->timer.at(deadline, [&control, deadlines] { sweep_late_replies(control, deadlines); });
}

// On the timer's thread. The waits are ended outside the lock, and last: ending the last one of a
// stopped server lets the server, and these deadlines with it, go.
void sweep_late_replies(Control& control, ReplyDeadlines* deadlines) {
    std::vector<std::shared_ptr<ReplyChannel>> late;
    {
        std::lock_guard lock(control.replies_mutex);
        deadlines->sweep_at.reset();
        const auto now = std::chrono::steady_clock::now();
        std::optional<std::chrono::steady_clock::time_point> next;
        for (auto entry = control.replies.begin(); entry != control.replies.end();) {
            if (entry->second.deadline <= now) {
                late.push_back(std::move(entry->second.channel));
                entry = control.replies.erase(entry);
                continue;
            }
            if (!next || entry->second.deadline < *next)
                next = entry->second.deadline;
            ++entry;
        }
        if (next)
            sweep_by(control, deadlines, *next);
    }
    for (auto& channel : late)
        channel->fail("the hub did not answer in time");
}

} // namespace

std::string control_handover_script(std::uint64_t id, const Json& message, const std::string& session_key) {
    const std::string id_text = std::to_string(id);
    // The message goes in as JSON text for the page to parse: written as a script literal, a member
    // named "__proto__" would set the object's prototype instead of becoming a member.
    const std::string text = compact_json_in_byte_order(message);
    std::string script;
    script.reserve(text.size() * 2 + session_key.size() + 160);
    script += "window.__vmDesktopControl?window.__vmDesktopControl(";
    script += id_text;
    script += ",JSON.parse(";
    append_json_string(script, text);
    script += "),{id:";
    append_json_string(script, session_key);
    script += "}):window.__vmIpc.invoke('vm_control_reply',{id:";
    script += id_text;
    script += ",answer:null,missing:true})";
    return script;
}

Json hub_not_listening_error() {
    return jsonrpc_error(nullptr, -32603, "Kestrum's hub is not listening");
}

void forward_control_request(App& app, const Json& message, const std::string& session_key,
                             ReplyDeadlines* deadlines, std::function<void(ReplyChannel::Outcome)> done) {
    Control& control = app.state().get<Control>();
    const std::uint64_t id = control.next_id.fetch_add(1) + 1;
    auto channel = std::make_shared<ReplyChannel>(std::move(done));
    auto fail_now = [&](std::string why) {
        take_reply_entry(control, id);
        channel->fail(std::move(why));
    };
    if (!deadlines)
        return fail_now("the hub cannot be waited for");
    // Entered before the script runs, so that an answer that comes at once finds it.
    {
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(control.reply_wait_ms.load());
        std::lock_guard lock(control.replies_mutex);
        control.replies[id] = PendingReply{channel, deadline};
        sweep_by(control, deadlines, deadline);
    }

    WindowPtr hub = app.window(main_window_label);
    if (!hub)
        return fail_now("the hub window is gone");
    // A hub that shows a page other than the app's own is not listening.
    auto not_listening = [&control, id] {
        if (auto channel = take_reply_entry(control, id))
            channel->send(hub_not_listening_error());
    };
    if (!hub->evaluate_script(control_handover_script(id, message, session_key), not_listening))
        return fail_now("the hub page cannot run the request");
}

Result<Json> vm_control_reply(const Window& caller, Control& control, std::uint64_t id,
                              std::optional<Json> answer, bool missing) {
    if (caller.label() != main_window_label)
        return make_error(ErrorKind::not_allowed, "only the hub");
    std::optional<Json> value = missing ? std::optional<Json>(hub_not_listening_error()) : std::move(answer);
    // The waiting request is finished outside the map's lock: it takes the session lock.
    if (auto channel = take_reply_entry(control, id))
        channel->send(std::move(value));
    return Json(nullptr);
}

} // namespace velmara
