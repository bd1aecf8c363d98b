/*
 * Checks the URL scheme helpers against a table. leading_scheme must return the text before the
 * first colon in lower case, but only when it starts with a letter and holds only letters, digits,
 * plus, minus or dot. is_scheme_name must agree with it, and absolute_url_scheme must lower-case
 * real URLs.
 */
#include "common/http_client.hpp"
#include "common/url_scheme.hpp"

#include <gtest/gtest.h>

using namespace velmara;

TEST(UrlScheme, TheLeadingSchemeIsReadBySyntaxAndLowerCased) {
    struct Case {
        std::string url;
        std::optional<std::string> scheme;
    } cases[] = {
        {"https://a.example/", "https"},
        {"HTTPS://a.example/", "https"},
        {"VelMara-Test+X.Y:/p", "velmara-test+x.y"},
        {"a1:", "a1"},
        {"x:y:z", "x"},
        {"javascript:alert(1)", "javascript"},
        {":x", std::nullopt},
        {"no colon", std::nullopt},
        {"1a:x", std::nullopt},
        {"+a:x", std::nullopt},
        {"a b:x", std::nullopt},
        {" https://a.example/", std::nullopt},
        {"\xC3\xA9:x", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(leading_scheme(c.url), c.scheme) << c.url;
        // When there is no colon, find returns npos and substr keeps the whole string, so
        // is_scheme_name sees all of "no colon" or the empty string.
        auto colon = c.url.find(':');
        EXPECT_EQ(is_scheme_name(c.url.substr(0, colon)), c.scheme.has_value()) << c.url;
    }
}

TEST(UrlScheme, AnAbsoluteUrlsSchemeComesLowerCased) {
    EXPECT_EQ(absolute_url_scheme("HTTPS://a.example/feed"), "https");
    EXPECT_EQ(absolute_url_scheme("hTtP://a.example/"), "http");
    EXPECT_EQ(absolute_url_scheme("not a url"), std::nullopt);
}
