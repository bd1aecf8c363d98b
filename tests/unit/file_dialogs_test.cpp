/*
 * Tests the three file-dialog commands end to end on a headless app, whose scripted dialogs record
 * what was shown and answer with queued picks. The fixture routes each command through a small
 * dispatcher that runs it as a task of its own, then reads three things: the answer, the recorded
 * dialog spec, and the shared grant store. Each test queues a pick before calling a command,
 * because the command's dialog takes the next queued pick as the user's choice. The describe
 * helpers turn answers, filters and paths into strings so that expectations can be written as
 * text.
 */
#include "files/file_dialogs.hpp"
#include "platform/headless/headless_app.hpp"

#include <gtest/gtest.h>

using namespace velmara;
namespace fs = std::filesystem;

namespace {

// Turns any answer into one comparable string: "json " with the compact dump, a bare "bytes" for
// binary answers, or "reject " with the refusal text.
std::string describe(const Answer& answer) {
    if (const auto* json = std::get_if<Json>(&answer))
        return "json " + json->dump();
    if (std::holds_alternative<Bytes>(answer))
        return "bytes";
    return "reject " + std::get<Rejection>(answer).text;
}

// Renders filters as a JSON array of [name, extensions] pairs, so a whole filter list is checked
// in one comparison.
std::string describe(const std::vector<FileFilter>& filters) {
    Json list = Json::array();
    for (const auto& filter : filters)
        list.push_back(Json::array({filter.name, filter.extensions}));
    return list.dump();
}

// An empty optional prints as "(none)", which keeps it apart from an empty path.
std::string describe(const std::optional<fs::path>& path) {
    return path ? path->string() : "(none)";
}

// The three commands as the dispatcher starts them: each as a task of its own.
bool dispatch_dialogs(App& app, Invocation& invocation) {
    struct Command {
        std::string_view name;
        void (*body)(App&, Invocation&);
    };
    // Looked up by exact name; the table is static, so it is built once and shared by every
    // fixture.
    static const Command commands[] = {{"vm_open_dialog", run_vm_open_dialog},
                                       {"vm_save_dialog", run_vm_save_dialog},
                                       {"vm_open_folder_dialog", run_vm_open_folder_dialog}};
    for (const auto& command : commands) {
        // An unmatched name leaves the invocation untouched, and the loop moves on to the next
        // entry.
        if (command.name != invocation.command)
            continue;
        // The invocation is moved into shared ownership so that it outlives this handler, which
        // returns before the task has run.
        auto task = std::make_shared<Invocation>(std::move(invocation));
        // The task holds its own reference to the invocation and a copy of the function pointer;
        // only the app is captured by reference.
        app.tasks().spawn([&app, body = command.body, task] { body(app, *task); });
        return true;
    }
    // None of the three names matched, so no task is spawned and the invocation stays with the
    // caller.
    return false;
}

// Paths of a made-up tree: the dialogs never touch the disk.
const fs::path root = "/home/ann";

// Each test gets a fresh app, window and empty grant store, so grants and recorded dialogs never
// carry over between tests.
class FileDialogs : public ::testing::Test {
  protected:
    void SetUp() override {
        AppBuilder builder;
        // Every command reaches the app through dispatch_dialogs, so all three commands run as
        // spawned tasks, not inline.
        builder.invoke_handler(dispatch_dialogs);
        app = std::make_unique<headless::HeadlessApp>(std::move(builder), headless::test_config(), Paths{});
        // The app shares the same Grants object that the tests read, so grants made by a command
        // show up directly in grants->lists().
        app->state().manage(grants);
        WindowSpec spec;
        spec.label = "main";
        spec.url = "velmara://localhost/index.html";
        auto built = app->build_window(std::move(spec));
        // A failed window build stops SetUp here; otherwise window stays empty and the owner
        // checks would be meaningless.
        ASSERT_TRUE(built);
        window = *built;
    }

    headless::HeadlessDialogs& dialogs() { return app->headless_dialogs(); }

    // The dialog options always travel under the key "opts", matching the argument name the
    // commands expect.
    Answer call(const std::string& command, Json opts) {
        return app->invoke("main", command, Json{{"opts", std::move(opts)}});
    }

    // The one dialog the call showed.
    FileDialogSpec shown() {
        auto all = dialogs().shown_file_dialogs();
        // Records a failure when no dialog or more than one was shown, but still returns so the
        // caller's other checks run.
        EXPECT_EQ(all.size(), 1u);
        // With nothing recorded, a default spec is returned rather than reading past an empty
        // vector.
        return all.empty() ? FileDialogSpec{} : all.back();
    }

