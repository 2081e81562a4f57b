#include "platform/ado/table_sql.h"

#include "platform/ado/declared_type.h"
#include "platform/ado/errors.h"
#include "platform/base/text.h"

#include <optional>

namespace platform::ado {

namespace {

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

std::string Quoted(std::u16string_view name) { return QuotedText(platform::base::Utf16ToUtf8(name), '"'); }

// What one column's rule is made of, for a value x that is not null.
struct ColumnRule {
    std::string keepsForm;  // true when x may stay as it is
    std::string corrected;  // the value to store instead, null when there is none
    const char* kind;       // for the refusal
};

std::string Replace(std::string text, const std::string& value)
{
    for (std::size_t at = text.find("{x}"); at != std::string::npos; at = text.find("{x}", at + value.size()))
        text.replace(at, 3, value);
    return text;
}

std::optional<ColumnRule> RuleOf(const ColumnDefinition& column)
{
    switch (column.type) {
    case adInteger:
        return ColumnRule{"typeof({x}) = 'integer' AND {x} BETWEEN -2147483648 AND 2147483647",
                          "CASE WHEN typeof({x}) = 'integer' AND {x} BETWEEN -2147483648 AND 2147483647 THEN {x} "
                          "WHEN typeof({x}) = 'real' AND {x} > -2147483648.5 AND {x} < 2147483647.5 "
                          "THEN CAST(round({x}) AS INTEGER) END",
                          "a 32-bit integer"};
    case adDouble:
        return ColumnRule{"typeof({x}) IN ('integer', 'real')",
                          "CASE WHEN typeof({x}) IN ('integer', 'real') THEN {x} END", "a number"};
    case adBoolean:
        return ColumnRule{"typeof({x}) = 'integer' AND {x} IN (0, -1)",
                          "CASE WHEN typeof({x}) IN ('integer', 'real') THEN -({x} <> 0) "
                          "WHEN lower(trim({x})) IN ('true', 'yes', 'on') THEN -1 "
                          "WHEN lower(trim({x})) IN ('false', 'no', 'off') THEN 0 END",
                          "true or false"};
    case adDate:
        return ColumnRule{"{x} IS jet_date({x})", "jet_date({x})", "a date"};
    case adVarWChar:
    case adWChar: {
        const std::string size = std::to_string(column.definedSize == 0 ? MaximumTextSize : column.definedSize);
        return ColumnRule{"length({x}) <= " + size, "substr({x}, 1, " + size + ")", nullptr};
    }
    default:
        return std::nullopt;
    }
}

std::string ColumnSql(const ColumnDefinition& column)
{
    std::string sql = Quoted(column.name) + " " + DeclaredTypeOf({column.type, column.definedSize});
    if (column.type == adBoolean)
        return sql + " NOT NULL DEFAULT 0";  // Jet's booleans are never null
    if (!column.nullable && !column.autoIncrement)
        sql += " NOT NULL";
    if (column.type == adVarWChar || column.type == adWChar)
        sql += " COLLATE NOCASE";  // Jet compares text without regard to case
    return sql;
}

std::string TriggerSql(const std::u16string& table, const std::vector<ColumnDefinition>& columns, bool onInsert)
{
    const std::string quotedTable = Quoted(table);
    std::string when;
    std::string refusals;
    std::string assignments;
    for (const ColumnDefinition& column : columns) {
        const std::string name = Quoted(column.name);
        const std::string newValue = "new." + name;
        auto orWhen = [&](const std::string& condition) { when += (when.empty() ? "" : " OR ") + condition; };
        if (const std::optional<ColumnRule> rule = RuleOf(column)) {
            orWhen("(" + newValue + " IS NOT NULL AND NOT (" + Replace(rule->keepsForm, newValue) + "))");
            if (rule->kind) {
                const std::string message = "Data type mismatch: " + platform::base::Utf16ToUtf8(table) + "." +
                                            platform::base::Utf16ToUtf8(column.name) + " takes " + rule->kind + ".";
                refusals += "SELECT RAISE(ABORT, " + QuotedText(message) + ") WHERE " + newValue +
                            " IS NOT NULL AND (" + Replace(rule->corrected, newValue) + ") IS NULL;\n";
            }
            assignments += (assignments.empty() ? "" : ", ") + name + " = " + Replace(rule->corrected, name);
        }
        if (column.autoIncrement && onInsert) {
            orWhen(newValue + " IS NULL");
            assignments += (assignments.empty() ? "" : ", ") + name + " = coalesce(" + name +
                           ", (SELECT coalesce(max(" + name + "), 0) + 1 FROM " + quotedTable + "))";
        }
    }
    const std::string triggerName = Quoted(table + (onInsert ? u".jet_after_insert" : u".jet_after_update"));
    return "CREATE TRIGGER " + triggerName + (onInsert ? " AFTER INSERT ON " : " AFTER UPDATE ON ") + quotedTable +
           " WHEN " + when + "\nBEGIN\n" + refusals + "UPDATE " + quotedTable + " SET " + assignments +
           " WHERE rowid = new.rowid;\nEND";
}

} // namespace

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
        create += (&column == &columns.front() ? "" : ", ") + ColumnSql(column);
    }
    create += ")";
    return {create, TriggerSql(table, columns, true), TriggerSql(table, columns, false)};
}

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
