/*
 * Tests the atomic file writer, the temporary-name scheme and the sweep of stale temporaries, plus
 * the readers for regular and small files. clock_gettime is replaced within the test binary so
 * that a ScriptedClock can decide the nanoseconds in a temporary name and force name clashes on
 * purpose. A helper program started with posix_spawn leaves a temporary behind and is then killed,
 * which gives the sweep a writer's pid that no longer runs. The TempDir, read_text and write_text
 * helpers come from the shared test support.
 */
#include "common/fs.hpp"
#include "support.hpp"

#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <iterator>
#include <regex>
#include <signal.h>
#include <spawn.h>
#include <sstream>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

// posix_spawn needs the process environment passed in explicitly, and this is the standard POSIX
// global that holds it.
extern char** environ;

using namespace velmara;
namespace fs = std::filesystem;

namespace {

// The temporary file's name carries the system clock's nanoseconds, so a clash with a planted name
// can only be arranged by deciding what the clock says. While a script is set, the realtime clock
// answers its values in turn; every other reading goes to the kernel unchanged.
constexpr std::size_t max_scripted = 32;
// The script lives in globals because the replaced clock_gettime is a free C function and can
// reach no other state.
std::array<long, max_scripted> g_scripted_nanos{};
// How many scripted values are live; zero means every realtime reading goes to the kernel.
std::atomic<std::size_t> g_scripted_count{0};
// Index of the next scripted value to hand out, advanced atomically so each value is used at most
// once.
std::atomic<std::size_t> g_scripted_next{0};

// Sets the script for its lifetime and ends it on destruction; copying is removed so that only one
// destructor ends the script.
class ScriptedClock {
  public:
    // at() throws for more than max_scripted (32) values, so a longer script fails loudly instead
    // of writing past the array.
    explicit ScriptedClock(std::initializer_list<long> nanos) {
        std::size_t n = 0;
        for (long value : nanos)
            g_scripted_nanos.at(n++) = value;
        // The read position is reset before the count is published, so a reading in between cannot
        // hand out a value from an older script.
        g_scripted_next = 0;
        g_scripted_count = n;
    }
    ScriptedClock(const ScriptedClock&) = delete;
    ScriptedClock& operator=(const ScriptedClock&) = delete;
    // Ending the script sends every later reading to the kernel, even when values were left
    // unused.
    ~ScriptedClock() { g_scripted_count = 0; }
};

} // namespace

// Overrides the library's clock_gettime within this test binary; only CLOCK_REALTIME readings can
// be scripted.
extern "C" int clock_gettime(clockid_t clock, struct timespec* time) noexcept {
    if (clock == CLOCK_REALTIME) {
        std::size_t index = g_scripted_next.load();
        // If another thread claims the same index first, the exchange fails and this reading falls
        // through to the kernel instead of repeating a value.
        if (index < g_scripted_count.load() && g_scripted_next.compare_exchange_strong(index, index + 1)) {
            time->tv_sec = 1700000000;
            time->tv_nsec = g_scripted_nanos[index];
            return 0;
        }
    }
    // Goes to the kernel through syscall directly, since calling clock_gettime here would land
    // back in this override.
    return static_cast<int>(::syscall(SYS_clock_gettime, clock, time));
}

namespace {

using velmara::testing::TempDir;

using velmara::testing::read_text;

using velmara::testing::write_text;

// lstat does not follow links, so the mode is the link's own when the path is a symlink.
unsigned mode_of(const fs::path& path) {
    struct stat info {};
    // Returns 0 for a missing path, which no mode check below expects, so the check fails visibly.
    if (::lstat(path.c_str(), &info) != 0)
        return 0;
    // Keeps the permission, setuid, setgid and sticky bits and drops the file-type bits.
    return info.st_mode & 07777;
}

std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    // Directory iteration order is unspecified; sorting makes the lists comparable with fixed
    // expectations.
    std::sort(names.begin(), names.end());
    return names;
}

