/*
 * Tests window placement. window_place reads a headless window's position and its inner size
 * divided by the scale factor. visible_place keeps a saved place only if enough of it lies on some
 * monitor. parse_places and places_json read and write the JSON map from window label to place.
 * read_places and remember_place load that map from a file and persist it there. Every reader
 * refuses bad input as a whole, giving no places instead of a partial map.
 */
#include "support.hpp"
#include "windows/places.hpp"
#include "windows/suite.hpp"

#include <cmath>
#include <gtest/gtest.h>
#include <limits>
#include <ostream>

using namespace velmara;
using namespace velmara::testing;
namespace fs = std::filesystem;

namespace velmara {
// GoogleTest finds this overload by argument lookup in velmara and uses it to print a Place in
// failure messages.
void PrintTo(const Place& place, std::ostream* out) {
    *out << "{" << place.x << "," << place.y << "," << place.w << "," << place.h << ","
         << (place.maximized ? "maximized" : "normal") << "}";
}
} // namespace velmara

namespace {

using Places = std::map<std::string, Place>;

struct MeasuredWindow : ::testing::Test {
    ShellHarness shell;
    std::shared_ptr<headless::HeadlessWindow> window;
    // Starts the shell harness and builds one window labelled "app-a-1"; every test on this
    // fixture works on that window.
    void SetUp() override {
        ASSERT_TRUE(shell.start());
        WindowSpec spec;
        spec.label = "app-a-1";
        ASSERT_TRUE(shell.app->build_window(spec));
        window = shell.window("app-a-1");
    }
};

} // namespace

// Width and height are inner size divided by scale and cut toward zero: 1001 / 1.25 = 800.8 gives
// 800, and 999 / 1.25 = 799.2 gives 799. 4294967295 / 0.5 exceeds 32 bits and is clamped to
// 4294967295. A scale of zero, below zero, NaN or infinity counts as 1.
TEST_F(MeasuredWindow, InnerSizeIsDividedByTheScaleFactorAndThePositionIsKept) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        double scale;
        PhysicalSize inner;
        std::uint32_t w;
        std::uint32_t h;
    } cases[] = {
        {1.5, {1500, 900}, 1000, 600},
        {1.25, {1001, 999}, 800, 799}, // cut toward zero
        {2.0, {4294967295u, 1}, 2147483647u, 0},
        {0.5, {4294967295u, 3}, 4294967295u, 6}, // limited to the unsigned 32-bit range
        // A scale that cannot be right counts as 1.
        {0.0, {1500, 900}, 1500, 900},
        {-2.0, {1500, 900}, 1500, 900},
        {nan, {1500, 900}, 1500, 900},
        {inf, {1500, 900}, 1500, 900},
    };
    // The frame size does not change the reported place: x and y stay the -8, 12 of the moved
    // event in every case.
    window->set_frame(16, 40);
    window->fire({WindowEventKind::moved, PhysicalPosition{-8, 12}, std::nullopt});
    for (const auto& c : cases) {
        window->set_scale(c.scale);
        window->fire({WindowEventKind::resized, std::nullopt, c.inner});
        EXPECT_EQ(window_place(*window), (Place{-8, 12, c.w, c.h, false})) << c.scale;
    }
    ASSERT_TRUE(window->set_maximized(true));
    EXPECT_TRUE(window_place(*window)->maximized);

    // With an unknown position, and after destroy, there is no place to report.
    window->set_position_unknown(true);
    EXPECT_FALSE(window_place(*window));
    window->set_position_unknown(false);
    window->destroy();
    EXPECT_FALSE(window_place(*window));
}

