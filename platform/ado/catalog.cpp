/*
 * Builds a new database file through ADOX-style objects: a catalog creates the file, tables
 * collect column and index definitions, and appending a table runs its SQL. A TableImpl shares one
 * TableState with its ColumnsImpl, its IndexesImpl and the ColumnImpl objects they hold, so once
 * MakeIn sets the state's database, each of them refuses further changes. The catalog's Create
 * must come before any table is appended, because TablesImpl::Append needs the Database it
 * attaches. An index keeps its own made flag, set once its SQL has run, either with its table or
 * on its own after the table exists.
 */
#include "platform/ado/adox.h"

#include "platform/ado/connection_string.h"
#include "platform/ado/database.h"
#include "platform/ado/errors.h"
#include "platform/ado/names.h"
#include "platform/ado/object.h"
#include "platform/ado/table_sql.h"
#include "platform/base/text.h"

#include <memory>
#include <vector>

namespace platform::ado {

namespace {

using namespace ADOX;

// Maps a null OLE string to an empty one, so callers test emptiness only; a null name then behaves
// exactly like "".
std::u16string TextOf(LPCOLESTR text) { return text ? std::u16string(text) : std::u16string(); }

// What a table's parts share: whether the table exists yet, and where.
struct TableState {
    std::u16string name;
    std::shared_ptr<Database> database;  // set once the table is made
};

// A null state passes, because the columns of an index have no table; only columns owned by a
// table are frozen, and only once that table's database is set.
void RequireNotMade(const std::shared_ptr<TableState>& table)
{
    if (table && table->database)
        ThrowAdoError(adErrObjectOpen, "table " + platform::base::Utf16ToUtf8(table->name) +
                                           " exists already; its columns cannot change");
}

// One column's definition, editable until its table is made; the columns of an index are held here
// too, but only their names are ever read.
class ColumnImpl final : public RefCounted<_Column> {
public:
    ColumnImpl(std::shared_ptr<TableState> table, ColumnDefinition definition)
        : m_table(std::move(table)), m_definition(std::move(definition))
    {
    }

    void PutAttributes(LONG Attributes) override
    {
        RequireNotMade(m_table);
        // Only the adColNullable bit is read, so adColFixed and any other bits are dropped, and
        // each call replaces the earlier setting instead of adding to it.
        m_definition.nullable = (Attributes & adColNullable) != 0;
    }
    void PutAutoIncrement(VARIANT_BOOL Value) override
    {
        RequireNotMade(m_table);
        // Any non-zero VARIANT_BOOL counts as true, not only VARIANT_TRUE.
        m_definition.autoIncrement = Value != VARIANT_FALSE;
    }

    const ColumnDefinition& Definition() const { return m_definition; }

private:
    std::shared_ptr<TableState> m_table;  // null for the columns of an index
    ColumnDefinition m_definition;
};

// The ordered column list of a table or an index; Definitions returns the columns in the order
// Append received them.
class ColumnsImpl final : public RefCounted<Columns> {
public:
    explicit ColumnsImpl(std::shared_ptr<TableState> table) : m_table(std::move(table)) {}

    void Append(LPCOLESTR Name, DataTypeEnum Type, LONG DefinedSize) override
    {
        RequireNotMade(m_table);
        const std::u16string name = TextOf(Name);
        // Null and empty names are refused alike, since TextOf has already turned null into "".
        if (name.empty())
            ThrowAdoError(adErrInvalidArgument, "a column needs a name");
        // Duplicates are found with NamesMatch, the same comparison GetItem uses, so a name
        // GetItem would resolve to an existing column is refused.
        if (Find(name))
            ThrowAdoError(adErrInvalidArgument, "column " + platform::base::Utf16ToUtf8(name) + " is there already");
        // A new column starts neither nullable nor auto-increment; DefinedSize is stored as given,
        // 0 included.
        m_columns.push_back(MakeObject<ColumnImpl>(m_table, ColumnDefinition{name, Type, DefinedSize, false, false}));
    }

    _ColumnPtr GetItem(LPCOLESTR Name) override
    {
        // The returned pointer refers to the held column, so setting attributes through it changes
        // this collection's definition.
        if (ColumnImpl* column = Find(TextOf(Name)))
            return column;
        ThrowAdoError(adErrItemNotFound,
                      "column " + platform::base::Utf16ToUtf8(TextOf(Name)) + " cannot be found in the collection");
    }

    LONG GetCount() override { return static_cast<LONG>(m_columns.size()); }

