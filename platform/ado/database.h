#pragma once
// One SQLite connection to a database file, set up as the cache needs it:
// WAL journal and a busy timeout so that the decoder can write while the
// browser reads, full sync so that a commit survives the process, the date
// function the column triggers call, and a cache of prepared statements.

#include <sqlite3.h>

#include <filesystem>
#include <list>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

namespace platform::ado {

struct StatementFinalizer {
    void operator()(sqlite3_stmt* statement) const noexcept { sqlite3_finalize(statement); }
};
using StatementHandle = std::unique_ptr<sqlite3_stmt, StatementFinalizer>;

// Resets a statement when its use ends, so it holds no lock and no values.
class StatementUse {
public:
    explicit StatementUse(sqlite3_stmt* statement) noexcept : m_statement(statement) {}
    ~StatementUse()
    {
        sqlite3_reset(m_statement);
        sqlite3_clear_bindings(m_statement);
    }
    StatementUse(const StatementUse&) = delete;
    StatementUse& operator=(const StatementUse&) = delete;

private:
    sqlite3_stmt* m_statement;
};

class Database {
public:
    enum class OpenMode { ExistingFile, NewFile };

    // Throws _com_error: a missing file (or, for a new one, an existing file),
    // a folder, a file that is not a database.
    Database(const std::filesystem::path& file, OpenMode mode);
    ~Database();
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    sqlite3* handle() const noexcept { return m_handle; }

    // Rewrites a Jet SQL statement and prepares it, or finds it prepared
    // before. The statement stays valid until the next call.
    sqlite3_stmt* PrepareJet(std::u16string_view jetSql);

    // Runs statements of the layer's own, in SQLite's dialect.
    void ExecuteOwn(const std::string& sql);

    // The _com_error for a failed SQLite call, with SQLite's message.
    [[noreturn]] void ThrowError(int code) const;

private:
    struct CachedStatement {
        std::u16string jetSql;
        StatementHandle statement;
    };

    sqlite3* m_handle = nullptr;
    std::list<CachedStatement> m_cache;  // most recently used first
    std::unordered_map<std::u16string_view, std::list<CachedStatement>::iterator> m_cacheIndex;
};

} // namespace platform::ado
