#pragma once

// Asynchronous custom URI scheme handlers: the handler gets the request and a responder, returns
// at once, and the responder may be answered later from any thread.

#include "platform/types.hpp"

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace velmara {

class App;

struct SchemeRequest {
    std::string method = "GET";
    std::string uri;
    // Still percent-encoded, without the query; an empty path is "/".
    std::string path;
    Headers headers;
    Bytes body;
};

struct SchemeResponse {
    int status = 200;
    // In order; a name may occur more than once.
    std::vector<std::pair<std::string, std::string>> headers;
    Bytes body;
};

// Answers exactly once; a responder dropped unanswered answers 500 with an empty body.
class SchemeResponder {
  public:
    using Sink = std::function<void(SchemeResponse)>;

    SchemeResponder() = default;
    explicit SchemeResponder(Sink sink) : m_sink(std::move(sink)) {}
    SchemeResponder(SchemeResponder&& other) noexcept : m_sink(std::move(other.m_sink)) {
        other.m_sink = nullptr;
    }
    SchemeResponder& operator=(SchemeResponder&& other) noexcept;
    SchemeResponder(const SchemeResponder&) = delete;
    SchemeResponder& operator=(const SchemeResponder&) = delete;
    ~SchemeResponder();

    void respond(SchemeResponse response);

  private:
    Sink m_sink;
};

using SchemeHandler = std::function<void(App&, SchemeRequest, SchemeResponder)>;

} // namespace velmara
