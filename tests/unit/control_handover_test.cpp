/*
 * Tests how control messages are handed to the hub page and how its replies reach the waiting HTTP
 * client. The ControlTest fixture runs the server and a hub fake that records every handed-over
 * message in seen, keeps those it was told to leave unanswered in silent, and answers according to
 * a per-test policy. Tests pump the app's event loop until a condition holds or a reply future is
 * ready. The first test runs the generated handover script under node against page fixtures, and
 * the rest drive real HTTP posts to check ids, single delivery, time limits, refusals, the
 * in-flight cap and stopping. reply_entries() and session_count() read the server's pending
 * replies and sessions, so each test can show what is left behind.
 */
#include "control/control_request.hpp"
#include "control/handover.hpp"
#include "control_support.hpp"
#include "page_driver.hpp"

#include <algorithm>
#include <gtest/gtest.h>

using namespace velmara;
using namespace velmara::testing;

namespace {

// The exact body sent when the hub page has no listener: a JSON-RPC internal error with a null id,
// its keys in sorted order.
const std::string not_listening =
    R"({"error":{"code":-32603,"message":"Kestrum's hub is not listening"},"id":null,)"
    R"("jsonrpc":"2.0"})";

// The id is spliced in as raw JSON text, so a numeric id is passed as its digits and a string id
// would have to arrive already quoted; internal_error("3") gives an id of 3.
std::string internal_error(const std::string& id) {
    return R"({"error":{"code":-32603,"message":"Internal error"},"id":)" + id + R"(,"jsonrpc":"2.0"})";
}

class ControlHandoverTest : public ControlTest {
  protected:
    // Starts the POST on another thread and returns its future, so the test thread stays free to
    // pump the hub while the request waits; extra headers are applied one by one through with().
    std::future<HttpReply> send_later(const Json& message, const std::string& target = "/control",
                                      const HeaderList& extra = {}) {
        HeaderList headers = valid_headers();
        for (const auto& [name, value] : extra)
            headers = with(headers, name, value);
        // The port and the finished request text are captured by value, so the async task keeps no
        // reference into the fixture.
        return std::async(std::launch::async,
                          [p = port, text = http_text("POST", target, headers, message.dump())] {
                              return http_exchange(p, text);
                          });
    }

    static Json request_message(int id) { return Json{{"id", id}, {"jsonrpc", "2.0"}, {"method", "ping"}}; }
    static Json notification() { return Json{{"jsonrpc", "2.0"}, {"method", "notifications/x"}}; }
};

} // namespace

// The script runs under node in a hub page with the real bridge script. A listening page's listener
// gets exactly the members the client sent, in byte order (a member named "__proto__" stays a
// member and sets no prototype) and the session, and its reply goes back under the request's id; a
// page that is not listening, or has no bridge, answers that the request is missing.
TEST(ControlHandoverScript, TheHubPageGetsTheMessageAsSentOrAnswersThatItIsMissing) {
    struct Case {
        std::string sent;
        std::string seen;
    } cases[] = {
        {R"({"method":"m","id":[1,{"b":1,"a":"\u2028</script>"}],"jsonrpc":"2.0"})",
         "{\"id\":[1,{\"a\":\"\u2028</script>\",\"b\":1}],\"jsonrpc\":\"2.0\",\"method\":\"m\"}"},
        {R"({"id":4,"__proto__":{"method":"echo"}})", R"({"__proto__":{"method":"echo"},"id":4})"},
        {R"({"id":5,"method":"m","params":{"__proto__":null,"constructor":1}})",
         R"({"id":5,"method":"m","params":{"__proto__":null,"constructor":1}})"},
    };
    // Every case runs against each of the three page kinds, and runs is filled case by case, so it
    // holds cases times pages entries.
    const char* pages[] = {"listening", "not listening", "no bridge"};
    Json runs = Json::array();
    for (const auto& c : cases)
        for (const char* page : pages)
            runs.push_back(
                {{"script", control_handover_script(7, Json::parse(c.sent), "control:x")}, {"page", page}});
    auto results = run_page_driver("hub_control.js", runs);
    ASSERT_TRUE(results) << "node must run the scripts: " << runs.dump();
    ASSERT_EQ(results->size(), runs.size());

    // What a page without a listener or without the bridge sends back: the handover id 7, a null
    // answer and missing set to true.
    const Json missing = Json::parse(R"([["vm_control_reply",{"id":7,"answer":null,"missing":true}]])");
    for (std::size_t i = 0; i < runs.size(); ++i) {
        // runs is grouped by case, so dividing the index by the number of pages finds its case;
        // with three pages, i = 4 maps to case 1.
        const Case& c = cases[i / std::size(pages)];
        const Json& result = (*results)[i];
        const std::string page = runs[i]["page"];
        if (page != "listening") {
            EXPECT_EQ(result["heard"], Json::array()) << page << ": " << c.sent;
            EXPECT_EQ(result["calls"], missing) << page << ": " << c.sent;
            continue;
        }
        ASSERT_EQ(result["heard"].size(), 1u) << result;
        const Json& heard = result["heard"][0];
        EXPECT_EQ(heard["text"], c.seen) << c.sent;
        EXPECT_EQ(heard["plain"], true) << c.sent;
        EXPECT_EQ(heard["session"], (Json{{"id", "control:x"}}));
        EXPECT_EQ(result["calls"], Json::parse(R"([["vm_control_reply",{"id":7,"answer":"done"}]])"));
    }
    EXPECT_EQ(hub_not_listening_error().dump(), not_listening);
}

