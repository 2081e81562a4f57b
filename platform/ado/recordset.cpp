/*
 * Reads the rows of an executed SQLite statement into an in-memory snapshot and serves that
 * snapshot through the recordset, fields and field objects. FetchRows steps the statement to its
 * end. It gives each column a schema from its declared type, or failing that from the values it
 * holds, and stores the cells row by row. RecordsetImpl keeps the snapshot and a cursor position.
 * Open takes the snapshot out of the recordset that a connection's Execute returns, and MoveFirst,
 * MoveNext, EOF and Collect read through the cursor. The wrappers at the end turn failed HRESULTs
 * into exceptions.
 */
#include "platform/ado/recordset_impl.h"

#include "platform/ado/database.h"
#include "platform/ado/declared_type.h"
#include "platform/ado/errors.h"
#include "platform/ado/jet_date.h"
#include "platform/ado/names.h"
#include "platform/base/text.h"

#include <algorithm>
#include <new>
#include <limits>

namespace platform::ado {

namespace {

bool FitsInLong(sqlite3_int64 value)
{
    // LONG is 32 bits on Windows. So a value such as 3000000000 does not fit, and the callers keep
    // it as a double instead.
    return value >= std::numeric_limits<LONG>::min() && value <= std::numeric_limits<LONG>::max();
}

std::u16string TextOf(sqlite3_stmt* statement, int column)
{
    // The text16 call comes before bytes16, as SQLite requires, so that the byte count measures
    // the UTF-16 form. A null pointer, as for SQL NULL, yields an empty string.
    const auto* text = static_cast<const char16_t*>(sqlite3_column_text16(statement, column));
    if (!text)
        return {};
    // The byte count halved is the number of UTF-16 units, so text with embedded NUL characters
    // keeps its full length.
    return std::u16string(text, static_cast<std::size_t>(sqlite3_column_bytes16(statement, column)) / 2);
}

// A value as SQLite stores it, for columns of no known type.
Cell UntypedCell(sqlite3_stmt* statement, int column)
{
    // Integers that fit in 32 bits become LONG and larger ones become double. BLOBs fall to the
    // default branch and are read as text.
    switch (sqlite3_column_type(statement, column)) {
    case SQLITE_NULL:
        return std::monostate();
    case SQLITE_INTEGER: {
        const sqlite3_int64 value = sqlite3_column_int64(statement, column);
        if (FitsInLong(value))
            return static_cast<LONG>(value);
        return static_cast<double>(value);
    }
    case SQLITE_FLOAT:
        return sqlite3_column_double(statement, column);
    default:
        return TextOf(statement, column);
    }
}

// A value of a typed column. A value that does not fit its column (only a
// program other than this layer can store one) keeps the type it was stored with.
Cell TypedCell(sqlite3_stmt* statement, int column, DataTypeEnum type)
{
    // Each case returns only when the stored value suits the column's type. Otherwise break drops
    // to UntypedCell at the end. For example, the text 'abc' in an adInteger column comes back as
    // text, and 3000000000 comes back as a double.
    const int storage = sqlite3_column_type(statement, column);
    if (storage == SQLITE_NULL)
        return std::monostate();
    const bool numeric = storage == SQLITE_INTEGER || storage == SQLITE_FLOAT;
    switch (type) {
    case adInteger:
        // A REAL in an integer column is not truncated here; it falls through and is read as a
        // double.
        if (storage == SQLITE_INTEGER && FitsInLong(sqlite3_column_int64(statement, column)))
            return static_cast<LONG>(sqlite3_column_int64(statement, column));
        break;
    case adDouble:
        if (numeric)
            return sqlite3_column_double(statement, column);
        break;
    case adBoolean:
        // Any non-zero number is true, so -1 (Jet's true), 1 and 0.5 all read as true.
        if (numeric)
            return sqlite3_column_double(statement, column) != 0;
        break;
    case adDate:
        // Text that ParseDateText rejects is kept as text, while a stored number is taken as the
        // DATE value itself.
        if (storage == SQLITE_TEXT) {
            const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
            const auto size = static_cast<std::size_t>(sqlite3_column_bytes(statement, column));
            if (const std::optional<DATE> date = ParseDateText(std::string_view(text, size)))
                return StoredDate{*date};
        } else if (numeric) {
            return StoredDate{sqlite3_column_double(statement, column)};
        }
        break;
    case adVarWChar:
    case adWChar:
        // Text columns always read as text. SQLite converts a stored number to its text form, so
        // 42 reads as "42".
        return TextOf(statement, column);
    default:
        break;
    }
    return UntypedCell(statement, column);
}

// The type of a column without a declared one, from the values it holds.
void InferColumnType(RecordsetData& data, std::size_t column)
{
    // Runs after every row is fetched and scans the whole column. Any text makes it a text column
    // sized to its longest string. Otherwise any double makes it a double column. Otherwise, with
    // only LONGs or only NULLs, it becomes an integer column.
    bool anyText = false;
    bool anyDouble = false;
    std::size_t longestText = 0;
    for (std::size_t row = 0; row < data.rowCount; ++row) {
        const Cell& cell = data.At(row, column);
        if (const auto* text = std::get_if<std::u16string>(&cell)) {
            anyText = true;
            longestText = std::max(longestText, text->size());
        } else if (std::holds_alternative<double>(cell)) {
            anyDouble = true;
        }
    }
    ColumnSchema& schema = data.columns[column];
    if (anyText) {
        schema.type = adVarWChar;
        // A column holding only empty strings still gets a size of 1. In a text column, any
        // numbers keep the kind they were read as.
        schema.definedSize = static_cast<LONG>(std::max<std::size_t>(longestText, 1));
    } else if (anyDouble) {
        schema.type = adDouble;
        schema.definedSize = 8;
        // Widens the LONG cells so the column holds one kind of number; a column holding 1 and
        // 3000000000 ends as 1.0 and 3e9. Cells are stored row by row, hence the index row times
        // column count plus column.
        for (std::size_t row = 0; row < data.rowCount; ++row) {
            Cell& cell = data.cells[row * data.columns.size() + column];
            if (const auto* value = std::get_if<LONG>(&cell))
                cell = static_cast<double>(*value);
        }
    } else {
        // A column with no rows, or with only NULLs, also lands here.
        schema.type = adInteger;
        schema.definedSize = 4;
    }
}

[[noreturn]] void ThrowNoCurrentRecord()
{
    ThrowAdoError(adErrNoCurrentRecord,
                  "Either BOF or EOF is True: the operation requires a current record.");
}

using RecordsetRef = InterfacePtr<RecordsetImpl>;

// A field is a view of one column. It holds a counted reference that keeps its recordset alive. It
// reads schema and value anew on each call, so GetValue follows the cursor and every getter throws
// once the recordset is closed.
class FieldImpl final : public RefCounted<Field> {
public:
    FieldImpl(RecordsetRef recordset, std::size_t column) : m_recordset(std::move(recordset)), m_column(column) {}

