/*
 * Makes and opens a Jet database file through ADO and ADOX, runs SQL against it, hands out
 * identifiers, writes and reads Group, Main and Keyword rows, and deletes cached files and their
 * rows. OpenDB must succeed first: Select, Execute, BeginTrans, Commit and the row methods use
 * m_pConnection without checking it. Every statement goes through Run, which executes it and turns
 * a _com_error into a logged false. Texts are cut to their column size and bound as "?" parameters
 * in the order their placeholders appear, while numbers, flags and dates are written into the
 * statement text. DeleteGroup removes files first, then the folders left empty, then the Keyword,
 * Main and Group rows, and only then calls OnDeleteEvent.
 */
#include "cachedb/storage.h"

#include "cachedb/cacheutil.h"
#include "cachedb/debuglog.h"
#include "cachedb/recordvalues.h"
#include "platform/ado/adox.h"
#include "platform/base/text.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <filesystem>
#include <unistd.h>
#include <vector>

namespace cachedb {

namespace fs = std::filesystem;

namespace {

// Source name passed with every log entry from this file.
constexpr const char* kSource = "DBStrage";
// Identifiers up to this are handed out by counting up; past it the lowest
// free one is searched for.
constexpr long long kHighestCountedIdentifier = 2'147'483'646;

using platform::base::Utf8ToUtf16;

// Cuts the text to the column's size in characters before converting it to UTF-16. For example, a
// 300-character name bound with kNameColumn (255) keeps its first 255 characters.
CComVariant TextParameter(std::string_view text, std::size_t column)
{
    return CComVariant(CComBSTR(Utf8ToUtf16(CutToCharacters(text, column))));
}

// Decimal text spliced into statements. DWORD values such as IP widen to long long, so they stay
// unsigned.
std::string Number(long long value) { return std::to_string(value); }

// A date value as the statements write it: the display form in quotes.
std::string DateValue(DATE date) { return "'" + FormatDate(date, DateTextMode::Display) + "'"; }

// Booleans are written as the literals 1 and 0.
std::string Flag(bool value) { return value ? "1" : "0"; }

// ---- The tables, as data ----

struct ColumnSpec {
    // Points to a static UTF-16 literal; the spec owns no strings.
    const char16_t* name;
    DataTypeEnum type;
    // Length in characters for adVarWChar columns; 0 for fixed-size types.
    LONG size = 0;
    // Only when set does the column get adColNullable; otherwise it is required.
    bool nullable = false;
    // Set only on GroupID and Serial, the two identifier columns.
    bool autoIncrement = false;
};

struct IndexSpec {
    const char16_t* name;
    // Key columns in index order, e.g. GroupName, IP, Channel for GroupNameIndex.
    std::vector<const char16_t*> columns;
};

struct TableSpec {
    const char16_t* name;
    std::vector<ColumnSpec> columns;
    std::vector<IndexSpec> indexes;
};

// Message, Touched and Export accept null as they always did. Category,
// Link and Anchor accept it too: the inserts leave them out when they are
// empty, and as required columns they would refuse every such row.
const TableSpec kGroupTable{
    u"Group",
    {{u"GroupID", adInteger, 0, false, true},
     {u"GroupName", adVarWChar, static_cast<LONG>(kGroupNameColumn)},
     {u"IP", adDouble},
     {u"Channel", adDouble},
     {u"Type", adInteger},
     {u"Lock", adBoolean},
     {u"AutoLock", adBoolean},
     {u"Message", adVarWChar, static_cast<LONG>(kGroupTextColumn), true},
     {u"Category", adVarWChar, static_cast<LONG>(kGroupTextColumn), true},
     {u"Link", adVarWChar, static_cast<LONG>(kGroupTextColumn), true},
     {u"Received", adDate},
     {u"Touched", adDate, 0, true},
     {u"Export", adDate, 0, true},
     {u"SnapCount", adInteger},
     {u"DeleteOnExport", adBoolean}},
    {{u"GroupIDIndex", {u"GroupID"}},
     {u"GroupNameIndex", {u"GroupName", u"IP", u"Channel"}},
     {u"ReceivedIndex", {u"Received"}}}};

// A single-column table that holds the used size; it has no indexes.
const TableSpec kCacheSizeTable{u"CacheSize", {{u"Length", adInteger}}, {}};

const TableSpec kMainTable{
    u"Main",
    {{u"Serial", adInteger, 0, false, true},
     {u"GroupID", adInteger},
     {u"Mime", adVarWChar, static_cast<LONG>(kMimeColumn)},
     {u"IP", adDouble},
     {u"Channel", adDouble},
     {u"Name", adVarWChar, static_cast<LONG>(kNameColumn)},
     {u"Anchor", adVarWChar, static_cast<LONG>(kNameColumn), true},
     {u"Live", adBoolean},
     {u"Expired", adDate},
     {u"Touched", adDate, 0, true},
     {u"Cue", adDate},
     {u"Length", adInteger}},
    {{u"SerialIndex", {u"Serial"}},
     {u"SubIndex", {u"IP", u"Channel", u"Name"}},
     {u"MimeIndex", {u"Mime"}},
     {u"ExpiredIndex", {u"Expired"}}}};

// Keyword rows point to Main rows through Serial; DeleteMain and DeleteGroup remove them by that
// key.
const TableSpec kKeywordTable{
    u"Keyword", {{u"Serial", adInteger}, {u"Keyword", adVarWChar, static_cast<LONG>(kKeywordColumn)}}, {}};

// Throws _com_error.
void CreateTable(ADOX::_Catalog* catalog, const TableSpec& spec)
{
    // Builds the whole table in memory first: it appends each column, then sets its attributes by
    // looking it up by name.
    ADOX::_TablePtr table;
    ThrowIfFailed(table.CreateInstance(), "cannot create a table object");
    table->PutName(spec.name);
    for (const ColumnSpec& column : spec.columns) {
        table->GetColumns()->Append(column.name, column.type, column.size);
        // Attributes are set after Append, on the column object the table now holds.
        if (column.nullable)
            table->GetColumns()->GetItem(column.name)->PutAttributes(ADOX::adColNullable);
        if (column.autoIncrement)
            table->GetColumns()->GetItem(column.name)->PutAutoIncrement(VARIANT_TRUE);
    }
    // Each index is created, filled with its key columns and then appended to the table.
    for (const IndexSpec& spec_index : spec.indexes) {
        ADOX::_IndexPtr index;
        ThrowIfFailed(index.CreateInstance(), "cannot create an index object");
        index->PutName(spec_index.name);
        for (const char16_t* column : spec_index.columns)
            index->GetColumns()->Append(column);
        table->GetIndexes()->Append(index);
    }
    // The table reaches the catalog, and so the file, only here. A throw in any earlier step
    // leaves the file without this table.
    catalog->GetTables()->Append(table);
}

// Turns a thrown _com_error into a logged false under the given context, so CreateDb can chain the
// tables with &&.
bool CreateTableLogged(ADOX::_Catalog* catalog, const TableSpec& spec, const char* context)
{
    try {
        CreateTable(catalog, spec);
        return true;
    } catch (const _com_error& error) {
        LogDatabaseError(error, context, kSource, __LINE__);
        return false;
    }
}

} // namespace

// Counts lead bytes, meaning bytes not of the form 10xxxxxx, and cuts just before the lead byte
// that would start one character too many. For "aéb" (61 C3 A9 62) with 2 characters, the byte 62
// at index 3 is the third lead byte, so the result is "aé". With 0 characters, the result is
// empty.
std::string CutToCharacters(std::string_view text, std::size_t characters)
{
    std::size_t counted = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // The post-increment compares the count before this character is added, so the cut lands
        // on the start of character number characters+1.
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80 && counted++ == characters)
            return std::string(text.substr(0, i));
    }
    return std::string(text);
}

