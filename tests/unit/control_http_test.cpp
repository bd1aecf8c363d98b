/*
 * Tests the control server's HTTP handling at /mcp and /control. It covers the ordered checks that
 * refuse a request, body limits for plain and chunked bodies, session creation, use and deletion,
 * error answers that end sessions, eviction from a table of 32 sessions, the cleaning of client
 * names into session keys, and malformed input. The fixture starts a real server in SetUp and
 * sends raw HTTP text, either built by http_text from a header list or written by hand.
 * valid_headers() gives a request that passes every check, and with() and without() vary one
 * header at a time. The hub fake answers handed-over messages by its policy, and session_count()
 * reads the server's table. The last tests call serve_control_request and the session helpers
 * directly, below the HTTP library.
 */
#include "control/control_request.hpp"
#include "control_support.hpp"
#include "page_driver.hpp"

#include <gtest/gtest.h>
#include <regex>

using namespace velmara;
using namespace velmara::testing;

namespace {

// The 401 message; the ellipsis is a single character in the text, so replies must match it
// exactly.
const std::string token_needed = "A valid token is needed (Authorization: Bearer …)";

// Checked on every reply, refusals included: no-store caching, nosniff, and the Connection header
// either absent or present once, never repeated.
void expect_safety_headers(const HttpReply& reply, const std::string& label) {
    EXPECT_EQ(reply.header("Cache-Control"), "no-store") << label;
    EXPECT_EQ(reply.header("X-Content-Type-Options"), "nosniff") << label;
    EXPECT_LE(reply.header_count("Connection"), 1u) << label;
}

class ControlHttpTest : public ControlTest {
  protected:
    // The server is started before each test, so port and token are known when the case tables are
    // built.
    void SetUp() override {
        ControlTest::SetUp();
        start_server();
    }

    std::string request(const std::string& method, const std::string& target, const HeaderList& headers,
                        const std::string& body = {}) {
        return http_text(method, target, headers, body);
    }

    HttpReply ping(const std::string& target, int id, const HeaderList& extra = {}) {
        return post(target, Json{{"id", id}, {"jsonrpc", "2.0"}, {"method", "ping"}}, extra);
    }
};

} // namespace

