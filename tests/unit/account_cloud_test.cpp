/*
 * Tests the cloud-request command against the fake website: which paths are admitted, the order in
 * which bad requests are refused, how method, body, content type and path are forwarded, how the
 * reply is packed into bytes, and how a dead token signs the computer out. CloudWorld is an
 * AccountWorld that starts with a token stored and sends each request through vm_cloud_request.
 * unpack reverses the packing so tests can compare the status, header object and body. Each case
 * builds its own world, so no state passes between cases.
 */
#include "account/cloud.hpp"
#include "account_fake_website.hpp"

#include <gtest/gtest.h>
#include <thread>

using namespace velmara;
using namespace velmara::testing;

namespace {

// Fields stay zero or empty when the input is shorter than the six-byte prefix.
struct Unpacked {
    int status = 0;
    std::uint32_t header_length = 0;
    std::string headers;
    std::string body;
};

// Packed layout: a two-byte big-endian status, a four-byte big-endian header length, the header
// object of that length, then the body. For example, a 404 packs as 0x01 0x94, and 1 << 8 | 0x94
// gives 256 + 148 = 404.
Unpacked unpack(const Bytes& packed) {
    Unpacked out;
    if (packed.size() < 6)
        return out;
    out.status = packed[0] << 8 | packed[1];
    out.header_length = std::uint32_t(packed[2]) << 24 | std::uint32_t(packed[3]) << 16 |
                        std::uint32_t(packed[4]) << 8 | std::uint32_t(packed[5]);
    out.headers = std::string(packed.begin() + 6, packed.begin() + 6 + out.header_length);
    out.body = std::string(packed.begin() + 6 + out.header_length, packed.end());
    return out;
}

// Builds the invocation a page would send: method, path and content type travel as x-vm-* headers,
// and the body as the payload, which defaults to empty bytes.
Invocation cloud_call(Headers headers, Payload body = Bytes{}) {
    Invocation invocation;
    invocation.command = "vm_cloud_request";
    invocation.payload = std::move(body);
    invocation.headers = std::move(headers);
    return invocation;
}

struct CloudWorld : AccountWorld {
    explicit CloudWorld(AccountWorldOptions options = {}) : AccountWorld(std::move(options)) {
        // Each world starts signed in, so requests carry Authorization: Bearer vmu_token unless a
        // case removes the secret.
        store_secret("vmu_token");
    }
    Result<Bytes> request(Headers headers, Payload body = Bytes{}) {
        return vm_cloud_request(*app, *account, cloud_call(std::move(headers), std::move(body)));
    }
};

TEST(CloudPath, AdmitsOnlyTheUserCallAndTheSyncApi) {
    // Admitted: /api/v1/me, with or without a query, and printable paths under /api/v1/sync/.
    // Escapes such as %20 and %41 and a name that only starts with a dot are allowed.
    for (const char* allowed :
         {"/api/v1/me", "/api/v1/me?fields=email", "/api/v1/sync/", "/api/v1/sync/files/a.json",
          "/api/v1/sync/a%20b?x=1&y=%41", "/api/v1/sync/.hidden"})
        EXPECT_TRUE(is_allowed_cloud_path(allowed)) << allowed;
    // Refused: near misses of the exact prefixes (me/x, me2, sync without its slash), dot segments
    // written plainly or percent-encoded in either case, encoded slash and backslash, whitespace,
    // a fragment, a literal backslash, bytes above 126 and 0x7f, a capitalised prefix and a
    // doubled leading slash.
    for (const char* refused : {"",
                                "/",
                                "/api/v1/me/x",
                                "/api/v1/me2",
                                "/api/v1/sync",
                                "/api/v1/logout",
                                "/api/v1/sync/../me",
                                "/api/v1/sync/a/..",
                                "/api/v1/sync/%2E%2E/x",
                                "/api/v1/sync/%2e./x",
                                "/api/v1/sync/a%2Fb",
                                "/api/v1/sync/a%5cb",
                                "/api/v1/sync/a b",
                                "/api/v1/sync/a\tb",
                                "/api/v1/sync/a#b",
                                "/api/v1/sync/a\\b",
                                "/api/v1/sync/\xC3\xA9",
                                "/API/v1/sync/x",
                                "//api/v1/sync/x",
                                "/api/v1/sync/a\x7f"})
        EXPECT_FALSE(is_allowed_cloud_path(refused)) << refused;
}

TEST(CloudRequest, RefusesBadRequestsInItsOrder) {
    struct Case {
        const char* what;
        Headers headers;
        bool token;
        std::string error; // "<signed out>" stands for the signed-out text
    };
    // The expected texts fix the order of checks. The path is read first, so a missing path and
    // one with a byte above 126 both say missing path. The allow list comes before the token,
    // since an outside path is refused as not_allowed while signed out. The token comes before the
    // method, since PUT without a token says signed out.
    const std::vector<Case> cases = {
        {"no path", {{"x-vm-method", "GET"}}, true, "missing path"},
        {"a path with a byte above 126", {{"x-vm-path", "/api/v1/sync/\xC3\xA9"}}, true, "missing path"},
        {"an empty path", {{"x-vm-path", ""}}, true, "not_allowed: only the sync API"},
        {"a path outside", {{"x-vm-path", "/api/v1/logout"}}, false, "not_allowed: only the sync API"},
        {"no token", {{"x-vm-path", "/api/v1/me"}}, false, "<signed out>"},
        {"PUT without a token",
         {{"x-vm-method", "PUT"}, {"x-vm-path", "/api/v1/sync/a"}},
         false,
         "<signed out>"},
        {"PUT with a token",
         {{"x-vm-method", "PUT"}, {"x-vm-path", "/api/v1/sync/a"}},
         true,
         "only GET and POST"},
        {"DELETE", {{"x-vm-method", "delete"}, {"x-vm-path", "/api/v1/sync/a"}}, true, "only GET and POST"},
    };
    for (const auto& c : cases) {
        CloudWorld world;
        if (!c.token)
            (void)world.memory->remove(world.account->service(), world.host());
        auto answer = world.request(c.headers);
        ASSERT_FALSE(answer) << c.what;
        EXPECT_EQ(answer.error().text(),
                  c.error == "<signed out>" ? "signed_out: sign in to " + world.host() + " first" : c.error)
            << c.what;
        // No refused request reaches the website.
        EXPECT_TRUE(world.site.requests().empty()) << c.what;
    }
}

TEST(CloudRequest, SendsTheMethodAndBodyTheWayThePageAsked) {
    struct Case {
        const char* what;
        Headers headers;
        Payload body;
        std::string method;
        std::string sent_body;
        std::optional<std::string> content_type; // nothing: no Content-Type header at all
    };
    const std::string path = "/api/v1/sync/files/a.json";
    // Without a usable method the call falls back to GET and sends no body or Content-Type. A
    // lower-case method is accepted. Body bytes, even NUL and 0xff, go out unchanged. A type with
    // a byte above 126, or no type, becomes application/octet-stream. JSON is written with its
    // keys in the given order. JSON null and an unserialisable text send an empty body.
    const std::vector<Case> cases = {
        {"no method", {{"x-vm-path", path}}, to_bytes("ignored"), "GET", "", std::nullopt},
        {"a method with a bad byte",
         {{"x-vm-method", "POST\x01"}, {"x-vm-path", path}},
         to_bytes("x"),
         "GET",
         "",
         std::nullopt},
        {"post in lower case",
         {{"x-vm-method", "post"}, {"x-vm-path", path}, {"x-vm-content-type", "text/csv"}},
         to_bytes(std::string_view("a,b\n\x00\xff", 6)),
         "POST",
         std::string("a,b\n\x00\xff", 6),
         "text/csv"},
        {"a type with a byte above 126",
         {{"x-vm-method", "POST"}, {"x-vm-path", path}, {"x-vm-content-type", "text/\xC3\xA9"}},
         to_bytes("x"),
         "POST",
         "x",
         "application/octet-stream"},
        {"no type",
         {{"x-vm-method", "POST"}, {"x-vm-path", path}},
         Bytes{},
         "POST",
         "",
         "application/octet-stream"},
        {"a JSON argument",
         {{"x-vm-method", "POST"}, {"x-vm-path", path}},
         Json::parse(R"({"b":1,"a":[true]})"),
         "POST",
         R"({"b":1,"a":[true]})",
         "application/octet-stream"},
        {"a JSON null",
         {{"x-vm-method", "POST"}, {"x-vm-path", path}},
         Json(nullptr),
         "POST",
         "",
         "application/octet-stream"},
        {"a JSON text that cannot be written",
         {{"x-vm-method", "POST"}, {"x-vm-path", path}},
         Json("\xff"),
         "POST",
         "",
         "application/octet-stream"},
    };
    for (const auto& c : cases) {
        CloudWorld world;
        // One scripted 200 reply per world, so exactly one request to the path is expected.
        world.site.script(path, {{200, "{}"}});
        auto answer = world.request(c.headers, c.body);
        ASSERT_TRUE(answer) << c.what << ": " << answer.error().text();
        auto seen = world.site.requests(path);
        ASSERT_EQ(seen.size(), 1u) << c.what;
        EXPECT_EQ(seen[0].method, c.method) << c.what;
        EXPECT_EQ(seen[0].body, c.sent_body) << c.what;
        EXPECT_EQ(seen[0].header("Authorization"), "Bearer vmu_token") << c.what;
        EXPECT_EQ(seen[0].has_header("Content-Type"), c.content_type.has_value()) << c.what;
        if (c.content_type) {
            EXPECT_EQ(seen[0].header("Content-Type"), *c.content_type) << c.what;
        }
    }
}

TEST(CloudRequest, SendsAnEmptyOrBlankContentTypeAsAnEmptyHeader) {
    for (const char* type : {"", " ", " \t "}) {
        // RawCapture hands back the raw request text, so the test can see that an empty,
        // space-only or tab-and-space content type goes out as a Content-Type header with no
        // value.
        RawCapture capture;
        auto account =
            std::make_shared<Account>(capture.base(), "app.velmara.desktop.test", "Strandel", true);
        AppBuilder builder;
        auto memory = std::make_shared<MemoryCredentialStore>();
        builder.credential_store(memory);
        headless::HeadlessApp app(std::move(builder), headless::test_config(), Paths{});
        (void)memory->store(account->service(), account->host(), "vmu_token");
        auto answer = vm_cloud_request(
            app, *account,
            cloud_call(
                {{"x-vm-method", "POST"}, {"x-vm-path", "/api/v1/sync/a"}, {"x-vm-content-type", type}},
                to_bytes("x")));
        ASSERT_TRUE(answer) << answer.error().text();
        const auto& raw = capture.request();
        EXPECT_EQ(raw.rfind("POST /api/v1/sync/a HTTP/1.1\r\n", 0), 0u) << raw;
        EXPECT_NE(raw.find("\r\nContent-Type:\r\n"), std::string::npos) << "[" << type << "] " << raw;
        EXPECT_NE(raw.find("\r\nAuthorization: Bearer vmu_token\r\n"), std::string::npos) << raw;
    }
}

TEST(CloudRequest, SendsThePathUnchanged) {
    CloudWorld world;
    // The path holds an escape (%41), a dot segment, a query with %20 and a cut-off escape (%2).
    // The website must see this exact target.
    const std::string path = "/api/v1/sync/a%41b/./c?x=%20&y=%2";
    // The route is registered under the decoded path, which is what httplib matches on, while
    // seen[0].target keeps the request target as sent.
    world.site.on("/api/v1/sync/aAb/./c", [](const httplib::Request&, httplib::Response& response) {
        response.set_content("ok", "text/plain");
    });
    auto answer = world.request({{"x-vm-path", path}});
    ASSERT_TRUE(answer) << answer.error().text();
    auto seen = world.site.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].target, path);
}

