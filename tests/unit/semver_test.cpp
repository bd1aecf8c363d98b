/*
 * Tests that parse_semver accepts and prints valid versions and rejects malformed ones, and that
 * compare_semver orders versions by semantic versioning precedence.
 */
#include "platform/semver.hpp"

#include <gtest/gtest.h>

using namespace velmara;

TEST(SemVer, ParsesAndPrints) {
    auto v = parse_semver("0.4.0");
    ASSERT_TRUE(v);
    EXPECT_EQ(v->major, 0u);
    EXPECT_EQ(v->minor, 4u);
    EXPECT_EQ(v->to_string(), "0.4.0");
    for (const char* bad : {"", "0.4", "v0.4.0", "01.0.0", "1.0.0-", "1.0.0-01", "1..0", "1.0.0+", "x.y.z"})
        EXPECT_FALSE(parse_semver(bad)) << bad;
}

TEST(SemVer, PrecedenceFollowsTheStandardOrder) {
    const char* ordered[] = {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta",
                             "1.0.0-beta",  "1.0.0-beta.2",  "1.0.0-beta.11",
                             "1.0.0-rc.1",  "1.0.0",         "1.0.1",
                             "1.1.0",       "2.0.0"};
    // Each adjacent pair is checked both ways, so the list must be strictly ascending.
    for (std::size_t i = 0; i + 1 < std::size(ordered); ++i) {
        auto a = *parse_semver(ordered[i]);
        auto b = *parse_semver(ordered[i + 1]);
        EXPECT_LT(compare_semver(a, b), 0) << ordered[i] << " < " << ordered[i + 1];
        EXPECT_GT(compare_semver(b, a), 0);
    }
    // Build metadata after "+" plays no part in precedence, so these compare equal.
    EXPECT_EQ(compare_semver(*parse_semver("1.0.0+a"), *parse_semver("1.0.0+b")), 0);
}
