/*
 * Unit tests for the website client and its helpers. The client is checked against a FakeWebsite
 * or a RawAnswerServer that sends fixed bytes: its user agent, redirects, time-outs, cut-off
 * bodies, header injection and body limits. Further tests cover JSON body parsing and member
 * access, the user fetch and logout calls, token storage in credential stores, and proxy choice
 * from environment variables. send_ok and agent turn a transport failure into a test failure or an
 * abort, and closed_base yields an address where nothing listens.
 */
#include "account/website.hpp"
#include "account_fake_website.hpp"
#include "raw_answer_server.hpp"

#include <cstdlib>
#include <gtest/gtest.h>
#include <map>

using namespace velmara;
using namespace velmara::testing;

namespace {

// Any HTTP status counts as success here; only a transport failure is reported, with its text. In
// that case an empty HttpReply is returned so the caller's checks fail instead of reading an
// invalid value.
HttpReply send_ok(HttpClient& client, const HttpRequest& request, std::size_t limit = json_body_limit) {
    auto reply = client.send(request, limit);
    EXPECT_TRUE(reply) << (reply ? "" : reply.error().text());
    return reply ? std::move(reply).value() : HttpReply{};
}

// Builds a client with the given time-out; a client that cannot be built ends the test process.
HttpClient agent(std::chrono::milliseconds timeout = 5s) {
    auto made = website_client(timeout);
    if (!made)
        std::abort();
    return std::move(made).value();
}

// A port nothing listens on: a site that has just stopped.
std::string closed_base() {
    // Destroying the site before returning leaves the base pointing at a port with no listener.
    auto site = std::make_unique<FakeWebsite>();
    std::string base = site->base();
    site.reset();
    return base;
}

// A 404 or 500 comes back as a reply, not an error. Header lookup ignores case and trims the
// value, so " 30 " reads back as "30".
TEST(WebsiteClient, SendsItsUserAgentAndHandsBackEveryStatusAsAnAnswer) {
    FakeWebsite site;
    site.script("/a", {{404, "missing", {{"Retry-After", " 30 "}}, "text/plain"}});
    site.script("/b", {{500, R"({"code":"boom"})"}});
    auto client = agent();

    auto missing = send_ok(client, {"GET", site.base() + "/a"});
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.body, "missing");
    EXPECT_FALSE(missing.body_error);
    EXPECT_EQ(missing.header("retry-after"), "30");
    EXPECT_EQ(missing.header("content-type"), "text/plain");

    std::string body = R"({"x":1})";
    auto failed = send_ok(client, {"POST", site.base() + "/b", {"Content-Type: application/json"}, body});
    EXPECT_EQ(failed.status, 500);
    EXPECT_EQ(failed.body, R"({"code":"boom"})");

    auto seen = site.requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].header("User-Agent"), "Velmara-desktop/0.4.0");
    EXPECT_EQ(seen[1].method, "POST");
    EXPECT_EQ(seen[1].body, body);
    EXPECT_EQ(seen[1].header("Content-Type"), "application/json");
    // No Expect header goes with the POST body, so the body is sent without waiting for a continue
    // answer.
    EXPECT_FALSE(seen[1].has_header("Expect"));
}

// The 302 is handed back as is, and the bearer token reaches only the first site; the redirect
// target records no request.
TEST(WebsiteClient, NeverFollowsARedirect) {
    FakeWebsite site;
    FakeWebsite elsewhere;
    site.script("/go", {{302, "", {{"Location", elsewhere.base() + "/steal"}}}});
    auto client = agent();
    auto reply = send_ok(client, {"GET", site.base() + "/go", {bearer_header("vmu_secret")}});
    EXPECT_EQ(reply.status, 302);
    EXPECT_TRUE(elsewhere.requests().empty()) << "the token went to no other host";
}

// The handler blocks until the site releases it, so the 300 ms client gives up, and the error text
// says it timed out.
TEST(WebsiteClient, FailsWhenNothingAnswersWithinItsTimeOut) {
    FakeWebsite site;
    site.on("/slow", [&site](const httplib::Request&, httplib::Response& response) {
        site.wait_for_release();
        response.set_content("late", "text/plain");
    });
    auto client = agent(300ms);
    auto reply = client.send({"GET", site.base() + "/slow"}, json_body_limit);
    ASSERT_FALSE(reply);
    EXPECT_NE(reply.error().text().find("timed out"), std::string::npos) << reply.error().text();

    // A refused connection also fails, with some non-empty error text.
    auto refused = agent().send({"GET", closed_base() + "/x"}, json_body_limit);
    ASSERT_FALSE(refused);
    EXPECT_FALSE(refused.error().text().empty());
}

