/*
 * Opens an existing database file and runs SQL text on it, with or without positional parameters.
 * Open parses the connection string, checks the provider from the string or else from PutProvider,
 * and holds one Database until Close. Execute prepares the text with PrepareJet and binds VARIANT
 * parameters. It then either fetches all rows into a RecordsetImpl or steps the statement to its
 * end and reports the changed-row count. Transactions nest through m_level, where level 1 is BEGIN
 * IMMEDIATE and deeper levels are savepoints; every transaction call first checks whether SQLite
 * has already ended the transaction itself.
 */
#include "platform/ado/connection_string.h"
#include "platform/ado/database.h"
#include "platform/ado/errors.h"
#include "platform/ado/jet_date.h"
#include "platform/ado/object.h"
#include "platform/ado/recordset_impl.h"
#include "platform/base/text.h"

#include <limits>
#include <memory>

namespace platform::ado {

namespace {

const VARIANT& Dereferenced(const VARIANT& value)
{
    // Follows one level of VT_BYREF|VT_VARIANT; other by-reference types, or one with a null
    // pvarVal, reach BindParameter unchanged and fall to its default case.
    if (value.vt == (VT_BYREF | VT_VARIANT) && value.pvarVal)
        return *value.pvarVal;
    return value;
}

// Binds one parameter. Dates go in as the stored date text; booleans as -1 and 0.
void BindParameter(sqlite3_stmt* statement, int number, const VARIANT& parameter, const Database& database)
{
    const VARIANT& value = Dereferenced(parameter);
    int result = SQLITE_OK;
    switch (value.vt) {
    case VT_EMPTY:
    case VT_NULL:
        // Empty and Null both bind SQL NULL.
        result = sqlite3_bind_null(statement, number);
        break;
    case VT_I1:
        result = sqlite3_bind_int(statement, number, value.cVal);
        break;
    case VT_I2:
        result = sqlite3_bind_int(statement, number, value.iVal);
        break;
    case VT_I4:
    case VT_INT:
        result = sqlite3_bind_int(statement, number, value.lVal);
        break;
    case VT_I8:
        result = sqlite3_bind_int64(statement, number, value.llVal);
        break;
    case VT_UI1:
        result = sqlite3_bind_int(statement, number, value.bVal);
        break;
    case VT_UI2:
        result = sqlite3_bind_int(statement, number, value.uiVal);
        break;
    case VT_UI4:
    case VT_UINT:
        // Unsigned 32-bit values bind as 64-bit, because those above 2147483647 do not fit an int.
        result = sqlite3_bind_int64(statement, number, value.ulVal);
        break;
    case VT_UI8:
        // Values above the int64 maximum go in as doubles and lose exact digits; 2^64-1 binds as
        // about 1.8446744073709552e19.
        if (value.ullVal <= static_cast<ULONGLONG>(std::numeric_limits<sqlite3_int64>::max()))
            result = sqlite3_bind_int64(statement, number, static_cast<sqlite3_int64>(value.ullVal));
        else
            result = sqlite3_bind_double(statement, number, static_cast<double>(value.ullVal));
        break;
    case VT_R4:
        result = sqlite3_bind_double(statement, number, value.fltVal);
        break;
    case VT_R8:
        result = sqlite3_bind_double(statement, number, value.dblVal);
        break;
    case VT_BOOL:
        // Any non-zero VARIANT_BOOL binds as -1, the stored boolean form.
        result = sqlite3_bind_int(statement, number, value.boolVal ? -1 : 0);
        break;
    case VT_DATE: {
        const std::optional<std::string> stored = FormatStoredDate(value.date);
        if (!stored)
            throw _com_error(DB_E_CANTCONVERTVALUE,
                             "parameter " + std::to_string(number) + " is a date out of the years 100 to 9999");
        result = sqlite3_bind_text(statement, number, stored->data(), static_cast<int>(stored->size()),
                                   SQLITE_TRANSIENT);
        break;
    }
    case VT_BSTR:
        // The byte length comes from SysStringLen, so embedded null characters are kept; a null
        // BSTR has length 0 and binds as empty text.
        result = sqlite3_bind_text16(statement, number, value.bstrVal ? value.bstrVal : u"",
                                     static_cast<int>(SysStringLen(value.bstrVal) * sizeof(OLECHAR)),
                                     SQLITE_TRANSIENT);
        break;
    default:
        throw _com_error(DB_E_CANTCONVERTVALUE, "parameter " + std::to_string(number) + " has variant type " +
                                                    std::to_string(value.vt) + ", which the database does not store");
    }
    // A bind failure is reported through the Database, which throws.
    if (result != SQLITE_OK)
        database.ThrowError(result);
}

void BindParameters(sqlite3_stmt* statement, std::span<const CComVariant> parameters, const Database& database)
{
    const int expected = sqlite3_bind_parameter_count(statement);
    // The counts must match exactly; parameter i binds to position i+1.
    if (static_cast<std::size_t>(expected) != parameters.size())
        throw _com_error(DB_E_ERRORSINCOMMAND, "the statement takes " + std::to_string(expected) +
                                                   " parameters, but " + std::to_string(parameters.size()) +
                                                   " were given");
    for (std::size_t i = 0; i < parameters.size(); ++i)
        BindParameter(statement, static_cast<int>(i + 1), parameters[i], database);
}

class ConnectionImpl final : public RefCounted<_Connection> {
public:
    void PutProvider(LPCOLESTR Provider) override
    {
        if (m_database)
            ThrowAdoError(adErrObjectOpen, "Operation is not allowed when the connection is open.");
        // The provider is only a fallback for a connection string that names none, and it cannot
        // change while open.
        m_provider = Provider ? Provider : u"";
    }