// Handover ids come from a counter that survives a stop and a restart: the first request gets 1,
// the notification 2, and the request after the restart 3.
TEST_F(ControlHandoverTest, RequestIdsStartAtOneAndGoOnAcrossARestart) {
    start_server();
    EXPECT_EQ(post("/control", request_message(10)).status, 200);
    EXPECT_EQ(post("/control", notification()).status, 202);
    EXPECT_TRUE(json_of(call("main", "vm_control_stop")).is_null());
    // The old listener must be fully gone before the restart, or the second start_server would run
    // beside it.
    ASSERT_TRUE(hub->pump_until([] { return HttpListener::live_count() == 0; }));
    start_server();
    EXPECT_EQ(post("/control", request_message(11)).status, 200);
    std::vector<std::uint64_t> ids;
    for (const auto& h : hub->seen)
        ids.push_back(h.id);
    EXPECT_EQ(ids, (std::vector<std::uint64_t>{1, 2, 3}));
}

TEST_F(ControlHandoverTest, AHubWithoutAListenerAnswersThatItIsNotListening) {
    start_server();
    // hub_missing makes the hub answer as if nothing were listening, which the server turns into
    // the not-listening error body.
    hub->policy = [](const HandedOver&) { return hub_missing(); };
    auto request = post("/control", request_message(1));
    EXPECT_EQ(request.status, 200);
    EXPECT_EQ(request.body, not_listening);
    // A notification gets 202 with no body whatever the hub says, because no answer is awaited for
    // it.
    EXPECT_EQ(post("/control", notification()).status, 202);
    // The error ends the new MCP session, whose id is still given.
    auto initialize = post("/mcp", Json{{"id", 2}, {"jsonrpc", "2.0"}, {"method", "initialize"}});
    EXPECT_EQ(initialize.body, not_listening);
    // The new session id still goes out with its 32 characters, and the single session counted is
    // the control key opened by the first post.
    EXPECT_EQ(initialize.header("Mcp-Session-Id").value_or("").size(), 32u);
    EXPECT_EQ(session_count(), 1u);
    EXPECT_EQ(reply_entries(), 0u);
}

