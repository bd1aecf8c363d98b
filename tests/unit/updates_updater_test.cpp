// The updater and the update check against a feed on 127.0.0.1, with keys and signatures made by
// the real minisign tool.

// The system's cpp-httplib library is built with these; its header must see the same.
#define CPPHTTPLIB_OPENSSL_SUPPORT
#define CPPHTTPLIB_ZLIB_SUPPORT
#define CPPHTTPLIB_BROTLI_SUPPORT
#include "platform/single_instance.hpp"
#include "support.hpp"
#include "updates/http_fetch.hpp"
#include "updates/minisign.hpp"
#include "updates/update_check.hpp"
#include "updates/updater.hpp"
#include "updates/updates.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <sodium.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace velmara;
using namespace velmara::testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// A valid key line, for checks that never reach a signature.
const std::string any_key_line = "RWSOSB4f7WQPGXPpDSq1MLtzIngMS/pUkejBlS2VECtpXMBL6cFqwfMe";

// Asks the shell once whether minisign is on the PATH; the static keeps the answer for every later
// test in the process.
bool have_minisign() {
    static const bool found = std::system("command -v minisign >/dev/null 2>&1") == 0;
    return found;
}

// The signature tests are the only check that real minisign output verifies: without the tool they
// fail rather than pass unseen.
#define REQUIRE_MINISIGN()                                                                                   \
    ASSERT_TRUE(have_minisign())                                                                             \
        << "the minisign tool is not installed (scripts/setup.sh --tests installs it)"

// Wraps text in single quotes for /bin/sh; each embedded quote becomes '\'' (close, escaped quote,
// reopen). For example it's becomes 'it'\''s'.
std::string shell_quoted(const std::string& text) {
    std::string out = "'";
    for (char c : text)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// Polls every 2 ms until done() is true or limit (10 s by default) passes. The deadline is checked
// only after a false result, so a condition that is already true returns true even with a zero
// limit.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// Standard base64 with padding, through libsodium. The encoded length counts a trailing NUL, so
// the string is cut back at strlen: 3 bytes give a 5-character buffer, resized to 4.
std::string base64(std::string_view bytes) {
    std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                      bytes.size(), sodium_base64_VARIANT_ORIGINAL);
    out.resize(std::strlen(out.c_str()));
    return out;
}

// Decoded data is never longer than its base64 text, so text.size() bytes are room enough. No
// characters are ignored, so white space or any other bad input aborts the process.
std::string unbase64(std::string_view text) {
    std::string out(text.size(), '\0');
    std::size_t length = 0;
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(),
                          nullptr, &length, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
        std::abort();
    out.resize(length);
    return out;
}

// Wrapped at 76 columns, as the base64 tool writes it.
std::string wrapped(const std::string& text) {
    std::string out;
    // Each chunk of up to 76 characters gets its own newline, the last one included: 100
    // characters become 76, a newline, 24 and a newline.
    for (std::size_t at = 0; at < text.size(); at += 76)
        out += text.substr(at, 76) + "\n";
    return out;
}

// The platform entry name shared by manifest() and the tests, so the feed offers a package under
// the same name the manifest parser is asked for.
std::string platform_key() {
    return "linux-" + std::string(build_arch);
}

// A key pair made by the minisign tool, without a password.
struct KeyPair {
    // public_file holds the public key file; line() and file_text() read it anew on each call.
    fs::path public_file;
    fs::path secret_file;

    // -G generates a pair and -W skips the password. Standard input comes from /dev/null so the
    // tool cannot wait for input, its output is discarded, and a failed run aborts the process.
    static KeyPair make(const fs::path& folder) {
        fs::create_directories(folder);
        KeyPair pair{folder / "minisign.pub", folder / "minisign.key"};
        std::string command = "minisign -G -W -p " + shell_quoted(pair.public_file) + " -s " +
                              shell_quoted(pair.secret_file) + " </dev/null >/dev/null 2>&1";
        if (std::system(command.c_str()) != 0)
            std::abort();
        return pair;
    }

    std::string file_text() const { return read_text(public_file); }
    // The second line of the key file: the text after the first newline up to the next one, the
    // first line being the untrusted comment. For "untrusted comment: x\nRW...\n" this gives
    // "RW...".
    std::string line() const {
        auto text = file_text();
        auto start = text.find('\n') + 1;
        return text.substr(start, text.find('\n', start) - start);
    }

    // Signs the file; answers the signature file's text. An empty comment keeps the tool's own.
    std::string sign(const fs::path& file, const std::string& trusted_comment, bool legacy = false) const {
        // The signature goes next to the file with ".minisig" appended, so each call overwrites
        // the one before.
        fs::path signature = file.string() + ".minisig";
        // -l makes a legacy signature; the tests expect those to parse with prehashed false and
        // default ones with prehashed true. -t is passed only for a non-empty comment.
        std::string command = "minisign -S -s " + shell_quoted(secret_file) + (legacy ? " -l" : "") + " -m " +
                              shell_quoted(file) + " -x " + shell_quoted(signature) +
                              (trusted_comment.empty() ? "" : " -t " + shell_quoted(trusted_comment)) +
                              " </dev/null >/dev/null 2>&1";
        if (std::system(command.c_str()) != 0)
            std::abort();
        return read_text(signature);
    }
};

// A key line with some of its 42 bytes replaced.
std::string with_bytes(const std::string& line, std::size_t at, const std::string& bytes) {
    // Decodes the line, overwrites bytes.size() bytes from offset at, and encodes again, so the
    // length stays the same. The tests use offset 0 for the two leading bytes and offset 2 for
    // bytes of the key id, which substr(2, 8) takes elsewhere.
    auto raw = unbase64(line);
    raw.replace(at, bytes.size(), bytes);
    return base64(raw);
}

// The feed and package server: answers set per path, every request target recorded.
class FeedServer {
  public:
    // One answer for a path. hold delays the whole answer and stall sends headers but no body;
    // both last until release().
    struct Reply {
        int status = 200;
        std::string body;
        std::string content_type = "application/json";
        // Waits until release() before answering.
        bool hold = false;
        // Sends the headers, then nothing until release().
        bool stall = false;
    };

    // Every GET goes to handle(). The server binds a free loopback port and listens on its own
    // thread; the constructor waits until it is running so url() can be fetched at once.
    FeedServer() {
        m_server.Get(".*", [this](const httplib::Request& request, httplib::Response& response) {
            handle(request, response);
        });
        m_port = m_server.bind_to_any_port("127.0.0.1");
        m_thread = std::thread([this] { m_server.listen_after_bind(); });
        while (!m_server.is_running())
            std::this_thread::sleep_for(1ms);
    }
    FeedServer(const FeedServer&) = delete;
    FeedServer& operator=(const FeedServer&) = delete;
    // Releases first so any held or stalled handler returns; otherwise stop() and join() could
    // wait on them forever.
    ~FeedServer() {
        release();
        m_server.stop();
        m_thread.join();
    }

