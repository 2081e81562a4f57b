#pragma once
// ADO as the system's database code uses it, over SQLite: a connection to a
// database file that runs Jet SQL, transactions, and recordsets that are
// static snapshots of every row (so they outlive their connection and can be
// carried to another process by value, see recordset_bytes.h).
//
// Objects are reference counted and held through smart pointers
// (_ConnectionPtr, _RecordsetPtr, FieldsPtr, FieldPtr); their methods throw
// _com_error, whose description says what went wrong, for the debug log.
// _Recordset is the one COM interface among them that travels between
// components: its vtable holds HRESULT-returning raw methods, and the
// throwing methods are non-virtual wrappers around them.

#include "platform/base/atlbase.h"
#include "platform/base/comerror.h"
#include "platform/base/oleauto.h"
#include "platform/base/unknown.h"

#include <cstddef>
#include <initializer_list>
#include <span>
#include <string>
#include <utility>

// ---- Vocabulary ---------------------------------------------------------------

enum DataTypeEnum {
    adEmpty = 0,
    adInteger = 3,     // 32-bit signed integer
    adDouble = 5,
    adDate = 7,        // OLE date
    adBoolean = 11,    // -1 or 0
    adWChar = 130,     // text of a fixed defined size
    adVarWChar = 202,  // text of at most its defined size
};

enum ObjectStateEnum {
    adStateClosed = 0,
    adStateOpen = 1,
};

enum ConnectOptionEnum {
    adConnectUnspecified = -1,
};

enum CommandTypeEnum {
    adCmdUnspecified = -1,
    adCmdText = 1,
};

enum ExecuteOptionEnum {
    adExecuteNoRecords = 0x80,  // run a statement and hand back no recordset
};

// Execute's options combine a command type with execute options.
constexpr LONG operator|(CommandTypeEnum type, ExecuteOptionEnum option)
{
    return static_cast<LONG>(type) | static_cast<LONG>(option);
}

enum CursorTypeEnum {
    adOpenUnspecified = -1,
    adOpenForwardOnly = 0,
    adOpenKeyset = 1,
    adOpenDynamic = 2,
    adOpenStatic = 3,
};

enum LockTypeEnum {
    adLockUnspecified = -1,
    adLockReadOnly = 1,
    adLockPessimistic = 2,
    adLockOptimistic = 3,
    adLockBatchOptimistic = 4,
};

// ADO's own error numbers; the HRESULT of each is 0x800A0000 | number.
enum ErrorValueEnum {
    adErrInvalidArgument = 3001,
    adErrNoCurrentRecord = 3021,
    adErrItemNotFound = 3265,
    adErrObjectClosed = 3704,
    adErrObjectOpen = 3705,
    adErrProviderNotFound = 3706,
};

constexpr HRESULT AdoErrorResult(ErrorValueEnum error)
{
    return static_cast<HRESULT>(0x800A0000u | static_cast<std::uint32_t>(error));
}

// Errors of the database provider.
constexpr HRESULT DB_E_CANTCONVERTVALUE = MAKE_HRESULT_FROM_BITS(0x80040E07);
constexpr HRESULT DB_E_ERRORSINCOMMAND = MAKE_HRESULT_FROM_BITS(0x80040E14);
constexpr HRESULT DB_E_INTEGRITYVIOLATION = MAKE_HRESULT_FROM_BITS(0x80040E2F);

// {00000556-0000-0010-8000-00AA006D2EA4}
inline constexpr IID IID__Recordset{0x00000556, 0x0000, 0x0010,
                                    {0x80, 0x00, 0x00, 0xAA, 0x00, 0x6D, 0x2E, 0xA4}};

struct _Recordset;
class _Connection;
class Fields;
class Field;

namespace platform::ado {

// Creates the object behind a creatable interface; specialised for each.
template <class Interface>
struct Factory;

// A reference-counting smart pointer in the manner of the compiler's COM
// wrappers: copying adds a reference, destruction releases it, and -> on a
// null pointer throws _com_error(E_POINTER).
template <class Interface>
class InterfacePtr {
public:
    InterfacePtr() noexcept = default;
    InterfacePtr(std::nullptr_t) noexcept {}
    InterfacePtr(Interface* pointer) noexcept : m_pointer(pointer)
    {
        if (m_pointer)
            m_pointer->AddRef();
    }
    InterfacePtr(const InterfacePtr& other) noexcept : InterfacePtr(other.m_pointer) {}
    InterfacePtr(InterfacePtr&& other) noexcept : m_pointer(std::exchange(other.m_pointer, nullptr)) {}
    InterfacePtr& operator=(InterfacePtr other) noexcept
    {
        std::swap(m_pointer, other.m_pointer);
        return *this;
    }
    ~InterfacePtr() { Release(); }

    // Takes over a reference the caller owns (no AddRef).
    static InterfacePtr Adopt(Interface* pointer) noexcept
    {
        InterfacePtr p;
        p.m_pointer = pointer;
        return p;
    }

    // Creates a new object, releasing the one held before.
    HRESULT CreateInstance()
    {
        Release();
        return Factory<Interface>::Create(&m_pointer);
    }

    Interface* operator->() const
    {
        if (!m_pointer)
            throw _com_error(E_POINTER, "null interface pointer");
        return m_pointer;
    }
    operator Interface*() const noexcept { return m_pointer; }
    Interface* GetInterfacePtr() const noexcept { return m_pointer; }

