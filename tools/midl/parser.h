#pragma once
// Reads an interface definition file (and the files it imports) into a
// midl::File. Errors are thrown as SyntaxError naming file, line and column.

#include "tools/midl/lexer.h"
#include "tools/midl/model.h"

#include <map>
#include <string>
#include <vector>

namespace midl {

class Parser {
public:
    explicit Parser(std::vector<std::string> includeDirectories = {});

    File ParseFile(const std::string& path);
    // Parses text as if it were the file named fileName (tests use this).
    File ParseText(const std::string& fileName, const std::string& text);

private:
    void ParseInto(File& file, const std::string& fileName, const std::string& text, bool imported);
    void ParseItems(File& file, Lexer& lexer, bool imported, bool insideLibrary);
    void ParseImport(File& file, Lexer& lexer, bool imported);
    void ParseLibrary(File& file, Lexer& lexer, Attributes attributes, bool imported);
    // An interface or a dispinterface.
    void ParseInterface(File& file, Lexer& lexer, Attributes attributes, bool imported);
    void ParseCoclass(File& file, Lexer& lexer, Attributes attributes, bool imported);
    void ParseTypedef(File& file, Lexer& lexer, bool imported);
    std::size_t ParseStructBody(File& file, Lexer& lexer, std::string tag, bool imported, SourcePosition position);
    std::size_t ParseEnumBody(File& file, Lexer& lexer, std::string tag, bool imported, SourcePosition position);
    Method ParseMethod(Lexer& lexer, Attributes attributes);
    Attributes ParseAttributes(Lexer& lexer);
    TypeRef ParseType(Lexer& lexer);
    std::int64_t ParseIntegerExpression(Lexer& lexer);
    std::int64_t ParseOr(Lexer& lexer);
    std::int64_t ParseShift(Lexer& lexer);
    std::int64_t ParseSum(Lexer& lexer);
    std::int64_t ParseUnary(Lexer& lexer);

    Token Expect(Lexer& lexer, const std::string& punctuationOrWord);
    std::string ExpectIdentifier(Lexer& lexer);
    void AddInterface(File& file, Interface definition);

    std::vector<std::string> m_includeDirectories;
    std::map<std::string, std::int64_t> m_constants;  // enumerators seen so far
    std::vector<std::string> m_importStack;
};

// Evaluates an attribute argument such as "1", "-1", "0x10" or an
// enumerator name; throws SyntaxError when it is not a constant.
Constant EvaluateConstant(const std::string& text, const std::map<std::string, std::int64_t>& constants,
                          const SourcePosition& position);
Uuid ParseUuidText(const std::string& text, const SourcePosition& position);
// The [uuid(...)] of a declaration, if it has one.
std::optional<Uuid> UuidOf(const Attributes& attributes);

} // namespace midl