    // Plain http on the bound port, so fetching from it needs allow_http, which options() turns
    // on.
    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(m_port) + path;
    }

    // Replaces the path's answer for later requests; a request already in handle() keeps the copy
    // it took.
    void set(const std::string& path, Reply reply) {
        std::lock_guard lock(m_mutex);
        m_replies[path] = std::move(reply);
    }

    // One-way: once released, every later hold or stall answer goes out at once as well.
    void release() {
        std::lock_guard lock(m_mutex);
        m_released = true;
        m_wake.notify_all();
    }

    // A copy taken under the lock, so the caller can read it while requests keep arriving.
    std::vector<std::string> targets() const {
        std::lock_guard lock(m_mutex);
        return m_targets;
    }

    // Compares each recorded target up to its '?' with path, so "/feed.json?v=1" counts for
    // "/feed.json".
    std::size_t count(const std::string& path) const {
        std::lock_guard lock(m_mutex);
        return std::count_if(m_targets.begin(), m_targets.end(), [&](const std::string& target) {
            return target.substr(0, target.find('?')) == path;
        });
    }

  private:
    // The target, with its query, is recorded before the lookup, so requests for paths with no
    // answer are counted too. Lookup uses the path without the query, and a path with no answer
    // gets 404.
    void handle(const httplib::Request& request, httplib::Response& response) {
        Reply reply;
        {
            std::unique_lock lock(m_mutex);
            m_targets.push_back(request.target);
            auto it = m_replies.find(request.path);
            if (it == m_replies.end()) {
                response.status = 404;
                return;
            }
            // Copied so a set() during the wait cannot change an answer already chosen.
            reply = it->second;
            // The wait releases the mutex while blocked, so other requests, set() and release() go
            // on meanwhile.
            if (reply.hold)
                m_wake.wait(lock, [this] { return m_released; });
        }
        response.status = reply.status;
        // The provider blocks until release() and then returns false, so no body byte is sent
        // before then and the client sees headers followed by silence.
        if (reply.stall) {
            response.set_chunked_content_provider(reply.content_type,
                                                  [this](std::size_t, httplib::DataSink&) {
                                                      std::unique_lock lock(m_mutex);
                                                      m_wake.wait(lock, [this] { return m_released; });
                                                      return false;
                                                  });
            return;
        }
        response.set_content(reply.body, reply.content_type.c_str());
    }

    // m_mutex guards m_replies, m_targets and m_released; m_wake wakes held and stalled handlers.
    // The mutex is mutable so the const readers can lock it.
    httplib::Server m_server;
    int m_port = 0;
    std::thread m_thread;
    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_released = false;
    std::map<std::string, Reply> m_replies;
    std::vector<std::string> m_targets;
};

// A manifest with the given version, fixed notes and publication time, and a single platform entry
// under platform_key(). The tests compare notes with the fixed text, and a feed built here offers
// nothing to any other platform.
std::string manifest(const std::string& version, const std::string& url, const std::string& signature) {
    Json entry = Json::object();
    entry["url"] = url;
    entry["signature"] = signature;
    Json platforms = Json::object();
    platforms[platform_key()] = entry;
    Json out = Json::object();
    out["version"] = version;
    out["notes"] = "Faster start-up.";
    out["pub_date"] = "2025-06-01T12:00:00Z";
    out["platforms"] = platforms;
    return out.dump();
}

// A headless application holding Updates, a single-instance plug-in with its lock in the test's
// folder, and a main window whose page calls reach vm_updates_check.
class CheckTest : public ::testing::Test {
  protected:
    // A proxy from the environment must not stand between the check and the loopback feed.
    ScopedEnv no_proxy{"no_proxy", "127.0.0.1"};
    ScopedEnv no_proxy_upper{"NO_PROXY", "127.0.0.1"};
    TempDir dir{"update-check"};
    FeedServer server;
    // The installer script writes its findings here; the file appearing is how a test learns the
    // installer ran.
    fs::path record = dir / "installer-ran";
    // The updater's temp base: a run installer is expected in a subfolder of it, and the folder is
    // expected empty after any refused package.
    fs::path downloads = dir / "downloads";
    // Holds the single-instance lock; SetUp makes it owner-only.
    fs::path runtime = dir / "run";
    std::string identifier = "app.velmara.desktop.updates-test";
    // Written by the exit_process callback from options() and read by the test; atomic so a task
    // thread and the test thread can both touch them.
    std::atomic<int> exits{0};
    std::atomic<int> exit_code{-1};
    std::shared_ptr<Updates> updates;
    std::unique_ptr<headless::HeadlessApp> app;

    // The folders must exist before start(), since the plug-in locks in runtime and the updater
    // downloads into downloads.
    void SetUp() override {
        fs::create_directories(downloads);
        fs::create_directories(runtime);
        fs::permissions(runtime, fs::perms::owner_all);
    }

    // Releases the single-instance plug-in's hold when an app is still up at the end of a test.
    void TearDown() override {
        if (app)
            if (auto* single = app->plugin<SingleInstance>())
                single->release();
    }

    // allow_http lets the check reach the loopback feed; exit_process only records the code, so an
    // accepted install does not end the test process.
    UpdaterOptions options() {
        UpdaterOptions out;
        out.http.allow_http = true;
        out.temp_base = downloads;
        out.exit_process = [this](int code) {
            exit_code = code;
            ++exits;
        };
        return out;
    }

    // Each call replaces updates and app, so a test may start several times with different
    // settings. The Updates gets no data folder and no stored choice, so only the config decides.
    // The page's check command runs on a spawned task, and setup captures the shared Updates and
    // manages it.
    void start(std::optional<UpdateConfig> config, std::optional<UpdaterOptions> custom = std::nullopt) {
        updates = std::make_shared<Updates>(std::move(config), std::nullopt, std::nullopt,
                                            custom ? std::move(*custom) : options());
        AppBuilder builder;
        builder.plugin(std::make_unique<SingleInstance>(identifier, runtime, [](App&, auto, auto) {}));
        builder.invoke_handler([](App& app, Invocation& invocation) {
            if (invocation.command != "vm_updates_check")
                return false;
            // The invocation is moved into a shared pointer because the task outlives this handler
            // call; the handler returns true at once and the task settles the page's answer.
            auto task = std::make_shared<Invocation>(std::move(invocation));
            // app is captured by reference; the task needs the application still alive when it
            // runs.
            app.tasks().spawn([&app, task] { run_vm_updates_check(app, *task); });
            return true;
        });
        builder.setup([held = updates](App& app) -> Status {
            app.state().manage(held);
            WindowSpec spec;
            spec.label = "main";
            spec.url = "velmara://localhost/index.html";
            auto built = app.build_window(std::move(spec));
            if (!built)
                return std::move(built).take_error();
            return {};
        });
        app = std::make_unique<headless::HeadlessApp>(std::move(builder), headless::test_config(), Paths{});
        ASSERT_TRUE(app->start());
    }

