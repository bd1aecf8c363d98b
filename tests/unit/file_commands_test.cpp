/*
 * Tests the four file commands (read, write, stat and list), both through a headless app that
 * routes them the way the dispatcher does and by calling their helpers directly. The fixture
 * grants one temporary folder and leaves a sibling folder ungranted. With that setup the tests
 * check refusals by grant, the argument rules, the strict decoding of the write path header, the
 * replacing of whole files through a temporary file, and the exact error texts. describe flattens
 * any answer into one comparable string, and page_bytes builds a body that the page side writes
 * into a descriptor. Lower-level tests feed scripted reads to the listing collector and sorter,
 * map errno values to texts, and kill a forked writer partway through to check the target is never
 * torn.
 */
#include "files/file_commands.hpp"
#include "platform/headless/headless_app.hpp"
#include "support.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace velmara;
namespace fs = std::filesystem;

namespace {

using velmara::testing::TempDir;

using velmara::testing::read_text;

using velmara::testing::write_text;

// Returns the file names directly inside folder, sorted so comparisons do not depend on directory
// order. The iterator throws if the folder is missing.
std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// What a caller that reads the descriptor itself gets; the size it was told must match.
std::string describe_opened(const OpenedFile& file) {
    std::string text;
    char buffer[4096];
    // Uses pread from offset zero to the end, so the descriptor's own offset is never moved. It
    // stops at end of file or at the first error.
    for (off_t offset = 0;;) {
        ssize_t n = ::pread(file.fd.get(), buffer, sizeof buffer, offset);
        if (n <= 0)
            break;
        text.append(buffer, static_cast<std::size_t>(n));
        offset += n;
    }
    // A size mismatch gets its own text, so a test that expects bytes fails where it can be seen.
    if (text.size() != file.size)
        return "opened with size " + std::to_string(file.size) + " holding " + std::to_string(text.size());
    // Uses the same prefix as a bytes answer, so opened reads and plain reads compare against one
    // expected string.
    return "bytes " + text;
}

// Turns each answer kind into text with a json, bytes or reject prefix, so a test can compare a
// whole answer as one string. An answer that is none of the first three is read as a rejection.
std::string describe(const Answer& answer) {
    if (const auto* json = std::get_if<Json>(&answer))
        return "json " + json->dump();
    if (const auto* bytes = std::get_if<Bytes>(&answer))
        return "bytes " + to_string(*bytes);
    if (const auto* file = std::get_if<OpenedFile>(&answer))
        return describe_opened(*file);
    return "reject " + std::get<Rejection>(answer).text;
}

// A body that stays with the page: the page's side writes it into the descriptor it is given, or
// fails with the errno value.
PageBytes page_bytes(std::string text, int fails_with = 0) {
    PageBytes bytes;
    // The size is fixed up front from the text. The fill writes at absolute offsets counted from
    // zero, so after a short write it carries on where it stopped.
    bytes.size = text.size();
    bytes.fill = [text = std::move(text), fails_with](int fd) {
        // A nonzero fails_with makes the fill return that errno without writing anything.
        if (fails_with)
            return fails_with;
        std::size_t done = 0;
        while (done < text.size()) {
            ssize_t n = ::pwrite(fd, text.data() + done, text.size() - done, static_cast<off_t>(done));
            if (n < 0)
                return errno;
            done += static_cast<std::size_t>(n);
        }
        return 0;
    };
    return bytes;
}

// The one text every grant refusal in these tests must produce.
const std::string refused = "reject not_allowed: " + std::string(not_granted_message);

// The four commands on the dispatcher's terms: reads and writes as tasks, the others on the main
// thread.
bool dispatch_file_commands(App& app, Invocation& invocation) {
    struct Command {
        std::string_view name;
        bool task;
        void (*body)(App&, Invocation&);
    };
    // Each row holds the command name, whether it runs as a task, and the function that runs it.
    static const Command commands[] = {{"vm_read_file", true, run_vm_read_file},
                                       {"vm_write_file", true, run_vm_write_file},
                                       {"vm_stat", false, run_vm_stat},
                                       {"vm_list_dir", false, run_vm_list_dir}};
    for (const auto& command : commands) {
        if (command.name != invocation.command)
            continue;
        // Main-thread commands run inline and answer before this function returns.
        if (!command.task) {
            command.body(app, invocation);
            return true;
        }
        // The invocation is moved into shared ownership so it outlives this call. The task
        // captures app by reference, so the app must outlive every task spawned here.
        auto task = std::make_shared<Invocation>(std::move(invocation));
        app.tasks().spawn([&app, body = command.body, task] { body(app, *task); });
        return true;
    }
    // false tells the caller that no file command matched.
    return false;
}

// Builds a headless app whose only invoke handler is dispatch_file_commands, with one main window
// and the grants kept in the app state. The granted folder is granted in SetUp; outside sits
// beside it and is not.
class FileCommands : public ::testing::Test {
  protected:
    void SetUp() override {
        AppBuilder builder;
        builder.invoke_handler(dispatch_file_commands);
        app = std::make_unique<headless::HeadlessApp>(std::move(builder), headless::test_config(), Paths{});
        // manage places the shared grants in the app state, where the commands can reach them. The
        // fixture keeps its own pointer so tests can call the helpers directly.
        app->state().manage(grants);
        WindowSpec spec;
        spec.label = "main";
        spec.url = "velmara://localhost/index.html";
        ASSERT_TRUE(app->build_window(std::move(spec)));

        granted = dir.path() / "granted";
        outside = dir.path() / "outside";
        fs::create_directories(granted);
        fs::create_directories(outside);
        grant_dir(*grants, granted);
    }

