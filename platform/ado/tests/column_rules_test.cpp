// The rules every column keeps, whether a row comes from the system's bound
// statements or from a client's literal SQL: dates in the one stored form,
// booleans as -1 and 0, integers of 32 bits, text cut to its defined size,
// numbering of AutoIncrement columns, and the schema a recordset reports.

#include "platform/ado/jet_date.h"
#include "platform/ado/tests/cache_fixture.h"
#include "platform/base/text.h"
#include "platform/testing/testing.h"

#include <gtest/gtest.h>

namespace platform::ado::testing {
namespace {

// SetUp opens a connection to a database made by CreateCacheDatabase under the test root before
// each test. The tests assume its tables start empty: serials restart at 1, and the Live counts of
// 8 and 4 below account for every row.
class ColumnRules : public ::testing::Test {
protected:
    void SetUp() override { m_connection = OpenConnection(CreateCacheDatabase(platform::testing::TestRoot())); }

    // Runs the statement and returns the first column of its first row. The failure message names
    // the statement, so a query that finds no row is easy to trace.
    CComVariant Value(const char16_t* sql)
    {
        _RecordsetPtr rows = m_connection->Execute(sql);
        EXPECT_FALSE(rows->GetEndOfFile()) << base::Utf16ToUtf8(sql);
        return rows->GetFields()->GetItem(0)->GetValue();
    }

    // Gives the first value as UTF-8 text. A value that is not a string becomes "vt" plus its
    // VARTYPE number (a null gives "vt1"), so the comparison fails visibly instead of reading
    // bstrVal from a non-string.
    std::string Text(const char16_t* sql)
    {
        const CComVariant value = Value(sql);
        if (value.vt != VT_BSTR)
            return "vt" + std::to_string(value.vt);
        // The length is taken from SysStringLen, the BSTR's own count, not from a search for a
        // terminator.
        return base::Utf16ToUtf8(std::u16string_view(value.bstrVal, SysStringLen(value.bstrVal)));
    }

    // Passes only when Execute throws a _com_error carrying the expected HRESULT and a non-empty
    // description. If Execute returns normally, a failure is recorded that names the statement.
    void ExpectRefused(const char16_t* sql, std::initializer_list<CComVariant> parameters, HRESULT expected)
    {
        try {
            m_connection->Execute(sql, parameters);
            ADD_FAILURE() << "accepted " << base::Utf16ToUtf8(sql);
        } catch (const _com_error& error) {
            EXPECT_EQ(error.Error(), expected) << error.Description();
            EXPECT_FALSE(error.Description().empty());
        }
    }