    // Copies the definitions in append order; the copy MakeIn takes is what the table is made
    // from.
    std::vector<ColumnDefinition> Definitions() const
    {
        std::vector<ColumnDefinition> definitions;
        for (const InterfacePtr<ColumnImpl>& column : m_columns)
            definitions.push_back(column->Definition());
        return definitions;
    }

private:
    // A linear scan that returns the first match, which is the only one, because Append refuses
    // duplicates.
    ColumnImpl* Find(std::u16string_view name) const
    {
        for (const InterfacePtr<ColumnImpl>& column : m_columns)
            if (NamesMatch(column->Definition().name, name))
                return column;
        return nullptr;
    }

    std::shared_ptr<TableState> m_table;
    std::vector<InterfacePtr<ColumnImpl>> m_columns;
};

class IndexImpl final : public RefCounted<_Index> {
public:
    // The index's columns get no table state, so appending their names never hits the table's made
    // check.
    IndexImpl() : m_columns(MakeObject<ColumnsImpl>(nullptr)) {}

    void PutName(LPCOLESTR Name) override
    {
        RequireNotMade();
        m_name = TextOf(Name);
    }
    void PutUnique(VARIANT_BOOL Unique) override
    {
        RequireNotMade();
        m_unique = Unique != VARIANT_FALSE;
    }
    void PutPrimaryKey(VARIANT_BOOL PrimaryKey) override
    {
        RequireNotMade();
        m_primaryKey = PrimaryKey != VARIANT_FALSE;
    }
    ColumnsPtr GetColumns() override { return m_columns.GetInterfacePtr(); }

    IndexDefinition Definition() const
    {
        // A primary key reaches the definition only as uniqueness, through m_unique ||
        // m_primaryKey; only the names of the index's columns are copied.
        IndexDefinition definition{m_name, {}, m_unique || m_primaryKey};
        for (const ColumnDefinition& column : m_columns->Definitions())
            definition.columns.push_back(column.name);
        return definition;
    }
    // Set only after the index's SQL has run: by IndexesImpl::Append on a table that exists, or by
    // IndexesImpl::MarkMade after MakeIn commits.
    void MarkMade() { m_made = true; }

private:
    void RequireNotMade() const
    {
        if (m_made)
            ThrowAdoError(adErrObjectOpen, "index " + platform::base::Utf16ToUtf8(m_name) + " exists already");
    }

