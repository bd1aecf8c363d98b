/*
 * Exercises the layer that maps a custom-scheme request path to a file under an application folder
 * and builds the answer for it. The SiteTree fixture lays out regular files, odd names, symlinks
 * and FIFOs beneath a root, plus one file beside the root that only traversal could reach.
 * Table-driven tests check resolve_site_path, mime_type_for, make_site and serve_site_request
 * against responses built by the local helpers. Both sides are flattened by describe, so any
 * difference in status, header order or body shows up in one diff. ThreadedSite then registers the
 * asynchronous scheme handler on a headless app and checks that the same answers arrive through
 * it, also under concurrency.
 */
#include "common/assets.hpp"
#include "common/fs.hpp"
#include "platform/headless/headless_app.hpp"
#include "protocol/site.hpp"
#include "support.hpp"

#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <mutex>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace velmara;
namespace fs = std::filesystem;

namespace {

using velmara::testing::TempDir;

// Parent folders are created first so fixtures can name nested paths directly, and trunc makes a
// second write replace the content rather than append to it.
void write_text(const fs::path& path, std::string_view text) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// A small application folder, with a file beside it that no request may reach.
class SiteTree : public ::testing::Test {
  protected:
    // Each entry here backs cases below. "apps" resolves through its index.html. "empty" has no
    // index and must be not found. ".shell" and ".SHELL" test the exact-path rule for the built-in
    // page. The links and FIFOs test that links are followed but only regular files are served.
    void SetUp() override {
        // The root is a subfolder so that outside.txt sits one level above it and can be reached
        // only by climbing out.
        root = dir.path() / "root";
        write_text(dir.path() / "outside.txt", "outside");
        write_text(root / "index.html", "<root>");
        write_text(root / "a" / "b.txt", "b");
        write_text(root / "apps" / "index.html", "<apps>");
        fs::create_directories(root / "empty");
        write_text(root / "script.JS", "js");
        write_text(root / ".gitignore", "ignored");
        write_text(root / "README", "readme");
        write_text(root / "sp ace.txt", "space");
        write_text(root / "\xC3\xA9.txt", "e-acute");
        write_text(root / "x+y.txt", "plus");
        write_text(root / ".shell" / "account.html", "file, not the built-in page");
        write_text(root / ".SHELL" / "account.html", "capital folder");
        // Files whose names the resolver must refuse to reach, so that a refusal is not mistaken
        // for a missing file.
        write_text(root / "back\\slash.txt", "backslash");
        write_text(root / "c:d.txt", "colon");
        write_text(root / "C:" / "index.html", "drive");
        write_text(root / "..x" / "index.html", "dotdot-prefixed folder");
        // Link targets are absolute paths inside the root; the dangling link names a file that is
        // never created.
        fs::create_symlink(root / "a" / "b.txt", root / "link-file.txt");
        fs::create_symlink(root / "apps", root / "link-dir");
        fs::create_symlink(root / "missing.txt", root / "dangling.txt");
        // A FIFO is neither a regular file nor a folder, and opening one for reading with no
        // writer blocks, so it has to be refused by its type.
        ASSERT_EQ(::mkfifo((root / "fifo").c_str(), 0600), 0);
        fs::create_directories(root / "fifo-dir");
        // A FIFO named index.html checks that the type test also applies to the index looked up
        // for a folder.
        ASSERT_EQ(::mkfifo((root / "fifo-dir" / "index.html").c_str(), 0600), 0);
    }

