/*
 * Checks CStorage against a real cache database made in each test's folder. The checks cover
 * opening and closing, choosing identifiers, storing broadcast texts, deleting groups with their
 * files, size accounting and compression, and the registry settings for the size limit and the box
 * folders. Main rows belong to a group through GroupID, and each Main row's file lies under a
 * channel folder, 1a for channel 0x1a, so deleting a group touches rows, files and emptied folders
 * together. RowsText joins fields with commas and rows with " | ", quotes text and writes null as
 * null.
 */
#include "cachedb/storage.h"

#include "cachedb/boxfolders.h"
#include "cachedb/recordvalues.h"
#include "platform/ado/tests/cache_fixture.h"
#include "platform/base/root.h"
#include "platform/base/text.h"
#include "platform/registry/regkey.h"
#include "platform/testing/testing.h"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>

namespace cachedb {
namespace {

namespace fs = std::filesystem;
using platform::ado::testing::RowsText;

constexpr DATE kReceived = 37716.25;  // 2003/04/05 06:00:00

void WriteFile(const fs::path& path, std::size_t bytes)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << std::string(bytes, 'x');
}

// Keeps the GroupID of each OnDeleteEvent call, in call order, and returns true.
class RecordingStorage : public CStorage {
public:
    std::vector<LONG> deletedEvents;
    bool OnDeleteEvent(LONG lGroupID) override
    {
        deletedEvents.push_back(lGroupID);
        return true;
    }
};

class StorageTest : public ::testing::Test {
protected:
    fs::path root = platform::testing::TestRoot();
    fs::path cache = root / "cache";
    RecordingStorage storage;

    void SetUp() override
    {
        fs::create_directories(cache);
        ASSERT_TRUE(storage.OpenDB(cache.string()));
    }

    std::string Rows(const std::string& sql, const std::vector<const char16_t*>& columns)
    {
        _RecordsetPtr rows = storage.Select(sql);
        // Select gives a null recordset when the database is closed or the query fails; that shows
        // as failed rather than as empty text.
        return rows ? RowsText(rows, columns) : "failed";
    }

    LONG AddGroup(const std::string& name, LONG type = 1, bool locked = false, DATE received = kReceived,
                  DWORD channel = 0x1a)
    {
        GroupRecord group;
        group.GroupName = name;
        group.Channel = channel;
        group.Type = type;
        group.Lock = locked;
        group.Received = received;
        // InsertGroup writes the GroupID it used back into the record, which is what this helper
        // returns.
        EXPECT_TRUE(storage.InsertGroup(group)) << name;
        return group.GroupID;
    }

