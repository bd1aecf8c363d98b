// Libraries opened on first use: what a missing library or function says, and that the table is
// loaded once whether it succeeded or not.

#include "common/shared_library.hpp"

#include <cstring>
#include <gtest/gtest.h>

using namespace velmara;

namespace {

struct Strlen {
    decltype(&std::strlen) strlen = nullptr;
};

// Counts calls to the two loaders. Each section resets it, so a final value of 1 shows that the
// LazyTable ran its loader once across three get() calls.
int g_loads = 0;

Result<Strlen> load_strlen() {
    ++g_loads;
    auto library = SharedLibrary::open("libc.so.6");
    if (!library)
        return std::move(library).take_error();
    Strlen table;
    // On success bind stores the found address into table.strlen through its reference argument.
    // The first test shows that a failed bind leaves the target pointer null.
    if (auto bound = library->bind("strlen", table.strlen); !bound)
        return bound.error();
    return table;
}

Result<Strlen> load_missing() {
    ++g_loads;
    auto library = SharedLibrary::open("libvelmara-not-there.so.0");
    if (!library)
        return std::move(library).take_error();
    return Strlen{};
}

} // namespace

TEST(SharedLibrary, SaysWhichLibraryOrFunctionIsMissing) {
    auto missing = SharedLibrary::open("libvelmara-not-there.so.0");
    ASSERT_FALSE(missing);
    // rfind with position 0 can only match at the start, so this checks that the message begins
    // with the library name and the fixed phrase, whatever reason follows.
    EXPECT_EQ(missing.error().message.rfind("libvelmara-not-there.so.0 could not be loaded: ", 0), 0u)
        << missing.error().message;

    auto libc = SharedLibrary::open("libc.so.6");
    ASSERT_TRUE(libc) << libc.error().message;
    void (*function)() = nullptr;
    auto unbound = libc->bind("velmara_no_such_function", function);
    ASSERT_FALSE(unbound);
    EXPECT_EQ(unbound.error().message, "libc.so.6 has no function velmara_no_such_function");
    EXPECT_EQ(function, nullptr);
}

TEST(SharedLibrary, ATableIsLoadedOnceAndKeepsItsOutcome) {
    g_loads = 0;
    LazyTable<Strlen> found(load_strlen);
    for (int i = 0; i < 3; ++i) {
        auto table = found.get();
        ASSERT_TRUE(table) << table.error().message;
        EXPECT_EQ((*table)->strlen("four"), 4u);
    }
    EXPECT_EQ(g_loads, 1);

    g_loads = 0;
    // A failed load is cached too: each get() returns the same error without opening the library
    // again, which the count of 1 below confirms.
    LazyTable<Strlen> missing(load_missing);
    for (int i = 0; i < 3; ++i)
        EXPECT_FALSE(missing.get());
    EXPECT_EQ(g_loads, 1);
}