    TempDir dir;
    fs::path root;
};

// Status line, one "name: value" line per header in stored order, a blank line, then the body; for
// example {404, {{"X-A","a"}}, "Not found"} becomes "404\nX-A: a\n\nNot found". Comparing these
// strings checks header order as well as content.
std::string describe(const SchemeResponse& r) {
    std::string out = std::to_string(r.status) + "\n";
    for (const auto& [name, value] : r.headers)
        out += name + ": " + value + "\n";
    out += "\n" + to_string(r.body);
    return out;
}

// path is stored exactly as given, query and fragment included, and uri only prefixes it with the
// test host, so the code under test must split off query and fragment itself.
SchemeRequest request(std::string path, std::string method = "GET") {
    SchemeRequest r;
    r.method = std::move(method);
    r.uri = "velmara://localhost" + path;
    r.path = std::move(path);
    return r;
}

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Expected success answer: the caller's extras come first, then the three fixed headers in exactly
// this order.
SchemeResponse file_answer(HeaderList extra, std::string_view type, std::string_view body) {
    extra.emplace_back("Content-Type", type);
    extra.emplace_back("X-Content-Type-Options", "nosniff");
    extra.emplace_back("Cache-Control", "no-cache");
    return SchemeResponse{200, std::move(extra), to_bytes(body)};
}

// A 404 carries the extras and a plain-text type, but none of the fixed headers of a file answer.
SchemeResponse not_found(HeaderList extra) {
    extra.emplace_back("Content-Type", "text/plain; charset=utf-8");
    return SchemeResponse{404, std::move(extra), to_bytes("Not found")};
}

// The body is the embedded account page from assets, copied byte for byte.
SchemeResponse sign_in_page(HeaderList extra) {
    extra.emplace_back("Content-Type", "text/html; charset=utf-8");
    auto page = assets::account_html();
    return SchemeResponse{200, std::move(extra), Bytes(page.begin(), page.end())};
}

constexpr std::string_view html = "text/html; charset=utf-8";
constexpr std::string_view plain = "text/plain; charset=utf-8";

} // namespace

// Expected paths are root joined with the relative name, so resolution must return the path as
// spelled under the root rather than a link's target: "/link-file.txt" gives root/link-file.txt,
// not root/a/b.txt.
TEST_F(SiteTree, ResolvesOnlyRegularFilesUnderTheRoot) {
    struct Case {
        std::string url_path;
        std::optional<std::string> file; // relative to the root
    };
    // The table shows these rules. Empty components are dropped, and "." is dropped only after a
    // real component ("/a/./b.txt" passes, "/./a/b.txt" fails). A trailing slash after a file
    // fails. "%2F" becomes a separator and "+" stays literal. Malformed escapes, raw spaces and
    // bytes that are not valid UTF-8 are refused. Backslash, colon and NUL are refused even where
    // a file of that name exists.
    const Case cases[] = {
        // Plain names, folders and index.html.
        {"/", "index.html"},
        {"", "index.html"},
        {"///", "index.html"},
        {"/index.html", "index.html"},
        {"/a/b.txt", "a/b.txt"},
        {"/apps", "apps/index.html"},
        {"/apps/", "apps/index.html"},
        {"/apps/.", "apps/index.html"},
        {"/apps/index.html", "apps/index.html"},
        {"/empty", std::nullopt},
        {"/empty/", std::nullopt},
        {"/a", std::nullopt},
        {"/missing.txt", std::nullopt},
        {"/index.html/", std::nullopt},
        {"/a/b.txt/", std::nullopt},
        {"/.gitignore", ".gitignore"},
        {"/.shell/account.html", ".shell/account.html"},
        {"/..x/", "..x/index.html"},
        // Separators and "." components.
        {"//a/b.txt", "a/b.txt"},
        {"/a//b.txt", "a/b.txt"},
        {"/a/./b.txt", "a/b.txt"},
        {"/a/././b.txt", "a/b.txt"},
        {"/./a/b.txt", std::nullopt},
        {"./a/b.txt", std::nullopt},
        {"/.", std::nullopt},
        {"/./", std::nullopt},
        {"//./a/b.txt", std::nullopt},
        {"/a%2Fb.txt", "a/b.txt"},
        {"/a%2fb.txt", "a/b.txt"},
        {"/%2Fa/b.txt", "a/b.txt"},
        // Escapes.
        {"/%61/b%2Etxt", "a/b.txt"},
        {"/sp%20ace.txt", "sp ace.txt"},
        {"/%C3%A9.txt", "\xC3\xA9.txt"},
        {"/%c3%a9.txt", "\xC3\xA9.txt"},
        {"/\xC3\xA9.txt", "\xC3\xA9.txt"},
        {"/x+y.txt", "x+y.txt"},
        {"/x%2By.txt", "x+y.txt"},
        {"/x y.txt", std::nullopt},
        {"/%G1", std::nullopt},
        {"/a%+A", std::nullopt},
        {"/index.html%4", std::nullopt},
        {"/index.html%", std::nullopt},
        {"/%4", std::nullopt},
        {"/%ff", std::nullopt},
        {"/\xFF", std::nullopt},
        {"/%C3", std::nullopt},
        {"/%C0%AF", std::nullopt},
        {"/%ED%A0%80", std::nullopt},
        // Traversal in every spelling.
        {"/../outside.txt", std::nullopt},
        {"/a/../index.html", std::nullopt},
        {"/a/..", std::nullopt},
        {"/%2e%2e/outside.txt", std::nullopt},
        {"/%2E%2E/outside.txt", std::nullopt},
        {"/.%2e/outside.txt", std::nullopt},
        {"/a/..%2Findex.html", std::nullopt},
        {"/a/%2E%2E%2Findex.html", std::nullopt},
        {"/..\\outside.txt", std::nullopt},
        {"/..%5coutside.txt", std::nullopt},
        {"/..%5Coutside.txt", std::nullopt},
        {"/back\\slash.txt", std::nullopt},
        {"/back%5cslash.txt", std::nullopt},
        // NUL and drives.
        {"/index.html%00", std::nullopt},
        {"/index.html%00.txt", std::nullopt},
        {"/%00", std::nullopt},
        {"/c:d.txt", std::nullopt},
        {"/c%3Ad.txt", std::nullopt},
        {"/C:/index.html", std::nullopt},
        {"/C:", std::nullopt},
        {"/C%3A/", std::nullopt},
        // Links are followed; only regular files are served.
        {"/link-file.txt", "link-file.txt"},
        {"/link-dir", "link-dir/index.html"},
        {"/link-dir/", "link-dir/index.html"},
        {"/dangling.txt", std::nullopt},
        {"/fifo", std::nullopt},
        {"/fifo-dir/", std::nullopt},
    };
    // Both sides are turned into optional strings so that a failure prints the paths, and url_path
    // names the failing case.
    for (const auto& c : cases) {
        auto got = resolve_site_path(root, c.url_path);
        std::optional<std::string> expected;
        if (c.file)
            expected = (root / *c.file).string();
        EXPECT_EQ(got ? std::optional<std::string>(got->string()) : std::nullopt, expected) << c.url_path;
    }
}