// The name the writer is expected to build: ".<target>.vm-<pid>-<nanos>.tmp", with this process's
// pid and the scripted nanoseconds.
std::string scripted_temporary_name(const std::string& target_name, long nanos) {
    return "." + target_name + ".vm-" + std::to_string(::getpid()) + "-" + std::to_string(nanos) + ".tmp";
}

} // namespace

TEST(AtomicWrite, CreatesNewFileWithTheGivenModeAndFolders) {
    TempDir dir;
    struct Case {
        fs::path target;
        bool create_folders;
    };
    for (const auto& c :
         {Case{dir.path() / "plain.json", false}, Case{dir.path() / "a" / "b" / "deep.json", true}}) {
        // The mode is given explicitly so the check below does not depend on the umask's default
        // for new files.
        auto written = write_file_atomically(c.target, std::string_view("{\"k\":1}\n"),
                                             {.create_folders = c.create_folders, .mode = 0600});
        ASSERT_TRUE(written) << c.target << ": " << written.error().message;
        EXPECT_EQ(read_text(c.target), "{\"k\":1}\n");
        EXPECT_EQ(mode_of(c.target), 0600u) << c.target;
        // The only entry beside the target proves the temporary file was renamed away and nothing
        // else was left behind.
        EXPECT_EQ(names_in(c.target.parent_path()), std::vector<std::string>{c.target.filename().string()});
    }
}

// The file is replaced by rename: its mode carries over, and open descriptors keep the old inode.
TEST(AtomicWrite, ReplacesTheFileWholeAndKeepsItsMode) {
    TempDir dir;
    auto target = dir.path() / "state.json";
    write_text(target, "old content");
    // Group and other write bits are what a usual umask strips, so only an explicit chmod keeps them.
    ASSERT_EQ(::chmod(target.c_str(), 0666), 0);
    // A reader that has the old file open keeps seeing the old bytes: the old file is never
    // truncated or written in place.
    int old_fd = ::open(target.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(old_fd, 0);

    // Asks for 0600, yet the existing file's 0666 is what survives.
    auto written = write_file_atomically(target, std::string_view("new"), {.mode = 0600});
    ASSERT_TRUE(written) << written.error().message;
    EXPECT_EQ(read_text(target), "new");
    EXPECT_EQ(mode_of(target), 0666u);

    char buffer[32] = {};
    // Reads through the descriptor opened before the write; it still refers to the old file's
    // data.
    auto n = ::pread(old_fd, buffer, sizeof buffer, 0);
    ::close(old_fd);
    // A failed pread returns -1, so a negative count is read as an empty string rather than cast
    // to a huge size.
    EXPECT_EQ(std::string(buffer, n > 0 ? static_cast<std::size_t>(n) : 0), "old content");
}

TEST(AtomicWrite, UsesAHiddenTemporaryNameBesideTheTargetAndRemovesIt) {
    TempDir dir;
    auto target = dir.path() / "grants.json";
    // Nanoseconds take one to nine digits, since they stay below one second.
    std::regex pattern("\\.grants\\.json\\.vm-" + std::to_string(::getpid()) + "-[0-9]{1,9}\\.tmp");
    EXPECT_TRUE(std::regex_match(temporary_name_for(target), pattern)) << temporary_name_for(target);

    std::vector<std::string> seen_before_rename;
    AtomicWriteOptions options;
    // Runs just before the rename, while the temporary file exists and the target does not yet.
    options.before_rename = [&] {
        seen_before_rename = names_in(dir.path());
        return true;
    };
    ASSERT_TRUE(write_file_atomically(target, std::string_view("x"), options));
    // At that moment the folder holds exactly one entry, the temporary file, which also shows it
    // sits beside the target.
    ASSERT_EQ(seen_before_rename.size(), 1u);
    EXPECT_TRUE(std::regex_match(seen_before_rename[0], pattern)) << seen_before_rename[0];
    // After the rename only the target is left.
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"grants.json"});
}

TEST(AtomicWrite, ScriptedClockDecidesTheTemporaryName) {
    // Guards the clash tests below: without it they would pass without any clash happening.
    ScriptedClock clock({4242});
    EXPECT_EQ(temporary_name_for("/x/grants.json"), scripted_temporary_name("grants.json", 4242));
}