    void Release() noexcept
    {
        if (Interface* p = std::exchange(m_pointer, nullptr))
            p->Release();
    }
    Interface* Detach() noexcept { return std::exchange(m_pointer, nullptr); }

private:
    Interface* m_pointer = nullptr;
};

// Raises the _com_error for a failed raw call, with the description the
// failing object left for this thread.
[[noreturn]] void ThrowFailedCall(HRESULT hr);

} // namespace platform::ado

using _RecordsetPtr = platform::ado::InterfacePtr<_Recordset>;
using _ConnectionPtr = platform::ado::InterfacePtr<_Connection>;
using FieldsPtr = platform::ado::InterfacePtr<Fields>;
using FieldPtr = platform::ado::InterfacePtr<Field>;

// ---- Recordset ----------------------------------------------------------------

// A static, read-only snapshot of a query's rows with a current-row cursor.
// Opening on a statement that is not a query runs it and leaves the
// recordset closed.
struct _Recordset : IDispatch {
    virtual HRESULT get_State(LONG* plObjState) = 0;
    virtual HRESULT get_EOF(VARIANT_BOOL* pb) = 0;
    virtual HRESULT get_BOF(VARIANT_BOOL* pb) = 0;
    virtual HRESULT get_RecordCount(LONG* pl) = 0;
    virtual HRESULT get_Fields(Fields** ppvObject) = 0;
    // Index: a field's name (VT_BSTR) or its number from 0.
    virtual HRESULT get_Collect(VARIANT Index, VARIANT* pvar) = 0;
    virtual HRESULT raw_MoveFirst() = 0;
    virtual HRESULT raw_MoveNext() = 0;
    virtual HRESULT raw_Open(LPCOLESTR Source, _Connection* ActiveConnection,
                             CursorTypeEnum CursorType, LockTypeEnum LockType, LONG Options) = 0;
    virtual HRESULT raw_Close() = 0;

    LONG GetState();
    VARIANT_BOOL GetEndOfFile();
    VARIANT_BOOL GetBOF();
    LONG GetRecordCount();
    FieldsPtr GetFields();
    CComVariant GetCollect(LONG Index);
    CComVariant GetCollect(LPCOLESTR Name);
    void MoveFirst();
    void MoveNext();
    void Open(LPCOLESTR Source, _Connection* ActiveConnection,
              CursorTypeEnum CursorType = adOpenStatic, LockTypeEnum LockType = adLockReadOnly,
              LONG Options = adCmdText);
    void Close();

protected:
    ~_Recordset() = default;
};

// The fields of a recordset's current row. Names match without regard to case.
class Fields : public IUnknown {
public:
    virtual LONG GetCount() = 0;
    virtual FieldPtr GetItem(LONG Index) = 0;
    virtual FieldPtr GetItem(LPCOLESTR Name) = 0;

protected:
    ~Fields() = default;
};

// One column of a recordset; its value is read from the current row.
class Field : public IUnknown {
public:
    virtual std::u16string GetName() = 0;
    virtual DataTypeEnum GetType() = 0;
    virtual LONG GetDefinedSize() = 0;
    // VT_I4, VT_R8, VT_DATE, VT_BOOL, VT_BSTR as the column's type says; VT_NULL for null.
    virtual CComVariant GetValue() = 0;

protected:
    ~Field() = default;
};

// ---- Connection ---------------------------------------------------------------

// A connection to one database file. Open takes "Provider=...;Data Source=path"
// (keys in any case and spacing) or the bare path; the file must exist. The
// provider, when given, must be "Microsoft.Jet.OLEDB.4.0"; user and password
// are accepted as they are.
class _Connection : public IUnknown {
public:
    virtual void PutProvider(LPCOLESTR Provider) = 0;
    virtual void Open(LPCOLESTR ConnectionString, LPCOLESTR UserID = u"", LPCOLESTR Password = u"",
                      LONG Options = adConnectUnspecified) = 0;
    virtual void Close() = 0;
    virtual LONG GetState() = 0;

    // Runs one Jet SQL statement. A query gives an open recordset (and -1 rows
    // affected); any other statement a closed one and the count of rows it
    // changed; with adExecuteNoRecords in Options no recordset at all.
    virtual _RecordsetPtr Execute(LPCOLESTR CommandText, LONG* RecordsAffected = nullptr,
                                  LONG Options = adCmdText) = 0;
    // The same, binding Parameters in order to the statement's "?" placeholders,
    // so that their text never becomes SQL: VT_EMPTY and VT_NULL as null,
    // integers, VT_R4 and VT_R8, VT_BOOL as -1 or 0, VT_DATE as the stored
    // date text, VT_BSTR; a VT_BYREF VARIANT is followed.
    virtual _RecordsetPtr Execute(LPCOLESTR CommandText, std::span<const CComVariant> Parameters,
                                  LONG* RecordsAffected = nullptr) = 0;
    _RecordsetPtr Execute(LPCOLESTR CommandText, std::initializer_list<CComVariant> Parameters,
                          LONG* RecordsAffected = nullptr)
    {
        return Execute(CommandText, std::span<const CComVariant>(Parameters.begin(), Parameters.size()),
                       RecordsAffected);
    }

    // Transactions nest; BeginTrans returns the new level. A rollback with no
    // transaction open does nothing; a commit with none is an error.
    virtual LONG BeginTrans() = 0;
    virtual void CommitTrans() = 0;
    virtual void RollbackTrans() = 0;

protected:
    ~_Connection() = default;
};

namespace platform::ado {

template <>
struct Factory<_Connection> {
    static HRESULT Create(_Connection** connection);
};

template <>
struct Factory<_Recordset> {
    static HRESULT Create(_Recordset** recordset);
};

} // namespace platform::ado