    // A loopback feed address with automatic set, so the check is on whenever the key and address
    // are accepted.
    UpdateConfig config(const std::string& pubkey, const std::string& path = "/feed.json") {
        return UpdateConfig{server.url(path), pubkey, true};
    }

    // Runs the check on the test thread and returns its outcome. interactive true is a page-asked
    // check; false is the quiet form, which shows no "No update" message.
    CheckOutcome check(bool interactive = true) { return check_for_update(*app, interactive); }
    // The text of a failed check, or a marker that no error test can expect.
    static std::string error_text(const CheckOutcome& outcome) {
        // "(no error)" cannot equal any expected error text, so a success fails those comparisons
        // with a readable message.
        return outcome ? "(no error)" : outcome.error().text();
    }

    // All messages shown by the headless dialogs of the current app, in order.
    std::vector<MessageDialogSpec> shown() const { return app->headless_dialogs().shown_messages(); }

    // The installer the feed offers: it records its arguments, its standard input, its parent and
    // session, whether the single-instance lock was free and its open descriptors.
    std::string installer_script() const {
        // The script writes its argument count, $0, $1, the target of its standard input, fields 4
        // and 6 of /proc/$$/stat (parent and session id), whether flock -n on the lock file
        // succeeds, and its open descriptors. It writes a .tmp file and renames it, so the record
        // appears complete at once for the test waiting on its existence.
        auto lock = (runtime / (identifier + ".lock")).string();
        auto out = record.string();
        return "#!/bin/sh\n"
               "{ echo \"$#\"; echo \"$0\"; echo \"$1\"; readlink /proc/$$/fd/0; cut -d' ' -f4,6 "
               "/proc/$$/stat;\n"
               "  if flock -n " +
               shell_quoted(lock) + " true; then echo free; else echo held; fi; ls -l /proc/$$/fd/; } > " +
               shell_quoted(out + ".tmp") + " && mv " + shell_quoted(out + ".tmp") + " " + shell_quoted(out) +
               "\n";
    }

    // Writes the package, signs it and offers it on the feed as the given version.
    std::string offer(const KeyPair& key, const std::string& version, const std::string& comment,
                      bool legacy = false) {
        // The served body is the same script that was signed, so the download matches its
        // signature unless a test replaces the body afterwards.
        auto package = dir / "package" / "installer.sh";
        write_text(package, installer_script());
        auto signature = key.sign(package, comment, legacy);
        server.set("/pkg/installer", {200, installer_script(), "application/octet-stream"});
        server.set("/feed.json", {200, manifest(version, server.url("/pkg/installer"), signature)});
        return signature;
    }

    // True only when the downloads folder has no entries left.
    bool download_folder_empty() const { return fs::is_empty(downloads); }
};

} // namespace

// ---------------------------------------------------------------------------------------------
// Keys and signatures

TEST(Minisign, KeysAreTakenInEveryFormTheToolWritesWithWhiteSpaceAround) {
    // An assertion, not a skip: without the tool this test fails.
    REQUIRE_MINISIGN();
    TempDir dir("minisign");
    auto pair = KeyPair::make(dir / "k");
    // The bare key line gives the reference key. Every other form (whole file, file without its
    // comment line, base64 of either, wrapped base64, blanks around, CRLF) must give the same key
    // id and public key.
    auto expected = parse_minisign_key(pair.line());
    ASSERT_TRUE(expected) << expected.error().text();
    auto file = pair.file_text();
    auto without_comment = file.substr(file.find('\n') + 1);
    const std::string forms[] = {
        pair.line(),
        file,
        without_comment,
        base64(file),
        base64(without_comment),
        wrapped(base64(file)),
        " \t\n" + pair.line() + "\r\n",
        "\u00a0" + base64(file) + " \u3000",
        "\r\n" + file + "\n\n",
    };
    for (const auto& form : forms) {
        auto key = parse_minisign_key(form);
        ASSERT_TRUE(key) << form << ": " << key.error().text();
        EXPECT_EQ(key->key_id, expected->key_id) << form;
        EXPECT_EQ(key->public_key, expected->public_key) << form;
    }
    // The untrusted comment line ends in the key id after its last space; key_id_text must print
    // the id the same way.
    auto comment_end = file.find('\n');
    auto id_start = file.rfind(' ', comment_end) + 1;
    EXPECT_EQ(key_id_text(expected->key_id), file.substr(id_start, comment_end - id_start));
}

TEST(Minisign, TextsThatAreNoPublicKeyAreRefused) {
    // Refused forms: blank text (including U+00A0), plain words, a line cut short or lengthened,
    // changed leading bytes, a comment with no key, two key lines, base64 of a comment, doubly
    // encoded base64 and a signature file.
    const std::string forms[] = {
        "",
        " \u00a0 ",
        "not a key",
        any_key_line.substr(0, 40),
        any_key_line + "AAAA",
        with_bytes(any_key_line, 0, "ED"),
        "untrusted comment: minisign public key\n",
        "untrusted comment: x\n" + any_key_line + "\n" + any_key_line,
        base64("untrusted comment: x\n"),
        base64(base64(any_key_line)),
        "untrusted comment: signature from minisign secret key\nRUQ=\ntrusted comment: x\nAAAA\n",
    };
    for (const auto& form : forms) {
        auto key = parse_minisign_key(form);
        EXPECT_FALSE(key) << form;
    }
    EXPECT_EQ(parse_minisign_key("not a key").error().text(), "the update key is not a Minisign public key");
}

TEST(Minisign, SignaturesOfBothAlgorithmsVerifyInTextAndBase64Form) {
    REQUIRE_MINISIGN();
    TempDir dir("minisign");
    auto pair = KeyPair::make(dir / "k");
    auto key = *parse_minisign_key(pair.line());
    std::string data = "package bytes\n";
    write_text(dir / "data", data);
    std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
    // Both algorithms; each signature text is tried plain, as base64, as wrapped base64, with CRLF
    // line ends and with blanks around it.
    for (bool legacy : {false, true}) {
        auto text = pair.sign(dir / "data", "version 0.5.0", legacy);
        std::string crlf;
        for (char c : text)
            crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
        for (const auto& form : {text, base64(text), wrapped(base64(text)), crlf, "\n " + text + " \n"}) {
            auto signature = parse_minisign_signature(form);
            ASSERT_TRUE(signature) << form << ": " << signature.error().text();
            // Default signatures are prehashed; those made with -l are not.
            EXPECT_EQ(signature->prehashed, !legacy);
            EXPECT_EQ(signature->trusted_comment, "version 0.5.0");
            // The trusted comment is verified separately from the data, and both must pass with
            // the signer's key.
            EXPECT_TRUE(verify_minisign_comment(key, *signature));
            EXPECT_TRUE(verify_minisign_data(key, *signature, bytes)) << legacy;
        }
    }
}

