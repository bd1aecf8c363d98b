/*
 * Tests the update settings: which feed configurations are accepted, how a stored automatic-update
 * choice is read from updates.json in a data folder, how the auto rule combines an accepted feed
 * with that choice, and the two page commands vm_updates_status and vm_updates_set_auto. Most
 * tests build an Updates through make_updates from a feed and a data folder, then read config(),
 * choice() and prefs_file(), or drive it through SettingsApp, which puts the Updates into managed
 * state and routes page calls to the command runners. A written choice lands in the data folder's
 * updates.json, so tests work in a TempDir and reread the file or build a fresh Updates to see
 * what the next start would load.
 */
#include "support.hpp"
#include "updates/updates.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

using namespace velmara;
using namespace velmara::testing;

namespace {

// Used as the default pubkey of feed(), so cases that only care about the address or the automatic
// flag still carry a non-blank key.
const std::string key_line = "RWSOSB4f7WQPGXPpDSq1MLtzIngMS/pUkejBlS2VECtpXMBL6cFqwfMe";

// Arguments follow UpdateConfig's field order: endpoint, pubkey, automatic. automatic defaults to
// false, so only cases that pass true ask for automatic updates.
UpdateConfig feed(std::string endpoint, std::string pubkey = key_line, bool automatic = false) {
    return UpdateConfig{std::move(endpoint), std::move(pubkey), automatic};
}

// A headless application whose only state is the given Updates and whose page calls reach the two
// settings commands, with a main window to call from.
struct SettingsApp {
    // Held by pointer so it can be created only after the builder has been filled in by the
    // constructor.
    std::unique_ptr<headless::HeadlessApp> app;

    // The handler claims only the two settings commands and returns false for any other, which
    // leaves that command unhandled. Setup manages the given Updates before building the window
    // labelled main, so a command invoked from main finds it in state.
    explicit SettingsApp(std::shared_ptr<Updates> updates) {
        AppBuilder builder;
        builder.invoke_handler([](App& app, Invocation& invocation) {
            // Each settings command runs synchronously inside the handler, so call() returns with
            // the command's answer already settled.
            if (invocation.command == "vm_updates_status")
                run_vm_updates_status(app, invocation);
            else if (invocation.command == "vm_updates_set_auto")
                run_vm_updates_set_auto(app, invocation);
            else
                return false;
            return true;
        });
        builder.setup([updates](App& app) -> Status {
            app.state().manage(updates);
            WindowSpec spec;
            spec.label = "main";
            spec.url = "velmara://localhost/index.html";
            auto built = app.build_window(std::move(spec));
            // A failed window build ends setup with its error; start() then fails and the
            // constructor aborts the process, since a constructor cannot report a test failure.
            if (!built)
                return std::move(built).take_error();
            return {};
        });
        // start() runs the setup above; it must succeed before any call(), because call() invokes
        // from the window that setup builds.
        app = std::make_unique<headless::HeadlessApp>(std::move(builder), headless::test_config(), Paths{});
        if (!app->start())
            std::abort();
    }

    // Calls a command as the page in window main would. An omitted payload is an empty JSON
    // object.
    Answer call(std::string command, Payload payload = Json::object()) {
        return app->invoke("main", std::move(command), std::move(payload));
    }
};

} // namespace

TEST(UpdateSettings, AcceptanceNeedsAnHttpsPrefixAndANonBlankKeyAndKeepsBothAsWritten) {
    struct Case {
        const char* endpoint;
        const char* pubkey;
        bool accepted;
    } cases[] = {
        {"https://feed.example/strandel.json", "RWSkey", true},
        {"https://", "RWSkey", true},
        {"https://feed.example/", " \tRWSkey\u00a0 ", true},
        {"http://feed.example/", "RWSkey", false},
        {"HTTPS://feed.example/", "RWSkey", false},
        {"Https://feed.example/", "RWSkey", false},
        {" https://feed.example/", "RWSkey", false},
        {"https:/", "RWSkey", false},
        {"", "RWSkey", false},
        {"https://feed.example/", "", false},
        {"https://feed.example/", " \t\n\r\v\f", false},
        {"https://feed.example/", "\u00a0 \u00a0\u3000\u2028\u202f", false},
    };
    // Every case passes automatic = true, so the comparison below also checks that the flag
    // survives acceptance.
    for (const auto& c : cases) {
        auto accepted = accept_update_config(feed(c.endpoint, c.pubkey, true));
        // ASSERT stops at the first wrong case instead of reporting every later comparison as
        // well.
        ASSERT_EQ(accepted.has_value(), c.accepted) << c.endpoint << " / " << c.pubkey;
        if (accepted) {
            EXPECT_EQ(*accepted, feed(c.endpoint, c.pubkey, true));
        }
    }
    // No updates section at all is refused just like an invalid one.
    EXPECT_FALSE(accept_update_config(std::nullopt));
    // An empty "updates" object reads as the default record, whose address is empty.
    EXPECT_FALSE(accept_update_config(UpdateConfig{}));
}

