// The libsecret credential store against a real Secret Service. Run inside a private session bus
// (dbus-run-session): the program starts its own unlocked gnome-keyring in a temporary HOME, so no
// person's keyring is touched, and checks the "no credential store" path in a child process whose
// session bus address points nowhere.

#include "platform/gtk/secret_store.hpp"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

using namespace velmara;
namespace fs = std::filesystem;

namespace {

constexpr const char* service = "app.velmara.desktop.test";
constexpr const char* host = "velmara.app";

fs::path g_home;
pid_t g_keyring = -1;

// Asks the bus daemon whether any connection owns the Secret Service name. A missing bus, a failed
// call or the 2000 ms call timeout all count as not owned, so the polling loop in start_keyring
// simply tries again.
bool secrets_owned() {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) {
        g_clear_error(&error);
        return false;
    }
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
        g_variant_new("(s)", "org.freedesktop.secrets"), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000,
        nullptr, &error);
    g_object_unref(bus);
    if (!reply) {
        g_clear_error(&error);
        return false;
    }
    gboolean owned = FALSE;
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
    return owned;
}

// gnome-keyring-daemon reads the login keyring's password from its standard input, creates that
// keyring unlocked and serves it on the session bus.
bool start_keyring() {
    // mkdtemp replaces the trailing XXXXXX in place with a unique name and creates the directory,
    // so pattern.data() must be writable. HOME and the runtime directory both live under it, and
    // stop_keyring deletes the whole tree.
    std::string pattern = (fs::temp_directory_path() / "velmara-secret-XXXXXX").string();
    if (!::mkdtemp(pattern.data()))
        return false;
    g_home = pattern;
    // The runtime directory is made private (0700) as the XDG base directory rules require.
    // XDG_DATA_HOME is dropped so the data directory falls back to one under the temporary HOME.
    fs::path runtime = g_home / "run";
    fs::create_directories(runtime);
    ::chmod(runtime.c_str(), 0700);
    ::setenv("HOME", g_home.c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    ::unsetenv("XDG_DATA_HOME");

    // The daemon's standard input is the read end of this pipe. The child closes its copy of the
    // write end, so once the parent closes its own, the daemon sees end of input right after the
    // password.
    int input[2];
    if (::pipe(input) != 0)
        return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
    posix_spawn_file_actions_addclose(&actions, input[1]);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    std::vector<char*> args = {const_cast<char*>("gnome-keyring-daemon"), const_cast<char*>("--foreground"),
                               const_cast<char*>("--unlock"), const_cast<char*>("--components=secrets"),
                               nullptr};
    // posix_spawnp searches PATH and passes environ, so the daemon inherits the HOME and
    // XDG_RUNTIME_DIR set above and the private session bus address.
    int spawned = posix_spawnp(&g_keyring, "gnome-keyring-daemon", &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(input[0]);
    // g_keyring is reset to -1 so stop_keyring sends no signal when nothing was spawned.
    if (spawned != 0) {
        ::close(input[1]);
        g_keyring = -1;
        return false;
    }
    // sizeof password - 1 leaves out the array's terminating NUL, so exactly the 12 password
    // characters are written.
    const char password[] = "velmara-test";
    bool written =
        ::write(input[1], password, sizeof password - 1) == static_cast<ssize_t>(sizeof password - 1);
    ::close(input[1]);
    // On a short write or a timeout, g_keyring still holds the spawned pid, and main's call to
    // stop_keyring ends that process.
    if (!written)
        return false;
    // Polls up to 200 times with 50 ms pauses for the daemon to claim the name: about ten seconds
    // of sleeping, plus each call's own time.
    for (int i = 0; i < 200; ++i) {
        if (secrets_owned())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

// waitpid reaps the daemon before its HOME is removed. remove_all takes an error_code, so a failed
// cleanup does not throw.
void stop_keyring() {
    if (g_keyring > 0) {
        ::kill(g_keyring, SIGTERM);
        int status = 0;
        ::waitpid(g_keyring, &status, 0);
    }
    if (!g_home.empty()) {
        std::error_code ec;
        fs::remove_all(g_home, ec);
    }
}

// The child's side of the no-bus case: every call must fail, and storing with the fixed text.
int run_without_bus() {
    auto store = gtk::make_secret_service_store();
    auto stored = store->store(service, host, "vmu_token");
    auto read = store->read(service, host);
    auto removed = store->remove(service, host);
    bool ok = !stored && stored.error().text() == "no credential store" && !read && !removed;
    // Reports on stderr which of the three checks went wrong, since the parent sees only the exit
    // status.
    if (!ok)
        std::fprintf(stderr, "store: %s; read failed: %d; remove failed: %d\n",
                     stored ? "stored" : stored.error().text().c_str(), !read, !removed);
    return ok ? 0 : 1;
}

class SecretServiceStoreTest : public ::testing::Test {
  protected:
    // Removes every service and user pair the tests write, ignoring the results, so each test
    // starts from an empty keyring even if an earlier one stopped midway.
    void TearDown() override {
        for (const char* s : {service, "app.velmara.desktop.other"})
            for (const char* u : {host, "127.0.0.1:8080"})
                (void)store->remove(s, u);
    }

    // Each test gets a new store object, but all of them talk to the one gnome-keyring started in
    // main.
    std::shared_ptr<CredentialStore> store = gtk::make_secret_service_store();
};

TEST_F(SecretServiceStoreTest, StoresReadsReplacesAndRemovesOneSecret) {
    // Reading an entry that was never stored succeeds with an empty optional rather than failing.
    auto nothing = store->read(service, host);
    ASSERT_TRUE(nothing) << nothing.error().text();
    EXPECT_FALSE(nothing->has_value());

    ASSERT_TRUE(store->store(service, host, "vmu_first"));
    auto first = store->read(service, host);
    ASSERT_TRUE(first) << first.error().text();
    EXPECT_EQ(first->value_or(""), "vmu_first");

    // Storing again under the same service and user replaces the secret. This one carries two
    // bytes above 126 that must come back unchanged.
    ASSERT_TRUE(store->store(service, host, "vmu_second \xC3\xA9"));
    auto second = store->read(service, host);
    ASSERT_TRUE(second) << second.error().text();
    EXPECT_EQ(second->value_or(""), "vmu_second \xC3\xA9");

    ASSERT_TRUE(store->remove(service, host));
    auto gone = store->read(service, host);
    ASSERT_TRUE(gone) << gone.error().text();
    EXPECT_FALSE(gone->has_value());
    // Removing an entry that is already gone still succeeds, which TearDown relies on.
    EXPECT_TRUE(store->remove(service, host)) << "removing nothing is no failure";
}

// Each of the three entries differs from another only in the service or only in the user, so a
// store keyed on just one of them would overwrite an entry here.
TEST_F(SecretServiceStoreTest, EntriesAreKeptApartByServiceAndUser) {
    ASSERT_TRUE(store->store(service, host, "vmu_a"));
    ASSERT_TRUE(store->store("app.velmara.desktop.other", host, "vmu_b"));
    ASSERT_TRUE(store->store(service, "127.0.0.1:8080", "vmu_c"));
    EXPECT_EQ(store->read(service, host)->value_or(""), "vmu_a");
    EXPECT_EQ(store->read("app.velmara.desktop.other", host)->value_or(""), "vmu_b");
    EXPECT_EQ(store->read(service, "127.0.0.1:8080")->value_or(""), "vmu_c");
    ASSERT_TRUE(store->remove(service, host));
    EXPECT_EQ(store->read("app.velmara.desktop.other", host)->value_or(""), "vmu_b");
}

TEST_F(SecretServiceStoreTest, RefusesSecretsThatAreNotText) {
    // The second string is built with an explicit length of 7 so its embedded NUL byte is kept.
    for (std::string bad : {std::string("vmu_\xff"), std::string("vmu_a\0b", 7)}) {
        auto stored = store->store(service, host, bad);
        ASSERT_FALSE(stored);
        EXPECT_EQ(stored.error().text(), "the secret is not UTF-8 text");
    }
    // A refused store writes nothing, so the entry is still absent.
    EXPECT_FALSE(store->read(service, host)->has_value());
}

TEST(SecretServiceWithoutBus, EveryCallFailsAndStoringSaysNoCredentialStore) {
    // Copies the environment without the bus address and DISPLAY, then points the bus address at a
    // path under the temporary HOME that is never created.
    std::vector<std::string> env;
    for (char** entry = environ; *entry; ++entry) {
        std::string item = *entry;
        if (item.rfind("DBUS_SESSION_BUS_ADDRESS=", 0) == 0 || item.rfind("DISPLAY=", 0) == 0)
            continue;
        env.push_back(item);
    }
    env.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=" + (g_home / "no-such-bus").string());
    std::vector<char*> env_pointers;
    // The pointers refer into env's strings, which stay alive until posix_spawn returns.
    for (auto& item : env)
        env_pointers.push_back(item.data());
    env_pointers.push_back(nullptr);

    // /proc/self/exe names this same binary. The --no-bus argument makes the child run
    // run_without_bus, and its exit code 0 means every check passed.
    std::string self = fs::read_symlink("/proc/self/exe").string();
    std::vector<char*> args = {self.data(), const_cast<char*>("--no-bus"), nullptr};
    pid_t child = -1;
    ASSERT_EQ(posix_spawn(&child, self.c_str(), nullptr, nullptr, args.data(), env_pointers.data()), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

} // namespace

int main(int argc, char** argv) {
    // The child path is taken before InitGoogleTest and before any keyring starts, so the child
    // runs no tests and needs no daemon.
    if (argc > 1 && std::strcmp(argv[1], "--no-bus") == 0)
        return run_without_bus();
    ::testing::InitGoogleTest(&argc, argv);
    if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) {
        std::fprintf(stderr, "run this program inside dbus-run-session\n");
        return 1;
    }
    if (!start_keyring()) {
        std::fprintf(stderr, "gnome-keyring-daemon did not come up on the session bus\n");
        // Removes whatever start_keyring managed to create: a spawned daemon and the temporary
        // directory.
        stop_keyring();
        return 1;
    }
    int result = RUN_ALL_TESTS();
    stop_keyring();
    return result;
}