// Each check fails on its own ground: changed data, another key pair, the right key bytes under a
// wrong id, and an edited trusted comment.
TEST(Minisign, VerificationFailsForOtherDataKeysKeyIdsAndComments) {
    REQUIRE_MINISIGN();
    TempDir dir("minisign");
    auto pair = KeyPair::make(dir / "k");
    auto other = KeyPair::make(dir / "other");
    auto key = *parse_minisign_key(pair.line());
    auto other_key = *parse_minisign_key(other.line());
    std::string data = "package bytes\n";
    write_text(dir / "data", data);
    std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
    std::string tampered = "package bytez\n";
    std::span<const std::uint8_t> tampered_bytes(reinterpret_cast<const std::uint8_t*>(tampered.data()),
                                                 tampered.size());

    for (bool legacy : {false, true}) {
        auto signature = *parse_minisign_signature(pair.sign(dir / "data", "version 0.5.0", legacy));
        EXPECT_FALSE(verify_minisign_data(key, signature, tampered_bytes));
        EXPECT_EQ(verify_minisign_data(key, signature, tampered_bytes).error().text(),
                  "the package does not match its signature");

        // Another key pair: another key id.
        EXPECT_FALSE(verify_minisign_comment(other_key, signature));
        EXPECT_FALSE(verify_minisign_data(other_key, signature, bytes));

        // The right key bytes under another id, and another key's bytes under the right id.
        auto wrong_id = *parse_minisign_key(with_bytes(pair.line(), 2, "\x01\x02"));
        EXPECT_NE(verify_minisign_comment(wrong_id, signature).error().text().find("another key"),
                  std::string::npos);
        // The other pair's key bytes under the signer's id: the ids match, but the comment
        // signature fails against those bytes, and so does the data.
        auto impostor = *parse_minisign_key(with_bytes(other.line(), 2, unbase64(pair.line()).substr(2, 8)));
        EXPECT_EQ(verify_minisign_comment(impostor, signature).error().text(),
                  "the signature's trusted comment does not verify with the update key");
        EXPECT_FALSE(verify_minisign_data(impostor, signature, bytes));

        // A trusted comment changed after signing.
        auto edited = signature;
        // Editing the comment breaks only the comment signature; the data signature still
        // verifies, as the next line expects.
        edited.trusted_comment = "version 9.9.9";
        EXPECT_FALSE(verify_minisign_comment(key, edited));
        EXPECT_TRUE(verify_minisign_data(key, edited, bytes));
    }
}

// Each kind of damage gets its own error text. lines(n) is the first n lines of the signature file
// with their newlines, and signature_line is its second line with its newline.
TEST(Minisign, MalformedSignaturesGiveTheirOwnErrors) {
    REQUIRE_MINISIGN();
    TempDir dir("minisign");
    auto pair = KeyPair::make(dir / "k");
    write_text(dir / "data", "x");
    auto text = pair.sign(dir / "data", "version 0.5.0");
    auto lines = [&](std::size_t count) {
        std::string out;
        std::size_t at = 0;
        for (std::size_t i = 0; i < count; ++i) {
            auto end = text.find('\n', at);
            // Takes each line with its newline, so lines(2) ends in "\n" and concatenations keep
            // the file's line structure.
            out += text.substr(at, end - at + 1);
            at = end + 1;
        }
        return out;
    };
    // lines(2) without lines(1): the second line including its newline, which later cases cut
    // short or decode.
    auto signature_line = lines(2).substr(lines(1).size());
    struct Case {
        std::string text;
        std::string error;
    } cases[] = {
        {"", "the signature is empty"},
        {lines(2), "the signature is incomplete"},
        {lines(3), "the signature is incomplete"},
        {base64(lines(3)), "the signature is incomplete"},
        {text.substr(0, text.size() - 21), "the signature's comment signature is incomplete"},
        {base64(text).substr(0, base64(text).size() / 2), "the signature is incomplete"},
        {"%%% not base64 %%%", "the signature is neither a Minisign signature file nor base64"},
        {base64("\x01\x02\x03\x04\x05\x06"), "the signature is not a Minisign signature file"},
        {base64("hello"), "the signature is not a Minisign signature file"},
        {lines(1) + signature_line.substr(0, 28) + "\n" + text.substr(lines(2).size()),
         "the signature line is incomplete"},
        {lines(1) + "!!!!\n" + text.substr(lines(2).size()), "the signature line is not base64"},
        {lines(1) + with_bytes(signature_line.substr(0, signature_line.size() - 1), 0, "Xd") + "\n" +
             text.substr(lines(2).size()),
         "the signature uses an algorithm other than Ed25519"},
        {lines(2) + "untrusted comment: x\n" + text.substr(lines(3).size()),
         "the signature has no trusted comment"},
        {text + "extra\n", "the signature has more lines than a Minisign signature file"},
    };
    for (const auto& c : cases) {
        auto signature = parse_minisign_signature(c.text);
        ASSERT_FALSE(signature) << c.text;
        EXPECT_EQ(signature.error().text(), c.error) << c.text;
    }
}