TEST(AtomicWrite, PlantedLinkAtTheTemporaryNameIsNeverFollowed) {
    TempDir dir;
    auto target = dir.path() / "grants.json";
    auto victim = dir.path() / "victim";
    write_text(victim, "precious");
    write_text(target, "old");
    // A symlink is planted at the exact name the first scripted reading will produce.
    auto planted = dir.path() / scripted_temporary_name("grants.json", 111);
    fs::create_symlink(victim, planted);

    {
        // The first name clashes with the link; the writer must take a new one.
        ScriptedClock clock({111, 222});
        // The first name (111) is taken, so the writer draws a second reading (222) and writes
        // under that name.
        auto written = write_file_atomically(target, std::string_view("new"));
        ASSERT_TRUE(written) << written.error().message;
    }
    EXPECT_EQ(read_text(target), "new");
    EXPECT_EQ(read_text(victim), "precious");
    // The planted link is neither followed nor removed: it belongs to this running process, and it
    // is not a plain file.
    EXPECT_TRUE(fs::is_symlink(planted));
    EXPECT_EQ(names_in(dir.path()),
              (std::vector<std::string>{planted.filename().string(), "grants.json", "victim"}));

    {
        // When every name it tries is taken, the write fails and touches nothing.
        ScriptedClock clock({111, 111, 111, 111, 111, 111, 111, 111, 111, 111,
                             111, 111, 111, 111, 111, 111, 111, 111, 111, 111});
        // Twenty clashing values: the write must give up within twenty tries, or a later kernel
        // reading would give a free name and the write would succeed.
        auto written = write_file_atomically(target, std::string_view("newer"));
        ASSERT_FALSE(written);
        // The clash surfaces as EEXIST, and neither the target nor the victim changes.
        EXPECT_EQ(written.error().os_code, EEXIST);
    }
    EXPECT_EQ(read_text(target), "new");
    EXPECT_EQ(read_text(victim), "precious");
}

TEST(AtomicWrite, FailureLeavesTheTargetUntouched) {
    TempDir dir;
    auto target = dir.path() / "state.json";
    write_text(target, "old");
    ASSERT_EQ(::chmod(target.c_str(), 0640), 0);

    AtomicWriteOptions interrupted;
    // A before_rename hook that returns false stops the write before the rename.
    interrupted.before_rename = [] { return false; };
    auto written = write_file_atomically(target, std::string_view("new"), interrupted);
    ASSERT_FALSE(written);
    EXPECT_EQ(read_text(target), "old");
    EXPECT_EQ(mode_of(target), 0640u);
    // The temporary file is removed on that path as well, leaving only the target.
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"state.json"});

    // A folder in the target's place: the rename fails and the temporary file goes.
    auto folder_target = dir.path() / "folder";
    fs::create_directory(folder_target);
    write_text(folder_target / "inside", "kept");
    // Renaming a file over a directory fails, so the folder and its content stay as they were.
    written = write_file_atomically(folder_target, std::string_view("new"));
    ASSERT_FALSE(written);
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"folder", "state.json"}));
    EXPECT_EQ(read_text(folder_target / "inside"), "kept");

    // A missing folder is not made unless asked for.
    written = write_file_atomically(dir.path() / "missing" / "state.json", std::string_view("new"));
    ASSERT_FALSE(written);
    // Without create_folders a missing parent is reported as ENOENT and not created.
    EXPECT_EQ(written.error().os_code, ENOENT);
    EXPECT_FALSE(fs::exists(dir.path() / "missing"));
}