// Only the part after the last dot of the last component counts, lowercased. "a.js.map" is map,
// "a.tar.gz" is the unknown gz, and "dir.html/file" has no extension. A name whose only dot is its
// first character (".html") has none either, while "..js" and ".a.css" do. Non-ASCII extensions
// fall back to octet-stream.
TEST(SiteMime, TypeComesFromTheLowerCasedExtension) {
    struct Case {
        std::string name;
        std::string_view type;
    };
    const Case cases[] = {
        {"a.html", html},
        {"a.htm", html},
        {"a.HTML", html},
        {"a.js", "text/javascript; charset=utf-8"},
        {"a.JS", "text/javascript; charset=utf-8"},
        {"a.mjs", "text/javascript; charset=utf-8"},
        {"a.cjs", "text/javascript; charset=utf-8"},
        {"a.css", "text/css; charset=utf-8"},
        {"a.json", "application/json; charset=utf-8"},
        {"a.js.map", "application/json; charset=utf-8"},
        {"a.md", plain},
        {"a.txt", plain},
        {"a.svg", "image/svg+xml"},
        {"a.png", "image/png"},
        {"a.jpg", "image/jpeg"},
        {"a.JPEG", "image/jpeg"},
        {"a.gif", "image/gif"},
        {"a.webp", "image/webp"},
        {"a.ico", "image/x-icon"},
        {"a.woff", "font/woff"},
        {"a.Woff2", "font/woff2"},
        {"a.ttf", "font/ttf"},
        {"a.otf", "font/otf"},
        {"a.wasm", "application/wasm"},
        {"a.xml", "application/xml"},
        {"a.xsd", "application/xml"},
        {"a.pdf", "application/pdf"},
        {"a.zip", "application/zip"},
        {"a.tar.gz", "application/octet-stream"},
        {"a.jsx", "application/octet-stream"},
        {"a.", "application/octet-stream"},
        {"README", "application/octet-stream"},
        {".gitignore", "application/octet-stream"},
        {".html", "application/octet-stream"},
        {"..js", "text/javascript; charset=utf-8"},
        {".a.css", "text/css; charset=utf-8"},
        {"a.\xFF", "application/octet-stream"},
        {"a.h\xC3\xA9", "application/octet-stream"},
        {"dir.html/file", "application/octet-stream"},
        {"/srv/app/page.css", "text/css; charset=utf-8"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(mime_type_for(c.name), c.type) << c.name;
}

// Query and fragment are cut before resolving ("/?q=1", "/a/b.txt?x#y"). Every method gets the
// file, and HEAD gets the same headers with an empty body. Matching is case-sensitive, so ".SHELL"
// serves the file on disk and "Account.html" is not found.
TEST_F(SiteTree, AnswersFilesWithTheirTypeAndFixedHeaders) {
    Site site = make_site(root, {});
    struct Case {
        SchemeRequest request;
        SchemeResponse expected;
    };
    const Case cases[] = {
        {request("/"), file_answer({}, html, "<root>")},
        {request(""), file_answer({}, html, "<root>")},
        {request("/?q=1"), file_answer({}, html, "<root>")},
        {request("/apps"), file_answer({}, html, "<apps>")},
        {request("/a/b.txt"), file_answer({}, plain, "b")},
        {request("/a/b.txt?x#y"), file_answer({}, plain, "b")},
        {request("/script.JS"), file_answer({}, "text/javascript; charset=utf-8", "js")},
        {request("/.gitignore"), file_answer({}, "application/octet-stream", "ignored")},
        {request("/README"), file_answer({}, "application/octet-stream", "readme")},
        {request("/link-file.txt"), file_answer({}, plain, "b")},
        {request("/.SHELL/account.html"), file_answer({}, html, "capital folder")},
        {request("/.shell/Account.html"), not_found({})},
        {request("/a/b.txt", "POST"), file_answer({}, plain, "b")},
        {request("/a/b.txt", "DELETE"), file_answer({}, plain, "b")},
        {request("/a/b.txt", "HEAD"), file_answer({}, plain, "")},
        {request("/missing"), not_found({})},
        {request("/missing", "HEAD"), not_found({})},
        {request("/%2e%2e/outside.txt"), not_found({})},
        {request("/empty/"), not_found({})},
    };
    for (const auto& c : cases)
        EXPECT_EQ(describe(serve_site_request(site, c.request)), describe(c.expected))
            << c.request.method << " " << c.request.path;
}

// The built-in page is chosen on the raw path "/.shell/account.html" with any query, before
// resolution. HEAD gets its full body too, unlike a file answer, and it carries the extras but
// none of the fixed file headers.
TEST_F(SiteTree, AnswersTheBuiltInSignInPageOnlyForItsExactPath) {
    Site site = make_site(root, {{"X-A", "a"}});
    // The folder holds a file of that name too; the built-in page wins.
    for (const char* path : {"/.shell/account.html", "/.shell/account.html?next=1"}) {
        for (const char* method : {"GET", "HEAD", "POST"})
            EXPECT_EQ(describe(serve_site_request(site, request(path, method))),
                      describe(sign_in_page({{"X-A", "a"}})))
                << method << " " << path;
    }
    // A doubled leading slash or an escaped dot resolves to the same file but skips the exact
    // match, so the file on disk is served.
    EXPECT_EQ(describe(serve_site_request(site, request("//.shell/account.html"))),
              describe(file_answer({{"X-A", "a"}}, html, "file, not the built-in page")));
    EXPECT_EQ(describe(serve_site_request(site, request("/.shell/account%2Ehtml"))),
              describe(file_answer({{"X-A", "a"}}, html, "file, not the built-in page")));
}

// make_site sorts extras by name bytes: given X-B then X-A, site.headers holds X-A then X-B, and
// that order is used on file, 404 and built-in page answers alike.
TEST_F(SiteTree, PutsExtraHeadersFirstInByteOrderOnEveryAnswer) {
    Site site = make_site(root, {{"X-B", "b"}, {"X-A", "a"}});
    const HeaderList extra = {{"X-A", "a"}, {"X-B", "b"}};
    EXPECT_EQ(site.headers, extra);
    EXPECT_EQ(describe(serve_site_request(site, request("/a/b.txt"))),
              describe(file_answer(extra, plain, "b")));
    EXPECT_EQ(describe(serve_site_request(site, request("/nope"))), describe(not_found(extra)));
    EXPECT_EQ(describe(serve_site_request(site, request("/.shell/account.html"))),
              describe(sign_in_page(extra)));

    // A fixed header is sent as well as an extra one of the same name, never instead.
    Site cached = make_site(root, {{"Cache-Control", "max-age=60"}});
    EXPECT_EQ(describe(serve_site_request(cached, request("/a/b.txt"))),
              describe(file_answer({{"Cache-Control", "max-age=60"}}, plain, "b")));
}

TEST_F(SiteTree, AnswersAFileThatCannotBeReadWith500) {
    // Reading /proc/self/mem at offset 0 fails (EIO) even for root, whom file permissions do not
    // stop, while the resolver sees a regular file.
    fs::create_symlink("/proc/self/mem", root / "unreadable.html");
    // The path must pass resolution, so the 500 can only come from the failed read.
    ASSERT_TRUE(resolve_site_path(root, "/unreadable.html"));
    // Where the read succeeds anyway, the failure cannot be produced, so the test is skipped
    // rather than failed.
    if (read_regular_file(root / "unreadable.html"))
        GTEST_SKIP() << "/proc/self/mem can be read here";

    Site site = make_site(root, {{"X-B", "b"}, {"X-A", "a"}});
    const HeaderList extra = {{"X-A", "a"}, {"X-B", "b"}};
    // The 500 has the sorted extras, no type header and an empty body, for GET and HEAD alike.
    for (const char* method : {"GET", "HEAD"})
        EXPECT_EQ(describe(serve_site_request(site, request("/unreadable.html", method))),
                  describe(SchemeResponse{500, extra, {}}))
            << method;
}

// Names must be non-empty and made of token characters, so a space, parentheses, a colon or a
// non-ASCII byte drops the header. Values lose the header on a control byte, DEL, CR, LF or NUL,
// but may hold a tab, bytes above 127, or nothing.
TEST_F(SiteTree, LeavesOutExtraHeadersThatAreNotValidHttp) {
    Site site = make_site(root, {
                                    {"", "empty name"},
                                    {"Bad Name", "x"},
                                    {"X(A)", "x"},
                                    {"X:A", "x"},
                                    {"X-\xC3\xA9", "x"},
                                    {"X-Ctl", "a\x01z"},
                                    {"X-Del", "a\x7fz"},
                                    {"X-LF", "a\nz"},
                                    {"X-CR", "a\rz"},
                                    {"X-NUL", std::string("a\0z", 3)},
                                    {"X-Hi", "caf\xC3\xA9"},
                                    {"X-Ok", "1"},
                                    {"X-Tab", "a\tz"},
                                    {"X-Z", ""},
                                    {"!#$%&'*+-.^_`|~09azAZ", "tokens"},
                                });
    // The survivors are sorted by bytes, so "!#$..." comes before every "X-" name.
    const HeaderList kept = {{"!#$%&'*+-.^_`|~09azAZ", "tokens"},
                             {"X-Hi", "caf\xC3\xA9"},
                             {"X-Ok", "1"},
                             {"X-Tab", "a\tz"},
                             {"X-Z", ""}};
    EXPECT_EQ(site.headers, kept);
    EXPECT_EQ(describe(serve_site_request(site, request("/"))), describe(file_answer(kept, html, "<root>")));
    EXPECT_EQ(describe(serve_site_request(site, request("/nope"))), describe(not_found(kept)));
    EXPECT_EQ(describe(serve_site_request(site, request("/.shell/account.html"))),
              describe(sign_in_page(kept)));
}

namespace {

// Adds a large file and a headless app whose scheme handler finds the Site through the app's
// managed state.
class ThreadedSite : public SiteTree {
  protected:
    void SetUp() override {
        SiteTree::SetUp();
        // 3 * 1024 * 1024 = 3145728 bytes, large enough to exercise reading a big file.
        big.resize(3 * 1024 * 1024);
        for (std::size_t i = 0; i < big.size(); ++i)
            big[i] = static_cast<char>('a' + i % 26);
        write_text(root / "big.txt", big);

        AppBuilder builder;
        builder.register_uri_scheme_async(std::string(app_scheme), site_scheme_handler());
        app = std::make_unique<headless::HeadlessApp>(std::move(builder), headless::test_config(), Paths{});
        // The Site must be managed before any request; WithoutSiteEndsTheProcess shows what
        // happens otherwise.
        app->state().manage(std::make_shared<Site>(make_site(root, {{"X-B", "b"}, {"X-A", "a"}})));
    }

    std::string big;
    std::unique_ptr<headless::HeadlessApp> app;
};

} // namespace

// The registered handler must give the same answers as calling serve_site_request directly, with
// sorted extras.
TEST_F(ThreadedSite, AnswersThroughTheRegisteredHandler) {
    const HeaderList extra = {{"X-A", "a"}, {"X-B", "b"}};
    EXPECT_EQ(describe(app->scheme_request(app_scheme, request("/a/b.txt"))),
              describe(file_answer(extra, plain, "b")));
    EXPECT_EQ(describe(app->scheme_request(app_scheme, request("/a/b.txt", "HEAD"))),
              describe(file_answer(extra, plain, "")));
    EXPECT_EQ(describe(app->scheme_request(app_scheme, request("/missing"))), describe(not_found(extra)));
    EXPECT_EQ(describe(app->scheme_request(app_scheme, request("/.shell/account.html"))),
              describe(sign_in_page(extra)));
}

// Calls the handler 200 times straight from this thread, cycling through 7 paths, then waits until
// every responder has run. Each answer is checked for count, thread and content.
TEST_F(ThreadedSite, AnswersEveryOneOfManyConcurrentRequestsExactlyOnceOffTheCallersThread) {
    const std::vector<std::string> paths = {
        "/", "/big.txt", "/a/b.txt", "/missing", "/.shell/account.html", "/apps", "/%2e%2e/outside.txt"};
    // The managed Site is used to compute, by direct calls, the answer each path should get.
    const Site& site = app->state().get<Site>();
    constexpr std::size_t count = 200;

    // Shared with the responders, so that a late answer after a failed wait touches nothing freed.
    struct Record {
        std::mutex mutex;
        std::condition_variable done;
        // A per-index counter rather than just the total, so a duplicate answer for one request
        // and a missing one for another cannot cancel out.
        std::vector<int> answers = std::vector<int>(count, 0);
        std::vector<SchemeResponse> responses = std::vector<SchemeResponse>(count);
        std::vector<std::thread::id> threads = std::vector<std::thread::id>(count);
        std::size_t answered = 0;
    };
    auto record = std::make_shared<Record>();

    const SchemeHandler* handler = app->scheme_handler(app_scheme);
    ASSERT_NE(handler, nullptr);
    // i % 7 chooses the path, so indexes 1, 8, 15, ... ask for "/big.txt".
    for (std::size_t i = 0; i < count; ++i) {
        (*handler)(*app, request(paths[i % paths.size()]),
                   SchemeResponder([record, i](SchemeResponse response) {
                       std::lock_guard lock(record->mutex);
                       ++record->answers[i];
                       record->responses[i] = std::move(response);
                       record->threads[i] = std::this_thread::get_id();
                       ++record->answered;
                       record->done.notify_all();
                   }));
    }
    // The lock is taken only after dispatch. Answers that came earlier are counted in answered,
    // and the predicate sees them on its first check.
    std::unique_lock lock(record->mutex);
    // The limit only keeps a broken handler from hanging the test run.
    ASSERT_TRUE(
        record->done.wait_for(lock, std::chrono::minutes(2), [&] { return record->answered >= count; }));
    for (std::size_t i = 0; i < count; ++i) {
        const std::string& path = paths[i % paths.size()];
        EXPECT_EQ(record->answers[i], 1) << i;
        // Each answer must come from another thread, showing that the handler does not serve
        // inline.
        EXPECT_NE(record->threads[i], std::this_thread::get_id()) << i;
        EXPECT_EQ(describe(record->responses[i]), describe(serve_site_request(site, request(path)))) << path;
    }
    // Index 1 is "/big.txt", so the full 3 MiB body is checked byte for byte.
    EXPECT_EQ(to_string(record->responses[1].body), big);
}

TEST(SiteHandler, WithoutSiteEndsTheProcess) {
    // The threadsafe style runs the child by re-executing the test binary instead of forking the
    // current, possibly multi-threaded, process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // No Site is managed, so the first request ends the process with a message naming the missing
    // type.
    EXPECT_DEATH(
        {
            AppBuilder builder;
            builder.register_uri_scheme_async(std::string(app_scheme), site_scheme_handler());
            headless::HeadlessApp app(std::move(builder), headless::test_config(), Paths{});
            (void)app.scheme_request(app_scheme, request("/"));
        },
        "state not managed: Site");
}
