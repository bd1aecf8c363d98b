/*
 * Unit tests pin down the URL policy: which addresses count as internal to the app, which may be
 * handed to the desktop to open, and how relative paths become start URLs on the app origin. Each
 * test passes literal strings and checks the boolean or string result.
 */
#include "protocol/url_policy.hpp"

#include <gtest/gtest.h>

using namespace velmara;

TEST(UrlPolicy, InternalAddresses) {
    struct Case {
        const char* url;
        bool internal;
    } cases[] = {
        {"velmara://localhost/index.html", true},
        {"VELMARA://localhost/x", true},
        {"VELMARA://LOCALHOST/x", true},
        {"http://velmara.localhost/", false},
        {"http://velmara.localhost:1234/x", false},
        {"https://velmara.localhost/", false},
        {"HTTP://VELMARA.LOCALHOST/a?b#c", false},
        {"http://user:pw@velmara.localhost/", false},
        {"velmara://other-host/index.html", false},
        {"velmara:index.html", false},
        {"about:blank", true},
        {"data:text/html,hi", true},
        {"blob:velmara://localhost/1234", true},
        {"http://velmara.localhost.example/", false},
        {"http://localhost/", false},
        {"http://evil.example/?velmara.localhost", false},
        {"http://velmara.localhost@evil.example/", false},
        {"mailto:someone@example.com", false},
        {"file:///etc/passwd", false},
        {"ftp://velmara.localhost/", false},
        {"index.html", false},
        {"", false},
    };
    // Streaming the url names the failing case in the test output.
    for (const auto& c : cases)
        EXPECT_EQ(is_internal_url(c.url), c.internal) << c.url;
}

TEST(UrlPolicy, OnlyWebMailAndPhoneAddressesLeaveForTheDesktop) {
    EXPECT_TRUE(is_openable_external_url("https://example.com/"));
    EXPECT_TRUE(is_openable_external_url("http://example.com/"));
    EXPECT_TRUE(is_openable_external_url("mailto:a@b.c"));
    EXPECT_TRUE(is_openable_external_url("tel:+123"));
    // Only the web, mail and phone schemes above pass here. File, network-share, script and shell
    // schemes fail, and so does a bare word.
    for (const char* url :
         {"file:///usr/bin/xterm", "smb://server/share", "javascript:alert(1)", "ssh://x", "x"})
        EXPECT_FALSE(is_openable_external_url(url)) << url;
}

// The path is appended to the origin verbatim, keeping its query and any leading-dot directory.
TEST(UrlPolicy, StartUrlsAreOnTheAppOrigin) {
    EXPECT_EQ(start_url("index.html"), "velmara://localhost/index.html");
    EXPECT_EQ(start_url("apps/notes/index.html?a=1"), "velmara://localhost/apps/notes/index.html?a=1");
    EXPECT_EQ(start_url(".shell/account.html"), "velmara://localhost/.shell/account.html");
}
