// The checks every message between the UI process and the web process extension passes on arrival.

#include "platform/gtk/web_extension/protocol.hpp"

#include <gtest/gtest.h>

using namespace velmara::web_extension;

namespace {

// This is the origin passed to read_call and on_origin throughout; frame URIs must sit on it with
// a path.
constexpr std::string_view origin = "velmara://localhost";

// Holds a parameters value the way it arrives: a full reference.
struct Params {
    // g_variant_ref_sink takes over the floating reference that g_variant_new returns, so the
    // destructor's unref frees the value. A null stays null for the no-parameters case.
    explicit Params(GVariant* value) : v(value ? g_variant_ref_sink(value) : nullptr) {}
    // Copying is deleted so that only one Params unrefs each value.
    Params(const Params&) = delete;
    Params& operator=(const Params&) = delete;
    ~Params() {
        if (v)
            g_variant_unref(v);
    }
    GVariant* v;
};

// A JSON call that passes every check: its id is non-zero and its frame URI is on the origin with
// a path.
Call sample_call() {
    Call call;
    call.id = 7;
    call.key = "k3y";
    call.frame_uri = "velmara://localhost/index.html";
    call.command = "vm_read_file";
    call.args_json = R"({"path":"/tmp/a"})";
    return call;
}

// Turns the sample into a bytes call: vm_write_file with no JSON args, a body size and a
// percent-encoded path header. call_message_name therefore gives it the bytes name rather than the
// JSON one.
Call sample_bytes_call() {
    Call call = sample_call();
    call.command = "vm_write_file";
    call.args_json.clear();
    call.page_bytes = true;
    call.bytes_size = 1024;
    call.headers = {{"x-vm-path", "%2Ftmp%2Fa"}};
    return call;
}

// This is a floating empty header list, consumed by the @a(ss) in call_with.
GVariant* empty_headers() {
    return g_variant_new_array(G_VARIANT_TYPE("(ss)"), nullptr, 0);
}

// Builds a call by hand in the JSON layout of version, id, key, frame URI, command, headers and
// args, so a single field can be set to a bad value.
GVariant* call_with(std::uint32_t version, std::uint64_t id, const char* key, const char* uri,
                    const char* command, GVariant* headers, const char* args) {
    return g_variant_new("(utsss@a(ss)s)", version, static_cast<guint64>(id), key, uri, command, headers,
                         args);
}

// Builds a floating header array; each value is a std::string so that long test values can be made
// with a length.
GVariant* headers_of(std::initializer_list<std::pair<const char*, std::string>> list) {
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("a(ss)"));
    for (const auto& [name, value] : list)
        g_variant_builder_add(&builder, "(ss)", name, value.c_str());
    return g_variant_builder_end(&builder);
}

} // namespace