TEST(CloudRequest, PacksStatusHeadersAndBody) {
    struct Case {
        Reply reply;
        std::string headers;
    };
    // The header object keeps only some headers, lowercases their names and sorts the keys.
    // X-Other is dropped. Retry-After and the X-Velmara-* headers are kept, with a tab escaped in
    // the JSON. A value with a byte above 126 drops that header. No headers and no type give {}.
    const std::vector<Case> cases = {
        {{200, R"({"ok":true})", {{"Retry-After", "30"}, {"X-Other", "no"}}, "application/json"},
         R"({"content-type":"application/json","retry-after":"30"})"},
        {{404, "", {}, ""}, "{}"},
        {{500, "boom", {{"X-Velmara-Version", "7"}, {"X-Velmara-Sha256", "ab\tcd"}}, "text/plain"},
         R"({"content-type":"text/plain","x-velmara-sha256":"ab\tcd","x-velmara-version":"7"})"},
        {{200, "x", {{"X-Velmara-Version", "caf\xC3\xA9"}}, "text/plain"},
         R"({"content-type":"text/plain"})"},
    };
    for (const auto& c : cases) {
        CloudWorld world;
        world.site.script("/api/v1/sync/x", {c.reply});
        auto answer = world.request({{"x-vm-path", "/api/v1/sync/x"}});
        ASSERT_TRUE(answer) << answer.error().text();
        auto packed = unpack(*answer);
        EXPECT_EQ(packed.status, c.reply.status);
        EXPECT_EQ(packed.headers, c.headers);
        EXPECT_EQ(packed.header_length, c.headers.size());
        EXPECT_EQ(packed.body, c.reply.body);
        EXPECT_EQ(answer->size(), 6 + c.headers.size() + c.reply.body.size());
    }
    // The size is the serialised length. {"content-type" is 15 characters, :"application/json"
    // brings it to 34, the comma to 35, "retry-after": to 49, "30" to 53, and the closing brace to
    // 54.
    EXPECT_EQ(
        cloud_header_object(HttpReply{200, {{"content-type", "application/json"}, {"retry-after", "30"}}})
            .size(),
        54u);
}

