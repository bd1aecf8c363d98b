// Where the GTK backend finds its web process extension: beside an installed executable and in the
// build tree.

#include "platform/gtk/web_channel.hpp"

#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

namespace velmara::gtk {
namespace {

namespace fs = std::filesystem;

class ExtensionFolder : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "velmara-ext-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root = pattern;
    }
    void TearDown() override { fs::remove_all(root); }

    void place(const fs::path& folder) {
        fs::create_directories(root / folder);
        std::ofstream(root / folder / extension_file_name) << "module";
    }

    fs::path root;
};

TEST_F(ExtensionFolder, InstalledUnderLibBesideBin) {
    fs::create_directories(root / "bin");
    place(fs::path(VELMARA_EXTENSION_BUILD_RELDIR));
    EXPECT_EQ(find_extension_dir(root / "bin"), (root / VELMARA_EXTENSION_BUILD_RELDIR).lexically_normal());
}

TEST_F(ExtensionFolder, InTheBuildTreeNextToTheExecutable) {
    place(fs::path(VELMARA_EXTENSION_BUILD_RELDIR));
    EXPECT_EQ(find_extension_dir(root), (root / VELMARA_EXTENSION_BUILD_RELDIR).lexically_normal());
}

TEST_F(ExtensionFolder, NothingWhereNeitherHoldsTheModule) {
    fs::create_directories(root / "bin");
    // The folder alone is not enough: WebKit would load nothing from it.
    fs::create_directories(root / VELMARA_EXTENSION_BUILD_RELDIR);
    EXPECT_EQ(find_extension_dir(root / "bin"), std::nullopt);
    EXPECT_EQ(find_extension_dir(root), std::nullopt);
}

} // namespace
} // namespace velmara::gtk
