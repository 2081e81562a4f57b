/*
 * Tests how the data root and its subfolders are resolved. VARNICK_ROOT wins when it is set.
 * Otherwise the root is an absolute XDG_DATA_HOME plus "varnick", and failing that
 * HOME/.local/share/varnick. The environment is read on every call, and a relative root is made
 * absolute against the current directory. Each folder accessor shown leaves its folder existing,
 * WinIniPath only names a file, and LogFolder returns its path without throwing even when a file
 * occupies it.
 */
#include "platform/base/root.h"
#include "platform/base/tests/test_support.h"
#include "platform/testing/testing.h"

#include <gtest/gtest.h>

#include <fstream>

namespace fs = std::filesystem;
using namespace platform::base;
using platform::base::testing::ScopedEnv;

TEST(Root, FoldersLiveUnderVarnickRoot)
{
    const fs::path root = platform::testing::TestRoot();
    ASSERT_FALSE(root.empty());
    EXPECT_EQ(RootFolder(), root);
    const struct {
        fs::path (*accessor)();
        fs::path relative;
    } folders[] = {
        {RegistryFolder, "registry"},
        {InstallFolder, "install"},
        {CommonAppDataFolder, "appdata"},
        {UserAppDataFolder, "home/AppData"},
        {DocumentsFolder, "home/Documents"},
        {PicturesFolder, "home/Pictures"},
        {VideosFolder, "home/Videos"},
        {TempFolder, "tmp"},
        {RunFolder, "run"},
        {LogFolder, "log"},
    };
    for (const auto& folder : folders) {
        EXPECT_EQ(folder.accessor(), root / folder.relative);
        // Calling the accessor is enough for the folder to exist afterwards.
        EXPECT_TRUE(fs::is_directory(root / folder.relative)) << folder.relative;
    }
    EXPECT_EQ(WinIniPath(), root / "win.ini");
    // WinIniPath names the file without creating it.
    EXPECT_FALSE(fs::exists(WinIniPath()));
}

TEST(Root, EnvironmentIsReadOnEveryCall)
{
    const fs::path base = platform::testing::TestRoot();
    {
        ScopedEnv root("VARNICK_ROOT", (base / "elsewhere").string());
        // The override takes effect at once, and the folder is created under the new root.
        EXPECT_EQ(RunFolder(), base / "elsewhere" / "run");
        EXPECT_TRUE(fs::is_directory(base / "elsewhere" / "run"));
    }
    ScopedEnv noRoot("VARNICK_ROOT", std::nullopt);
    ScopedEnv home("HOME", (base / "home-dir").string());
    {
        ScopedEnv xdg("XDG_DATA_HOME", (base / "xdg").string());
        // With VARNICK_ROOT unset, an absolute XDG_DATA_HOME becomes the parent of the root.
        EXPECT_EQ(RootFolder(), base / "xdg" / "varnick");
    }
    {
        ScopedEnv relativeXdg("XDG_DATA_HOME", "relative/xdg");  // ignored, as XDG asks
        EXPECT_EQ(RootFolder(), base / "home-dir" / ".local" / "share" / "varnick");
    }
    ScopedEnv noXdg("XDG_DATA_HOME", std::nullopt);
    // With neither variable set, HOME/.local/share/varnick is the root.
    EXPECT_EQ(LogFolder(), base / "home-dir" / ".local" / "share" / "varnick" / "log");
}

TEST(Root, RelativeRootIsMadeAbsolute)
{
    const fs::path base = platform::testing::TestRoot();
    const fs::path previous = fs::current_path();
    // The relative root resolves against the current directory, so the test moves there first and
    // moves back afterwards.
    fs::current_path(base);
    {
        ScopedEnv root("VARNICK_ROOT", "relative-root");
        EXPECT_EQ(RootFolder(), base / "relative-root");
    }
    fs::current_path(previous);
}

TEST(Root, AFileInTheWayDoesNotThrow)
{
    const fs::path root = platform::testing::TestRoot();
    // A plain file named log sits where the folder belongs.
    std::ofstream(root / "log") << "not a folder";
    fs::path log;
    EXPECT_NO_THROW(log = LogFolder());
    EXPECT_EQ(log, root / "log");
    // The path is still returned, even though it is not a directory.
    EXPECT_FALSE(fs::is_directory(log));
}