TEST(CloudRequest, ADeadTokenSignsThisComputerOut) {
    struct Case {
        std::string body;
        bool revokes;
    };
    // Only the first four codes sign out. Another code, a code given as an array, and a body that
    // is not JSON all leave the token stored.
    for (const auto& c : std::vector<Case>{{R"({"code":"token_expired"})", true},
                                           {R"({"code":"token_revoked","message":"x"})", true},
                                           {R"({"code":"invalid_token"})", true},
                                           {R"({"code":"account_inactive"})", true},
                                           {R"({"code":"rate_limited"})", false},
                                           {R"({"code":["token_expired"]})", false},
                                           {"token_expired", false}}) {
        CloudWorld world;
        // A second window is opened to check that the signed-out status reaches every window, not
        // only main.
        WindowSpec other;
        other.label = "app-notes-1";
        other.url = "velmara://localhost/apps/notes/index.html";
        (void)world.app->build_window(std::move(other));
        world.site.script("/api/v1/sync/x", {{401, c.body}});
        auto answer = world.request({{"x-vm-path", "/api/v1/sync/x"}});
        // The 401 is still a successful answer, carrying the status and body to the page
        // unchanged.
        ASSERT_TRUE(answer) << c.body;
        EXPECT_EQ(unpack(*answer).status, 401);
        EXPECT_EQ(unpack(*answer).body, c.body);
        EXPECT_EQ(world.stored_secret().has_value(), !c.revokes) << c.body;
        if (!c.revokes) {
            EXPECT_TRUE(world.pushes().empty());
            continue;
        }
        auto revoked =
            signed_out_status("revoked", "This computer was signed out on " + world.host() +
                                             ". Sign in again to use your cloud drawings; nothing on "
                                             "this computer was lost.");
        for (auto label : {"main", "app-notes-1"}) {
            auto pushes = world.pushes(label);
            ASSERT_EQ(pushes.size(), 1u) << label;
            EXPECT_EQ(pushes[0].dump(), account_status_json(revoked).dump());
        }
        // With the token gone, the next request is refused before any network call, with the plain
        // signed-out text.
        auto next = world.request({{"x-vm-path", "/api/v1/sync/x"}});
        ASSERT_FALSE(next);
        EXPECT_EQ(next.error().text(), signed_out_error(*world.account).text());
    }
}

