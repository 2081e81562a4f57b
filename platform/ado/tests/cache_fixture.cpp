/*
 * Test support that builds the cache database through ADOX and reads results back as text.
 * CreateTable fills a table object with columns and their flags, adds it to the catalog, and only
 * then adds its indexes. CreateCacheDatabase creates the file and its four tables this way.
 * OpenConnection opens the file the way the cache does, and RowsText walks a recordset from its
 * first row to EOF, turning each value into text through ValueText so tests can compare one
 * string. Failures in object creation throw std::runtime_error, while the catalog and recordset
 * calls report errors as exceptions of their own.
 */
#include "platform/ado/tests/cache_fixture.h"

#include "platform/ado/adox.h"
#include "platform/ado/jet_date.h"
#include "platform/base/text.h"

#include <cstdio>
#include <stdexcept>
#include <vector>

namespace platform::ado::testing {

namespace {

// Brace lists such as {u"IP", adDouble} rely on these defaults: size 0, required, no counting.
struct ColumnSpec {
    const char16_t* name;
    DataTypeEnum type;
    LONG size = 0;
    bool nullable = false;
    bool autoIncrement = false;
};

struct IndexSpec {
    const char16_t* name;
    std::vector<const char16_t*> columns;
};

// Each column is appended first and then looked up by name to set its flags. The indexes go onto
// the table after it is in the catalog, so they are made on a table that already exists.
void CreateTable(ADOX::_Catalog* catalog, const char16_t* name, const std::vector<ColumnSpec>& columns,
                 const std::vector<IndexSpec>& indexes)
{
    ADOX::_TablePtr table;
    if (FAILED(table.CreateInstance()))
        throw std::runtime_error("cannot create a table object");
    table->PutName(name);
    for (const ColumnSpec& column : columns) {
        table->GetColumns()->Append(column.name, column.type, column.size);
        if (column.nullable)
            table->GetColumns()->GetItem(column.name)->PutAttributes(ADOX::adColNullable);
        if (column.autoIncrement)
            table->GetColumns()->GetItem(column.name)->PutAutoIncrement(VARIANT_TRUE);
    }
    catalog->GetTables()->Append(table);
    // The specs carry no unique flag, so PutUnique is never called for these indexes.
    for (const IndexSpec& spec : indexes) {
        ADOX::_IndexPtr index;
        if (FAILED(index.CreateInstance()))
            throw std::runtime_error("cannot create an index object");
        index->PutName(spec.name);
        for (const char16_t* column : spec.columns)
            index->GetColumns()->Append(column);
        table->GetIndexes()->Append(index);
    }
}

// Formats one value the way RowsText's callers expect. Unhandled types come out as "vt" plus the
// type number, so VT_EMPTY gives "vt0".
std::string ValueText(const VARIANT& value)
{
    char number[64];
    switch (value.vt) {
    case VT_NULL:
        return "null";
    case VT_I4:
        return std::to_string(value.lVal);
    case VT_R8:
        // %.15g keeps 15 significant digits without a trailing ".0", so a double IP of 3221225472
        // prints as 3221225472 and compares against an integer-looking string.
        std::snprintf(number, sizeof number, "%.15g", value.dblVal);
        return number;
    case VT_DATE:
        // A date that FormatStoredDate cannot render shows as #?#.
        return std::string("#").append(FormatStoredDate(value.date).value_or("?")).append("#");
    case VT_BOOL:
        return value.boolVal ? "true" : "false";
    case VT_BSTR:
        return std::string("'").append(base::BstrToUtf8(value.bstrVal)).append("'");
    default:
        return "vt" + std::to_string(value.vt);
    }
}

} // namespace

std::filesystem::path CreateCacheDatabase(const std::filesystem::path& folder)
{
    // The file name is fixed, so each call in the same folder targets the same path.
    const std::filesystem::path file = folder / "varnick3.mdb";
    ADOX::_CatalogPtr catalog;
    if (FAILED(catalog.CreateInstance()))
        throw std::runtime_error("cannot create a catalog object");
    catalog->Create((u"Provider=Microsoft.JET.OLEDB.4.0;Data source =" + U16(file)).c_str());

    // The columns that the system's inserts leave out when they have nothing
    // to store (Message, Link, Category, Anchor and the optional dates) are
    // nullable here: with Jet's required columns those rows would be refused.
    CreateTable(catalog, u"Group",
                {{u"GroupID", adInteger, 0, false, true},
                 {u"GroupName", adVarWChar, 200},
                 {u"IP", adDouble},
                 {u"Channel", adDouble},
                 {u"Type", adInteger},
                 {u"Lock", adBoolean},
                 {u"AutoLock", adBoolean},
                 {u"Message", adVarWChar, 128, true},
                 {u"Category", adVarWChar, 128, true},
                 {u"Link", adVarWChar, 128, true},
                 {u"Received", adDate},
                 {u"Touched", adDate, 0, true},
                 {u"Export", adDate, 0, true},
                 {u"SnapCount", adInteger},
                 {u"DeleteOnExport", adBoolean}},
                {{u"GroupIDIndex", {u"GroupID"}},
                 {u"GroupNameIndex", {u"GroupName", u"IP", u"Channel"}},
                 {u"ReceivedIndex", {u"Received"}}});
    // CacheSize holds a single required integer and has no index.
    CreateTable(catalog, u"CacheSize", {{u"Length", adInteger}}, {});
    CreateTable(catalog, u"Main",
                {{u"Serial", adInteger, 0, false, true},
                 {u"GroupID", adInteger},
                 {u"Mime", adVarWChar, 32},
                 {u"IP", adDouble},
                 {u"Channel", adDouble},
                 {u"Name", adVarWChar, 255},
                 {u"Anchor", adVarWChar, 255, true},
                 {u"Live", adBoolean},
                 {u"Expired", adDate},
                 {u"Touched", adDate, 0, true},
                 {u"Cue", adDate},
                 {u"Length", adInteger}},
                {{u"SerialIndex", {u"Serial"}},
                 {u"SubIndex", {u"IP", u"Channel", u"Name"}},
                 {u"MimeIndex", {u"Mime"}},
                 {u"ExpiredIndex", {u"Expired"}}});
    // Keyword has no index, so its lookups by Serial scan the table.
    CreateTable(catalog, u"Keyword", {{u"Serial", adInteger}, {u"Keyword", adVarWChar, 128}}, {});
    return file;
}

_ConnectionPtr OpenConnection(const std::filesystem::path& file)
{
    _ConnectionPtr connection;
    if (FAILED(connection.CreateInstance()))
        throw std::runtime_error("cannot create a connection object");
    connection->PutProvider(u"Microsoft.Jet.OLEDB.4.0");
    connection->Open(U16(file).c_str(), u"admin", u"", adConnectUnspecified);
    return connection;
}

// The path's narrow string is read as UTF-8.
std::u16string U16(const std::filesystem::path& path) { return base::Utf8ToUtf16(path.string()); }

// MoveFirst is called only when the count is positive, so an empty recordset returns "" without
// being moved. The recordset is left at EOF.
std::string RowsText(_Recordset* recordset, const std::vector<const char16_t*>& names)
{
    std::string text;
    if (recordset->GetRecordCount() > 0)
        recordset->MoveFirst();
    // Every row except the first gets " | " in front, so the rows 1 and 2 give "1 | 2".
    for (bool first = true; !recordset->GetEndOfFile(); first = false) {
        text.append(first ? "" : " | ");
        FieldsPtr fields = recordset->GetFields();
        // With no names, the fields are read by position through the Fields collection; with
        // names, only those are read through GetCollect, in the order given.
        const LONG count = names.empty() ? fields->GetCount() : static_cast<LONG>(names.size());
        for (LONG i = 0; i < count; ++i) {
            const CComVariant value = names.empty() ? fields->GetItem(i)->GetValue() : recordset->GetCollect(names[i]);
            text.append(i ? "," : "").append(ValueText(value));
        }
        recordset->MoveNext();
    }
    return text;
}

} // namespace platform::ado::testing
