#include "control/handover.hpp"

#include "control/control_request.hpp"
#include "platform/app.hpp"
#include "shell/window_labels.hpp"

namespace velmara {

namespace {

// Takes the request's entry out of the reply map, when it is still there.
std::shared_ptr<ReplyChannel> take_reply_entry(Control& control, std::uint64_t id) {
    std::lock_guard lock(control.replies_mutex);
    auto entry = control.replies.find(id);
    if (entry == control.replies.end())
        return nullptr;
    auto channel = std::move(entry->second);
    control.replies.erase(entry);
    return channel;
}

} // namespace

std::string control_handover_script(std::uint64_t id, const Json& message, const std::string& session_key) {
    const std::string id_text = std::to_string(id);
    // The message goes in as JSON text for the page to parse: written as a script literal, a member
    // named "__proto__" would set the object's prototype instead of becoming a member.
    const std::string text = compact_json_in_byte_order(message);
    return "window.__vmDesktopControl?window.__vmDesktopControl(" + id_text + ",JSON.parse(" +
           compact_json(Json(text)) + "),{id:" + compact_json(Json(session_key)) +
           "}):window.__vmIpc.invoke('vm_control_reply',{id:" + id_text + ",answer:null,missing:true})";
}

Json hub_not_listening_error() {
    return jsonrpc_error(nullptr, -32603, "Kestrum's hub is not listening");
}

void forward_control_request(App& app, const Json& message, const std::string& session_key,
                             DeadlineTimer* timer, std::function<void(ReplyChannel::Outcome)> done) {
    Control& control = app.state().get<Control>();
    const std::uint64_t id = control.next_id.fetch_add(1) + 1;
    auto channel = std::make_shared<ReplyChannel>(std::move(done));
    // Entered before the script runs, so that an answer that comes at once finds it.
    {
        std::lock_guard lock(control.replies_mutex);
        control.replies[id] = channel;
    }
    auto fail_now = [&](std::string why) {
        take_reply_entry(control, id);
        channel->fail(std::move(why));
    };

    WindowPtr hub = app.window(main_window_label);
    if (!hub)
        return fail_now("the hub window is gone");
    if (!timer)
        return fail_now("the hub cannot be waited for");
    const auto wait = std::chrono::milliseconds(control.reply_wait_ms.load());
    channel->set_timer(timer, timer->at(std::chrono::steady_clock::now() + wait, [&control, id] {
        if (auto late = take_reply_entry(control, id))
            late->fail("the hub did not answer in time");
    }));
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
