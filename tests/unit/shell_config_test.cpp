/*
 * Checks the shell configuration: parse_shell_config turning a JSON text into a ShellConfig or
 * refusing it, sign_in_on and the flags script derived from a config, shell_config_path choosing
 * shell.json in an application folder's parent, and load_shell_config reading that file and
 * falling back to a default ShellConfig on a fault. Parse cases are tables of input and expected
 * optional result run through expect_cases, where an empty optional means the whole text is
 * refused. Load tests build real folder trees in a temporary folder, and some change the process's
 * working folder, which WorkingFolder puts back on scope exit.
 */
#include "shell/shell_config.hpp"
#include "support.hpp"

#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace velmara;
namespace fs = std::filesystem;

namespace {

using velmara::testing::TempDir;

// Changes the working folder for one test and puts the old one back.
class WorkingFolder {
  public:
    // The previous folder is captured in the initializer, before the change, so the destructor has
    // it to return to.
    explicit WorkingFolder(const fs::path& folder) : m_previous(fs::current_path()) {
        fs::current_path(folder);
    }
    WorkingFolder(const WorkingFolder&) = delete;
    WorkingFolder& operator=(const WorkingFolder&) = delete;
    ~WorkingFolder() {
        std::error_code ec;
        // The error_code overload keeps the destructor from throwing; if the old folder has gone,
        // the working folder stays where it is.
        fs::current_path(m_previous, ec);
    }

  private:
    fs::path m_previous;
};

using velmara::testing::write_text;

// Builds a default ShellConfig whose only set field is name, the expected result of most cases
// that read just a name.
ShellConfig named(std::string name) {
    ShellConfig cfg;
    cfg.name = std::move(name);
    return cfg;
}

// One parse case: label is printed on failure, and an empty expected means parse_shell_config must
// refuse the input as a whole.
struct ParseCase {
    std::string_view label;
    std::string input;
    std::optional<ShellConfig> expected;
};

void expect_cases(const std::vector<ParseCase>& cases) {
    for (const auto& c : cases) {
        auto got = parse_shell_config(c.input);
        // Comparing the optionals checks both whether a result came back and, when it did, every
        // field of it.
        EXPECT_EQ(got, c.expected) << c.label << ": " << c.input;
    }
}

} // namespace