// A choice comes only from an object whose single "auto" key holds a boolean (other keys are
// ignored) or from a one-element array holding a boolean. Space, tab, CR and LF around the value
// are allowed; a vertical tab or a UTF-8 byte-order mark is not. Null, strings, numbers, nested
// arrays, a repeated "auto" key or any trailing text give no choice.
TEST(UpdateSettings, PrefsFileFormsGiveAChoiceOnlyWhenWellFormed) {
    struct Case {
        const char* text;
        std::optional<bool> choice;
    } cases[] = {
        {R"({"auto":true})", true},
        {R"({"auto":false})", false},
        {" \t\r\n{\"auto\":true}\n ", true},
        {R"({"auto":false,"x":[1,{"y":2}],"z":"s","n":null})", false},
        {"[true]", true},
        {"[false]", false},
        {"[]", std::nullopt},
        {"[null]", std::nullopt},
        {"[true,false]", std::nullopt},
        {R"({"auto":null})", std::nullopt},
        {R"({})", std::nullopt},
        {R"({"other":true})", std::nullopt},
        {R"({"auto":"true"})", std::nullopt},
        {R"({"auto":1})", std::nullopt},
        {R"({"auto":[true]})", std::nullopt},
        {R"({"auto":true,"auto":true})", std::nullopt},
        {R"({"auto":true} x)", std::nullopt},
        {R"({"auto":true}{})", std::nullopt},
        {"\xEF\xBB\xBF{\"auto\":true}", std::nullopt},
        {"\v{\"auto\":true}", std::nullopt},
        {"", std::nullopt},
        {"true", std::nullopt},
        {"null", std::nullopt},
        {R"({"auto":tru})", std::nullopt},
    };
    // The result is an optional: true or false for a readable choice, nullopt otherwise, never an
    // error.
    for (const auto& c : cases)
        EXPECT_EQ(parse_update_prefs(c.text), c.choice) << c.text;
}

// The data folder argument decides only where updates.json is looked for; reading it does not
// depend on whether the feed was accepted.
TEST(UpdateSettings, ThePrefsFileIsReadFromTheDataFolderWhetherOrNotTheFeedWasAccepted) {
    TempDir dir("updates");
    write_text(dir / "data" / "updates.json", R"({"auto":true})");

    // The http address is refused, so config() is empty, yet the stored true is still loaded.
    auto refused = make_updates(feed("http://feed.example/"), dir / "data");
    EXPECT_FALSE(refused->config());
    EXPECT_EQ(refused->choice(), true);
    // prefs_file() is the data folder joined with "updates.json".
    EXPECT_EQ(refused->prefs_file(), dir / "data" / "updates.json");

    auto without_feed = make_updates(std::nullopt, dir / "data");
    EXPECT_EQ(without_feed->choice(), true);

    // A missing folder still yields a prefs_file() path; only the choice is absent.
    auto missing_folder = make_updates(feed("https://feed.example/"), dir / "nowhere");
    EXPECT_EQ(missing_folder->choice(), std::nullopt);
    EXPECT_EQ(missing_folder->prefs_file(), dir / "nowhere" / "updates.json");

    // Without a data folder there is no prefs file path at all.
    auto no_data_folder = make_updates(feed("https://feed.example/"), std::nullopt);
    EXPECT_EQ(no_data_folder->choice(), std::nullopt);
    EXPECT_FALSE(no_data_folder->prefs_file());

    // A folder where the file should be cannot be read: no choice.
    std::filesystem::create_directories(dir / "odd" / "updates.json");
    EXPECT_EQ(make_updates(feed("https://feed.example/"), dir / "odd")->choice(), std::nullopt);
}