    std::u16string m_name;
    bool m_unique = false;
    bool m_primaryKey = false;
    bool m_made = false;
    InterfacePtr<ColumnsImpl> m_columns;
};

// An _Index from another implementation has no Definition to read, so it is refused rather than
// used.
IndexImpl& OurIndex(_Index* index)
{
    auto* ours = dynamic_cast<IndexImpl*>(index);
    if (!ours)
        ThrowAdoError(adErrInvalidArgument, "the index was not made by this catalog");
    return *ours;
}

// All statements run in one transaction, so a table and its indexes are made together or not at
// all. On any exception the ROLLBACK result is ignored, so the error rethrown is the one that
// caused it.
void RunInTransaction(Database& database, const std::vector<std::string>& statements)
{
    database.ExecuteOwn("BEGIN IMMEDIATE");
    try {
        for (const std::string& statement : statements)
            database.ExecuteOwn(statement);
        database.ExecuteOwn("COMMIT");
    } catch (...) {
        sqlite3_exec(database.handle(), "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
}

// The indexes of one table; Append refuses the same object twice and a name that matches one
// already held.
class IndexesImpl final : public RefCounted<Indexes> {
public:
    explicit IndexesImpl(std::shared_ptr<TableState> table) : m_table(std::move(table)) {}

    void Append(_Index* Index) override
    {
        IndexImpl& index = OurIndex(Index);
        const IndexDefinition definition = index.Definition();
        for (const InterfacePtr<IndexImpl>& held : m_indexes)
            if (held.GetInterfacePtr() == &index || NamesMatch(held->Definition().name, definition.name))
                ThrowAdoError(adErrInvalidArgument,
                              "index " + platform::base::Utf16ToUtf8(definition.name) + " is there already");
        // On a table that exists, the index is made at once in its own transaction. A failed
        // CREATE throws before MarkMade and emplace_back, so the index stays unheld and editable.
        if (m_table->database) {
            RunInTransaction(*m_table->database, {IndexCreationSql(m_table->name, definition)});
            index.MarkMade();
        }
        // Before the table is made, the index is only held; MakeIn later runs CreationSql for it.
        m_indexes.emplace_back(&index);
    }

    LONG GetCount() override { return static_cast<LONG>(m_indexes.size()); }

    // Makes the indexes held before the table was made.
    std::vector<std::string> CreationSql() const
    {
        std::vector<std::string> statements;
        for (const InterfacePtr<IndexImpl>& index : m_indexes)
            statements.push_back(IndexCreationSql(m_table->name, index->Definition()));
        return statements;
    }
    // Called by MakeIn after its commit, so every held index then refuses edits.
    void MarkMade()
    {
        for (const InterfacePtr<IndexImpl>& index : m_indexes)
            index->MarkMade();
    }

private:
    std::shared_ptr<TableState> m_table;
    std::vector<InterfacePtr<IndexImpl>> m_indexes;
};

class TableImpl final : public RefCounted<_Table> {
public:
    // m_state is declared before m_columns and m_indexes, so it exists when they are given it;
    // reordering those members would hand them an empty pointer.
    TableImpl()
        : m_state(std::make_shared<TableState>()), m_columns(MakeObject<ColumnsImpl>(m_state)),
          m_indexes(MakeObject<IndexesImpl>(m_state))
    {
    }

    void PutName(LPCOLESTR Name) override
    {
        RequireNotMade(m_state);
        m_state->name = TextOf(Name);
    }
    ColumnsPtr GetColumns() override { return m_columns.GetInterfacePtr(); }
    IndexesPtr GetIndexes() override { return m_indexes.GetInterfacePtr(); }

    // RequireNotMade stops a second append of the same table. The database is stored only after
    // the transaction commits, so a failure leaves the table unmade and its definitions open to
    // change before another Append.
    void MakeIn(const std::shared_ptr<Database>& database)
    {
        RequireNotMade(m_state);
        // The table statements come first, so every index is created after the table it refers to.
        std::vector<std::string> statements = TableCreationSql(m_state->name, m_columns->Definitions());
        for (std::string& statement : m_indexes->CreationSql())
            statements.push_back(std::move(statement));
        RunInTransaction(*database, statements);
        m_state->database = database;
        m_indexes->MarkMade();
    }

private:
    std::shared_ptr<TableState> m_state;
    InterfacePtr<ColumnsImpl> m_columns;
    InterfacePtr<IndexesImpl> m_indexes;
};

// m_count counts only tables this object has appended successfully, since it rises after MakeIn
// returns; it does not query the file.
class TablesImpl final : public RefCounted<Tables> {
public:
    void Append(_Table* Table) override
    {
        auto* table = dynamic_cast<TableImpl*>(Table);
        if (!table)
            ThrowAdoError(adErrInvalidArgument, "the table was not made by this catalog");
        // Create must have attached a database first.
        if (!m_database)
            ThrowAdoError(adErrObjectClosed, "the catalog has no database; create one first");
        table->MakeIn(m_database);
        ++m_count;
    }
    LONG GetCount() override { return m_count; }

    void Attach(std::shared_ptr<Database> database) { m_database = std::move(database); }

private:
    std::shared_ptr<Database> m_database;
    LONG m_count = 0;
};

class CatalogImpl final : public RefCounted<_Catalog> {
public:
    CatalogImpl() : m_tables(MakeObject<TablesImpl>()) {}

    void Create(LPCOLESTR ConnectionString) override
    {
        // The text may be a full connection string or a bare path; either must yield a data
        // source.
        const std::optional<ConnectionTarget> target = ParseConnectionString(TextOf(ConnectionString));
        if (!target)
            ThrowAdoError(adErrInvalidArgument, "The connection string names no database file.");
        if (!IsSupportedProvider(target->provider))
            ThrowAdoError(adErrProviderNotFound,
                          "Provider '" + platform::base::Utf16ToUtf8(target->provider) + "' cannot be found.");
        // Opens in NewFile mode. Attach replaces the database from any earlier Create, so later
        // tables go to the newest file, while tables already made keep their own shared pointer to
        // the old one.
        m_tables->Attach(std::make_shared<Database>(target->dataSource, Database::OpenMode::NewFile));
    }

    TablesPtr GetTables() override { return m_tables.GetInterfacePtr(); }

private:
    InterfacePtr<TablesImpl> m_tables;
};

} // namespace

// A null out-pointer gives E_POINTER; otherwise CallReportingErrors turns a thrown error into an
// HRESULT, and Detach passes the new object's reference to the caller.
HRESULT Factory<ADOX::_Catalog>::Create(ADOX::_Catalog** catalog)
{
    if (!catalog)
        return E_POINTER;
    return CallReportingErrors([&] { *catalog = MakeObject<CatalogImpl>().Detach(); });
}

HRESULT Factory<ADOX::_Table>::Create(ADOX::_Table** table)
{
    if (!table)
        return E_POINTER;
    // A table from here starts unnamed and unmade; only Tables::Append makes it.
    return CallReportingErrors([&] { *table = MakeObject<TableImpl>().Detach(); });
}

HRESULT Factory<ADOX::_Index>::Create(ADOX::_Index** index)
{
    if (!index)
        return E_POINTER;
    return CallReportingErrors([&] { *index = MakeObject<IndexImpl>().Detach(); });
}

} // namespace platform::ado