TEST(ShellConfigParse, ReadsTheObjectFormByExactDecodedNames) {
    ShellConfig full;
    full.app = "notes";
    full.name = "Notes";
    full.version = "1.2.3";
    full.headers = {{"X-A", "1"}};
    full.suite = true;
    full.account = false;
    // UpdateConfig takes endpoint, pubkey and auto in that order, the same order the array form of
    // updates uses.
    full.updates = UpdateConfig{"https://feed", "KEY", true};

    ShellConfig account_off;
    account_off.account = false;
    ShellConfig account_on;
    account_on.account = true;
    ShellConfig updates_default;
    // An empty updates object yields a present UpdateConfig with default fields, which is not the
    // same as leaving updates out.
    updates_default.updates = UpdateConfig{};
    ShellConfig suite_only;
    suite_only.suite = true;

    // Rules the table pins down: member names match only exactly after escapes are decoded, with
    // case and blanks counting. Unknown members are skipped whatever they hold, even when
    // repeated. A known member given twice refuses the text, even with equal values or one null.
    // Null stands for absent only for account and updates. A value of the wrong type refuses the
    // whole text, even after valid fields.
    expect_cases({
        {"empty object", "{}", ShellConfig{}},
        {"every field",
         R"({"app":"notes","name":"Notes","version":"1.2.3","headers":{"X-A":"1"},"suite":true,)"
         R"("account":false,"updates":{"endpoint":"https://feed","pubkey":"KEY","auto":true}})",
         full},
        {"only account false", R"({"account":false})", account_off},
        {"account true", R"({"account":true})", account_on},
        {"account null", R"({"account":null})", ShellConfig{}},
        {"updates null keeps the rest", R"({"updates":null,"name":"N"})", named("N")},
        {"empty updates object", R"({"updates":{}})", updates_default},
        {"escaped member name", R"({"\u006eame":"N"})", named("N")},
        {"escaped value", R"({"name":"a\u00e9\n"})", named("a\xC3\xA9\n")},
        {"blank name is a name", R"({"name":"  "})", named("  ")},
        {"capital first letter skipped", R"({"Name":"N"})", ShellConfig{}},
        {"name with trailing blank skipped", R"({"name ":"N"})", ShellConfig{}},
        {"unknown scalar skipped", R"({"extra":1,"name":"N"})", named("N")},
        {"unknown null skipped", R"({"extra":null,"name":"N"})", named("N")},
        {"unknown nested skipped",
         R"({"x":{"name":5,"suite":"no","a":[1,{"b":null}]},"y":[[],{}],"name":"N","z":{"name":"Z"}})",
         named("N")},
        {"unknown name given twice", R"({"x":1,"x":2,"name":"N"})", named("N")},
        {"white space around", " \t\r\n{\"name\":\"N\"} \t\r\n", named("N")},
        {"suite given as text resets account", R"({"account":false,"suite":"true"})", std::nullopt},
        {"suite twice with the same value", R"({"suite":true,"suite":true})", std::nullopt},
        {"suite true", R"({"suite":true})", suite_only},
        {"name twice", R"({"name":"a","name":"b"})", std::nullopt},
        {"account twice, one null", R"({"account":null,"account":false})", std::nullopt},
        {"updates twice, one null", R"({"updates":{},"updates":null})", std::nullopt},
        {"name null", R"({"name":null})", std::nullopt},
        {"app null", R"({"app":null})", std::nullopt},
        {"version a number", R"({"version":1})", std::nullopt},
        {"suite null", R"({"suite":null})", std::nullopt},
        {"suite a number", R"({"suite":1})", std::nullopt},
        {"account a string", R"({"account":"false"})", std::nullopt},
        {"account a number", R"({"account":0})", std::nullopt},
        {"headers null", R"({"headers":null})", std::nullopt},
        {"headers an array", R"({"headers":[]})", std::nullopt},
        {"headers a string", R"({"headers":"X-A: 1"})", std::nullopt},
        {"header value a number", R"({"headers":{"X-A":1}})", std::nullopt},
        {"header value null", R"({"headers":{"X-A":null}})", std::nullopt},
        {"header value an object", R"({"headers":{"X-A":{}}})", std::nullopt},
        {"updates a string", R"({"updates":"https://feed"})", std::nullopt},
        {"updates a boolean", R"({"updates":false})", std::nullopt},
        {"fault after good fields", R"({"name":"N","app":"a","version":2})", std::nullopt},
    });
}

TEST(ShellConfigParse, ReadsTheArrayFormInFieldOrder) {
    ShellConfig two;
    two.app = "a";
    two.name = "b";
    ShellConfig seven;
    seven.app = "a";
    seven.name = "b";
    seven.version = "c";
    seven.headers = {{"H", "v"}};
    seven.suite = true;
    seven.account = false;
    // Elements left out keep their defaults: the one-element updates array fills only the
    // endpoint, so pubkey stays empty and auto false.
    seven.updates = UpdateConfig{"e", "", false};

    // Positions are app, name, version, headers, suite, account, updates. A shorter array leaves
    // the rest at defaults, null is accepted only in the account and updates slots, and an eighth
    // element refuses the text, even a null one.
    expect_cases({
        {"empty array", "[]", ShellConfig{}},
        {"two strings", R"(["a","b"])", two},
        {"seven elements", R"(["a","b","c",{"H":"v"},true,false,["e"]])", seven},
        {"null account and updates", R"(["","","",{},false,null,null])", ShellConfig{}},
        {"eight elements", R"(["a","b","c",{},false,null,null,1])", std::nullopt},
        {"eight elements, last null", R"(["","","",{},false,null,null,null])", std::nullopt},
        {"null where a text goes", R"([null])", std::nullopt},
        {"suite as text", R"(["","","",{},"true"])", std::nullopt},
        {"headers as array", R"(["","","",[]])", std::nullopt},
    });
}

TEST(ShellConfigParse, ReadsUpdatesByTheSameRules) {
    // Builds the expected config for a case in which only updates is set.
    auto with = [](UpdateConfig updates) {
        ShellConfig cfg;
        cfg.updates = std::move(updates);
        return cfg;
    };
    // Updates objects follow the top-level rules: exact names in any order, unknown members
    // skipped, duplicates and wrong types refused. The array form is positional (endpoint, pubkey,
    // auto) with at most three elements, and a fault inside updates drops the whole file.
    expect_cases({
        {"object", R"({"updates":{"endpoint":"e","pubkey":"p","auto":true}})", with({"e", "p", true})},
        {"object, members in any order", R"({"updates":{"auto":true,"endpoint":"e"}})",
         with({"e", "", true})},
        {"unknown nested member skipped", R"({"updates":{"x":{"endpoint":1},"pubkey":"p","Auto":"x"}})",
         with({"", "p", false})},
        {"array of three", R"({"updates":["e","p",true]})", with({"e", "p", true})},
        {"array of one", R"({"updates":["e"]})", with({"e", "", false})},
        {"empty array", R"({"updates":[]})", with({})},
        {"array of four", R"({"updates":["e","p",true,null]})", std::nullopt},
        {"endpoint twice", R"({"updates":{"endpoint":"a","endpoint":"a"}})", std::nullopt},
        {"auto twice", R"({"updates":{"auto":false,"auto":true}})", std::nullopt},
        {"endpoint null", R"({"updates":{"endpoint":null}})", std::nullopt},
        {"pubkey a number", R"({"updates":{"pubkey":1}})", std::nullopt},
        {"auto as text", R"({"updates":{"auto":"true"}})", std::nullopt},
        {"auto null in the array", R"({"updates":["e","p",null]})", std::nullopt},
        {"nested fault drops the whole file", R"({"name":"N","updates":{"auto":1}})", std::nullopt},
    });
}

TEST(ShellConfigParse, KeepsTheLaterHeaderAndOrdersNamesByBytes) {
    auto cfg = parse_shell_config(
        R"({"headers":{"x-a":"small","X-B":"first","X-A":"capital","X-B":"second","":"empty","a":"z"}})");
    ASSERT_TRUE(cfg);
    // Copying the headers into a vector captures their iteration order, so the comparison checks
    // order as well as content.
    std::vector<std::pair<std::string, std::string>> headers(cfg->headers.begin(), cfg->headers.end());
    // The later X-B wins over the earlier one. Names are case-sensitive, so x-a and X-A are both
    // kept. Byte order puts the empty name first and capitals before lowercase, giving empty, X-A,
    // X-B, a, x-a.
    std::vector<std::pair<std::string, std::string>> expected = {
        {"", "empty"}, {"X-A", "capital"}, {"X-B", "second"}, {"a", "z"}, {"x-a", "small"}};
    EXPECT_EQ(headers, expected);
}

TEST(ShellConfigParse, RefusesTextsThatAreNotOneJsonObjectOrArray) {
    // The text must be exactly one object or array, surrounded by nothing but space, tab, CR or
    // LF. A byte-order mark, comments, trailing commas, a second value or any other bytes after
    // it, single quotes, invalid UTF-8 in a string and unclosed input are all refused.
    expect_cases({
        {"empty", "", std::nullopt},
        {"white space alone", " \n\t\r", std::nullopt},
        {"null", "null", std::nullopt},
        {"string", R"("name")", std::nullopt},
        {"number", "7", std::nullopt},
        {"boolean", "true", std::nullopt},
        {"byte-order mark", "\xEF\xBB\xBF{}", std::nullopt},
        {"trailing text", R"({"name":"N"}x)", std::nullopt},
        {"second value", "{} {}", std::nullopt},
        {"trailing comma in object", R"({"name":"N",})", std::nullopt},
        {"trailing comma in array", R"(["a",])", std::nullopt},
        {"comment", "{} // x", std::nullopt},
        {"block comment", "/* x */ {}", std::nullopt},
        {"form feed after", "{}\f", std::nullopt},
        {"no-break space after", "{}\xC2\xA0", std::nullopt},
        {"NUL after", std::string("{}\0", 3), std::nullopt},
        {"single quotes", "{'name':'N'}", std::nullopt},
        {"invalid UTF-8 in a value", "{\"name\":\"\xFF\"}", std::nullopt},
        {"unterminated", R"({"name":"N")", std::nullopt},
    });
}

TEST(ShellFlags, ScriptCarriesSignInAndSuite) {
    struct Case {
        std::optional<bool> account;
        bool suite;
        bool sign_in;
        std::string script;
    };
    // An unset account counts as signed in: sign_in_on and the script's account field both follow
    // account with nullopt read as true, while suite is copied as it is.
    const Case cases[] = {
        {std::nullopt, false, true, "window.__vmShellFlags=Object.freeze({account:true,suite:false});"},
        {true, false, true, "window.__vmShellFlags=Object.freeze({account:true,suite:false});"},
        {false, false, false, "window.__vmShellFlags=Object.freeze({account:false,suite:false});"},
        {std::nullopt, true, true, "window.__vmShellFlags=Object.freeze({account:true,suite:true});"},
        {false, true, false, "window.__vmShellFlags=Object.freeze({account:false,suite:true});"},
    };
    for (const auto& c : cases) {
        ShellConfig cfg;
        cfg.account = c.account;
        cfg.suite = c.suite;
        EXPECT_EQ(sign_in_on(cfg), c.sign_in);
        EXPECT_EQ(shell_flags_script(cfg), c.script);
    }
}

TEST(ShellConfigPath, IsShellJsonInTheFoldersParent) {
    struct Case {
        std::string folder;
        std::optional<std::string> file;
    };
    // Trailing and doubled separators and inner "." parts do not change the result, so
    // "/srv/app//" and "/srv/./app" both give /srv/shell.json. A one-part relative folder gets "."
    // as its parent, and a folder with no parent (empty, the root alone, or "/..") gives none.
    const Case cases[] = {
        {"", std::nullopt},
        {"/", std::nullopt},
        {"//", std::nullopt},
        {"/..", std::nullopt},
        {"/srv", "/shell.json"},
        {"/srv/app", "/srv/shell.json"},
        {"/srv/app/", "/srv/shell.json"},
        {"/srv/app//", "/srv/shell.json"},
        {"/srv//app", "/srv/shell.json"},
        {"/srv/app/.", "/srv/shell.json"},
        {"/srv/./app", "/srv/shell.json"},
        {"app", "./shell.json"},
        {"app/", "./shell.json"},
        {"./app", "./shell.json"},
        {"a/b", "a/shell.json"},
        // A last part that does not name a child climbs with the folder's own "..".
        {".", "./../shell.json"},
        {"a/..", "a/../../shell.json"},
    };
    for (const auto& c : cases) {
        auto file = shell_config_path(c.folder);
        // The path is compared as a string, so its exact spelling, including a leading "./", is
        // checked.
        EXPECT_EQ(file ? std::optional<std::string>(file->string()) : std::nullopt, c.file) << c.folder;
    }
}

TEST(ShellConfigLoad, ReadsTheFileBesideTheApplicationFolder) {
    TempDir dir;
    fs::create_directories(dir.path() / "site" / "app");
    write_text(dir.path() / "site" / "shell.json", R"({"name":"Site","account":false})");
    // The application folder gets its own shell.json as well; the expected result shows that only
    // the parent's file is read.
    write_text(dir.path() / "site" / "app" / "shell.json", R"({"name":"Inner"})");

    ShellConfig expected;
    expected.name = "Site";
    expected.account = false;
    EXPECT_EQ(load_shell_config(dir.path() / "site" / "app"), expected);
    // Single and doubled trailing separators on the folder lead to the same parent file.
    EXPECT_EQ(load_shell_config((dir.path() / "site" / "app").string() + "/"), expected);
    EXPECT_EQ(load_shell_config((dir.path() / "site" / "app").string() + "//"), expected);

    {
        // Each WorkingFolder undoes its own change when destroyed. The inner one is destroyed
        // first and returns to site, then here returns to the starting folder, so the declaration
        // order matters.
        WorkingFolder here(dir.path() / "site");
        // A relative folder's parent is reached through the working folder.
        EXPECT_EQ(load_shell_config("app"), expected);
        // An empty folder has no parent: the shell.json of the working folder is not read.
        WorkingFolder inner(dir.path() / "site" / "app");
        EXPECT_EQ(load_shell_config(""), ShellConfig{});
    }
    {
        WorkingFolder here(dir.path());
        // A two-part relative folder, resolved from the temporary folder, reaches site/shell.json.
        EXPECT_EQ(load_shell_config("site/app"), expected);
    }
}

TEST(ShellConfigLoad, AnyFaultOfTheFileGivesTheDefaults) {
    TempDir dir;
    fs::create_directories(dir.path() / "missing" / "app");
    fs::create_directories(dir.path() / "folder" / "app");
    // A folder named shell.json stands where the file is expected.
    fs::create_directories(dir.path() / "folder" / "shell.json");
    fs::create_directories(dir.path() / "fifo" / "app");
    // A named pipe with no writer stands in place of the file; the loop below expects the defaults
    // for it, as for the other cases.
    ASSERT_EQ(::mkfifo((dir.path() / "fifo" / "shell.json").c_str(), 0600), 0);
    fs::create_directories(dir.path() / "bad" / "app");
    // The same text the parse table refuses, so a file that fails to parse gives the defaults
    // rather than a partial config.
    write_text(dir.path() / "bad" / "shell.json", R"({"account":false,"suite":"true"})");
    fs::create_directories(dir.path() / "empty" / "app");
    // An empty file gives the defaults too, since the empty text is refused by the parser.
    write_text(dir.path() / "empty" / "shell.json", "");
    fs::create_directories(dir.path() / "link" / "app");
    write_text(dir.path() / "real.json", R"({"name":"Linked"})");
    // shell.json is a symbolic link to a file outside the tree; the load below follows it and
    // reads its name.
    fs::create_symlink(dir.path() / "real.json", dir.path() / "link" / "shell.json");

    for (const char* name : {"missing", "folder", "fifo", "bad", "empty"})
        EXPECT_EQ(load_shell_config(dir.path() / name / "app"), ShellConfig{}) << name;
    EXPECT_EQ(load_shell_config(dir.path() / "link" / "app"), named("Linked"));
    // A folder whose parent does not exist gives the defaults, with no error raised.
    EXPECT_EQ(load_shell_config(dir.path() / "no-such-folder" / "app"), ShellConfig{});
}