TEST(WebExtensionProtocol, WhatTheBuildersMakeReadsBackUnchanged) {
    for (const Call& sent : {sample_call(), sample_bytes_call()}) {
        Params params(make_call(sent));
        // Each call is read back under the name call_message_name gives it, with no descriptors.
        auto got = read_call(call_message_name(sent), params.v, 0, origin);
        ASSERT_TRUE(got) << got.error().text();
        EXPECT_EQ(got->id, sent.id);
        EXPECT_EQ(got->key, sent.key);
        EXPECT_EQ(got->frame_uri, sent.frame_uri);
        EXPECT_EQ(got->command, sent.command);
        EXPECT_EQ(got->headers, sent.headers);
        EXPECT_EQ(got->args_json, sent.args_json);
        EXPECT_EQ(got->page_bytes, sent.page_bytes);
        EXPECT_EQ(got->bytes_size, sent.bytes_size);
    }
    for (const Reply& sent :
         {Reply{Reply::Kind::json, "[1,2]", 0}, Reply{Reply::Kind::error, "not_found: x", 0},
          Reply{Reply::Kind::file, "", 64u << 20}}) {
        Params params(make_reply(sent));
        // A file reply is read with one descriptor and text replies with none, matching the counts
        // the refusal tests require.
        auto got = read_reply(reply_message_name(sent), params.v, sent.kind == Reply::Kind::file ? 1 : 0);
        ASSERT_TRUE(got) << got.error().text();
        EXPECT_EQ(got->kind, sent.kind);
        EXPECT_EQ(got->text, sent.text);
        EXPECT_EQ(got->size, sent.size);
    }
    Params fill(make_fill(9));
    // value_or supplies a value different from the expected one, so a refused read fails the
    // comparison instead of passing.
    EXPECT_EQ(read_fill(fill_message, fill.v, 1).value_or(0), 9u);
    Params filled(make_filled(28));
    EXPECT_EQ(read_filled(filled_message, filled.v, 0).value_or(-1), 28);
    Params run(make_run("window.__vmDesktopOpen&&window.__vmDesktopOpen([])"));
    EXPECT_EQ(read_run(run_message, run.v, 0).value_or(""),
              "window.__vmDesktopOpen&&window.__vmDesktopOpen([])");
    // Init data carries the origin, the key and a list of shell pages, each a page id with its
    // scripts.
    Params init(make_init_data({"velmara://localhost", "k3y", {{4, {"a()", "b()"}}, {9, {"c()"}}}}));
    auto data = read_init_data(init.v);
    ASSERT_TRUE(data) << data.error().text();
    EXPECT_EQ(data->origin, "velmara://localhost");
    EXPECT_EQ(data->key, "k3y");
    ASSERT_EQ(data->shell_pages.size(), 2u);
    EXPECT_EQ(data->shell_pages[0].page_id, 4u);
    EXPECT_EQ(data->shell_pages[0].scripts, (std::vector<std::string>{"a()", "b()"}));
    EXPECT_EQ(data->shell_pages[1].page_id, 9u);
    Params page(make_shell_page({12, {"flags()", "bridge()"}}));
    auto shell = read_shell_page(shell_page_message, page.v, 0);
    ASSERT_TRUE(shell) << shell.error().text();
    EXPECT_EQ(shell->page_id, 12u);
    EXPECT_EQ(shell->scripts, (std::vector<std::string>{"flags()", "bridge()"}));
}

TEST(WebExtensionProtocol, CallsThatAreNotExactlyRightAreRefused) {
    const char* page = "velmara://localhost/index.html";
    struct Case {
        std::string what;
        std::string name;
        GVariant* params;
        std::size_t fds;
    };
    // Each row breaks one rule of an otherwise valid call. The rules cover the message name, the
    // shape, the version, the descriptor count, a non-zero id and the key length. They also cover
    // a frame on the origin with a path, and a lower-case vm_ command within its length. Headers
    // must start with x-vm- and stay within their limits, and bytes calls must name a command that
    // takes bytes with a size within max_bytes_size.
    std::vector<Case> cases = {
        {"an unknown name", "vm.calls", make_call(sample_call()), 0},
        {"no parameters", "vm.call", nullptr, 0},
        {"another shape", "vm.call", g_variant_new("(us)", 1u, "x"), 0},
        {"the bytes shape under the JSON name", "vm.call", make_call(sample_bytes_call()), 0},
        {"another version", "vm.call", call_with(2, 1, "k", page, "vm_info", empty_headers(), "{}"), 0},
        {"a descriptor", "vm.call", make_call(sample_call()), 1},
        {"call id 0", "vm.call", call_with(1, 0, "k", page, "vm_info", empty_headers(), "{}"), 0},
        {"no key", "vm.call", call_with(1, 1, "", page, "vm_info", empty_headers(), "{}"), 0},
        {"a key too long", "vm.call",
         call_with(1, 1, std::string(max_key_length + 1, 'k').c_str(), page, "vm_info", empty_headers(),
                   "{}"),
         0},
        {"another origin", "vm.call",
         call_with(1, 1, "k", "velmara://localhost.evil/x", "vm_info", empty_headers(), "{}"), 0},
        {"the http look-alike", "vm.call",
         call_with(1, 1, "k", "http://velmara.localhost/index.html", "vm_info", empty_headers(), "{}"), 0},
        {"the origin without a path", "vm.call",
         call_with(1, 1, "k", "velmara://localhost", "vm_info", empty_headers(), "{}"), 0},
        {"a framework command", "vm.call", call_with(1, 1, "k", page, "plugin:x", empty_headers(), "{}"), 0},
        {"a bare prefix", "vm.call", call_with(1, 1, "k", page, "vm_", empty_headers(), "{}"), 0},
        {"upper case", "vm.call", call_with(1, 1, "k", page, "VM_INFO", empty_headers(), "{}"), 0},
        {"a command too long", "vm.call",
         call_with(1, 1, "k", page, ("vm_" + std::string(max_command_length, 'a')).c_str(), empty_headers(),
                   "{}"),
         0},
        {"a header that is not x-vm-", "vm.call",
         call_with(1, 1, "k", page, "vm_info", headers_of({{"origin", "x"}}), "{}"), 0},
        {"a header value too long", "vm.call",
         call_with(1, 1, "k", page, "vm_info",
                   headers_of({{"x-vm-path", std::string(max_header_value_length + 1, 'a')}}), "{}"),
         0},
        {"bytes for another command", "vm.call-bytes",
         g_variant_new("(utsss@a(ss)t)", 1u, guint64(1), "k", page, "vm_cloud_request", empty_headers(),
                       guint64(1)),
         0},
        {"a body too large", "vm.call-bytes",
         g_variant_new("(utsss@a(ss)t)", 1u, guint64(1), "k", page, "vm_write_file", empty_headers(),
                       guint64(max_bytes_size + 1)),
         0},
    };
    {
        // The loop runs up to i equal to max_headers, so it adds max_headers plus one headers, one
        // past the limit.
        GVariantBuilder many;
        g_variant_builder_init(&many, G_VARIANT_TYPE("a(ss)"));
        for (std::size_t i = 0; i <= max_headers; ++i)
            g_variant_builder_add(&many, "(ss)", "x-vm-path", "v");
        cases.push_back({"too many headers", "vm.call",
                         call_with(1, 1, "k", page, "vm_info", g_variant_builder_end(&many), "{}"), 0});
    }
    for (auto& c : cases) {
        // Params takes ownership here, so each row's value is released after its read, the null
        // one included.
        Params params(c.params);
        auto got = read_call(c.name, params.v, c.fds, origin);
        EXPECT_FALSE(got) << c.what;
        if (!got) {
            // Each refusal must come with a non-empty reason.
            EXPECT_FALSE(got.error().text().empty()) << c.what;
        }
    }
}

