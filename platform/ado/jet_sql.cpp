/*
 * Rewrites one Jet SQL statement into SQLite SQL in a single left-to-right pass, copying unchanged
 * text as it is. JetSqlRewriter first checks the leading keyword, then dispatches on each
 * character. Quoted strings, bracketed names, #date# literals, words, numbers and comment openers
 * each have a method that consumes the whole token and advances the shared position. Because of
 * that, a quote or bracket inside one token is never taken as the start of another. Output builds
 * up in m_out and is moved out at the end. A malformed token throws _com_error with
 * DB_E_ERRORSINCOMMAND, quoting the whole statement.
 */
#include "platform/ado/jet_sql.h"

#include "platform/ado/ado.h"
#include "platform/ado/jet_date.h"
#include "platform/base/text.h"

#include <array>

namespace platform::ado {

namespace {

[[noreturn]] void ThrowSyntaxError(const char* what, std::u16string_view statement)
{
    throw _com_error(DB_E_ERRORSINCOMMAND,
                     std::string(what) + " in SQL statement '" + platform::base::Utf16ToUtf8(statement) + "'");
}

bool IsWordStart(char16_t c)
{
    // Any character at or above 0x80 counts as a letter, so non-ASCII names are copied as words.
    return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || c == u'_' || c >= 0x80;
}

bool IsWordPart(char16_t c) { return IsWordStart(c) || (c >= u'0' && c <= u'9'); }

// The ascii side must already be lower case; only the word side is folded.
bool EqualsIgnoringCase(std::u16string_view word, std::string_view ascii)
{
    if (word.size() != ascii.size())
        return false;
    for (std::size_t i = 0; i < word.size(); ++i) {
        char16_t c = word[i];
        if (c >= u'A' && c <= u'Z')
            c = static_cast<char16_t>(c - u'A' + u'a');
        if (c != static_cast<char16_t>(ascii[i]))
            return false;
    }
    return true;
}

void AppendAscii(std::u16string& out, std::string_view ascii) { out.append(ascii.begin(), ascii.end()); }

class JetSqlRewriter {
public:
    // Reserves a little beyond the input, since a date literal like #3/7/2024# grows to
    // '2024/03/07 00:00:00'.
    explicit JetSqlRewriter(std::u16string_view statement) : m_in(statement) { m_out.reserve(statement.size() + 16); }

    std::u16string Rewrite()
    {
        RequireStatementKind();
        // Each branch advances the position by at least one character, so the loop always ends.
        while (m_position < m_in.size()) {
            const char16_t c = m_in[m_position];
            if (c == u'\'')
                CopySingleQuotedString();
            else if (c == u'"')
                ConvertDoubleQuotedString();
            else if (c == u'[')
                ConvertBracketedName();
            else if (c == u'#')
                ConvertDateLiteral();
            else if (c == u';')
                EndOfStatement();
            else if (IsWordStart(c))
                CopyWord();
            else if (c >= u'0' && c <= u'9')
                CopyNumber();
            else if ((c == u'-' && Next() == u'-') || (c == u'/' && Next() == u'*'))
                SplitCommentOpener(c);
            else
                m_out.push_back(m_in[m_position++]);
        }
        return std::move(m_out);
    }

private:
    char16_t Next() const { return m_position + 1 < m_in.size() ? m_in[m_position + 1] : u'\0'; }

    void RequireStatementKind()
    {
        std::size_t p = 0;
        // Blanks and opening parentheses are skipped, so "(SELECT ...)" passes.
        while (p < m_in.size() && (IsSqlBlank(m_in[p]) || m_in[p] == u'('))
            ++p;
        std::size_t end = p;
        while (end < m_in.size() && IsWordPart(m_in[end]))
            ++end;
        const std::u16string_view keyword = m_in.substr(p, end - p);
        static constexpr std::array<std::string_view, 7> kinds = {"select", "insert", "update", "delete",
                                                                  "create", "drop",   "alter"};
        // The whole word must match, so "selected" and an empty statement both throw.
        for (std::string_view kind : kinds)
            if (EqualsIgnoringCase(keyword, kind))
                return;
        ThrowSyntaxError("Invalid SQL statement; expected SELECT, INSERT, UPDATE, DELETE, CREATE, DROP or ALTER",
                         m_in);
    }

    // 'text' with '' standing for one quote, copied as it is.
    void CopySingleQuotedString()
    {
        // Copied verbatim, since SQLite doubles quotes the same way: 'it''s' stays one string.
        const std::size_t start = m_position++;
        for (;;) {
            if (m_position >= m_in.size())
                ThrowSyntaxError("Unterminated string", m_in);
            if (m_in[m_position] == u'\'') {
                if (Next() != u'\'')
                    break;
                ++m_position;
            }
            ++m_position;
        }
        ++m_position;
        m_out.append(m_in.substr(start, m_position - start));
    }