// The comment must hold "version" and the exact version text as two separate words with white
// space between them. Case matters, "0.5.00" and "0.5.0-rc.1" do not match "0.5.0", and
// "myversion" is not the word; the tool's own default comment fails.
TEST(Minisign, TheTrustedCommentMustNameTheVersionAsAWordPair) {
    struct Case {
        const char* comment;
        bool names;
    } cases[] = {
        {"version 0.5.0", true},
        {"timestamp:1718000000\tfile:strandel\tversion 0.5.0", true},
        {"version  0.5.0 stable", true},
        {"version\t0.5.0", true},
        {"version 0.5.00", false},
        {"version 0.5.0-rc.1", false},
        {"version 0.4.0", false},
        {"myversion 0.5.0", false},
        {"Version 0.5.0", false},
        {"version:0.5.0", false},
        {"0.5.0", false},
        {"version", false},
        {"", false},
        {"timestamp:1718000000\tfile:installer.sh\thashed", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(trusted_comment_names_version(c.comment, "0.5.0"), c.names) << c.comment;
}

// ---------------------------------------------------------------------------------------------
// Feed addresses and manifests

TEST(UpdateFeed, PlaceholdersAreFilledInPlainAndPercentEncoded) {
    // Values for the four placeholders that the cases use.
    std::vector<std::pair<std::string_view, std::string>> values = {
        {"current_version", "0.4.0"}, {"target", "linux"}, {"arch", "x86_64"}, {"bundle_type", "installer"}};
    struct Case {
        const char* endpoint;
        const char* filled;
    } cases[] = {
        {"https://f.example/{{target}}/{{arch}}/{{current_version}}", "https://f.example/linux/x86_64/0.4.0"},
        {"https://f.example/%7B%7Btarget%7D%7D-%7b%7barch%7d%7d?b=%7B%7bbundle_type%7d%7D",
         "https://f.example/linux-x86_64?b=installer"},
        {"https://f.example/{{target}}{{target}}", "https://f.example/linuxlinux"},
        {"https://f.example/{{other}}/{target}/{{ target }}/%7B%7Btarget%7D",
         "https://f.example/{{other}}/{target}/"
         "{{ target }}/%7B%7Btarget%7D"},
        {"https://f.example/{{{target}}}", "https://f.example/{linux}"},
        {"https://f.example/{{TARGET}}", "https://f.example/{{TARGET}}"},
        {"https://f.example/feed.json", "https://f.example/feed.json"},
    };
    // Each {{name}} is filled wherever it occurs, and so is %7B%7Bname%7D%7D in either hex case.
    // Unknown names, single braces, names with spaces, uppercase names and half-encoded forms stay
    // as written; in {{{target}}} only the inner placeholder is filled.
    for (const auto& c : cases)
        EXPECT_EQ(fill_placeholders(c.endpoint, values), c.filled) << c.endpoint;
}

TEST(UpdateFeed, OnlyAbsoluteUrlsAreFeedAddresses) {
    struct Case {
        const char* text;
        bool absolute;
    } cases[] = {
        {"https://feed.example/u.json", true},
        {"https://feed.example/{{target}}/%7B%7Barch%7D%7D?v={{current_version}}", true},
        {"custom://host/path", true},
        {"https://", false},
        {"https://:443/", false},
        {"https:// feed.example/", false},
        {"https://feed.example/a b", false},
        {"https://[::1/", false},
        {"feed.example/u.json", false},
        {"", false},
    };
    // Any scheme counts, and placeholders may appear. An empty host, a host that is only a port, a
    // space, an unclosed bracket or a missing scheme does not.
    for (const auto& c : cases)
        EXPECT_EQ(is_absolute_url(c.text), c.absolute) << c.text;
}

TEST(UpdateFeed, OnlyANewerSemanticVersionIsAnUpdate) {
    // The running version for every case below is 0.4.0.
    auto running = *parse_semver("0.4.0");
    struct Case {
        const char* version;
        bool newer;
    } cases[] = {
        {"0.5.0", true},          {"0.4.1", true},  {"1.0.0", true},  {"0.4.1-rc.1", true},
        {"0.5.0+build.9", true},  {"0.4.0", false}, {"0.3.9", false}, {"0.4.0-rc.1", false},
        {"0.4.0+build.7", false}, {"0.0.1", false},
    };
    // A pre-release of 0.4.1 is newer, a pre-release of 0.4.0 is older, and build metadata does
    // not count: 0.4.0+build.7 is not newer. The outer result is the parse; the inner optional
    // holds a release only when it is newer.
    for (const auto& c : cases) {
        auto release = parse_release_manifest(manifest(c.version, "https://p.example/i", "sig"), running,
                                              platform_key());
        ASSERT_TRUE(release) << c.version << ": " << release.error().text();
        EXPECT_EQ(release->has_value(), c.newer) << c.version;
        if (c.newer) {
            EXPECT_EQ((*release)->version.to_string(), c.version);
            EXPECT_EQ((*release)->package_url, "https://p.example/i");
            EXPECT_EQ((*release)->signature, "sig");
            EXPECT_EQ((*release)->notes, "Faster start-up.");
        }
    }
}

// Structure is checked before the version comparison: "0.4.0" with a platforms array is still an
// error, while the last case shows a missing platform entry is not.
TEST(UpdateFeed, MalformedManifestsGiveTheirOwnErrors) {
    auto running = *parse_semver("0.4.0");
    auto key = platform_key();
    std::string entry = R"({"url":"https://p.example/i","signature":"sig"})";
    struct Case {
        std::string body;
        std::string error;
    } cases[] = {
        {"not json", "the release manifest is not JSON"},
        {"", "the release manifest is not JSON"},
        {R"({"version":"0.5.0"} x)", "the release manifest is not JSON"},
        {"[]", "the release manifest is not a JSON object"},
        {R"({"platforms":{}})", "the release manifest has no version text"},
        {R"({"version":5,"platforms":{}})", "the release manifest has no version text"},
        {R"({"version":"0.5","platforms":{}})",
         "the release manifest's version \"0.5\" is not a semantic version"},
        {R"({"version":"v0.5.0","platforms":{}})",
         "the release manifest's version \"v0.5.0\" is not a semantic version"},
        {R"({"version":"0.5.0","version":"0.6.0","platforms":{}})",
         "the release manifest names \"version\" twice"},
        {R"({"version":"0.5.0"})", "the release manifest has no platforms object"},
        {R"({"version":"0.4.0","platforms":[]})", "the release manifest has no platforms object"},
        {R"({"version":"0.5.0","notes":7,"platforms":{}})",
         "the release manifest's notes and pub_date must be texts"},
        {R"({"version":"0.5.0","platforms":{}})", "the release manifest has no package for " + key},
        {R"({"version":"0.5.0","platforms":{"windows-x86_64":)" + entry + "}}",
         "the release manifest has no package for " + key},
        {R"({"version":"0.5.0","platforms":{")" + key + R"(":"x"}})",
         "the release manifest's entry for " + key + " is not a JSON object"},
        {R"({"version":"0.5.0","platforms":{")" + key + R"(":{"signature":"s"}}})",
         "the release manifest's entry for " + key + " has no url"},
        {R"({"version":"0.5.0","platforms":{")" + key + R"(":{"url":"https://p/i","signature":""}}})",
         "the release manifest's entry for " + key + " has no signature"},
    };
    for (const auto& c : cases) {
        auto release = parse_release_manifest(c.body, running, key);
        ASSERT_FALSE(release) << c.body;
        EXPECT_EQ(release.error().text(), c.error) << c.body;
    }
    // A feed that offers nothing newer needs no entry for this platform.
    auto current = parse_release_manifest(R"({"version":"0.4.0","platforms":{}})", running, key);
    ASSERT_TRUE(current);
    EXPECT_FALSE(current->has_value());
}

// ---------------------------------------------------------------------------------------------
// The check

TEST_F(CheckTest, NothingNewerIsCurrentAndOnlyAPageAskedCheckSaysSo) {
    // A 204 with an empty body counts as nothing newer, like an older, equal or pre-release
    // version.
    struct Case {
        FeedServer::Reply reply;
    } cases[] = {
        {{200, manifest("0.4.0", "https://p.example/i", "sig")}},
        {{200, manifest("0.3.9", "https://p.example/i", "sig")}},
        {{200, manifest("0.4.0-rc.1", "https://p.example/i", "sig")}},
        {{204, ""}},
    };
    start(config(any_key_line));
    std::size_t messages = 0;
    for (const auto& c : cases) {
        server.set("/feed.json", c.reply);
        // The quiet check shows nothing; only the page-asked check adds a message, so the count
        // grows by one per case.
        EXPECT_EQ(check(false), CheckOutcome(CheckEnd::current));
        EXPECT_EQ(shown().size(), messages);
        EXPECT_EQ(check(true), CheckOutcome(CheckEnd::current));
        ASSERT_EQ(shown().size(), ++messages);
        EXPECT_EQ(shown().back().title, "No update");
        EXPECT_EQ(shown().back().text, "Strandel 0.4.0 is the newest version.");
        // A plain message: no yes or no button labels.
        EXPECT_FALSE(shown().back().yes_label);
        EXPECT_FALSE(shown().back().no_label);
        EXPECT_FALSE(updates->busy());
    }
}

TEST_F(CheckTest, TheFeedAddressHasItsPlaceholdersFilledIn) {
    // The filled target is /linux/<arch>/0.4.0/installer?v=0.4.0; the server answers 204 there.
    server.set("/linux/" + std::string(build_arch) + "/0.4.0/installer", {204, ""});
    start(config(any_key_line, "/{{target}}/%7B%7Barch%7D%7D/{{current_version}}/%7b%7bbundle_type%7d%7d?v="
                               "{{current_version}}"));
    // Exactly one request went out, with every plain and percent-encoded placeholder filled.
    EXPECT_EQ(check(), CheckOutcome(CheckEnd::current));
    EXPECT_EQ(server.targets(),
              std::vector<std::string>{"/linux/" + std::string(build_arch) + "/0.4.0/installer?v=0.4.0"});
}

// When the question is not accepted the package is never fetched, the installer never runs and the
// process is not asked to exit.
TEST_F(CheckTest, ADeclinedOrUnshowableQuestionInstallsNothing) {
    REQUIRE_MINISIGN();
    auto key = KeyPair::make(dir / "key");
    offer(key, "0.5.0", "version 0.5.0");
    start(config(key.line()));
    // "Not now", a dialog closed without a choice (the headless default), and one that could not
    // be shown, whose callback is dropped.
    app->headless_dialogs().queue_message_answer(false);
    // Only false is queued; the next check finds no queued answer.
    EXPECT_EQ(check(), CheckOutcome(CheckEnd::declined));
    EXPECT_EQ(check(false), CheckOutcome(CheckEnd::declined));
    app->headless_dialogs().queue_message_answer(std::nullopt);
    EXPECT_EQ(check(), CheckOutcome(CheckEnd::declined));

    auto messages = shown();
    ASSERT_EQ(messages.size(), 3u);
    // The same question each time, whether page-asked or quiet.
    for (const auto& question : messages) {
        EXPECT_EQ(question.title, "Update available");
        EXPECT_EQ(question.text,
                  "Strandel 0.5.0 is available (you have 0.4.0).\n\nInstall it now? Strandel closes "
                  "and opens again; save your work first.");
        EXPECT_EQ(question.yes_label, "Install now");
        EXPECT_EQ(question.no_label, "Not now");
    }
    EXPECT_EQ(server.count("/pkg/installer"), 0u);
    EXPECT_FALSE(fs::exists(record));
    EXPECT_FALSE(updates->busy());
    EXPECT_EQ(exits, 0);
}

// Three cases vary how the key and the signature are written and the signing algorithm; each must
// reach an install.
TEST_F(CheckTest, AnAcceptedVerifiedPackageRunsDetachedWithTheProgramPathAndTheShellLeaves) {
    REQUIRE_MINISIGN();
    auto key = KeyPair::make(dir / "key");
    struct Case {
        std::string pubkey;
        bool legacy;
        bool base64_signature;
    } cases[] = {
        // The key with blanks around it, as shell.json may hold it, reaches the updater as written.
        {" \t" + key.line() + "\u00a0\n", false, false},
        {base64(key.file_text()), true, false},
        {key.file_text(), false, true},
    };
    // The test program's own path; the installer must receive it as its only argument.
    auto program = fs::read_symlink("/proc/self/exe");
    for (const auto& c : cases) {
        fs::remove(record);
        exits = 0;
        auto signature = offer(key, "0.5.0", "version 0.5.0", c.legacy);
        if (c.base64_signature)
            server.set("/feed.json",
                       {200, manifest("0.5.0", server.url("/pkg/installer"), base64(signature))});
        start(config(c.pubkey));
        // The single-instance plug-in must be listening before the install so the test can see it
        // stop.
        ASSERT_TRUE(app->plugin<SingleInstance>()->listening());
        // A descriptor without close-on-exec, which the installer must not inherit.
        int leak = ::open((dir / "leak-marker").c_str(), O_CREAT | O_WRONLY, 0600);
        ASSERT_GE(leak, 0);

        app->headless_dialogs().queue_message_answer(true);
        // The outcome is installing, exit_process was called once with 0, busy stays set, and the
        // plug-in stopped listening so the installer could take the lock.
        EXPECT_EQ(check(), CheckOutcome(CheckEnd::installing));
        ::close(leak);
        EXPECT_EQ(exits, 1);
        EXPECT_EQ(exit_code, 0);
        EXPECT_TRUE(updates->busy());
        EXPECT_FALSE(app->plugin<SingleInstance>()->listening());

        // The installer runs apart from the test, so the record is awaited rather than read at
        // once.
        ASSERT_TRUE(eventually([&] { return fs::exists(record); }));
        auto ran = read_text(record);
        std::istringstream lines(ran);
        std::string count, self, argument, input, parent_and_session, lock;
        std::getline(lines, count);
        std::getline(lines, self);
        std::getline(lines, argument);
        std::getline(lines, input);
        std::getline(lines, parent_and_session);
        std::getline(lines, lock);
        EXPECT_EQ(count, "1");
        EXPECT_EQ(argument, program.string());
        EXPECT_EQ(fs::path(self).filename(), "installer");
        // The installer is copied into a fresh subfolder of the downloads folder, and both are
        // owner-only.
        EXPECT_EQ(fs::path(self).parent_path().parent_path(), downloads);
        EXPECT_EQ(fs::status(self).permissions() & fs::perms::all, fs::perms::owner_all);
        EXPECT_EQ(fs::status(fs::path(self).parent_path()).permissions() & fs::perms::all,
                  fs::perms::owner_all);
        // Standard input comes from /dev/null; a parent and session other than the test's show the
        // installer runs in its own session.
        EXPECT_EQ(input, "/dev/null");
        auto space = parent_and_session.find(' ');
        EXPECT_NE(std::stol(parent_and_session.substr(0, space)), static_cast<long>(::getpid()));
        EXPECT_NE(std::stol(parent_and_session.substr(space + 1)), static_cast<long>(::getsid(0)));
        // The lock was free when the installer ran, so a new instance started by it would not be
        // refused.
        EXPECT_EQ(lock, "free");
        EXPECT_EQ(ran.find("leak-marker"), std::string::npos) << ran;
        EXPECT_EQ(read_text(self), installer_script());
        // Removed together with its folder so the next case starts with an empty downloads folder.
        fs::remove_all(fs::path(self).parent_path());
        app.reset();
    }
}

// The feed answer is held, so the first check stays in progress while the others are tried.
TEST_F(CheckTest, TwoChecksAtOnceGiveBusyAndTheFirstGoesOnUndisturbed) {
    REQUIRE_MINISIGN();
    auto key = KeyPair::make(dir / "key");
    auto signature = offer(key, "0.5.0", "version 0.5.0");
    server.set("/feed.json",
               {200, manifest("0.5.0", server.url("/pkg/installer"), signature), "application/json", true});
    start(config(key.line()));
    std::optional<CheckOutcome> first;
    std::thread page([&] { first = check(); });
    // Waiting for the feed request shows the first check has started and holds the busy flag.
    ASSERT_TRUE(eventually([&] { return server.count("/feed.json") == 1; }));

    // The page check answers "busy", and a background check neither fetches the feed nor clears
    // the flag.
    EXPECT_EQ(json_of(app->invoke("main", "vm_updates_check")), Json("busy"));
    background_update_check(*app, 0ns);
    EXPECT_EQ(server.count("/feed.json"), 1u);
    EXPECT_TRUE(updates->busy());

    server.release();
    page.join();
    // No answer was queued, so the question closes without a choice and the first check ends
    // declined; a later check asks again, making two questions in all.
    EXPECT_EQ(first, CheckOutcome(CheckEnd::declined));
    EXPECT_FALSE(updates->busy());
    EXPECT_EQ(check(), CheckOutcome(CheckEnd::declined));
    EXPECT_EQ(shown().size(), 2u);
}

// An unreachable port and a stalled answer both end as network errors; each check is made twice to
// show busy is cleared after a failure.
TEST_F(CheckTest, AnUnreachableOrStalledFeedIsANetworkErrorAndClearsBusy) {
    // A port that was just free: nothing listens there.
    int probe = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // Port 0 lets the system pick a free port; getsockname reads it back before the socket is
    // closed.
    ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length), 0);
    ::close(probe);
    std::string closed = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/feed.json";

    server.set("/stall.json", {200, "", "application/json", false, true});
    auto settings = options();
    // A one-second stall limit, so the stalled feed fails quickly.
    settings.http.stall_time = 1s;
    start(UpdateConfig{closed, any_key_line, true}, settings);
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto outcome = check();
        EXPECT_TRUE(error_text(outcome).starts_with("network: could not fetch the release manifest: "))
            << error_text(outcome);
        EXPECT_FALSE(updates->busy());
    }
    // The page command rejects with the same network error.
    auto rejected = rejection_of(app->invoke("main", "vm_updates_check"));
    EXPECT_TRUE(rejected.starts_with("network: ")) << rejected;

    start(config(any_key_line, "/stall.json"), settings);
    auto stalled = check();
    EXPECT_TRUE(error_text(stalled).starts_with("network: could not fetch the release manifest: "))
        << error_text(stalled);
    EXPECT_FALSE(updates->busy());
    // Network failures ask nothing.
    EXPECT_TRUE(shown().empty());
}

