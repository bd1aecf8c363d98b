#include "control/handover.hpp"

#include "control/control_request.hpp"
#include "platform/app.hpp"

namespace velmara {

namespace {

// Removes the request's entry from the reply map on every way out of the hand-over.
class ReplyEntry {
  public:
    ReplyEntry(Control& control, std::uint64_t id, std::shared_ptr<ReplyChannel> channel)
        : m_control(control), m_id(id) {
        std::lock_guard lock(m_control.replies_mutex);
        m_control.replies[m_id] = std::move(channel);
    }
    ReplyEntry(const ReplyEntry&) = delete;
    ReplyEntry& operator=(const ReplyEntry&) = delete;
    ~ReplyEntry() {
        std::lock_guard lock(m_control.replies_mutex);
        m_control.replies.erase(m_id);
    }

  private:
    Control& m_control;
    std::uint64_t m_id;
};

} // namespace

std::string control_handover_script(std::uint64_t id, const Json& message, const std::string& session_key) {
    const std::string id_text = std::to_string(id);
    // The message goes in as JSON text for the page to parse: written as a script literal, a member
    // named "__proto__" would set the object's prototype instead of becoming a member.
    const std::string text = compact_json(json_in_byte_order(message));
    return "window.__vmDesktopControl?window.__vmDesktopControl(" + id_text + ",JSON.parse(" +
           compact_json(Json(text)) + "),{id:" + compact_json(Json(session_key)) +
           "}):window.__vmIpc.invoke('vm_control_reply',{id:" + id_text + ",answer:null,missing:true})";
}

Json hub_not_listening_error() {
    return jsonrpc_error(nullptr, -32603, "Kestrum's hub is not listening");
}

Result<std::optional<Json>> forward_control_request(App& app, const Json& message,
                                                    const std::string& session_key) {
    Control& control = app.state().get<Control>();
    const std::uint64_t id = control.next_id.fetch_add(1) + 1;
    auto channel = std::make_shared<ReplyChannel>();
    // Entered before the script runs, so that an answer that comes at once finds it.
    ReplyEntry entry(control, id, channel);

    WindowPtr hub = app.window("main");
    if (!hub)
        return make_error("the hub window is gone");
    if (!hub->evaluate_script(control_handover_script(id, message, session_key)))
        return make_error("the hub page cannot run the request");

    const auto wait = std::chrono::milliseconds(control.reply_wait_ms.load());
    auto reply = channel->wait_until(std::chrono::steady_clock::now() + wait);
    if (!reply)
        return make_error("the hub did not answer in time");
    return std::move(*reply);
}

Result<Json> vm_control_reply(const Window& caller, Control& control, std::uint64_t id,
                              std::optional<Json> answer, bool missing) {
    if (caller.label() != "main")
        return make_error("not_allowed: only the hub");
    std::optional<Json> value = missing ? std::optional<Json>(hub_not_listening_error()) : std::move(answer);
    std::lock_guard lock(control.replies_mutex);
    auto entry = control.replies.find(id);
    if (entry != control.replies.end()) {
        auto channel = std::move(entry->second);
        control.replies.erase(entry);
        channel->send(std::move(value));
    }
    return Json(nullptr);
}

} // namespace velmara
