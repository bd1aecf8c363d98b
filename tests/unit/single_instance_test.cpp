/*
 * Tests the SingleInstance plug-in and its helpers. A first start takes a lock file and listens on
 * a Unix socket named after the identifier. A later start hands its argv and working folder over
 * that socket and waits for a one-byte acknowledgement. Tests either build a headless application
 * with the plug-in and run its main queue with drain or drain_until so the callback can run, or
 * spawn the test helper program as a separate start and check its exit code. Further sections test
 * the hand-over message encoding and the choice of a private runtime folder.
 */
#include "platform/headless/headless_app.hpp"
#include "platform/single_instance.hpp"

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace velmara;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// posix_spawn is given environ, so the helper inherits this process's environment.
extern char** environ;

namespace {

// Names the socket and lock files in the test folder: the identifier plus ".sock" and ".lock".
const std::string identifier = "app.velmara.desktop.test";

class TempDir {
  public:
    // mkdtemp replaces the X's with a unique name and creates the folder. canonical then resolves
    // any symbolic links in the temporary path, so paths built from it match the resolved form.
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "vm-single-XXXXXX").string();
        if (!::mkdtemp(pattern.data()))
            std::abort();
        m_path = fs::canonical(pattern);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(m_path, ec);
    }
    const fs::path& path() const { return m_path; }

  private:
    fs::path m_path;
};