TEST_F(CheckTest, BadManifestsAndFeedAnswersAreNetworkErrorsThatAskNothing) {
    auto settings = options();
    // A 4096-byte limit, so the 5002-byte answer below fails while reading.
    settings.http.max_manifest_bytes = 4096;
    start(config(any_key_line), settings);
    struct Case {
        FeedServer::Reply reply;
        std::string error;
    } cases[] = {
        {{200, "not json"}, "network: the release manifest is not JSON"},
        {{200, R"({"version":"0.5.0","platforms":{}})"},
         "network: the release manifest has no package for " + platform_key()},
        {{200, R"({"version":"five","platforms":{}})"},
         "network: the release manifest's version \"five\" is not a semantic version"},
        {{500, "oops"}, "network: the update feed answered with status 500"},
        {{404, ""}, "network: the update feed answered with status 404"},
        {{200, std::string(5000, ' ') + "{}"},
         "network: could not fetch the release manifest: the answer is larger than 4096 bytes"},
    };
    // Bad status codes, bad manifests and oversized answers all carry the "network: " prefix and
    // leave busy cleared.
    for (const auto& c : cases) {
        server.set("/feed.json", c.reply);
        EXPECT_EQ(error_text(check()), c.error);
        EXPECT_FALSE(updates->busy());
    }
    EXPECT_TRUE(shown().empty());
    EXPECT_FALSE(fs::exists(record));
}

