/*
 * Checks startup pieces. run_on_thread_with_stack must run a callable on a new thread with the
 * exact stack size asked for, and must report a thread it cannot create as an error without
 * running the callable. build_generated_config must carry the app identity and a brotli-packed
 * fallback page.
 */
#include "common/brotli.hpp"
#include "main/startup.hpp"
#include "shell/generated_config.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

using namespace velmara;

TEST(Startup, TheConfigurationThreadHasExactlyEightMebibytesOfStack) {
    std::size_t stack = 0;
    // The callable reads its own thread's stack size through pthread_getattr_np, a glibc
    // extension.
    auto status = run_on_thread_with_stack(config_thread_stack, [&] {
        pthread_attr_t attributes;
        ASSERT_EQ(pthread_getattr_np(pthread_self(), &attributes), 0);
        ASSERT_EQ(pthread_attr_getstacksize(&attributes, &stack), 0);
        pthread_attr_destroy(&attributes);
    });
    ASSERT_TRUE(status);
    EXPECT_EQ(config_thread_stack, 8u * 1024 * 1024);
    EXPECT_EQ(stack, config_thread_stack);
}

TEST(Startup, AThreadThatCannotBeMadeIsAnErrorWithTheSystemsText) {
    bool ran = false;
    // A 2^62-byte stack cannot be provided, so creating the thread fails; the error text must not
    // be empty and the callable must not have run.
    auto status = run_on_thread_with_stack(std::size_t(1) << 62, [&] { ran = true; });
    ASSERT_FALSE(status);
    EXPECT_FALSE(status.error().text().empty());
    EXPECT_FALSE(ran);
}

TEST(Startup, TheGeneratedConfigurationCarriesTheIdentityAndTheFallbackPage) {
    auto config = build_generated_config();
    EXPECT_EQ(config.product_name, "Strandel");
    EXPECT_EQ(config.identifier, "app.velmara.desktop");
    EXPECT_EQ(config.package.version.to_string(), "0.4.0");
    ASSERT_EQ(config.embedded_files.count("/index.html"), 1u);
    const auto& packed = config.embedded_files.at("/index.html");
    // The embedded page is stored compressed and is searched only after decompression.
    auto page = brotli_decompress(std::span<const unsigned char>(packed.data(), packed.size()));
    ASSERT_TRUE(page);
    std::string text(page->begin(), page->end());
    EXPECT_NE(text.find("<title>Velmara</title>"), std::string::npos);
    EXPECT_NE(text.find("The app's files are missing from this install. Please reinstall."),
              std::string::npos);
    EXPECT_TRUE(config.default_icon_png.has_value());
}