    _ConnectionPtr m_connection;
};

// Each statement binds its ? markers in order. InsertKeyword binds Serial and Keyword, InsertLive
// binds Serial and Live, and InsertCue binds Serial and Cue. All other columns are fixed literals,
// so only the bound value changes from case to case.
const char16_t* const InsertKeyword = u"insert into [Keyword] (Serial, Keyword) values (?, ?)";
const char16_t* const InsertLive = u"insert into [Main] (Serial, GroupID, Mime, IP, Channel, Name, Live, Expired, "
                                   u"Cue, Length) values (?, 1, 'x', 0, 12, '/a', ?, '1899/12/30 00:00:00', "
                                   u"'2003/04/05 00:00:00', 0)";
const char16_t* const InsertCue = u"insert into [Main] (Serial, GroupID, Mime, IP, Channel, Name, Live, Expired, "
                                  u"Cue, Length) values (?, 1, 'text/html', 0, 12, '/a', 0, "
                                  u"'1899/12/30 00:00:00', ?, 0)";

TEST_F(ColumnRules, DatesAreStoredInOneFormAndComeBackAsOleDates)
{
    struct Case {
        CComVariant value;
        const char* stored;
    };
    // Each bound value must come back in one text form. 37716.25463 days after 1899/12/30 is
    // 2003/04/05, and 0.25463 × 86400 ≈ 22000 s gives 06:06:40. -1.5 goes back one day and then
    // forward half a day, giving 1899/12/29 12:00:00. 2958465 + 86399/86400 is the last second of
    // 9999. Strings are read as dates, month first in 04/05/2003, and a plain double (37716.5,
    // VT_R8) is accepted as a date too.
    const Case cases[] = {
        {CComVariant(0.0, VT_DATE), "1899/12/30 00:00:00"},
        {CComVariant(-1.5, VT_DATE), "1899/12/29 12:00:00"},
        {CComVariant(37716.25463, VT_DATE), "2003/04/05 06:06:40"},
        {CComVariant(2958465.0 + 86399.0 / 86400, VT_DATE), "9999/12/31 23:59:59"},
        {CComVariant(u"2003/4/5 6:07:08"), "2003/04/05 06:07:08"},
        {CComVariant(u"04/05/2003"), "2003/04/05 00:00:00"},
        {CComVariant(37716.5), "2003/04/05 12:00:00"},
    };
    // Each case gets its own serial, which the where clause uses to find that row again.
    LONG serial = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stored);
        m_connection->Execute(InsertCue, {CComVariant(serial), c.value});
        const std::u16string where = u" from [Main] where Serial = " + base::Utf8ToUtf16(std::to_string(serial));
        // Concatenating with '' makes the column come back as text, so this compares the form
        // actually stored rather than a converted DATE.
        EXPECT_EQ(Text((u"select Cue || '' as Stored" + where).c_str()), c.stored);
        const CComVariant back = Value((u"select Cue" + where).c_str());
        ASSERT_EQ(back.vt, VT_DATE);
        // The DATE read back must format to the same text, so the stored text and the OLE value
        // agree.
        EXPECT_EQ(FormatStoredDate(back.date), c.stored);
        ++serial;
    }
    // A Jet literal in a statement's values, and in its condition.
    m_connection->Execute(u"insert into [Main] (Serial, GroupID, Mime, IP, Channel, Name, Live, Expired, Cue, Length) "
                          u"values (50, 1, 'x', 0, 12, '/b', 0, #12/30/1899#, #04/05/2003 06:07:09#, 0)");
    // The # literal in the condition is compared against the stored form, so it finds the row
    // inserted with serial 50.
    EXPECT_EQ(Value(u"select Serial from [Main] where Cue = #04/05/2003 06:07:09#").lVal, 50);
    // #12/30/1899# is day zero of the OLE date scale.
    EXPECT_EQ(Value(u"select Expired from [Main] where Serial = 50").date, 0.0);

    // These are refused with DB_E_CANTCONVERTVALUE: text that is not a date, a day past the end of
    // its month (February 30), a DATE 1e9 days out (far past 9999), and a non-date literal in an
    // update.
    ExpectRefused(InsertCue, {CComVariant(90), CComVariant(u"not a date")}, DB_E_CANTCONVERTVALUE);
    ExpectRefused(InsertCue, {CComVariant(91), CComVariant(u"2003/02/30 00:00:00")}, DB_E_CANTCONVERTVALUE);
    ExpectRefused(InsertCue, {CComVariant(92), CComVariant(1e9, VT_DATE)}, DB_E_CANTCONVERTVALUE);
    ExpectRefused(u"update [Main] set Cue = 'soon' where Serial = 1", {}, DB_E_CANTCONVERTVALUE);
    // The refused update left row 1 with its first value, 0.0.
    EXPECT_EQ(Text(u"select Cue || '' from [Main] where Serial = 1"), "1899/12/30 00:00:00");
}

TEST_F(ColumnRules, TextLongerThanItsColumnIsCutToTheDefinedSize)
{
    // '名' is one UTF-16 unit, so 300 of them must be cut to 128 characters, not 128 bytes.
    const std::u16string name300(300, u'名');
    const std::u16string keyword128(128, u'k');
    m_connection->Execute(InsertKeyword, {CComVariant(1), CComVariant(CComBSTR(name300))});
    m_connection->Execute(InsertKeyword, {CComVariant(2), CComVariant(CComBSTR(keyword128))});
    // The literal SQL path is cut the same way: 129 'x' become 128.
    m_connection->Execute(
        (u"insert into [Keyword] (Serial, Keyword) values (3, '" + std::u16string(129, u'x') + u"')").c_str());
    // The concatenation grows row 2 to 138 characters, which is cut back to 128, leaving
    // keyword128 unchanged.
    m_connection->Execute((u"update [Keyword] set Keyword = Keyword || '" + std::u16string(10, u'y') +
                           u"' where Serial = 2")
                              .c_str());

    _RecordsetPtr rows = m_connection->Execute(u"select Keyword from [Keyword] order by Serial");
    // Looking up "keyword" in lower case shows that field names match regardless of case. The
    // reported defined size is the column's 128.
    EXPECT_EQ(rows->GetFields()->GetItem(u"keyword")->GetDefinedSize(), 128);
    const std::u16string expected[] = {std::u16string(128, u'名'), keyword128, std::u16string(128, u'x')};
    for (const std::u16string& text : expected) {
        const CComVariant value = rows->GetCollect(u"Keyword");
        ASSERT_EQ(value.vt, VT_BSTR);
        EXPECT_EQ(std::u16string_view(value.bstrVal, SysStringLen(value.bstrVal)), text);
        rows->MoveNext();
    }
}