CStorage::CStorage() = default;
CStorage::~CStorage() = default;

// Default hooks do nothing and report success.
bool CStorage::OnDeleteEvent(LONG) { return true; }
bool CStorage::OnDeleteGlimmet(LONG, LONG) { return true; }
bool CStorage::OnReceiveEvent(DWORD, DWORD, LONG) { return true; }
bool CStorage::OnReceiveGlimmet(DWORD, DWORD, LONG, LONG) { return true; }

// ---- Opening and closing ----

bool CStorage::OpenDB(std::string_view folder)
{
    // A second open is refused while a connection is held, even one whose open flag was cleared.
    if (m_pConnection) {
        LogError("DBはオープン中です\n", kSource, __LINE__);
        return false;
    }
    // Every failure path resets the folder, the path and the open flag, so a failed open leaves
    // the object looking closed.
    auto fail = [this] {
        m_strFolder.clear();
        m_strDatabasePath.clear();
        m_bOpen = false;
        return false;
    };
    // Only absolute POSIX paths are accepted; an empty or relative folder fails.
    if (folder.empty() || folder.front() != '/') {
        LogError("DB接続に失敗しました。\n", kSource, __LINE__);
        return fail();
    }
    m_strFolder = WithPathSeparator(folder);
    m_strDatabasePath = m_strFolder + kDatabaseFileName;

    std::error_code error;
    // The error_code form does not throw. A path whose status cannot be read counts as not
    // existing, so CreateDb is tried for it.
    fs::file_status status = fs::status(m_strDatabasePath, error);
    if (!fs::exists(status)) {
        if (!CreateDb(m_strDatabasePath)) {
            LogError("新規DB作成に失敗しました。\n", kSource, __LINE__);
            return fail();
        }
    } else if (fs::is_directory(status)) {
        LogError("指定されたDBファイル属性がディレクトリのためオープンできません\n", kSource, __LINE__);
        return fail();
    }
    // The subclass check runs after the file exists and before any connection is made; returning
    // false stops the open.
    if (!InitializeCheck()) {
        LogError("DB初期化処理に失敗しました\n", kSource, __LINE__);
        return fail();
    }
    _ConnectionPtr connection;
    if (FAILED(connection.CreateInstance())) {
        LogError("DB接続に失敗しました。\n", kSource, __LINE__);
        return fail();
    }
    try {
        // Connects with the Jet 4.0 provider as user admin with an empty password.
        connection->PutProvider(u"Microsoft.Jet.OLEDB.4.0");
        connection->Open(Utf8ToUtf16(m_strDatabasePath).c_str(), u"admin", u"", adConnectUnspecified);
    } catch (const _com_error& comError) {
        LogDatabaseError(comError, "CStorage::OpenDB", kSource, __LINE__);
        return fail();
    }
    // The connection is stored only after Open succeeded, so a non-null m_pConnection always
    // follows a successful open.
    m_pConnection = connection;
    m_bOpen = true;
    return true;
}

