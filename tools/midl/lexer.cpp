/*
 * Turns interface-definition source text into tokens (identifiers, integer and float numbers,
 * string literals and punctuation), skipping whitespace, comments and column-1 preprocessor lines
 * while tracking line and column. Scan produces one token at a time, and Peek, PeekSecond and Next
 * feed callers through a look-ahead buffer of at most two tokens. RawUntilClosingParenthesis reads
 * unparsed text directly from the current offset, so it only works when that buffer is empty.
 * Every failure is thrown as a SyntaxError whose message starts with file:line:column.
 */
#include "tools/midl/lexer.h"

#include <cctype>
#include <cstdlib>

namespace midl {

namespace {

// Builds the message in the form "file:line:column: error: message", for example "a.idl:3:7:
// error: bad number '08'".
std::string Describe(const SourcePosition& position, const std::string& message)
{
    return position.file + ":" + std::to_string(position.line) + ":" + std::to_string(position.column) +
           ": error: " + message;
}

bool IsIdentifierStart(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
bool IsIdentifierPart(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// Encodes a code point as 1 to 4 UTF-8 bytes, with the range checks choosing the length. For
// example, 0xE9 gives 0xC0|(233>>6)=0xC3, then 0x80|(233&0x3F)=0xA9.
void AppendUtf8(std::string& out, std::uint32_t codePoint)
{
    if (codePoint < 0x80) {
        out += static_cast<char>(codePoint);
    } else if (codePoint < 0x800) {
        out += static_cast<char>(0xC0 | (codePoint >> 6));
        out += static_cast<char>(0x80 | (codePoint & 0x3F));
    } else if (codePoint < 0x10000) {
        out += static_cast<char>(0xE0 | (codePoint >> 12));
        out += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (codePoint & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (codePoint >> 18));
        out += static_cast<char>(0x80 | ((codePoint >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (codePoint & 0x3F));
    }
}

} // namespace

// Keeps the position alongside the formatted message so callers can read it without parsing the
// text.
SyntaxError::SyntaxError(const SourcePosition& position, const std::string& message)
    : std::runtime_error(Describe(position, message)), m_position(position)
{
}

Lexer::Lexer(std::string fileName, std::string source)
    : m_fileName(std::move(fileName)), m_source(std::move(source))
{
}

SourcePosition Lexer::Here() const { return SourcePosition{m_fileName, m_line, m_column}; }

// Reports where the next token starts: the buffered token's position if one has been peeked,
// otherwise the current scan offset.
SourcePosition Lexer::Position() const
{
    return m_buffered > 0 ? m_buffer[0].position : Here();
}

// Scans lazily, so slot 0 is only filled on first demand.
const Token& Lexer::Peek()
{
    if (m_buffered == 0)
        m_buffer[m_buffered++] = Scan();
    return m_buffer[0];
}

// Fills slot 0 first, so that slot 1 always holds the token after slot 0.
const Token& Lexer::PeekSecond()
{
    Peek();
    if (m_buffered == 1)
        m_buffer[m_buffered++] = Scan();
    return m_buffer[1];
}

// Shifts slot 1 down into slot 0. When only one token was buffered, the moved slot becomes unused
// because m_buffered drops to 0, and the next Peek overwrites it.
Token Lexer::Next()
{
    Peek();
    Token token = std::move(m_buffer[0]);
    m_buffer[0] = std::move(m_buffer[1]);
    --m_buffered;
    return token;
}

// Stops at end of input or at the first character that starts a token, leaving m_line and m_column
// on that character.
void Lexer::SkipSpaceAndComments()
{
    for (;;) {
        if (m_offset >= m_source.size())
            return;
        char c = m_source[m_offset];
        if (c == '\n') {
            ++m_offset;
            ++m_line;
            m_column = 1;
        } else if (std::isspace(static_cast<unsigned char>(c))) {
            ++m_offset;
            ++m_column;
        } else if (c == '/' && m_offset + 1 < m_source.size() && m_source[m_offset + 1] == '/') {
            // A line comment stops before its newline so that the newline branch still increments
            // the line count.
            while (m_offset < m_source.size() && m_source[m_offset] != '\n')
                ++m_offset;
        } else if (c == '/' && m_offset + 1 < m_source.size() && m_source[m_offset + 1] == '*') {
            SourcePosition start = Here();
            m_offset += 2;
            m_column += 2;
            for (;;) {
                if (m_offset + 1 >= m_source.size())
                    throw SyntaxError(start, "unterminated comment");
                if (m_source[m_offset] == '*' && m_source[m_offset + 1] == '/') {
                    m_offset += 2;
                    m_column += 2;
                    break;
                }
                if (m_source[m_offset] == '\n') {
                    ++m_line;
                    m_column = 1;
                } else {
                    ++m_column;
                }
                ++m_offset;
            }
        } else if (c == '#' && m_column == 1) {
            // Preprocessor lines (#include guards, #pragma) carry nothing the
            // generated code needs.
            while (m_offset < m_source.size() && m_source[m_offset] != '\n')
                ++m_offset;
        } else {
            return;
        }
    }
}

// At end of input the token keeps its default kind and only receives its position.
Token Lexer::Scan()
{
    SkipSpaceAndComments();
    Token token;
    token.position = Here();
    if (m_offset >= m_source.size())
        return token;

    auto advance = [&](std::size_t count) {
        m_offset += count;
        m_column += static_cast<int>(count);
    };

    char c = m_source[m_offset];
    if (IsIdentifierStart(c)) {
        std::size_t end = m_offset;
        while (end < m_source.size() && IsIdentifierPart(m_source[end]))
            ++end;
        token.kind = Token::Kind::Identifier;
        token.text = m_source.substr(m_offset, end - m_offset);
        advance(end - m_offset);
        return token;
    }
    // A number may start with a digit, or with a '.' followed by a digit, as in ".5".
    if (std::isdigit(static_cast<unsigned char>(c)) ||
        (c == '.' && m_offset + 1 < m_source.size() && std::isdigit(static_cast<unsigned char>(m_source[m_offset + 1])))) {
        std::size_t end = m_offset;
        bool isFloat = false;
        // Hex numbers ("0x1F") accept only hex digits and are never floats.
        if (c == '0' && end + 1 < m_source.size() && (m_source[end + 1] == 'x' || m_source[end + 1] == 'X')) {
            end += 2;
            while (end < m_source.size() && std::isxdigit(static_cast<unsigned char>(m_source[end])))
                ++end;
        } else {
            // A sign is part of the number only directly after e/E, so "1e-3" is one token while
            // "1-3" splits at the '-'.
            while (end < m_source.size() &&
                   (std::isdigit(static_cast<unsigned char>(m_source[end])) || m_source[end] == '.' ||
                    m_source[end] == 'e' || m_source[end] == 'E' ||
                    ((m_source[end] == '-' || m_source[end] == '+') &&
                     (m_source[end - 1] == 'e' || m_source[end - 1] == 'E')))) {
                if (m_source[end] == '.' || m_source[end] == 'e' || m_source[end] == 'E')
                    isFloat = true;
                ++end;
            }
        }
        std::string spelling = m_source.substr(m_offset, end - m_offset);
        // L/l/U/u suffixes are consumed but kept out of spelling, so "0x1Fu" has text "0x1F" and
        // value 31.
        while (end < m_source.size() && (m_source[end] == 'L' || m_source[end] == 'l' || m_source[end] == 'U' ||
                                         m_source[end] == 'u'))
            ++end;
        token.text = spelling;
        if (isFloat) {
            token.kind = Token::Kind::Float;
        } else {
            token.kind = Token::Kind::Integer;
            errno = 0;
            char* parseEnd = nullptr;
            // Base 0 makes strtoull read the prefix: "0x" is hex and a leading 0 is octal. So "08"
            // stops early at the '8', and the check below rejects it as a bad number.
            unsigned long long value = std::strtoull(spelling.c_str(), &parseEnd, 0);
            if (errno != 0 || parseEnd != spelling.c_str() + spelling.size())
                throw SyntaxError(token.position, "bad number '" + spelling + "'");
            token.integer = static_cast<std::int64_t>(value);
        }
        advance(end - m_offset);
        return token;
    }
    // An optional L prefix is consumed and otherwise ignored. Both stringValue and text receive
    // the decoded contents without quotes.
    if (c == '"' || (c == 'L' && m_offset + 1 < m_source.size() && m_source[m_offset + 1] == '"')) {
        if (c == 'L')
            advance(1);
        advance(1);
        std::string value;
        for (;;) {
            // A raw newline inside a literal counts as unterminated, so strings cannot span lines.
            if (m_offset >= m_source.size() || m_source[m_offset] == '\n')
                throw SyntaxError(token.position, "unterminated string");
            char ch = m_source[m_offset];
            if (ch == '"') {
                advance(1);
                break;
            }
            if (ch == '\\') {
                if (m_offset + 1 >= m_source.size())
                    throw SyntaxError(token.position, "unterminated string");
                char escaped = m_source[m_offset + 1];
                advance(2);
                switch (escaped) {
                case 'n': value += '\n'; break;
                case 'r': value += '\r'; break;
                case 't': value += '\t'; break;
                case '0': value += '\0'; break;
                case '\\': value += '\\'; break;
                case '"': value += '"'; break;
                case '\'': value += '\''; break;
                case 'x': {
                    std::uint32_t code = 0;
                    int digits = 0;
                    // Reads at most four hex digits, so "\x41" gives 'A', "\x00e9" gives the bytes
                    // C3 A9, and a fifth hex digit stays as literal text.
                    while (m_offset < m_source.size() && std::isxdigit(static_cast<unsigned char>(m_source[m_offset])) &&
                           digits < 4) {
                        char digit = static_cast<char>(std::tolower(static_cast<unsigned char>(m_source[m_offset])));
                        code = code * 16 + static_cast<std::uint32_t>(digit <= '9' ? digit - '0' : digit - 'a' + 10);
                        advance(1);
                        ++digits;
                    }
                    if (digits == 0)
                        throw SyntaxError(token.position, "bad \\x escape");
                    AppendUtf8(value, code);
                    break;
                }
                default:
                    throw SyntaxError(token.position, std::string("unknown escape \\") + escaped);
                }
                continue;
            }
            value += ch;
            advance(1);
        }
        token.kind = Token::Kind::String;
        token.stringValue = value;
        token.text = value;
        return token;
    }
    // Two-character punctuation is tried before single characters so that "::" is not split into
    // two ':' tokens.
    static const char* const twoCharacter[] = {"<<", ">>", "::"};
    for (const char* punctuation : twoCharacter) {
        // Near the end of the source, compare sees fewer than two characters, which can never
        // equal a two-character entry.
        if (m_source.compare(m_offset, 2, punctuation) == 0) {
            token.kind = Token::Kind::Punctuation;
            token.text.assign(punctuation, 2);
            advance(2);
            return token;
        }
    }
    static const std::string_view single = "[](){};,*=:<>-+|&~^/.";
    if (single.find(c) != std::string_view::npos) {
        token.kind = Token::Kind::Punctuation;
        token.text = std::string(1, c);
        advance(1);
        return token;
    }
    throw SyntaxError(token.position, std::string("unexpected character '") + c + "'");
}

// Returns the source text up to, but not including, the ')' that closes the current nesting level,
// with trailing whitespace trimmed. The offset is left on that ')', so the next Scan returns it as
// a token. For example, `a(b), ")"` followed by ')' yields `a(b), ")"`.
std::string Lexer::RawUntilClosingParenthesis()
{
    // Buffered tokens have already consumed source text, so reading raw text from m_offset would
    // skip them.
    if (m_buffered != 0)
        throw SyntaxError(Position(), "internal: raw text requested after look-ahead");
    SkipSpaceAndComments();
    std::size_t start = m_offset;
    int depth = 0;
    SourcePosition begin = Here();
    while (m_offset < m_source.size()) {
        char c = m_source[m_offset];
        if (c == '"') {
            // Parentheses inside a string literal do not count.
            ++m_offset;
            ++m_column;
            while (m_offset < m_source.size() && m_source[m_offset] != '"' && m_source[m_offset] != '\n') {
                // A backslash skips the next character, so an escaped quote does not end the
                // string.
                if (m_source[m_offset] == '\\' && m_offset + 1 < m_source.size()) {
                    ++m_offset;
                    ++m_column;
                }
                ++m_offset;
                ++m_column;
            }
            // On success the loop stands on the closing quote, and the shared increment below
            // steps past it.
            if (m_offset >= m_source.size() || m_source[m_offset] == '\n')
                throw SyntaxError(begin, "unterminated string");
        } else if (c == '(') {
            ++depth;
        } else if (c == ')') {
            // Only a ')' at depth 0 ends the text, so nested pairs like "f(g(x))" stay inside the
            // raw result.
            if (depth == 0)
                break;
            --depth;
        } else if (c == '\n') {
            // The raw text must fit on one line, and reaching a newline first is reported as a
            // missing ')'.
            throw SyntaxError(begin, "missing ')'");
        }
        ++m_offset;
        ++m_column;
    }
    if (m_offset >= m_source.size())
        throw SyntaxError(begin, "missing ')'");
    std::string raw = m_source.substr(start, m_offset - start);
    while (!raw.empty() && std::isspace(static_cast<unsigned char>(raw.back())))
        raw.pop_back();
    return raw;
}

} // namespace midl