TEST_F(CheckTest, PackagesThatFailTheirChecksAreNeverRun) {
    REQUIRE_MINISIGN();
    auto key = KeyPair::make(dir / "key");
    auto other = KeyPair::make(dir / "other");
    // Bytes 2 to 9 of the signer's key line: its key id, used to build the impostor key.
    auto signer_id = unbase64(key.line()).substr(2, 8);
    enum class Fault {
        tampered,
        wrong_key,
        wrong_key_id,
        impostor_key,
        missing,
        other_version,
        tool_comment,
        truncated,
        not_base64,
        too_large
    };
    struct Case {
        Fault fault;
        std::string error;
        // downloaded tells whether the package was fetched. Only tampering, a missing package and
        // the size limit fetch it; key, key id, comment and unreadable signature failures end
        // before the download.
        bool downloaded;
    } cases[] = {
        {Fault::tampered, "install: the package does not match its signature", true},
        {Fault::wrong_key, "install: the package was signed with another key (key id ", false},
        {Fault::wrong_key_id, "install: the package was signed with another key (key id ", false},
        {Fault::impostor_key, "install: the signature's trusted comment does not verify with the update key",
         false},
        {Fault::missing, "install: the package server answered with status 404", true},
        {Fault::other_version,
         "install: the signature is not for version 0.5.0 (its trusted comment is \"version "
         "0.4.1\")",
         false},
        {Fault::tool_comment, "install: the signature is not for version 0.5.0", false},
        {Fault::truncated, "install: the package signature cannot be read: the signature is incomplete",
         false},
        {Fault::not_base64,
         "install: the package signature cannot be read: the signature is neither a Minisign signature file "
         "nor "
         "base64",
         false},
        {Fault::too_large, "install: could not download the package: the answer is larger than 64 bytes",
         true},
    };
    for (const auto& c : cases) {
        // An empty comment keeps the tool's own trusted comment, which names no version.
        auto signature = offer(key, "0.5.0",
                               c.fault == Fault::other_version  ? "version 0.4.1"
                               : c.fault == Fault::tool_comment ? ""
                                                                : "version 0.5.0");
        std::string pubkey = key.line();
        auto settings = options();
        auto feed_with = [&](const std::string& sig) {
            server.set("/feed.json", {200, manifest("0.5.0", server.url("/pkg/installer"), sig)});
        };
        switch (c.fault) {
        case Fault::tampered:
            server.set("/pkg/installer",
                       {200, installer_script() + "# tampered\n", "application/octet-stream"});
            break;
        case Fault::wrong_key:
            pubkey = other.line();
            break;
        case Fault::wrong_key_id:
            // The key bytes are kept but the key id is changed.
            pubkey = with_bytes(key.line(), 2, "\x01\x02\x03");
            break;
        case Fault::impostor_key:
            pubkey = with_bytes(other.line(), 2, signer_id);
            break;
        case Fault::missing:
            server.set("/pkg/installer", {404, "gone", "text/plain"});
            break;
        case Fault::truncated:
            // Keeps only the first two lines of the signature file.
            feed_with(signature.substr(0, signature.find('\n', signature.find('\n') + 1) + 1));
            break;
        case Fault::not_base64:
            feed_with("this is %% not a signature");
            break;
        case Fault::too_large:
            // The script is longer than 64 bytes, so the download exceeds the limit.
            settings.http.max_package_bytes = 64;
            break;
        default:
            break;
        }
        // A fresh app per case, with the answer queued as true so every refusal happens after
        // acceptance.
        start(config(pubkey), settings);
        auto before = server.count("/pkg/installer");
        app->headless_dialogs().queue_message_answer(true);
        auto outcome = check();
        EXPECT_TRUE(error_text(outcome).starts_with(c.error)) << error_text(outcome);
        // The count before the check is subtracted, so the downloads of earlier cases do not
        // count.
        EXPECT_EQ(server.count("/pkg/installer") - before, c.downloaded ? 1u : 0u) << c.error;
        EXPECT_FALSE(updates->busy());
        EXPECT_EQ(exits, 0);
        EXPECT_TRUE(app->plugin<SingleInstance>()->listening());
        // Whatever was downloaded is removed again, and the shell stays running and listening.
        EXPECT_TRUE(download_folder_empty()) << c.error;
        app.reset();
    }
    EXPECT_FALSE(fs::exists(record));
}