    Answer call(std::string command, Payload payload) {
        return app->invoke("main", std::move(command), payload);
    }

    // takes_open_file asks for a read answered as an open descriptor instead of bytes. describe
    // reads such an answer back so it compares with a bytes answer.
    Answer path_call(const std::string& command, const fs::path& path, bool takes_open_file = false) {
        headless::HeadlessApp::CallOptions options;
        options.takes_open_file = takes_open_file;
        return app->invoke("main", command, Json{{"path", path.string()}}, options);
    }

    // The path travels only in the x-vm-path header. nullopt sends no header at all, which is not
    // the same as sending an empty header value.
    Answer write(std::optional<std::string> header, Payload body) {
        headless::HeadlessApp::CallOptions options;
        if (header)
            options.headers.add("x-vm-path", *header);
        return app->invoke("main", "vm_write_file", std::move(body), options);
    }

    TempDir dir;
    fs::path granted;
    fs::path outside;
    // A member initialiser runs when the fixture is constructed, before SetUp hands the grants to
    // the app.
    std::shared_ptr<Grants> grants = load_grants(std::nullopt);
    std::unique_ptr<headless::HeadlessApp> app;
};

} // namespace

TEST_F(FileCommands, RefuseUngrantedPathsAndDotDotInAllFour) {
    write_text(outside / "f.txt", "outside");
    // The dot-dot paths show that the path is judged as it was given, not only by where it
    // resolves. A relative name and an empty path are refused as well.
    const std::vector<fs::path> paths = {
        outside / "f.txt",
        // Resolves into the outside folder through the granted one.
        granted / ".." / "outside" / "f.txt",
        // Resolves back into the granted folder itself, and is still refused.
        granted / ".." / "granted",
        "f.txt",
        "",
    };
    for (const auto& path : paths) {
        SCOPED_TRACE(path);
        EXPECT_EQ(describe(path_call("vm_read_file", path)), refused);
        EXPECT_EQ(describe(path_call("vm_stat", path)), refused);
        EXPECT_EQ(describe(path_call("vm_list_dir", path)), refused);
        EXPECT_EQ(describe(write(path.string(), to_bytes("new"))), refused);
    }
    // After all the refusals the outside file is unchanged and no write landed in either folder.
    EXPECT_EQ(read_text(outside / "f.txt"), "outside");
    EXPECT_EQ(names_in(outside), std::vector<std::string>{"f.txt"});
    EXPECT_TRUE(names_in(granted).empty());
}

