// Connections (what they open, transactions, errors), recordsets (cursor,
// fields, life after the connection) and recordsets carried by value.

#include "platform/ado/adox.h"
#include "platform/ado/recordset_bytes.h"
#include "platform/ado/tests/cache_fixture.h"
#include "platform/base/text.h"
#include "platform/testing/testing.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

namespace platform::ado::testing {
namespace {

// Runs the action and returns the HRESULT of any _com_error it throws, or S_OK if it returns
// normally. When asked, it also copies the error's description. Exceptions of other types are not
// caught.
HRESULT ErrorOf(const std::function<void()>& action, std::string* description = nullptr)
{
    try {
        action();
    } catch (const _com_error& error) {
        if (description)
            *description = error.Description();
        return error.Error();
    }
    return S_OK;
}

class Connections : public ::testing::Test {
protected:
    // Each test gets a database file but no open connection, so each test chooses how to open it.
    void SetUp() override { m_file = CreateCacheDatabase(platform::testing::TestRoot()); }

    std::filesystem::path m_file;
};

TEST_F(Connections, OpenTheFileNamedInAnyConnectionStringForm)
{
    const std::u16string path = U16(m_file);
    // The five forms differ in provider-name case, spaces around = and ;, a quoted path with an
    // extra Persist Security Info key, a trailing ;, and a bare path with no keys. Every form must
    // open the same file.
    const std::u16string forms[] = {
        u"Provider=Microsoft.Jet.OLEDB.4.0;Data Source=" + path,
        u"Provider=Microsoft.JET.OLEDB.4.0;Data source =" + path,
        u"  provider = microsoft.jet.oledb.4.0 ; DATA SOURCE = \"" + path + u"\" ; Persist Security Info=False",
        u"Data Source=" + path + u";",
        path,
    };
    for (const std::u16string& form : forms) {
        SCOPED_TRACE(base::Utf16ToUtf8(form));
        _ConnectionPtr connection;
        ASSERT_EQ(connection.CreateInstance(), S_OK);
        // A newly created connection is closed. Open moves it to open, and Close moves it back.
        EXPECT_EQ(connection->GetState(), adStateClosed);
        connection->Open(form.c_str(), u"admin", u"", adConnectUnspecified);
        EXPECT_EQ(connection->GetState(), adStateOpen);
        // The count over the empty Group table is "0". The alias N is selected as "n", so column
        // names match regardless of case.
        EXPECT_EQ(RowsText(connection->Execute(u"select Count(*) as N from [Group]"), {u"n"}), "0");
        connection->Close();
        EXPECT_EQ(connection->GetState(), adStateClosed);
    }
}

TEST_F(Connections, RefuseWhatIsNoDatabaseWithADescription)
{
    const std::filesystem::path root = platform::testing::TestRoot();
    // A text file and a directory with .mdb names show that the file name alone is not enough.
    std::ofstream(root / "text.mdb") << "this is not a database, only some text that is long enough";
    std::filesystem::create_directory(root / "folder.mdb");
    struct Case {
        std::u16string connectionString;
        const char16_t* provider;
        HRESULT expected;
    };
    // A missing file, a text file and a directory each give E_FAIL. A provider other than Jet 4.0,
    // whether set with PutProvider or named in the string, gives provider-not-found. A string with
    // no Data Source, or an empty one, gives invalid-argument.
    const Case cases[] = {
        {U16(root / "missing.mdb"), u"Microsoft.Jet.OLEDB.4.0", E_FAIL},
        {U16(root / "text.mdb"), u"Microsoft.Jet.OLEDB.4.0", E_FAIL},
        {U16(root / "folder.mdb"), u"Microsoft.Jet.OLEDB.4.0", E_FAIL},
        {U16(m_file), u"SQLOLEDB", AdoErrorResult(adErrProviderNotFound)},
        {u"Provider=Microsoft.Jet.OLEDB.3.51;Data Source=" + U16(m_file), u"", AdoErrorResult(adErrProviderNotFound)},
        {u"Provider=Microsoft.Jet.OLEDB.4.0", u"", AdoErrorResult(adErrInvalidArgument)},
        {u"", u"", AdoErrorResult(adErrInvalidArgument)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(base::Utf16ToUtf8(c.connectionString));
        _ConnectionPtr connection;
        ASSERT_EQ(connection.CreateInstance(), S_OK);
        // The last three cases set no provider, so the Provider key in the string, if any, is what
        // gets checked.
        connection->PutProvider(c.provider);
        std::string description;
        EXPECT_EQ(ErrorOf([&] { connection->Open(c.connectionString.c_str(), u"admin", u""); }, &description),
                  c.expected);
        // Every refusal carries a description and leaves the connection closed.
        EXPECT_FALSE(description.empty());
        EXPECT_EQ(connection->GetState(), adStateClosed);
    }
    // A catalog never overwrites a file.
    ADOX::_CatalogPtr catalog;
    ASSERT_EQ(catalog.CreateInstance(), S_OK);
    // Creating a catalog on an existing file fails with E_FAIL. The count after it shows that the
    // file's Main table is still there and empty.
    EXPECT_EQ(ErrorOf([&] { catalog->Create(U16(m_file).c_str()); }), E_FAIL);
    EXPECT_EQ(RowsText(OpenConnection(m_file)->Execute(u"select Count(*) from [Main]")), "0");
}

TEST_F(Connections, GiveErrorsForBadStatementsAndKeepWorking)
{
    _ConnectionPtr connection = OpenConnection(m_file);
    struct Case {
        const char16_t* sql;
        HRESULT expected;
    };
    // Syntax errors, unknown tables and columns, an impossible date literal, several statements,
    // markers with no values and an unterminated literal all give DB_E_ERRORSINCOMMAND. Text in an
    // integer column gives a conversion error. Leaving Keyword out gives an integrity violation.
    const Case cases[] = {
        {u"select * from [Nothing]", DB_E_ERRORSINCOMMAND},
        {u"select Nothing from [Group]", DB_E_ERRORSINCOMMAND},
        {u"select [Nothing] from [Group]", DB_E_ERRORSINCOMMAND},
        {u"select * from [Group] where [Nothing] = 1", DB_E_ERRORSINCOMMAND},
        {u"select * form [Group]", DB_E_ERRORSINCOMMAND},
        {u"select * from [Group] where Received = #31/31/2003#", DB_E_ERRORSINCOMMAND},
        {u"delete from [Main]; delete from [Group]", DB_E_ERRORSINCOMMAND},
        {u"insert into [Keyword] (Serial, Keyword) values (?, ?)", DB_E_ERRORSINCOMMAND},
        {u"select 'unterminated from [Group]", DB_E_ERRORSINCOMMAND},
        {u"insert into [Keyword] (Serial, Keyword) values ('one', 'k')", DB_E_CANTCONVERTVALUE},
        {u"insert into [Keyword] (Serial) values (1)", DB_E_INTEGRITYVIOLATION},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(base::Utf16ToUtf8(c.sql));
        std::string description;
        EXPECT_EQ(ErrorOf([&] { connection->Execute(c.sql); }, &description), c.expected);
        EXPECT_FALSE(description.empty());
    }
    // Two values for one marker are refused as well.
    EXPECT_EQ(ErrorOf([&] { connection->Execute(u"select * from [Keyword] where Serial = ?", {CComVariant(1), CComVariant(2)}); }),
              DB_E_ERRORSINCOMMAND);
    LONG affected = 0;
    // RecordsAffected counts the one inserted row. The connection still works after all the
    // failures above.
    connection->Execute(u"insert into [Keyword] (Serial, Keyword) values (1, 'a')", &affected, adCmdText);
    EXPECT_EQ(affected, 1);
    // With adExecuteNoRecords, a select gives no recordset, so the smart pointer is null and tests
    // false.
    EXPECT_FALSE(connection->Execute(u"select * from [Keyword]", nullptr, adCmdText | adExecuteNoRecords));

    connection->Close();
    // After Close, both Execute and a second Close report adErrObjectClosed.
    EXPECT_EQ(ErrorOf([&] { connection->Execute(u"select * from [Group]"); }), AdoErrorResult(adErrObjectClosed));
    EXPECT_EQ(ErrorOf([&] { connection->Close(); }), AdoErrorResult(adErrObjectClosed));
}

TEST_F(Connections, BindParametersSoTheirTextNeverBecomesSql)
{
    _ConnectionPtr connection = OpenConnection(m_file);
    // This text would end the literal and delete every keyword row if it were pasted into the SQL.
    const char16_t* hostile = u"x'); delete from [Keyword]; --";
    connection->Execute(u"insert into [Keyword] (Serial, Keyword) values (1, 'kept')");
    connection->Execute(u"insert into [Keyword] (Serial, Keyword) values (?, ?)", {CComVariant(2), CComVariant(hostile)});
    // The bound text comes back unchanged, and row 1 is still present, so the parameter was stored
    // only as a value.
    EXPECT_EQ(RowsText(connection->Execute(u"select Keyword from [Keyword] where Serial = ?", {CComVariant(2)})),
              "'x'); delete from [Keyword]; --'");
    EXPECT_EQ(RowsText(connection->Execute(u"select Serial, Keyword from [Keyword] order by Serial")),
              "1,'kept' | 2,'x'); delete from [Keyword]; --'");
}

TEST_F(Connections, NestTransactionsAndTolerateARollbackWithoutOne)
{
    _ConnectionPtr connection = OpenConnection(m_file);
    auto count = [&] { return RowsText(connection->Execute(u"select Count(*) from [Keyword]")); };
    // A rollback with no transaction open does nothing, while a commit with none fails with
    // E_FAIL.
    connection->RollbackTrans();
    EXPECT_EQ(ErrorOf([&] { connection->CommitTrans(); }), E_FAIL);

    // BeginTrans returns the new nesting level.
    EXPECT_EQ(connection->BeginTrans(), 1);
    connection->Execute(u"insert into [Keyword] (Serial, Keyword) values (1, 'a')");
    EXPECT_EQ(connection->BeginTrans(), 2);
    connection->Execute(u"insert into [Keyword] (Serial, Keyword) values (2, 'b')");
    // The inner rollback drops only row 2. Row 1, from the outer level, remains, so the count is
    // "1".
    connection->RollbackTrans();
    EXPECT_EQ(count(), "1");
    EXPECT_EQ(connection->BeginTrans(), 2);
    connection->Execute(u"insert into [Keyword] (Serial, Keyword) values (3, 'c')");
    // The two commits close level 2 and then level 1, keeping rows 1 and 3, so the count is "2".
    connection->CommitTrans();
    connection->CommitTrans();
    EXPECT_EQ(count(), "2");

    connection->BeginTrans();
    connection->Execute(u"delete from [Keyword]");
    connection->RollbackTrans();
    // The second rollback has no transaction left to undo and is tolerated, as the rollback at the
    // start was.
    connection->RollbackTrans();
    EXPECT_EQ(count(), "2");

    // A failing statement leaves the transaction open, as Jet's does.
    connection->BeginTrans();
    connection->Execute(u"insert into [Keyword] (Serial, Keyword) values (4, 'd')");
    EXPECT_NE(ErrorOf([&] { connection->Execute(u"insert into [Nothing] values (1)"); }), S_OK);
    connection->CommitTrans();
    EXPECT_EQ(count(), "3");

    // Closing with a transaction open rolls it back.
    connection->BeginTrans();
    connection->Execute(u"delete from [Keyword]");
    connection->Close();
    // The reopened file still holds 3 rows, so the delete made before Close was rolled back.
    EXPECT_EQ(RowsText(OpenConnection(m_file)->Execute(u"select Count(*) from [Keyword]")), "3");
}

TEST_F(Connections, RecordsetsAreSnapshotsWithACursor)
{
    _ConnectionPtr connection = OpenConnection(m_file);
    _RecordsetPtr empty = connection->Execute(u"select * from [Keyword]");
    EXPECT_EQ(empty->GetState(), adStateOpen);
    EXPECT_TRUE(empty->GetEndOfFile());
    EXPECT_TRUE(empty->GetBOF());
    // An empty result is at both EOF and BOF with a count of 0. Moving the cursor or reading a
    // value reports that there is no current record.
    EXPECT_EQ(empty->GetRecordCount(), 0);
    EXPECT_EQ(ErrorOf([&] { empty->MoveNext(); }), AdoErrorResult(adErrNoCurrentRecord));
    EXPECT_EQ(ErrorOf([&] { empty->MoveFirst(); }), AdoErrorResult(adErrNoCurrentRecord));
    EXPECT_EQ(ErrorOf([&] { empty->GetCollect(u"Serial"); }), AdoErrorResult(adErrNoCurrentRecord));

    connection->Execute(u"insert into [Keyword] (Serial, Keyword) values (1, 'a')");
    connection->Execute(u"insert into [Keyword] (Serial, Keyword) values (2, 'b')");
    _RecordsetPtr rows;
    ASSERT_EQ(rows.CreateInstance(), S_OK);
    // A newly created recordset stays closed until Open, and reading it before then reports that
    // the object is closed.
    EXPECT_EQ(rows->GetState(), adStateClosed);
    EXPECT_EQ(ErrorOf([&] { rows->GetEndOfFile(); }), AdoErrorResult(adErrObjectClosed));
    rows->Open(u"select * from [Keyword] order by Serial", connection, adOpenForwardOnly, adLockReadOnly, adCmdText);
    // Opening a recordset that is already open is refused.
    EXPECT_EQ(ErrorOf([&] { rows->Open(u"select 1", connection); }), AdoErrorResult(adErrObjectOpen));
    connection->Execute(u"delete from [Keyword]");
    connection->Close();

    // The rows were read when the recordset opened: closing and changing the
    // database changes nothing in it.
    EXPECT_EQ(rows->GetRecordCount(), 2);
    EXPECT_FALSE(rows->GetBOF());
    // The field object stays tied to the recordset and reads whichever row the cursor is on, so it
    // gives "b" after one MoveNext.
    FieldPtr keyword = rows->GetFields()->GetItem(u"KEYWORD");
    EXPECT_EQ(rows->GetCollect(u"serial").lVal, 1);
    rows->MoveNext();
    EXPECT_EQ(base::BstrToUtf8(keyword->GetValue().bstrVal), "b");
    rows->MoveNext();
    EXPECT_TRUE(rows->GetEndOfFile());
    // At EOF a field has no value to give.
    EXPECT_EQ(ErrorOf([&] { keyword->GetValue(); }), AdoErrorResult(adErrNoCurrentRecord));
    rows->MoveFirst();
    EXPECT_EQ(rows->GetCollect(0).lVal, 1);
    EXPECT_EQ(ErrorOf([&] { rows->GetCollect(u"Missing"); }), AdoErrorResult(adErrItemNotFound));
    // Index 2 is past the only two columns, Serial and Keyword.
    EXPECT_EQ(ErrorOf([&] { rows->GetFields()->GetItem(2); }), AdoErrorResult(adErrItemNotFound));

    // Clients ask for _Recordset by its IID.
    _Recordset* asked = nullptr;
    // Asking for _Recordset returns the same pointer with a reference added, which is released
    // right after.
    ASSERT_EQ(rows->QueryInterface(IID__Recordset, reinterpret_cast<void**>(&asked)), S_OK);
    EXPECT_EQ(asked, rows.GetInterfacePtr());
    asked->Release();
    IDispatch* dispatch = nullptr;
    ASSERT_EQ(rows->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&dispatch)), S_OK);
    dispatch->Release();
    void* other = nullptr;
    // IID_NULL names no interface, so the query must report E_NOINTERFACE.
    EXPECT_EQ(rows->QueryInterface(IID_NULL, &other), E_NOINTERFACE);

