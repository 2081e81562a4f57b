/*
 * Builds the SQLite statements that make a table and its indexes. TableCreationSql checks the
 * definition and returns three statements in order: the CREATE TABLE, then an AFTER INSERT trigger
 * and an AFTER UPDATE trigger. Each trigger passes the row's new values and the comma-joined
 * column kinds to the SQL function jet_row_keeps. Only when that answers false does the trigger
 * rewrite the row, sending each column through jet_value or, for a counting column on insert,
 * filling in the next number. Every name is double-quoted, and any bad definition throws through
 * ThrowAdoError before any text is returned.
 */
#include "platform/ado/table_sql.h"

#include "platform/ado/column_rules.h"
#include "platform/ado/declared_type.h"
#include "platform/ado/errors.h"
#include "platform/base/text.h"


namespace platform::ado {

namespace {

// Doubles each embedded quote, which is SQL's escape, so with the default quote the text it's
// becomes 'it''s'.
std::string QuotedText(std::string_view text, char quote = '\'')
{
    std::string out(1, quote);
    for (char c : text) {
        if (c == quote)
            out.push_back(quote);
        out.push_back(c);
    }
    out.push_back(quote);
    return out;
}

// Identifiers are converted to UTF-8 and double-quoted, so a name a"b becomes "a""b" and can hold
// spaces or keywords.
std::string Quoted(std::u16string_view name) { return QuotedText(platform::base::Utf16ToUtf8(name), '"'); }

// A boolean returns early as NOT NULL DEFAULT 0, so its nullable flag is never looked at.
std::string ColumnSql(const ColumnDefinition& column)
{
    std::string sql = Quoted(column.name) + " " + DeclaredTypeOf({column.type, column.definedSize});
    if (column.type == adBoolean)
        return sql + " NOT NULL DEFAULT 0";  // Jet's booleans are never null
    // A counting column stays free of NOT NULL: an insert that leaves it out stores null first,
    // and the AFTER INSERT trigger fills it in; NOT NULL would refuse the row before the trigger
    // ran.
    if (!column.nullable && !column.autoIncrement)
        sql += " NOT NULL";
    if (column.type == adVarWChar || column.type == adWChar)
        sql += " COLLATE NOCASE";  // Jet compares text without regard to case
    return sql;
}

// Builds three lists in one pass over the columns: the kinds, the new values and the SET
// assignments.
std::string TriggerSql(const std::u16string& table, const std::vector<ColumnDefinition>& columns, bool onInsert)
{
    const std::string quotedTable = Quoted(table);
    std::string kinds;
    std::string values;
    std::string assignments;
    for (const ColumnDefinition& column : columns) {
        const std::string name = Quoted(column.name);
        // Only the insert trigger counts; on update a counting column goes through jet_value like
        // any other.
        const bool counts = column.autoIncrement && onInsert;
        const std::string kind = ColumnKindOf(column.type, column.definedSize, counts);
        // Kinds are joined with commas inside one quoted argument, while each value starts with ",
        // " so it follows that argument. Two columns A and B give jet_row_keeps('kA,kB', new."A",
        // new."B").
        kinds += (kinds.empty() ? "" : ",") + kind;
        values += ", new." + name;
        if (!assignments.empty())
            assignments += ", ";
        // Keeps a given value, otherwise takes the largest in the column plus one; max skips the
        // row's own null, so the first row gets coalesce(null, 0) + 1 = 1.
        if (counts)
            assignments += name + " = coalesce(" + name + ", (SELECT coalesce(max(" + name + "), 0) + 1 FROM " +
                           quotedTable + "))";
        else
            assignments += name + " = jet_value('" + kind + "', " + name + ", " +
                           QuotedText(platform::base::Utf16ToUtf8(table + u"." + column.name)) + ")";
    }
    // Putting the table's name in front of each trigger name gives every table its own pair.
    const std::string triggerName = Quoted(table + (onInsert ? u".jet_after_insert" : u".jet_after_update"));
    // The WHEN clause limits the UPDATE to rows that jet_row_keeps rejects; the WHERE on rowid
    // limits it to the one row just written.
    return "CREATE TRIGGER " + triggerName + (onInsert ? " AFTER INSERT ON " : " AFTER UPDATE ON ") + quotedTable +
           " WHEN NOT jet_row_keeps('" + kinds + "'" + values + ")\nBEGIN\nUPDATE " + quotedTable + " SET " +
           assignments + " WHERE rowid = new.rowid;\nEND";
}

} // namespace

// The triggers name the table, so the caller must run the three statements in the order returned.
std::vector<std::string> TableCreationSql(const std::u16string& table, const std::vector<ColumnDefinition>& columns)
{
    if (table.empty())
        ThrowAdoError(adErrInvalidArgument, "a table needs a name");
    if (columns.empty())
        ThrowAdoError(adErrInvalidArgument, "table " + platform::base::Utf16ToUtf8(table) + " has no columns");
    std::string create = "CREATE TABLE " + Quoted(table) + " (";
    for (const ColumnDefinition& column : columns) {
        if (column.name.empty())
            ThrowAdoError(adErrInvalidArgument, "a column needs a name");
        if (column.autoIncrement && column.type != adInteger)
            ThrowAdoError(adErrInvalidArgument, "only an integer column can count up by itself");
        // A comma goes before every column except the first, which is found by comparing addresses
        // with front().
        create += (&column == &columns.front() ? "" : ", ") + ColumnSql(column);
    }
    create += ")";
    return {create, TriggerSql(table, columns, true), TriggerSql(table, columns, false)};
}

// Column names are quoted here but not checked against the table.
std::string IndexCreationSql(const std::u16string& table, const IndexDefinition& index)
{
    if (index.name.empty())
        ThrowAdoError(adErrInvalidArgument, "an index needs a name");
    if (index.columns.empty())
        ThrowAdoError(adErrInvalidArgument, "index " + platform::base::Utf16ToUtf8(index.name) + " has no columns");
    // SQLite names indexes per database, Jet per table.
    std::string sql = std::string(index.unique ? "CREATE UNIQUE INDEX " : "CREATE INDEX ") +
                      Quoted(table + u"." + index.name) + " ON " + Quoted(table) + " (";
    for (const std::u16string& column : index.columns)
        sql += (&column == &index.columns.front() ? "" : ", ") + Quoted(column);
    return sql + ")";
}

} // namespace platform::ado