bool CStorage::CloseDatabase()
{
    // The state is cleared even when no connection exists; in that case the method still returns
    // false.
    m_strFolder.clear();
    m_strDatabasePath.clear();
    m_bOpen = false;
    if (!m_pConnection)
        return false;
    // A failing Close is logged, and the reference is released anyway.
    try {
        m_pConnection->Close();
    } catch (const _com_error& error) {
        LogDatabaseError(error, "CStorage::CloseDatabase", kSource, __LINE__);
    }
    m_pConnection.Release();
    return true;
}

bool CStorage::CreateDb(const std::string& path)
{
    if (path.empty()) {
        LogError("DBファイル名が指定されていません。", kSource, __LINE__);
        return false;
    }
    ADOX::_CatalogPtr catalog;
    try {
        ThrowIfFailed(catalog.CreateInstance(), "cannot create a catalog object");
        // Creating the catalog writes the new database file; the tables are added afterwards.
        catalog->Create((u"Provider=Microsoft.JET.OLEDB.4.0;Data source =" + Utf8ToUtf16(path)).c_str());
    } catch (const _com_error& error) {
        LogDatabaseError(error, "CStorage::CreateDb", kSource, __LINE__);
        return false;
    }
    // The && chain stops at the first table that fails, and the later tables are not tried.
    bool made = CreateTableLogged(catalog, kGroupTable, "CreateTableGroup") &&
                CreateTableLogged(catalog, kCacheSizeTable, "CreateTableCacheSize") &&
                CreateTableLogged(catalog, kMainTable, "CreateTableMain") &&
                CreateTableLogged(catalog, kKeywordTable, "CreateTableKeyword");
    // The catalog's reference is dropped before the file is removed.
    catalog.Release();
    if (!made) {
        // A file without all its tables would be opened as it is from now on.
        std::error_code ignored;
        fs::remove(path, ignored);
    }
    return made;
}

