#pragma once
// The recordset behind _Recordset: a snapshot of every row of a query,
// typed by column, with a cursor over it.

#include "platform/ado/ado.h"
#include "platform/ado/object.h"

#include <sqlite3.h>

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace platform::ado {

class Database;

struct StoredDate {
    DATE value;
};

// One value: null, VT_I4, VT_R8, VT_DATE, VT_BOOL or VT_BSTR.
using Cell = std::variant<std::monostate, LONG, double, StoredDate, bool, std::u16string>;

struct ColumnSchema {
    std::u16string name;
    DataTypeEnum type;
    LONG definedSize;
};

struct RecordsetData {
    std::vector<ColumnSchema> columns;
    std::vector<Cell> cells;  // row after row
    std::size_t rowCount = 0;

    const Cell& At(std::size_t row, std::size_t column) const { return cells[row * columns.size() + column]; }
};

// Steps a prepared query to its end. Columns with a declared type of the
// layer's own (declared_type.h) take that type; others, such as expressions,
// take the type of the values they hold.
RecordsetData FetchRows(sqlite3_stmt* statement, const Database& database);

CComVariant VariantOf(const Cell& cell);

class RecordsetImpl final : public DispatchObject<_Recordset> {
public:
    RecordsetImpl() = default;  // closed
    explicit RecordsetImpl(RecordsetData data) : m_data(std::move(data)) {}

    HRESULT get_State(LONG* plObjState) override;
    HRESULT get_EOF(VARIANT_BOOL* pb) override;
    HRESULT get_BOF(VARIANT_BOOL* pb) override;
    HRESULT get_RecordCount(LONG* pl) override;
    HRESULT get_Fields(Fields** ppvObject) override;
    HRESULT get_Collect(VARIANT Index, VARIANT* pvar) override;
    HRESULT raw_MoveFirst() override;
    HRESULT raw_MoveNext() override;
    HRESULT raw_Open(LPCOLESTR Source, _Connection* ActiveConnection, CursorTypeEnum CursorType,
                     LockTypeEnum LockType, LONG Options) override;
    HRESULT raw_Close() override;

    // Null while closed.
    const RecordsetData* Snapshot() const noexcept { return m_data ? &*m_data : nullptr; }

    // For its fields; these throw _com_error.
    const RecordsetData& OpenData() const;
    const Cell& CurrentCell(std::size_t column) const;
    std::size_t ColumnNumber(std::u16string_view name) const;
    std::size_t ColumnNumber(LONG index) const;

protected:
    bool AnswersInterface(REFIID riid) const override
    {
        return riid == IID__Recordset || DispatchObject<_Recordset>::AnswersInterface(riid);
    }

private:
    std::size_t ColumnNumber(const VARIANT& index) const;

    std::optional<RecordsetData> m_data;
    std::size_t m_position = 0;  // rowCount at EOF
};

} // namespace platform::ado