// Each case changes one thing in a valid request. Some pairs fail two checks at once, such as size
// with host or path with token, and so fix which check comes first; HEAD's 405 carries no body at
// all.
TEST_F(ControlHttpTest, EachRefusalComesFromTheFirstCheckItFailsWithItsStatusHeadersAndErrorObject) {
    const std::string p = std::to_string(port);
    const HeaderList ok = valid_headers();
    // control_body_limit spaces. A body of exactly the limit passes the size check and then fails
    // to parse, while one more byte gives 413 with Connection: close.
    const std::string four_mib(control_body_limit, ' ');
    struct Case {
        std::string label;
        std::string bytes;
        int status;
        std::string body;
        HeaderList headers = {};
    } cases[] = {
        {"one byte over 4 MiB",
         request("POST", "/mcp", ok, four_mib + " "),
         413,
         error_body(-32000, "Too large"),
         {{"Connection", "close"}}},
        {"exactly 4 MiB is read and parsed", request("POST", "/mcp", ok, four_mib), 400,
         error_body(-32700, "Parse error")},
        {"the size comes before the host", request("POST", "/mcp", without(ok, "Host"), four_mib + " "), 413,
         error_body(-32000, "Too large")},
        {"no Host", request("POST", "/mcp", without(ok, "Host"), "{}"), 403,
         error_body(-32000, "Forbidden host")},
        {"Host without the port", request("POST", "/mcp", with(ok, "Host", "localhost"), "{}"), 403,
         error_body(-32000, "Forbidden host")},
        {"Host with another port",
         request("POST", "/mcp", with(ok, "Host", "127.0.0.1:" + std::to_string(port + 1)), "{}"), 403,
         error_body(-32000, "Forbidden host")},
        {"a rebinding host name", request("POST", "/mcp", with(ok, "Host", "attacker.example:" + p), "{}"),
         403, error_body(-32000, "Forbidden host")},
        {"Host in capitals passes",
         request("GET", "/mcp", with(ok, "Host", "LOCALHOST:" + p)),
         405,
         error_body(-32000, "No event stream here: POST JSON-RPC messages"),
         {{"Allow", "POST, DELETE"}}},
        {"a preflight",
         request("OPTIONS", "/mcp", {{"Host", "127.0.0.1:" + p}, {"Origin", "https://a.example"}}), 403,
         error_body(-32000, "Requests from web pages are refused")},
        {"a page's POST", request("POST", "/mcp", with(ok, "Origin", "velmara://localhost"), "{}"), 403,
         error_body(-32000, "Requests from web pages are refused")},
        {"/mcp/", request("POST", "/mcp/", ok, "{}"), 404, error_body(-32000, "Not found")},
        {"/MCP", request("POST", "/MCP", ok, "{}"), 404, error_body(-32000, "Not found")},
        {"an encoded /mcp", request("POST", "/m%63p", ok, "{}"), 404, error_body(-32000, "Not found")},
        {"/control/x", request("POST", "/control/x", ok, "{}"), 404, error_body(-32000, "Not found")},
        {"the path comes before the token", request("POST", "/", without(ok, "Authorization"), "{}"), 404,
         error_body(-32000, "Not found")},
        {"no token",
         request("POST", "/mcp", without(ok, "Authorization"), "{}"),
         401,
         error_body(-32000, token_needed),
         {{"WWW-Authenticate", "Bearer realm=\"Velmara Kestrum\""}}},
        {"bearer in lower case", request("POST", "/mcp", with(ok, "Authorization", "bearer " + token), "{}"),
         401, error_body(-32000, token_needed)},
        {"a trailing blank, as it reaches the handler",
         request("POST", "/mcp", with(ok, "Authorization", "Bearer " + token + "%20"), "{}"), 401,
         error_body(-32000, token_needed)},
        {"two blanks", request("POST", "/mcp", with(ok, "Authorization", "Bearer  " + token), "{}"), 401,
         error_body(-32000, token_needed)},
        {"a token cut short",
         request("POST", "/mcp", with(ok, "Authorization", "Bearer " + token.substr(1)), "{}"), 401,
         error_body(-32000, token_needed)},
        {"another token",
         request("POST", "/mcp", with(ok, "Authorization", "Bearer " + make_control_token()), "{}"), 401,
         error_body(-32000, token_needed)},
        {"a query with a wrong token", request("POST", "/mcp?x=1", without(ok, "Authorization"), "{}"), 401,
         error_body(-32000, token_needed)},
        {"a query", request("POST", "/mcp?x=1", ok, "{}"), 400, error_body(-32000, "No query strings")},
        {"an empty query", request("POST", "/control?", ok, "{}"), 400,
         error_body(-32000, "No query strings")},
        {"GET /control",
         request("GET", "/control", ok),
         405,
         error_body(-32000, "No event stream here: POST JSON-RPC messages"),
         {{"Allow", "POST"}}},
        {"PUT /control",
         request("PUT", "/control", ok, "{}"),
         405,
         error_body(-32000, "POST only"),
         {{"Allow", "POST"}}},
        {"DELETE /control",
         request("DELETE", "/control", ok),
         405,
         error_body(-32000, "POST only"),
         {{"Allow", "POST"}}},
        {"PATCH /mcp",
         request("PATCH", "/mcp", ok, "{}"),
         405,
         error_body(-32000, "POST only"),
         {{"Allow", "POST, DELETE"}}},
        {"OPTIONS without an origin", request("OPTIONS", "/control", ok), 405,
         error_body(-32000, "POST only")},
        {"TRACE", request("TRACE", "/mcp", ok), 405, error_body(-32000, "POST only")},
        {"HEAD is not taken for GET", request("HEAD", "/mcp", ok), 405, "", {{"Allow", "POST, DELETE"}}},
        {"DELETE without a session", request("DELETE", "/mcp", ok), 404,
         error_body(-32000, "No such session")},
        {"DELETE of an unknown session",
         request("DELETE", "/mcp", with(ok, "Mcp-Session-Id", std::string(32, 'a'))), 404,
         error_body(-32000, "No such session")},
        {"no content type", request("POST", "/mcp", without(ok, "Content-Type"), "{}"), 415,
         error_body(-32000, "Content-Type must be application/json")},
        {"application/jsonx", request("POST", "/mcp", with(ok, "Content-Type", "application/jsonx"), "{}"),
         415, error_body(-32000, "Content-Type must be application/json")},
        {"text/json", request("POST", "/mcp", with(ok, "Content-Type", "text/json"), "{}"), 415,
         error_body(-32000, "Content-Type must be application/json")},
        {"a mixed-case type with parameters passes",
         request("POST", "/mcp", with(ok, "Content-Type", "Application/JSON; charset=utf-8"), "{}"), 400,
         error_body(-32000, "Mcp-Session-Id is required (initialize first)")},
        {"a bare semicolon passes",
         request("POST", "/mcp", with(ok, "Content-Type", "application/json;"), "{}"), 400,
         error_body(-32000, "Mcp-Session-Id is required (initialize first)")},
        {"an empty body", request("POST", "/mcp", ok, ""), 400, error_body(-32700, "Parse error")},
        {"text after the value", request("POST", "/mcp", ok, "{} x"), 400, error_body(-32700, "Parse error")},
        {"a NUL after the value", request("POST", "/mcp", ok, std::string("{}\0", 3)), 400,
         error_body(-32700, "Parse error")},
        {"nesting deeper than the reader goes",
         request("POST", "/mcp", ok, std::string(600, '[') + std::string(600, ']')), 400,
         error_body(-32700, "Parse error")},
        {"a batch", request("POST", "/mcp", ok, "[]"), 400, error_body(-32600, "Batches are not supported")},
        {"a number", request("POST", "/mcp", ok, "42"), 400, error_body(-32600, "Invalid request")},
        {"null", request("POST", "/control", ok, "null"), 400, error_body(-32600, "Invalid request")},
        {"white space around the object", request("POST", "/mcp", ok, " \r\n\t{\"id\":7}\n "), 400,
         error_body(-32000, "Mcp-Session-Id is required (initialize first)", "7")},
        {"an unknown session keeps the message's id",
         request("POST", "/mcp", with(ok, "Mcp-Session-Id", std::string(32, 'b')),
                 R"({"id":"x","method":"ping"})"),
         404, error_body(-32000, "This session has ended; initialize again", "\"x\"")},
    };
    // send writes the raw bytes over a new connection; on a status mismatch the first 400
    // characters of the raw reply are printed.
    for (const auto& c : cases) {
        auto reply = send(c.bytes);
        EXPECT_EQ(reply.status, c.status) << c.label << "\n" << reply.raw.substr(0, 400);
        EXPECT_EQ(reply.body, c.body) << c.label;
        // Only replies with a body must be typed as JSON; the HEAD case gets an empty body.
        if (!c.body.empty()) {
            EXPECT_EQ(reply.header("Content-Type"), "application/json") << c.label;
        }
        for (const auto& [name, value] : c.headers)
            EXPECT_EQ(reply.header(name), value) << c.label << ": " << name;
        expect_safety_headers(reply, c.label);
    }
    // No refused request reached the hub or opened a session, including those that pass the
    // Content-Type check but lack Mcp-Session-Id.
    EXPECT_TRUE(hub->seen.empty());
    EXPECT_EQ(session_count(), 0u);
}