// ---- Statements ----

bool CStorage::Run(std::u16string_view sql, std::span<const CComVariant> parameters, const char* context,
                   _RecordsetPtr* result)
{
    // Copied into a string so that c_str gives a null-terminated text; a string_view need not end
    // in one.
    const std::u16string text(sql);
    try {
        _RecordsetPtr recordset = m_pConnection->Execute(text.c_str(), parameters);
        // Execute passes no result pointer, so only Select receives the recordset.
        if (result)
            *result = recordset;
        return true;
    } catch (const _com_error& error) {
        // The log entry joins the context with the full SQL text.
        LogDatabaseError(error, std::string(context) + platform::base::Utf16ToUtf8(text), kSource, __LINE__);
        return false;
    }
}

// Each Select returns a null recordset when Run failed, because the pointer is never assigned.
_RecordsetPtr CStorage::Select(std::string_view sql) { return Select(sql, {}); }

_RecordsetPtr CStorage::Select(std::string_view sql, std::initializer_list<CComVariant> parameters)
{
    _RecordsetPtr recordset;
    Run(Utf8ToUtf16(sql), std::span<const CComVariant>(parameters.begin(), parameters.size()),
        "CStorage::Select() \n\tErrorSQL = ", &recordset);
    return recordset;
}

_RecordsetPtr CStorage::Select(std::u16string_view sql)
{
    _RecordsetPtr recordset;
    Run(sql, {}, "CStorage::Select() \n\tErrorSQL = ", &recordset);
    return recordset;
}

// All Execute forms end in Run; UTF-8 SQL is converted to UTF-16 first.
bool CStorage::Execute(std::string_view sql) { return Execute(Utf8ToUtf16(sql), {}); }

bool CStorage::Execute(std::string_view sql, std::span<const CComVariant> parameters)
{
    return Execute(Utf8ToUtf16(sql), parameters);
}

bool CStorage::Execute(std::u16string_view sql) { return Execute(sql, {}); }

bool CStorage::Execute(std::u16string_view sql, std::span<const CComVariant> parameters)
{
    return Run(sql, parameters, "CStorage::Execute() \n\tErrorSQL = ", nullptr);
}

// Requires an open connection, which it dereferences.
bool CStorage::BeginTrans()
{
    try {
        m_pConnection->BeginTrans();
        return true;
    } catch (const _com_error& error) {
        LogDatabaseError(error, "CStorage::BeginTrans", kSource, __LINE__);
        return false;
    }
}

bool CStorage::Commit()
{
    try {
        m_pConnection->CommitTrans();
        return true;
    } catch (const _com_error&) {
        // Logs a fixed message, without the COM error's details.
        LogError("Commitに失敗しました\n", kSource, __LINE__);
        return false;
    }
}

// Of the three transaction calls, only this one checks for a connection. Errors are logged and
// never reported back.
void CStorage::Rollback()
{
    try {
        if (m_pConnection)
            m_pConnection->RollbackTrans();
    } catch (const _com_error& error) {
        LogDatabaseError(error, "CStorage::Rollback", kSource, __LINE__);
    }
}

// ---- Identifiers ----

