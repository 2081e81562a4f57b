/*
 * Wraps one SQLite connection for the ADO layer. The constructor checks the file against the open
 * mode, opens it and configures it before any statement runs, closing the handle again on any
 * failure. PrepareJet turns Jet SQL into SQLite SQL and keeps prepared statements in a
 * most-recently-used list of at most 32. A map indexes that list, and its string_view keys point
 * into the list entries' own strings. Failed SQLite calls go through ThrowError, which maps
 * SQLite's primary result code to an OLE DB HRESULT and keeps SQLite's message.
 */
#include "platform/ado/database.h"

#include "platform/ado/ado.h"
#include "platform/ado/column_rules.h"
#include "platform/ado/jet_sql.h"

#include <system_error>

namespace platform::ado {

namespace {

constexpr int BusyTimeoutMilliseconds = 5000;
constexpr std::size_t StatementCacheSize = 32;

// Only the low byte, the primary code, chooses the HRESULT; SQLITE_CONSTRAINT_UNIQUE (2067) masks
// to SQLITE_CONSTRAINT (19).
HRESULT ResultOfSqliteError(int extendedCode)
{
    switch (extendedCode & 0xFF) {
    case SQLITE_CONSTRAINT:
        return DB_E_INTEGRITYVIOLATION;
    case SQLITE_MISMATCH:
        // The column rules refuse a value of the wrong kind with this code.
        return DB_E_CANTCONVERTVALUE;
    case SQLITE_ERROR:
    case SQLITE_RANGE:
        return DB_E_ERRORSINCOMMAND;
    default:
        return E_FAIL;
    }
}

} // namespace

Database::Database(const std::filesystem::path& file, OpenMode mode)
{
    std::error_code error;
    // The error code is not checked; a path that cannot be examined gives a status for which
    // exists() is false.
    const std::filesystem::file_status status = std::filesystem::status(file, error);
    if (mode == OpenMode::ExistingFile && !std::filesystem::exists(status))
        throw _com_error(E_FAIL, "Could not find file '" + file.string() + "'.");
    if (mode == OpenMode::NewFile && std::filesystem::exists(status))
        throw _com_error(E_FAIL, "Database '" + file.string() + "' already exists.");
    // Checked for both modes, since an existing folder passes the ExistingFile test above.
    if (std::filesystem::is_directory(status))
        throw _com_error(E_FAIL, "'" + file.string() + "' is a folder, not a database file.");

    // SQLITE_OPEN_CREATE only for NewFile, so opening an existing file never creates one;
    // EXRESCODE makes calls return extended codes.
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_EXRESCODE |
                      (mode == OpenMode::NewFile ? SQLITE_OPEN_CREATE : 0);
    const int opened = sqlite3_open_v2(file.c_str(), &m_handle, flags, nullptr);
    if (opened != SQLITE_OK) {
        // A failed open may still leave a handle, whose message is read before it is closed.
        std::string message = m_handle ? sqlite3_errmsg(m_handle) : sqlite3_errstr(opened);
        sqlite3_close_v2(m_handle);
        m_handle = nullptr;
        throw _com_error(E_FAIL, "Cannot open '" + file.string() + "': " + message);
    }
    // A constructor that throws runs no destructor, so from here on every failure must close the
    // handle itself.
    try {
        sqlite3_busy_timeout(m_handle, BusyTimeoutMilliseconds);
        // A quoted name that names nothing is an error, never a string: a
        // [bracketed] name comes here in double quotes.
        sqlite3_db_config(m_handle, SQLITE_DBCONFIG_DQS_DML, 0, nullptr);
        sqlite3_db_config(m_handle, SQLITE_DBCONFIG_DQS_DDL, 0, nullptr);
        const int created = RegisterColumnRuleFunctions(m_handle);
        if (created != SQLITE_OK)
            ThrowError(created);
        // Also what tells a database from any other file.
        ExecuteOwn("PRAGMA journal_mode=WAL");
        ExecuteOwn("PRAGMA synchronous=FULL");
    } catch (...) {
        sqlite3_close_v2(m_handle);
        m_handle = nullptr;
        throw;
    }
}

Database::~Database()
{
    // The index's keys view strings in the list, so the index goes first; every cached statement
    // is finalized before the connection closes.
    m_cacheIndex.clear();
    m_cache.clear();
    sqlite3_close_v2(m_handle);
}

sqlite3_stmt* Database::PrepareJet(std::u16string_view jetSql)
{
    if (const auto found = m_cacheIndex.find(jetSql); found != m_cacheIndex.end()) {
        // splice keeps list iterators valid, so the map entry needs no update on a hit.
        m_cache.splice(m_cache.begin(), m_cache, found->second);
        return found->second->statement.get();
    }

    const std::u16string sqliteSql = RewriteJetSql(jetSql);
    sqlite3_stmt* prepared = nullptr;
    const void* tail = nullptr;
    // The length is in bytes, hence the sizeof(char16_t) factor.
    const int result = sqlite3_prepare16_v3(m_handle, sqliteSql.data(),
                                            static_cast<int>(sqliteSql.size() * sizeof(char16_t)),
                                            SQLITE_PREPARE_PERSISTENT, &prepared, &tail);
    StatementHandle statement(prepared);
    if (result != SQLITE_OK)
        ThrowError(result);
    // SQLITE_OK with no statement means the text held only blanks or comments.
    if (!statement)
        throw _com_error(DB_E_ERRORSINCOMMAND, "Invalid SQL statement: it is empty.");
    // The tail starts after the first statement; anything but blanks there would be a second
    // statement.
    const char16_t* rest = static_cast<const char16_t*>(tail);
    for (; rest < sqliteSql.data() + sqliteSql.size(); ++rest)
        if (!IsSqlBlank(*rest))
            throw _com_error(DB_E_ERRORSINCOMMAND, "Characters found after end of SQL statement.");

    // Evicts the least recently used entry, erasing its map key before the string it views is
    // destroyed.
    if (m_cache.size() >= StatementCacheSize) {
        m_cacheIndex.erase(m_cache.back().jetSql);
        m_cache.pop_back();
    }
    m_cache.push_front({std::u16string(jetSql), std::move(statement)});
    // The key views the list node's own string, which list nodes keep in place.
    m_cacheIndex.emplace(m_cache.front().jetSql, m_cache.begin());
    return m_cache.front().statement.get();
}

void Database::ExecuteOwn(const std::string& sql)
{
    char* message = nullptr;
    const int result = sqlite3_exec(m_handle, sql.c_str(), nullptr, nullptr, &message);
    sqlite3_free(message);
    if (result != SQLITE_OK)
        ThrowError(result);
}

void Database::ThrowError(int code) const
{
    // ResultOfSqliteError looks only at the low byte, so the HRESULT always follows the primary
    // code of `code`; the message still comes from the connection.
    const int extended = m_handle ? sqlite3_extended_errcode(m_handle) : code;
    std::string description = m_handle ? sqlite3_errmsg(m_handle) : sqlite3_errstr(code);
    throw _com_error(ResultOfSqliteError((extended & 0xFF) == (code & 0xFF) ? extended : code),
                     std::move(description));
}

} // namespace platform::ado
