/*
 * Tests the grant store that decides which absolute paths the app may reach. grant_key turns a
 * path into its stored key or refuses it. grant_file, grant_dir and grant_picked_file put keys at
 * the front of newest-first lists, and is_granted and require_granted check a path against those
 * lists. load_grants ties a Grants to grants.json in a data folder, and each grant rewrites that
 * file through grants_json; parse_grants reads it back. The later tests read the file between
 * grants to check that each state found on disk is whole: across restarts, malformed input, caps,
 * concurrent writers and a killed process.
 */
#include "files/grants.hpp"
#include "support.hpp"

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <signal.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace velmara;
namespace fs = std::filesystem;

namespace {

using velmara::testing::TempDir;

using velmara::testing::read_text;

using velmara::testing::write_text;

// Gives prefix+from up to prefix+(to-1), so numbered("/k/", 0, 3) is "/k/0", "/k/1", "/k/2"; it is
// empty when from is not below to.
std::vector<std::string> numbered(const std::string& prefix, int from, int to) {
    std::vector<std::string> keys;
    for (int i = from; i < to; ++i)
        keys.push_back(prefix + std::to_string(i));
    return keys;
}

// True when the keys of `prefix` in the list are prefix+n, ..., prefix+1, prefix+0 in this order
// for some n (or absent): the state some moment of a writer that granted them in rising order had.
bool is_sequence_state(const std::vector<std::string>& list, const std::string& prefix) {
    // Every key with the prefix must end in a decimal number. Their numbers are collected in list
    // order and must count down to zero: 2,1,0 passes, while 2,0 or 0,1 fails.
    std::vector<int> seen;
    for (const auto& key : list)
        if (key.starts_with(prefix))
            seen.push_back(std::stoi(key.substr(prefix.size())));
    for (std::size_t i = 0; i < seen.size(); ++i)
        if (seen[i] != static_cast<int>(seen.size() - 1 - i))
            return false;
    return true;
}

} // namespace