TEST(ReadRegularFile, ReadsFilesAndLinksAndNamesEachRefusal) {
    TempDir dir;
    // Holds a NUL and a 0xff byte, so a reader that stops at NUL or checks text encoding would
    // fail the comparison.
    std::string binary("a\0b\xff\n", 5);
    write_text(dir.path() / "file", binary);
    fs::create_symlink(dir.path() / "file", dir.path() / "link");
    fs::create_directory(dir.path() / "folder");

    for (const char* name : {"file", "link"}) {
        auto bytes = read_regular_file(dir.path() / name);
        ASSERT_TRUE(bytes) << name << ": " << bytes.error().message;
        EXPECT_EQ(to_string(*bytes), binary) << name;
    }

    struct Refusal {
        const char* name;
        int code;
        const char* text;
    };
    // The texts follow the form "<strerror> (os error <errno>)".
    for (const auto& r : {Refusal{"folder", EISDIR, "Is a directory (os error 21)"},
                          Refusal{"missing", ENOENT, "No such file or directory (os error 2)"}}) {
        auto result = read_regular_file(dir.path() / r.name);
        ASSERT_FALSE(result) << r.name;
        EXPECT_EQ(result.error().os_code, r.code) << r.name;
        EXPECT_EQ(result.error().message, r.text) << r.name;
    }
}

TEST(ReadRegularFile, RefusesAFifoWithoutWaitingForAWriter) {
    TempDir dir;
    auto fifo = dir.path() / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Run on its own thread so that a read stuck on the FIFO can be seen and ended instead of
    // hanging the test.
    auto reading = std::async(std::launch::async, [&] { return read_regular_file(fifo); });
    // A reader that opens the FIFO for reading would block until a writer appears; finishing in
    // time shows it refused first.
    if (reading.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
        // Release a reader stuck in open or read so that the test ends instead of hanging.
        int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        // A non-blocking open for writing succeeds only while a reader has the FIFO open; when
        // none does it fails, and there is nothing to release.
        if (writer >= 0)
            ::close(writer);
        reading.wait();
        FAIL() << "the read waited on the FIFO";
    }
    auto result = reading.get();
    ASSERT_FALSE(result);
}

TEST(ReadSmallFile, RefusesWhatIsOverTheLimit) {
    TempDir dir;
    write_text(dir.path() / "f", "12345");
    // The limit is inclusive: five bytes fit a limit of 5 and are refused at 4.
    EXPECT_EQ(read_small_file(dir.path() / "f", 5), "12345");
    EXPECT_EQ(read_small_file(dir.path() / "f", 4), std::nullopt);
    // A folder and a missing file both give nullopt under the default limit, with no error detail.
    EXPECT_EQ(read_small_file(dir.path()), std::nullopt);
    EXPECT_EQ(read_small_file(dir.path() / "missing"), std::nullopt);
}

TEST(AtomicWrite, LongFileNamesStillFitTheTemporaryName) {
    TempDir dir;
    // 255 is the usual longest file name, so the added prefix and suffix only fit if the target
    // part of the name is shortened.
    for (std::size_t length : {200u, 240u, 255u}) {
        auto target = dir.path() / std::string(length, 'a');
        auto written = write_file_atomically(target, std::string_view("x"));
        ASSERT_TRUE(written) << length << ": " << written.error().message;
        EXPECT_EQ(read_text(target), "x");
        // The whole temporary name, prefix and suffix included, stays within 255 bytes.
        EXPECT_LE(temporary_name_for(target).size(), 255u);
    }
}

namespace {

// The test helper as a second process, its standard output on a pipe.
struct Helper {
    // Stays -1 when the pipe or the spawn failed, which tests check before relying on the helper.
    pid_t pid = -1;
    // Read end of the pipe carrying the helper's standard output; -1 when no pipe was made.
    int output = -1;

    explicit Helper(const std::vector<std::string>& args) {
        // VELMARA_TEST_HELPER is the helper program's path, and it also serves as argv[0].
        std::vector<std::string> all = {VELMARA_TEST_HELPER};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& arg : all)
            argv.push_back(arg.data());
        argv.push_back(nullptr);
        int pipe_fds[2];
        // On failure pid and output both stay -1.
        if (::pipe2(pipe_fds, O_CLOEXEC) != 0)
            return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The duplicate at descriptor 1 does not carry close-on-exec, so the helper keeps it as
        // standard output while the original pipe ends close on exec.
        posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
        // A failed spawn leaves pid at -1, yet the read end below is still kept and later closed
        // by the destructor.
        if (::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0)
            pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(pipe_fds[1]);
        // The parent's write end is closed just above, so a read sees end of file once the helper
        // exits.
        output = pipe_fds[0];
    }
    Helper(const Helper&) = delete;
    Helper& operator=(const Helper&) = delete;
    ~Helper() {
        kill();
        if (output >= 0)
            ::close(output);
    }

