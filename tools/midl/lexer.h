#pragma once
// Splits an interface definition file into tokens on demand. The parser can
// also take raw text up to a closing parenthesis, which uuid(...) needs: a
// uuid is not a sequence of C tokens.

#include "tools/midl/model.h"

#include <stdexcept>
#include <string>
#include <string_view>

namespace midl {

class SyntaxError : public std::runtime_error {
public:
    SyntaxError(const SourcePosition& position, const std::string& message);
    const SourcePosition& Position() const { return m_position; }

private:
    SourcePosition m_position;
};

struct Token {
    enum class Kind { End, Identifier, Integer, Float, String, Punctuation } kind = Kind::End;
    std::string text;           // identifier, punctuation, literal spelling
    std::string stringValue;    // decoded string literal (UTF-8)
    std::int64_t integer = 0;
    SourcePosition position;

    bool Is(std::string_view punctuationOrWord) const
    {
        return (kind == Kind::Punctuation || kind == Kind::Identifier) && text == punctuationOrWord;
    }
};

class Lexer {
public:
    Lexer(std::string fileName, std::string source);

    const Token& Peek();
    const Token& PeekSecond();
    Token Next();
    // The text from the current position up to the next ')' at depth zero,
    // which is not consumed. Only valid when no token is buffered.
    std::string RawUntilClosingParenthesis();
    SourcePosition Position() const;

private:
    Token Scan();
    void SkipSpaceAndComments();
    SourcePosition Here() const;

    std::string m_fileName;
    std::string m_source;
    std::size_t m_offset = 0;
    int m_line = 1;
    int m_column = 1;
    Token m_buffer[2];
    int m_buffered = 0;
};

} // namespace midl