TEST_F(ControlHttpTest, ChunkedBodiesAreBoundedToo) {
    // Frames the body by hand: one chunk preceded by its size in hex, then the terminating
    // zero-size chunk; for 4 MiB, 4194304 bytes, the size line reads 400000.
    auto chunked = [&](std::size_t size) {
        std::ostringstream hex;
        hex << std::hex << size;
        return http_text("POST", "/mcp", with(valid_headers(), "Transfer-Encoding", "chunked"),
                         hex.str() + "\r\n" + std::string(size, ' ') + "\r\n0\r\n\r\n", false);
    };
    // The limit applies to the decoded chunked length as well, so one byte over is refused and
    // exactly the limit reaches the parser.
    EXPECT_EQ(send(chunked(control_body_limit + 1)).status, 413);
    EXPECT_EQ(send(chunked(control_body_limit)).body, error_body(-32700, "Parse error"));
}

TEST_F(ControlHttpTest, AnInitializeOpensASessionAndTheHubGetsTheMessageInByteOrder) {
    // Keys out of order, nested, as a client may send them.
    const std::string body =
        R"({"params":{"z":1,"a":{"y":[{"d":1,"c":2}],"b":null}},"method":"initialize","jsonrpc":"2.0","id":1})";
    // The hub answers with result keys z before a, and the reply body comes back with them sorted
    // and the id copied from the message.
    hub->policy = [](const HandedOver& h) {
        return answer_with(
            Json{{"result", {{"z", 1}, {"a", 2}}}, {"jsonrpc", "2.0"}, {"id", h.message["id"]}});
    };
    auto reply = send(http_text("POST", "/mcp", valid_headers(), body));
    ASSERT_EQ(reply.status, 200) << reply.raw;
    auto session = reply.header("Mcp-Session-Id").value_or("");
    // The new session id must be exactly 32 lowercase hexadecimal digits.
    EXPECT_TRUE(std::regex_match(session, std::regex("[0-9a-f]{32}"))) << session;
    EXPECT_EQ(reply.body, R"({"id":1,"jsonrpc":"2.0","result":{"a":2,"z":1}})");
    EXPECT_EQ(reply.header("Content-Type"), "application/json");
    expect_safety_headers(reply, "initialize");

    // The script, run in a hub page with the real bridge, gives the listener the members in byte order,
    // nested ones too, and the new session; with no listener it answers that the request is missing.
    ASSERT_EQ(hub->seen.size(), 1u);
    const std::string& script = hub->seen[0].script;
    auto results =
        run_page_driver("hub_control.js", Json::array({{{"script", script}, {"page", "listening"}},
                                                       {{"script", script}, {"page", "not listening"}}}));
    ASSERT_TRUE(results) << "node must run the script: " << script;
    ASSERT_EQ(results->size(), 2u);
    const Json& listening = (*results)[0];
    ASSERT_EQ(listening["heard"].size(), 1u) << listening;
    // Expected text: keys sorted at every level, nested objects inside arrays too, while array
    // elements keep their order.
    const std::string in_byte_order = R"({"id":1,"jsonrpc":"2.0","method":"initialize",)"
                                      R"("params":{"a":{"b":null,"y":[{"c":2,"d":1}]},"z":1}})";
    EXPECT_EQ(listening["heard"][0]["text"], Json(in_byte_order));
    EXPECT_EQ(listening["heard"][0]["session"], (Json{{"id", session}}));
    EXPECT_EQ(listening["calls"], Json::parse(R"([["vm_control_reply",{"id":1,"answer":"done"}]])"));
    const Json& not_listening = (*results)[1];
    EXPECT_EQ(not_listening["heard"], Json::array());
    EXPECT_EQ(not_listening["calls"],
              Json::parse(R"([["vm_control_reply",{"id":1,"answer":null,"missing":true}]])"));
    // The only session counted is the one this initialize opened.
    EXPECT_EQ(session_count(), 1u);
}