    // A Main row and its file in the channel folder "1a".
    LONG AddContent(LONG groupID, const std::string& name, std::int64_t length, DWORD channel = 0x1a)
    {
        MainRecord main;
        main.GroupID = groupID;
        main.Channel = channel;
        main.Name = name;
        main.Mime = "text/html";
        main.Length = length;
        main.Cue = kReceived;
        EXPECT_TRUE(storage.InsertMain(main)) << name;
        // GetGroupPath gives empty text for a name that would leave the channel folder, so such
        // rows get no file.
        const std::string path = storage.GetGroupPath(name, 0, channel);
        if (!path.empty())
            WriteFile(path, static_cast<std::size_t>(length));
        return main.Serial;
    }
};

TEST_F(StorageTest, OpeningMakesTheFourTablesAndOpensOnlyOnce)
{
    EXPECT_TRUE(fs::is_regular_file(cache / "varnick3.mdb"));
    // folder() holds the path with a trailing separator.
    EXPECT_EQ(storage.folder(), cache.string() + "/");
    for (const char* table : {"Group", "Main", "CacheSize", "Keyword"})
        EXPECT_EQ(Rows(std::string("select * from [") + table + "];", {}), "") << table;
    EXPECT_FALSE(storage.OpenDB(cache.string()));

    EXPECT_TRUE(storage.CloseDatabase());
    EXPECT_FALSE(storage.CloseDatabase());
    EXPECT_EQ(storage.folder(), "");
    EXPECT_FALSE(storage.Select("select * from [Group];"));

    // A directory in place of the database file makes opening fail, and so does a relative folder.
    // The storage still opens afterwards.
    fs::create_directories(root / "other" / "varnick3.mdb");
    EXPECT_FALSE(storage.OpenDB((root / "other").string()));
    EXPECT_FALSE(storage.OpenDB("relative/folder"));
    EXPECT_TRUE(storage.OpenDB(cache.string()));
}

TEST_F(StorageTest, IdentifiersCountUpAndSearchTheLowestGapAtTheTop)
{
    struct Case {
        std::vector<LONG> existing;
        LONG expected;
    };
    // IDs and serials count up from the largest in use, but counting never hands out
    // 2,147,483,647. Once the largest is 2,147,483,646 or more, the lowest free value from 1 is
    // used, so {1, 2, 5, 2,147,483,646} gives 3 and {2, 2,147,483,647} gives 1.
    const Case cases[] = {
        {{}, 1},
        {{1, 2, 3}, 4},
        {{1, 2, 5, 2'147'483'645}, 2'147'483'646},
        {{1, 2, 5, 2'147'483'646}, 3},
        {{2, 2'147'483'647}, 1},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(storage.Execute("delete from [Group];"));
        ASSERT_TRUE(storage.Execute("delete from [Main];"));
        for (LONG id : c.existing) {
            GroupRecord group;
            group.GroupID = id;
            group.GroupName = "/g" + std::to_string(id);
            group.Received = kReceived;
            ASSERT_TRUE(storage.InsertGroup(group));
            MainRecord main;
            main.Serial = id;
            main.Name = group.GroupName;
            main.Cue = kReceived;
            ASSERT_TRUE(storage.InsertMain(main));
        }
        EXPECT_EQ(storage.NewGroupID(), c.expected) << ::testing::PrintToString(c.existing);
        EXPECT_EQ(storage.NewSerial(), c.expected) << ::testing::PrintToString(c.existing);
    }
}

TEST_F(StorageTest, BroadcastTextsAreBoundAndCutToTheirColumns)
{
    // Quotes and SQL inside texts must reach the database as bound values, not as statement text.
    const std::string hostile = "x'); delete from [Group]; --";
    const std::string longName = "/" + std::string(250, 'n');
    GroupRecord group;
    group.GroupName = hostile;
    group.Message = std::string(130, 'm');
    group.Category = "カテゴリ";
    group.Received = kReceived;
    ASSERT_TRUE(storage.InsertGroup(group));
    LONG longGroup = AddGroup(longName);

    LONG found = -1;
    ASSERT_TRUE(storage.FindGroupID(hostile, 0, 0, found));
    EXPECT_EQ(found, group.GroupID);
    // A name cut by its column is found again by the whole name.
    ASSERT_TRUE(storage.FindGroupID(longName, 0, 0x1a, found));
    EXPECT_EQ(found, longGroup);
    ASSERT_TRUE(storage.FindGroupID("/absent", 0, 0x1a, found));
    EXPECT_EQ(found, 0);

    _RecordsetPtr row = storage.Select("select * from [Group] where GroupID = " + std::to_string(group.GroupID));
    GroupRecord stored = CStorage::GetGroupData(row);
    EXPECT_EQ(stored.GroupName, hostile);
    // Message keeps 128 of its 130 characters; its column is shorter than the text.
    EXPECT_EQ(stored.Message, std::string(128, 'm'));
    EXPECT_EQ(stored.Category, "カテゴリ");
    EXPECT_EQ(stored.Link, "");  // left out, stored as null

    group.Message = "天気";
    group.Link = "a'b.html";
    group.Type = 2;
    // The record still holds its Category, so it is written back unchanged.
    ASSERT_TRUE(storage.UpdateGroup(group));
    EXPECT_EQ(Rows("select * from [Group] where GroupID = " + std::to_string(group.GroupID),
                   {u"Type", u"Message", u"Link", u"Category"}),
              "2,'天気','a'b.html','カテゴリ'");

    MainRecord main;
    main.GroupID = group.GroupID;
    main.Name = "/" + std::string(300, 'a');
    main.Mime = "application/" + std::string(40, 'x');
    main.Cue = kReceived;
    ASSERT_TRUE(storage.InsertMain(main));  // no Anchor: stored as null
    ASSERT_TRUE(storage.InsertKeyword(main.Serial, "'; drop table [Main]; --"));
    EXPECT_EQ(Rows("select * from [Main]", {u"Serial", u"Anchor"}), std::to_string(main.Serial) + ",null");
    _RecordsetPtr mainRow = storage.Select("select Name, Mime from [Main]");
    // Name is cut from 301 to 255 characters and Mime to 32.
    EXPECT_EQ(TextField(mainRow, u"Name").size(), 255u);
    EXPECT_EQ(TextField(mainRow, u"Mime").size(), 32u);
    // RowsText quotes text without doubling inner quotes, so the stored keyword shows its quote
    // exactly as given.
    EXPECT_EQ(Rows("select Keyword from [Keyword]", {u"Keyword"}), "''; drop table [Main]; --'");
}

TEST_F(StorageTest, DeletingAGroupRemovesItsOwnFilesAndTheFoldersLeftEmpty)
{
    const LONG news = AddGroup("/news");
    const LONG sports = AddGroup("/news/sports");
    const LONG snapshot = AddGroup("/SShot001.bmp", kGroupTypeSnapshot);
    const LONG keptSerial = AddContent(sports, "/news/sports/b.html", 5000);
    AddContent(news, "/news/a.html", 100);
    AddContent(news, "/news/deep/c.html", 4097);
    AddContent(snapshot, "/SShot001.bmp", 10);
    storage.InsertKeyword(keptSerial, "kept");
    const fs::path channel = cache / "1a";

    // Only the news group's Main rows count: 1 unit for a.html and 2 for deep/c.html. The deep
    // folder empties and goes, while b.html of the sports group stays in the news folder.
    SizeCounter removed{0, 4096};
    ASSERT_TRUE(storage.DeleteGroup(news, true, &removed));
    EXPECT_EQ(removed.total, 3u);  // 100 bytes and 4097 bytes, in whole units
    EXPECT_FALSE(fs::exists(channel / "news/a.html"));
    EXPECT_FALSE(fs::exists(channel / "news/deep"));
    EXPECT_TRUE(fs::exists(channel / "news/sports/b.html"));
    EXPECT_EQ(Rows("select * from [Main] order by Serial", {u"Name"}), "'/news/sports/b.html' | '/SShot001.bmp'");
    EXPECT_EQ(Rows("select * from [Keyword]", {u"Keyword"}), "'kept'");

    ASSERT_TRUE(storage.DeleteGroup(snapshot, true, nullptr));
    EXPECT_FALSE(fs::exists(channel / "SShot001.bmp"));
    ASSERT_TRUE(storage.DeleteGroup(sports, true, nullptr));
    // Removing the last group's file empties the channel folder, which goes too; the database file
    // beside it stays.
    EXPECT_FALSE(fs::exists(channel));
    EXPECT_TRUE(fs::exists(cache / "varnick3.mdb"));
    EXPECT_EQ(Rows("select * from [Group]", {}), "");
    // OnDeleteEvent is called once per deleted group, in deletion order.
    EXPECT_EQ(storage.deletedEvents, (std::vector<LONG>{news, snapshot, sports}));
}

TEST_F(StorageTest, NamesThatWouldLeaveTheCacheFolderTouchNothingOutsideIt)
{
    const fs::path victim = root / "victim.txt";
    WriteFile(victim, 10);
    WriteFile(cache / "victim.txt", 10);
    // From the channel folder, /../victim.txt would land on cache/victim.txt, so an escape is
    // refused even when it stays inside the cache folder.
    for (const char* name : {"/../../victim.txt", "/../victim.txt", "/a/../../../victim.txt", "../victim.txt"})
        EXPECT_EQ(storage.GetGroupPath(name, 0, 0x1a), "") << name;

    const LONG escaping = AddGroup("/../..", 1);
    const LONG snapshot = AddGroup("/../../victim.txt", kGroupTypeSnapshot);
    AddContent(escaping, "/../../victim.txt", 10);
    // Deleting groups with escaping names succeeds yet leaves both victim files in place.
    ASSERT_TRUE(storage.DeleteGroup(escaping, true, nullptr));
    ASSERT_TRUE(storage.DeleteGroup(snapshot, true, nullptr));

    AddContent(AddGroup("/x"), "/../victim.txt", 10);
    SizeCounter removed;
    // DeleteContentFile fails for a row whose file path cannot be formed, and adds nothing to the
    // counter.
    EXPECT_FALSE(storage.DeleteContentFile(storage.Select("select * from [Main]"), removed));
    EXPECT_TRUE(fs::exists(victim));
    EXPECT_TRUE(fs::exists(cache / "victim.txt"));
    EXPECT_EQ(removed.total, 0u);
}

TEST(FreeSpaceForCache, ReserveOfTheDiskAndTheCeiling)
{
    struct Case {
        std::int64_t freeMB, totalMB, cacheMB, expected;
    };
    // The result is the free space above a 5120 MB reserve plus what the cache holds, capped at
    // 2048 MB. With nothing above the reserve it is the cache's size alone. Case one: 10240 - 5120
    // + 0 = 5120, cut to 2048.
    const Case cases[] = {
        {10240, 102400, 0, 2048},   // 10 GB free on 100 GB: at most 2048
        {3072, 102400, 50, 50},     // less free than the 5 GB reserve: what the cache holds
        {6000, 102400, 10, 890},    // 880 above the reserve, plus the cache
        {5120, 102400, 7, 7},       // nothing above the reserve
        {0, 0, 0, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(FreeSpaceForCache(c.freeMB, c.totalMB, c.cacheMB), c.expected)
            << c.freeMB << " of " << c.totalMB;
}

TEST_F(StorageTest, SizeLimitFromTheRegistry)
{
    struct Case {
        std::optional<DWORD> maximum;
        LONG expectedMB;
    };
    // A missing or zero MaximumCacheSize falls back to 300 MB. With true the free-space cut is
    // skipped, so even 40000 passes through.
    const Case cases[] = {{std::nullopt, 300}, {0, 300}, {500, 500}, {40000, 40000}};
    for (const Case& c : cases) {
        CRegKey key;
        ASSERT_EQ(key.Create(HKEY_LOCAL_MACHINE, u"Software\\CORVANTA\\Varnick\\3.0\\Pellcove"), ERROR_SUCCESS);
        key.DeleteValue(u"MaximumCacheSize");
        if (c.maximum)
            key.SetDWORDValue(u"MaximumCacheSize", *c.maximum);
        EXPECT_EQ(storage.CheckCacheCapacity(true), c.expectedMB);
        // limitUnits turns megabytes into units; with 4 KB units, 500 MB gives 128,000.
        EXPECT_EQ(storage.limitUnits(),
                  static_cast<std::int64_t>(c.expectedMB * 1024.0 / storage.unitKilobytes()));
    }
    // With the free-space cut the limit never passes 2048 MB.
    EXPECT_LE(storage.CheckCacheCapacity(false), 2048);
}

TEST_F(StorageTest, CompressionRemovesTheOldestUnlockedGroupsDownTo95Percent)
{
    // 4096-byte units: limit 100 units, 111 in use, so at least 16 must go.
    const LONG locked = AddGroup("/locked", 1, true, kReceived - 3);
    const LONG oldest = AddGroup("/oldest", 1, false, kReceived - 2);
    const LONG older = AddGroup("/older", 1, false, kReceived - 1);
    const LONG newest = AddGroup("/newest", 1, false, kReceived);
    AddContent(locked, "/locked/a", 40 * 4096);
    AddContent(oldest, "/oldest/a", 8 * 4096);
    AddContent(older, "/older/a", 7 * 4096 + 1);
    AddContent(newest, "/newest/a", 55 * 4096 - 1);

    // A limit of 200 units removes nothing, but the used count is still refreshed.
    ASSERT_TRUE(storage.CompressCache(200, true, false));
    EXPECT_EQ(storage.usedUnits(), 111);
    EXPECT_EQ(Rows("select * from [CacheSize]", {u"Length"}), "");  // no row until the cache is opened

    ASSERT_TRUE(storage.Execute("insert into [CacheSize] (Length) values (0);"));
    ASSERT_TRUE(storage.CompressCache(100, true, false));
    // The target is 95 units. Removing oldest (8 units) takes 111 to 103 and older (8 units) takes
    // it to 95, so newest stays. Locked is skipped although it is the oldest of all.
    EXPECT_EQ(Rows("select * from [Group] order by GroupID", {u"GroupName"}), "'/locked' | '/newest'");
    EXPECT_EQ(storage.usedUnits(), 95);
    // The CacheSize row holds bytes: 95 units of 4096.
    EXPECT_EQ(Rows("select * from [CacheSize]", {u"Length"}), std::to_string(95 * 4096));
    EXPECT_TRUE(fs::exists(cache / "1a/locked/a"));
    EXPECT_FALSE(fs::exists(cache / "1a/oldest"));
    EXPECT_EQ(storage.deletedEvents, (std::vector<LONG>{oldest, older}));
}

TEST_F(StorageTest, UsedSizesPastTheColumnAreStoredAsItsLargestValue)
{
    ASSERT_TRUE(storage.Execute("insert into [CacheSize] (Length) values (0);"));
    // The byte count, 2^32, is past the column's LONG range, so it is held at 2,147,483,647.
    ASSERT_TRUE(storage.UpdateCacheSize(std::int64_t{1} << 20));  // 4 GB in 4096-byte units
    EXPECT_EQ(Rows("select * from [CacheSize]", {u"Length"}), "2147483647");
}

std::string RegistryString(HKEY root, const char16_t* key, const char16_t* value)
{
    CRegKey opened;
    char16_t text[1024] = {};
    ULONG chars = 1024;
    // A missing key or value reads as (none), so an unwritten default can be told apart from an
    // empty one.
    if (opened.Open(root, key, KEY_READ) != ERROR_SUCCESS || opened.QueryStringValue(value, text, &chars) != ERROR_SUCCESS)
        return "(none)";
    return platform::base::Utf16ToUtf8(text);
}

TEST(BoxFolders, SettingsDefaultsAndRepairs)
{
    const std::string receiveDefault =
        (platform::base::CommonAppDataFolder() / "Corvanta/Varnick/3.0/cache").string();
    const std::string savedDefault = (platform::base::UserAppDataFolder() / "Corvanta/Varnick/3.0/archive").string();
    std::string folder;
    // The receive folder defaults under the common application data folder. The result ends with a
    // separator, while the registry stores it without one.
    ASSERT_EQ(GetCacheDirectory(kReceiveBox, folder), S_OK);
    EXPECT_EQ(folder, receiveDefault + "/");
    EXPECT_EQ(RegistryString(HKEY_LOCAL_MACHINE, kPellcoveKey, u"CachePath"), receiveDefault);

    struct Case {
        const char16_t* value;
        std::string expected;
    };
    // Absolute values keep one trailing separator. C:, the short /ab and a relative path are each
    // replaced by the default.
    const Case cases[] = {
        {u"/srv/cache", "/srv/cache/"}, {u"/srv/cache/", "/srv/cache/"}, {u"C:", receiveDefault + "/"},
        {u"/ab", receiveDefault + "/"}, {u"relative/cache", receiveDefault + "/"},
    };
    for (const Case& c : cases) {
        CRegKey key;
        ASSERT_EQ(key.Create(HKEY_LOCAL_MACHINE, kPellcoveKey), ERROR_SUCCESS);
        key.SetStringValue(u"CachePath", c.value);
        ASSERT_EQ(GetCacheDirectory(kReceiveBox, folder), S_OK);
        EXPECT_EQ(folder, c.expected) << platform::base::Utf16ToUtf8(c.value);
    }
    // The rejected values were repaired: the registry holds the default again.
    EXPECT_EQ(RegistryString(HKEY_LOCAL_MACHINE, kPellcoveKey, u"CachePath"), receiveDefault);

    ASSERT_EQ(GetCacheDirectory(kSavedBox, folder), S_OK);
    EXPECT_EQ(folder, savedDefault + "/");
    EXPECT_EQ(RegistryString(HKEY_CURRENT_USER, kProductKey, u"ArchivePath"), savedDefault);
    // kFreeBox has no folder setting and gives E_INVALIDARG.
    EXPECT_EQ(GetCacheDirectory(kFreeBox, folder), E_INVALIDARG);
}

} // namespace
} // namespace cachedb
