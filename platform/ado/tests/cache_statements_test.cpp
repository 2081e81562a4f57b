// Every statement form the cache code and its clients send, run in the
// order of a cache's life against a freshly created cache database: storing
// groups, contents and keywords, the client lists, capacity and expiry,
// clearing and deleting.

#include "platform/ado/tests/cache_fixture.h"
#include "platform/base/text.h"
#include "platform/testing/testing.h"

#include <gtest/gtest.h>

#include <vector>

namespace platform::ado::testing {
namespace {

// One case's outcome. Affects checks the affected count, Gives checks the row text and its
// columns, and Refused checks the HRESULT of the thrown error.
struct Expectation {
    enum class Kind { Affects, Gives, Refused } kind;
    // The row count Execute reports. For example, deleting keywords through the subquery on
    // GroupID 1 removes serial 1's two keywords and so gives 2, because serial 4's single keyword
    // was already deleted on its own.
    LONG affected = 0;
    // Rows in RowsText's form; "" means the select returned no rows.
    std::string rows;
    // Passed to RowsText; empty means every field in order.
    std::vector<const char16_t*> columns;
    HRESULT refusal = S_OK;
};

// Inserts with quoted numbers and flags expect one row each. Their values take the column's type:
// GroupID '1' later matches GroupID = 1, and Live '1' matches Live = -1, which leaves serial 1 as
// the only live content.
Expectation Affects(LONG rows) { return {Expectation::Kind::Affects, rows, {}, {}, S_OK}; }
// GroupID is the default column because most group lookups compare only that. '/DRAMA' at group
// 2's IP and channel gives "2", which shows that text compares without regard to case. '/NEWS' at
// that same address gives "" because group 1 sits at IP 0.
Expectation Gives(std::string rows, std::vector<const char16_t*> columns = {u"GroupID"})
{
    return {Expectation::Kind::Gives, 0, std::move(rows), std::move(columns), S_OK};
}
// In the list, only the group insert that leaves out the required GroupName expects this, with
// DB_E_INTEGRITYVIOLATION.
Expectation Refused(HRESULT hr) { return {Expectation::Kind::Refused, 0, {}, {}, hr}; }

// The statement text is sent as adCmdText, exactly as written, with its brackets, extra spaces and
// trailing semicolons.
struct StatementCase {
    const char16_t* sql;
    Expectation expected;
};

// The identifier queries alias their column MaxID, so that name is read back. On an empty table
// Max gives one row holding null, while the ordered select gives no rows: "null" versus "".
const std::vector<const char16_t*> MaxId{u"MaxID"};
// Contents are told apart by Serial. In the expiry case, serial 4 (noon on the 5th) and serial 1
// (midnight on the 6th) fall before the upper bound, while serials 2 and 3 hold 1899/12/30, the
// zero date, and fail the strict lower bound.
const std::vector<const char16_t*> SerialOnly{u"Serial"};

// The cases run top to bottom on one database, so each sees what the earlier ones stored, and
// moving a case changes what later ones expect. Max(GroupID) is null at first, 5 after groups 1 to
// 5, and still 5 after group 1 is deleted; the refused group 6 never counts. The update moves
// group 1's Received to 08:00:00, so unlocked groups by Received come out as 4 | 5 | 3 | 1, with
// locked group 2 left out.
const StatementCase CacheLife[] = {
    // Identifier allocation on an empty cache.
    {u"select Max(GroupID) as MaxID from [Group];", Gives("null", MaxId)},
    {u"select GroupID as MaxID from [Group] order by GroupID desc;", Gives("", MaxId)},
    {u"select Max(Serial) as MaxID from [Main];", Gives("null", MaxId)},

    // Groups: an event description, a locked group with nothing optional, a
    // snapshot, a group that is never cleared, a group made for a content.
    {u"insert into [Group] ( GroupID, GroupName, IP, Channel, Message, Link, Category, Type, Received, Export, "
     u"Touched, Lock, AutoLock, DeleteOnExport, SnapCount) \n values(1, '/news', 0, 65548, 'ニュース', "
     u"'index.htm', 'sports', 2, '2003/04/05 06:07:08', '2003/04/06 00:00:00', '2003/04/05 06:07:09', 0, 0, "
     u"'0', '0');",
     Affects(1)},
    {u"insert into [Group] ( GroupID, GroupName, IP, Channel, Type, Received, Lock, AutoLock, DeleteOnExport, "
     u"SnapCount) \n values(2, '/drama', 3221225472, 5, 1, '2003/04/04 20:00:00', 1, 1, '0', '0');",
     Affects(1)},
    {u"insert into [Group] ( GroupID, GroupName, IP, Channel, Message, Category, Type, Received, Touched, Lock, "
     u"AutoLock, DeleteOnExport, SnapCount) \n values(3, '/SShot001.bmp', 0, 12, 'スナップ', 'スナップショット', 3, "
     u"'2003/04/05 07:00:00', '2003/04/05 07:00:00', 0, 0, '1', '1');",
     Affects(1)},
    {u"insert into [Group] ( GroupID, GroupName, IP, Channel, Type, Received, Lock, AutoLock, DeleteOnExport, "
     u"SnapCount) \n values(4, '/keep', 0, 65548, 4, '2003/04/01 00:00:00', 0, 0, '0', '0');",
     Affects(1)},
    {u"insert into [Group] ( GroupID, GroupName, IP, Channel, Type, Received, Lock, AutoLock, DeleteOnExport, "
     u"SnapCount) \n values(5, '/plain', 0, 12, 0, '2003/04/03 00:00:00', 0, 0, '0', '0');",
     Affects(1)},
    // A required column left out is refused, as Jet refuses it.
    {u"insert into [Group] ( GroupID, IP, Channel, Type, Received, Lock, AutoLock, DeleteOnExport, SnapCount) \n "
     u"values(6, 0, 1, 1, '2003/04/05 00:00:00', 0, 0, '0', '0');",
     Refused(DB_E_INTEGRITYVIOLATION)},

    // Contents with quoted numbers and flags, and their keywords.
    {u"insert into [Main] ( GroupID, Serial, IP, Channel, Name, Live, Mime, Anchor, Length, Expired, Touched, Cue) "
     u"\n values('1', 1, 0, 65548, '/news/a.html', '1', 'text/html', 'タイトル', '1234', '2003/04/06 00:00:00', "
     u"'2003/04/05 06:07:08', '2003/04/05 06:00:00');",
     Affects(1)},
    {u"insert into [Main] ( GroupID, Serial, IP, Channel, Name, Live, Mime, Anchor, Length, Expired, Cue) \n "
     u"values('1', 2, 0, 65548, '/news/g.jpg', '0', 'application/x-glimmet', '/news/a.html', '99', "
     u"'1899/12/30 00:00:00', '2003/04/05 06:30:00');",
     Affects(1)},
    {u"insert into [Main] ( GroupID, Serial, IP, Channel, Name, Live, Mime, Anchor, Length, Expired, Cue) \n "
     u"values('3', 3, 0, 12, '/SShot001.bmp', '0', 'application/snapshot', 'http://example.jp/page.html', "
     u"'230454', '1899/12/30 00:00:00', '2003/04/05 07:00:00');",
     Affects(1)},
    {u"insert into [Main] ( GroupID, Serial, IP, Channel, Name, Live, Mime, Length, Expired, Cue) \n "
     u"values('5', 4, 0, 12, '/plain/p.html', '0', 'text/html', '10', '2003/04/05 12:00:00', "
     u"'2003/04/03 00:00:00');",
     Affects(1)},
    {u"insert into [Keyword] (Serial, Keyword) values  (1, 'news' )", Affects(1)},
    {u"insert into [Keyword] (Serial, Keyword) values  (1, 'sports' )", Affects(1)},
    {u"insert into [Keyword] (Serial, Keyword) values  (4, 'x' )", Affects(1)},

    // Finding and updating a group; text compares without regard to case.
    {u"select GroupID  from [Group] where GroupName = '/news'  and  IP = 0 and Channel = 65548", Gives("1")},
    {u"select GroupID  from [Group] where GroupName = '/NEWS'  and  IP = 3221225472 and Channel = 5", Gives("")},
    {u"select GroupID  from [Group] where GroupName = '/DRAMA'  and  IP = 3221225472 and Channel = 5", Gives("2")},
    {u"update [Group] set  GroupName = '/news', Message ='天気', Type = 1, IP = 0, Channel = 65548, "
     u"Link = 'a.htm', Category = 'weather', Received = '2003/04/05 08:00:00', SnapCount = 0, DeleteOnExport = 0 "
     u"where GroupID = 1",
     Affects(1)},
    {u"select * from [Main] where Name = '/news/a.html' and IP = 0 and Channel = 65548 ;", Gives("1", SerialOnly)},
    {u"select Max(GroupID) as MaxID from [Group];", Gives("5", MaxId)},
    {u"select GroupID as MaxID from [Group] order by GroupID desc;", Gives("5 | 4 | 3 | 2 | 1", MaxId)},
    {u"select GroupID from [Group] order by GroupID; ", Gives("1 | 2 | 3 | 4 | 5")},

    // The client lists: channels, events, Glimmet items, single rows, links.
    {u"select IP, Channel from [Group]  WHERE Type in (1, 2)  or GroupID in (select GroupID from [Main] where "
     u"Mime in ('application/x-glimmet', 'application/snapshot'))  group by IP, Channel order by IP, Channel  ;",
     Gives("0,12 | 0,65548 | 3221225472,5", {u"IP", u"Channel"})},
    {u"select IP, Channel from [Group]  WHERE Type in (1, 2)  or GroupID in (select GroupID from [Main] where "
     u"Mime in ('application/x-glimmet', 'application/snapshot'))  group by IP, Channel order by IP desc, Channel "
     u"desc ;",
     Gives("3221225472,5 | 0,65548 | 0,12", {u"IP", u"Channel"})},
    {u"select * from [Group]  WHERE Type in (1, 2)  or GroupID in (select GroupID from [Main] where Mime in "
     u"('application/x-glimmet', 'application/snapshot'))  order by Received  ;",
     Gives("2,#2003/04/04 20:00:00# | 3,#2003/04/05 07:00:00# | 1,#2003/04/05 08:00:00#", {u"GroupID", u"Received"})},
    {u"select * from [Group] where  Channel=65548 and IP=0  order by Received desc ;", Gives("1 | 4")},
    {u"select * from [Group] where  Channel=65548 and IP=0  and Type = 1  ;", Gives("1")},
    {u"select * from [Group] where Received > #04/05/2003 00:00:00#  order by Received  ;", Gives("3 | 1")},
    {u"select * from [Group] where  GroupID = 2   ;",
     Gives("2,3221225472,5,null,null,1,#2003/04/04 20:00:00#,true",
           {u"GroupID", u"IP", u"Channel", u"Message", u"Category", u"Type", u"Received", u"Lock"})},
    {u"select * from [Main] where Mime = 'application/x-glimmet' order by Cue  ;", Gives("2", SerialOnly)},
    {u"select * from [Main] where  GroupID = 1  and Mime = 'application/x-glimmet' order by Cue desc ;",
     Gives("2", SerialOnly)},
    {u"select * from [Main] where  GroupID = 1  and Cue > #04/05/2003 06:00:00# and Mime = 'application/x-glimmet' "
     u";",
     Gives("2", SerialOnly)},
    {u"select * from [Main]  where Serial = 2 ;",
     Gives("2,1,#2003/04/05 06:30:00#,0,65548,'/news/g.jpg',false,null",
           {u"Serial", u"GroupID", u"Cue", u"IP", u"Channel", u"Name", u"Live", u"Touched"})},
    {u" select * from [Main] where Serial = 2 ", Gives("'/news/a.html'", {u"Anchor"})},
    {u"select * from Main where IP=0 and Channel=65548 and Live = -1 order by Cue desc;",
     Gives("1,'タイトル','/news/a.html','text/html'", {u"Serial", u"Anchor", u"Name", u"Mime"})},
    {u"select * from Main where Live = -1 order by Cue desc;", Gives("1", SerialOnly)},
    {u"select Anchor from [Main] where GroupID = 3 and Mime = \"application/snapshot\";",
     Gives("'http://example.jp/page.html'", {u"Anchor"})},
    {u"select SnapCount from [Group] where IP = 0 and Channel = 12 order by SnapCount desc;",
     Gives("1 | 0", {u"SnapCount"})},

    // Copying and exporting an event.
    {u"select * from [Group] where GroupID =3 ;",
     Gives("'/SShot001.bmp',3,'スナップショット',true", {u"GroupName", u"Type", u"Category", u"DeleteOnExport"})},
    {u"select * from [Group] where GroupName = '/SShot001.bmp' and IP = 0 and Channel = 12;", Gives("3")},
    {u"select * from [Group] where GroupName = '/news' ;", Gives("1,'a.htm','weather'", {u"GroupID", u"Link",
                                                                                            u"Category"})},
    {u"select * from [Main] where GroupID =1;", Gives("1 | 2", SerialOnly)},
    {u"select * from [Group] where GroupID = 1 ;", Gives("#2003/04/06 00:00:00#", {u"Export"})},

    // Capacity: the stored size, the recount, the oldest unlocked groups.
    {u"select * from [CacheSize] ;\n", Gives("", {u"Length"})},
    {u"delete from [CacheSize];", Affects(0)},
    {u"insert into [CacheSize] (Length) values (4096);", Affects(1)},
    {u"update [CacheSize]  Set Length = 8192;", Affects(1)},
    {u"select * from [CacheSize] ;\n", Gives("8192", {u"Length"})},
    {u"select length from [MAIN];", Gives("1234 | 99 | 230454 | 10", {u"length"})},
    {u" select * from [GROUP] where Lock = false order by Received;", Gives("4 | 5 | 3 | 1")},
    {u"select * from [MAIN] where GroupID = 1;", Gives("1,1234 | 2,99", {u"Serial", u"Length"})},

    // Expiry: contents without an expiry date (date 0) are never selected.
    {u" select * from [MAIN] where Expired < #04/06/2003 01:00:00# and  Expired > #12/30/1899 00:00:00#;",
     Gives("4 | 1", SerialOnly)},

    // Clearing old groups and groups whose link is gone.
    {u" select * from [GROUP]  where Lock = false  and Received <= #04/05/2003 07:30:00# and Type <> 4 ;",
     Gives("5 | 3")},
    {u" select * from [GROUP]  where Type <> 0 and Received <= #04/05/2003 07:30:00# and Lock = false  and Type "
     u"<> 4 ;",
     Gives("3")},
    {u" select * from [GROUP]  where Type <> 0 and Lock = false  and Type <> 4 ;", Gives("1 | 3")},
    {u"select * from [Main] where Mime = 'application/x-glimmet'  and Cue <= #04/05/2003 07:30:00# order by "
     u"GroupID;",
     Gives("2", SerialOnly)},
    {u"select * from [Main] where Mime = 'application/x-glimmet' order by GroupID;", Gives("2", SerialOnly)},

    // Deleting a content with its keywords, then a whole group.
    {u"delete from [Main] where Serial = 4;", Affects(1)},
    {u"delete from [Keyword] where Serial =4;", Affects(1)},
    {u"delete from [Keyword]  where Serial in (select Serial from [Main] where GroupID = 1);", Affects(2)},
    {u"delete from [Main] where GroupID = 1;", Affects(2)},
    {u"delete from [Group] where GroupID = 1;", Affects(1)},
    {u"select Max(GroupID) as MaxID from [Group];", Gives("5", MaxId)},
    {u"select Max(Serial) as MaxID from [Main];", Gives("3", MaxId)},
    {u"select * from [Keyword]", Gives("", SerialOnly)},
};

// Uses a single connection to a newly created cache database under the test root.
TEST(CacheStatements, EveryFormOfTheCacheLifeRunsAsJetRunsIt)
{
    _ConnectionPtr connection = OpenConnection(CreateCacheDatabase(platform::testing::TestRoot()));
    for (const StatementCase& statement : CacheLife) {
        // Puts each statement's text on any failure, so a broken case names its SQL.
        SCOPED_TRACE(base::Utf16ToUtf8(statement.sql));
        const Expectation& expected = statement.expected;
        try {
            // Starts at -2, a value Execute is expected to overwrite, so a call that never sets
            // the count fails both the Affects check and the -1 check.
            LONG affected = -2;
            _RecordsetPtr result = connection->Execute(statement.sql, &affected, adCmdText);
            // Getting here means nothing was thrown, so a case expected to be refused fails.
            // ASSERT ends the whole test, because the cases after it rely on the data.
            ASSERT_NE(expected.kind, Expectation::Kind::Refused);
            if (expected.kind == Expectation::Kind::Affects) {
                EXPECT_EQ(affected, expected.affected);
                // A statement that only changes rows gives back a closed recordset.
                EXPECT_EQ(result->GetState(), adStateClosed);
            } else {
                // Selects report -1 rows affected.
                EXPECT_EQ(affected, -1);
                EXPECT_EQ(RowsText(result, expected.columns), expected.rows);
            }
        } catch (const _com_error& error) {
            // A thrown error passes only if the case expected a refusal with the same HRESULT and
            // the error has a description; either way the loop goes on to the next case.
            EXPECT_EQ(expected.kind, Expectation::Kind::Refused) << error.Description();
            EXPECT_EQ(error.Error(), expected.refusal) << error.Description();
            EXPECT_FALSE(error.Description().empty());
        }
    }
}

} // namespace
} // namespace platform::ado::testing