// Besides the cases' own expected values, the rows are counted by stored number, in a condition
// with a Jet true literal, and after a literal-SQL update.
TEST_F(ColumnRules, BooleansAreStoredAsMinusOneAndZero)
{
    struct Case {
        CComVariant value;
        bool stored;
    };
    // Twelve cases: eight are true (any nonzero number, including 7 and 0.5, plus "1", "True" and
    // "yes") and four are false. " Off " shows that surrounding spaces and case are ignored in the
    // text.
    const Case cases[] = {
        {CComVariant(true), true},   {CComVariant(false), false}, {CComVariant(u"1"), true},     {CComVariant(1), true},
        {CComVariant(-1), true},     {CComVariant(7), true},      {CComVariant(0.5), true},      {CComVariant(u"True"), true},
        {CComVariant(u"yes"), true}, {CComVariant(u"0"), false},  {CComVariant(u"false"), false}, {CComVariant(u" Off "), false},
    };
    LONG serial = 1;
    for (const Case& c : cases)
        m_connection->Execute(InsertLive, {CComVariant(serial++), c.value});
    // 8 + 4 = 12 covers every row, so no row holds 1 or any other number. "= true" is rewritten to
    // -1 and finds the same 8 rows.
    EXPECT_EQ(Value(u"select Count(*) from [Main] where Live = -1").lVal, 8);
    EXPECT_EQ(Value(u"select Count(*) from [Main] where Live = 0").lVal, 4);
    EXPECT_EQ(Value(u"select Count(*) from [Main] where Live = true").lVal, 8);
    _RecordsetPtr rows = m_connection->Execute(u"select Live from [Main] order by Serial");
    for (const Case& c : cases) {
        // Reading by column index gives VT_BOOL, with VARIANT_TRUE (-1) for true.
        const CComVariant live = rows->GetCollect(0);
        ASSERT_EQ(live.vt, VT_BOOL);
        EXPECT_EQ(live.boolVal, c.stored ? VARIANT_TRUE : VARIANT_FALSE);
        rows->MoveNext();
    }
    // "maybe" is neither true nor false, and it is refused on both the bound path and the literal
    // path.
    ExpectRefused(InsertLive, {CComVariant(99), CComVariant(u"maybe")}, DB_E_CANTCONVERTVALUE);
    ExpectRefused(u"update [Main] set Live = 'maybe' where Serial = 1", {}, DB_E_CANTCONVERTVALUE);
    // A literal 1 is stored as -1. Adding 0 turns the value into an integer, which shows the
    // stored number.
    m_connection->Execute(u"update [Main] set Live = 1 where Serial = 2");
    EXPECT_EQ(Value(u"select Live + 0 from [Main] where Serial = 2").lVal, -1);
}

TEST_F(ColumnRules, NumbersTakeQuotedNumbersAndRefuseOtherText)
{
    // Every value is quoted text in the literal SQL, and numeric text is converted to each
    // column's type.
    m_connection->Execute(u"insert into [Main] (Serial, GroupID, Mime, IP, Channel, Name, Live, Expired, Cue, Length) "
                          u"values ('1', '2', 'x', '4294967295', '65548', '/a', '0', '1899/12/30 00:00:00', "
                          u"'2003/04/05 00:00:00', '5.5')");
    _RecordsetPtr row = m_connection->Execute(u"select Serial, GroupID, IP, Channel, Length from [Main]");
    EXPECT_EQ(row->GetFields()->GetItem(0)->GetValue().vt, VT_I4);
    // IP comes back as VT_R8: 4294967295 is beyond 32-bit integer range, and it comes back exactly
    // (see the row text below).
    EXPECT_EQ(row->GetFields()->GetItem(2)->GetValue().vt, VT_R8);
    // '5.5' written to the integer column Length comes back as 6.
    EXPECT_EQ(RowsText(row), "1,2,4294967295,65548,6");

    ExpectRefused(u"update [Main] set Length = 'long' where Serial = 1", {}, DB_E_CANTCONVERTVALUE);
    // 2147483648 is one past INT32_MAX and is refused rather than wrapped. 'long' and 'far' are
    // not numbers at all.
    ExpectRefused(u"update [Main] set Length = 2147483648 where Serial = 1", {}, DB_E_CANTCONVERTVALUE);
    ExpectRefused(u"update [Main] set IP = 'far' where Serial = 1", {}, DB_E_CANTCONVERTVALUE);
    // INT32_MIN is accepted. The C++ literal is written as -2147483647 - 1 because 2147483648 on
    // its own does not fit in int.
    m_connection->Execute(u"update [Main] set Length = -2147483648 where Serial = 1");
    EXPECT_EQ(Value(u"select Length from [Main]").lVal, -2147483647 - 1);
}