TEST_F(ControlHandoverTest, RepliesAreDeliveredOnceAndMissingOverridesTheAnswer) {
    start_server();
    hub->policy = [](const HandedOver&) { return hub_silent(); };

    auto first = send_later(request_message(1));
    ASSERT_TRUE(hub->pump_until([&] { return hub->seen.size() == 1; }));
    EXPECT_EQ(reply_entries(), 1u);
    // Only the first reply to an id is delivered. The second reply to the same id and a reply to
    // an unknown id are both accepted quietly with a null result.
    EXPECT_TRUE(json_of(hub->reply(hub->seen[0].id, Json{{"result", "a"}})).is_null());
    EXPECT_TRUE(json_of(hub->reply(hub->seen[0].id, Json{{"result", "b"}})).is_null());
    EXPECT_TRUE(json_of(hub->reply(999, Json{{"result", "c"}})).is_null());
    EXPECT_EQ(hub->pump_for(first).body, R"({"result":"a"})");

    auto second = send_later(request_message(2));
    ASSERT_TRUE(hub->pump_until([&] { return hub->seen.size() == 2; }));
    // The third argument marks the reply as missing, and that flag wins over the answer given, so
    // the client gets the not-listening error.
    EXPECT_TRUE(json_of(hub->reply(hub->seen[1].id, Json{{"result", "ignored"}}, true)).is_null());
    EXPECT_EQ(hub->pump_for(second).body, not_listening);
    EXPECT_EQ(reply_entries(), 0u);
}

TEST_F(ControlHandoverTest, AnAnswerOfNullOrWithoutAValueIsNoAnswer) {
    start_server();
    hub->policy = [](const HandedOver&) { return hub_silent(); };
    // The first pass sends an explicit null answer and the second leaves answer out; both end as
    // the No answer error under the request's own id 4.
    for (bool absent : {false, true}) {
        auto reply = send_later(request_message(4));
        ASSERT_TRUE(hub->pump_until([&] { return !hub->silent.empty(); }));
        Json args = Json{{"id", hub->silent.back().id}};
        if (!absent)
            args["answer"] = nullptr;
        // silent is emptied so that the next pass's pump_until waits for a fresh handover and does
        // not match the old one.
        hub->silent.clear();
        EXPECT_TRUE(json_of(call("main", "vm_control_reply", args)).is_null());
        EXPECT_EQ(hub->pump_for(reply).body,
                  R"({"error":{"code":-32603,"message":"No answer"},"id":4,"jsonrpc":"2.0"})");
    }
}

TEST_F(ControlHandoverTest, AHubThatAnswersTooLateGivesAnInternalError) {
    // reply_wait_ms bounds how long a request waits for the hub before it gets the internal error;
    // 200 ms keeps this test short.
    control().reply_wait_ms = 200;
    start_server();
    hub->policy = [](const HandedOver&) { return hub_silent(); };
    auto request = post("/control", request_message(3));
    EXPECT_EQ(request.body, internal_error("3"));
    EXPECT_EQ(post("/control", notification()).status, 202);
    EXPECT_EQ(reply_entries(), 0u);
    // The late reply finds nobody waiting.
    ASSERT_EQ(hub->silent.size(), 2u);
    // The request and the notification were both handed over silently, so the late reply goes to
    // the first of the two.
    EXPECT_TRUE(json_of(hub->reply(hub->silent[0].id, Json{{"result", 1}})).is_null());
    hub->silent.clear();
    EXPECT_EQ(reply_entries(), 0u);
}

