/*
 * Checks the folder helpers that keep cache file work inside the cache folder: name checks, joins,
 * directory chains, tree removal, size counting and pruning of empty parents. The fixture gives
 * each test a cache folder and a sibling outside folder holding keep.txt. Tests that try to escape
 * check that this file is still there. SizeCounter counts bytes by default, or whole units when a
 * unit size is given.
 */
#include "cachedb/folders.h"

#include "platform/testing/testing.h"

#include <gtest/gtest.h>

#include <fstream>

namespace cachedb {
namespace {

namespace fs = std::filesystem;

void WriteFile(const fs::path& path, std::size_t bytes)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << std::string(bytes, 'x');
}

class FoldersTest : public ::testing::Test {
protected:
    fs::path root = platform::testing::TestRoot();
    fs::path cache = root / "cache";
    fs::path outside = root / "outside";

    void SetUp() override
    {
        fs::create_directories(cache);
        WriteFile(outside / "keep.txt", 10);
    }
};

TEST(PathSeparator, AppendedOnceAndNotToEmptyText)
{
    std::string text = "/a/b";
    AppendPathSeparator(text);
    AppendPathSeparator(text);
    EXPECT_EQ(text, "/a/b/");
    EXPECT_EQ(WithPathSeparator(""), "");
    EXPECT_EQ(WithPathSeparator("/x"), "/x/");
}

TEST(SafeNames, DotDotAndNulAreRefused)
{
    // A component that is exactly .. is refused wherever it sits, even after an empty component as
    // in /a//../b. .. inside a longer component, such as ..b or b.., passes, and empty text counts
    // as safe.
    const std::pair<const char*, bool> cases[] = {
        {"/news/a.html", true}, {"news/a.html", true}, {"/", true},         {"", true},
        {"/a/..b/c", true},     {"/a/b..", true},      {"/..", false},      {"../x", false},
        {"/a/../../x", false},  {"a/..", false},       {"/a//../b", false}, {"..", false},
    };
    for (auto [name, safe] : cases)
        EXPECT_EQ(IsSafeRelativeName(name), safe) << name;
    // The explicit length keeps the NUL inside the view; a plain literal would end at it.
    EXPECT_FALSE(IsSafeRelativeName(std::string_view("/a\0b", 4)));
}

TEST_F(FoldersTest, JoinKeepsNamesInsideTheFolder)
{
    EXPECT_EQ(JoinInsideFolder(cache, "/news/a.html"), cache / "news/a.html");
    // Leading separators are dropped and / alone gives the folder itself. A relative folder, or
    // one spelled with .., makes the join fail.
    EXPECT_EQ(JoinInsideFolder(cache, "///x"), cache / "x");
    EXPECT_EQ(JoinInsideFolder(cache, "/"), cache);
    EXPECT_FALSE(JoinInsideFolder(cache, "/../outside/keep.txt"));
    EXPECT_FALSE(JoinInsideFolder("relative", "/a"));
    EXPECT_FALSE(JoinInsideFolder(cache / ".." / "outside", "/a"));
}

TEST_F(FoldersTest, ChainForAFileCreatesItsFoldersOnly)
{
    // With true the last component names a file, so only a and b are created.
    EXPECT_TRUE(CreateDirectoryChain(cache / "a" / "b" / "c.txt", true));
    EXPECT_TRUE(fs::is_directory(cache / "a" / "b"));
    EXPECT_FALSE(fs::exists(cache / "a" / "b" / "c.txt"));
    EXPECT_TRUE(CreateDirectoryChain(cache / "a" / "b" / "d", false));
    EXPECT_TRUE(fs::is_directory(cache / "a" / "b" / "d"));
}

TEST_F(FoldersTest, ChainFailsOnAFileInTheWayAndOnUnsafePaths)
{
    WriteFile(cache / "file", 1);
    EXPECT_FALSE(CreateDirectoryChain(cache / "file" / "sub" / "x.txt", true));
    EXPECT_FALSE(CreateDirectoryChain("relative/path/x", false));
    // The path with .. is refused before anything is made, so no escaped folder appears beside the
    // cache.
    EXPECT_FALSE(CreateDirectoryChain(cache / ".." / "escaped" / "x", false));
    EXPECT_FALSE(fs::exists(root / "escaped"));
}

TEST_F(FoldersTest, RemoveTreeEmptiesTheFolderAndCountsUnits)
{
    WriteFile(cache / "g" / "a.bin", 1);
    WriteFile(cache / "g" / "sub" / "b.bin", 4097);
    WriteFile(cache / "g" / "sub" / "deeper" / "c.bin", 4096);
    // Each file rounds up to whole 4096-byte units: 1 byte gives 1, 4097 gives 2 and 4096 gives 1,
    // so 4 in all. A return of 0 means success, and the top folder itself is kept, empty.
    SizeCounter units{0, 4096};
    EXPECT_EQ(RemoveDirectoryTree(cache / "g", &units), 0u);
    EXPECT_EQ(units.total, 1u + 2u + 1u);
    EXPECT_TRUE(fs::is_directory(cache / "g"));
    EXPECT_TRUE(fs::is_empty(cache / "g"));
}

TEST_F(FoldersTest, RemoveTreeNeverFollowsALinkOutOfTheFolder)
{
    fs::create_directories(cache / "g");
    fs::create_directory_symlink(outside, cache / "g" / "link");
    // A link inside the tree is removed as a link, not followed. A top folder that is itself a
    // link is refused with a nonzero return.
    EXPECT_EQ(RemoveDirectoryTree(cache / "g", nullptr), 0u);
    EXPECT_FALSE(fs::exists(fs::symlink_status(cache / "g" / "link")));
    EXPECT_TRUE(fs::exists(outside / "keep.txt"));

    fs::create_directory_symlink(outside, cache / "linked-folder");
    EXPECT_NE(RemoveDirectoryTree(cache / "linked-folder", nullptr), 0u);
    EXPECT_TRUE(fs::exists(outside / "keep.txt"));
}

TEST_F(FoldersTest, RemoveTreeRefusesUnsafeFolders)
{
    // These refusals return (DWORD)-1, unlike the nonzero error for a missing folder.
    EXPECT_EQ(RemoveDirectoryTree("/q", nullptr), static_cast<DWORD>(-1));
    EXPECT_EQ(RemoveDirectoryTree("x", nullptr), static_cast<DWORD>(-1));
    EXPECT_EQ(RemoveDirectoryTree(cache / ".." / "outside", nullptr), static_cast<DWORD>(-1));
    EXPECT_TRUE(fs::exists(outside / "keep.txt"));
    EXPECT_NE(RemoveDirectoryTree(cache / "missing", nullptr), 0u);
}

TEST_F(FoldersTest, FolderSizeCountsBytesOrUnits)
{
    WriteFile(cache / "a", 10);
    WriteFile(cache / "s" / "b", 5000);
    SizeCounter bytes;
    EXPECT_EQ(FolderSize(cache, bytes), 0u);
    EXPECT_EQ(bytes.total, 5010u);
    SizeCounter units{0, 4096};
    EXPECT_EQ(FolderSize(cache, units), 0u);
    // 10 bytes take one unit and 5000 bytes take two, so 3 units.
    EXPECT_EQ(units.total, 3u);
    EXPECT_TRUE(fs::exists(cache / "s" / "b"));
}

TEST_F(FoldersTest, EmptyParentsGoUpToTheFirstThatHoldsSomething)
{
    fs::create_directories(cache / "ch" / "a" / "b" / "c");
    WriteFile(cache / "ch" / "other.txt", 1);
    // c, b and a go bottom up; ch holds other.txt, so the walk stops there.
    RemoveEmptyParents(cache / "ch" / "a" / "b" / "c", cache);
    EXPECT_FALSE(fs::exists(cache / "ch" / "a"));
    EXPECT_TRUE(fs::exists(cache / "ch"));
}

TEST_F(FoldersTest, EmptyParentsStopBelowTheCacheFolder)
{
    fs::create_directories(cache / "ch" / "a");
    RemoveEmptyParents(cache / "ch" / "a", cache);
    EXPECT_FALSE(fs::exists(cache / "ch"));
    EXPECT_TRUE(fs::is_directory(cache));

    fs::create_directories(outside / "empty");
    RemoveEmptyParents(outside / "empty", cache);
    // Neither a folder outside the cache nor the same folder reached through .. is removed.
    RemoveEmptyParents(cache / ".." / "outside" / "empty", cache);
    EXPECT_TRUE(fs::exists(outside / "empty"));
}

TEST_F(FoldersTest, FileSizeOrMinusOne)
{
    WriteFile(cache / "f", 123);
    EXPECT_EQ(FileSize(cache / "f"), 123);
    EXPECT_EQ(FileSize(cache / "missing"), -1);
}

} // namespace
} // namespace cachedb