TEST_F(ControlHttpTest, RequestsNotificationsAndResponsesInASession) {
    // initialize() opens an MCP session and returns its id, which every later message must carry.
    auto session = initialize();
    const HeaderList in_session = {{"Mcp-Session-Id", session}};

    auto request = post("/mcp", Json{{"id", 2}, {"jsonrpc", "2.0"}, {"method", "tools/list"}}, in_session);
    EXPECT_EQ(request.status, 200);
    EXPECT_EQ(request.json()["result"]["session"], session);
    EXPECT_EQ(request.header("Mcp-Session-Id"), session);

    struct Case {
        std::string label;
        Json message;
        int status;
    } cases[] = {
        {"a notification", Json{{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}}, 202},
        {"a response of the client", Json{{"id", 9}, {"jsonrpc", "2.0"}, {"result", Json::object()}}, 202},
        {"an id of null with a method is a request",
         Json{{"id", nullptr}, {"jsonrpc", "2.0"}, {"method", "x"}}, 200},
    };
    for (const auto& c : cases) {
        std::size_t handed = hub->seen.size();
        auto reply = post("/mcp", c.message, in_session);
        EXPECT_EQ(reply.status, c.status) << c.label;
        EXPECT_EQ(reply.header("Mcp-Session-Id"), session) << c.label;
        // Notifications and client responses are handed to the hub too, and the HTTP reply is sent
        // only after the hub has received its copy.
        EXPECT_EQ(hub->seen.size(), handed + 1) << c.label << ": the answer waits for the hub";
        // 202 replies carry an empty body typed as plain UTF-8 text, not JSON.
        if (c.status == 202) {
            EXPECT_EQ(reply.body, "") << c.label;
            EXPECT_EQ(reply.header("Content-Type"), "text/plain; charset=UTF-8") << c.label;
        }
        expect_safety_headers(reply, c.label);
    }

    // DELETE ends the session with 204; afterwards the same id gives 404, with the error under the
    // message's own id 3.
    auto deleted = send(http_text("DELETE", "/mcp", with(valid_headers(), "Mcp-Session-Id", session)));
    EXPECT_EQ(deleted.status, 204);
    EXPECT_EQ(deleted.body, "");
    expect_safety_headers(deleted, "delete");
    auto after = post("/mcp", Json{{"id", 3}, {"jsonrpc", "2.0"}, {"method", "ping"}}, in_session);
    EXPECT_EQ(after.status, 404);
    EXPECT_EQ(after.body, error_body(-32000, "This session has ended; initialize again", "3"));
}