TEST_F(CheckTest, OffBusyBadAddressAndSetUpFailuresEndBeforeTheFeedIsAsked) {
    // No config means the check is off, for the direct call and the page command alike.
    start(std::nullopt);
    EXPECT_EQ(check(), CheckOutcome(CheckEnd::off));
    EXPECT_EQ(json_of(app->invoke("main", "vm_updates_check")), Json("off"));
    EXPECT_FALSE(updates->busy());

    start(config(any_key_line));
    // Taking the busy flag by hand makes the check end as busy without clearing it.
    ASSERT_TRUE(updates->try_begin_check());
    EXPECT_EQ(check(), CheckOutcome(CheckEnd::busy));
    EXPECT_TRUE(updates->busy());

    // With allow_http off, the loopback http address is refused before any request.
    auto https_only = options();
    https_only.http.allow_http = false;
    struct Case {
        UpdateConfig config;
        UpdaterOptions options;
        std::string error;
    } cases[] = {
        {{"https://", any_key_line, true}, options(), "bad feed address"},
        {{"https://feed.example/a b", any_key_line, true}, options(), "bad feed address"},
        {{"https://feed.example/", "not a key", true},
         options(),
         "the update key is not a Minisign public key"},
        {{server.url("/feed.json"), any_key_line, true},
         https_only,
         "the update feed address must use https"},
    };
    for (const auto& c : cases) {
        start(c.config, c.options);
        // Each bad setup is tried twice so a failure is seen to clear busy; the page command
        // rejects with the same text.
        for (int attempt = 0; attempt < 2; ++attempt) {
            EXPECT_EQ(error_text(check()), c.error);
            EXPECT_FALSE(updates->busy());
        }
        EXPECT_EQ(rejection_of(app->invoke("main", "vm_updates_check")), c.error);
    }
    // None of these ends ever reached the feed.
    EXPECT_TRUE(server.targets().empty());
    EXPECT_TRUE(shown().empty());
}

TEST_F(CheckTest, TheBackgroundCheckAsksTheSameQuestionAndDropsItsOutcome) {
    REQUIRE_MINISIGN();
    auto key = KeyPair::make(dir / "key");
    offer(key, "0.5.0", "version 0.5.0");
    start(config(key.line()));
    // The background check shows the same question; with no answer queued it ends declined and
    // busy is cleared.
    background_update_check(*app, 1ms);
    ASSERT_EQ(shown().size(), 1u);
    EXPECT_EQ(shown().front().title, "Update available");
    EXPECT_FALSE(updates->busy());

    // With nothing newer the background check shows no message, yet the feed is asked a second
    // time.
    server.set("/feed.json", {204, ""});
    background_update_check(*app, 0ns);
    EXPECT_EQ(shown().size(), 1u);
    EXPECT_EQ(server.count("/feed.json"), 2u);
}

TEST_F(CheckTest, ThePageCheckResolvesWithResultsAndRejectsWithErrors) {
    server.set("/feed.json", {204, ""});
    start(config(any_key_line));
    // The page command resolves with the outcome's name, here "current", and rejects with the
    // error text.
    EXPECT_EQ(json_of(app->invoke("main", "vm_updates_check")), Json("current"));
    server.set("/feed.json", {200, "[1]"});
    EXPECT_EQ(rejection_of(app->invoke("main", "vm_updates_check")),
              "network: the release manifest is not a JSON object");
}
