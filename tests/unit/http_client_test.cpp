/*
 * Checks that website_client and http_get pick a proxy from the environment by the same rule. A
 * RawAnswerServer plays the proxy and answers every request with a fixed "proxied" body. The
 * requested host is never fetched directly, so getting that body back shows the request went
 * through the proxy the case chose. A second base whose server is already gone stands for a proxy
 * that must not be chosen.
 */
#include "account/website.hpp"
#include "raw_answer_server.hpp"
#include "support.hpp"
#include "updates/http_fetch.hpp"

#include <array>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <string>
#include <vector>

using namespace velmara;
using namespace velmara::testing;
using namespace std::chrono_literals;

namespace {

// A port nothing listens on.
std::string closed_proxy() {
    // The server is made only to claim a port and report its base; resetting it frees the port
    // again.
    auto server = std::make_unique<RawAnswerServer>("");
    std::string base = server->base();
    server.reset();
    return base;
}

} // namespace

// The website's conversations and the updater's downloads take the proxy by the same rule: the
// first valid variable of ALL_PROXY, all_proxy, HTTPS_PROXY, https_proxy, HTTP_PROXY, http_proxy.
TEST(HttpClient, TheWebsiteAndTheUpdaterTakeTheProxyInTheSameOrder) {
    // Content-Length 7 matches the seven bytes of "proxied".
    RawAnswerServer proxy("HTTP/1.1 200 OK\r\nContent-Length: 7\r\nConnection: close\r\n\r\nproxied");
    const std::string dead = closed_proxy();
    struct Case {
        std::vector<std::pair<const char*, std::string>> set;
    } cases[] = {
        // A scheme's own variable does not come before ALL_PROXY.
        {{{"ALL_PROXY", proxy.base()}, {"http_proxy", dead}}},
        // The upper-case HTTP_PROXY counts for plain http too.
        {{{"HTTP_PROXY", proxy.base()}}},
        {{{"all_proxy", "not a proxy"}, {"http_proxy", proxy.base()}}},
    };
    for (const auto& c : cases) {
        std::vector<std::unique_ptr<ScopedEnv>> env;
        // Every case first sets all eight variables to std::nullopt, so only the case's own
        // settings can decide the proxy.
        for (const char* name : {"ALL_PROXY", "all_proxy", "HTTPS_PROXY", "https_proxy", "HTTP_PROXY",
                                 "http_proxy", "NO_PROXY", "no_proxy"})
            env.push_back(std::make_unique<ScopedEnv>(name, std::nullopt));
        for (const auto& [name, value] : c.set)
            env.push_back(std::make_unique<ScopedEnv>(name, value));
        // The first variable the case sets is used to label failure messages.
        const std::string where = c.set.front().first;

        auto client = website_client(5s);
        ASSERT_TRUE(client);
        auto reply = client->send({"GET", "http://feed.invalid/u.json"}, 1024);
        ASSERT_TRUE(reply) << where << ": " << reply.error().text();
        EXPECT_EQ(reply->body, "proxied") << where;

        HttpSettings settings;
        // The URL is plain http, which these settings allow.
        settings.allow_http = true;
        std::string body;
        auto fetched = http_get("http://feed.invalid/u.json", settings, {1024, 5s},
                                [&body](std::span<const std::uint8_t> piece) {
                                    body.append(piece.begin(), piece.end());
                                    return true;
                                });
        ASSERT_TRUE(fetched) << where << ": " << fetched.error().text();
        EXPECT_EQ(fetched->status, 200) << where;
        EXPECT_EQ(body, "proxied") << where;
    }
}