TEST_F(FileCommands, APathHoldingANulByteIsRefusedInAllFour) {
    write_text(granted / "x.txt", "granted");
    // The system call would stop at the NUL: these would reach x.txt and the folder above the
    // granted one.
    const std::string base = granted.string();
    // The explicit lengths keep each NUL inside the std::string; without them the literal would
    // end at the NUL.
    const std::vector<std::string> paths = {
        base + std::string("/x.txt\0garbage", 15),
        base + std::string("/..\0", 4),
        base + std::string("\0", 1),
    };
    for (const auto& path : paths) {
        SCOPED_TRACE(path);
        EXPECT_EQ(describe(call("vm_read_file", Json{{"path", path}})), refused);
        EXPECT_EQ(describe(call("vm_stat", Json{{"path", path}})), refused);
        EXPECT_EQ(describe(call("vm_list_dir", Json{{"path", path}})), refused);
    }
    // In the write header the NUL comes percent-encoded and is refused once decoded.
    EXPECT_EQ(describe(write(base + "/x.txt%00garbage", to_bytes("new"))), refused);
    EXPECT_EQ(describe(write(base + "/y.txt%00", to_bytes("new"))), refused);
    EXPECT_EQ(read_text(granted / "x.txt"), "granted");
    EXPECT_EQ(names_in(granted), std::vector<std::string>{"x.txt"});
}

// The three cases cover a missing key, a wrong type and a bytes payload, each with the framework's
// text.
TEST_F(FileCommands, ArgumentsAreTakenWithTheFrameworksTexts) {
    struct Case {
        std::string command;
        Payload payload;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"vm_stat", Json::object(),
         "reject invalid args `path` for command `vm_stat`: command vm_stat missing required key path"},
        {"vm_list_dir", Json{{"path", 5}},
         "reject invalid args `path` for command `vm_list_dir`: invalid type: integer `5`, "
         "expected a string"},
        {"vm_read_file", to_bytes("raw"),
         "reject invalid args `path` for command `vm_read_file`: command vm_read_file expected a value "
         "for key path but the IPC call used a bytes payload"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(describe(call(c.command, c.payload)), c.expected) << c.command;
}

TEST_F(FileCommands, WritePathHeaderIsDecodedStrictly) {
    const std::string base = granted.string();
    const std::string missing = "reject missing path";
    struct Case {
        std::optional<std::string> header;
        Payload body;
        std::string expected;
        // The file the write made, or nothing.
        std::string created;
    };
    // Percent escapes decode to bytes, a plus stays a plus, and a raw tab is allowed. A cut-off
    // escape, a non-hex digit or a result that is not UTF-8 gives missing path, the same as no
    // header. An empty header decodes fine and reaches the grant check, which refuses it.
    const std::vector<Case> cases = {
        {base + "/%41%61.txt", to_bytes("x"), "json null", "Aa.txt"},
        {base + "/a+b.txt", to_bytes("x"), "json null", "a+b.txt"},
        {base + "/%C3%A9.txt", to_bytes("x"), "json null", "\xC3\xA9.txt"},
        {base + "/tab\there.txt", to_bytes("x"), "json null", "tab\there.txt"},
        {base + "/x.txt%4", to_bytes("x"), missing, ""},
        {base + "/x.txt%", to_bytes("x"), missing, ""},
        {base + "/%G1.txt", to_bytes("x"), missing, ""},
        {base + "/%+A.txt", to_bytes("x"), missing, ""},
        // Decodes to bytes that are not UTF-8.
        {base + "/%FF.txt", to_bytes("x"), missing, ""},
        {std::nullopt, to_bytes("x"), missing, ""},
        {"", to_bytes("x"), refused, ""},
        // The header is judged before the body and the grant.
        {base + "/\xC3\xA9.txt", to_bytes("x"), missing, ""},
        {outside.string() + "/\x7F.txt", Json::object(), missing, ""},
        // The body before the grant.
        {outside.string() + "/x.txt", Json::object(), "reject expected raw bytes", ""},
        {base + "/x.txt", Json{{"data", "x"}}, "reject expected raw bytes", ""},
    };
    // Every case runs twice. The second time any bytes body is handed over as page_bytes, so both
    // body kinds go through the same order of checks.
    for (bool from_page : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.header.value_or("(no header)") + (from_page ? " (page bytes)" : ""));
            Payload body = c.body;
            if (from_page && std::holds_alternative<Bytes>(body))
                body = page_bytes(to_string(std::get<Bytes>(body)));
            // Comparing the names before and after shows that a failed case created nothing. A
            // successful case's file is removed so the next case starts from the same folder.
            auto before = names_in(granted);
            EXPECT_EQ(describe(write(c.header, body)), c.expected);
            auto after = names_in(granted);
            if (c.created.empty()) {
                EXPECT_EQ(after, before);
            } else {
                EXPECT_EQ(read_text(granted / c.created), "x");
                fs::remove(granted / c.created);
            }
        }
    }
    EXPECT_TRUE(names_in(outside).empty());
}