// A null hub answer becomes the No answer error under the request's id, and /control never sends
// an Mcp-Session-Id header.
TEST_F(ControlHttpTest, NullAnswersGiveNoAnswerAndKeepTheSession) {
    hub->policy = [](const HandedOver&) { return answer_with(nullptr); };
    auto reply = ping("/control", 5);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, error_body(-32603, "No answer", "5"));
    EXPECT_FALSE(reply.header("Mcp-Session-Id").has_value());
    auto notification = post("/control", Json{{"jsonrpc", "2.0"}, {"method", "note"}});
    EXPECT_EQ(notification.status, 202);
    // The control key opened by the first post outlives the error answer.
    EXPECT_EQ(session_count(), 1u);
}

TEST_F(ControlHttpTest, ErrorAnswersEndSessionsByTheRules) {
    auto error_answer = [](Json code) {
        return [code](const HandedOver& h) {
            return answer_with(Json{{"error", {{"code", code}, {"message", "gone"}}},
                                    {"id", h.message["id"]},
                                    {"jsonrpc", "2.0"}});
        };
    };

    // On /mcp only -32002 ends a session...
    auto session = initialize();
    // Only the integer -32002 ends an /mcp session; another code, the same number as a string and
    // the fraction -32002.5 all leave it open.
    for (Json code : {Json(-32601), Json("-32002"), Json(-32002.5)}) {
        hub->policy = error_answer(code);
        EXPECT_EQ(ping("/mcp", 1, {{"Mcp-Session-Id", session}}).status, 200) << code;
    }
    EXPECT_EQ(session_count(), 1u);
    hub->policy = error_answer(-32002);
    auto ending = ping("/mcp", 2, {{"Mcp-Session-Id", session}});
    EXPECT_EQ(ending.body, R"({"error":{"code":-32002,"message":"gone"},"id":2,"jsonrpc":"2.0"})");
    hub->policy = [](const HandedOver& h) { return answer_with(echo_result(h)); };
    // The session ended by the -32002 answer now gives 404.
    EXPECT_EQ(ping("/mcp", 3, {{"Mcp-Session-Id", session}}).status, 404);

    // ...on /control the next request simply opens the key again...
    hub->policy = error_answer(-32002);
    // On /control the same error removes the control key, so the count drops to zero, and the next
    // /control request creates it again.
    EXPECT_EQ(ping("/control", 4).status, 200);
    EXPECT_EQ(session_count(), 0u);
    hub->policy = [](const HandedOver& h) { return answer_with(echo_result(h)); };
    // control:control is the key used when no X-Velmara-Session header is sent.
    EXPECT_EQ(ping("/control", 5).json()["result"]["session"], "control:control");
    EXPECT_EQ(session_count(), 1u);

    // ...and an initialize that gets any error code loses its new session, whose id still goes out.
    hub->policy = error_answer(-32600);
    // An initialize answered with any error still reports its 32-character id, but the table keeps
    // only the control key.
    auto refused = post("/mcp", Json{{"id", 6}, {"jsonrpc", "2.0"}, {"method", "initialize"}});
    EXPECT_EQ(refused.status, 200);
    EXPECT_EQ(refused.header("Mcp-Session-Id").value_or("").size(), 32u);
    EXPECT_EQ(session_count(), 1u);
}