    std::u16string GetName() override { return Schema().name; }
    DataTypeEnum GetType() override { return Schema().type; }
    LONG GetDefinedSize() override { return Schema().definedSize; }
    CComVariant GetValue() override { return VariantOf(m_recordset->CurrentCell(m_column)); }

private:
    const ColumnSchema& Schema() const { return m_recordset->OpenData().columns[m_column]; }

    RecordsetRef m_recordset;
    std::size_t m_column;
};

class FieldsImpl final : public RefCounted<Fields> {
public:
    explicit FieldsImpl(RecordsetRef recordset) : m_recordset(std::move(recordset)) {}

    LONG GetCount() override { return static_cast<LONG>(m_recordset->OpenData().columns.size()); }
    // Both GetItem overloads resolve the column at once, so an unknown name or number throws here
    // rather than when the field is later read.
    FieldPtr GetItem(LONG Index) override { return MakeField(m_recordset->ColumnNumber(Index)); }
    FieldPtr GetItem(LPCOLESTR Name) override
    {
        // A null name is looked up as the empty name.
        return MakeField(m_recordset->ColumnNumber(Name ? std::u16string_view(Name) : std::u16string_view()));
    }

private:
    FieldPtr MakeField(std::size_t column) { return MakeObject<FieldImpl>(m_recordset, column).GetInterfacePtr(); }