// Keys keep absolute paths byte for byte, including case, "." segments, doubled slashes,
// backslashes, dots inside names and valid UTF-8. Only trailing slashes are removed. Refused are
// the root alone, relative and "~" paths, any whole ".." segment, invalid or overlong UTF-8, and
// any NUL byte. "/a/..b/c.." is kept because ".." counts only as a whole segment.
TEST(GrantKey, KeepsAbsolutePathsAsWrittenAndRefusesTheRest) {
    struct Case {
        std::string path;
        std::optional<std::string> key;
    };
    const Case cases[] = {
        {"/home/Ann/Plan.TXT", "/home/Ann/Plan.TXT"},
        {"/work/", "/work"},
        {"/work///", "/work"},
        {"/a/./b.txt", "/a/./b.txt"},
        {"/a/b.txt", "/a/b.txt"},
        {"//a", "//a"},
        {"/a//b", "/a//b"},
        {"/a\\b", "/a\\b"},
        {"/a/..b/c..", "/a/..b/c.."},
        {"/caf\xC3\xA9/\xE2\x82\xAC", "/caf\xC3\xA9/\xE2\x82\xAC"},
        {"/", std::nullopt},
        {"///", std::nullopt},
        {"", std::nullopt},
        {"docs/a.txt", std::nullopt},
        {"./a.txt", std::nullopt},
        {"~/a.txt", std::nullopt},
        {"/a/../b.txt", std::nullopt},
        {"/..", std::nullopt},
        {"/a/..", std::nullopt},
        {"/a/../", std::nullopt},
        {"/bad\xFF", std::nullopt},
        {"/cut\xC3", std::nullopt},
        {"/overlong\xC0\xAF", std::nullopt},
        // The system stops at a NUL, so such a path would name something else than its text.
        {std::string("/a\0", 3), std::nullopt},
        {std::string("/docs/..\0", 9), std::nullopt},
        {std::string("/x.txt\0garbage", 15), std::nullopt},
        {std::string("\0/a", 3), std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(grant_key(c.path), c.key) << c.path;
}

// A folder grant admits its own key and anything below it at a segment boundary, so "/docs2" fails
// while "/docs//x.txt" passes. A path with no key is refused even when its text starts inside the
// folder. A file grant admits only its own key, a trailing slash included, and matching is
// case-sensitive.
TEST(Grants, FolderAdmitsWhatLiesBelowItAndFileOnlyItself) {
    Grants grants(std::nullopt);
    grant_dir(grants, "/docs/");
    grant_file(grants, "/home/Ann/Plan.TXT");
    struct Case {
        std::string path;
        bool granted;
    };
    const Case cases[] = {
        {"/docs", true},
        {"/docs/", true},
        {"/docs/x.txt", true},
        {"/docs/a/b/c.txt", true},
        {"/docs//x.txt", true},
        {"/docs/./x.txt", true},
        {"/docs2/x.txt", false},
        {"/doc", false},
        {"/DOCS/x.txt", false},
        {"/docs/../etc/passwd", false},
        {"/docs/a/../b.txt", false},
        {"docs/x.txt", false},
        {"/home/Ann/Plan.TXT", true},
        {"/home/Ann/Plan.TXT/", true},
        {"/home/ann/plan.txt", false},
        {"/home/Ann/Plan.TXT/x", false},
        {"/home/Ann", false},
        {"/", false},
        {std::string("/docs/..\0", 9), false},
        {std::string("/docs/x.txt\0garbage", 20), false},
        {std::string("/home/Ann/Plan.TXT\0", 19), false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(is_granted(grants, c.path), c.granted) << c.path;
}

// A granted path comes back as an fs::path with its native text unchanged. Every refusal,
// including the empty path, carries one fixed message.
TEST(Grants, RequireGrantedAnswersThePathOrTheRefusal) {
    Grants grants(std::nullopt);
    grant_dir(grants, "/docs");

    auto granted = require_granted(grants, "/docs/a.txt");
    ASSERT_TRUE(granted);
    EXPECT_EQ(granted->native(), "/docs/a.txt");

    for (const char* refused : {"/docs2/a.txt", "/docs/../a.txt", "docs/a.txt", ""}) {
        auto result = require_granted(grants, refused);
        ASSERT_FALSE(result) << refused;
        EXPECT_EQ(result.error().text(),
                  "not_allowed: the app can reach only files you opened or saved, or folders you chose")
            << refused;
    }
}

// The member pointer lets one body test both lists: 1000 files and 100 folders. After keys 0 to
// cap-1 are granted, the list runs "/k/(cap-1)" down to "/k/0". Re-granting "/k/0" moves it to the
// front. "/k/new" then makes cap+1 entries, so the back entry, now "/k/1", is dropped and "/k/2"
// becomes last.
TEST(Grants, EachListKeepsItsNewestKeysUpToItsCap) {
    struct Kind {
        const char* name;
        void (*grant)(Grants&, const fs::path&);
        std::vector<std::string> GrantList::*list;
        int cap;
    };
    for (const auto& kind : {Kind{"files", grant_file, &GrantList::files, 1000},
                             Kind{"dirs", grant_dir, &GrantList::dirs, 100}}) {
        SCOPED_TRACE(kind.name);
        Grants grants(std::nullopt);
        for (const auto& key : numbered("/k/", 0, kind.cap))
            kind.grant(grants, key);
        ASSERT_EQ((grants.lists().*kind.list).size(), static_cast<std::size_t>(kind.cap));

        // Re-granting the oldest moves it to the front, so the next new key drops the second-oldest.
        kind.grant(grants, "/k/0");
        kind.grant(grants, "/k/new");
        // auto makes a copy, so the later checks compare against this state and not against a live
        // view.
        auto list = grants.lists().*kind.list;
        ASSERT_EQ(list.size(), static_cast<std::size_t>(kind.cap));
        EXPECT_EQ(list[0], "/k/new");
        EXPECT_EQ(list[1], "/k/0");
        EXPECT_EQ(list.back(), "/k/2");
        EXPECT_EQ(std::count(list.begin(), list.end(), "/k/0"), 1);
        EXPECT_EQ(std::find(list.begin(), list.end(), "/k/1"), list.end());

        // The key is what counts: "/k/5/" is the same grant as "/k/5".
        kind.grant(grants, "/k/5/");
        list = grants.lists().*kind.list;
        EXPECT_EQ(list[0], "/k/5");
        EXPECT_EQ(std::count(list.begin(), list.end(), "/k/5"), 1);

        // A path without a key changes nothing.
        kind.grant(grants, "relative");
        kind.grant(grants, "/");
        EXPECT_EQ(grants.lists().*kind.list, list);
    }
}

// The picked file is always granted under its key. Its folder is granted as well when the last
// name ends in ".vmsheets" in any case and something comes before that ending: ".vmsheets" alone
// does not count, but "..vmsheets" does. For "/x.vmsheets" the folder is "/", which has no key, so
// no folder is granted.
TEST(Grants, PickedSheetSetAlsoGrantsItsFolder) {
    struct Case {
        const char* path;
        std::vector<std::string> files;
        std::vector<std::string> dirs;
    };
    const Case cases[] = {
        {"/sets/Plan.VMSHEETS", {"/sets/Plan.VMSHEETS"}, {"/sets"}},
        {"/sets/plan.vmsheets", {"/sets/plan.vmsheets"}, {"/sets"}},
        {"/a/b/c.VmSheets", {"/a/b/c.VmSheets"}, {"/a/b"}},
        {"/sets//plan.vmsheets", {"/sets//plan.vmsheets"}, {"/sets"}},
        {"/sets/..vmsheets", {"/sets/..vmsheets"}, {"/sets"}},
        {"/sets/.vmsheets", {"/sets/.vmsheets"}, {}},
        {"/sets/plan.vmsheets.bak", {"/sets/plan.vmsheets.bak"}, {}},
        {"/sets/plan.vmsheet", {"/sets/plan.vmsheet"}, {}},
        {"/sets/plan.vmsheetsx", {"/sets/plan.vmsheetsx"}, {}},
        {"/sets/vmsheets", {"/sets/vmsheets"}, {}},
        {"/x.vmsheets", {"/x.vmsheets"}, {}},
        {"/sets/../plan.vmsheets", {}, {}},
        {"sets/plan.vmsheets", {}, {}},
    };
    for (const auto& c : cases) {
        Grants grants(std::nullopt);
        grant_picked_file(grants, c.path);
        // GrantList is compared as {files, dirs}, so the case's two vectors map to the lists in
        // that order.
        EXPECT_EQ(grants.lists(), (GrantList{c.files, c.dirs})) << c.path;
    }
}

// Loading from a folder that does not exist yields grants_file data/grants.json and empty lists,
// and creates nothing yet. The first grant creates the folder and the file, and the file must have
// mode 0600. After reload the lists are newest first: the picked set, then b, then a for files,
// and "/srv/x" before "/home/Ann/Sets" for folders.
TEST(GrantsFile, GrantsSurviveARestart) {
    TempDir dir;
    auto data = dir.path() / "share" / "app";
    auto grants = load_grants(data);
    ASSERT_EQ(grants->grants_file(), data / "grants.json");
    EXPECT_EQ(grants->lists(), GrantList{});
    EXPECT_FALSE(fs::exists(data));

    grant_file(*grants, "/home/Ann/a.txt");
    grant_dir(*grants, "/home/Ann/Sets");
    grant_file(*grants, "/home/Ann/b.txt");
    grant_picked_file(*grants, "/srv/x/Plan.vmsheets");

    struct stat info {};
    ASSERT_EQ(::stat((data / "grants.json").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    auto reloaded = load_grants(data);
    EXPECT_EQ(reloaded->lists(), (GrantList{{"/srv/x/Plan.vmsheets", "/home/Ann/b.txt", "/home/Ann/a.txt"},
                                            {"/srv/x", "/home/Ann/Sets"}}));
    EXPECT_TRUE(is_granted(*reloaded, "/home/Ann/Sets/q.txt"));
}

TEST(GrantsFile, WritesCompactJsonWithFilesFirstAndUtf8Unescaped) {
    TempDir dir;
    auto grants = load_grants(dir.path());
    grant_dir(*grants, "/ctl\x01");
    grant_file(*grants, "/caf\xC3\xA9.txt");
    grant_file(*grants, "/q\"uote");
    grant_file(*grants, "/a\\b");
    // The literal is split so the two UTF-8 bytes can be written as hex escapes; adjacent string
    // literals join into one.
    EXPECT_EQ(read_text(dir.path() / "grants.json"), R"({"files":["/a\\b","/q\"uote","/caf)"
                                                     "\xC3\xA9"
                                                     R"(.txt"],"dirs":["/ctl\u0001"]})");
    EXPECT_EQ(grants_json(GrantList{}), R"({"files":[],"dirs":[]})");
}

// Each text breaks one rule: both names must be given, exactly once, each as an array of strings,
// with no trailing commas, byte-order mark, form feed, trailing text, lone surrogate or invalid
// UTF-8. The array form must have exactly two entries. Any such file makes parse_grants refuse it,
// and load_grants then starts with both lists empty, keeping no part of the file.
TEST(GrantsFile, AnyMalformedFileStartsBothListsEmpty) {
    const std::string malformed[] = {
        R"({"dirs":["/d"]})",
        R"({"files":["/f"]})",
        R"({"files":["/f",1],"dirs":[]})",
        R"({"files":["/f",null],"dirs":[]})",
        R"({"files":[["/f"]],"dirs":[]})",
        R"({"files":"/f","dirs":[]})",
        R"({"files":["/f",],"dirs":[]})",
        R"({"files":["/f"],"dirs":[],})",
        "\xEF\xBB\xBF{\"files\":[\"/f\"],\"dirs\":[]}",
        R"({"files":["/f"],"dirs":[],"files":[]})",
        R"({"files":["/f"],"dirs":[],"dirs":[]})",
        R"([["/f"],[],[]])",
        R"([["/f"]])",
        R"({"files":["/f"],"dirs":[]} x)",
        R"({"files":["/f"],"dirs":[]}{})",
        "\f{\"files\":[\"/f\"],\"dirs\":[]}",
        R"({"files":["\ud800"],"dirs":[]})",
        "{\"files\":[\"/\xFF\"],\"dirs\":[]}",
        R"("files")",
        "null",
        "",
    };
    TempDir dir;
    for (const auto& text : malformed) {
        EXPECT_EQ(parse_grants(text), std::nullopt) << text;
        write_text(dir.path() / "grants.json", text);
        EXPECT_EQ(load_grants(dir.path())->lists(), GrantList{}) << text;
    }
}

// Surrounding JSON white space, members in either order, the two-entry array form and unknown
// members, even repeated ones, are all accepted. The entries come back exactly as written: not
// turned into keys, not trimmed, duplicates kept.
TEST(GrantsFile, AcceptedFormsAreKeptExactlyAsRead) {
    struct Case {
        std::string text;
        GrantList lists;
    };
    const Case cases[] = {
        {" \t\r\n{\"dirs\":[\"/d\"],\"files\":[\"/f\"]} \n", {{"/f"}, {"/d"}}},
        {R"([["/f"],[]])", {{"/f"}, {}}},
        {R"({"other":1,"files":[],"other":{"x":[1]},"dirs":["/d"]})", {{}, {"/d"}}},
        // Not made into keys again, not trimmed, duplicates kept.
        {R"({"files":["/a ","/a","/a","/b/"],"dirs":["/D/"]})", {{"/a ", "/a", "/a", "/b/"}, {"/D/"}}},
    };
    TempDir dir;
    for (const auto& c : cases) {
        EXPECT_EQ(parse_grants(c.text), c.lists) << c.text;
        write_text(dir.path() / "grants.json", c.text);
        EXPECT_EQ(load_grants(dir.path())->lists(), c.lists) << c.text;
    }
}

TEST(GrantsFile, EntriesThatAreNoPathWithAKeyAreDropped) {
    // An empty folder entry would admit every path, "/" every path that begins "//".
    struct Case {
        std::string text;
        GrantList lists;
    };
    // Loading keeps an entry only if grant_key would give it a key, but it keeps the entry's text
    // as written, so "/d/" stays "/d/". Empty, "/", "///", relative, " /a", "~", ".." and
    // NUL-bearing entries are dropped.
    const Case cases[] = {
        {R"({"files":[],"dirs":[""]})", {}},
        {R"({"files":[""],"dirs":["/"]})", {}},
        {R"({"files":["rel/a.txt"," /a","/ok"],"dirs":["docs","///","/d"]})", {{"/ok"}, {"/d"}}},
        {R"({"files":["/a/../b","/ok\u0000x"],"dirs":["/d\u0000","/d/.."]})", {}},
        {R"([["", "/f"],["~", "/d/"]])", {{"/f"}, {"/d/"}}},
    };
    TempDir dir;
    for (const auto& c : cases) {
        write_text(dir.path() / "grants.json", c.text);
        auto grants = load_grants(dir.path());
        EXPECT_EQ(grants->lists(), c.lists) << c.text;
        // Whatever is dropped, no remaining entry may admit a path outside what was granted, with
        // or without a leading double slash.
        EXPECT_FALSE(is_granted(*grants, "/etc/passwd")) << c.text;
        EXPECT_FALSE(is_granted(*grants, "//etc/passwd")) << c.text;
    }
}

// The lists are stored in ascending order, so "/d/0" is treated as the newest folder. grant_dir
// puts "/d/new" in front and keeps 100 entries: "/d/new", "/d/0" up to "/d/98". The 1500 files are
// written back untouched. The file grant then trims files the same way, to "/f/new" then "/f/0" up
// to "/f/998".
TEST(GrantsFile, OverlongListsStayUntilTheirNextGrant) {
    TempDir dir;
    GrantList stored{numbered("/f/", 0, 1500), numbered("/d/", 0, 150)};
    write_text(dir.path() / "grants.json", grants_json(stored));
    auto grants = load_grants(dir.path());
    EXPECT_EQ(grants->lists(), stored);

    // A folder grant trims only the folders; the long file list is written back as it was.
    grant_dir(*grants, "/d/new");
    auto on_disk = parse_grants(read_text(dir.path() / "grants.json"));
    ASSERT_TRUE(on_disk);
    EXPECT_EQ(on_disk->files.size(), 1500u);
    ASSERT_EQ(on_disk->dirs.size(), 100u);
    EXPECT_EQ(on_disk->dirs.front(), "/d/new");
    EXPECT_EQ(on_disk->dirs.back(), "/d/98");

    grant_file(*grants, "/f/new");
    on_disk = parse_grants(read_text(dir.path() / "grants.json"));
    ASSERT_TRUE(on_disk);
    ASSERT_EQ(on_disk->files.size(), 1000u);
    EXPECT_EQ(on_disk->files.front(), "/f/new");
    EXPECT_EQ(on_disk->files.back(), "/f/998");
    EXPECT_EQ(*on_disk, grants->lists());
}

// After the file is deleted, the repeated grant moves nothing in the list, yet the file must be
// written again.
TEST(GrantsFile, EveryGrantRewritesTheFileEvenWhenNothingMoved) {
    TempDir dir;
    auto grants = load_grants(dir.path());
    grant_file(*grants, "/a");
    fs::remove(dir.path() / "grants.json");
    grant_file(*grants, "/a");
    EXPECT_EQ(read_text(dir.path() / "grants.json"), R"({"files":["/a"],"dirs":[]})");
}

// The working folder is switched to an empty temporary one so that any file written relative to it
// would show, and it is restored afterwards.
TEST(GrantsFile, WithoutAUsableDataFolderGrantsLiveInMemory) {
    TempDir dir;
    // Nothing may land in the working folder when there is no data folder.
    auto previous = fs::current_path();
    fs::current_path(dir.path());
    auto grants = load_grants(std::nullopt);
    EXPECT_EQ(grants->grants_file(), std::nullopt);
    grant_file(*grants, "/a");
    grant_dir(*grants, "/d");
    EXPECT_TRUE(is_granted(*grants, "/d/x"));
    EXPECT_TRUE(fs::is_empty(dir.path()));
    fs::current_path(previous);

    // A data folder that cannot be made: the grant still holds for this run.
    write_text(dir.path() / "plain-file", "x");
    // The data path lies under a regular file, so its folder cannot be made; the grant still works
    // in memory and the plain file keeps its content.
    auto blocked = load_grants(dir.path() / "plain-file" / "data");
    grant_file(*blocked, "/a");
    EXPECT_TRUE(is_granted(*blocked, "/a"));
    EXPECT_EQ(read_text(dir.path() / "plain-file"), "x");
}

// Eight writers each grant 40 files, giving 320 plus "/start", which is 321 of the 1000 allowed.
// Every eighth step also grants a folder, giving 40 of the 100 allowed. So nothing is trimmed,
// which the reader's rule that each state is at least as long as the last relies on.
TEST(GrantsFile, ConcurrentGrantsLeaveAFileThatHeldAState) {
    TempDir dir;
    auto grants = load_grants(dir.path());
    constexpr int writers = 8;
    constexpr int per_writer = 40;
    std::atomic<bool> done{false};
    std::atomic<int> bad_reads{0};

    // From here on the file exists, so every read must find a whole state. Nothing is dropped below
    // the caps, so each state must be at least as long as the one before it; a shorter one means an
    // older state was written over a newer one.
    grant_file(*grants, "/start");
    std::thread reader([&] {
        std::size_t longest = 0;
        while (!done) {
            auto parsed = parse_grants(read_text(dir.path() / "grants.json"));
            bool good = parsed.has_value();
            for (int w = 0; good && w < writers; ++w)
                good = is_sequence_state(parsed->files, "/w" + std::to_string(w) + "/");
            // A bad read counts as length 0, so it never raises the longest length seen.
            std::size_t length = good ? parsed->files.size() + parsed->dirs.size() : 0;
            if (!good || length < longest)
                ++bad_reads;
            longest = std::max(longest, length);
        }
    });
    std::vector<std::thread> threads;
    std::atomic<int> lost{0};
    for (int w = 0; w < writers; ++w) {
        threads.emplace_back([&, w] {
            auto prefix = "/w" + std::to_string(w) + "/";
            for (int i = 0; i < per_writer; ++i) {
                grant_file(*grants, prefix + std::to_string(i));
                if (i % 8 == 0)
                    grant_dir(*grants, prefix + "dir" + std::to_string(i));
                // Key i/2 is never later than key i, and dir0 was granted at step 0 before this
                // check, so both must already be granted; any miss is counted as lost.
                if (!is_granted(*grants, prefix + std::to_string(i / 2)) ||
                    !is_granted(*grants, prefix + "dir0/inside"))
                    ++lost;
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    done = true;
    reader.join();

    EXPECT_EQ(lost, 0);
    EXPECT_EQ(bad_reads, 0);
    auto final_lists = grants->lists();
    // 8 writers times 40 grants, plus "/start".
    EXPECT_EQ(final_lists.files.size(), static_cast<std::size_t>(writers * per_writer + 1));
    for (int w = 0; w < writers; ++w)
        EXPECT_TRUE(is_sequence_state(final_lists.files, "/w" + std::to_string(w) + "/"));
    // The last write was the last grant's.
    EXPECT_EQ(load_grants(dir.path())->lists(), final_lists);
}

TEST(GrantsFile, ProcessKilledWhileGrantingLeavesAWholeFile) {
    TempDir dir;
    // A file of some size, so that a write in place would take many system calls to finish.
    const std::string oldest = "/old/" + std::string(100, 'o') + "/0";
    {
        // The block ends this Grants before any child is forked.
        auto grants = load_grants(dir.path());
        for (const auto& key : numbered("/old/" + std::string(100, 'o') + "/", 0, 500))
            grant_file(*grants, key);
        grant_dir(*grants, "/old-dir");
    }

    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        const std::string prefix = "/k" + std::to_string(round) + "/";
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // The child loads from the file, so it starts from what earlier rounds left and writes
            // on top of it.
            auto grants = load_grants(dir.path());
            for (int i = 0; i < 150; ++i)
                grant_file(*grants, prefix + std::to_string(i));
            ::_exit(0);
        }
        // Every read while the child writes must find a whole file. Once the child is well into
        // its writes, it is killed wherever it is.
        int torn_reads = 0;
        while (true) {
            auto text = read_text(dir.path() / "grants.json");
            if (!parse_grants(text))
                ++torn_reads;
            // The closing quote makes the text match the whole key prefix+"20" as it is written in
            // the JSON, meaning the child has made at least 21 grants.
            if (text.find(prefix + "20\"") != std::string::npos)
                break;
            int status = 0;
            // WNOHANG returns the child's id only once it has exited; setting child to -1 then
            // skips the kill.
            if (::waitpid(child, &status, WNOHANG) == child) {
                child = -1;
                break;
            }
        }
        if (child > 0) {
            ::kill(child, SIGKILL);
            int status = 0;
            ::waitpid(child, &status, 0);
        }

        EXPECT_EQ(torn_reads, 0);
        auto parsed = parse_grants(read_text(dir.path() / "grants.json"));
        ASSERT_TRUE(parsed);
        // At most 150 keys per round over 3 rounds, plus the 500 old ones, stays at or below 950,
        // so the oldest key is never trimmed and must remain last.
        EXPECT_TRUE(is_sequence_state(parsed->files, prefix));
        EXPECT_EQ(parsed->files.back(), oldest);
        EXPECT_EQ(parsed->dirs, std::vector<std::string>{"/old-dir"});
        EXPECT_EQ(load_grants(dir.path())->lists(), *parsed);
    }
}