    // Reads the helper's output until it holds `line`; false when the helper ends first.
    bool said(const std::string& line) {
        // Output is gathered across reads, since a line can arrive split over several of them.
        std::string seen;
        char buffer[256];
        // Matches the line together with its newline, so "written" does not match a longer word
        // that starts with it.
        while (seen.find(line + "\n") == std::string::npos) {
            auto n = ::read(output, buffer, sizeof buffer);
            // End of file or a read error means the helper ended or failed before printing the
            // line.
            if (n <= 0)
                return false;
            seen.append(buffer, static_cast<std::size_t>(n));
        }
        return true;
    }

    // Kills and reaps it: from then on its pid names no running process.
    void kill() {
        // Nothing was spawned, or it was already killed and reaped.
        if (pid <= 0)
            return;
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        pid = -1;
    }
};

// Builds a temporary name from raw text, so tests can make malformed pids and nanoseconds that
// scripted_temporary_name cannot.
std::string temporary_of(const std::string& target_name, const std::string& pid, const std::string& nanos) {
    return "." + target_name + ".vm-" + pid + "-" + nanos + ".tmp";
}

} // namespace

TEST(StaleTemporaries, AWriteRemovesWhatWritersNoLongerRunningLeftForItsTarget) {
    TempDir dir;
    auto target = dir.path() / "state.json";
    write_text(target, "old");

    // The helper writes a temporary for the target, prints "written" and stays alive until it is
    // killed.
    Helper writer({"stalled-write", target.string()});
    ASSERT_GT(writer.pid, 0);
    ASSERT_TRUE(writer.said("written"));
    const std::string dead = std::to_string(writer.pid);
    const std::string left = ".state.json.vm-" + dead + "-";
    auto names = names_in(dir.path());
    // The helper's temporary and the target; a leading dot sorts before letters, so names[0] is
    // the temporary.
    ASSERT_EQ(names.size(), 2u);
    const std::string helper_temporary = names[0];
    ASSERT_TRUE(helper_temporary.starts_with(left)) << helper_temporary;

    // A running writer's temporary stays.
    ASSERT_TRUE(write_file_atomically(target, std::string_view("mine")));
    // The helper still runs, so the write leaves its temporary in place.
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{helper_temporary, "state.json"}));

    // Once reaped, the helper's pid names no running process, so its temporaries count as stale.
    writer.kill();
    // Names that match exactly, of a writer that is gone: removed.
    const std::vector<std::string> removed = {helper_temporary, temporary_of("state.json", dead, "0"),
                                              temporary_of("state.json", dead, "999999999")};
    // Everything else stays: other targets, running writers (pid 1 always runs), near misses, and
    // what is not a plain file.
    std::vector<std::string> kept = {
        temporary_of("other.json", dead, "5"),
        temporary_of("state.jsonx", dead, "5"),
        temporary_of("xstate.json", dead, "5"),
        temporary_of("state.json", "1", "5"),
        temporary_of("state.json", "0" + dead, "5"),
        temporary_of("state.json", dead, "05"),
        temporary_of("state.json", dead, "1234567890"),
        temporary_of("state.json", dead, ""),
        temporary_of("state.json", "", "5"),
        temporary_of("state.json", "-" + dead, "5"),
        temporary_of("state.json", "+" + dead, "5"),
        temporary_of("state.json", "0", "5"),
        temporary_of("state.json", "99999999999", "5"),
        temporary_of("state.json", dead, "5") + "x",
        temporary_of("state.json", dead, "5").substr(1),
        ".state.json.vm-" + dead + "-5.TMP",
        ".state.json.vm-" + dead + ".tmp",
    };
    for (std::size_t i = 0; i < removed.size(); ++i)
        if (removed[i] != helper_temporary)
            write_text(dir.path() / removed[i], "left");
    // All of these fail an exact match: other targets, a running or invalid pid (signs, leading
    // zeros, 0, too many digits), nanoseconds that are empty or longer than nine digits or start
    // with a zero, or a changed prefix or suffix.
    for (const auto& name : kept)
        write_text(dir.path() / name, "kept");
    const std::string folder_name = temporary_of("state.json", dead, "6");
    const std::string link_name = temporary_of("state.json", dead, "7");
    // A folder and a symlink with exact stale names: only plain files are removed.
    fs::create_directory(dir.path() / folder_name);
    fs::create_symlink(dir.path() / "other.txt", dir.path() / link_name);

    // One that a writer holds locked stays too, whatever its pid says.
    const std::string locked_name = temporary_of("state.json", dead, "8");
    write_text(dir.path() / locked_name, "locked");
    // The dead pid is the helper's, yet the file is held under an exclusive flock, which marks it
    // as in use.
    int locked = ::open((dir.path() / locked_name).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(locked, 0);
    // The lock stays held through the write below and is released only after it.
    ASSERT_EQ(::flock(locked, LOCK_EX), 0);
    kept.push_back(locked_name);

    ASSERT_TRUE(write_file_atomically(target, std::string_view("again")));
    ::close(locked);
    // The write succeeds and performs the sweep; the directory listing then shows what it removed.
    EXPECT_EQ(read_text(target), "again");
    std::vector<std::string> expected = kept;
    expected.push_back(folder_name);
    expected.push_back(link_name);
    expected.push_back("state.json");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names_in(dir.path()), expected);
}

