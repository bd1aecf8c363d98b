#pragma once

// A small HTTP/1.1 server on a loopback port, on GNU libmicrohttpd: a few polling threads
// (epoll) serve every connection, keep-alive included, each connection dealt by the acceptor's
// thread to the polling thread that holds the fewest. A request is handed to the owner's handler,
// on a thread of the listener's own, once it has been read; meanwhile the connection is parked and
// holds no thread, until whoever holds the exchange answers it.

#include "platform/result.hpp"
#include "platform/types.hpp"

#include <chrono>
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
    // The headers as sent, in arrival order, neither decoded nor trimmed; only the blanks between
    // the colon and the value are not part of it.
    Headers headers;
    // At most the listener's body limit.
    std::string body;
    // True when the body is longer than the limit: nothing of it is handed over, and a body whose
    // length was announced is not read at all.
    bool body_over_limit = false;
    // False when the body could not be read.
    bool body_read = true;
};

struct ListenerResponse {
    int status = 500;
    std::string body;
    std::string content_type;
    // Added after the content type, in this order. "Connection: close" ends the connection after
    // this answer.
    std::vector<std::pair<std::string, std::string>> headers;
};

// Makes an answer where it is sent.
using ResponseMaker = std::function<ListenerResponse()>;

// One request and the one answer that goes back for it, from any thread. An exchange dropped
// without an answer is answered 500 with an empty body, so that no client waits forever.
class ListenerExchange {
  public:
    using Sink = std::function<void(std::optional<ListenerResponse>)>;
    // Takes an answer still to be made, to make it on the thread that sends it.
    using MakerSink = std::function<void(ResponseMaker)>;

    ListenerExchange(ListenerRequest request, Sink sink, MakerSink maker_sink = nullptr)
        : m_request(std::move(request)), m_sink(std::move(sink)), m_maker_sink(std::move(maker_sink)) {}
    ListenerExchange(ListenerExchange&& other) noexcept;
    ListenerExchange& operator=(ListenerExchange&& other) noexcept;
    ListenerExchange(const ListenerExchange&) = delete;
    ListenerExchange& operator=(const ListenerExchange&) = delete;
    ~ListenerExchange();

    const ListenerRequest& request() const { return m_request; }
    // Moves the request out; request() is empty afterwards.
    ListenerRequest take_request() { return std::exchange(m_request, ListenerRequest{}); }
    // The first answer goes out; later ones are ignored.
    void respond(ListenerResponse response);
    // As respond(), with the answer made later by the listener's polling thread as it sends it:
    // the thread that settles the exchange (the window's, for the hub) then only hands over what
    // the answer is made of. Without a maker sink it is made at once.
    void respond_later(ResponseMaker make);
    bool answered() const { return !m_sink; }

  private:
    void finish(std::optional<ListenerResponse> response);

    ListenerRequest m_request;
    Sink m_sink;
    MakerSink m_maker_sink;
};

struct HttpListenerOptions {
    // The most body bytes accepted from one request.
    std::size_t body_limit = 1024 * 1024;
    // Polling threads; each serves its share of the connections.
    unsigned threads = 4;
    int backlog = 128;
    // Connections open at once (shared evenly by the polling threads, so rounded up to a multiple
    // of their number); beyond them new ones are closed at once.
    unsigned connection_limit = 1024;
    // A connection on which nothing arrives for this long is closed (never while its answer is
    // being made).
    std::chrono::seconds idle_timeout{10};
    // From the moment a connection waits for a request until that request has been read whole:
    // a client that trickles its bytes is cut off here.
    std::chrono::milliseconds read_limit{10'000};
    // Carried by the answers the listener makes on its own (requests after stop_serving(), dropped
    // exchanges).
    std::vector<std::pair<std::string, std::string>> own_headers;
};

class HttpListener {
  public:
    // Runs on the listener's handler thread, one request after another, and must not wait: it
    // answers the exchange, or hands it on to be answered later from any thread.
    using Handler = std::function<void(ListenerExchange)>;

    // Listens on the address and port; fails when the port is taken. Connections are accepted at
    // once; their requests wait until serve() names the handler.
    static Result<std::shared_ptr<HttpListener>> listen(const std::string& address, std::uint16_t port,
                                                        const HttpListenerOptions& options);

    HttpListener(const HttpListener&) = delete;
    HttpListener& operator=(const HttpListener&) = delete;
    // Lets go of the handler; once every request handed over has been answered, closes the
    // listening socket and every connection. Returns at once.
    ~HttpListener();

    // Hands every request to the handler, until stop_serving(). Called once.
    void serve(Handler handler);
    // Requests that arrive from now on are answered 503 without reaching the handler, and the
    // listener lets go of the handler (and of what it holds).
    void stop_serving();

    std::uint16_t port() const;

    // Listeners whose connections have not all ended yet; for tests and diagnostics.
    static std::size_t live_count();

  private:
    struct Impl;
    explicit HttpListener(std::shared_ptr<Impl> impl) : m_impl(std::move(impl)) {}
    std::shared_ptr<Impl> m_impl;
};

} // namespace velmara
