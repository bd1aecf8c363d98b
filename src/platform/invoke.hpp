#pragma once

// A command invoked by a page, and the one answer that goes back for it.

#include "platform/owned_fd.hpp"
#include "platform/result.hpp"
#include "platform/types.hpp"
#include "platform/window.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <variant>

namespace velmara {

class App;

// A failed call as the page receives it: the error's text (Error::text()).
struct Rejection {
    std::string text;
};

// A file a command opened for a caller that reads it itself (Invocation::takes_open_file): the
// backend hands the descriptor to the page's process, so the bytes never pass through this one.
struct OpenedFile {
    OwnedFd fd;
    // What the file held when it was opened.
    std::uint64_t size = 0;
};

using Answer = std::variant<Json, Bytes, Rejection, OpenedFile>;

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
    void reject(const Error& error) { send(Answer(std::in_place_index<2>, Rejection{error.text()})); }
    void resolve_file(OpenedFile file) { send(Answer(std::in_place_index<3>, std::move(file))); }
    void send(Answer answer);
    bool answered() const { return !m_sink; }

  private:
    Sink m_sink;
};

// Raw bytes that stay in the page's process: the command creates the file they go to and hands its
// descriptor to `fill`, which blocks until the page's process has written them all at offset 0
// and answers 0, or the errno value of its failure (EPIPE when that process cannot be reached).
struct PageBytes {
    std::uint64_t size = 0;
    std::function<int(int fd)> fill;
};

using Payload = std::variant<Json, Bytes, PageBytes>;

struct Invocation {
    std::string command;
    Payload payload = Json::object();
    Headers headers;
    // The caller takes a command's file answer as an open descriptor (OpenedFile) instead of its
    // bytes.
    bool takes_open_file = false;
    WindowPtr window;
    Resolver resolver;
};

// Answers whether the command name was recognised; the answer itself goes through the resolver.
// An unrecognised invocation is rejected by the platform with "Command <name> not found".
using InvokeHandler = std::function<bool(App&, Invocation&)>;

} // namespace velmara