// A place counts as visible if its overlap with some monitor is at least 64 wide and 32 tall. At x
// 1856 the 1920-wide main monitor shows 1920 - 1856 = 64 columns, which passes, while x 1880
// leaves 40. At y 1048 it shows 32 rows and at 1049 only 31. The returned place is the input
// unchanged.
TEST(VisiblePlace, AMonitorMustShowSixtyFourByThirtyTwoPixels) {
    const std::vector<Monitor> monitors = {Monitor{"left", {-1280, 0}, {1280, 1024}, 1.0},
                                           Monitor{"main", {0, 0}, {1920, 1080}, 1.5}};
    constexpr std::int32_t min_i32 = std::numeric_limits<std::int32_t>::min();
    constexpr std::int32_t max_i32 = std::numeric_limits<std::int32_t>::max();
    constexpr std::uint32_t max_u32 = std::numeric_limits<std::uint32_t>::max();
    struct Case {
        Place place;
        bool visible;
    } cases[] = {
        {{100, 100, 1200, 800, false}, true},
        {{1880, 100, 1200, 800, false}, false}, // 40 pixels inside the right edge
        {{1856, 100, 1200, 800, false}, true},  // 64 pixels inside
        {{100, 1048, 1200, 800, false}, true},  // 32 pixels inside the bottom edge
        {{100, 1049, 1200, 800, false}, false},
        {{-1300, 500, 84, 40, false}, true}, // on the left monitor only
        {{-1300, 1030, 84, 40, false}, false},
        {{100, -900, 1200, 931, false}, false}, // 31 pixels down
        // Sums that leave the 32-bit range.
        {{max_i32, 0, max_u32, 800, false}, false},
        {{min_i32, min_i32, max_u32, max_u32, false}, true},
    };
    for (const auto& c : cases) {
        auto shown = visible_place(c.place, monitors);
        EXPECT_EQ(shown.has_value(), c.visible) << c.place.x << "," << c.place.y;
        if (shown) {
            EXPECT_EQ(*shown, c.place);
        }
    }
    // No monitors, or no saved place, gives no place.
    EXPECT_FALSE(visible_place(Place{100, 100, 1200, 800, false}, {}));
    EXPECT_FALSE(visible_place(std::nullopt, monitors));
}

