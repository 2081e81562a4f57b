// Decoded content stored in the cache: rows, keywords, files, event
// descriptions, Glimmet items, live contents, expiry and the safety of names.

#include "decoder/pellcovedb.h"

#include "cachedb/recordvalues.h"
#include "platform/base/debug.h"
#include "platform/registry/profile.h"
#include "platform/testing/testing.h"
#include "store_fixture.h"

#include <gtest/gtest.h>

namespace decoder {
namespace {

namespace fs = std::filesystem;
using testing::BroadcastSource;
using testing::Bytes;
using testing::Page;
using testing::ReadAll;
using testing::RecordingSink;

// Each test opens a fresh cache in the test folder. source reads db.folder() lazily, so decoded
// temporary files land in whichever folder db has open.
class StoreTest : public ::testing::Test {
protected:
    fs::path root = platform::testing::TestRoot();
    fs::path cache = root / "cache";
    RecordingSink sink;
    CPellcoveDB db{&sink};
    BroadcastSource source{[this] { return db.folder(); }};

    void SetUp() override
    {
        testing::SetCachePath(cache);
        ASSERT_TRUE(db.OpenCache());
    }

    // On a failed decode the expectation fails and an empty CContent is returned, so the caller
    // can go on without a null check.
    std::unique_ptr<CContent> Receive(const qvcast::ContentUnitSpec& spec, DWORD ip = 0, DWORD channel = 0x1a)
    {
        std::unique_ptr<CContent> content = source.Decode(spec, ip, channel);
        EXPECT_TRUE(content) << spec.name;
        return content ? std::move(content) : std::make_unique<CContent>();
    }

    bool Store(const qvcast::ContentUnitSpec& spec, DWORD ip = 0, DWORD channel = 0x1a)
    {
        return db.Put(*Receive(spec, ip, channel));
    }