LONG CStorage::NewIdentifier(const char* table, const char* column, const char* exhaustedMessage)
{
    // Table and column names are spliced into the SQL as given.
    const std::string t(table), c(column);
    const std::u16string column16 = Utf8ToUtf16(c);
    long long step = 1;
    // Max of an empty table is null, which LongField reads as 0. If the Max query itself fails,
    // the column is read in descending order instead, its first row taken as the highest, and the
    // step is 10.
    _RecordsetPtr highestRow = Select("select Max(" + c + ") as MaxID from [" + t + "];");
    if (!highestRow) {
        highestRow = Select("select " + c + " as MaxID from [" + t + "] order by " + c + " desc;");
        step = 10;
        if (!highestRow)
            return 0;
    }
    // No row means no identifiers yet, so the highest counts as 0 and the first identifier handed
    // out is 1.
    const long long highest = HasCurrentRow(highestRow) ? LongField(highestRow, u"MaxID") : 0;
    // Counting up: highest 41 with step 1 gives 42. With step 10, highest 2147483640 would give
    // 2147483650, which is past INT_MAX, so the gap search below runs instead.
    if (highest < kHighestCountedIdentifier && highest + step <= INT_MAX)
        return static_cast<LONG>(highest + step);

    // The gap search reads all identifiers in ascending order.
    _RecordsetPtr rows = Select("select " + c + " from [" + t + "] order by " + c + "; ");
    if (!rows)
        return 0;
    try {
        long long previous = 0;
        for (; HasCurrentRow(rows); rows->MoveNext()) {
            const long long id = LongField(rows, column16.c_str());
            // The first identifier more than one above the previous one marks a gap. For example,
            // 1, 2, 5 gives 3. Duplicates and values at or below 0 never open a gap, because of
            // std::max.
            if (id > previous + 1)
                return static_cast<LONG>(previous + 1);
            previous = std::max(previous, id);
        }
    } catch (const _com_error& error) {
        LogDatabaseError(error, "CStorage::NewIdentifier", kSource, __LINE__);
        return 0;
    }
    // No gap was found below the last identifier, so 0 is returned and the given message is
    // logged.
    LogError(exhaustedMessage, kSource, __LINE__);
    return 0;
}

LONG CStorage::NewGroupID()
{
    return NewIdentifier("Group", "GroupID",
                         "グループIDをこれ以上付与することはできません。\n古いキャッシュを削除してください。");
}

LONG CStorage::NewSerial()
{
    return NewIdentifier("Main", "Serial",
                         "Serialをこれ以上付与することはできません。\n古いキャッシュを削除してください。");
}

// ---- Rows ----

bool CStorage::InsertGroup(GroupRecord& group)
{
    // The allocated identifier is written back into the record, so the caller learns it. An
    // allocation of 0 stops the insert.
    if (group.GroupID == 0 && (group.GroupID = NewGroupID()) == 0)
        return false;
    std::string columns = "insert into [Group] ( GroupID, GroupName, IP, Channel";
    // GroupName's "?" comes first, matching the first entry of parameters.
    std::string values = Number(group.GroupID) + ", ?, " + Number(group.IP) + ", " + Number(group.Channel);
    std::vector<CComVariant> parameters{TextParameter(group.GroupName, kGroupNameColumn)};
    // Empty texts are left out of the statement, so those columns stay null; the schema comment
    // above explains why they are nullable.
    auto text = [&](const char* name, const std::string& value) {
        if (value.empty())
            return;
        columns += std::string(", ") + name;
        values += ", ?";
        parameters.push_back(TextParameter(value, kGroupTextColumn));
    };
    // A zero date is left out, so the column takes no value from this insert.
    auto date = [&](const char* name, DATE value) {
        if (value == 0)
            return;
        columns += std::string(", ") + name;
        values += ", " + DateValue(value);
    };
    // The calls push placeholders and parameters in the same order, so each "?" binds the text
    // meant for it.
    text("Message", group.Message);
    text("Link", group.Link);
    text("Category", group.Category);
    columns += ", Type";
    values += ", " + Number(group.Type);
    date("Received", group.Received);
    date("Export", group.Export);
    date("Touched", group.Touched);
    columns += ", Lock, AutoLock, DeleteOnExport, SnapCount";
    values += ", " + Flag(group.Lock) + ", " + Flag(group.AutoLock) + ", '" + Flag(group.DeleteOnExport) + "', '" +
              Number(group.SnapCount) + "'";
    return Execute(columns + ") \n values(" + values + ");", parameters);
}

