// The control server at the HTTP level, with raw sockets: requests reach the checks exactly as
// sent, bodies are bounded before they are read, connections are kept alive, and slow, idle or
// many clients neither stop the server nor leave anything behind.

#include "control/control_request.hpp"
#include "control_support.hpp"

#include <algorithm>
#include <atomic>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

using namespace velmara;
using namespace velmara::testing;

namespace {

const std::string ping_body = R"({"id":1,"jsonrpc":"2.0","method":"ping"})";

// Connections the test holds open, closed on the way out.
class Sockets {
  public:
    Sockets() = default;
    Sockets(const Sockets&) = delete;
    Sockets& operator=(const Sockets&) = delete;
    ~Sockets() {
        for (int fd : fds)
            ::close(fd);
    }
    std::vector<int> fds;
};

bool still_open(int fd) {
    char byte;
    ssize_t n = ::recv(fd, &byte, 1, MSG_DONTWAIT | MSG_PEEK);
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

class ControlWireTest : public ControlTest {
  protected:
    std::string request(const std::string& method, const std::string& target, const HeaderList& headers,
                        const std::string& body = {}, bool with_length = true) {
        return http_text(method, target, headers, body, with_length);
    }
};

} // namespace

TEST_F(ControlWireTest, HeadersReachTheChecksByteForByte) {
    start_server();
    const std::string p = std::to_string(port);
    const HeaderList ok = valid_headers();
    const std::string token_needed = error_body(-32000, "A valid token is needed (Authorization: Bearer …)");
    struct Case {
        std::string label;
        std::string bytes;
        int status;
        std::string body;
    } cases[] = {
        {"a percent-encoded blank in the token",
         request("POST", "/control", with(ok, "Authorization", "Bearer%20" + token), ping_body), 401,
         token_needed},
        {"a trailing blank after the token",
         request("POST", "/control", with(ok, "Authorization", "Bearer " + token + " "), ping_body), 401,
         token_needed},
        {"a trailing tab after the token",
         request("POST", "/control", with(ok, "Authorization", "Bearer " + token + "\t"), ping_body), 401,
         token_needed},
        {"a percent-encoded colon in the host",
         request("POST", "/control", with(ok, "Host", "127.0.0.1%3A" + p), ping_body), 403,
         error_body(-32000, "Forbidden host")},
        {"a trailing blank after the host",
         request("POST", "/control", with(ok, "Host", "127.0.0.1:" + p + " "), ping_body), 403,
         error_body(-32000, "Forbidden host")},
        {"an empty origin", request("POST", "/control", with(ok, "Origin", ""), ping_body), 403,
         error_body(-32000, "Requests from web pages are refused")},
    };
    for (const auto& c : cases) {
        auto reply = send(c.bytes);
        EXPECT_EQ(reply.status, c.status) << c.label << "\n" << reply.raw.substr(0, 300);
        EXPECT_EQ(reply.body, c.body) << c.label;
    }
    EXPECT_TRUE(hub->seen.empty());

    auto named = send(request("POST", "/control", with(ok, "X-Velmara-Session", "My%20Client!"), ping_body));
    EXPECT_EQ(named.json()["result"]["session"], "control:My20Client") << named.raw;
}

// A request without a length has an empty body under HTTP/1.1, whatever its method: it is
// answered by the checks, not left waiting for a body that never comes.
TEST_F(ControlWireTest, ARequestWithoutALengthHasAnEmptyBody) {
    start_server();
    const HeaderList ok = valid_headers();
    struct Case {
        std::string method;
        std::string target;
        int status;
        std::string body;
    } cases[] = {
        {"POST", "/mcp", 400, error_body(-32700, "Parse error")},
        {"POST", "/control", 400, error_body(-32700, "Parse error")},
        {"PUT", "/control", 405, error_body(-32000, "POST only")},
        {"PATCH", "/mcp", 405, error_body(-32000, "POST only")},
    };
    for (const auto& c : cases) {
        // The connection stays open: only the server's own answer ends the exchange.
        auto reply = send(request(c.method, c.target, ok, "", false));
        EXPECT_EQ(reply.status, c.status) << c.method << " " << c.target << "\n" << reply.raw;
        EXPECT_EQ(reply.body, c.body) << c.method;
    }
}

// The length decides before any of the body is read, for every method: the client sends only the
// head and still gets its answer.
TEST_F(ControlWireTest, AnAnnouncedBodyOverTheLimitIsRefusedUnread) {
    start_server();
    const std::string over = std::to_string(control_body_limit + 1);
    for (std::string method : {"GET", "HEAD", "OPTIONS", "DELETE", "POST", "PUT"}) {
        HeaderList headers = valid_headers();
        headers.emplace_back("Content-Length", over);
        auto reply = send(request(method, "/mcp", headers, "", false));
        EXPECT_EQ(reply.status, 413) << method << "\n" << reply.raw;
        EXPECT_EQ(reply.body, method == "HEAD" ? "" : error_body(-32000, "Too large")) << method;
        EXPECT_EQ(reply.header("Connection"), "close") << method;
        EXPECT_EQ(reply.header("Cache-Control"), "no-store") << method;
    }
    HeaderList expecting = with(valid_headers(), "Expect", "100-continue");
    expecting.emplace_back("Content-Length", over);
    auto refused = send(request("POST", "/mcp", expecting, "", false));
    EXPECT_EQ(refused.status, 413);
    EXPECT_EQ(refused.raw.find("100 Continue"), std::string::npos) << "no body is asked for";
    EXPECT_TRUE(hub->seen.empty());
}

TEST_F(ControlWireTest, OneConnectionCarriesManyRequests) {
    start_server();
    hub->policy = [](const HandedOver& h) { return answer_with(echo_result(h)); };
    const HeaderList ok = valid_headers();
    auto client = std::async(std::launch::async, [&] {
        std::vector<HttpReply> replies;
        int fd = connect_to(port);
        std::string carry;
        for (int i = 0; i < 5; ++i) {
            // A refusal answered by the checks and a message answered by the hub, in turn.
            const bool refused = i % 2 == 1;
            send_all(fd, request("POST", refused ? "/nowhere" : "/control", ok,
                                 R"({"id":)" + std::to_string(i) + R"(,"method":"ping"})"));
            replies.push_back(read_answer(fd, carry));
        }
        // Two requests sent together are answered in order.
        send_all(fd, request("POST", "/control", ok, R"({"id":7,"method":"ping"})") +
                         request("GET", "/control", ok));
        replies.push_back(read_answer(fd, carry));
        replies.push_back(read_answer(fd, carry));
        ::close(fd);
        return replies;
    });
    auto replies = hub->pump_for(client);
    ASSERT_EQ(replies.size(), 7u);
    for (int i = 0; i < 5; ++i) {
        if (i % 2 == 1) {
            EXPECT_EQ(replies[i].status, 404) << i;
        } else {
            EXPECT_EQ(replies[i].status, 200) << i;
            EXPECT_EQ(replies[i].json()["id"], i);
        }
    }
    EXPECT_EQ(replies[5].json()["id"], 7);
    EXPECT_EQ(replies[6].status, 405);
    EXPECT_EQ(hub->seen.size(), 4u);
}

TEST_F(ControlWireTest, RequestsWaitingForTheHubHoldNoThread) {
    start_server();
    ASSERT_EQ(post("/control", Json::parse(ping_body)).status, 200);
    const std::size_t threads_serving = thread_count();
    hub->policy = [](const HandedOver&) { return hub_silent(); };
    Sockets clients;
    for (std::size_t i = 0; i < control_max_in_flight; ++i) {
        clients.fds.push_back(connect_to(port));
        ASSERT_GE(clients.fds.back(), 0);
        send_all(clients.fds.back(), request("POST", "/control", valid_headers(),
                                             R"({"id":)" + std::to_string(i) + R"(,"method":"ping"})"));
    }
    ASSERT_TRUE(hub->pump_until([&] { return hub->silent.size() == control_max_in_flight; }));
    EXPECT_EQ(thread_count(), threads_serving);
    EXPECT_EQ(reply_entries(), control_max_in_flight);

    for (const auto& h : hub->silent)
        hub->reply(h.id, echo_result(h));
    hub->silent.clear();
    for (std::size_t i = 0; i < clients.fds.size(); ++i) {
        std::string carry;
        EXPECT_EQ(read_answer(clients.fds[i], carry).json()["id"], i);
    }
    EXPECT_EQ(reply_entries(), 0u);
}

// Connections that trickle their heads byte by byte hold no thread: a valid request is answered
// while every one of them is still open.
TEST_F(ControlWireTest, TricklingClientsDoNotDelayAValidRequest) {
    control().read_limit_ms = 120'000;
    control().idle_timeout_s = 120;
    start_server();
    constexpr int slow = 300;
    Sockets trickling;
    for (int i = 0; i < slow; ++i) {
        trickling.fds.push_back(connect_to(port));
        ASSERT_GE(trickling.fds.back(), 0);
    }
    const std::string head =
        "POST /control HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nX-Slow: ";
    std::atomic<bool> done{false};
    std::thread trickle([&] {
        for (std::size_t at = 0; !done && at < head.size() + 100000; ++at) {
            char byte = at < head.size() ? head[at] : 'a';
            for (int fd : trickling.fds)
                ::send(fd, &byte, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
            std::this_thread::sleep_for(5ms);
        }
    });
    auto reply = post("/control", Json::parse(ping_body));
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.json()["id"], 1);
    int open = 0;
    for (int fd : trickling.fds)
        open += still_open(fd) ? 1 : 0;
    done = true;
    trickle.join();
    EXPECT_EQ(open, slow);
}

// Idle, half-open and trickling connections are all closed by the time limits, and once the server
// stops nothing of them is left: no thread, no descriptor, no reply entry.
TEST_F(ControlWireTest, ThousandSlowAndIdleConnectionsAreClosedAndLeaveNothingBehind) {
    const std::size_t threads_before = thread_count();
    const std::size_t fds_before = open_fd_count();
    control().idle_timeout_s = 1;
    control().read_limit_ms = 1'500;
    start_server();
    const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
    constexpr int total = 1000;
    Sockets clients;
    std::vector<int> trickling;
    for (int i = 0; i < total; ++i) {
        int fd = connect_to(port, 30s);
        ASSERT_GE(fd, 0) << i;
        clients.fds.push_back(fd);
        switch (i % 4) {
        case 0: // idle from the start
            break;
        case 1: // a head cut short
            send_all(fd, "POST /control HTTP/1.1\r\n" + host + "Content-Le");
            break;
        case 2: // a body cut short
            send_all(fd, "POST /control HTTP/1.1\r\n" + host + "Content-Length: 100\r\n\r\n{");
            break;
        default: // never silent, never done
            send_all(fd, "POST /control HTTP/1.1\r\n" + host);
            trickling.push_back(fd);
        }
    }
    std::atomic<bool> done{false};
    std::thread trickle([&] {
        for (int round = 0; !done && round < 20000; ++round) {
            for (int fd : trickling)
                ::send(fd, "X-A: b\r\n", 8, MSG_NOSIGNAL | MSG_DONTWAIT);
            std::this_thread::sleep_for(100ms);
        }
    });
    const std::size_t closed = count_closed_by_server(clients.fds, 60s);
    done = true;
    trickle.join();
    EXPECT_EQ(closed, std::size_t(total));

    // The server still serves.
    EXPECT_EQ(post("/control", Json::parse(ping_body)).status, 200);
    EXPECT_EQ(reply_entries(), 0u);
    EXPECT_TRUE(hub->seen.size() == 1u);

    for (int fd : clients.fds)
        ::close(fd);
    clients.fds.clear();
    expect_stop_leaves_nothing(threads_before, fds_before);
    EXPECT_EQ(reply_entries(), 0u);
}

// The time limit follows each request: a connection kept busy past its first deadline stays open,
// and a request that waits for the hub longer than the limit still gets its answer.
TEST_F(ControlWireTest, TheReadLimitStartsAgainWithEachRequest) {
    control().read_limit_ms = 300;
    start_server();
    const HeaderList ok = valid_headers();
    hub->policy = [](const HandedOver& h) {
        return h.message.value("id", 0) == 9 ? hub_silent() : answer_with(echo_result(h));
    };
    auto client = std::async(std::launch::async, [&] {
        int fd = connect_to(port);
        std::string carry;
        std::vector<int> statuses;
        for (int id = 1; id <= 9; ++id) {
            Json message = Json::parse(ping_body);
            message["id"] = id;
            send_all(fd, request("POST", "/control", ok, message.dump()));
            statuses.push_back(read_answer(fd, carry).status);
            std::this_thread::sleep_for(100ms);
        }
        ::close(fd);
        return statuses;
    });
    ASSERT_TRUE(hub->pump_until([&] { return hub->silent.size() == 1; }));
    // Three limits' worth of waiting for the hub.
    std::this_thread::sleep_for(900ms);
    hub->reply(hub->silent[0].id, echo_result(hub->silent[0]));
    hub->silent.clear();
    EXPECT_EQ(hub->pump_for(client), std::vector<int>(9, 200));
}

TEST_F(ControlWireTest, ControlClientKeysAreCappedLeastRecentlyUsedFirst) {
    start_server();
    const HeaderList ok = valid_headers();
    auto client = std::async(std::launch::async, [&] {
        int fd = connect_to(port);
        std::string carry;
        int answered = 0;
        auto named = [&](const std::string& name) {
            send_all(fd, request("POST", "/control", with(ok, "X-Velmara-Session", name), ping_body));
            answered += read_answer(fd, carry).status == 200 ? 1 : 0;
        };
        for (std::size_t i = 0; i < control_client_key_cap; ++i)
            named("c" + std::to_string(i));
        // The first is used again, so the second is now the least recently used.
        named("c0");
        named("newcomer");
        ::close(fd);
        return answered;
    });
    EXPECT_EQ(hub->pump_for(client, 120s), int(control_client_key_cap) + 2);
    std::lock_guard lock(control().server->sessions_mutex);
    const auto& sessions = control().server->sessions;
    EXPECT_EQ(sessions.size(), control_client_key_cap);
    EXPECT_EQ(sessions.count("control:c0"), 1u);
    EXPECT_EQ(sessions.count("control:c1"), 0u);
    EXPECT_EQ(sessions.count("control:newcomer"), 1u);
}

// Each connection is served by one polling thread, the connections are dealt evenly over them,
// and an answer made later is made there: neither on the thread that settled it nor on the
// handler's.
TEST(ControlListener, ConnectionsAreDealtEvenlyAndAnswersAreMadeWhereTheyAreSent) {
    constexpr unsigned threads = 4;
    constexpr int connections = 8;
    HttpListenerOptions options;
    options.threads = threads;
    const std::uint16_t port = free_port_base();
    auto listener = HttpListener::listen("127.0.0.1", port, options);
    ASSERT_TRUE(listener) << listener.error().text();

    std::mutex mutex;
    std::set<std::thread::id> settling;
    std::vector<std::thread::id> made_on;
    std::vector<std::thread> settlers;
    (*listener)->serve([&](ListenerExchange exchange) {
        std::lock_guard lock(mutex);
        settling.insert(std::this_thread::get_id());
        settlers.emplace_back([&, exchange = std::move(exchange)]() mutable {
            {
                std::lock_guard lock(mutex);
                settling.insert(std::this_thread::get_id());
            }
            exchange.respond_later([&] {
                std::lock_guard lock(mutex);
                made_on.push_back(std::this_thread::get_id());
                ListenerResponse response;
                response.status = 200;
                response.body = std::to_string(made_on.size() - 1);
                return response;
            });
        });
    });

    // One after another, so that which connection goes where does not hang on timing.
    Sockets clients;
    std::map<std::thread::id, std::vector<int>> served;
    for (int round = 0; round < 2; ++round)
        for (int c = 0; c < connections; ++c) {
            if (round == 0)
                clients.fds.push_back(connect_to(port));
            std::string carry;
            ASSERT_TRUE(send_all(clients.fds[c], http_text("GET", "/", {{"Host", "x"}})));
            auto reply = read_answer(clients.fds[c], carry);
            ASSERT_EQ(reply.status, 200) << reply.raw;
            std::lock_guard lock(mutex);
            const auto made = made_on.at(std::stoul(reply.body));
            EXPECT_FALSE(settling.count(made));
            if (round == 0)
                served[made].push_back(c);
            else
                EXPECT_EQ(std::count(served[made].begin(), served[made].end(), c), 1) << "connection " << c;
        }
    EXPECT_EQ(served.size(), threads);
    for (const auto& [thread, on_it] : served)
        EXPECT_EQ(on_it.size(), std::size_t(connections / threads));
    listener->reset();
    for (auto& settler : settlers)
        settler.join();
    // The listener closes on a thread of its own, which must be done before the process ends.
    const auto limit = std::chrono::steady_clock::now() + 60s;
    while (HttpListener::live_count() > 0 && std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(HttpListener::live_count(), 0u);
}

// A client that hangs up while its answer is still to be made leaves nothing behind: whatever the
// answer was to be made of is let go, and the listener closes.
TEST(ControlListener, AnAnswerForAClientThatHungUpIsLetGo) {
    const std::uint16_t port = free_port_base();
    auto listener = HttpListener::listen("127.0.0.1", port, HttpListenerOptions{});
    ASSERT_TRUE(listener) << listener.error().text();
    std::mutex mutex;
    std::optional<ListenerExchange> parked;
    (*listener)->serve([&](ListenerExchange exchange) {
        std::lock_guard lock(mutex);
        parked.emplace(std::move(exchange));
    });

    int fd = connect_to(port);
    ASSERT_TRUE(send_all(fd, http_text("GET", "/", {{"Host", "x"}})));
    const auto limit = std::chrono::steady_clock::now() + 60s;
    auto parked_yet = [&] {
        std::lock_guard lock(mutex);
        return parked.has_value();
    };
    while (!parked_yet() && std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(parked_yet());
    ::close(fd);
    // Time for the library to see the hang-up, or not: either way the answer must go.
    std::this_thread::sleep_for(50ms);

    auto material = std::make_shared<int>(0);
    std::weak_ptr<int> watched = material;
    {
        std::lock_guard lock(mutex);
        parked->respond_later([material = std::move(material)] {
            ListenerResponse response;
            response.status = 200;
            return response;
        });
        parked.reset();
    }
    listener->reset();
    while ((!watched.expired() || HttpListener::live_count() > 0) && std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(watched.expired());
    EXPECT_EQ(HttpListener::live_count(), 0u);
}

TEST(ControlJson, AnswersAreWrittenWithEveryObjectsMembersInByteOrder) {
    struct Case {
        const char* json;
        const char* written;
    } cases[] = {
        {R"({"z":1,"a":{"y":[{"d":1,"c":2}],"b":null}})", R"({"a":{"b":null,"y":[{"c":2,"d":1}]},"z":1})"},
        // Bytes, not letters: upper case before lower, and a two-byte character after both.
        {R"({"\u00e9":1,"b":2,"B":3})", "{\"B\":3,\"b\":2,\"\xc3\xa9\":1}"},
        // Names and values keep their escapes.
        {R"({"q\"":"a\nb","\u0001":"\u001f"})", R"({"\u0001":"\u001f","q\"":"a\nb"})"},
        {R"([{},[],"",0,-1.5,18446744073709551615,true,false,null])",
         R"([{},[],"",0,-1.5,18446744073709551615,true,false,null])"},
        // An object already in order still has its members' objects put in order.
        {R"({"a":{"d":1,"c":2},"b":[{"f":0,"e":0}]})", R"({"a":{"c":2,"d":1},"b":[{"e":0,"f":0}]})"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(compact_json_in_byte_order(Json::parse(c.json)), c.written) << c.json;
}

TEST(ControlJson, StringsAreWrittenAsTheLibraryWritesThem) {
    // Every byte between two letters, and text the library must mend: a lone continuation byte
    // and a cut-short sequence after valid text.
    std::vector<std::string> texts;
    for (int byte = 0; byte < 256; ++byte)
        texts.push_back(std::string("a") + static_cast<char>(byte) + "z");
    texts.push_back("caf\xc3\xa9 \x80");
    texts.push_back("\"quoted\" \xe2\x82");
    for (const auto& text : texts) {
        std::string written = "[";
        append_json_string(written, text);
        EXPECT_EQ(written, "[" + compact_json(Json(text))) << text;
        EXPECT_EQ(compact_json_in_byte_order(Json{{text, text}}),
                  "{" + compact_json(Json(text)) + ":" + compact_json(Json(text)) + "}");
    }
}