// A status and headers that came are no answer when the rest does not: the callers would take
// an empty body for the website's word.
TEST(WebsiteClient, FailsWhenTheBodyIsCutOffOrAProxyTunnelBreaks) {
    // The server announces 200 bytes, sends only eight and closes. A bare send, fetch_me and
    // revoke_session must all fail instead of treating the partial body as the answer.
    RawAnswerServer cut(
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 200\r\n\r\n{\"data\":");
    auto reply = agent().send({"GET", cut.base() + "/api/v1/me"}, json_body_limit);
    ASSERT_FALSE(reply);
    EXPECT_FALSE(reply.error().text().empty());
    EXPECT_FALSE(fetch_me(cut.base(), "vmu_token", 5s));
    EXPECT_FALSE(revoke_session(cut.base(), "vmu_token", 5s));

    // Through a proxy, both a tunnel reply followed by nothing and a 502 refusal must fail. The
    // .invalid host never resolves, so only the proxy can answer.
    for (const char* proxy_answer : {"HTTP/1.1 200 Connection established\r\n\r\n",
                                     "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n"}) {
        RawAnswerServer proxy(proxy_answer);
        ::setenv("HTTPS_PROXY", proxy.base().c_str(), 1);
        auto through = agent().send({"GET", "https://website.invalid/api/v1/me"}, json_body_limit);
        EXPECT_FALSE(through) << proxy_answer;
        EXPECT_FALSE(revoke_session("https://website.invalid", "vmu_token", 5s)) << proxy_answer;
        ::unsetenv("HTTPS_PROXY");
    }
}

// A token carrying CRLF would add a header line. The client refuses before sending, and its error
// text does not echo the token.
TEST(WebsiteClient, RefusesHeaderLinesThatWouldAddHeaders) {
    FakeWebsite site;
    site.script("/a", {{200, "{}"}});
    auto reply = agent().send({"GET", site.base() + "/a", {bearer_header("vmu_x\r\nX-Injected: 1")}}, 100);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().text().find("vmu_x"), std::string::npos) << "the token stays out of the text";
    EXPECT_TRUE(site.requests().empty());
}

// A body of exactly the limit is accepted. One byte more, whether announced by Content-Length or
// found while reading chunks, keeps the 200 status but sets body_error.
TEST(WebsiteClient, BoundsTheBodyItReads) {
    FakeWebsite site;
    const std::size_t limit = 1000;
    site.script("/exact", {{200, std::string(limit, 'x')}});
    site.script("/announced", {{200, std::string(limit + 1, 'x')}});
    // Chunked, so the length is known only while reading.
    site.on("/streamed", [](const httplib::Request&, httplib::Response& response) {
        response.set_chunked_content_provider("text/plain", [](std::size_t offset, httplib::DataSink& sink) {
            // The provider stops after ten 500-byte chunks, five times the limit.
            if (offset >= 5000) {
                sink.done();
                return true;
            }
            std::string piece(500, 'y');
            return sink.write(piece.data(), piece.size());
        });
    });
    auto client = agent();
    EXPECT_FALSE(send_ok(client, {"GET", site.base() + "/exact"}, limit).body_error);
    for (const char* path : {"/announced", "/streamed"}) {
        auto reply = send_ok(client, {"GET", site.base() + path}, limit);
        EXPECT_EQ(reply.status, 200) << path;
        ASSERT_TRUE(reply.body_error) << path;
        EXPECT_EQ(*reply.body_error, "the answer is longer than 1000 bytes");
    }
}