bool CStorage::UpdateGroup(const GroupRecord& group)
{
    // GroupName is always rewritten. Empty texts and zero dates are skipped, so they keep their
    // stored values instead of being cleared.
    std::string sql = "update [Group] set  GroupName = ?";
    std::vector<CComVariant> parameters{TextParameter(group.GroupName, kGroupNameColumn)};
    if (!group.Message.empty()) {
        sql += ", Message =?";
        parameters.push_back(TextParameter(group.Message, kGroupTextColumn));
    }
    // Numbers go into the text between the placeholders; the parameter vector follows the "?"
    // order: GroupName, Message, Link, Category.
    sql += ", Type = " + Number(group.Type) + ", IP = " + Number(group.IP) + ", Channel = " + Number(group.Channel);
    if (!group.Link.empty()) {
        sql += ", Link = ?";
        parameters.push_back(TextParameter(group.Link, kGroupTextColumn));
    }
    if (!group.Category.empty()) {
        sql += ", Category = ?";
        parameters.push_back(TextParameter(group.Category, kGroupTextColumn));
    }
    if (group.Received != 0)
        sql += ", Received = " + DateValue(group.Received);
    if (group.Export != 0)
        sql += ", Export = " + DateValue(group.Export);
    if (group.Touched != 0)
        sql += ", Touched = " + DateValue(group.Touched);
    sql += ", SnapCount = " + Number(group.SnapCount) + ", DeleteOnExport = " + Flag(group.DeleteOnExport) +
           " where GroupID = " + Number(group.GroupID);
    return Execute(sql, parameters);
}

bool CStorage::InsertMain(MainRecord& main)
{
    // Like InsertGroup, a Serial of 0 is allocated first and written back into the record.
    if (main.Serial == 0 && (main.Serial = NewSerial()) == 0)
        return false;
    std::string columns = "insert into [Main] ( GroupID, Serial, IP, Channel, Name, Live, Mime";
    std::string values = "'" + Number(main.GroupID) + "', " + Number(main.Serial) + ", " + Number(main.IP) + ", " +
                         Number(main.Channel) + ", ?, '" + Flag(main.Live) + "', ?";
    // Name and Mime bind the two "?" placeholders, in that order.
    std::vector<CComVariant> parameters{TextParameter(main.Name, kNameColumn), TextParameter(main.Mime, kMimeColumn)};
    if (!main.Anchor.empty()) {
        columns += ", Anchor";
        values += ", ?";
        parameters.push_back(TextParameter(main.Anchor, kNameColumn));
    }
    columns += ", Length, Expired";
    // Length is clamped to the adInteger range: a 3 GB length is written as 2147483647, and a
    // negative length as 0. Expired is always written, even when it is 0.
    values += ", '" + Number(std::clamp<std::int64_t>(main.Length, 0, INT_MAX)) + "', " + DateValue(main.Expired);
    if (main.Touched != 0) {
        columns += ", Touched";
        values += ", " + DateValue(main.Touched);
    }
    // A zero Cue is logged but still written.
    if (main.Cue == 0)
        LogError("Cueが０でした\n", kSource, __LINE__);
    columns += ", Cue";
    values += ", " + DateValue(main.Cue);
    return Execute(columns + ") \n values(" + values + ");", parameters);
}

bool CStorage::InsertKeyword(LONG lSerial, std::string_view keyword)
{
    // The keyword is cut to kKeywordColumn characters; the Serial is written as a number.
    const CComVariant parameters[] = {TextParameter(keyword, kKeywordColumn)};
    return Execute("insert into [Keyword] (Serial, Keyword) values  (" + Number(lSerial) + ", ? )", parameters);
}