    rows->Close();
    EXPECT_EQ(rows->GetState(), adStateClosed);
    // A field held after its recordset closes reports object-closed rather than data.
    EXPECT_EQ(ErrorOf([&] { keyword->GetName(); }), AdoErrorResult(adErrObjectClosed));
}

TEST_F(Connections, CarryRecordsetsByValue)
{
    _ConnectionPtr connection = OpenConnection(m_file);
    connection->Execute(u"insert into [Group] (GroupID, GroupName, IP, Channel, Type, Lock, Message, Received, "
                        u"SnapCount) values (1, '/番組', 4294967295, 65548, 2, true, null, '2003/04/05 06:07:08', 0)");
    connection->Execute(u"insert into [Group] (GroupID, GroupName, IP, Channel, Type, Message, Received, SnapCount) "
                        u"values (2, '', 0, 0, 0, 'メッセージ', '1899/12/30 00:00:00', 0)");
    const std::vector<const char16_t*> columns{u"GroupID", u"GroupName", u"IP", u"Lock", u"Message", u"Received"};
    // Three shapes: all rows, including a null Message, Japanese text and 4294967295; no rows at
    // all; and an aggregate with aliased columns.
    for (const char16_t* sql : {u"select * from [Group] order by GroupID", u"select * from [Group] where GroupID = 9",
                                u"select Max(GroupID) as MaxID, Count(*) as N from [Group]"}) {
        SCOPED_TRACE(base::Utf16ToUtf8(sql));
        _RecordsetPtr original = connection->Execute(sql);
        std::vector<BYTE> bytes;
        // The recordset is turned into bytes and rebuilt from them. The rebuilt recordset arrives
        // as a raw pointer, which _RecordsetPtr::Adopt takes to hold.
        ASSERT_EQ(RecordsetToBytes(original, bytes), S_OK);
        _Recordset* raw = nullptr;
        ASSERT_EQ(RecordsetFromBytes(bytes, &raw), S_OK);
        _RecordsetPtr copy = _RecordsetPtr::Adopt(raw);

        FieldsPtr from = original->GetFields();
        FieldsPtr to = copy->GetFields();
        // The copy must match the original in field names, types, defined sizes, record count and
        // row text.
        ASSERT_EQ(to->GetCount(), from->GetCount());
        for (LONG i = 0; i < from->GetCount(); ++i) {
            EXPECT_EQ(to->GetItem(i)->GetName(), from->GetItem(i)->GetName());
            EXPECT_EQ(to->GetItem(i)->GetType(), from->GetItem(i)->GetType());
            EXPECT_EQ(to->GetItem(i)->GetDefinedSize(), from->GetItem(i)->GetDefinedSize());
        }
        EXPECT_EQ(copy->GetRecordCount(), original->GetRecordCount());
        EXPECT_EQ(RowsText(copy), RowsText(original));
    }
    // A statement that gives no rows gives a closed recordset, which travels too.
    _RecordsetPtr closed = connection->Execute(u"delete from [Keyword]");
    std::vector<BYTE> bytes;
    ASSERT_EQ(RecordsetToBytes(closed, bytes), S_OK);
    _Recordset* raw = nullptr;
    ASSERT_EQ(RecordsetFromBytes(bytes, &raw), S_OK);
    EXPECT_EQ(_RecordsetPtr::Adopt(raw)->GetState(), adStateClosed);
}

TEST_F(Connections, RefuseBytesThatHoldNoRecordset)
{
    // One column each of integer, text, double and null values.
    _RecordsetPtr original = OpenConnection(m_file)->Execute(u"select 1 as A, 'text' as B, 2.5 as C, null as D");
    std::vector<BYTE> good;
    ASSERT_EQ(RecordsetToBytes(original, good), S_OK);

    // Every cut-short buffer, every single corrupted byte: refused or read,
    // never read beyond its end (the sanitizers watch).
    for (std::size_t length = 0; length < good.size(); ++length) {
        _Recordset* raw = nullptr;
        EXPECT_EQ(RecordsetFromBytes(std::span(good.data(), length), &raw), RPC_E_INVALID_DATA) << length;
        EXPECT_EQ(raw, nullptr);
    }
    // Each byte is replaced with 0x00, 0x7F or 0xFF. Either outcome is allowed, but any recordset
    // that is accepted is then used once, so any bad read inside it happens where the sanitizers
    // can see it.
    for (std::size_t at = 0; at < good.size(); ++at) {
        for (BYTE value : {BYTE{0x00}, BYTE{0x7F}, BYTE{0xFF}}) {
            std::vector<BYTE> bad = good;
            bad[at] = value;
            _Recordset* raw = nullptr;
            if (SUCCEEDED(RecordsetFromBytes(bad, &raw)))
                _RecordsetPtr::Adopt(raw)->GetState();
        }
    }
    // One extra byte is refused too, so the whole buffer must be consumed exactly.
    std::vector<BYTE> longer = good;
    longer.push_back(0);
    _Recordset* raw = nullptr;
    EXPECT_EQ(RecordsetFromBytes(longer, &raw), RPC_E_INVALID_DATA);
    // A null output pointer gives E_POINTER, and a null recordset gives E_INVALIDARG.
    EXPECT_EQ(RecordsetFromBytes(good, nullptr), E_POINTER);
    std::vector<BYTE> out;
    EXPECT_EQ(RecordsetToBytes(nullptr, out), E_INVALIDARG);
}

} // namespace
} // namespace platform::ado::testing
