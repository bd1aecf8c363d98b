// The GTK backend's decisions that need no display: brotli expansion, the platform's own origin,
// which navigations WebKit cannot load, scheme names, and popup placement.

#include "common/assets.hpp"
#include "common/brotli.hpp"
#include "common/text.hpp"
#include "platform/gtk/embedded_site.hpp"
#include "platform/gtk/page_rules.hpp"

#include <algorithm>
#include <gtest/gtest.h>

namespace velmara::gtk {
namespace {

// One mebibyte of zero bytes, compressed with the brotli tool at quality 11.
constexpr unsigned char zeros_br[] = {0x59, 0xff, 0xff, 0x8f, 0x7f, 0x02, 0x20,
                                      0x1e, 0x0b, 0x04, 0x72, 0xef, 0x1f, 0x00};

// Expected text of the fallback page that the assets carry brotli-compressed. Both the
// decompression test and the embedded-site test compare output with it byte for byte.
const std::string fallback_page =
    "<!doctype html><meta charset=\"utf-8\"><title>Velmara</title><p>The app's files are "
    "missing from this install. Please reinstall.</p>\n";

// Copies the compressed fallback into an owned Bytes, so tests can cut it, append to it and put it
// in a file table.
Bytes embedded_fallback() {
    auto bytes = assets::fallback_html_br();
    return Bytes(bytes.begin(), bytes.end());
}

TEST(Brotli, ExpandsStreamsOfAnyRatio) {
    auto page = brotli_decompress(assets::fallback_html_br());
    ASSERT_TRUE(page.ok()) << page.error().text();
    EXPECT_EQ(to_string(*page), fallback_page);

    // 14 bytes grow to 1 MiB: the output buffer has to grow many times over.
    auto zeros = brotli_decompress(zeros_br);
    ASSERT_TRUE(zeros.ok()) << zeros.error().text();
    EXPECT_EQ(zeros->size(), 1048576u);
    EXPECT_TRUE(std::all_of(zeros->begin(), zeros->end(), [](auto b) { return b == 0; }));
}

TEST(Brotli, RefusesBrokenStreams) {
    Bytes good = embedded_fallback();
    // Every input below fails differently: nothing at all, a stream that ends halfway, a complete
    // stream with one extra byte after it, and text that was never compressed.
    Bytes truncated(good.begin(), good.begin() + static_cast<long>(good.size() / 2));
    Bytes trailing = good;
    trailing.push_back(0x42);
    Bytes garbage = to_bytes("<!doctype html> this was never compressed");
    struct Case {
        const char* name;
        Bytes input;
    } cases[] = {
        {"empty", {}}, {"truncated", truncated}, {"trailing bytes", trailing}, {"not brotli", garbage}};
    for (const auto& c : cases) {
        auto result = brotli_decompress(c.input);
        ASSERT_FALSE(result.ok()) << c.name;
        // rfind with position 0 returns 0 only when the text starts with the prefix, so every
        // failure must begin with "brotli: ".
        EXPECT_EQ(result.error().text().rfind("brotli: ", 0), 0u) << c.name << ": " << result.error().text();
    }
}

SchemeRequest request(std::string method, std::string path) {
    SchemeRequest r;
    r.method = std::move(method);
    r.path = std::move(path);
    r.uri = "velmara-shell://localhost" + r.path;
    return r;
}

// Returns the first header whose name matches ignoring ASCII case, and an empty string when none
// does.
std::string header(const SchemeResponse& response, std::string_view name) {
    for (const auto& [key, value] : response.headers)
        if (ascii_iequals(key, name))
            return value;
    return {};
}

TEST(EmbeddedSite, ServesOnlyItsTableExpanded) {
    // The table holds compressed bodies that serving expands. "/broken.html" is not brotli, so it
    // yields 500, while any path not in the table, under exact matching, yields 404.
    std::map<std::string, Bytes> files{{"/index.html", embedded_fallback()},
                                       {"/broken.html", to_bytes("nope")}};

    auto page = serve_embedded_file(files, request("GET", "/index.html"));
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(header(page, "Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(to_string(page.body), fallback_page);

    auto head = serve_embedded_file(files, request("HEAD", "/index.html"));
    EXPECT_EQ(head.status, 200);
    EXPECT_TRUE(head.body.empty());

    struct Case {
        const char* path;
        int status;
    } cases[] = {
        {"/", 404}, {"/missing", 404}, {"/INDEX.HTML", 404}, {"/index.html/", 404}, {"/broken.html", 500}};
    for (const auto& c : cases)
        EXPECT_EQ(serve_embedded_file(files, request("GET", c.path)).status, c.status) << c.path;
}

TEST(PageRules, TellsWhichNavigationsWebKitCanLoad) {
    // std::less<> lets the set be searched with a string_view without building a string.
    std::set<std::string, std::less<>> registered{"velmara", "velmara-ipc"};
    struct Case {
        const char* url;
        bool loadable;
    } cases[] = {
        {"velmara://localhost/index.html", true},
        {"VELMARA://localhost/", true},
        {"velmara-ipc://localhost/x", true},
        {"https://example.com/", true},
        {"http://velmara.localhost:1234/x", true},
        {"about:blank", true},
        {"data:text/html,x", true},
        {"blob:velmara://localhost/1", true},
        {"file:///etc/hosts", true},
        {"mailto:someone@example.com", false},
        {"tel:+15551234", false},
        {"slack://open", false},
        {"velmara-other://x", false},
        {"no scheme at all", false},
        {"", false},
        {"1x://digit-first", false},
        {":empty-scheme", false},
    };
    // The scheme is matched ignoring case, so "VELMARA" loads. Registered schemes and the web's
    // own load, other schemes do not, and text with no valid scheme, such as an empty one or one
    // starting with a digit, does not load either.
    for (const auto& c : cases)
        EXPECT_EQ(webkit_can_load(c.url, registered), c.loadable) << c.url;
}

// A name passes only in lower case, starting with a letter, with digits, "+", "-" or "." after it.
// Schemes the web or WebKit already uses are refused.
TEST(PageRules, AcceptsOnlySchemeNamesTheAppMayOwn) {
    struct Case {
        const char* scheme;
        bool ok;
    } cases[] = {
        {"velmara", true},     {"velmara-test+x.y", true},
        {"v2", true},          {"", false},
        {"Velmara", false},    {"1abc", false},
        {"a b", false},        {"a:b", false},
        {"http", false},       {"https", false},
        {"file", false},       {"data", false},
        {"blob", false},       {"about", false},
        {"javascript", false}, {"ws", false},
        {"wss", false},        {"ftp", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(check_scheme_name(c.scheme).ok(), c.ok) << c.scheme;
}

TEST(PageRules, PlacesPopupsWherePagesAskAndTheOpenerOtherwise) {
    struct Case {
        const char* name;
        RequestedGeometry requested;
        int width;
        int height;
        std::optional<std::pair<int, int>> position;
    } cases[] = {
        {"everything given", {40, 50, 420, 310}, 420, 310, std::pair{40, 50}},
        {"nothing given", {0, 0, 0, 0}, 1000, 700, std::nullopt},
        {"width only", {0, 0, 333, 0}, 333, 700, std::nullopt},
        {"height only", {0, 0, 0, 222}, 1000, 222, std::nullopt},
        {"left only", {10, 0, 0, 0}, 1000, 700, std::pair{10, 30}},
        {"top only", {0, 15, 0, 0}, 1000, 700, std::pair{20, 15}},
        {"negative position", {-300, -40, 200, 100}, 200, 100, std::pair{-300, -40}},
    };
    for (const auto& c : cases) {
        // A zero width or height takes the opener's 1000x700. A position is set once left or top
        // is nonzero, with the missing coordinate taken from the opener's (20, 30), so left 10
        // alone gives (10, 30); negative values are kept.
        auto placement = place_popup(c.requested, 1000, 700, {20, 30});
        EXPECT_EQ(placement.width, c.width) << c.name;
        EXPECT_EQ(placement.height, c.height) << c.name;
        EXPECT_EQ(placement.position, c.position) << c.name;
    }
}

} // namespace
} // namespace velmara::gtk