TEST_F(FileCommands, WriteReplacesWholeAndLeavesNoTemporaryFile) {
    // An empty body still creates a regular file, of size zero.
    EXPECT_EQ(describe(write((granted / "empty.txt").string(), Bytes{})), "json null");
    ASSERT_TRUE(fs::is_regular_file(granted / "empty.txt"));
    EXPECT_EQ(fs::file_size(granted / "empty.txt"), 0u);

    write_text(granted / "plan.txt", "an older and longer text");
    // The old file is longer than the new content and has mode 0640. The write must cut it to the
    // new length and keep that mode, and the embedded NUL and high byte check that the content
    // passes through unchanged.
    ASSERT_EQ(::chmod((granted / "plan.txt").c_str(), 0640), 0);
    std::string binary("new\0\xff", 5);
    EXPECT_EQ(describe(write((granted / "plan.txt").string(), to_bytes(binary))), "json null");
    EXPECT_EQ(read_text(granted / "plan.txt"), binary);
    EXPECT_EQ(fs::status(granted / "plan.txt").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    // No temporary file is left beside the targets.
    EXPECT_EQ(names_in(granted), (std::vector<std::string>{"empty.txt", "plan.txt"}));

    // What the write answered is what a read gives back.
    EXPECT_EQ(describe(path_call("vm_read_file", granted / "plan.txt")), "bytes " + binary);
}

TEST_F(FileCommands, FailedWritesLeaveTheTargetAsItWas) {
    // A folder in the target's place: the rename fails, the folder and what it holds stay.
    fs::create_directories(granted / "folder");
    write_text(granted / "folder" / "inside.txt", "kept");
    struct Case {
        fs::path target;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {granted / "folder", "reject Is a directory (os error 21)"},
        {granted / "missing" / "x.txt", "reject not_found: No such file or directory (os error 2)"},
        // A path ending in "/" names a folder, never a file.
        {granted / "folder" / "", "reject no file name"},
        {granted / "folder" / ".", "reject no file name"},
    };
    // After each failure, with either body kind, the folder and its file are untouched and no
    // temporary file is left in granted.
    for (bool from_page : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.target.string() + (from_page ? " (page bytes)" : ""));
            Payload body = from_page ? Payload(page_bytes("new")) : Payload(to_bytes("new"));
            EXPECT_EQ(describe(write(c.target.string(), body)), c.expected);
            EXPECT_EQ(names_in(granted), std::vector<std::string>{"folder"});
            EXPECT_EQ(names_in(granted / "folder"), std::vector<std::string>{"inside.txt"});
            EXPECT_EQ(read_text(granted / "folder" / "inside.txt"), "kept");
        }
    }
}