bool CStorage::FindGroupID(std::string_view groupName, DWORD dwIP, DWORD dwChannel, LONG& lGroupID)
{
    // Reset first, so a missing group leaves 0 while the method still returns true.
    lGroupID = 0;
    _RecordsetPtr found = Select("select GroupID  from [Group] where GroupName = ?  and  IP = " + Number(dwIP) +
                                     " and Channel = " + Number(dwChannel),
                                 {TextParameter(groupName, kGroupNameColumn)});
    if (!found)
        return false;
    if (HasCurrentRow(found)) {
        lGroupID = LongField(found, u"GroupID");
        // A row whose GroupID reads as 0 is logged; the caller cannot tell it apart from a missing
        // group.
        if (lGroupID == 0)
            LogError("グループ番号が０です！！\n", kSource, __LINE__);
    }
    return true;
}

// Each column goes through the recordvalues readers, so a null or missing column gives its
// default, e.g. an empty Message. IP and Channel come from the double columns.
GroupRecord CStorage::GetGroupData(_Recordset* recordset)
{
    GroupRecord group;
    group.GroupID = LongField(recordset, u"GroupID");
    group.GroupName = TextField(recordset, u"GroupName");
    group.IP = UnsignedField(recordset, u"IP");
    group.Channel = UnsignedField(recordset, u"Channel");
    group.Type = LongField(recordset, u"Type");
    group.Lock = BoolField(recordset, u"Lock");
    group.AutoLock = BoolField(recordset, u"AutoLock");
    group.Message = TextField(recordset, u"Message");
    group.Category = TextField(recordset, u"Category");
    group.Link = TextField(recordset, u"Link");
    group.Received = DateField(recordset, u"Received");
    group.Touched = DateField(recordset, u"Touched");
    group.SnapCount = LongField(recordset, u"SnapCount");
    group.DeleteOnExport = BoolField(recordset, u"DeleteOnExport");
    group.Export = DateField(recordset, u"Export");
    return group;
}

// Length is read with LongField, so it stays within the LONG range even though the record holds 64
// bits.
MainRecord CStorage::GetMainRecord(_Recordset* recordset)
{
    MainRecord main;
    main.GroupID = LongField(recordset, u"GroupID");
    main.Serial = LongField(recordset, u"Serial");
    main.IP = UnsignedField(recordset, u"IP");
    main.Channel = UnsignedField(recordset, u"Channel");
    main.Name = TextField(recordset, u"Name");
    main.Live = BoolField(recordset, u"Live");
    main.Mime = TextField(recordset, u"Mime");
    main.Anchor = TextField(recordset, u"Anchor");
    main.Cue = DateField(recordset, u"Cue");
    main.Touched = DateField(recordset, u"Touched");
    main.Expired = DateField(recordset, u"Expired");
    main.Length = LongField(recordset, u"Length");
    return main;
}

// Joins the channel folder text to the open folder, then the name. JoinInsideFolder gives no path
// for a name that would leave that folder, and the result is then empty.
std::string CStorage::GetGroupPath(std::string_view relativeName, DWORD dwIP, DWORD dwChannel) const
{
    if (m_strFolder.empty())
        return {};
    std::optional<fs::path> path =
        JoinInsideFolder(m_strFolder + FormatChannelText(dwIP, dwChannel, ChannelTextMode::Folder), relativeName);
    return path ? path->string() : std::string();
}

// ---- Deleting ----

namespace {

// Deletes one content file; a folder is never taken for one.
bool DeleteOneFile(const std::string& path, SizeCounter& removed)
{
    // The size is read before the unlink, while the file still exists. Only a positive size is
    // counted.
    const std::int64_t size = FileSize(path);
    // An empty path (e.g. from GetGroupPath for a rejected name) fails without touching the disk.
    if (path.empty() || ::unlink(path.c_str()) != 0)
        return false;
    if (size > 0)
        removed.Add(static_cast<std::uint64_t>(size));
    return true;
}

} // namespace