    std::string Rows(const std::string& sql, const std::vector<const char16_t*>& columns = {})
    {
        return testing::Rows(db, sql, columns);
    }
    std::vector<std::string> TemporaryFiles() const { return testing::TemporaryFiles(cache); }
};

TEST_F(StoreTest, AContentBecomesItsGroupItsRowItsKeywordsAndItsFile)
{
    // The leading space of the second keyword is trimmed before it is stored.
    ASSERT_TRUE(Store(Page("/news/a.html", "<html>a</html>", {"ニュース", " 天気"}), 0, 0x1a));

    // Channel 0x1a names the 1a subfolder, and once the content is stored no temporary file is
    // left.
    EXPECT_EQ(ReadAll(cache / "1a/news/a.html"), "<html>a</html>");
    EXPECT_TRUE(TemporaryFiles().empty());
    EXPECT_EQ(Rows("select * from [Group]", {u"GroupID", u"GroupName", u"Channel", u"Type", u"Lock"}),
              "1,'/news',26,0,false");
    // Length 14 is the byte count of "<html>a</html>", and Anchor takes the title.
    EXPECT_EQ(Rows("select * from [Main]", {u"Serial", u"GroupID", u"Name", u"Mime", u"Anchor", u"Length", u"Live"}),
              "1,1,'/news/a.html','text/html','見出し',14,false");
    EXPECT_EQ(Rows("select * from [Keyword] order by Keyword", {u"Serial", u"Keyword"}), "1,'ニュース' | 1,'天気'");
    EXPECT_EQ(db.usedUnits(), 1);
    // A plain page raises no client event.
    EXPECT_TRUE(sink.events.empty());

    CRegKey status;
    ASSERT_EQ(status.Open(HKEY_CURRENT_USER, cachedb::kPellcoveStatusKey, KEY_READ), ERROR_SUCCESS);
    DWORD capacity = 0;
    EXPECT_EQ(status.QueryDWORDValue(u"capacity", capacity), ERROR_SUCCESS);
    // One unit is used, so the capacity equals one unit's kilobytes.
    EXPECT_EQ(capacity, static_cast<DWORD>(db.unitKilobytes()));
    char16_t lasttime[64] = {};
    ULONG chars = 64;
    EXPECT_EQ(status.QueryStringValue(u"lasttime", lasttime, &chars), ERROR_SUCCESS);
    // lasttime holds a date text, checked only for the character searched for.
    EXPECT_NE(platform::base::Utf16ToUtf8(lasttime).find("年"), std::string::npos);
}

TEST_F(StoreTest, TheSameNameAgainReplacesTheRowAndKeepsItsSerial)
{
    ASSERT_TRUE(Store(Page("/news/a.html", "first", {"old"})));
    ASSERT_TRUE(Store(Page("/news/b.html")));
    // Replacing row 1 also replaces its keywords and file, and its old units are no longer
    // counted.
    ASSERT_TRUE(Store(Page("/news/a.html", std::string(5000, 's'), {"new", "newer"})));
    // The same name on another channel is another content.
    ASSERT_TRUE(Store(Page("/news/a.html", "other channel"), 0, 0x1b));

    // The lengths are 5000, the default page of 17 bytes and "other channel" of 13 bytes; serial 3
    // is channel 0x1b, shown as 27.
    EXPECT_EQ(Rows("select * from [Main] order by Serial", {u"Serial", u"Channel", u"Name", u"Length"}),
              "1,26,'/news/a.html',5000 | 2,26,'/news/b.html',17 | 3,27,'/news/a.html',13");
    EXPECT_EQ(Rows("select * from [Keyword] order by Keyword", {u"Serial", u"Keyword"}), "1,'new' | 1,'newer'");
    EXPECT_EQ(ReadAll(cache / "1a/news/a.html"), std::string(5000, 's'));
    EXPECT_EQ(db.usedUnits(), db.UnitsOf(5000) + db.UnitsOf(17) + db.UnitsOf(13));
}

TEST_F(StoreTest, EventDescriptionsInCp932MakeOrUpdateTheirGroup)
{
    struct Case {
        const char* description;  // UTF-8 here, sent in CP932
        const char* expected;     // Type, Message, Category, Link
    };
    // Each description is Type, Message, Category and an optional Link, comma separated. Spaces
    // after commas are trimmed, a missing Link takes the title, an empty field is stored as null,
    // and type 7 is stored as 1.
    const Case cases[] = {
        {"2,ニュース, スポーツ", "2,'ニュース','スポーツ','番組の題'"},
        {"2,news,sports", "2,'news','sports','番組の題'"},
        {"7,a,b,http://example.jp/x.html", "1,'a','b','http://example.jp/x.html'"},
        {"1,,カテゴリ,", "1,null,'カテゴリ',null"},
    };
    LONG groupID = 0;
    for (const Case& c : cases) {
        qvcast::ContentUnitSpec spec;
        spec.name = "/drama/event.txt";
        spec.mime = "application/x-varnick";
        spec.title = "番組の題";
        spec.bytes = Bytes(platform::base::Utf8ToCp932(c.description));
        // A new group each time (the fields of an update only overwrite).
        ASSERT_TRUE(db.Execute("delete from [Group];"));
        ASSERT_TRUE(Store(spec));
        EXPECT_EQ(Rows("select * from [Group]", {u"Type", u"Message", u"Category", u"Link"}), c.expected)
            << c.description;
        groupID = cachedb::LongField(db.Select("select GroupID from [Group]"), u"GroupID");
        // Each stored description tells clients ReceiveEvent with channel 26 and the new GroupID.
        EXPECT_EQ(sink.events.back(), "ReceiveEvent 0,0,26," + std::to_string(groupID));
    }
    // An update keeps the group and its identifier.
    qvcast::ContentUnitSpec update;
    update.name = "/drama/event.txt";
    // The MIME type is matched regardless of case.
    update.mime = "Application/X-Varnick";
    update.title = "題";
    update.bytes = Bytes("2,news,sports");
    ASSERT_TRUE(Store(update));
    // The group keeps its ID, and the Link, absent here, takes the new title.
    EXPECT_EQ(Rows("select * from [Group]", {u"GroupID", u"Type", u"Message", u"Category", u"Link"}),
              std::to_string(groupID) + ",2,'news','sports','題'");

    // Fields are cut to 127 bytes, never inside a double-byte character.
    std::string doubleBytes;
    for (int i = 0; i < 70; ++i)
        doubleBytes += "あ";
    // 140 single bytes become 127. 70 two-byte characters make 140 bytes, cut to 126 because a
    // 127th byte would split a character.
    update.bytes = Bytes("1," + std::string(140, 'm') + "," + platform::base::Utf8ToCp932(doubleBytes));
    ASSERT_TRUE(Store(update));
    _RecordsetPtr group = db.Select("select * from [Group]");
    EXPECT_EQ(cachedb::TextField(group, u"Message"), std::string(127, 'm'));
    EXPECT_EQ(platform::base::Utf8ToCp932(cachedb::TextField(group, u"Category")).size(), 126u);

    // No Main row and no file for a plain description; its temporary file is gone.
    EXPECT_EQ(Rows("select * from [Main]"), "");
    EXPECT_FALSE(fs::exists(cache / "1a/drama"));
    EXPECT_TRUE(TemporaryFiles().empty());

    // With keywords it is also a content of its group.
    update.keywords = {"ドラマ"};
    // Keywords make the description a Main row of its group too.
    ASSERT_TRUE(Store(update));
    EXPECT_EQ(Rows("select * from [Main]", {u"GroupID", u"Name"}), std::to_string(groupID) + ",'/drama/event.txt'");
}

TEST_F(StoreTest, LiveContentsAreAnnouncedWithTheirUrlAndPath)
{
    struct Case {
        DWORD ip, channel;
        const char* name;
        const char* mime;
        const char* title;
        std::string expected;  // after "Live ip,channel "
    };
    const std::string folder = cache.string();
    // The URL host is pellcove- followed by the IP shifted into the upper 32 bits over the
    // channel, in lowercase hex: IP 2 with channel 0x1000c gives 20001000c, and IP 0 with 0x1a
    // gives 1a. A Glimmet item's title names its live page, with a leading slash added where
    // missing, and an empty title announces the item itself.
    const Case cases[] = {
        {0, 0x1a, "/a/b.html", "text/html", "",
         "http://pellcove-1a/a/b.html " + folder + "/1a/a/b.html"},
        {2, 0x1000c, "/top.html", "text/html", "見出し",
         "http://pellcove-20001000c/top.html " + folder + "/20001000c/top.html"},
        {0, 0x1a, "/g/item.gif", "application/x-glimmet", "/news/index.html",
         "http://pellcove-1a/news/index.html " + folder + "/1a/news/index.html"},
        {0, 0x1a, "/g/item2.gif", "application/x-glimmet", "",
         "http://pellcove-1a/g/item2.gif " + folder + "/1a/g/item2.gif"},
        {0, 0x1a, "/g/item3.gif", "application/x-glimmet", "ニュース",
         "http://pellcove-1a/ニュース " + folder + "/1a/ニュース"},
    };
    for (const Case& c : cases) {
        qvcast::ContentUnitSpec spec = Page(c.name);
        spec.mime = c.mime;
        spec.title = c.title;
        spec.live = true;
        sink.events.clear();
        ASSERT_TRUE(Store(spec, c.ip, c.channel)) << c.name;
        ASSERT_FALSE(sink.events.empty()) << c.name;
        EXPECT_EQ(sink.events.back(), "Live " + std::to_string(c.ip) + "," + std::to_string(c.channel) + " " + c.expected);
    }
}

TEST_F(StoreTest, GlimmetItemsAreToldWhenStoredAndWhenExpired)
{
    qvcast::ContentUnitSpec item = Page("/g/item.gif", "GIF89a");
    item.mime = "application/x-glimmet";
    // IP 0x40 and channel 0x1a give the folder 400000001a and the 64 in the event below.
    std::unique_ptr<CContent> content = Receive(item, 0x40, 0x1a);
    content->tmExpired = cachedb::OleNow() - 1;
    ASSERT_TRUE(db.Put(*content));
    EXPECT_EQ(sink.events, (std::vector<std::string>{"ReceiveGlimmet 0,64,26,1,1"}));
    EXPECT_TRUE(fs::exists(cache / "400000001a/g/item.gif"));

    // The expiry removes the row and the file and tells clients DeleteGlimmet.
    ASSERT_TRUE(db.CopyrightExpire());
    EXPECT_EQ(sink.events.back(), "DeleteGlimmet 0,1");
    EXPECT_FALSE(fs::exists(cache / "400000001a/g/item.gif"));
    EXPECT_EQ(Rows("select * from [Main]"), "");
}

TEST_F(StoreTest, ExpiredContentsGoAtTheHourlyTickOthersStay)
{
    struct Case {
        const char* name;
        double expiresInDays;  // 0: never
        bool kept;
    };
    // The expiries are one hour ago, never (tmExpired 0) and one day ahead.
    const Case cases[] = {
        {"/x/past.html", -1.0 / 24, false},
        {"/x/never.html", 0, true},
        {"/x/future.html", 1, true},
    };
    for (const Case& c : cases) {
        std::unique_ptr<CContent> content = Receive(Page(c.name, std::string(5000, 'p'), {"k"}));
        content->tmExpired = c.expiresInDays == 0 ? 0 : cachedb::OleNow() + c.expiresInDays;
        ASSERT_TRUE(db.Put(*content));
    }
    // Each content is 5000 bytes, so the used units are three times one content's units.
    EXPECT_EQ(db.usedUnits(), 3 * db.UnitsOf(5000));
    ASSERT_TRUE(db.CopyrightExpire());
    for (const Case& c : cases)
        EXPECT_EQ(fs::exists(cache / "1a" / fs::path(c.name).relative_path()), c.kept) << c.name;
    EXPECT_EQ(Rows("select * from [Main] order by Serial", {u"Name"}), "'/x/never.html' | '/x/future.html'");
    // The keywords of serial 1, the expired content, are gone.
    EXPECT_EQ(Rows("select * from [Keyword]", {u"Serial"}), "2 | 3");
    EXPECT_EQ(db.usedUnits(), 2 * db.UnitsOf(5000));
    // The CacheSize row holds bytes, that is, the units times the block size.
    EXPECT_EQ(Rows("select * from [CacheSize]", {u"Length"}), std::to_string(2 * db.UnitsOf(5000) * db.blockSize()));
}

TEST_F(StoreTest, NamesThatWouldLeaveTheCacheAreNeverStored)
{
    const fs::path victim = root / "victim.html";
    std::ofstream(victim) << "keep";
    // Each name climbs above the cache folder through "..".
    for (const char* name : {"/../victim.html", "/a/../../victim.html", "/..", "/news/../../../victim.html"}) {
        // The decoder refuses such names; a record made another way is refused by the store too.
        qvcast::ContentUnitSpec spec = Page(name);
        EXPECT_FALSE(source.Decode(spec)) << name;
        std::unique_ptr<CContent> content = Receive(Page("/safe.html"));
        // The decoded record keeps its temporary file while its name is swapped for the unsafe
        // one.
        content->Name = name;
        content->GroupPath = "/";
        EXPECT_FALSE(db.Put(*content)) << name;
        // The refused record's temporary file is removed as well.
        EXPECT_FALSE(fs::exists(content->fileName)) << name;
    }
    // A Glimmet item's title names its live page; one that leaves the cache is not announced.
    qvcast::ContentUnitSpec item = Page("/g/item.gif");
    item.mime = "application/x-glimmet";
    item.title = "../../victim.html";
    item.live = true;
    // The item itself is stored and announced as a Glimmet item, but no Live event follows.
    ASSERT_TRUE(Store(item));
    EXPECT_EQ(sink.events, (std::vector<std::string>{"ReceiveGlimmet 0,0,26,1,1"}));

    EXPECT_EQ(ReadAll(victim), "keep");
    EXPECT_EQ(Rows("select * from [Main]", {u"Name"}), "'/g/item.gif'");
}

TEST_F(StoreTest, AVersionUpFileIsStoredAndLoggedButNeverStarted)
{
    CRegKey key;
    ASSERT_EQ(key.Create(HKEY_LOCAL_MACHINE, cachedb::kPellcoveKey), ERROR_SUCCESS);
    // VersionUp is read when the cache opens, hence the close and reopen.
    key.SetDWORDValue(u"VersionUp", 1);
    ASSERT_TRUE(db.CloseCache());
    ASSERT_TRUE(db.OpenCache());
    ASSERT_TRUE(db.versionUp());

    const std::string script = "#!/bin/sh\ntouch " + (root / "started").string() + "\n";
    platform::base::DebugOutputCapture capture;
    // A file under the version-up folder is stored and logged with its stored path.
    ASSERT_TRUE(Store(Page("/corvanta5620/setup.sh", script)));
    const fs::path stored = cache / "1a/corvanta5620/setup.sh";
    EXPECT_EQ(ReadAll(stored), script);
    EXPECT_NE(capture.text().find("バージョンアップファイルを受信しました"), std::string::npos);
    EXPECT_NE(capture.text().find(stored.string()), std::string::npos);

    // The version already installed is not reported again.
    ASSERT_TRUE(WriteProfileStringA("vup", "vup", "corvanta5620/setup.sh"));
    // With the profile naming this file as installed, storing it again logs nothing.
    platform::base::DebugOutputCapture again;
    ASSERT_TRUE(Store(Page("/corvanta5620/setup.sh", script)));
    EXPECT_EQ(again.text().find("バージョンアップファイル"), std::string::npos);
    // Neither store ran the script, which would have created the started file.
    EXPECT_FALSE(fs::exists(root / "started"));
}

TEST_F(StoreTest, TheUsedSizeIsKeptAcrossClosingAndOpening)
{
    // Stores 12288 bytes and then 4096 bytes.
    ASSERT_TRUE(Store(Page("/a.html", std::string(3 * 4096, 'a'))));
    ASSERT_TRUE(Store(Page("/b.html", std::string(4096, 'b'))));
    const std::int64_t used = db.usedUnits();
    std::ofstream(cache / "left.tmp") << "left from an earlier run";
    // Closing removes leftover .tmp files from the cache folder.
    ASSERT_TRUE(db.CloseCache());
    EXPECT_FALSE(fs::exists(cache / "left.tmp"));
    // The status of the last content is written by the closing at the latest.
    CRegKey status;
    DWORD capacity = 0;
    ASSERT_EQ(status.Open(HKEY_CURRENT_USER, cachedb::kPellcoveStatusKey, KEY_READ), ERROR_SUCCESS);
    ASSERT_EQ(status.QueryDWORDValue(u"capacity", capacity), ERROR_SUCCESS);
    // capacity is the used units times unitKilobytes, cut to a DWORD.
    EXPECT_EQ(capacity, static_cast<DWORD>(static_cast<double>(used) * db.unitKilobytes()));
    EXPECT_FALSE(db.IsOpen());
    // A second close fails.
    EXPECT_FALSE(db.CloseCache());

    ASSERT_TRUE(db.OpenCache());
    EXPECT_EQ(db.usedUnits(), used);
    // A size past the 32-bit column is counted again from the contents.
    ASSERT_TRUE(db.Execute("update [CacheSize] Set Length = 2147483647;"));
    ASSERT_TRUE(db.CloseDatabase());
    ASSERT_TRUE(db.OpenCache());
    EXPECT_EQ(db.usedUnits(), used);
}

} // namespace
} // namespace decoder