TEST_F(FileCommands, PageBytesGoIntoTheTemporaryFileOrLeaveTheTargetAsItWas) {
    write_text(granted / "plan.txt", "old");
    ASSERT_EQ(::chmod((granted / "plan.txt").c_str(), 0640), 0);
    struct Case {
        PageBytes body;
        std::string expected;
        std::string content;
    };
    std::string binary("new\0\xff", 5);
    std::vector<Case> cases;
    // A fill that returns an errno fails the write with that error's text, and the old content
    // stays.
    cases.push_back({page_bytes("x", ENOSPC), "reject No space left on device (os error 28)", "old"});
    // The page's process went away before it wrote.
    cases.push_back({page_bytes("x", EPIPE), "reject Broken pipe (os error 32)", "old"});
    // A body with no fill function at all is answered as a broken pipe, the same as a page that
    // went away.
    cases.push_back({PageBytes{1, nullptr}, "reject Broken pipe (os error 32)", "old"});
    // A binary body and an empty body both succeed, and each replaces the whole old content.
    cases.push_back({page_bytes(binary), "json null", binary});
    cases.push_back({page_bytes(""), "json null", ""});
    for (auto& c : cases) {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(describe(write((granted / "plan.txt").string(), std::move(c.body))), c.expected);
        EXPECT_EQ(read_text(granted / "plan.txt"), c.content);
        EXPECT_EQ(names_in(granted), std::vector<std::string>{"plan.txt"});
        // The 0640 mode set above survives every case, whether it failed or succeeded.
        EXPECT_EQ(fs::status(granted / "plan.txt").permissions() & fs::perms::all,
                  fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    }
}

TEST(WriteWholeFile, NeedsAFolderAndAFileName) {
    // At the helper level a bare name has no folder part and the root has no file name. Neither
    // call creates anything in the working folder.
    EXPECT_EQ(write_whole_file("plan.txt", Bytes{}).error().text(), "no folder");
    EXPECT_EQ(write_whole_file("/", Bytes{}).error().text(), "no file name");
    EXPECT_FALSE(fs::exists("plan.txt"));
}

TEST_F(FileCommands, ReadAnswersBytesOrTheErrorText) {
    std::string binary("a\0b\xff", 4);
    write_text(granted / "data.bin", binary);
    fs::create_directories(granted / "folder");
    // The FIFO has no writer, so any open that waited for one would hang the test.
    ASSERT_EQ(::mkfifo((granted / "fifo").c_str(), 0600), 0);
    struct Case {
        std::string name;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"data.bin", "bytes " + binary},
        {"missing.bin", "reject not_found: No such file or directory (os error 2)"},
        {"data.bin/inner", "reject not_found: Not a directory (os error 20)"},
        // Linux reports a folder read as a file this way, with no code word.
        {"folder", "reject Is a directory (os error 21)"},
        // Opening a FIFO would hold a pool thread until some writer came.
        {"fifo", "reject not a regular file"},
    };
    // A caller that reads the descriptor itself meets the same refusals with the same texts.
    for (bool opened : {false, true})
        for (const auto& c : cases)
            EXPECT_EQ(describe(path_call("vm_read_file", granted / c.name, opened)), c.expected)
                << c.name << (opened ? " (opened)" : "");
    // An opened read of an ungranted path is refused with the same text as a plain read.
    EXPECT_EQ(describe(path_call("vm_read_file", outside / "x", true)), refused);
}