// The table gives the rule: with no accepted config the result is always false; with one, a stored
// choice wins, and only when there is none does the config's automatic flag decide. For example
// automatic = false with stored true gives true, while automatic = true with stored false gives
// false.
TEST(UpdateSettings, TheAutoRuleNeedsAFeedAndPrefersTheStoredChoice) {
    struct Case {
        std::optional<UpdateConfig> config;
        std::optional<bool> choice;
        bool enabled;
    } cases[] = {
        {std::nullopt, true, false},
        {std::nullopt, std::nullopt, false},
        {feed("https://f/", key_line, true), std::nullopt, true},
        {feed("https://f/", key_line, true), false, false},
        {feed("https://f/", key_line, true), true, true},
        {feed("https://f/", key_line, false), true, true},
        {feed("https://f/", key_line, false), std::nullopt, false},
        {feed("https://f/", key_line, false), false, false},
    };
    for (const auto& c : cases) {
        // Built directly with no data folder, so the choice comes only from the third argument.
        Updates updates(c.config, std::nullopt, c.choice);
        // value_or(2) prints 2 when no choice is stored, keeping that case apart from 0 and 1 in
        // the failure message.
        EXPECT_EQ(auto_updates_enabled(updates), c.enabled)
            << c.config.has_value() << " " << c.choice.value_or(2);
        // The status JSON has "available" exactly when a config was accepted and "auto" equal to
        // auto_updates_enabled, in that key order.
        EXPECT_EQ(vm_updates_status(updates).dump(), std::string(R"({"available":)") +
                                                         (c.config ? "true" : "false") + R"(,"auto":)" +
                                                         (c.enabled ? "true" : "false") + "}");
    }
}

TEST(UpdateSettings, SetAutoWritesExactlyTheChoiceAndItOutlivesARestart) {
    TempDir dir("updates");
    // The data folder and its parent do not exist yet, so the write below must create the missing
    // folders.
    auto data = dir / "deep" / "data";
    auto config = feed("https://feed.example/", key_line, true);
    {
        SettingsApp shell(make_updates(config, data));
        // No file exists yet, so auto comes from the config's automatic = true.
        EXPECT_EQ(json_of(shell.call("vm_updates_status")).dump(), R"({"available":true,"auto":true})");
        EXPECT_EQ(json_of(shell.call("vm_updates_set_auto", Json{{"on", false}})).dump(),
                  R"({"available":true,"auto":false})");
        // The file holds only the choice, written compactly with no trailing newline.
        EXPECT_EQ(read_text(data / "updates.json"), R"({"auto":false})");
        struct stat info {};
        ASSERT_EQ(::stat((data / "updates.json").c_str(), &info), 0);
        // Only the owner may read or write the choice file (mode 0600).
        EXPECT_EQ(info.st_mode & 0777, 0600u);
        EXPECT_EQ(json_of(shell.call("vm_updates_status")).dump(), R"({"available":true,"auto":false})");
    }
    // shell.json still says true; the stored choice wins at the next start.
    auto restarted = make_updates(config, data);
    EXPECT_FALSE(auto_updates_enabled(*restarted));

    // Called directly rather than through the app; the function writes the file just as the page
    // command does.
    vm_updates_set_auto(*restarted, true);
    EXPECT_EQ(read_text(data / "updates.json"), R"({"auto":true})");
    EXPECT_TRUE(auto_updates_enabled(*make_updates(config, data)));
}

// The http feed is refused, yet the choice is still stored in memory and written; the answer
// reports auto false because auto needs an accepted feed.
TEST(UpdateSettings, SetAutoWithoutAFeedStoresAndWritesButAnswersOff) {
    TempDir dir("updates");
    SettingsApp shell(make_updates(feed("http://feed.example/", key_line, true), dir / "data"));
    EXPECT_EQ(json_of(shell.call("vm_updates_set_auto", Json{{"on", true}})).dump(),
              R"({"available":false,"auto":false})");
    EXPECT_EQ(read_text(dir / "data" / "updates.json"), R"({"auto":true})");
    EXPECT_EQ(shell.app->state().get<Updates>().choice(), true);
}