// The control key plus 31 MCP sessions fill the table at 32; from then on each new initialize
// evicts the session used longest ago, whichever kind it is.
TEST_F(ControlHttpTest, TheThirtyThirdInitializeEvictsTheLeastRecentlyUsedSessionOfEitherKind) {
    ASSERT_EQ(ping("/control", 1).status, 200);
    std::vector<std::string> sessions;
    for (int i = 0; i < 31; ++i)
        sessions.push_back(initialize());
    EXPECT_EQ(session_count(), 32u);
    // The first MCP session is used again, so the second is now the oldest after the control key.
    ASSERT_EQ(ping("/mcp", 2, {{"Mcp-Session-Id", sessions[0]}}).status, 200);

    auto has = [&](const std::string& key) {
        // Reads the server's session table under its sessions_mutex, as every reader of that table
        // does.
        std::lock_guard lock(control().server->sessions_mutex);
        return control().server->sessions.count(key) > 0;
    };
    // The 33rd session evicts the control key, the oldest; the 34th evicts sessions[1], because
    // the ping has just touched sessions[0].
    sessions.push_back(initialize());
    EXPECT_EQ(session_count(), 32u);
    EXPECT_FALSE(has("control:control"));
    sessions.push_back(initialize());
    EXPECT_EQ(session_count(), 32u);
    EXPECT_FALSE(has(sessions[1]));

    auto evicted = ping("/mcp", 3, {{"Mcp-Session-Id", sessions[1]}});
    EXPECT_EQ(evicted.status, 404);
    EXPECT_EQ(evicted.body, error_body(-32000, "This session has ended; initialize again", "3"));
    // The touched first session and the third, never evicted, both still answer.
    EXPECT_EQ(ping("/mcp", 4, {{"Mcp-Session-Id", sessions[0]}}).status, 200);
    EXPECT_EQ(ping("/mcp", 5, {{"Mcp-Session-Id", sessions[2]}}).status, 200);
}