TEST(WebExtensionProtocol, AnswersFillsAndReportsThatAreNotExactlyRightAreRefused) {
    {
        Params json(make_reply({Reply::Kind::json, "{}", 0}));
        EXPECT_FALSE(read_reply("vm.file", json.v, 1)) << "a text answer under the file name";
        EXPECT_FALSE(read_reply("vm.json", json.v, 1)) << "a text answer with a descriptor";
        EXPECT_FALSE(read_reply("vm.other", json.v, 0)) << "an unknown answer";
        Params file(make_reply({Reply::Kind::file, "", 5}));
        EXPECT_FALSE(read_reply("vm.file", file.v, 0)) << "a file without its descriptor";
        EXPECT_FALSE(read_reply("vm.file", file.v, 2)) << "a file with two descriptors";
        // A file reply is built by hand in the (ut) layout with a size one past max_bytes_size.
        Params huge(g_variant_new("(ut)", 1u, guint64(max_bytes_size + 1)));
        EXPECT_FALSE(read_reply("vm.file", huge.v, 1)) << "a file too large";
    }
    {
        Params fill(make_fill(3));
        EXPECT_FALSE(read_fill("vm.fill", fill.v, 0)) << "a fill without its descriptor";
        EXPECT_FALSE(read_fill("vm.filled", fill.v, 1)) << "a fill under another name";
        Params zero(make_fill(0));
        EXPECT_FALSE(read_fill("vm.fill", zero.v, 1)) << "a fill of call 0";
        // This is version 0 in the fill layout.
        Params old(g_variant_new("(ut)", 0u, guint64(3)));
        EXPECT_FALSE(read_fill("vm.fill", old.v, 1)) << "another version";
    }
    {
        Params run(make_run("x()"));
        EXPECT_FALSE(read_run("vm.run", run.v, 1)) << "a push with a descriptor";
        EXPECT_FALSE(read_run("vm.json", run.v, 0)) << "a push under another name";
        Params empty(make_run(""));
        EXPECT_FALSE(read_run("vm.run", empty.v, 0)) << "an empty push";
    }
    // -1 and 4096 are refused here while 28 is accepted above.
    for (int code : {-1, 4096}) {
        Params filled(g_variant_new("(ui)", 1u, gint32(code)));
        EXPECT_FALSE(read_filled("vm.filled", filled.v, 0)) << code;
    }
    {
        Params page(make_shell_page({12, {"x()"}}));
        EXPECT_FALSE(read_shell_page("vm.shell-page", page.v, 1)) << "a shell page with a descriptor";
        EXPECT_FALSE(read_shell_page("vm.run", page.v, 0)) << "a shell page under another name";
        Params zero(make_shell_page({0, {"x()"}}));
        EXPECT_FALSE(read_shell_page("vm.shell-page", zero.v, 0)) << "page 0";
        Params none(make_shell_page({3, {}}));
        EXPECT_FALSE(read_shell_page("vm.shell-page", none.v, 0)) << "no scripts";
        Params blank(make_shell_page({3, {""}}));
        EXPECT_FALSE(read_shell_page("vm.shell-page", blank.v, 0)) << "an empty script";
        Params many(make_shell_page({3, std::vector<std::string>(max_scripts + 1, "x()")}));
        EXPECT_FALSE(read_shell_page("vm.shell-page", many.v, 0)) << "too many scripts";
        // The init-data check applies the page-0 rule to each shell page it carries.
        Params bad_page(make_init_data({"velmara://localhost", "k", {{0, {"x()"}}}}));
        EXPECT_FALSE(read_init_data(bad_page.v)) << "initialization data naming page 0";
    }
    // A lambda, so each g_variant_new below consumes its own floating empty page list.
    auto no_pages = [] { return g_variant_new_array(G_VARIANT_TYPE("(tas)"), nullptr, 0); };
    // The rows use an empty origin, an empty key, version 2, and two shorter shapes lacking the
    // page list or the origin.
    for (auto* init :
         {g_variant_new("(uss@a(tas))", 1u, "", "k", no_pages()),
          g_variant_new("(uss@a(tas))", 1u, "velmara://localhost", "", no_pages()),
          g_variant_new("(uss@a(tas))", 2u, "velmara://localhost", "k", no_pages()),
          g_variant_new("(uss)", 1u, "velmara://localhost", "k"), g_variant_new("(us)", 1u, "k")}) {
        Params params(init);
        EXPECT_FALSE(read_init_data(params.v)) << g_variant_get_type_string(params.v);
    }
    // A null init value is refused rather than read.
    EXPECT_FALSE(read_init_data(nullptr));
}