TEST_F(FileCommands, StatAnswersRegularFilesOnlyWithWholeMilliseconds) {
    write_text(granted / "five.txt", "12345");
    fs::create_directories(granted / "folder");
    fs::create_symlink(granted / "five.txt", granted / "link-file");
    fs::create_symlink(granted / "folder", granted / "link-folder");
    fs::create_symlink(granted / "gone", granted / "dangling");
    // Sets both access and modification times to the same value, in nanoseconds. It returns false
    // if the system call fails.
    auto set_mtime = [&](long seconds, long nanos) {
        const struct timespec times[2] = {{seconds, nanos}, {seconds, nanos}};
        return ::utimensat(AT_FDCWD, (granted / "five.txt").c_str(), times, 0) == 0;
    };

    struct TimeCase {
        long seconds;
        long nanos;
        Json mtime;
    };
    // 400000 ns is under a millisecond and comes back as 0.0. 123999999 ns is cut to 123 ms and is
    // not rounded up to 124. One nanosecond before the epoch answers a null mtime.
    const std::vector<TimeCase> times = {
        {0, 400000, 0.0},
        {1700000000, 123999999, 1700000000123.0},
        {-1, 999999999, nullptr},
    };
    for (const auto& t : times) {
        SCOPED_TRACE(std::to_string(t.seconds) + "." + std::to_string(t.nanos));
        ASSERT_TRUE(set_mtime(t.seconds, t.nanos));
        struct stat info {};
        ASSERT_EQ(::stat((granted / "five.txt").c_str(), &info), 0);
        // Some file systems cannot store such a time; then the rest of the test is skipped instead
        // of failed.
        if (info.st_mtim.tv_sec != t.seconds)
            GTEST_SKIP() << "the file system cannot keep this time";
        auto answer = vm_stat(*grants, (granted / "five.txt").string());
        ASSERT_TRUE(answer) << answer.error().text();
        EXPECT_EQ(answer->dump(), Json({{"size", 5}, {"mtime", t.mtime}}).dump());
        if (!t.mtime.is_null()) {
            // mtime must be a float even when it is a whole number.
            EXPECT_TRUE((*answer)["mtime"].is_number_float());
        }
    }

    ASSERT_TRUE(set_mtime(1700000000, 0));
    // A link to a regular file is followed and reports its target. Folders, links to folders,
    // dangling links and missing paths all answer null, not a rejection.
    EXPECT_EQ(describe(path_call("vm_stat", granted / "link-file")),
              R"(json {"size":5,"mtime":1700000000000.0})");
    for (const char* name : {"folder", "link-folder", "dangling", "missing.txt"})
        EXPECT_EQ(describe(path_call("vm_stat", granted / name)), "json null") << name;
}

TEST_F(FileCommands, ListingPutsFoldersFirstAndNeverFollowsLinks) {
    for (const char* name : {"b.txt", "A.txt"})
        write_text(granted / name, "x");
    fs::create_directories(granted / "Zed");
    fs::create_directories(granted / "apps");
    fs::create_symlink(granted / "apps", granted / "aLink");
    write_text(granted / "apps" / "inside.txt", "not listed");

    // Folders come first, then names ordered by their lower-cased bytes, so apps comes before Zed
    // and A.txt before aLink. aLink points to a folder yet is listed as not a folder, and nothing
    // inside it is listed.
    auto answer = path_call("vm_list_dir", granted);
    EXPECT_EQ(describe(answer), "json " + Json::parse(R"([
        {"name":"apps","dir":true},
        {"name":"Zed","dir":true},
        {"name":"A.txt","dir":false},
        {"name":"aLink","dir":false},
        {"name":"b.txt","dir":false}
    ])")
                                              .dump());

    // A link to a granted folder lists the folder itself.
    EXPECT_EQ(describe(path_call("vm_list_dir", granted / "aLink")),
              R"(json [{"name":"inside.txt","dir":false}])");
    fs::create_directories(granted / "empty");
    // An empty folder lists as an empty array, not null.
    EXPECT_EQ(describe(path_call("vm_list_dir", granted / "empty")), "json []");
}

TEST_F(FileCommands, ListingShowsNamesThatAreNotUtf8WithReplacements) {
    write_text(granted / "\xff\xfe.bin", "x");
    write_text(granted / "ok.txt", "x");
    // The helper is called directly. Each invalid byte in the name becomes a replacement
    // character, and ok.txt comes first because the other name starts with a byte above every
    // ASCII letter.
    auto answer = vm_list_dir(*grants, granted.string());
    ASSERT_TRUE(answer) << answer.error().text();
    // The strict writer would throw on a bad byte.
    EXPECT_EQ(answer->dump(), R"([{"name":"ok.txt","dir":false},{"name":"��.bin","dir":false}])");
}

