#pragma once

// A small HTTP/1.1 server on a loopback port. Each request is read and answered by one of a fixed
// set of connection threads, which runs the owner's handler for it; the HTTP library stays behind
// this interface.

#include "platform/result.hpp"
#include "platform/types.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velmara {

struct ListenerRequest {
    std::string method;
    // The request target as sent, not percent-decoded.
    std::string target;
    // The headers the client sent; a name sent more than once keeps its occurrences in arrival order.
    // The library trims the values, leaves out empty ones and percent-decodes them.
    Headers headers;
    // At most the listener's body limit; a longer body is cut there.
    std::string body;
    // False when the body could not be read.
    bool body_read = true;
};

struct ListenerResponse {
    int status = 500;
    std::string body;
    std::string content_type;
    // Added after the content type, in this order. The server closes every connection after one
    // answer and says so itself, so a Connection header given here is left out.
    std::vector<std::pair<std::string, std::string>> headers;
};

// One request and the one answer that goes back for it. An exchange dropped without an answer is
// answered 500 with an empty body, so that no client waits forever.
class ListenerExchange {
  public:
    using Sink = std::function<void(std::optional<ListenerResponse>)>;

    ListenerExchange(ListenerRequest request, Sink sink)
        : m_request(std::move(request)), m_sink(std::move(sink)) {}
    ListenerExchange(ListenerExchange&& other) noexcept;
    ListenerExchange& operator=(ListenerExchange&& other) noexcept;
    ListenerExchange(const ListenerExchange&) = delete;
    ListenerExchange& operator=(const ListenerExchange&) = delete;
    ~ListenerExchange();

    const ListenerRequest& request() const { return m_request; }
    // The first answer goes out; later ones are ignored.
    void respond(ListenerResponse response);
    bool answered() const { return !m_sink; }

  private:
    void finish(std::optional<ListenerResponse> response);

    ListenerRequest m_request;
    Sink m_sink;
};

struct HttpListenerOptions {
    // The most body bytes read from one request.
    std::size_t body_limit = 1024 * 1024;
    // Threads that read requests and run the handler; connections beyond them wait.
    std::size_t connection_threads = 8;
    int backlog = 128;
    // Carried by the answers the server makes on its own (malformed requests, requests that come
    // after unblock).
    std::vector<std::pair<std::string, std::string>> own_headers;
};

class HttpListener {
  public:
    // Runs on the connection thread that read the request. The exchange is answered when the
    // handler returns, or when whoever it was handed to answers or drops it.
    using Handler = std::function<void(ListenerExchange)>;

    // Listens on the address and port; fails when the port is taken. Connections are accepted at
    // once; their requests wait until serve() names the handler.
    static Result<std::shared_ptr<HttpListener>> listen(const std::string& address, std::uint16_t port,
                                                        const HttpListenerOptions& options);

    HttpListener(const HttpListener&) = delete;
    HttpListener& operator=(const HttpListener&) = delete;
    // Closes the listening socket and ends the open connections once their requests are answered.
    ~HttpListener();

    // Hands every request to the handler, until unblock(). Called once.
    void serve(Handler handler);
    // Requests that arrive from now on are answered 503 without reaching the handler, and the
    // listener lets go of the handler (and of what it holds) once the requests it serves are done.
    // The server does the same when it fails on its own.
    void unblock();

    std::uint16_t port() const;

    // Listeners whose connections have not all ended yet; for tests and diagnostics.
    static std::size_t live_count();

  private:
    struct Impl;
    explicit HttpListener(std::shared_ptr<Impl> impl) : m_impl(std::move(impl)) {}
    // Shared with the server's own thread, which lets go of it once every connection has ended.
    std::shared_ptr<Impl> m_impl;
};

} // namespace velmara