// Both the object and the five-element array form are read. In the object form all five fields are
// required, unknown keys are ignored, and a field given twice is refused. x and y must fit in
// int32, w and h in uint32, with no fraction or ".0". maximized must be a true JSON boolean.
TEST(PlacesFile, TheReaderAcceptsObjectsAndArraysAndRefusesEverythingElseWhole) {
    struct Case {
        const char* text;
        std::optional<Places> places;
    } cases[] = {
        {R"({"sheets":{"x":-8,"y":0,"w":1280,"h":760,"maximized":false}})",
         Places{{"sheets", {-8, 0, 1280, 760, false}}}},
        {R"({"a":[10,20,1200,800,false]})", Places{{"a", {10, 20, 1200, 800, false}}}},
        {R"({"a":{"maximized":true,"h":2,"w":1,"y":-1,"x":5,"extra":[1]}})",
         Places{{"a", {5, -1, 1, 2, true}}}},
        {R"({"a":[1,1,1,1,false],"b":[2,2,2,2,true],"a":[3,3,3,3,true]})",
         Places{{"a", {3, 3, 3, 3, true}}, {"b", {2, 2, 2, 2, true}}}},
        {R"({"a":[-2147483648,2147483647,0,4294967295,false]})",
         Places{{"a", {-2147483647 - 1, 2147483647, 0, 4294967295u, false}}}},
        {" {} \n\t", Places{}},
        {R"([["a",[1,1,1,1,false]]])", std::nullopt},
        {R"({"a":{"x":1,"y":1,"w":1,"h":1}})", std::nullopt},
        {R"({"a":{"x":1,"y":1,"w":1,"h":1,"maximized":false,"x":2}})", std::nullopt},
        {R"({"a":[1,1,1,1]})", std::nullopt},
        {R"({"a":[1,1,1,1,false,0]})", std::nullopt},
        {R"({"a":[2147483648,1,1,1,false]})", std::nullopt},
        {R"({"a":[-2147483649,1,1,1,false]})", std::nullopt},
        {R"({"a":[1,1,-1,1,false]})", std::nullopt},
        {R"({"a":[1,1,4294967296,1,false]})", std::nullopt},
        {R"({"a":[1,1,1.5,1,false]})", std::nullopt},
        {R"({"a":[1.0,1,1,1,false]})", std::nullopt},
        {R"({"a":[1,1,1,1,0]})", std::nullopt},
        {R"({"a":[1,1,1,1,"false"]})", std::nullopt},
        {R"({"a":null})", std::nullopt},
        {R"({"a":"x","a":[1,1,1,1,false]})", std::nullopt}, // every value counts, also one given again later
        {R"({"a":[1,1,1,1,false],"b":[1]})", std::nullopt},
        {R"({"a":[1,1,1,1,false]} x)", std::nullopt},
        {"\xef\xbb\xbf{}", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parse_places(c.text), c.places) << c.text;
}

// Keys come out in map order, fields in x, y, w, h, maximized order, with no whitespace, and the
// text reads back to the same map.
TEST(PlacesFile, TheWriterIsCompactWithTheFieldsInOrderAndReadsBack) {
    Places places{{"sheets", {-8, 0, 1280, 760, false}}, {"draw", {1, 2, 3, 4, true}}};
    auto text = places_json(places);
    EXPECT_EQ(text, R"({"draw":{"x":1,"y":2,"w":3,"h":4,"maximized":true},)"
                    R"("sheets":{"x":-8,"y":0,"w":1280,"h":760,"maximized":false}})");
    EXPECT_EQ(parse_places(text), places);
    EXPECT_EQ(places_json({}), "{}");
}

// No path, a missing file, bad content and a folder all give an empty map rather than an error.
TEST(PlacesFile, AMissingOrBadFileMeansNoPlaces) {
    TempDir dir("places");
    auto file = dir / "places.json";
    EXPECT_TRUE(read_places(std::nullopt).empty());
    EXPECT_TRUE(read_places(file).empty());
    write_text(file, R"({"a":{"x":1}})");
    EXPECT_TRUE(read_places(file).empty());
    write_text(file, R"({"a":[1,2,3,4,true]})");
    EXPECT_EQ(read_places(file), (Places{{"a", {1, 2, 3, 4, true}}}));
    EXPECT_TRUE(read_places(dir.path()).empty()); // a folder
}

// Each call updates the map in memory and rewrites the whole file, creating missing folders; the
// file is left readable and writable by its owner only.
TEST(PlacesFile, RememberingWritesTheWholeMapWhenThereIsAFile) {
    TempDir dir("places");
    Suite suite;
    suite.places_file = dir / "new" / "folder" / "places.json";
    suite.places["old"] = Place{1, 1, 1, 1, false};
    remember_place(suite, "a", Place{5, 6, 7, 8, true});
    remember_place(suite, "a", Place{9, 9, 9, 9, false});
    EXPECT_EQ(read_text(*suite.places_file), places_json(suite.places));
    EXPECT_EQ(read_places(suite.places_file),
              (Places{{"a", {9, 9, 9, 9, false}}, {"old", {1, 1, 1, 1, false}}}));
    EXPECT_EQ(fs::status(*suite.places_file).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);

    // A folder that cannot be made: the place is kept in memory, and nothing else happens.
    write_text(dir / "blocker", "");
    suite.places_file = dir / "blocker" / "places.json";
    remember_place(suite, "b", Place{2, 2, 2, 2, false});
    EXPECT_EQ(suite.places.at("b"), (Place{2, 2, 2, 2, false}));

    // Without a per-user folder the places live in memory only.
    suite.places_file.reset();
    remember_place(suite, "c", Place{3, 3, 3, 3, false});
    // Four entries: old, a, b and c.
    EXPECT_EQ(suite.places.size(), 4u);
}