TEST_F(ControlHandoverTest, EachWaitEndsAtItsOwnDeadline) {
    // The first wait ends while the second still has time left, which it keeps.
    control().reply_wait_ms = 400;
    // With a 400 ms wait and the second request sent about 150 ms after the first, the first times
    // out at about 400 ms, and the second must still last its full 400 ms from its own send, about
    // 550 ms after the first.
    start_server();
    hub->policy = [](const HandedOver&) { return hub_silent(); };
    auto first = send_later(request_message(1));
    ASSERT_TRUE(hub->pump_until([&] { return hub->silent.size() == 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    const auto second_sent = std::chrono::steady_clock::now();
    auto second = send_later(request_message(2));
    EXPECT_EQ(hub->pump_for(first).body, internal_error("1"));
    EXPECT_EQ(hub->pump_for(second).body, internal_error("2"));
    EXPECT_GE(std::chrono::steady_clock::now() - second_sent, std::chrono::milliseconds(400));
    EXPECT_EQ(reply_entries(), 0u);
    hub->silent.clear();
}

TEST_F(ControlHandoverTest, RepliesFromAnAppWindowAreRefusedAndDeliverNothing) {
    control().reply_wait_ms = 300;
    start_server();
    open_window("app-notes-1");
    hub->policy = [](const HandedOver&) { return hub_silent(); };
    auto request = send_later(request_message(8));
    ASSERT_TRUE(hub->pump_until([&] { return hub->seen.size() == 1; }));
    Json args = Json{{"id", hub->seen[0].id}, {"answer", Json{{"result", 1}}}};
    // Only the hub window may reply. The app window's call is rejected with this text, and the
    // request goes on waiting until it times out with the internal error.
    EXPECT_EQ(rejection_of(call("app-notes-1", "vm_control_reply", args)), "not_allowed: only the hub");
    EXPECT_EQ(hub->pump_for(request).body, internal_error("8"));
    hub->silent.clear();
}

TEST_F(ControlHandoverTest, WhenTheHubWindowIsGoneEveryMessageFailsAtOnce) {
    // A wait far beyond the test's own limit: only a failure at once lets the request end.
    control().reply_wait_ms = 24 * 3600 * 1000;
    // With no hub window, the request, the notification and the initialize must each fail straight
    // away, because waiting out this limit would outlast the test.
    start_server();
    open_window("app-notes-1");
    ASSERT_TRUE(shell.window("main")->close());
    // Closing is not immediate, so the app is drained until the main window is really gone.
    ASSERT_TRUE(shell.app->drain_until([&] { return shell.app->window("main") == nullptr; }));
    EXPECT_EQ(post("/control", request_message(6)).body, internal_error("6"));
    EXPECT_EQ(post("/control", notification()).status, 202);
    auto initialize = post("/mcp", Json{{"id", 7}, {"jsonrpc", "2.0"}, {"method", "initialize"}});
    EXPECT_EQ(initialize.body, internal_error("7"));
    EXPECT_EQ(reply_entries(), 0u);
    // Nothing was handed over, because there is no hub window to take it.
    EXPECT_TRUE(hub->seen.empty());
    // The control key stays; the failed initialize lost its session.
    EXPECT_EQ(session_count(), 1u);
}

TEST_F(ControlHandoverTest, ManyClientsWithSlowAnswersLeaveNoThreadSocketOrReplyBehind) {
    const std::size_t threads_before = thread_count();
    const std::size_t fds_before = open_fd_count();
    start_server();
    // 48 concurrent clients, each naming its own session through X-Velmara-Session, so each gets
    // its own control key and 48 sessions are counted at the end.
    constexpr int clients = 48;
    hub->policy = [](const HandedOver&) { return hub_silent(); };
    std::vector<std::future<HttpReply>> replies;
    for (int i = 0; i < clients; ++i)
        replies.push_back(
            send_later(request_message(i), "/control", {{"X-Velmara-Session", "c" + std::to_string(i)}}));
    ASSERT_TRUE(hub->pump_until([&] { return hub->silent.size() == clients; }));
    // Each waiting request holds one reply entry until it is answered, and the count returns to
    // zero once all have been served.
    EXPECT_EQ(reply_entries(), static_cast<std::size_t>(clients));

    // Answered slowly and out of order: each answer must still reach its own client.
    std::vector<HandedOver> waiting = hub->silent;
    hub->silent.clear();
    // Replying in reverse order shows that replies are routed by handover id and not by the order
    // in which requests arrived.
    std::reverse(waiting.begin(), waiting.end());
    for (const auto& h : waiting)
        hub->reply(h.id, echo_result(h));
    for (int i = 0; i < clients; ++i) {
        auto reply = hub->pump_for(replies[i]);
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.json()["id"], i);
        EXPECT_EQ(reply.json()["result"]["session"], "control:c" + std::to_string(i));
    }
    EXPECT_EQ(reply_entries(), 0u);
    EXPECT_EQ(session_count(), static_cast<std::size_t>(clients));

    // Stopping the server must bring the thread count and the open descriptor count back to their
    // starting values.
    expect_stop_leaves_nothing(threads_before, fds_before);
    EXPECT_TRUE(port_is_free(port));
}

TEST_F(ControlHandoverTest, RequestsBeyondTheCapInFlightAreRefusedWith503) {
    start_server();
    // Six more clients than control_max_in_flight allows: up to the cap are handed over and wait,
    // and the rest are refused at once.
    const int clients = static_cast<int>(control_max_in_flight) + 6;
    hub->policy = [](const HandedOver&) { return hub_silent(); };
    std::vector<std::future<HttpReply>> replies;
    for (int i = 0; i < clients; ++i)
        replies.push_back(send_later(request_message(i)));
    // Counts the futures that have already finished; while the hub stays silent, only refused
    // requests can have finished.
    auto refused_count = [&] {
        int ready = 0;
        for (auto& reply : replies)
            ready += reply.wait_for(0s) == std::future_status::ready ? 1 : 0;
        return ready;
    };
    // Waits for both the full cap of handovers and all the refusals, so the replies sent below
    // cannot meet a handover still arriving.
    ASSERT_TRUE(hub->pump_until([&] {
        return hub->silent.size() == control_max_in_flight &&
               refused_count() == clients - int(control_max_in_flight);
    }));
    std::vector<HandedOver> waiting = hub->silent;
    hub->silent.clear();
    for (const auto& h : waiting)
        hub->reply(h.id, echo_result(h));
    int ok = 0;
    int busy = 0;
    for (auto& future : replies) {
        auto reply = hub->pump_for(future);
        if (reply.status == 200) {
            ++ok;
        } else {
            EXPECT_EQ(reply.status, 503);
            EXPECT_EQ(reply.body,
                      R"({"error":{"code":-32000,"message":"Too many requests"},"id":null,"jsonrpc":"2.0"})");
            EXPECT_EQ(reply.header("Cache-Control"), "no-store");
            ++busy;
        }
    }
    // Exactly the cap is served, and every other request was refused with 503, the busy error body
    // and no-store.
    EXPECT_EQ(ok, int(control_max_in_flight));
    EXPECT_EQ(busy, clients - int(control_max_in_flight));
    // Once the burst is over, requests are served again.
    hub->policy = [](const HandedOver& h) { return answer_with(echo_result(h)); };
    EXPECT_EQ(post("/control", request_message(99)).json()["id"], 99);
}

TEST_F(ControlHandoverTest, AStopLetsWaitingRequestsFinishAndRefusesLaterOnes) {
    start_server();
    // The old port is kept so that a later request can be aimed at the stopped listener.
    const std::uint16_t old_port = port;
    hub->policy = [](const HandedOver&) { return hub_silent(); };
    std::vector<std::future<HttpReply>> waiting;
    for (int i = 0; i < 2; ++i)
        waiting.push_back(send_later(request_message(i)));
    ASSERT_TRUE(hub->pump_until([&] { return hub->silent.size() == 2; }));

    // The stop closes the listener to new work, but the two handed-over requests keep waiting for
    // their replies.
    EXPECT_TRUE(json_of(call("main", "vm_control_stop")).is_null());
    // The old socket stays open for the requests it still serves, so a new start moves on.
    start_server();
    EXPECT_NE(port, old_port);
    const std::uint16_t new_port = port;
    // send_later captures port when it is called, so pointing port back at the old listener sends
    // the next request there, where it is refused with 503.
    port = old_port;
    auto refused = send_later(request_message(5));
    auto late = hub->pump_for(refused);
    EXPECT_EQ(late.status, 503);
    EXPECT_EQ(late.header("Cache-Control"), "no-store");

    for (const auto& h : hub->silent)
        hub->reply(h.id, echo_result(h));
    hub->silent.clear();
    for (int i = 0; i < 2; ++i) {
        auto reply = hub->pump_for(waiting[i]);
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.json()["id"], i);
    }
    // Once its two waiting requests are answered, the old listener closes, leaving only the new
    // one live, and its port becomes free.
    EXPECT_TRUE(hub->pump_until([] { return HttpListener::live_count() == 1; }));
    EXPECT_TRUE(port_is_free(old_port));
    port = new_port;
    hub->policy = [](const HandedOver& h) { return answer_with(echo_result(h)); };
    EXPECT_EQ(post("/control", request_message(9)).json()["id"], 9);
}
