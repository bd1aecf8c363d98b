// What the navigation filter lets into a shell window's main frame, and the rules WebKit compiles
// from it.

#include "platform/gtk/page_rules.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace velmara::gtk {
namespace {

TEST(NavigationFilter, LetsOnlyTheAppAboutDataAndTheAppsBlobsIntoTheMainFrame) {
    struct Case {
        const char* url;
        bool through;
    } cases[] = {
        {"velmara://localhost/index.html", true},
        {"about:blank", true},
        {"data:text/html,x", true},
        {"blob:velmara://localhost/1234", true},
        {"velmara://localhost", false},
        {"velmara://localhost.example/", false},
        {"velmara://other/index.html", false},
        {"http://velmara.localhost/index.html", false},
        {"http://127.0.0.1:8080/", false},
        {"blob:http://127.0.0.1/1234", false},
        {"", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(navigation_filter_lets_through(c.url), c.through) << c.url;
}

// The first rule blocks every top-frame document. Each later ignore-previous-rules rule cancels
// that block for URLs its regex matches, which works only because the block comes before them.
TEST(NavigationFilter, BlocksTopFrameDocumentsFirstAndThenLetsThePrefixesThrough) {
    auto rules = nlohmann::json::parse(navigation_filter_rules());
    ASSERT_TRUE(rules.is_array());
    ASSERT_EQ(rules.size(), 5u);
    // dump() writes object keys in sorted order, so the expected text lists them alphabetically
    // whatever order they were built in.
    EXPECT_EQ(rules[0].dump(), R"({"action":{"type":"block"},"trigger":{"load-context":["top-frame"],)"
                               R"("resource-type":["document"],"url-filter":".*"}})");
    std::vector<std::string> let_through;
    for (std::size_t i = 1; i < rules.size(); ++i) {
        EXPECT_EQ(rules[i]["action"]["type"], "ignore-previous-rules");
        EXPECT_EQ(rules[i]["trigger"]["url-filter-is-case-sensitive"], true);
        let_through.push_back(rules[i]["trigger"]["url-filter"]);
    }
    // Comparing whole vectors also checks the order of the passing prefixes.
    EXPECT_EQ(let_through, (std::vector<std::string>{"^velmara://localhost/",
                                                     "^about:", "^data:", "^blob:velmara://localhost/"}));
}

} // namespace
} // namespace velmara::gtk