TEST(WebsiteJson, ReadsOnlyWholeJsonBodiesOfAtMostTenMebibytes) {
    // string_body(n) builds a JSON string of exactly n bytes with its quotes, so the first two
    // cases sit on either side of json_body_limit.
    auto string_body = [](std::size_t size) { return "\"" + std::string(size - 2, 'a') + "\""; };
    struct Case {
        const char* what;
        HttpReply reply;
        bool is_null;
    };
    std::vector<Case> cases;
    cases.push_back({"10 MiB", HttpReply{200, {}, string_body(json_body_limit)}, false});
    cases.push_back({"one byte more", HttpReply{200, {}, string_body(json_body_limit + 1)}, true});
    cases.push_back({"not JSON", HttpReply{200, {}, "<html>"}, true});
    cases.push_back({"trailing text", HttpReply{200, {}, "{} x"}, true});
    cases.push_back({"cut off", HttpReply{200, {}, "{}", std::string("timed out")}, true});
    cases.push_back({"nested", HttpReply{200, {}, std::string(100, '[') + std::string(100, ']')}, false});
    cases.push_back(
        {"too deep", HttpReply{200, {}, std::string(100000, '[') + std::string(100000, ']')}, true});
    cases.push_back({"not UTF-8", HttpReply{200, {}, "\"\xff\""}, true});
    // read_json_body gives null for any body it declines: over the limit, not JSON, followed by
    // trailing text, flagged by body_error, nested 100000 levels, or not UTF-8. Nesting 100 levels
    // deep still parses.
    for (const auto& c : cases)
        EXPECT_EQ(read_json_body(c.reply).is_null(), c.is_null) << c.what;

    // non_negative_integer accepts values up to the largest 64-bit unsigned integer and rejects
    // negatives, fractions, numeric text and absent members. json_member on a non-object gives
    // null, so lookups can be chained safely in the test.
    Json body = Json::parse(R"({"data":{"n":5,"neg":-1,"frac":1.5,"text":"5","big":18446744073709551615}})");
    const Json& data = json_member(body, "data");
    EXPECT_EQ(non_negative_integer(json_member(data, "n")), 5u);
    EXPECT_EQ(non_negative_integer(json_member(data, "big")), 18446744073709551615ull);
    for (auto key : {"neg", "frac", "text", "missing"})
        EXPECT_FALSE(non_negative_integer(json_member(data, key))) << key;
    EXPECT_TRUE(json_member(json_member(data, "text"), "x").is_null()) << "a member of a text is null";
}

TEST(WebsiteJson, AnElevenMebibyteAnswerReadsAsNull) {
    FakeWebsite site;
    // The client stops reading at json_body_limit and sets body_error, so read_json_body yields
    // null for the 11 MiB answer.
    site.script("/big", {{200, "\"" + std::string(11 * 1024 * 1024, 'a') + "\""}});
    auto client = agent();
    auto reply = send_ok(client, {"GET", site.base() + "/big"});
    EXPECT_TRUE(read_json_body(reply).is_null());
}

TEST(WebsiteUser, CopiesTheEmailAndNameOfTheAnswer) {
    struct Case {
        int status;
        std::string body;
        std::optional<std::string> user; // nothing: the call fails
    };
    // fetch_me copies email and name as whatever JSON they are, with null when missing. An empty
    // or array body still succeeds with both null, while a non-2xx status fails with the status
    // number as its text.
    const std::vector<Case> cases = {
        {200, R"({"data":{"user":{"name":"Ada","id":3}}})", R"({"email":null,"name":"Ada"})"},
        {200, R"({"data":{"user":{"email":"a@b.c","name":{"first":"A"}}}})",
         R"({"email":"a@b.c","name":{"first":"A"}})"},
        {200, "", R"({"email":null,"name":null})"},
        {200, R"({"data":[]})", R"({"email":null,"name":null})"},
        {401, R"({"code":"invalid_token"})", std::nullopt},
    };
    for (const auto& c : cases) {
        FakeWebsite site;
        site.script("/api/v1/me", {{c.status, c.body}});
        auto me = fetch_me(site.base(), "vmu_token", 5s);
        ASSERT_EQ(me.ok(), c.user.has_value()) << c.body;
        if (me) {
            EXPECT_EQ(me->dump(), *c.user);
        } else {
            EXPECT_EQ(me.error().text(), std::to_string(c.status));
        }
        auto seen = site.requests("/api/v1/me");
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].method, "GET");
        EXPECT_EQ(seen[0].header("Authorization"), "Bearer vmu_token");
    }
    // An address with no listener makes the fetch fail.
    EXPECT_FALSE(fetch_me(closed_base(), "vmu_token", 5s));
}

TEST(WebsiteLogout, IsConfirmedBelow300AndFor401) {
    // Logout counts as confirmed for any status below 300 and for 401; 400, 404, 500 and a closed
    // port do not. Each request is an empty POST with the bearer header and no Content-Type.
    for (int status : {200, 204, 401, 400, 404, 500}) {
        FakeWebsite site;
        site.script("/api/v1/logout", {{status, ""}});
        EXPECT_EQ(revoke_session(site.base(), "vmu_token", 5s), status < 300 || status == 401) << status;
        auto seen = site.requests("/api/v1/logout");
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].method, "POST");
        EXPECT_EQ(seen[0].header("Authorization"), "Bearer vmu_token");
        EXPECT_TRUE(seen[0].body.empty());
        EXPECT_FALSE(seen[0].has_header("Content-Type"));
    }
    EXPECT_FALSE(revoke_session(closed_base(), "vmu_token", 5s));
}