    // "text" with "" standing for one double quote, rewritten as 'text'.
    void ConvertDoubleQuotedString()
    {
        // "a""b's" becomes 'a"b''s': the doubled double quote collapses and the single quote is
        // doubled.
        ++m_position;
        m_out.push_back(u'\'');
        for (;;) {
            if (m_position >= m_in.size())
                ThrowSyntaxError("Unterminated string", m_in);
            const char16_t c = m_in[m_position++];
            if (c == u'"') {
                if (m_position >= m_in.size() || m_in[m_position] != u'"')
                    break;
                ++m_position;
            }
            if (c == u'\'')
                m_out.push_back(u'\'');
            m_out.push_back(c);
        }
        m_out.push_back(u'\'');
    }

    void ConvertBracketedName()
    {
        // The first ']' closes the name, with no escape. A '"' inside is doubled for SQLite's
        // quoted identifier, so [a"b] becomes "a""b".
        const std::size_t close = m_in.find(u']', m_position + 1);
        if (close == std::u16string_view::npos)
            ThrowSyntaxError("Unterminated bracketed name", m_in);
        const std::u16string_view name = m_in.substr(m_position + 1, close - m_position - 1);
        if (name.empty())
            ThrowSyntaxError("Empty bracketed name", m_in);
        m_out.push_back(u'"');
        for (char16_t c : name) {
            if (c == u'"')
                m_out.push_back(u'"');
            m_out.push_back(c);
        }
        m_out.push_back(u'"');
        m_position = close + 1;
    }

    void ConvertDateLiteral()
    {
        const std::size_t close = m_in.find(u'#', m_position + 1);
        if (close == std::u16string_view::npos)
            ThrowSyntaxError("Unterminated date literal", m_in);
        // Written as stored date text in single quotes, so it compares with stored dates as text:
        // #3/7/2024 9:05# becomes '2024/03/07 09:05:00'.
        const std::optional<DATE> date = ParseDateText(m_in.substr(m_position + 1, close - m_position - 1));
        const std::optional<std::string> stored = date ? FormatStoredDate(*date) : std::nullopt;
        if (!stored)
            ThrowSyntaxError("Syntax error in date", m_in);
        m_out.push_back(u'\'');
        AppendAscii(m_out, *stored);
        m_out.push_back(u'\'');
        m_position = close + 1;
    }

    // Only blanks and further semicolons may follow the end of the statement.
    void EndOfStatement()
    {
        for (std::size_t p = m_position; p < m_in.size(); ++p)
            if (!IsSqlBlank(m_in[p]) && m_in[p] != u';')
                ThrowSyntaxError("Characters found after end of SQL statement", m_in);
        // Blanks already written before the ';' are dropped, so "SELECT 1 ;" ends as "SELECT 1".
        while (!m_out.empty() && IsSqlBlank(m_out.back()))
            m_out.pop_back();
        m_position = m_in.size();
    }

    void CopyWord()
    {
        const std::size_t start = m_position;
        while (m_position < m_in.size() && IsWordPart(m_in[m_position]))
            ++m_position;
        const std::u16string_view word = m_in.substr(start, m_position - start);
        // Jet's boolean words become its values -1 and 0; only whole words match, so "trueValue"
        // is left alone.
        if (EqualsIgnoringCase(word, "true"))
            AppendAscii(m_out, "-1");
        else if (EqualsIgnoringCase(word, "false"))
            AppendAscii(m_out, "0");
        else
            m_out.append(word);
    }

    // Numbers go through whole, so that "1e5" or "0x1F" is never split into a word.
    void CopyNumber()
    {
        const std::size_t start = m_position;
        // The '.' is included so "1.5e3" goes through as one token.
        while (m_position < m_in.size() && (IsWordPart(m_in[m_position]) || m_in[m_position] == u'.'))
            ++m_position;
        m_out.append(m_in.substr(start, m_position - start));
    }

    void SplitCommentOpener(char16_t c)
    {
        m_out.push_back(c);
        m_out.push_back(u' ');
        ++m_position;
    }

    std::u16string_view m_in;
    std::size_t m_position = 0;
    std::u16string m_out;
};

} // namespace

std::u16string RewriteJetSql(std::u16string_view jetSql) { return JetSqlRewriter(jetSql).Rewrite(); }

// PrepareJet uses the same set when checking the text after a statement.
bool IsSqlBlank(char16_t c) { return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n' || c == u'\f' || c == u'\v'; }

} // namespace platform::ado
