/*
 * Tests the error type and the Result helpers: which kinds put a code before the message, how
 * errno values map to kinds, and how VELMARA_TRY leaves with the first error in a chain. half and
 * quarter form a small chain, and a counter shows how far each input got.
 */
#include "common/fs.hpp"
#include "platform/result.hpp"

#include <cerrno>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

using namespace velmara;

namespace {

// The page's bridge takes the part before ": " for the error's code: these are the codes pages see.
TEST(ErrorText, EachKindWritesItsCodeOrTheMessageAlone) {
    struct Case {
        ErrorKind kind;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {ErrorKind::plain, "why"},
        {ErrorKind::io, "why"},
        {ErrorKind::no_credential_store, "why"},
        {ErrorKind::not_found, "not_found: why"},
        {ErrorKind::permission_denied, "permission_denied: why"},
        {ErrorKind::not_allowed, "not_allowed: why"},
        {ErrorKind::off, "off: why"},
        {ErrorKind::network, "network: why"},
        {ErrorKind::signed_out, "signed_out: why"},
        {ErrorKind::install, "install: why"},
    };
    // plain, io and no_credential_store show the message alone; each other kind listed is written
    // as "code: message".
    for (const auto& c : cases)
        EXPECT_EQ(make_error(c.kind, "why").text(), c.expected) << c.expected;
}

TEST(ErrorText, AnErrnoValueGivesItsKindAndKeepsItsCode) {
    struct Case {
        int code;
        ErrorKind kind;
    };
    for (const auto& c :
         {Case{ENOENT, ErrorKind::not_found}, Case{ENOTDIR, ErrorKind::not_found},
          Case{EACCES, ErrorKind::permission_denied}, Case{EPERM, ErrorKind::permission_denied},
          Case{EISDIR, ErrorKind::io}, Case{ENOSPC, ErrorKind::io}}) {
        // ENOENT and ENOTDIR map to not_found, EACCES and EPERM to permission_denied, and EISDIR
        // and ENOSPC to io. The raw code is kept in os_code and appended to the message.
        Error error = io_error_from_errno(c.code);
        EXPECT_EQ(error.kind, c.kind) << c.code;
        EXPECT_EQ(error.os_code, c.code);
        EXPECT_TRUE(error.message.ends_with(" (os error " + std::to_string(c.code) + ")")) << error.message;
    }
}

Result<int> half(int value) {
    // Any odd value fails with not_allowed, so the chain stops at its first odd step.
    if (value % 2 != 0)
        return make_error(ErrorKind::not_allowed, std::to_string(value) + " is odd");
    return value / 2;
}

Result<int> quarter(int value, int& reached) {
    // On an error, VELMARA_TRY returns it from quarter at once; otherwise first holds the value,
    // read as *first.
    VELMARA_TRY(first, half(value));
    // reached counts completed steps. 8 halves to 4, then 2, for 2 steps; 6 gives 3, then fails at
    // the second step, for 1; 5 fails at the first step, for 0.
    ++reached;
    VELMARA_TRY(second, half(*first));
    ++reached;
    return *second;
}

Status check_quarter(int value, int& reached) {
    // The Result<int> error leaves through a Status; quartered is bound but not used.
    VELMARA_TRY(quartered, quarter(value, reached));
    return {};
}

TEST(Propagate, TheFirstErrorLeavesWithItsKindAndNothingAfterItRuns) {
    struct Case {
        int value;
        int reached;
        std::optional<std::string> error;
    };
    for (const auto& c : {Case{8, 2, std::nullopt}, Case{6, 1, "not_allowed: 3 is odd"},
                          Case{5, 0, "not_allowed: 5 is odd"}}) {
        int reached = 0;
        auto got = quarter(c.value, reached);
        EXPECT_EQ(reached, c.reached) << c.value;
        if (c.error) {
            ASSERT_FALSE(got) << c.value;
            EXPECT_EQ(got.error().kind, ErrorKind::not_allowed);
            EXPECT_EQ(got.error().text(), *c.error);
        } else {
            ASSERT_TRUE(got) << got.error().text();
            EXPECT_EQ(*got, c.value / 4);
        }
        reached = 0;
        auto status = check_quarter(c.value, reached);
        EXPECT_EQ(status.ok(), !c.error.has_value()) << c.value;
        if (c.error) {
            // The Status carries the same error the Result did.
            EXPECT_EQ(status.error(), got.error());
        }
    }
}

} // namespace