TEST_F(ControlHttpTest, ControlClientNamesAreCleanedIntoTheSessionKey) {
    std::string accented;
    // 63 copies of the two-byte UTF-8 é plus xyz make 66 characters. Cutting to 64 characters
    // keeps the 63 é and the x, and dropping é leaves only x.
    for (int i = 0; i < 63; ++i)
        accented += "\xC3\xA9";
    struct Case {
        std::optional<std::string> header;
        std::string key;
    } cases[] = {
        {std::nullopt, "control:control"},
        {"My Client!", "control:MyClient"},
        {"!!!", "control:control"},
        {"under_score-dash.dot", "control:under_score-dashdot"},
        {std::string(70, 'a'), "control:" + std::string(64, 'a')},
        // Characters, not bytes: 63 two-byte letters leave room for one more character.
        {accented + "xyz", "control:x"},
    };
    // Each name is cut to 64 characters, reduced to the kept characters and, when nothing is left,
    // replaced by control. So "My Client!" becomes MyClient, "!!!" becomes control, and the dot is
    // dropped.
    for (const auto& c : cases) {
        HeaderList extra;
        if (c.header)
            extra.emplace_back("X-Velmara-Session", *c.header);
        auto reply = ping("/control", 1, extra);
        EXPECT_EQ(reply.status, 200) << c.key;
        EXPECT_EQ(hub->seen.back().session, c.key);
        EXPECT_EQ(reply.json()["result"]["session"], c.key);
        EXPECT_FALSE(reply.header("Mcp-Session-Id").has_value());
    }
}

TEST_F(ControlHttpTest, MalformedHttpNeverTakesTheServerDown) {
    const std::string p = std::to_string(port);
    struct Case {
        std::string label;
        std::string bytes;
        bool half_close;
    } cases[] = {
        {"garbage bytes", std::string("\x00\x01\x02\xff garbage\r\n\r\n", 17), false},
        {"headers cut short", "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:" + p + "\r\nContent-Le", true},
        {"a request line cut short", "POST /mcp HTT", true},
        {"a huge header", "GET /mcp HTTP/1.1\r\nX-Big: " + std::string(100000, 'a') + "\r\n\r\n", false},
        {"a huge request line", "GET /" + std::string(20000, 'a') + " HTTP/1.1\r\n\r\n", false},
        {"an unknown method", "BREW /mcp HTTP/1.1\r\nHost: 127.0.0.1:" + p + "\r\n\r\n", false},
        {"another protocol", "GET /mcp HTTP/9.9\r\n\r\n", false},
        {"a body shorter than its length",
         "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:" + p + "\r\nContent-Length: 100\r\n\r\n{}", true},
    };
    for (const auto& c : cases) {
        // The second argument of send half-closes the socket after writing, so cut-short requests
        // end instead of waiting for bytes that never come.
        auto reply = send(c.bytes, c.half_close);
        // Status 0 means no HTTP reply was read from the connection; any reply that does come must
        // be 400 or above.
        if (reply.status != 0) {
            EXPECT_GE(reply.status, 400) << c.label;
        }
        EXPECT_TRUE(hub->seen.empty()) << c.label;
    }
    // A body that cannot be read never reaches the handler: the library refuses it itself.
    auto unreadable = send(http_text("POST", "/mcp", with(valid_headers(), "Transfer-Encoding", "chunked"),
                                     "zz\r\n{}\r\n0\r\n\r\n", false));
    EXPECT_EQ(unreadable.status, 400) << unreadable.raw;
    EXPECT_TRUE(hub->seen.empty());
    // A client asking for 100-continue still gets a normal answer to its request.
    auto continued = send(http_text("POST", "/control", with(valid_headers(), "Expect", "100-continue"),
                                    R"({"id":1,"method":"ping"})"));
    EXPECT_EQ(continued.status, 200) << continued.raw;
    // After all the bad input, the server still opens a session and serves it.
    EXPECT_EQ(ping("/mcp", 2, {{"Mcp-Session-Id", initialize()}}).status, 200);
}