TEST(CloudRequest, ARevocationWhileACancelReadsTheTokenLeavesTheStatusSignedOut) {
    // HeldStore pauses the cancel's thread after it has read the token, so the revoking request
    // runs between the cancel's read and its publish.
    auto store = std::make_shared<HeldStore>(HeldStore::Hold::after_reads);
    CloudWorld world({.store = store});
    world.site.script("/api/v1/sync/x", {{401, R"({"code":"token_revoked"})"}});
    std::optional<AccountStatus> cancelled;
    std::thread cancel([&] { cancelled = vm_account_cancel(*world.app, *world.account); });
    // The cancel has found the token and not yet published.
    ASSERT_TRUE(store->wait_for_caller());
    auto answer = world.request({{"x-vm-path", "/api/v1/sync/x"}});
    // The cancel resumes only after the deletion, still holding the token it read before it.
    store->release();
    cancel.join();

    ASSERT_TRUE(answer);
    EXPECT_EQ(unpack(*answer).status, 401);
    EXPECT_FALSE(world.stored_secret());
    auto status = world.account->status();
    // The status must follow the stored secret, not the cancel's earlier read, and the last push
    // must equal that status.
    EXPECT_EQ(status.state, AccountState::signed_out) << "no token is stored";
    ASSERT_TRUE(cancelled);
    EXPECT_EQ(cancelled->state, AccountState::signed_out);
    auto pushes = world.pushes();
    ASSERT_FALSE(pushes.empty());
    EXPECT_EQ(pushes.back().dump(), account_status_json(status).dump());
}