    // Loaded with no file, so the store starts with no files or folders granted; later equality
    // checks rely on that.
    std::shared_ptr<Grants> grants = load_grants(std::nullopt);
    std::unique_ptr<headless::HeadlessApp> app;
    WindowPtr window;
};

} // namespace

TEST_F(FileDialogs, BuildsTheDialogFromTheOptions) {
    // A queued nullopt plays the user cancelling, which the open command answers with JSON null.
    dialogs().queue_pick(std::nullopt);
    auto opts = Json::parse(R"({
        "filters": [
            {"name": "Text", "extensions": [".txt", "..md", ""]},
            {"name": "Nothing", "extensions": ["", ".", ".."]},
            ["Pictures", ["png", "JPG"]],
            {"name": "None at all", "extensions": []}
        ],
        "title": "Open a plan",
        "defaultPath": "/home/ann/plan.txt",
        "another": 1
    })");
    // The unknown key "another" is ignored rather than refused.
    EXPECT_EQ(describe(call("vm_open_dialog", opts)), "json null");
    auto spec = shown();
    EXPECT_EQ(spec.kind, FileDialogKind::open_file);
    EXPECT_EQ(spec.owner, window);
    // Leading dots are stripped (".txt" to "txt", "..md" to "md"), empty extensions are dropped,
    // and a filter left with no extensions is dropped whole. Case is kept, so "JPG" stays as it
    // is, and the array form ["Pictures", [...]] is read like the object form.
    EXPECT_EQ(describe(spec.filters), R"([["Text",["txt","md"]],["Pictures",["png","JPG"]]])");
    EXPECT_EQ(spec.title, "Open a plan");
    // The open dialog has no use for a suggested file.
    EXPECT_EQ(describe(spec.start_folder), "(none)");
    // The defaultPath "/home/ann/plan.txt" is dropped by the open dialog, so neither a start
    // folder nor a name reaches the spec.
    EXPECT_EQ(spec.suggested_name, std::nullopt);
}

TEST(DialogOpts, ReadsTheObjectAndTheArrayForm) {
    struct Case {
        const char* json;
        DialogOpts expected;
    };
    // The array form is positional: multiple, filters, title, defaultPath. Missing trailing
    // entries and explicit nulls for title or defaultPath mean the same as absent keys, while an
    // empty title is kept as "" and not turned into nullopt.
    const std::vector<Case> cases = {
        {"{}", {}},
        {"[]", {}},
        {R"({"multiple":false,"filters":[],"title":null,"defaultPath":null})", {}},
        {R"({"title":""})", {false, {}, "", std::nullopt}},
        {"[true]", {true, {}, std::nullopt, std::nullopt}},
        {R"([false,[["Text",["txt"]]],"Save","/a/b.txt"])", {false, {{"Text", {"txt"}}}, "Save", "/a/b.txt"}},
        {R"({"defaultPath":"/a/b.txt","filters":[{"extensions":["md"],"name":"Notes"}],"multiple":true})",
         {true, {{"Notes", {"md"}}}, std::nullopt, "/a/b.txt"}},
    };
    for (const auto& c : cases) {
        auto parsed = parse_dialog_opts(Json::parse(c.json));
        ASSERT_TRUE(parsed) << c.json << ": " << parsed.error().text();
        // Compared with == on the whole struct, so any field that differs fails the case.
        EXPECT_TRUE(*parsed == c.expected) << c.json;
    }
}