    void Open(LPCOLESTR ConnectionString, LPCOLESTR, LPCOLESTR, LONG) override
    {
        if (m_database)
            ThrowAdoError(adErrObjectOpen, "Operation is not allowed when the connection is open.");
        const std::optional<ConnectionTarget> target =
            ParseConnectionString(ConnectionString ? ConnectionString : u"");
        if (!target)
            ThrowAdoError(adErrInvalidArgument, "The connection string names no database file.");
        // A provider named in the string overrides the one from PutProvider.
        const std::u16string& provider = target->provider.empty() ? m_provider : target->provider;
        if (!IsSupportedProvider(provider))
            ThrowAdoError(adErrProviderNotFound,
                          "Provider '" + platform::base::Utf16ToUtf8(provider) + "' cannot be found.");
        // ExistingFile mode, unlike the catalog's NewFile, so a missing file fails here. A fresh
        // connection has no open transaction, so the level starts at 0.
        m_database = std::make_unique<Database>(target->dataSource, Database::OpenMode::ExistingFile);
        m_level = 0;
    }

    void Close() override
    {
        RequireOpen();
        // Closing rolls back what is not committed.
        m_database.reset();
        // The reset above has rolled back every open level, so the count restarts.
        m_level = 0;
    }

    LONG GetState() override { return m_database ? adStateOpen : adStateClosed; }

    _RecordsetPtr Execute(LPCOLESTR CommandText, LONG* RecordsAffected, LONG Options) override
    {
        return Run(CommandText, {}, RecordsAffected, Options);
    }

    _RecordsetPtr Execute(LPCOLESTR CommandText, std::span<const CComVariant> Parameters,
                          LONG* RecordsAffected) override
    {
        // This overload always passes adCmdText, so it always returns a recordset.
        return Run(CommandText, Parameters, RecordsAffected, adCmdText);
    }

    LONG BeginTrans() override
    {
        Database& database = RequireOpen();
        // Checked first, so a transaction SQLite already ended restarts with BEGIN IMMEDIATE
        // instead of a savepoint under nothing: at level 2 with autocommit back on, the level
        // drops to 0 and the call returns 1.
        NoticeRolledBackTransaction();
        const LONG level = m_level + 1;
        RunTransactionStatement(database, m_level == 0 ? "BEGIN IMMEDIATE" : "SAVEPOINT " + SavepointName(level));
        // The level changes only after the statement succeeds, so a failed BEGIN leaves it as it
        // was.
        m_level = level;
        return level;
    }

    void CommitTrans() override
    {
        Database& database = RequireOpen();
        NoticeRolledBackTransaction();
        // Committing with no transaction is E_FAIL, while RollbackTrans with none returns quietly.
        if (m_level == 0)
            throw _com_error(E_FAIL, "No transaction is active.");
        RunTransactionStatement(database, m_level == 1 ? "COMMIT" : "RELEASE " + SavepointName(m_level));
        --m_level;
    }