TEST_F(ColumnRules, AutoIncrementNumbersRowsThatGiveNoValueAndKeepsGivenOnes)
{
    // The statement leaves GroupID out, so the column numbers the row itself.
    const char16_t* insertWithout = u"insert into [Group] (GroupName, IP, Channel, Type, Received, SnapCount) "
                                    u"values (?, 0, 12, 1, '2003/04/05 00:00:00', 0)";
    m_connection->Execute(insertWithout, {CComVariant(u"/a")});
    m_connection->Execute(insertWithout, {CComVariant(u"/b")});
    // An explicitly given 10 is stored as given.
    m_connection->Execute(u"insert into [Group] (GroupID, GroupName, IP, Channel, Type, Received, SnapCount) "
                          u"values (10, '/c', 0, 12, 1, '2003/04/05 00:00:00', 0)");
    m_connection->Execute(insertWithout, {CComVariant(u"/d")});
    _RecordsetPtr rows = m_connection->Execute(u"select GroupID, GroupName from [Group] order by GroupID");
    // After 10, the next generated number is 11, one past the largest so far, not 3.
    EXPECT_EQ(RowsText(rows), "1,'/a' | 2,'/b' | 10,'/c' | 11,'/d'");
}

TEST_F(ColumnRules, RecordsetsReportTheSchemaAndTypedValues)
{
    // Message, Category, Link, Touched and Export are not given. They must come back VT_NULL while
    // still reporting their type and size.
    m_connection->Execute(u"insert into [Group] (GroupID, GroupName, IP, Channel, Type, Lock, AutoLock, Received, "
                          u"SnapCount, DeleteOnExport) values (1, '/g', 1, 2, 3, true, false, "
                          u"'2003/04/05 06:07:08', 0, 0)");
    _RecordsetPtr rows = m_connection->Execute(u"select * from [Group]");
    struct Expected {
        const char* name;
        DataTypeEnum type;
        LONG size;
        VARTYPE vt;
    };
    // Fields are listed in the order select * returns them. Booleans have defined size 2, dates
    // and doubles 8, integers 4.
    const Expected fields[] = {
        {"GroupID", adInteger, 4, VT_I4},      {"GroupName", adVarWChar, 200, VT_BSTR},
        {"IP", adDouble, 8, VT_R8},            {"Channel", adDouble, 8, VT_R8},
        {"Type", adInteger, 4, VT_I4},         {"Lock", adBoolean, 2, VT_BOOL},
        {"AutoLock", adBoolean, 2, VT_BOOL},   {"Message", adVarWChar, 128, VT_NULL},
        {"Category", adVarWChar, 128, VT_NULL}, {"Link", adVarWChar, 128, VT_NULL},
        {"Received", adDate, 8, VT_DATE},      {"Touched", adDate, 8, VT_NULL},
        {"Export", adDate, 8, VT_NULL},        {"SnapCount", adInteger, 4, VT_I4},
        {"DeleteOnExport", adBoolean, 2, VT_BOOL},
    };
    FieldsPtr columns = rows->GetFields();
    // The count must match before fields[i] is indexed in the loop.
    ASSERT_EQ(columns->GetCount(), static_cast<LONG>(std::size(fields)));
    for (LONG i = 0; i < columns->GetCount(); ++i) {
        FieldPtr field = columns->GetItem(i);
        SCOPED_TRACE(fields[i].name);
        EXPECT_EQ(base::Utf16ToUtf8(field->GetName()), fields[i].name);
        EXPECT_EQ(field->GetType(), fields[i].type);
        EXPECT_EQ(field->GetDefinedSize(), fields[i].size);
        EXPECT_EQ(field->GetValue().vt, fields[i].vt);
    }
    // RowsText picks columns by name regardless of case. Booleans print as true/false and dates as
    // Jet # literals.
    EXPECT_EQ(RowsText(rows, {u"LOCK", u"autolock", u"Received"}), "true,false,#2003/04/05 06:07:08#");
}

} // namespace
} // namespace platform::ado::testing