TEST_F(FileCommands, ListingFailuresAnswerTheErrorText) {
    write_text(granted / "file.txt", "x");
    struct Case {
        std::string name;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"missing", "reject not_found: No such file or directory (os error 2)"},
        {"file.txt", "reject not_found: Not a directory (os error 20)"},
    };
    // Both failures come back as not_found rejections, including a path that names a file instead
    // of a folder.
    for (const auto& c : cases)
        EXPECT_EQ(describe(path_call("vm_list_dir", granted / c.name)), c.expected) << c.name;
}

TEST(CollectListing, SkipsFailedReadsButEndsOnAFailureThatPersists) {
    using Kind = ListingRead::Kind;
    // Builds a successful read of one entry with errno zero.
    auto entry = [](std::string name, bool dir) { return ListingRead{Kind::entry, std::move(name), dir, 0}; };
    const ListingRead io_failure{Kind::failed, {}, false, EIO};

    // Failures now and then are skipped, and so are the folder's own and parent entries.
    std::vector<ListingRead> script = {io_failure, entry(".", true), entry("a", true), entry("..", true),
                                       io_failure, io_failure,       entry("b", false)};
    std::size_t next = 0;
    // The reader returns the script items in turn and then a default ListingRead, which
    // collect_listing takes as the end.
    auto listed = collect_listing([&] { return next < script.size() ? script[next++] : ListingRead{}; });
    ASSERT_TRUE(listed) << listed.error().text();
    // The dot entries are dropped and the three scattered failures skipped, leaving the two real
    // entries in read order.
    EXPECT_EQ(*listed, (std::vector<ListingEntry>{{"a", true}, {"b", false}}));

    // A listing that fails at the same point every time ends with its error.
    std::size_t reads = 0;
    // After one entry every read fails. The collector gives up after max_listing_failures_in_a_row
    // failures in a row and reports the last error, so reads counts the first entry plus that many
    // failures.
    listed = collect_listing([&] {
        ++reads;
        return reads == 1 ? entry("a", false) : io_failure;
    });
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error().text(), "Input/output error (os error 5)");
    EXPECT_EQ(reads, 1 + max_listing_failures_in_a_row);
}

TEST(SortListing, FoldersFirstThenLowerCasedNamesBytewiseWithTiesKept) {
    // ab and abc check the prefix rule. README and readme are equal once lower-cased and must keep
    // their input order. Zed and apps are the only folders.
    std::vector<ListingEntry> entries = {
        {"b.txt", false},  {"README", false}, {"\u00C9cole", false}, {"zeta", false}, {"Zed", true},
        {"readme", false}, {"ab", false},     {"abc", false},        {"apps", true},  {"A", false},
    };
    sort_listing(entries);
    // "École" lower-cases to a first byte above every ASCII letter; equal lower-cased names keep
    // the order they came in; a name that is a prefix of another comes first.
    EXPECT_EQ(entries, (std::vector<ListingEntry>{{"apps", true},
                                                  {"Zed", true},
                                                  {"A", false},
                                                  {"ab", false},
                                                  {"abc", false},
                                                  {"b.txt", false},
                                                  {"README", false},
                                                  {"readme", false},
                                                  {"zeta", false},
                                                  {"\u00C9cole", false}}));
}