// Owns one descriptor and closes it on destruction. -1 means it holds none, which also covers a
// failed socket() or open().
class Fd {
  public:
    explicit Fd(int fd = -1) : m_fd(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    int get() const { return m_fd; }

  private:
    int m_fd;
};

sockaddr_un address_of(const fs::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Copying at most one byte less than sun_path leaves the last byte zero from the
    // value-initialized address, so the path stays terminated; a longer path is cut short.
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    return address;
}

// A socket file nobody listens on, as a crashed instance leaves it.
void leave_stale_socket(const fs::path& path) {
    // bind creates the socket file, but there is no listen call and the descriptor is closed on
    // return, so a later connect finds nobody.
    Fd fd(::socket(AF_UNIX, SOCK_STREAM, 0));
    auto address = address_of(path);
    ASSERT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
}

bool is_socket_file(const fs::path& path) {
    struct stat info {};
    // lstat does not follow links, so only a socket file itself counts.
    return ::lstat(path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode);
}

bool readable(int fd, int ms) {
    pollfd fds[1] = {{fd, POLLIN, 0}};
    // poll returns the number of ready descriptors, 0 on timeout and -1 on error, so only a
    // positive result means something is waiting to be read. A 0 ms wait checks without blocking.
    return ::poll(fds, 1, ms) > 0;
}

pid_t spawn(const std::vector<std::string>& args, const fs::path& cwd) {
    std::vector<char*> argv;
    for (const auto& arg : args)
        argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child starts in cwd, and the test below expects that folder in the hand-over it sends.
    posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    pid_t pid = -1;
    // posix_spawn does not search PATH, so argv[0] must be a usable path. On failure it returns an
    // error number, and -1 is returned here.
    int error = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return error == 0 ? pid : -1;
}

// The child's exit code (-1 when it did not exit normally), running the main queue of `app`
// meanwhile when one is given.
int wait_child(pid_t pid, headless::HeadlessApp* app = nullptr) {
    int status = 0;
    if (app) {
        // While the child runs, drain_until runs the app's main queue so its callback can run and
        // acknowledge. The condition reaps the child with WNOHANG, and after 30 s the child is
        // killed and reaped so it does not linger.
        bool exited = app->drain_until([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, 30s);
        if (!exited) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return -1;
        }
    } else if (::waitpid(pid, &status, 0) != pid) {
        return -1;
    }
    // A normal exit gives its code, so exit(3) gives 3; death by a signal gives -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class SingleInstanceTest : public ::testing::Test {
  protected:
    // The plug-in is added to the builder before the application is built. EXPECT is used because
    // gtest's ASSERT macros cannot be used in a function that returns a value.
    std::unique_ptr<headless::HeadlessApp> start_app(SingleInstance::Callback callback) {
        AppBuilder builder;
        builder.plugin(std::make_unique<SingleInstance>(identifier, m_dir.path(), std::move(callback)));
        auto app =
            std::make_unique<headless::HeadlessApp>(std::move(builder), headless::test_config(), Paths{});
        EXPECT_TRUE(app->start());
        return app;
    }

    // Callbacks record here, on the main thread.
    SingleInstance::Callback recorder() {
        // Args and cwd arrive by value and are moved into m_received in the order the hand-overs
        // are run.
        return [this](App& app, std::vector<std::string> args, std::string cwd) {
            EXPECT_TRUE(app.on_main_thread());
            m_received.push_back({std::move(args), std::move(cwd)});
        };
    }

    fs::path socket_path() const { return m_dir.path() / (identifier + ".sock"); }
    fs::path lock_path() const { return m_dir.path() / (identifier + ".lock"); }

    // Takes the lock as another running start would.
    std::unique_ptr<Fd> hold_lock() {
        // flock locks belong to the open file description, so this lock conflicts with the
        // plug-in's own open of the file even within one process. It lasts until the returned Fd
        // is destroyed.
        auto fd = std::make_unique<Fd>(::open(lock_path().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
        EXPECT_EQ(::flock(fd->get(), LOCK_EX | LOCK_NB), 0);
        return fd;
    }

    TempDir m_dir;
    // Hand-overs seen by the recorder callback, in arrival order.
    std::vector<Handover> m_received;
};

TEST_F(SingleInstanceTest, TheHandOverBeforeTheApplicationIsBuiltGoesOnWhenNobodyListens) {
    pid_t pid =
        spawn({VELMARA_TEST_HELPER, "early-hand-over", m_dir.path(), identifier, "a.txt"}, m_dir.path());
    ASSERT_GT(pid, 0);
    // No application runs, so nothing listens. The test expects 3 from the helper, the same code
    // expected below when a lock holder does not listen.
    EXPECT_EQ(wait_child(pid), 3);
}

TEST_F(SingleInstanceTest, SecondStartHandsItsCommandLineAndFolderToTheRunningInstance) {
    auto app = start_app(recorder());
    ASSERT_TRUE(app->plugin<SingleInstance>()->listening());
    auto work = m_dir.path() / "work";
    fs::create_directory(work);

    // Through the plug-in, and through the hand-over a start tries before it builds its application.
    for (const char* role : {"second-start", "early-hand-over"}) {
        SCOPED_TRACE(role);
        m_received.clear();
        // The program path is part of the argv that must arrive. The argument with raw bytes and
        // the trailing empty string check that nothing is re-encoded or dropped.
        std::vector<std::string> args = {VELMARA_TEST_HELPER,    role, m_dir.path(), identifier, "report.txt",
                                         "caf\xC3 \xFF\xFE.txt", ""};
        pid_t pid = spawn(args, work);
        ASSERT_GT(pid, 0);
        // Passing app lets the main queue run during the wait, so the callback runs and the
        // acknowledgement goes out before the helper gives up.
        EXPECT_EQ(wait_child(pid, app.get()), 0);

        // The second start's own argv, program path first, byte for byte.
        ASSERT_EQ(m_received.size(), 1u);
        EXPECT_EQ(m_received[0].args, args);
        EXPECT_EQ(m_received[0].cwd, work.native());
    }
    // Each test ends with release, giving up the socket and lock before the fixture's folder is
    // removed.
    app->plugin<SingleInstance>()->release();
}

TEST_F(SingleInstanceTest, AcknowledgementComesOnlyAfterTheCallbackRan) {
    bool ack_waiting_during_callback = true;
    Fd client(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    auto app = start_app([&](App&, std::vector<std::string> args, std::string cwd) {
        // A zero wait checks whether an acknowledgement is already waiting; had it been sent
        // before the callback, this would be true.
        ack_waiting_during_callback = readable(client.get(), 0);
        m_received.push_back({std::move(args), std::move(cwd)});
    });
    auto address = address_of(socket_path());
    ASSERT_EQ(::connect(client.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // The message is built with encode_handover and sent raw, so the test owns the connection and
    // can watch for the acknowledgement.
    auto message = encode_handover({"velmara-desktop", "a.txt"}, "/home/someone");
    ASSERT_EQ(::send(client.get(), message.data(), message.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(message.size()));

    ASSERT_TRUE(app->drain_until([&] { return !m_received.empty(); }));
    EXPECT_FALSE(ack_waiting_during_callback);
    EXPECT_EQ(m_received[0], (Handover{{"velmara-desktop", "a.txt"}, "/home/someone"}));
    // The acknowledgement is a single byte, and it comes once the callback has returned.
    ASSERT_TRUE(readable(client.get(), 5000));
    std::uint8_t ack = 0;
    EXPECT_EQ(::recv(client.get(), &ack, 1, 0), 1);
    app->plugin<SingleInstance>()->release();
}

TEST_F(SingleInstanceTest, SecondStartExitsWithZeroWhenTheInstanceNeverAcknowledges) {
    // The main queue is not run while the second start waits, so the callback cannot run and no
    // acknowledgement can come; the second start gives up after its wait.
    auto app = start_app(recorder());
    pid_t pid =
        spawn({VELMARA_TEST_HELPER, "second-start", m_dir.path(), identifier, "late.txt"}, m_dir.path());
    ASSERT_GT(pid, 0);
    // Without the main queue running, the helper still exits with 0 once its wait for the
    // acknowledgement ends.
    EXPECT_EQ(wait_child(pid), 0);

    // The hand-over still reaches the callback later; the acknowledgement to a gone peer is harmless.
    app->drain();
    ASSERT_EQ(m_received.size(), 1u);
    EXPECT_EQ(m_received[0].args.back(), "late.txt");
    app->plugin<SingleInstance>()->release();
}

TEST_F(SingleInstanceTest, LockHolderThatDoesNotListenLeavesThisStartSeparate) {
    for (bool stale_socket : {false, true}) {
        SCOPED_TRACE(stale_socket ? "stale socket file" : "no socket file");
        // The lock is held only for this iteration and is freed when lock is destroyed at the end
        // of the loop body.
        auto lock = hold_lock();
        if (stale_socket)
            leave_stale_socket(socket_path());
        auto app = start_app(recorder());
        EXPECT_FALSE(app->plugin<SingleInstance>()->listening());
        // The plug-in leaves an existing socket file in place when it cannot take the lock, and
        // creates none otherwise.
        EXPECT_EQ(is_socket_file(socket_path()), stale_socket);
        // A direct call bounded by 1 s reports no_instance, since nothing listens on the socket.
        EXPECT_EQ(hand_over(m_dir.path(), identifier, {"x"}, "/", 1s), HandoverOutcome::no_instance);

        // The same from a separate process, which must not exit as if it had handed over.
        pid_t pid = spawn({VELMARA_TEST_HELPER, "second-start", m_dir.path(), identifier}, m_dir.path());
        EXPECT_EQ(wait_child(pid), 3);
        // Removing the stale file gives the next iteration a folder without a socket file.
        fs::remove(socket_path());
    }
}

TEST_F(SingleInstanceTest, StaleSocketWithoutLockHolderIsReplacedByTheNewInstance) {
    leave_stale_socket(socket_path());
    auto app = start_app(recorder());
    ASSERT_TRUE(app->plugin<SingleInstance>()->listening());

    // hand_over blocks until the acknowledgement, which needs this thread to run the main queue.
    // So it runs on its own thread while drain_until waits for the future to become ready.
    auto outcome = std::async(std::launch::async, [&] {
        return hand_over(m_dir.path(), identifier, {"prog", "b.txt"}, "/srv", 10s);
    });
    ASSERT_TRUE(app->drain_until([&] { return outcome.wait_for(0s) == std::future_status::ready; }));
    EXPECT_EQ(outcome.get(), HandoverOutcome::delivered);
    ASSERT_EQ(m_received.size(), 1u);
    EXPECT_EQ(m_received[0], (Handover{{"prog", "b.txt"}, "/srv"}));

    struct stat info {};
    ASSERT_EQ(::stat(socket_path().c_str(), &info), 0);
    // The socket that replaced the stale one grants read and write to its owner only.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    app->plugin<SingleInstance>()->release();
}

TEST_F(SingleInstanceTest, ExitAndReleaseGiveUpTheInstance) {
    auto app = start_app(recorder());
    auto* plugin = app->plugin<SingleInstance>();
    ASSERT_TRUE(plugin->listening());
    // No window is open, so the loop ends at once and the plug-ins get their exit call.
    EXPECT_EQ(app->run(), 0);
    EXPECT_FALSE(plugin->listening());
    EXPECT_FALSE(fs::exists(socket_path()));
    EXPECT_EQ(hand_over(m_dir.path(), identifier, {"x"}, "/", 1s), HandoverOutcome::no_instance);
    plugin->release();

    {
        // The lock is free again; a release without an instance does nothing.
        Fd fd(::open(lock_path().c_str(), O_RDWR | O_CLOEXEC));
        // A new descriptor on the lock file gets the exclusive lock at once, so nothing still
        // holds it.
        EXPECT_EQ(::flock(fd.get(), LOCK_EX | LOCK_NB), 0);
    }
    auto next = start_app(recorder());
    EXPECT_TRUE(next->plugin<SingleInstance>()->listening());
    next->plugin<SingleInstance>()->release();
    // Releasing twice is allowed; afterwards the socket file is gone.
    next->plugin<SingleInstance>()->release();
    EXPECT_FALSE(fs::exists(socket_path()));
}

TEST_F(SingleInstanceTest, ListenerAndPeerOfAnotherUserAreRefused) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to connect as another user";
    auto app = start_app(recorder());
    // Open the folder and the socket to everybody, so that only the peer check stands in the way.
    fs::permissions(m_dir.path(), fs::perms::all);
    fs::permissions(socket_path(), fs::perms::all);
    // The helper runs from "/" as the user id given as its argument.
    pid_t pid = spawn({VELMARA_TEST_HELPER, "hand-over-as", "65534", m_dir.path(), identifier}, "/");
    ASSERT_GT(pid, 0);
    // The other user's hand_over() refuses a listener that is not its own (3); its raw message gets
    // the connection closed without an acknowledgement (1).
    EXPECT_EQ(wait_child(pid, app.get()), 31);
    app->drain();
    // Neither attempt reaches the callback.
    EXPECT_TRUE(m_received.empty());
    app->plugin<SingleInstance>()->release();
}

TEST(SingleInstanceInit, IdentifierThatCannotNameAFileFailsTheBuild) {
    TempDir dir;
    // The cases are a parent reference, a name with a separator and a name with a NUL byte; the
    // string constructor with a length keeps the embedded NUL.
    for (const auto& bad : std::vector<std::string>{"..", "a/b", std::string("a\0b", 3)}) {
        AppBuilder builder;
        builder.plugin(std::make_unique<SingleInstance>(bad, dir.path(), nullptr));
        headless::HeadlessApp app(std::move(builder), headless::test_config(), Paths{});
        EXPECT_FALSE(app.start()) << bad;
    }
    // The failed builds leave nothing in the folder, neither a lock nor a socket file.
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

// ---------------------------------------------------------------------------------------------
// The message

Bytes raw_message(std::initializer_list<std::uint32_t> numbers, std::string_view tail = {}) {
    // Layout: the magic "VMH1", then each number as four bytes with the least significant first,
    // then the tail. The first number is the body length, so raw_message({8, 0, 0}) gives body
    // length 8, count 0 and folder length 0.
    Bytes out = to_bytes("VMH1");
    for (auto n : numbers)
        for (int shift = 0; shift < 32; shift += 8)
            out.push_back(static_cast<std::uint8_t>(n >> shift));
    out.insert(out.end(), tail.begin(), tail.end());
    return out;
}

TEST(HandoverMessage, RoundTrips) {
    // The header is the magic plus the four-byte body length, 8 bytes. With one argument and an
    // empty folder the message is 20 bytes plus the argument, so the last case fills
    // max_handover_bytes exactly.
    const std::size_t overhead = 8 + 4 + 4 + 4; // header, count, one length, the folder's length
    // The cases cover no arguments, empty strings, arbitrary bytes, 1000 arguments and a message
    // exactly at the size bound.
    const std::vector<Handover> cases = {
        {{}, ""},
        {{"", ""}, ""},
        {{"/usr/bin/velmara-desktop", "a b.txt", "\xFF\xFE\x80", "\xC3\x28"}, "/home/\xE9t\xE9"},
        {std::vector<std::string>(1000, "x"), "/"},
        {{std::string(max_handover_bytes - overhead, 'a')}, ""},
    };
    for (const auto& c : cases) {
        auto bytes = encode_handover(c.args, c.cwd);
        EXPECT_LE(bytes.size(), max_handover_bytes);
        auto decoded = decode_handover(bytes);
        ASSERT_TRUE(decoded) << c.args.size();
        EXPECT_EQ(*decoded, c);
    }
}

TEST(HandoverMessage, RefusesEverythingButOneWholeMessage) {
    auto valid = encode_handover({"prog", "file.txt"}, "/tmp");
    // Every proper prefix of a valid message is refused, down to zero bytes.
    for (std::size_t length = 0; length < valid.size(); ++length)
        EXPECT_FALSE(decode_handover(std::span(valid).first(length))) << "truncated to " << length;

    Bytes trailing = valid;
    trailing.push_back(0);
    Bytes wrong_magic = valid;
    // Index 3 is the last byte of the magic, so the magic reads VMH2.
    wrong_magic[3] = '2';
    struct Case {
        const char* name;
        Bytes bytes;
    };
    // Worked sizes: in the folder-missing case, body length 4 holds only the count. In the NUL
    // case the body is 4 + 4 + 3 + 4 = 15 bytes, whole and refused only for the NUL inside "a\0b".
    // An argument of max_handover_bytes - 19 bytes makes the message 1 byte over the bound.
    const Case cases[] = {
        {"trailing byte", trailing},
        {"wrong magic", wrong_magic},
        {"body longer than its length says", raw_message({8, 0, 0}, "x")},
        {"count beyond the body", raw_message({8, 0xFFFFFFFF, 0})},
        {"argument longer than the body", raw_message({12, 1, 0xFFFFFFF0, 0})},
        {"body length beyond the bound", raw_message({0xFFFFFFFF, 0, 0})},
        {"folder missing", raw_message({4, 0})},
        {"NUL inside an argument", raw_message({15, 1, 3}, std::string_view("a\0b\0\0\0\0", 7))},
        {"message beyond the bound", encode_handover({std::string(max_handover_bytes, 'a')}, "")},
        {"one byte beyond the bound", encode_handover({std::string(max_handover_bytes - 19, 'a')}, "")},
    };
    for (const auto& c : cases)
        EXPECT_FALSE(decode_handover(c.bytes)) << c.name;
}

// ---------------------------------------------------------------------------------------------
// The folder

void make_folder(const fs::path& path, fs::perms mode) {
    // replace sets the mode exactly, so the process umask cannot alter what a case prepares.
    fs::create_directory(path);
    fs::permissions(path, mode, fs::perm_options::replace);
}

TEST(RuntimeFolder, FallbackIsUsedOnlyWhenPrivate) {
    const uid_t me = ::geteuid();
    const auto mine = "velmara-" + std::to_string(me);
    struct Case {
        const char* name;
        uid_t uid;
        std::function<void(const fs::path& base)> prepare;
        bool accepted;
    };
    // A folder is accepted only when it is missing and gets created, or is a real folder of the
    // given uid with mode 0700. A link to such a folder, a wider mode, a folder owned by a uid
    // other than the one asked for, and a plain file are refused.
    const Case cases[] = {
        {"missing: created", me, [](const fs::path&) {}, true},
        {"private folder", me, [&](const fs::path& base) { make_folder(base / mine, fs::perms::owner_all); },
         true},
        {"link to a private folder", me,
         [&](const fs::path& base) {
             make_folder(base / "elsewhere", fs::perms::owner_all);
             fs::create_directory_symlink(base / "elsewhere", base / mine);
         },
         false},
        {"mode 0755", me, [&](const fs::path& base) { make_folder(base / mine, fs::perms(0755)); }, false},
        {"owned by another user", me + 1,
         [&](const fs::path& base) {
             make_folder(base / ("velmara-" + std::to_string(me + 1)), fs::perms::owner_all);
         },
         false},
        {"a file", me, [&](const fs::path& base) { std::ofstream(base / mine) << "x"; }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir base;
        c.prepare(base.path());
        // The folder checked is velmara-<uid> inside base, as the cases build it.
        auto dir = private_runtime_dir(base.path(), c.uid);
        EXPECT_EQ(dir.ok(), c.accepted) << (dir.ok() ? "" : dir.error().text());
        if (dir.ok()) {
            struct stat info {};
            ASSERT_EQ(::lstat(dir->c_str(), &info), 0);
            EXPECT_TRUE(S_ISDIR(info.st_mode));
            // Masking with 07777 includes the setuid, setgid and sticky bits, so the mode must be
            // exactly 0700.
            EXPECT_EQ(info.st_mode & 07777, 0700u);
        }
    }
}

TEST(RuntimeFolder, DefaultPrefersAnAbsoluteRuntimeFolder) {
    TempDir temp;
    auto fallback = temp.path() / ("velmara-" + std::to_string(::geteuid()));
    struct Case {
        std::optional<std::string> runtime;
        fs::path expected;
    };
    // Only an absolute XDG_RUNTIME_DIR is used as it is; a relative, empty or unset one falls back
    // to velmara-<uid> under TMPDIR.
    const Case cases[] = {
        {"/run/user/1000", "/run/user/1000"},
        {"relative/run", fallback},
        {"", fallback},
        {std::nullopt, fallback},
    };
    for (const auto& c : cases) {
        // Environment lookups are injected, so each case sets XDG_RUNTIME_DIR and points TMPDIR at
        // the temporary folder without touching the real environment.
        auto env = [&](const char* name) -> std::optional<std::string> {
            if (std::string_view(name) == "XDG_RUNTIME_DIR")
                return c.runtime;
            if (std::string_view(name) == "TMPDIR")
                return temp.path().native();
            return std::nullopt;
        };
        auto dir = default_runtime_dir(env);
        ASSERT_TRUE(dir) << dir.error().text();
        EXPECT_EQ(*dir, c.expected);
    }
}

} // namespace