    RecordsetRef m_recordset;
};

} // namespace

RecordsetData FetchRows(sqlite3_stmt* statement, const Database& database)
{
    RecordsetData data;
    const int columnCount = sqlite3_column_count(statement);
    // Remembers which columns got a schema from their declared type. The others are read untyped
    // and given a type by InferColumnType after the last row.
    std::vector<bool> typed(static_cast<std::size_t>(columnCount));
    for (int column = 0; column < columnCount; ++column) {
        const auto* name = static_cast<const char16_t*>(sqlite3_column_name16(statement, column));
        const std::optional<ColumnType> type = ColumnTypeOfDeclared(sqlite3_column_decltype(statement, column));
        typed[static_cast<std::size_t>(column)] = type.has_value();
        // A column whose declared type ColumnTypeOfDeclared does not map starts as adEmpty with
        // size 0 until it is inferred.
        data.columns.push_back({name ? std::u16string(name) : std::u16string(), type ? type->type : adEmpty,
                                type ? type->definedSize : 0});
    }
    // Reads every row before returning, so the recordset is a complete snapshot. A step result
    // other than ROW or DONE is passed to database.ThrowError.
    for (;;) {
        const int stepped = sqlite3_step(statement);
        if (stepped == SQLITE_DONE)
            break;
        if (stepped != SQLITE_ROW)
            database.ThrowError(stepped);
        for (int column = 0; column < columnCount; ++column) {
            const ColumnSchema& schema = data.columns[static_cast<std::size_t>(column)];
            data.cells.push_back(typed[static_cast<std::size_t>(column)] ? TypedCell(statement, column, schema.type)
                                                                         : UntypedCell(statement, column));
        }
        // cells holds rowCount times the column count entries, stored row by row.
        ++data.rowCount;
    }
    for (std::size_t column = 0; column < typed.size(); ++column)
        if (!typed[column])
            InferColumnType(data, column);
    return data;
}

CComVariant VariantOf(const Cell& cell)
{
    struct Visitor {
        // An empty cell becomes VT_NULL, not the VT_EMPTY that a default CComVariant holds.
        CComVariant operator()(std::monostate) const
        {
            CComVariant null;
            null.vt = VT_NULL;
            return null;
        }
        CComVariant operator()(LONG value) const { return CComVariant(value); }
        CComVariant operator()(double value) const { return CComVariant(value); }
        CComVariant operator()(StoredDate value) const { return CComVariant(value.value, VT_DATE); }
        // ATL's bool constructor gives VT_BOOL with VARIANT_TRUE (-1) or VARIANT_FALSE.
        CComVariant operator()(bool value) const { return CComVariant(value); }
        CComVariant operator()(const std::u16string& value) const
        {
            // vt is set only after bstrVal is known to be valid. If the BSTR cannot be made, the
            // variant is still VT_EMPTY when bad_alloc unwinds it, so nothing is freed by mistake.
            CComVariant text;
            text.bstrVal = base::BstrFromU16(value);
            if (!text.bstrVal)
                throw std::bad_alloc();
            text.vt = VT_BSTR;
            return text;
        }
    };
    return std::visit(Visitor{}, cell);
}

// ---- RecordsetImpl ------------------------------------------------------------

const RecordsetData& RecordsetImpl::OpenData() const
{
    // Every accessor goes through here, so any use of a closed recordset fails with
    // adErrObjectClosed.
    if (!m_data)
        ThrowAdoError(adErrObjectClosed, "Operation is not allowed when the recordset is closed.");
    return *m_data;
}

const Cell& RecordsetImpl::CurrentCell(std::size_t column) const
{
    const RecordsetData& data = OpenData();
    // A position equal to rowCount is the EOF position, where there is no current row; in an empty
    // recordset that is position 0.
    if (m_position >= data.rowCount)
        ThrowNoCurrentRecord();
    return data.At(m_position, column);
}

std::size_t RecordsetImpl::ColumnNumber(std::u16string_view name) const
{
    const RecordsetData& data = OpenData();
    // NamesMatch folds only ASCII letters, so "ID" matches "id". When names repeat, the first
    // column wins.
    for (std::size_t column = 0; column < data.columns.size(); ++column)
        if (NamesMatch(data.columns[column].name, name))
            return column;
    ThrowAdoError(adErrItemNotFound, "Item '" + platform::base::Utf16ToUtf8(name) +
                                         "' cannot be found in the collection of fields.");
}

std::size_t RecordsetImpl::ColumnNumber(LONG index) const
{
    const RecordsetData& data = OpenData();
    // Numbers are zero-based: with three columns, 0 to 2 are valid, while 3 or -1 throw.
    if (index < 0 || static_cast<std::size_t>(index) >= data.columns.size())
        ThrowAdoError(adErrItemNotFound,
                      "Item " + std::to_string(index) + " cannot be found in the collection of fields.");
    return static_cast<std::size_t>(index);
}

std::size_t RecordsetImpl::ColumnNumber(const VARIANT& index) const
{
    switch (index.vt) {
    case VT_BSTR:
        // A null BSTR is read as empty. SysStringLen gives the length in characters, so a name
        // with embedded NULs is compared whole.
        return ColumnNumber(std::u16string_view(index.bstrVal ? index.bstrVal : u"", SysStringLen(index.bstrVal)));
    case VT_I2:
        return ColumnNumber(LONG{index.iVal});
    case VT_I4:
    case VT_INT:
        return ColumnNumber(index.lVal);
    case VT_UI1:
        return ColumnNumber(LONG{index.bVal});
    case VT_UI2:
        return ColumnNumber(LONG{index.uiVal});
    // Only a name or one of the integer kinds above can index a field. A double, a byref variant
    // or any other type is rejected.
    default:
        ThrowAdoError(adErrItemNotFound, "a field is named by its name or its number");
    }
}

HRESULT RecordsetImpl::get_State(LONG* plObjState)
{
    if (!plObjState)
        return E_POINTER;
    *plObjState = m_data ? adStateOpen : adStateClosed;
    return S_OK;
}

HRESULT RecordsetImpl::get_EOF(VARIANT_BOOL* pb)
{
    if (!pb)
        return E_POINTER;
    // EOF is true once the cursor has passed the last row, and at once for an empty recordset.
    return CallReportingErrors([&] { *pb = m_position >= OpenData().rowCount ? VARIANT_TRUE : VARIANT_FALSE; });
}

HRESULT RecordsetImpl::get_BOF(VARIANT_BOOL* pb)
{
    if (!pb)
        return E_POINTER;
    // Without MovePrevious the cursor is before the first row only when there is none.
    return CallReportingErrors([&] { *pb = OpenData().rowCount == 0 ? VARIANT_TRUE : VARIANT_FALSE; });
}

HRESULT RecordsetImpl::get_RecordCount(LONG* pl)
{
    if (!pl)
        return E_POINTER;
    // The count is exact because every row was fetched when the data was read.
    return CallReportingErrors([&] { *pl = static_cast<LONG>(OpenData().rowCount); });
}

HRESULT RecordsetImpl::get_Fields(Fields** ppvObject)
{
    if (!ppvObject)
        return E_POINTER;
    *ppvObject = nullptr;
    return CallReportingErrors([&] {
        // Checks that the recordset is open before making the collection. RecordsetRef(this) adds
        // a reference that the collection keeps, and Detach hands the collection's one reference
        // to the caller.
        OpenData();
        *ppvObject = MakeObject<FieldsImpl>(RecordsetRef(this)).Detach();
    });
}

HRESULT RecordsetImpl::get_Collect(VARIANT Index, VARIANT* pvar)
{
    if (!pvar)
        return E_POINTER;
    // pvar is initialised first so that it holds VT_EMPTY if the lookup throws.
    // CComVariant::Detach also clears its destination before moving the value in, so the
    // destination must be valid.
    VariantInit(pvar);
    return CallReportingErrors([&] { VariantOf(CurrentCell(ColumnNumber(Index))).Detach(pvar); });
}

HRESULT RecordsetImpl::raw_MoveFirst()
{
    return CallReportingErrors([&] {
        // Fails on an empty recordset rather than setting the cursor to the EOF position.
        if (OpenData().rowCount == 0)
            ThrowNoCurrentRecord();
        m_position = 0;
    });
}

HRESULT RecordsetImpl::raw_MoveNext()
{
    return CallReportingErrors([&] {
        // Moving from the last row reaches EOF without error; moving again from EOF throws.
        if (m_position >= OpenData().rowCount)
            ThrowNoCurrentRecord();
        ++m_position;
    });
}

HRESULT RecordsetImpl::raw_Open(LPCOLESTR Source, _Connection* ActiveConnection, CursorTypeEnum, LockTypeEnum,
                                LONG)
{
    return CallReportingErrors([&] {
        if (m_data)
            ThrowAdoError(adErrObjectOpen, "Operation is not allowed when the recordset is open.");
        if (!Source || !ActiveConnection)
            ThrowAdoError(adErrInvalidArgument, "a recordset opens on a statement and a connection");
        // Every recordset is a static snapshot, whatever cursor was asked for.
        _RecordsetPtr result = ActiveConnection->Execute(Source);
        // Only a snapshot made by this layer can be taken over. If Execute returns another kind,
        // or a closed one, nothing is taken and this recordset stays closed.
        auto* snapshot = dynamic_cast<RecordsetImpl*>(result.GetInterfacePtr());
        if (snapshot && snapshot->m_data) {
            m_data = std::move(snapshot->m_data);
            // Resetting after the move leaves the executed recordset closed, whatever a move
            // leaves behind. That recordset is released when result goes out of scope.
            snapshot->m_data.reset();
            // A fresh open starts on the first row, or at EOF when there are no rows.
            m_position = 0;
        }
    });
}

HRESULT RecordsetImpl::raw_Close()
{
    return CallReportingErrors([&] {
        // Closing an already closed recordset throws adErrObjectClosed.
        OpenData();
        m_data.reset();
        m_position = 0;
    });
}

HRESULT Factory<_Recordset>::Create(_Recordset** recordset)
{
    if (!recordset)
        return E_POINTER;
    // The new recordset starts closed until Open gives it data.
    return CallReportingErrors([&] { *recordset = MakeObject<RecordsetImpl>().Detach(); });
}

} // namespace platform::ado