// What the HTTP library hides from the wire (it trims header values and drops empty ones) is
// checked on the handler itself.
TEST_F(ControlHttpTest, TheHandlerRefusesEmptyOriginsTrailingBlanksAndUnreadBodies) {
    // A bare RunningServer with a port and a token lets the handler be called without any
    // listener.
    auto server = std::make_shared<RunningServer>();
    server->port = 4242;
    server->token = "secret";
    auto serve = [&](ListenerRequest request) {
        // The outer optional records whether the callback ran at all, and the inner one whether it
        // was given a response.
        std::optional<std::optional<ListenerResponse>> sent;
        // The callback stores what it is given, and these requests are answered before the call
        // returns, so sent can be read right after.
        serve_control_request(
            ListenerExchange(std::move(request),
                             [&](std::optional<ListenerResponse> response) { sent = response; }),
            server, *shell.app);
        return sent;
    };
    auto base_request = [&] {
        ListenerRequest request;
        request.method = "POST";
        request.target = "/control";
        request.headers = {{"Host", "127.0.0.1:4242"}, {"Authorization", "Bearer secret"}};
        request.body = "{}";
        return request;
    };

    auto empty_origin = base_request();
    // An Origin header that is present but empty is refused like any other origin.
    empty_origin.headers.add("Origin", "");
    auto refused = serve(empty_origin);
    ASSERT_TRUE(refused && *refused);
    EXPECT_EQ((*refused)->status, 403);
    EXPECT_EQ((*refused)->body, error_body(-32000, "Requests from web pages are refused"));

    auto trailing = base_request();
    // The blank after the token makes it differ from secret, so the request is unauthorised.
    trailing.headers = {{"Host", "127.0.0.1:4242"}, {"Authorization", "Bearer secret "}};
    auto unauthorised = serve(trailing);
    ASSERT_TRUE(unauthorised && *unauthorised);
    EXPECT_EQ((*unauthorised)->status, 401);

    // This server has no token set, and a header of Bearer followed by nothing must still get 401.
    auto empty_token = std::make_shared<RunningServer>();
    empty_token->port = 4242;
    // serve captures server by reference, so swapping changes which server the next call sees; the
    // second swap restores the first server.
    server.swap(empty_token);
    auto no_token = base_request();
    no_token.headers = {{"Host", "127.0.0.1:4242"}, {"Authorization", "Bearer "}};
    auto nothing_matches = serve(no_token);
    ASSERT_TRUE(nothing_matches && *nothing_matches);
    EXPECT_EQ((*nothing_matches)->status, 401);
    server.swap(empty_token);

    // No answer at all, which the listener turns into 500.
    auto unread = base_request();
    // body_read false stands for a body the library could not read, and the handler then calls
    // back with no response at all.
    unread.body_read = false;
    auto dropped = serve(unread);
    ASSERT_TRUE(dropped.has_value());
    EXPECT_FALSE(dropped->has_value());
}

// session_client_name maps a missing header to control but leaves an empty name empty; the
// fallback seen in the cleaning test comes after the characters are filtered.
TEST(ControlSessionHelpers, KeepCharsOldestAndRemove) {
    EXPECT_EQ(session_client_name(std::nullopt), "control");
    EXPECT_EQ(session_client_name(std::string("")), "");
    // The blank, the tab and the byte 0xff are dropped, while letters, '-' and '_' are kept.
    EXPECT_EQ(keep_session_chars("a b\tc-_\xff"), "abc-_");

    SessionTable table;
    EXPECT_FALSE(oldest_session(table).has_value());
    auto t = std::chrono::steady_clock::now();
    table["b"] = t;
    table["a"] = t + std::chrono::seconds(1);
    table["c"] = t;
    // b and c tie on the earliest time and a is one second later; the test expects b.
    EXPECT_EQ(oldest_session(table), "b");

    RunningServer server;
    server.sessions = table;
    // remove_session returns whether a key was removed: nullopt and an already removed key both
    // give false.
    EXPECT_FALSE(remove_session(std::nullopt, server));
    EXPECT_TRUE(remove_session(std::string("a"), server));
    EXPECT_FALSE(remove_session(std::string("a"), server));
}
