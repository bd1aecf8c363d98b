/*
 * Gives Resolver and SchemeResponder their one-shot answers. Each holds a sink callback and sends
 * through it at most once. When one is destroyed, or overwritten by a move while its call is still
 * open, it answers that call itself: a rejection for a Resolver, or an empty 500 response for a
 * SchemeResponder.
 */
#include "platform/invoke.hpp"

#include "platform/scheme.hpp"

namespace velmara {

Resolver& Resolver::operator=(Resolver&& other) noexcept {
    if (this != &other) {
        if (m_sink)
            reject(make_error("the call was dropped without an answer"));
        m_sink = std::move(other.m_sink);
        other.m_sink = nullptr;
    }
    return *this;
}

Resolver::~Resolver() {
    if (m_sink)
        reject(make_error("the call was dropped without an answer"));
}

// The sink is moved out and the member cleared before the call, so a second send, or one made from
// inside the sink, finds nothing and is ignored.
void Resolver::send(Answer answer) {
    auto sink = std::move(m_sink);
    m_sink = nullptr;
    if (sink)
        sink(std::move(answer));
}

SchemeResponder& SchemeResponder::operator=(SchemeResponder&& other) noexcept {
    if (this != &other) {
        if (m_sink)
            respond(SchemeResponse{500, {}, {}});
        m_sink = std::move(other.m_sink);
        other.m_sink = nullptr;
    }
    return *this;
}

SchemeResponder::~SchemeResponder() {
    if (m_sink)
        respond(SchemeResponse{500, {}, {}});
}

void SchemeResponder::respond(SchemeResponse response) {
    auto sink = std::move(m_sink);
    m_sink = nullptr;
    if (sink)
        sink(std::move(response));
}

} // namespace velmara