TEST(IoErrorText, NamesNotFoundAndPermissionDenied) {
    struct Case {
        int code;
        std::string expected;
    };
    // Only ENOENT and ENOTDIR get the not_found word, and only EACCES and EPERM get
    // permission_denied. Other codes give the bare system text with the number.
    const std::vector<Case> cases = {
        {ENOENT, "not_found: No such file or directory (os error 2)"},
        {ENOTDIR, "not_found: Not a directory (os error 20)"},
        {EACCES, "permission_denied: Permission denied (os error 13)"},
        {EPERM, "permission_denied: Operation not permitted (os error 1)"},
        {EISDIR, "Is a directory (os error 21)"},
        {ENOSPC, "No space left on device (os error 28)"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(io_error_from_errno(c.code).text(), c.expected);
    // A made error of the io kind carries its text as given, with no code word.
    EXPECT_EQ(make_error(ErrorKind::io, "not a regular file").text(), "not a regular file");
}

// A forked child replaces a 16 MiB file up to 100 times, alternating all a and all b, and is
// killed with SIGKILL at chosen points. After each kill the target must be entirely o, a or b.
TEST(KilledWrite, LeavesTheTargetWhollyOldOrWhollyNew) {
    TempDir dir;
    const fs::path target = dir.path() / "big.bin";
    constexpr std::size_t size = 16 * 1024 * 1024;
    write_text(target, std::string(size, 'o'));
    const Bytes first(size, 'a');
    const Bytes second(size, 'b');
    // Temporary files sit beside the target under this name prefix, and the kill points are
    // measured by their size.
    const std::string temporary_prefix = ".big.bin.vm-";

    // How far a write must have got before the writer is killed, in bytes of its temporary file;
    // the last round waits until the target was replaced at least once.
    const std::vector<std::uintmax_t> kill_points = {1, size / 2, size};
    // There is one round per kill point, plus a last round that waits until the target's first
    // byte has changed.
    for (std::size_t round = 0; round <= kill_points.size(); ++round) {
        SCOPED_TRACE(round);
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // The child exits with status 3 when a write fails. If it ends at all before being
            // killed, the parent fails the test.
            for (int i = 0; i < 100; ++i)
                if (!write_whole_file(target, i % 2 == 0 ? first : second))
                    ::_exit(3);
            ::_exit(0);
        }
        bool killed = false;
        while (!killed) {
            int status = 0;
            // WNOHANG lets the parent keep polling without blocking.
            if (::waitpid(child, &status, WNOHANG) == child)
                FAIL() << "the writer ended before it was killed, status " << status;
            // A target caught at another size is torn already: stop there and let the checks say so.
            std::error_code target_ec;
            // A target found at any other size than full ends the wait at once, so the checks
            // below report the tear. file_size answers the all-ones value when it fails, and that
            // counts too.
            bool reached = fs::file_size(target, target_ec) != size;
            if (round < kill_points.size()) {
                std::error_code ec;
                // The error_code overloads keep a temporary file that vanishes during the scan
                // from throwing.
                for (const auto& entry : fs::directory_iterator(dir.path(), ec)) {
                    auto name = entry.path().filename().string();
                    std::error_code size_ec;
                    if (name.starts_with(temporary_prefix) &&
                        fs::file_size(entry.path(), size_ec) >= kill_points[round] && !size_ec)
                        reached = true;
                }
            } else {
                // In the last round the wait ends once the first byte is no longer o, meaning a
                // replacement has landed.
                std::ifstream in(target, std::ios::binary);
                reached = in.get() != 'o';
            }
            if (reached) {
                ::kill(child, SIGKILL);
                ::waitpid(child, &status, 0);
                killed = true;
            }
        }

        auto text = read_text(target);
        // The size is checked first so that front is valid. Then every byte must equal the first
        // one.
        ASSERT_EQ(text.size(), size);
        ASSERT_TRUE(text.front() == 'o' || text.front() == 'a' || text.front() == 'b');
        EXPECT_EQ(text.find_first_not_of(text.front()), std::string::npos) << "a torn target";
        // The last round waited for a replacement, so the old content must be gone.
        if (round == kill_points.size()) {
            EXPECT_NE(text.front(), 'o');
        }

        // The killed writer had no chance to remove its temporary file.
        for (const auto& name : names_in(dir.path()))
            if (name.starts_with(temporary_prefix))
                fs::remove(dir.path() / name);
    }
}
