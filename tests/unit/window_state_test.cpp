/*
 * Tests the WindowState plugin, which restores and saves window size, place and flags in
 * .window-state.json under the configuration folder. Each test works in a temporary folder. It
 * writes or reads that file, starts a HeadlessApp with the plugin and a filter that admits only
 * main, builds windows and fires moved and resized events. Covered are restoring under different
 * state flags and keeping file members this run does not track. Also covered are saving from
 * another thread, taking back the move a maximize brings, replacing the file through a temporary,
 * saving on exit and ignoring malformed files.
 */
#include "platform/headless/headless_app.hpp"
#include "platform/window_state.hpp"
#include "support.hpp"

#include <cstdlib>
#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <sstream>

using namespace velmara;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

using velmara::testing::TempDir;

using velmara::testing::read_text;

// Creates missing folders and truncates any old content; binary mode lets the raw bytes of the
// malformed cases reach the file unchanged.
void write_text(const fs::path& path, std::string_view text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Builds one saved record with every field the saves below are compared against. visible is fixed
// true and the previous place defaults to 0,0, so whole records can be compared with Json
// equality.
Json record_json(std::uint32_t width, std::uint32_t height, std::int32_t x, std::int32_t y,
                 bool maximized = false, bool fullscreen = false, bool decorated = true,
                 std::int32_t prev_x = 0, std::int32_t prev_y = 0) {
    return Json{{"width", width},
                {"height", height},
                {"x", x},
                {"y", y},
                {"prev_x", prev_x},
                {"prev_y", prev_y},
                {"maximized", maximized},
                {"visible", true},
                {"decorated", decorated},
                {"fullscreen", fullscreen}};
}

// This is the window filter given to WindowState; only the label main passes, which the
// other-window test relies on.
bool is_main(const std::string& label) {
    return label == "main";
}

class WindowStateTest : public ::testing::Test {
  protected:
    fs::path config_dir() const { return m_dir.path() / "config"; }
    fs::path state_file() const { return config_dir() / ".window-state.json"; }

    // with_folder false leaves Paths without a configuration folder, for the test in which nothing
    // may be read or written.
    std::unique_ptr<headless::HeadlessApp> start_app(StateFlags flags = state_flag::all,
                                                     bool with_folder = true) {
        AppBuilder builder;
        builder.plugin(std::make_unique<WindowState>(is_main, flags));
        Paths paths;
        if (with_folder)
            paths.config_dir = config_dir();
        auto app =
            std::make_unique<headless::HeadlessApp>(std::move(builder), headless::test_config(), paths);
        EXPECT_TRUE(app->start());
        return app;
    }

    // Builds a window at the app's own origin and returns the headless handle through which tests
    // fire events and read the restored state.
    std::shared_ptr<headless::HeadlessWindow> build(headless::HeadlessApp& app, const std::string& label) {
        WindowSpec spec;
        spec.label = label;
        spec.url = "velmara://localhost/";
        auto built = app.build_window(spec);
        EXPECT_TRUE(built);
        return app.headless_window(label);
    }

    // Reads the whole state file back as JSON for comparison with record_json.
    Json saved_file() const { return Json::parse(read_text(state_file())); }

    TempDir m_dir;
};

TEST_F(WindowStateTest, RestoresTheSavedRecordForTheFlags) {
    struct Case {
        const char* name;
        Json record;
        StateFlags flags;
        PhysicalSize size;
        PhysicalPosition position;
        bool maximized;
        bool fullscreen;
        bool decorated;
    };
    // Each row rewrites the file before a fresh app starts. The default 800 by 600 and 0,0 show
    // which part a flag leaves unrestored. A place on no monitor falls back to 0,0 while the size
    // stays. A window partly on a monitor, or showing only a sliver, keeps its saved place.
    const Case cases[] = {
        {"size and position",
         record_json(1024, 700, 100, 50),
         state_flag::all,
         {1024, 700},
         {100, 50},
         false,
         false,
         true},
        {"maximized and undecorated",
         record_json(1024, 700, 100, 50, true, false, false),
         state_flag::all,
         {1024, 700},
         {100, 50},
         true,
         false,
         false},
        {"fullscreen",
         record_json(1024, 700, 100, 50, false, true),
         state_flag::all,
         {1024, 700},
         {100, 50},
         false,
         true,
         true},
        {"place on no monitor",
         record_json(1024, 700, 5000, 50),
         state_flag::all,
         {1024, 700},
         {0, 0},
         false,
         false,
         true},
        {"partly on a monitor",
         record_json(1024, 700, -200, -20),
         state_flag::all,
         {1024, 700},
         {-200, -20},
         false,
         false,
         true},
        // Less than the 64 by 32 pixels popups and app windows need: the saved place still stands.
        {"a sliver on a monitor",
         record_json(1024, 700, 1900, 1070),
         state_flag::all,
         {1024, 700},
         {1900, 1070},
         false,
         false,
         true},
        {"size flag only",
         record_json(1024, 700, 100, 50, true, true, false),
         state_flag::size,
         {1024, 700},
         {0, 0},
         false,
         false,
         true},
        {"no size flag",
         record_json(1024, 700, 100, 50, true),
         state_flag::all & ~state_flag::size,
         {800, 600},
         {100, 50},
         true,
         false,
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_text(state_file(), Json{{"main", c.record}}.dump());
        // Each row starts its own app, so the row's flags apply and no window from an earlier row
        // remains.
        auto app = start_app(c.flags);
        auto window = build(*app, "main");
        EXPECT_EQ(*window->inner_size(), c.size);
        EXPECT_EQ(*window->outer_position(), c.position);
        EXPECT_EQ(*window->is_maximized(), c.maximized);
        EXPECT_EQ(*window->is_fullscreen(), c.fullscreen);
        EXPECT_EQ(*window->is_decorated(), c.decorated);
    }
}

TEST_F(WindowStateTest, OnlyFilteredWindowsAreRestoredAndTracked) {
    const Json other = record_json(640, 480, 10, 10);
    // The odd member is an array, not a record, to show that unknown shapes survive a save
    // untouched.
    const Json before = {{"other", other}, {"main", record_json(1024, 700, 100, 50)}, {"odd", {1, 2.5, "x"}}};
    write_text(state_file(), before.dump());
    auto app = start_app();

    auto other_window = build(*app, "other");
    // other is filtered out, so its saved 640 by 480 is ignored and it opens at the default 800 by
    // 600.
    EXPECT_EQ(*other_window->inner_size(), (PhysicalSize{800, 600}));
    // This move is not tracked either, so the file keeps the old other record.
    other_window->fire({WindowEventKind::moved, PhysicalPosition{300, 300}, std::nullopt});
    auto main_window = build(*app, "main");
    // Only main's size changes; its place stays the restored 100,50, as the expected record shows.
    main_window->fire({WindowEventKind::resized, std::nullopt, PhysicalSize{1100, 720}});
    ASSERT_TRUE(app->plugin<WindowState>()->save(*app, state_flag::all));

    // Members this run does not track stay as the file had them.
    auto after = saved_file();
    EXPECT_EQ(after["other"], other);
    EXPECT_EQ(after["odd"], before["odd"]);
    EXPECT_EQ(after["main"], record_json(1100, 720, 100, 50));
    // Three members means the save neither added nor dropped any.
    EXPECT_EQ(after.size(), 3u);
}

TEST_F(WindowStateTest, SaveFromAnotherThreadWritesTheLiveRecord) {
    auto app = start_app();
    auto window = build(*app, "main");
    window->fire({WindowEventKind::moved, PhysicalPosition{30, 40}, std::nullopt});
    window->fire({WindowEventKind::resized, std::nullopt, PhysicalSize{1200, 800}});
    // Nothing reports a change of decorations or a move without an event; the save asks the window.
    ASSERT_TRUE(window->set_decorated(false));
    ASSERT_TRUE(window->set_outer_position(Position{60, 70, Units::physical}));

    // The save runs on another thread while this thread keeps draining the app until the future is
    // ready.
    auto saved = std::async(std::launch::async,
                            [&] { return app->plugin<WindowState>()->save(*app, state_flag::all); });
    ASSERT_TRUE(app->drain_until([&] { return saved.wait_for(0s) == std::future_status::ready; }));
    EXPECT_TRUE(saved.get());
    // The record's 60,70 comes from the window itself, not the last moved event. The last event's
    // 30,40 lands in prev_x and prev_y, and decorated false is likewise read from the window.
    EXPECT_EQ(saved_file(), (Json{{"main", record_json(1200, 800, 60, 70, false, false, false, 30, 40)}}));
}

TEST_F(WindowStateTest, MoveThatCameWithAMaximizeIsTakenBack) {
    auto app = start_app();
    auto window = build(*app, "main");
    window->fire({WindowEventKind::moved, PhysicalPosition{100, 100}, std::nullopt});
    // The toolkit reports the maximize's move while the window still looks normal.
    window->fire({WindowEventKind::moved, PhysicalPosition{0, 0}, std::nullopt});
    // After the maximize, the resized and moved events describe the maximized window and are not
    // kept as the normal place.
    ASSERT_TRUE(window->set_maximized(true));
    window->fire({WindowEventKind::resized, std::nullopt, PhysicalSize{1920, 1050}});
    window->fire({WindowEventKind::moved, PhysicalPosition{0, 5}, std::nullopt});
    ASSERT_TRUE(app->plugin<WindowState>()->save(*app, state_flag::all));

    auto record = saved_file()["main"];
    // The record keeps 100,100, the place before the maximize's move to 0,0, and the default 800
    // by 600 rather than the maximized 1920 by 1050.
    EXPECT_EQ(record["x"], 100);
    EXPECT_EQ(record["y"], 100);
    EXPECT_EQ(record["width"], 800);
    EXPECT_EQ(record["height"], 600);
    EXPECT_EQ(record["maximized"], true);

    // The next start comes back maximized over that normal place.
    app.reset();
    auto next = start_app();
    auto restored = build(*next, "main");
    EXPECT_EQ(*restored->outer_position(), (PhysicalPosition{100, 100}));
    EXPECT_TRUE(*restored->is_maximized());
}

TEST_F(WindowStateTest, InterruptedSaveLeavesTheFileWhole) {
    auto app = start_app();
    auto window = build(*app, "main");
    auto* plugin = app->plugin<WindowState>();
    ASSERT_TRUE(plugin->save(*app, state_flag::all));
    const std::string before = read_text(state_file());

    bool checked = false;
    // The hook runs once the new text is on disk and before it replaces the state file; returning
    // false makes save fail at that point.
    plugin->set_before_rename([&] {
        // The new text is on the disk beside the target, which still holds the old one.
        EXPECT_EQ(read_text(state_file()), before);
        // Two entries: the old state file and the new text written beside it.
        EXPECT_EQ(std::distance(fs::directory_iterator(config_dir()), fs::directory_iterator()), 2);
        checked = true;
        return false;
    });
    window->fire({WindowEventKind::resized, std::nullopt, PhysicalSize{1300, 900}});
    EXPECT_FALSE(plugin->save(*app, state_flag::all));
    EXPECT_TRUE(checked);
    EXPECT_EQ(read_text(state_file()), before);
    // After the failed save only the old file is left; the written temporary is gone.
    EXPECT_EQ(std::distance(fs::directory_iterator(config_dir()), fs::directory_iterator()), 1);

    // With the hook cleared, the next save writes the pending 1300 width.
    plugin->set_before_rename(nullptr);
    ASSERT_TRUE(plugin->save(*app, state_flag::all));
    EXPECT_EQ(saved_file()["main"]["width"], 1300);
}

TEST_F(WindowStateTest, ExitWritesTheRecordOfAWindowThatIsGone) {
    auto app = start_app();
    auto window = build(*app, "main");
    window->fire({WindowEventKind::resized, std::nullopt, PhysicalSize{1000, 700}});
    window->fire({WindowEventKind::moved, PhysicalPosition{20, 30}, std::nullopt});
    ASSERT_TRUE(window->set_decorated(false));
    ASSERT_TRUE(window->close());
    // Closing the window writes nothing yet; the file appears only when run returns.
    EXPECT_FALSE(fs::exists(state_file()));

    EXPECT_EQ(app->run(), 0);
    // The exit save still holds the closed window's last size, place and decoration.
    EXPECT_EQ(saved_file(), (Json{{"main", record_json(1000, 700, 20, 30, false, false, false)}}));
}

TEST_F(WindowStateTest, MalformedFilesAreIgnored) {
    const Json good = record_json(1024, 700, 100, 50, true);
    // with_main replaces one field's value and without drops one field, each starting from the
    // otherwise good record.
    auto with_main = [&](std::string_view key, Json value) {
        Json record = good;
        record[std::string(key)] = std::move(value);
        return Json{{"main", record}}.dump();
    };
    auto without = [&](std::string_view key) {
        Json record = good;
        record.erase(std::string(key));
        return Json{{"main", record}}.dump();
    };
    const std::string record_text = good.dump();
    // Each text breaks the file in one way: empty or not JSON, the wrong shape, main twice, bytes
    // before the object, text after it, or a field twice inside the record. The rest use a missing
    // field, a float for an integer, a number or string for a boolean, or values just outside
    // their range. -1 and 4294967296 fall outside unsigned 32 bits; 2147483648 and -2147483649
    // fall outside signed 32 bits.
    const std::string cases[] = {
        "",
        "not json",
        "[]",
        R"({"main": 5})",
        "{\"main\": " + record_text + ", \"main\": " + record_text + "}",
        "\xEF\xBB\xBF{\"main\": " + record_text + "}",
        "{\"main\": " + record_text + "} x",
        "{\"main\": " + record_text.substr(0, record_text.size() - 1) + ", \"width\": 1024}}",
        without("fullscreen"),
        with_main("width", -1),
        with_main("width", 4294967296LL),
        with_main("height", 700.0),
        with_main("x", 2147483648LL),
        with_main("prev_y", -2147483649LL),
        with_main("maximized", 1),
        with_main("visible", "yes"),
    };
    for (const auto& text : cases) {
        SCOPED_TRACE(text);
        write_text(state_file(), text);
        auto app = start_app();
        auto window = build(*app, "main");
        // The default size and place show the whole file was ignored, not half read.
        EXPECT_EQ(*window->inner_size(), (PhysicalSize{800, 600}));
        EXPECT_EQ(*window->outer_position(), (PhysicalPosition{0, 0}));
        // The good record is maximized, so a false here shows none of it was applied.
        EXPECT_FALSE(*window->is_maximized());
        // The next save puts a sound file in its place.
        ASSERT_TRUE(app->plugin<WindowState>()->save(*app, state_flag::all));
        // Parsing the rewritten file shows the save replaced the broken text with a record for
        // main.
        auto parsed = parse_window_state(read_text(state_file()));
        ASSERT_TRUE(parsed);
        EXPECT_EQ(parsed->count("main"), 1u);
    }
}

TEST_F(WindowStateTest, WithoutAConfigurationFolderNothingIsReadOrWritten) {
    auto app = start_app(state_flag::all, false);
    auto window = build(*app, "main");
    // Without a folder, save reports failure.
    EXPECT_FALSE(app->plugin<WindowState>()->save(*app, state_flag::all));
    ASSERT_TRUE(window->close());
    EXPECT_EQ(app->run(), 0);
    // The temporary folder stays empty, so not even the config folder was created.
    EXPECT_TRUE(fs::is_empty(m_dir.path()));
}

} // namespace