bool CStorage::DeleteContentFile(_Recordset* recordset, SizeCounter& removed)
{
    bool all = true;
    try {
        if (!recordset || recordset->GetState() != adStateOpen)
            return false;
        // MoveFirst runs only for a positive count. ADO reports -1 when the count is unknown, and
        // the walk then starts from the current row.
        if (recordset->GetRecordCount() > 0)
            recordset->MoveFirst();
        for (; !recordset->GetEndOfFile(); recordset->MoveNext()) {
            const MainRecord main = GetMainRecord(recordset);
            const std::string path = GetGroupPath(main.Name, main.IP, main.Channel);
            // One failure is logged and the walk goes on; the result is false if any file stayed.
            if (!DeleteOneFile(path, removed)) {
                LogError("DeleteContentFile() 失敗 file=" + (path.empty() ? main.Name : path), kSource, __LINE__);
                all = false;
            }
        }
    } catch (const _com_error& error) {
        LogDatabaseError(error, "CStorage::DeleteContentFile", kSource, __LINE__);
        return false;
    }
    return all;
}

// Deletes the Main row first; the Keyword rows are deleted only when that succeeded. No file is
// removed and no hook is called.
bool CStorage::DeleteMain(LONG lSerial)
{
    return Execute("delete from [Main] where Serial = " + Number(lSerial) + ";") &&
           Execute("delete from [Keyword] where Serial =" + Number(lSerial) + ";");
}

bool CStorage::DeleteGroup(LONG lGroupID, bool deleteFiles, SizeCounter* removed)
{
    const std::string id = Number(lGroupID);
    if (deleteFiles) {
        SizeCounter ignored;
        // Without a caller's counter, the sizes go to a local one that is thrown away.
        SizeCounter& counter = removed ? *removed : ignored;
        // The group row gives the name and channel needed for the paths. Without a row, only the
        // database rows are deleted.
        _RecordsetPtr groupRow = Select("select * from [Group] where GroupID =" + id + " ;");
        if (HasCurrentRow(groupRow)) {
            const GroupRecord group = GetGroupData(groupRow);
            const std::string path = GetGroupPath(group.GroupName, group.IP, group.Channel);
            if (path.empty()) {
                LogError("番組削除の際グループフォルダが不明でした。", kSource, __LINE__);
            } else {
                // Folders that may be left empty, removed deepest first up to the cache folder.
                std::vector<std::string> folders;
                // A snapshot group's path is its picture file, so the folders queued are the
                // picture's folder and the channel folder.
                if (group.Type == kGroupTypeSnapshot) {
                    DeleteOneFile(path, counter);
                    folders.push_back(fs::path(path).parent_path().string());
                    folders.push_back(GetGroupPath("/", group.IP, group.Channel));
                } else {
                    // Otherwise each Main row's file is deleted, and its folder is queued only
                    // when the deletion succeeded. The group's own folder is queued last.
                    _RecordsetPtr contents = Select("select * from [Main] where GroupID = " + id + ";");
                    try {
                        // A COM error stops the walk; it is logged, and the row deletions below
                        // still run.
                        for (; HasCurrentRow(contents); contents->MoveNext()) {
                            const MainRecord main = GetMainRecord(contents);
                            const std::string file = GetGroupPath(main.Name, main.IP, main.Channel);
                            if (DeleteOneFile(file, counter))
                                folders.push_back(fs::path(file).parent_path().string());
                        }
                    } catch (const _com_error& error) {
                        LogDatabaseError(error, "CStorage::DeleteGroup", kSource, __LINE__);
                    }
                    folders.push_back(path);
                }
                // Longer paths come first, so a folder like ".../a/b" is emptied and removed
                // before ".../a" is tried.
                std::sort(folders.begin(), folders.end(),
                          [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
                // The cache folder bounds the climb, so it is never removed.
                for (const std::string& folder : folders)
                    RemoveEmptyParents(folder, m_strFolder);
            }
        }
    }
    // Keyword rows go first, because their subquery needs the Main rows; Main goes before Group.
    // The && chain stops at the first failure, and the later tables keep their rows.
    bool deleted = Execute("delete from [Keyword]  where Serial in (select Serial from [Main] where GroupID = " +
                           id + ");") &&
                   Execute("delete from [Main] where GroupID = " + id + ";") &&
                   Execute("delete from [Group] where GroupID = " + id + ";");
    // The hook runs only when all three deletions succeeded.
    if (deleted)
        OnDeleteEvent(lGroupID);
    return deleted;
}

} // namespace cachedb