TEST(CloudRequest, FailsWithTheNetworkTextWhenTheAnswerDoesNotArriveWhole) {
    CloudWorld world;
    // The slow handler blocks until released, so the 300 ms timeout ends the call first, with a
    // network error.
    world.account->set_http_timeout(300ms);
    world.site.on("/api/v1/sync/slow", [&world](const httplib::Request&, httplib::Response& response) {
        world.site.wait_for_release();
        response.set_content("late", "text/plain");
    });
    // Announced longer than the bound, and sent piece by piece.
    world.site.on("/api/v1/sync/huge", [](const httplib::Request&, httplib::Response& response) {
        // The announced length is one byte over cloud_body_limit, and pieces of at most 64 KiB are
        // produced on demand. The offset is not needed because every byte is the same.
        response.set_content_provider(cloud_body_limit + 1, "application/octet-stream",
                                      [](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                          std::string piece(std::min<std::size_t>(length, 64 * 1024), 'z');
                                          (void)offset;
                                          return sink.write(piece.data(), piece.size());
                                      });
    });
    auto slow = world.request({{"x-vm-path", "/api/v1/sync/slow"}});
    ASSERT_FALSE(slow);
    EXPECT_EQ(slow.error().text().rfind("network: ", 0), 0u) << slow.error().text();

    // The longer timeout lets the size bound, not time, end the huge download.
    world.account->set_http_timeout(5s);
    auto huge = world.request({{"x-vm-path", "/api/v1/sync/huge"}});
    ASSERT_FALSE(huge);
    EXPECT_EQ(huge.error().text(), "network: the answer is longer than 209715200 bytes");
    EXPECT_TRUE(world.stored_secret()) << "a failed call changes nothing";
}

} // namespace