// Both cases leave the file unwritable: no data folder, or a data folder under a regular file so
// it cannot be created. The answer and choice() still follow the new value, so the choice lasts
// until the process ends.
TEST(UpdateSettings, SetAutoKeepsTheChoiceInMemoryWhenTheFileCannotBeWritten) {
    TempDir dir("updates");
    write_text(dir / "blocker", "a file where a folder should be");
    struct Case {
        std::optional<std::filesystem::path> data_dir;
    } cases[] = {{std::nullopt}, {dir / "blocker" / "data"}};
    for (const auto& c : cases) {
        auto updates = make_updates(feed("https://feed.example/"), c.data_dir);
        EXPECT_EQ(vm_updates_set_auto(*updates, true).dump(), R"({"available":true,"auto":true})");
        EXPECT_EQ(updates->choice(), true);
        EXPECT_EQ(vm_updates_set_auto(*updates, false).dump(), R"({"available":true,"auto":false})");
    }
    // The failed write leaves nothing at the blocked path.
    EXPECT_FALSE(std::filesystem::exists(dir / "blocker" / "data"));
}

// A missing key, a string instead of a boolean and a bytes payload are each refused with their own
// message, quoted here in full.
TEST(UpdateSettings, SetAutoRefusesAMissingOrMistypedArgumentAndChangesNothing) {
    TempDir dir("updates");
    SettingsApp shell(make_updates(feed("https://feed.example/", key_line, true), dir / "data"));
    EXPECT_EQ(
        rejection_of(shell.call("vm_updates_set_auto", Json::object())),
        "invalid args `on` for command `vm_updates_set_auto`: command vm_updates_set_auto missing required "
        "key on");
    EXPECT_EQ(
        rejection_of(shell.call("vm_updates_set_auto", Json{{"on", "false"}})),
        "invalid args `on` for command `vm_updates_set_auto`: invalid type: string \"false\", expected a "
        "boolean");
    EXPECT_EQ(
        rejection_of(shell.call("vm_updates_set_auto", Bytes{1})),
        "invalid args `on` for command `vm_updates_set_auto`: command vm_updates_set_auto expected a value "
        "for key on but the IPC call used a bytes payload");
    // None of the refused calls wrote a file or set a choice, so status still takes auto from the
    // config's automatic = true.
    EXPECT_FALSE(std::filesystem::exists(dir / "data" / "updates.json"));
    EXPECT_EQ(shell.app->state().get<Updates>().choice(), std::nullopt);
    EXPECT_EQ(json_of(shell.call("vm_updates_status")).dump(), R"({"available":true,"auto":true})");
}

// ShellHarness starts the whole shell from the given shell.json text; the stored choice is written
// before start so setup loads it. An "updates" array in field order is accepted as a feed, and its
// stored false then wins over its true.
TEST(UpdateSettings, ShellJsonWithoutAnAcceptedFeedTurnsUpdatesOffWhateverIsStored) {
    // Automatic updates end up off in every case, so setup starts no background check.
    struct Case {
        const char* shell_json;
        const char* stored;
        const char* status;
    } cases[] = {
        {R"({"app":"x"})", R"({"auto":true})", R"({"available":false,"auto":false})"},
        {R"({"app":"x","updates":null})", R"({"auto":true})", R"({"available":false,"auto":false})"},
        {R"({"app":"x","updates":{}})", R"({"auto":true})", R"({"available":false,"auto":false})"},
        {R"({"app":"x","updates":{"endpoint":"http://feed.example/","pubkey":"RWSkey","auto":true}})",
         R"({"auto":true})", R"({"available":false,"auto":false})"},
        {R"({"app":"x","updates":{"endpoint":"https://feed.example/","pubkey":" \u00a0 ","auto":true}})",
         R"({"auto":true})", R"({"available":false,"auto":false})"},
        {R"({"app":"x","updates":["https://feed.example/","RWSkey",true]})", R"({"auto":false})",
         R"({"available":true,"auto":false})"},
    };
    for (const auto& c : cases) {
        // A fresh harness per case, so nothing stored by one case reaches the next.
        ShellHarness shell;
        shell.shell_json(c.shell_json);
        write_text(shell.dir / "data" / "updates.json", c.stored);
        ASSERT_TRUE(shell.start());
        EXPECT_EQ(vm_updates_status(shell.app->state().get<Updates>()).dump(), c.status) << c.shell_json;
    }
}