    void RollbackTrans() override
    {
        Database& database = RequireOpen();
        NoticeRolledBackTransaction();
        if (m_level == 0)
            return;
        // An inner level rolls back to its savepoint and then releases it, so the savepoint is
        // gone and the next BeginTrans at that level can reuse its name.
        RunTransactionStatement(database, m_level == 1 ? "ROLLBACK"
                                                       : "ROLLBACK TO " + SavepointName(m_level) + "; RELEASE " +
                                                             SavepointName(m_level));
        --m_level;
    }

private:
    // Names depend only on the level: level 3 uses "jet_level_3".
    static std::string SavepointName(LONG level) { return "jet_level_" + std::to_string(level); }

    Database& RequireOpen()
    {
        if (!m_database)
            ThrowAdoError(adErrObjectClosed, "Operation is not allowed when the connection is closed.");
        return *m_database;
    }

    // SQLite ends a transaction by itself on some failures (a full disk, for
    // one); the level follows, so the next BeginTrans starts afresh.
    bool NoticeRolledBackTransaction()
    {
        // Requires an open database; sqlite3_get_autocommit is non-zero when no transaction is
        // open, which with m_level above 0 means SQLite ended it.
        if (m_level > 0 && sqlite3_get_autocommit(m_database->handle())) {
            m_level = 0;
            return true;
        }
        return false;
    }

    void RunTransactionStatement(Database& database, const std::string& sql)
    {
        try {
            database.ExecuteOwn(sql);
        } catch (const _com_error& error) {
            RethrowNotingTransaction(error);
        }
    }

    [[noreturn]] void RethrowNotingTransaction(const _com_error& error)
    {
        // Keeps the HRESULT and adds a note only when the failure ended the open transaction;
        // otherwise the error is rethrown unchanged.
        if (NoticeRolledBackTransaction())
            throw _com_error(error.Error(), error.Description() + " The open transaction was rolled back.");
        throw error;
    }

    _RecordsetPtr Run(LPCOLESTR CommandText, std::span<const CComVariant> Parameters, LONG* RecordsAffected,
                      LONG Options)
    {
        Database& database = RequireOpen();
        if (!CommandText)
            ThrowAdoError(adErrInvalidArgument, "no statement to run");
        try {
            sqlite3_stmt* statement = database.PrepareJet(CommandText);
            const StatementUse use(statement);
            BindParameters(statement, Parameters, database);
            // adExecuteNoRecords only decides whether a recordset object is returned; the
            // statement still runs in full.
            const bool returnsRecords = (Options & adExecuteNoRecords) == 0;
            // A statement with result columns has all its rows fetched before returning, and
            // RecordsAffected is -1 because no count applies.
            if (sqlite3_column_count(statement) > 0) {
                RecordsetData rows = FetchRows(statement, database);
                if (RecordsAffected)
                    *RecordsAffected = -1;
                return returnsRecords ? MakeObject<RecordsetImpl>(std::move(rows)).GetInterfacePtr() : nullptr;
            }
            for (int stepped = sqlite3_step(statement); stepped != SQLITE_DONE; stepped = sqlite3_step(statement))
                if (stepped != SQLITE_ROW)
                    database.ThrowError(stepped);
            if (RecordsAffected)
                *RecordsAffected = sqlite3_changes(database.handle());
            return returnsRecords ? MakeObject<RecordsetImpl>().GetInterfacePtr() : nullptr;
        } catch (const _com_error& error) {
            // A failure here may have ended an open transaction, so the level is checked before
            // rethrowing; this never returns.
            RethrowNotingTransaction(error);
        }
    }

    // Close destroys the Database by resetting this pointer.
    std::unique_ptr<Database> m_database;
    std::u16string m_provider;
    LONG m_level = 0;  // nesting of open transactions
};

} // namespace

HRESULT Factory<_Connection>::Create(_Connection** connection)
{
    // A null out-pointer gives E_POINTER; otherwise CallReportingErrors turns a thrown error into
    // an HRESULT, and the new connection starts closed.
    if (!connection)
        return E_POINTER;
    return CallReportingErrors([&] { *connection = MakeObject<ConnectionImpl>().Detach(); });
}

} // namespace platform::ado