TEST(WebExtensionProtocol, ParametersNotInNormalFormAreRefused) {
    // A string without its terminating NUL: GLib reads it as empty, the sender meant something else.
    const char data[] = {1, 0, 0, 0, 'a', 'b'};
    GBytes* bytes = g_bytes_new(data, sizeof data);
    // FALSE tells GLib the bytes are not trusted to be in normal form; read_reply must refuse the
    // value and name normal form in its reason.
    Params params(g_variant_new_from_bytes(G_VARIANT_TYPE("(us)"), bytes, FALSE));
    // The variant holds its own reference to the bytes, so dropping this one leaves the data
    // alive.
    g_bytes_unref(bytes);
    auto got = read_reply("vm.json", params.v, 0);
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().text().find("normal form"), std::string::npos) << got.error().text();
}

TEST(WebExtensionProtocol, OnOriginMeansTheOriginFollowedByAPath) {
    EXPECT_TRUE(on_origin("velmara://localhost/", origin));
    EXPECT_TRUE(on_origin("velmara://localhost/apps/a/index.html?x", origin));
    // The origin alone, a longer host or an added port all fail, because the origin must be
    // followed directly by a slash.
    EXPECT_FALSE(on_origin("velmara://localhost", origin));
    EXPECT_FALSE(on_origin("velmara://localhostx/", origin));
    EXPECT_FALSE(on_origin("velmara://localhost:80/", origin));
    EXPECT_FALSE(on_origin("about:blank", origin));
    // An empty origin matches nothing.
    EXPECT_FALSE(on_origin("velmara://localhost/", ""));
}