TEST(WebsiteToken, CountsOnlyValuesWithTheUserTokenPrefix) {
    MemoryCredentialStore store;
    Account account("https://velmara.app", "app.velmara.desktop", "Strandel", true);
    const std::string long_token = "vmu_" + std::string(5000, 'k');
    struct Case {
        std::string secret;
        bool is_token;
    };
    // Every secret is stored, but load_token returns only values starting with lowercase vmu_,
    // including the bare prefix and a 5004-character one.
    for (const auto& c : std::vector<Case>{{"vmu_", true},
                                           {"vmu_abc", true},
                                           {long_token, true},
                                           {"vmu", false},
                                           {"vmx_abc", false},
                                           {"VMU_abc", false},
                                           {"", false}}) {
        ASSERT_TRUE(store_token(store, account, c.secret));
        auto token = load_token(store, account);
        // Only the first ten characters go into the message, keeping the long token out of the
        // output.
        EXPECT_EQ(token.has_value(), c.is_token) << c.secret.substr(0, 10);
        if (token) {
            EXPECT_EQ(*token, c.secret);
        }
    }
    auto raw = store.read("app.velmara.desktop", "velmara.app");
    ASSERT_TRUE(raw && *raw) << "service is the identifier, user the website's host";
    delete_token(store, account);
    EXPECT_FALSE(load_token(store, account));

    ASSERT_TRUE(store_token(store, account, "vmu_kept"));
    // While the store fails, reads give no token and writes fail with the store's text after a
    // credential store prefix.
    store.set_failure("the keyring is locked");
    EXPECT_FALSE(load_token(store, account)) << "a failing read is no token";
    auto refused = store_token(store, account, "vmu_new");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "credential store: the keyring is locked");
    delete_token(store, account);

    // Without a store, writes fail with a fixed text, reads give nothing, and delete_token returns
    // nothing to check.
    NoCredentialStore none;
    auto no_store = store_token(none, account, "vmu_new");
    ASSERT_FALSE(no_store);
    EXPECT_EQ(no_store.error().text(), "no credential store");
    EXPECT_FALSE(load_token(none, account));
    delete_token(none, account);
}

TEST(WebsiteProxy, TakesTheFirstValidVariableInItsOrder) {
    struct Case {
        std::map<std::string, std::string> env;
        std::optional<std::string> proxy;
        std::optional<std::string> no_proxy;
    };
    // The cases show the order: ALL_PROXY, then HTTPS_PROXY, then HTTP_PROXY, in either case. A
    // value that is empty, unparsable or of a scheme such as ftp is skipped. A value without a
    // scheme and credentials in a URL are kept as written. NO_PROXY is read on its own and takes
    // precedence over no_proxy.
    const std::vector<Case> cases = {
        {{}, std::nullopt, std::nullopt},
        {{{"http_proxy", "http://p:1"}, {"ALL_PROXY", "socks5h://all:9"}}, "socks5h://all:9", std::nullopt},
        {{{"all_proxy", "not a proxy"}, {"HTTPS_PROXY", "https://s:3"}}, "https://s:3", std::nullopt},
        {{{"ALL_PROXY", ""}, {"https_proxy", "s2:3"}, {"HTTP_PROXY", "h:2"}}, "s2:3", std::nullopt},
        {{{"HTTPS_PROXY", "ftp://x:1"}, {"HTTP_PROXY", "h:2"}}, "h:2", std::nullopt},
        {{{"http_proxy", "http://user:pw@h:8"}, {"no_proxy", "velmara.app"}},
         "http://user:pw@h:8",
         "velmara.app"},
        {{{"NO_PROXY", "a,b"}, {"no_proxy", "c"}}, std::nullopt, "a,b"},
    };
    for (const auto& c : cases) {
        auto env = [&c](const char* name) -> std::optional<std::string> {
            auto it = c.env.find(name);
            return it == c.env.end() ? std::nullopt : std::optional<std::string>(it->second);
        };
        auto settings = proxy_settings(env);
        EXPECT_EQ(settings.proxy, c.proxy);
        EXPECT_EQ(settings.no_proxy, c.no_proxy);
    }
}

} // namespace