TEST(StaleTemporaries, ALongTargetNameMatchesInItsShortenedForm) {
    TempDir dir;
    // 250 characters force the shortened target part in the temporary name, for the helper and for
    // this process alike.
    auto target = dir.path() / std::string(250, 'l');
    Helper writer({"stalled-write", target.string()});
    ASSERT_GT(writer.pid, 0);
    ASSERT_TRUE(writer.said("written"));
    writer.kill();
    // The killed helper left only its temporary; the target itself was never written.
    ASSERT_EQ(names_in(dir.path()).size(), 1u);
    // The sweep matches the shortened form too, so the helper's temporary is removed.
    ASSERT_TRUE(write_file_atomically(target, std::string_view("mine")));
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{target.filename().string()});
}

TEST(StaleTemporaries, TheSweepOfAFolderTakesEveryTargetButOnlyExactNames) {
    TempDir dir;
    pid_t dead_pid = -1;
    {
        // Given no target, the helper ends without printing "written"; leaving the block kills and
        // reaps it, so its pid is of an ended process.
        Helper gone({"stalled-write"});
        ASSERT_GT(gone.pid, 0);
        EXPECT_FALSE(gone.said("written"));
        dead_pid = gone.pid;
    }
    // Used in names of three different targets, one of them starting with a dot, to show the
    // folder sweep is not tied to one target.
    const std::string dead = std::to_string(dead_pid);
    const std::vector<std::string> removed = {temporary_of("grants.json", dead, "1"),
                                              temporary_of("places.json", dead, "22"),
                                              temporary_of(".window-state.json", dead, "333")};
    // Kept: a real file, a running pid (1), an empty target name, nanoseconds that are not digits,
    // and a name with no target part at all.
    const std::vector<std::string> kept = {"grants.json", temporary_of("grants.json", "1", "1"),
                                           temporary_of("", dead, "1"),
                                           temporary_of("grants.json", dead, "x"), ".vm-" + dead + "-1.tmp"};
    for (const auto& name : removed)
        write_text(dir.path() / name, "left");
    for (const auto& name : kept)
        write_text(dir.path() / name, "kept");

    // The sweep returns the number of files it removed.
    EXPECT_EQ(remove_stale_temporaries(dir.path()), removed.size());
    std::vector<std::string> expected = kept;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names_in(dir.path()), expected);
    // A missing folder yields zero and no error.
    EXPECT_EQ(remove_stale_temporaries(dir.path() / "missing"), 0u);
}
