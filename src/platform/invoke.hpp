#pragma once

// A command invoked by a page, and the one answer that goes back for it.

#include "platform/types.hpp"
#include "platform/window.hpp"

#include <functional>
#include <memory>
#include <string>
#include <variant>

namespace velmara {

class App;

struct Rejection {
    std::string text;
};

using Answer = std::variant<Json, Bytes, Rejection>;

// Exactly one answer goes through a resolver; later ones are ignored. A resolver dropped without
// an answer rejects the call, so a page's promise never hangs. Callable from any thread; the
// backend delivers the answer on its own terms.
class Resolver {
  public:
    using Sink = std::function<void(Answer)>;

    Resolver() = default;
    explicit Resolver(Sink sink) : m_sink(std::move(sink)) {}
    Resolver(Resolver&& other) noexcept : m_sink(std::move(other.m_sink)) { other.m_sink = nullptr; }
    Resolver& operator=(Resolver&& other) noexcept;
    Resolver(const Resolver&) = delete;
    Resolver& operator=(const Resolver&) = delete;
    ~Resolver();

    void resolve(Json value) { send(Answer(std::in_place_index<0>, std::move(value))); }
    void resolve_bytes(Bytes bytes) { send(Answer(std::in_place_index<1>, std::move(bytes))); }
    void reject(std::string text) { send(Answer(std::in_place_index<2>, Rejection{std::move(text)})); }
    void send(Answer answer);
    bool answered() const { return !m_sink; }

  private:
    Sink m_sink;
};

using Payload = std::variant<Json, Bytes>;

struct Invocation {
    std::string command;
    Payload payload = Json::object();
    Headers headers;
    WindowPtr window;
    Resolver resolver;
};

// Answers whether the command name was recognised; the answer itself goes through the resolver.
// An unrecognised invocation is rejected by the platform with "Command <name> not found".
using InvokeHandler = std::function<bool(App&, Invocation&)>;

} // namespace velmara