TEST_F(FileDialogs, RefusesOptionsOfTheWrongShapeWithTheFrameworksTexts) {
    // Every refusal carries the same prefix naming the argument and the command, followed by the
    // parser's own text.
    const std::string open = "reject invalid args `opts` for command `vm_open_dialog`: ";
    struct Case {
        std::string command;
        Payload payload;
        std::string expected;
    };
    auto with = [](const char* opts) { return Json{{"opts", Json::parse(opts)}}; };
    // Null is refused for opts itself, for multiple and for filters, though title and defaultPath
    // accept it. An array longer than four entries is refused by its length, and a filter must
    // have both keys or exactly two entries.
    const std::vector<Case> cases = {
        {"vm_open_dialog", Json::object(), open + "command vm_open_dialog missing required key opts"},
        {"vm_open_dialog", with("null"), open + "invalid type: null, expected struct DialogOpts"},
        {"vm_open_dialog", with(R"("x")"), open + "invalid type: string \"x\", expected struct DialogOpts"},
        {"vm_open_dialog", with("[false,[],null,null,1]"),
         open + "invalid length 5, expected struct DialogOpts with at most 4 elements"},
        {"vm_open_dialog", with(R"({"multiple":null})"), open + "invalid type: null, expected a boolean"},
        {"vm_open_dialog", with(R"({"multiple":"yes"})"),
         open + "invalid type: string \"yes\", expected a boolean"},
        {"vm_open_dialog", with(R"({"filters":{}})"), open + "invalid type: map, expected a sequence"},
        {"vm_open_dialog", with(R"({"filters":null})"), open + "invalid type: null, expected a sequence"},
        {"vm_open_dialog", with(R"({"filters":[5]})"),
         open + "invalid type: integer `5`, expected struct Filter"},
        {"vm_open_dialog", with(R"({"filters":[{"name":"Text"}]})"), open + "missing field `extensions`"},
        {"vm_open_dialog", with(R"({"filters":[{"extensions":[]}]})"), open + "missing field `name`"},
        {"vm_open_dialog", with(R"({"filters":[["Text"]]})"),
         open + "invalid length 1, expected struct Filter with 2 elements"},
        {"vm_open_dialog", with(R"({"filters":[{"name":"Text","extensions":[1]}]})"),
         open + "invalid type: integer `1`, expected a string"},
        {"vm_save_dialog", with(R"({"defaultPath":5})"),
         "reject invalid args `opts` for command `vm_save_dialog`: invalid type: integer `5`, "
         "expected a string"},
        {"vm_open_folder_dialog", with(R"({"title":true})"),
         "reject invalid args `opts` for command `vm_open_folder_dialog`: invalid type: boolean `true`, "
         "expected a string"},
        {"vm_open_folder_dialog", to_bytes("{}"),
         "reject invalid args `opts` for command `vm_open_folder_dialog`: command vm_open_folder_dialog "
         "expected a value for key opts but the IPC call used a bytes payload"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(describe(app->invoke("main", c.command, c.payload)), c.expected);
    // Each refusal happens before any dialog opens, so the recorder stays empty after all of these
    // calls.
    EXPECT_TRUE(dialogs().shown_file_dialogs().empty());
}

TEST_F(FileDialogs, OpenDialogAnswersAnArrayAndGrantsEachPick) {
    const fs::path sheets = root / "Sets" / "Plan.vmsheets";
    struct Case {
        const char* label;
        bool multiple;
        std::optional<DialogPicks> picks;
        FileDialogKind kind;
        std::string expected;
    };
    // multiple picks the kind: false gives open_file and true gives open_files. Picks with no
    // local path are left out of the array, so a lone such pick answers [] while a cancel answers
    // null. A name that is not UTF-8 is answered with U+FFFD in place of the bad byte, and that
    // pick does not appear in the granted file list checked below.
    const std::vector<Case> cases = {
        {"single pick", false, DialogPicks{sheets}, FileDialogKind::open_file,
         R"(json ["/home/ann/Sets/Plan.vmsheets"])"},
        {"several, one without a local path", true, DialogPicks{root / "a.txt", std::nullopt, root / "b.txt"},
         FileDialogKind::open_files, R"(json ["/home/ann/a.txt","/home/ann/b.txt"])"},
        {"single pick without a local path", false, DialogPicks{std::nullopt}, FileDialogKind::open_file,
         "json []"},
        {"cancelled", true, std::nullopt, FileDialogKind::open_files, "json null"},
        {"a name that is not UTF-8", false, DialogPicks{root / "\xff.txt"}, FileDialogKind::open_file,
         R"(json ["/home/ann/�.txt"])"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // The recorder keeps every dialog across the loop, so each case checks that exactly one
        // new entry was added.
        auto before = dialogs().shown_file_dialogs().size();
        dialogs().queue_pick(c.picks);
        EXPECT_EQ(describe(call("vm_open_dialog", Json{{"multiple", c.multiple}})), c.expected);
        auto all = dialogs().shown_file_dialogs();
        ASSERT_EQ(all.size(), before + 1);
        EXPECT_EQ(all.back().kind, c.kind);
    }
    // A sheet set brings its folder with it; the other picks only themselves.
    EXPECT_EQ(grants->lists().files, (std::vector<std::string>{"/home/ann/b.txt", "/home/ann/a.txt",
                                                               "/home/ann/Sets/Plan.vmsheets"}));
    // Only the .vmsheets pick adds its parent folder to the dirs list. The expected file list runs
    // b, a, then the sheet set, the reverse of the order they were picked.
    EXPECT_EQ(grants->lists().dirs, std::vector<std::string>{"/home/ann/Sets"});
    EXPECT_TRUE(is_granted(*grants, root / "Sets" / "other.txt"));
}

TEST_F(FileDialogs, SaveDialogGrantsTheChosenFileOnly) {
    const fs::path sheets = root / "Sets" / "Plan.vmsheets";
    // A .vmsheets file is picked here as well, to show that saving grants no folder even for a
    // sheet set.
    dialogs().queue_pick(DialogPicks{sheets});
    // The save command answers a single JSON string, not an array.
    EXPECT_EQ(describe(call("vm_save_dialog", Json::object())), R"(json "/home/ann/Sets/Plan.vmsheets")");
    EXPECT_EQ(shown().kind, FileDialogKind::save_file);
    EXPECT_EQ(grants->lists(), (GrantList{{"/home/ann/Sets/Plan.vmsheets"}, {}}));

    // A cancel and a pick without a local path both answer null.
    for (const auto& picks :
         {std::optional<DialogPicks>(), std::optional<DialogPicks>(DialogPicks{std::nullopt})}) {
        dialogs().queue_pick(picks);
        EXPECT_EQ(describe(call("vm_save_dialog", Json::object())), "json null");
    }
    // Neither of those two calls added a grant; only the first save's file remains.
    EXPECT_EQ(grants->lists().files.size(), 1u);
}

TEST_F(FileDialogs, SaveDialogStartsOnlyInAGrantedFolderButAlwaysSuggestsTheName) {
    // The granted file makes its own folder a start folder only for that file name; the granted
    // dir covers everything under it.
    grant_file(*grants, root / "Docs" / "report.txt");
    grant_dir(*grants, root / "Work");
    struct Case {
        Json default_path;
        std::optional<fs::path> start_folder;
        std::optional<std::string> suggested_name;
    };
    // A start folder is given only when the target lies under a granted dir or is itself a granted
    // file, so other.txt beside report.txt gets none. A trailing slash makes the last component
    // the name and its parent the folder. The ".." path does not land on a grant, and a relative
    // path keeps its name but has no folder. Empty or null gives neither.
    const std::vector<Case> cases = {
        {"/home/ann/Docs/report.txt", root / "Docs", "report.txt"},
        {"/home/ann/Work/sub/draft.txt", root / "Work" / "sub", "draft.txt"},
        {"/home/ann/Work/sub/", root / "Work", "sub"},
        {"/home/ann/Docs/other.txt", std::nullopt, "other.txt"},
        {"/home/ann/Work/../Docs/report.txt", std::nullopt, "report.txt"},
        {"report.txt", std::nullopt, "report.txt"},
        {"", std::nullopt, std::nullopt},
        {nullptr, std::nullopt, std::nullopt},
        // The dialog would cut the text at the NUL: neither a folder nor a name comes of it.
        {std::string("/home/ann/Work/sub\0/draft.txt", 29), std::nullopt, std::nullopt},
        {std::string("/home/ann/Work/draft.txt\0.exe", 29), std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.default_path.dump());
        auto before = dialogs().shown_file_dialogs().size();
        // No pick is queued, so each save answers null; only the recorded spec matters here.
        EXPECT_EQ(describe(call("vm_save_dialog", Json{{"defaultPath", c.default_path}})), "json null");
        auto all = dialogs().shown_file_dialogs();
        ASSERT_EQ(all.size(), before + 1);
        // Compared through describe so that an empty optional and a path print the same way on
        // failure.
        EXPECT_EQ(describe(all.back().start_folder), describe(c.start_folder));
        EXPECT_EQ(all.back().suggested_name, c.suggested_name);
    }
}

TEST_F(FileDialogs, FolderDialogGrantsTheFolderAndEverythingInIt) {
    dialogs().queue_pick(DialogPicks{root / "Projects"});
    // The array form [true] sets multiple, yet the folder dialog still shows pick_folder and
    // answers one string.
    EXPECT_EQ(describe(call("vm_open_folder_dialog", Json::array({true}))), R"(json "/home/ann/Projects")");
    EXPECT_EQ(shown().kind, FileDialogKind::pick_folder);
    // The folder goes to the dirs list only, and it covers files at any depth below it.
    EXPECT_EQ(grants->lists(), (GrantList{{}, {"/home/ann/Projects"}}));
    EXPECT_TRUE(is_granted(*grants, root / "Projects" / "deep" / "x.txt"));

    dialogs().queue_pick(std::nullopt);
    EXPECT_EQ(describe(call("vm_open_folder_dialog", Json::object())), "json null");
    // A cancelled folder dialog grants nothing, so the one folder from before is all that is
    // listed.
    EXPECT_EQ(grants->lists().dirs.size(), 1u);
}