// ---- The throwing wrappers of _Recordset ----------------------------------------

using platform::ado::ThrowFailedCall;

namespace {

// Turns a failed HRESULT into the exception ThrowFailedCall raises, so the wrappers below return
// values only on success.
void Check(HRESULT hr)
{
    if (FAILED(hr))
        ThrowFailedCall(hr);
}

CComVariant CollectOf(_Recordset* recordset, const CComVariant& index)
{
    VARIANT value;
    VariantInit(&value);
    Check(recordset->get_Collect(index, &value));
    CComVariant result;
    // Attach takes over the returned value, any string included, without copying it, and leaves
    // value empty.
    result.Attach(&value);
    return result;
}

} // namespace

LONG _Recordset::GetState()
{
    // The starting values are only defaults. On failure, Check throws before any of them is
    // returned.
    LONG state = adStateClosed;
    Check(get_State(&state));
    return state;
}

VARIANT_BOOL _Recordset::GetEndOfFile()
{
    VARIANT_BOOL atEnd = VARIANT_TRUE;
    Check(get_EOF(&atEnd));
    return atEnd;
}

VARIANT_BOOL _Recordset::GetBOF()
{
    VARIANT_BOOL atStart = VARIANT_TRUE;
    Check(get_BOF(&atStart));
    return atStart;
}

LONG _Recordset::GetRecordCount()
{
    LONG count = 0;
    Check(get_RecordCount(&count));
    return count;
}

FieldsPtr _Recordset::GetFields()
{
    Fields* fields = nullptr;
    Check(get_Fields(&fields));
    // Adopt takes the reference that get_Fields handed out instead of adding another.
    return FieldsPtr::Adopt(fields);
}

// The index travels as a VT_I4 variant and a name as a VT_BSTR, and ColumnNumber chooses the
// lookup from that type.
CComVariant _Recordset::GetCollect(LONG Index) { return CollectOf(this, CComVariant(Index)); }

CComVariant _Recordset::GetCollect(LPCOLESTR Name) { return CollectOf(this, CComVariant(Name)); }

void _Recordset::MoveFirst() { Check(raw_MoveFirst()); }

void _Recordset::MoveNext() { Check(raw_MoveNext()); }

void _Recordset::Open(LPCOLESTR Source, _Connection* ActiveConnection, CursorTypeEnum CursorType,
                      LockTypeEnum LockType, LONG Options)
{
    Check(raw_Open(Source, ActiveConnection, CursorType, LockType, Options));
}

void _Recordset::Close() { Check(raw_Close()); }
