/*
 * Recursive-descent parser that turns MIDL text into a File model. It also defines the lookup
 * helpers declared in model.h. ParseText resets the shared state and calls ParseInto, which runs a
 * Lexer over the text and hands it to ParseItems. ParseItems dispatches on each keyword to the
 * typedef, struct, enum, interface, coclass, library and import parsers. ParseImport calls
 * ParseInto recursively with imported set, so every declaration from an imported file lands in the
 * same File, marked imported. Two members are shared across the whole run: m_constants collects
 * enumerator values for later integer expressions and id() arguments, and m_importStack tracks the
 * files being parsed for relative lookup and cycle detection.
 */
#include "tools/midl/parser.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

namespace midl {

namespace {

// Imports of the system headers declare what the code generator already
// knows (IUnknown, IDispatch, BSTR, VARIANT ...); they are accepted and skipped.
const std::set<std::string> kBuiltInImports = {
    "oaidl.idl", "ocidl.idl", "objidl.idl", "unknwn.idl", "wtypes.idl", "oleidl.idl", "servprov.idl",
};

// Attributes the generator either uses or may safely ignore. Anything else is
// most likely a typo and is reported.
const std::set<std::string> kKnownAttributes = {
    "uuid", "version", "helpstring", "helpcontext", "helpfile", "lcid", "object", "dual", "oleautomation",
    "hidden", "restricted", "nonextensible", "pointer_default", "local", "id", "propget", "propput",
    "propputref", "in", "out", "retval", "size_is", "length_is", "defaultvalue", "optional", "default",
    "source", "public", "v1_enum", "string", "unique", "ref", "ptr", "appobject", "control", "licensed",
    "noncreatable", "bindable", "requestedit", "displaybind", "defaultbind", "custom", "vararg",
    "defaultcollelem", "uidefault", "nonbrowsable", "immediatebind", "replaceable", "aggregatable",
    "predeclid", "switch_type", "switch_is", "case", "async_uuid", "call_as",
};

// Opens in binary mode so the bytes, including any CR LF pairs, reach the lexer unchanged. A file
// that cannot be opened becomes a runtime_error naming the path.
std::string ReadWholeFile(const std::string& path)
{
    std::ifstream stream(path, std::ios::binary);
    if (!stream)
        throw std::runtime_error(path + ": error: cannot open file");
    std::ostringstream text;
    text << stream.rdbuf();
    return text.str();
}

// Removes leading and trailing characters that std::isspace accepts. The lambda takes unsigned
// char so bytes above 127 are not passed to isspace as negative values.
std::string Trim(std::string text)
{
    auto notSpace = [](unsigned char c) { return !std::isspace(c); };
    text.erase(text.begin(), std::find_if(text.begin(), text.end(), notSpace));
    // base() of the reverse iterator points one past the last non-space character, so only the
    // trailing run is erased. All-space text ends up empty after the first erase.
    text.erase(std::find_if(text.rbegin(), text.rend(), notSpace).base(), text.end());
    return text;
}

// Splits raw attribute arguments at commas that lie outside parentheses and string literals, and
// trims each piece. For example, `"a,b", f(x, y), 3` yields three parts: `"a,b"`, `f(x, y)` and
// `3`.
std::vector<std::string> SplitTopLevelCommas(const std::string& raw)
{
    std::vector<std::string> parts;
    std::string current;
    int depth = 0;
    bool inString = false;
    for (std::size_t i = 0; i < raw.size(); ++i) {
        char c = raw[i];
        // Inside a string, a backslash copies the following character as well, so an escaped quote
        // does not end the string.
        if (inString) {
            current += c;
            if (c == '\\' && i + 1 < raw.size())
                current += raw[++i];
            else if (c == '"')
                inString = false;
            continue;
        }
        if (c == '"')
            inString = true;
        else if (c == '(')
            ++depth;
        else if (c == ')')
            --depth;
        if (c == ',' && depth == 0) {
            parts.push_back(Trim(current));
            current.clear();
            continue;
        }
        current += c;
    }
    // Empty or blank input yields no parts. Once a comma has been seen, the last piece is kept
    // even when blank, so "a," yields {"a", ""}.
    if (!Trim(current).empty() || !parts.empty())
        parts.push_back(Trim(current));
    return parts;
}

// Returns the value 0 to 15 of a hexadecimal digit in either case, or -1 for any other character.
int HexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

} // namespace

bool Attributes::Has(const std::string& name) const { return Find(name) != nullptr; }

// Returns nothing when there is no uuid attribute, which lets forward declarations go without one.
// A uuid attribute with zero or several arguments throws; its single argument goes through
// ParseUuidText.
std::optional<Uuid> UuidOf(const Attributes& attributes)
{
    const Attribute* uuid = attributes.Find("uuid");
    if (!uuid)
        return std::nullopt;
    if (uuid->arguments.size() != 1)
        throw SyntaxError(uuid->position, "uuid needs one value");
    return ParseUuidText(uuid->arguments[0], uuid->position);
}

// Linear search that returns the first attribute with this name, so a repeated attribute's later
// copies are never seen.
const Attribute* Attributes::Find(const std::string& name) const
{
    for (const Attribute& attribute : list)
        if (attribute.name == name)
            return &attribute;
    return nullptr;
}

// A parameter with no direction counts as input; [in, out] is both input and output. Only [out]
// without [in] makes IsIn false.
bool Parameter::IsIn() const { return attributes.Has("in") || !attributes.Has("out"); }
bool Parameter::IsOut() const { return attributes.Has("out"); }
bool Parameter::IsRetval() const { return attributes.Has("retval"); }

std::string Method::CppName() const
{
    switch (kind) {
    case MemberKind::PropertyGet: return "get_" + name;
    case MemberKind::PropertyPut: return "put_" + name;
    case MemberKind::PropertyPutRef: return "putref_" + name;
    case MemberKind::Method: break;
    }
    return name;
}

// Returns the first interface with this name. AddInterface keeps a single entry per name, so a
// forward declaration and its body share one entry.
const Interface* File::FindInterface(const std::string& name) const
{
    for (const Interface& candidate : interfaces)
        if (candidate.name == name)
            return &candidate;
    return nullptr;
}

namespace {

// A struct or enum by its tag or one of its typedef names.
template <class Declared>
const Declared* FindByNameOrAlias(const std::vector<Declared>& declarations, const std::string& name)
{
    // Matches the tag first and then each typedef alias, in declaration order. Pointer typedefs
    // are stored as Typedef entries, not as aliases, so they are not found here.
    for (const Declared& candidate : declarations) {
        if (candidate.name == name)
            return &candidate;
        for (const std::string& alias : candidate.typedefNames)
            if (alias == name)
                return &candidate;
    }
    return nullptr;
}

} // namespace

const Struct* File::FindStruct(const std::string& name) const { return FindByNameOrAlias(structs, name); }

const Enum* File::FindEnum(const std::string& name) const { return FindByNameOrAlias(enums, name); }

const Typedef* File::FindTypedef(const std::string& name) const
{
    for (const Typedef& candidate : typedefs)
        if (candidate.name == name)
            return &candidate;
    return nullptr;
}

// Writes the 8-4-4-4-12 upper-case hex form. That is 36 characters plus the terminator, which fits
// the 40-byte buffer. data4[0..1] form the fourth group and data4[2..7] the fifth.
std::string FormatUuid(const Uuid& uuid)
{
    char text[40];
    std::snprintf(text, sizeof text, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", uuid.data1, uuid.data2,
                  uuid.data3, uuid.data4[0], uuid.data4[1], uuid.data4[2], uuid.data4[3], uuid.data4[4],
                  uuid.data4[5], uuid.data4[6], uuid.data4[7]);
    return text;
}

Uuid ParseUuidText(const std::string& rawText, const SourcePosition& position)
{
    std::string text = Trim(rawText);
    // Accepts the uuid with or without surrounding double quotes, since attribute arguments keep
    // their raw source text.
    if (text.size() >= 2 && text.front() == '"' && text.back() == '"')
        text = text.substr(1, text.size() - 2);
    static const int groups[] = {8, 4, 4, 4, 12};
    std::vector<std::string> parts;
    std::string current;
    // Splits at every '-'. Exactly five groups of 8, 4, 4, 4 and 12 hex digits pass the checks
    // below; anything else throws.
    for (char c : text) {
        if (c == '-') {
            parts.push_back(current);
            current.clear();
        } else {
            current += c;
        }
    }
    parts.push_back(current);
    if (parts.size() != 5)
        throw SyntaxError(position, "bad uuid '" + rawText + "'");
    std::string digits;
    for (std::size_t i = 0; i < 5; ++i) {
        if (static_cast<int>(parts[i].size()) != groups[i])
            throw SyntaxError(position, "bad uuid '" + rawText + "'");
        for (char c : parts[i])
            if (HexValue(c) < 0)
                throw SyntaxError(position, "bad uuid '" + rawText + "'");
        digits += parts[i];
    }
    // Reads count hex digits of the 32-digit string starting at offset. At most 8 digits are read,
    // so the value always fits in 64 bits.
    auto hex = [&](std::size_t offset, std::size_t count) {
        std::uint64_t value = 0;
        for (std::size_t i = 0; i < count; ++i)
            value = value * 16 + static_cast<std::uint64_t>(HexValue(digits[offset + i]));
        return value;
    };
    Uuid uuid;
    // For example, "12345678-9ABC-DEF0-1122-334455667788" gives data1 0x12345678, data2 0x9ABC,
    // data3 0xDEF0 and data4 {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88}.
    uuid.data1 = static_cast<std::uint32_t>(hex(0, 8));
    uuid.data2 = static_cast<std::uint16_t>(hex(8, 4));
    uuid.data3 = static_cast<std::uint16_t>(hex(12, 4));
    for (std::size_t i = 0; i < 8; ++i)
        uuid.data4[i] = static_cast<std::uint8_t>(hex(16 + i * 2, 2));
    return uuid;
}

Parser::Parser(std::vector<std::string> includeDirectories) : m_includeDirectories(std::move(includeDirectories)) {}

File Parser::ParseFile(const std::string& path)
{
    return ParseText(path, ReadWholeFile(path));
}

File Parser::ParseText(const std::string& fileName, const std::string& text)
{
    File file;
    file.path = fileName;
    // Both members carry state from any earlier run. Stale enumerator names would otherwise trip
    // the "defined twice" check in ParseEnumBody.
    m_constants.clear();
    m_importStack.clear();
    ParseInto(file, fileName, text, false);
    // Runs after the whole file, imports included, because a forward declaration may be replaced
    // by a body later on. Interfaces still forward-only, and imported ones, are exempt.
    for (const Interface& candidate : file.interfaces)
        if (!candidate.isForward && !candidate.imported && !candidate.uuid)
            throw SyntaxError(candidate.position, "interface " + candidate.name + " has no uuid");
    return file;
}

void Parser::ParseInto(File& file, const std::string& fileName, const std::string& text, bool imported)
{
    // The top of this stack is the directory base for relative imports and the list checked for
    // import cycles. If parsing throws, the entry stays, and ParseText clears the stack on the
    // next run.
    m_importStack.push_back(fileName);
    Lexer lexer(fileName, text);
    ParseItems(file, lexer, imported, false);
    if (lexer.Peek().kind != Token::Kind::End)
        throw SyntaxError(lexer.Peek().position, "unexpected '" + lexer.Peek().text + "'");
    m_importStack.pop_back();
}

// Consumes and returns the next token only if it is this punctuation or word, and otherwise throws
// at that token's position. Token::Is also matches identifiers, which is how keywords are
// required.
Token Parser::Expect(Lexer& lexer, const std::string& punctuationOrWord)
{
    const Token& token = lexer.Peek();
    if (!token.Is(punctuationOrWord)) {
        std::string found = token.kind == Token::Kind::End ? "end of file" : "'" + token.text + "'";
        throw SyntaxError(token.position, "expected '" + punctuationOrWord + "', found " + found);
    }
    return lexer.Next();
}

// Token has no keyword kind, so any word is accepted here as a name, keywords included.
std::string Parser::ExpectIdentifier(Lexer& lexer)
{
    const Token& token = lexer.Peek();
    if (token.kind != Token::Kind::Identifier) {
        std::string found = token.kind == Token::Kind::End ? "end of file" : "'" + token.text + "'";
        throw SyntaxError(token.position, "expected a name, found " + found);
    }
    return lexer.Next().text;
}

// Loops over top-level items and returns at end of input. Inside a library it returns at the
// closing '}' and leaves it for ParseLibrary. Stray semicolons are skipped.
void Parser::ParseItems(File& file, Lexer& lexer, bool imported, bool insideLibrary)
{
    for (;;) {
        const Token& token = lexer.Peek();
        if (token.kind == Token::Kind::End)
            return;
        if (token.Is("}")) {
            if (insideLibrary)
                return;
            throw SyntaxError(token.position, "unexpected '}'");
        }
        if (token.Is(";")) {
            lexer.Next();
            continue;
        }
        if (token.Is("import")) {
            ParseImport(file, lexer, imported);
            continue;
        }
        // Accepted only inside a library and only for stdole2.tlb or stdole32.tlb. It adds nothing
        // to the File.
        if (token.Is("importlib")) {
            if (!insideLibrary)
                throw SyntaxError(token.position, "importlib outside a library");
            lexer.Next();
            Expect(lexer, "(");
            if (lexer.Peek().kind != Token::Kind::String)
                throw SyntaxError(lexer.Peek().position, "importlib needs a file name");
            std::string library = lexer.Next().stringValue;
            if (library != "stdole2.tlb" && library != "stdole32.tlb")
                throw SyntaxError(token.position, "only the standard library can be imported with importlib");
            Expect(lexer, ")");
            Expect(lexer, ";");
            continue;
        }
        // No ';' is required after the ')'; a following one is consumed by the semicolon branch on
        // the next turn. Quotes from imported files are dropped, and the main file's quotes keep
        // their place in order.
        if (token.Is("cpp_quote")) {
            lexer.Next();
            Expect(lexer, "(");
            if (lexer.Peek().kind != Token::Kind::String)
                throw SyntaxError(lexer.Peek().position, "cpp_quote needs a string");
            std::string text = lexer.Next().stringValue;
            Expect(lexer, ")");
            if (!imported) {
                file.cppQuotes.push_back(text);
                file.order.push_back({Declaration::Kind::CppQuote, file.cppQuotes.size() - 1});
            }
            continue;
        }
        if (token.Is("typedef")) {
            ParseTypedef(file, lexer, imported);
            continue;
        }
        // "struct X;" is a forward declaration and is skipped. With a body, the tag must be named
        // and a ';' must follow the closing brace.
        if (token.Is("struct") || token.Is("enum")) {
            bool isStruct = token.Is("struct");
            SourcePosition position = token.position;
            lexer.Next();
            std::string tag = ExpectIdentifier(lexer);
            if (lexer.Peek().Is(";")) {  // a forward declaration
                lexer.Next();
                continue;
            }
            if (isStruct)
                ParseStructBody(file, lexer, tag, imported, position);
            else
                ParseEnumBody(file, lexer, tag, imported, position);
            Expect(lexer, ";");
            continue;
        }
        // Attributes written before "typedef" are parsed and then dropped, because ParseTypedef
        // starts again at the keyword.
        Attributes attributes;
        if (token.Is("["))
            attributes = ParseAttributes(lexer);
        const Token& keyword = lexer.Peek();
        if (keyword.Is("interface") || keyword.Is("dispinterface")) {
            ParseInterface(file, lexer, std::move(attributes), imported);
        } else if (keyword.Is("coclass")) {
            ParseCoclass(file, lexer, std::move(attributes), imported);
        } else if (keyword.Is("library")) {
            if (insideLibrary)
                throw SyntaxError(keyword.position, "a library inside a library");
            ParseLibrary(file, lexer, std::move(attributes), imported);
        } else if (keyword.Is("typedef")) {
            ParseTypedef(file, lexer, imported);
        } else {
            std::string found = keyword.kind == Token::Kind::End ? "end of file" : "'" + keyword.text + "'";
            throw SyntaxError(keyword.position, "expected a declaration, found " + found);
        }
    }
}

void Parser::ParseImport(File& file, Lexer& lexer, bool imported)
{
    // Handles a comma-separated list of names. The system imports in kBuiltInImports are accepted
    // without opening any file.
    Token keyword = lexer.Next();
    for (;;) {
        if (lexer.Peek().kind != Token::Kind::String)
            throw SyntaxError(lexer.Peek().position, "import needs a file name");
        Token name = lexer.Next();
        std::string importName = name.stringValue;
        if (!kBuiltInImports.count(importName)) {
            std::filesystem::path found;
            std::vector<std::filesystem::path> candidates;
            // Candidates are tried in order: first next to the importing file, then each -I
            // directory as given. The first path that exists is used.
            candidates.push_back(std::filesystem::path(m_importStack.back()).parent_path() / importName);
            for (const std::string& directory : m_includeDirectories)
                candidates.push_back(std::filesystem::path(directory) / importName);
            for (const auto& candidate : candidates) {
                if (std::filesystem::exists(candidate)) {
                    found = candidate;
                    break;
                }
            }
            if (found.empty())
                throw SyntaxError(name.position, "cannot find imported file " + importName);
            // Compares the found path's string with the entries already being parsed. The main
            // file appears there under the name passed to ParseText.
            if (std::find(m_importStack.begin(), m_importStack.end(), found.string()) != m_importStack.end())
                throw SyntaxError(name.position, "import cycle through " + importName);
            // Only imports written in the main file are listed in file.imports. The imported
            // file's declarations and enumerator constants join this File, marked imported.
            if (!imported)
                file.imports.push_back(importName);
            ParseInto(file, found.string(), ReadWholeFile(found.string()), true);
        }
        if (lexer.Peek().Is(",")) {
            lexer.Next();
            continue;
        }
        break;
    }
    (void)keyword;
    Expect(lexer, ";");
}

// "[]" gives an empty list. Each name must be in kKnownAttributes, and parenthesized arguments are
// taken as raw text and split at top-level commas.
Attributes Parser::ParseAttributes(Lexer& lexer)
{
    Attributes attributes;
    Expect(lexer, "[");
    if (lexer.Peek().Is("]")) {
        lexer.Next();
        return attributes;
    }
    for (;;) {
        Attribute attribute;
        attribute.position = lexer.Peek().position;
        attribute.name = ExpectIdentifier(lexer);
        if (!kKnownAttributes.count(attribute.name))
            throw SyntaxError(attribute.position, "unknown attribute '" + attribute.name + "'");
        if (lexer.Peek().Is("(")) {
            lexer.Next();
            // Must come straight after Next: a Peek in between would buffer a token, and the raw
            // read is only valid with nothing buffered. The ')' is left for Expect.
            std::string raw = lexer.RawUntilClosingParenthesis();
            Expect(lexer, ")");
            // For example, size_is(cb, 2) gives {"cb", "2"}, and uuid(...) gives the whole uuid
            // text as one argument.
            attribute.arguments = SplitTopLevelCommas(raw);
        }
        attributes.list.push_back(std::move(attribute));
        if (lexer.Peek().Is(",")) {
            lexer.Next();
            continue;
        }
        Expect(lexer, "]");
        return attributes;
    }
}

// Folds multi-word C types into one name and counts the '*' that follow. A leading const sets
// isConst; a const after the name or between stars is skipped and not recorded.
TypeRef Parser::ParseType(Lexer& lexer)
{
    TypeRef type;
    type.position = lexer.Peek().position;
    if (lexer.Peek().Is("const")) {
        lexer.Next();
        type.isConst = true;
    }
    const Token& first = lexer.Peek();
    if (first.Is("unsigned") || first.Is("signed")) {
        std::string sign = lexer.Next().text;
        const Token& next = lexer.Peek();
        if (next.Is("long") || next.Is("int") || next.Is("short") || next.Is("char") || next.Is("hyper") ||
            next.Is("__int64") || next.Is("small")) {
            std::string base = lexer.Next().text;
            if (base == "short" || base == "long") {
                if (lexer.Peek().Is("int"))
                    lexer.Next();
            }
            // "unsigned long int" becomes "unsigned long", and "signed short" becomes "short". The
            // word "signed" is dropped.
            type.name = sign == "unsigned" ? "unsigned " + base : base;
        } else {
            // A bare "unsigned" or "signed" with no base type means int.
            type.name = sign == "unsigned" ? "unsigned int" : "int";
        }
    } else if (first.Is("struct") || first.Is("enum")) {
        lexer.Next();
        type.name = ExpectIdentifier(lexer);
    } else if (first.Is("SAFEARRAY")) {
        lexer.Next();
        Expect(lexer, "(");
        type.name = "SAFEARRAY";
        type.safeArrayElement = std::make_shared<TypeRef>(ParseType(lexer));
        Expect(lexer, ")");
    } else {
        type.name = ExpectIdentifier(lexer);
        if ((type.name == "short" || type.name == "long") && lexer.Peek().Is("int"))
            lexer.Next();
    }
    for (;;) {
        if (lexer.Peek().Is("*")) {
            lexer.Next();
            ++type.pointers;
        } else if (lexer.Peek().Is("const")) {
            lexer.Next();
        } else {
            break;
        }
    }
    return type;
}

// The grammar has three binary levels, each evaluated left to right: |, & and ^ together; then <<
// and >>; then +, - and * together. So "1 << 2 + 1" gives 1 << 3 = 8, and "1 + 2 * 3" gives (1 +
// 2) * 3 = 9.
std::int64_t Parser::ParseIntegerExpression(Lexer& lexer) { return ParseOr(lexer); }

std::int64_t Parser::ParseOr(Lexer& lexer)
{
    std::int64_t value = ParseShift(lexer);
    for (;;) {
        if (lexer.Peek().Is("|")) {
            lexer.Next();
            value |= ParseShift(lexer);
        } else if (lexer.Peek().Is("&")) {
            lexer.Next();
            value &= ParseShift(lexer);
        } else if (lexer.Peek().Is("^")) {
            lexer.Next();
            value ^= ParseShift(lexer);
        } else {
            return value;
        }
    }
}

std::int64_t Parser::ParseShift(Lexer& lexer)
{
    std::int64_t value = ParseSum(lexer);
    for (;;) {
        if (lexer.Peek().Is("<<")) {
            lexer.Next();
            std::int64_t amount = ParseSum(lexer);
            // Shift amounts must be 0 to 62. The left shift is done on the unsigned value, so 1 <<
            // 62 gives 4611686018427387904 without signed overflow.
            if (amount < 0 || amount > 62)
                throw SyntaxError(lexer.Position(), "shift out of range");
            value = static_cast<std::int64_t>(static_cast<std::uint64_t>(value) << amount);
        } else if (lexer.Peek().Is(">>")) {
            lexer.Next();
            std::int64_t amount = ParseSum(lexer);
            if (amount < 0 || amount > 62)
                throw SyntaxError(lexer.Position(), "shift out of range");
            value >>= amount;
        } else {
            return value;
        }
    }
}

std::int64_t Parser::ParseSum(Lexer& lexer)
{
    std::int64_t value = ParseUnary(lexer);
    for (;;) {
        if (lexer.Peek().Is("+")) {
            lexer.Next();
            value += ParseUnary(lexer);
        } else if (lexer.Peek().Is("-")) {
            lexer.Next();
            value -= ParseUnary(lexer);
        } else if (lexer.Peek().Is("*")) {
            lexer.Next();
            value *= ParseUnary(lexer);
        } else {
            return value;
        }
    }
}

// An identifier resolves only to an enumerator already in m_constants. A constant therefore has to
// be defined earlier in this file or in an import parsed before it.
std::int64_t Parser::ParseUnary(Lexer& lexer)
{
    const Token& token = lexer.Peek();
    if (token.Is("-")) {
        lexer.Next();
        return -ParseUnary(lexer);
    }
    if (token.Is("~")) {
        lexer.Next();
        return ~ParseUnary(lexer);
    }
    if (token.Is("(")) {
        lexer.Next();
        std::int64_t value = ParseOr(lexer);
        Expect(lexer, ")");
        return value;
    }
    if (token.kind == Token::Kind::Integer)
        return lexer.Next().integer;
    if (token.kind == Token::Kind::Identifier) {
        auto found = m_constants.find(token.text);
        if (found == m_constants.end())
            throw SyntaxError(token.position, "unknown constant '" + token.text + "'");
        lexer.Next();
        return found->second;
    }
    throw SyntaxError(token.position, "expected a constant");
}

// Parses one attribute argument: an optional leading minus, then a string, float or integer
// literal, or a known constant name. "-5" gives Integer -5, and "-1.5" gives Float -1.5 with text
// "-1.5". A minus before a string, or any token left after the literal (as in "1+2"), throws.
Constant EvaluateConstant(const std::string& text, const std::map<std::string, std::int64_t>& constants,
                          const SourcePosition& position)
{
    Lexer lexer(position.file, text);
    Constant constant;
    bool negative = false;
    if (lexer.Peek().Is("-")) {
        lexer.Next();
        negative = true;
    }
    Token token = lexer.Next();
    // text is set only for strings and floats, so an integer constant leaves it empty.
    if (token.kind == Token::Kind::String && !negative) {
        constant.kind = Constant::Kind::String;
        constant.text = token.stringValue;
    } else if (token.kind == Token::Kind::Float) {
        constant.kind = Constant::Kind::Float;
        constant.floating = std::stod(token.text) * (negative ? -1 : 1);
        constant.text = (negative ? "-" : "") + token.text;
    } else if (token.kind == Token::Kind::Integer) {
        constant.integer = negative ? -token.integer : token.integer;
    } else if (token.kind == Token::Kind::Identifier) {
        auto found = constants.find(token.text);
        if (found == constants.end())
            throw SyntaxError(position, "unknown constant '" + token.text + "'");
        constant.integer = negative ? -found->second : found->second;
    } else {
        throw SyntaxError(position, "expected a constant, found '" + text + "'");
    }
    if (lexer.Peek().kind != Token::Kind::End)
        throw SyntaxError(position, "expected a single constant, found '" + text + "'");
    return constant;
}

// Keeps one entry per interface name. A forward declaration of a known name is ignored, and a
// second body throws.
void Parser::AddInterface(File& file, Interface definition)
{
    for (std::size_t i = 0; i < file.interfaces.size(); ++i) {
        Interface& existing = file.interfaces[i];
        if (existing.name != definition.name)
            continue;
        if (definition.isForward)
            return;  // a reference to what is (or will be) defined
        if (!existing.isForward)
            throw SyntaxError(definition.position, "interface " + definition.name + " defined twice");
        // A body replaces an earlier forward entry in place, so the index stays valid. It enters
        // order only now, which places it where its body appears.
        existing = std::move(definition);
        file.order.push_back({Declaration::Kind::Interface, i});
        return;
    }
    // A forward-only entry is stored with isForward set but never enters order, so it takes no
    // place in the declaration sequence.
    bool forward = definition.isForward;
    file.interfaces.push_back(std::move(definition));
    if (!forward)
        file.order.push_back({Declaration::Kind::Interface, file.interfaces.size() - 1});
}

void Parser::ParseLibrary(File& file, Lexer& lexer, Attributes attributes, bool imported)
{
    SourcePosition position = Expect(lexer, "library").position;
    std::string name = ExpectIdentifier(lexer);
    Expect(lexer, "{");
    // Only the main file's library header is recorded; an imported library's contents are still
    // parsed below with the imported flag. A uuid with a single argument is required.
    if (!imported) {
        if (file.library)
            throw SyntaxError(position, "a second library in one file");
        Library library;
        library.name = name;
        const Attribute* uuid = attributes.Find("uuid");
        if (!uuid || uuid->arguments.size() != 1)
            throw SyntaxError(position, "library " + name + " has no uuid");
        library.uuid = ParseUuidText(uuid->arguments[0], uuid->position);
        if (const Attribute* version = attributes.Find("version")) {
            if (version->arguments.size() != 1)
                throw SyntaxError(version->position, "bad version");
            unsigned major = 0, minor = 0;
            // sscanf returns the number of fields it matched, so "2" alone passes and keeps minor
            // 0, giving version 2.0. Each part must fit 16 bits.
            if (std::sscanf(version->arguments[0].c_str(), "%u.%u", &major, &minor) < 1 || major > 0xFFFF ||
                minor > 0xFFFF)
                throw SyntaxError(version->position, "bad version '" + version->arguments[0] + "'");
            library.versionMajor = static_cast<std::uint16_t>(major);
            library.versionMinor = static_cast<std::uint16_t>(minor);
        }
        // A helpstring that is not a single string constant either throws in EvaluateConstant or,
        // for an integer, leaves the text empty.
        if (const Attribute* help = attributes.Find("helpstring"); help && help->arguments.size() == 1)
            library.helpString = EvaluateConstant(help->arguments[0], m_constants, help->position).text;
        file.library = library;
    }
    ParseItems(file, lexer, imported, true);
    Expect(lexer, "}");
    if (lexer.Peek().Is(";"))
        lexer.Next();
}

Method Parser::ParseMethod(Lexer& lexer, Attributes attributes)
{
    Method method;
    method.position = lexer.Peek().position;
    method.attributes = std::move(attributes);
    method.returnType = ParseType(lexer);
    method.name = ExpectIdentifier(lexer);
    // The first of propget, propput and propputref found, in that order, sets the kind, which
    // CppName turns into a get_, put_ or putref_ prefix.
    if (method.attributes.Has("propget"))
        method.kind = MemberKind::PropertyGet;
    else if (method.attributes.Has("propput"))
        method.kind = MemberKind::PropertyPut;
    else if (method.attributes.Has("propputref"))
        method.kind = MemberKind::PropertyPutRef;
    if (const Attribute* id = method.attributes.Find("id")) {
        if (id->arguments.size() != 1)
            throw SyntaxError(id->position, "id needs one value");
        // The id argument may name an enumerator, since EvaluateConstant looks names up in
        // m_constants; it must end up an integer.
        Constant value = EvaluateConstant(id->arguments[0], m_constants, id->position);
        if (value.kind != Constant::Kind::Integer)
            throw SyntaxError(id->position, "id needs an integer");
        method.dispid = value.integer;
    }
    Expect(lexer, "(");
    // PeekSecond tells "(void)", an empty list, from a parameter list that starts with a void*
    // parameter, such as "(void* p)".
    if (lexer.Peek().Is("void") && lexer.PeekSecond().Is(")"))
        lexer.Next();
    while (!lexer.Peek().Is(")")) {
        Parameter parameter;
        parameter.position = lexer.Peek().position;
        if (lexer.Peek().Is("["))
            parameter.attributes = ParseAttributes(lexer);
        parameter.type = ParseType(lexer);
        parameter.name = ExpectIdentifier(lexer);
        // Only an empty pair of brackets is accepted after a parameter name; "BYTE data[]" gets
        // one extra pointer.
        if (lexer.Peek().Is("[")) {  // "BYTE data[]" is a pointer
            lexer.Next();
            Expect(lexer, "]");
            ++parameter.type.pointers;
        }
        method.parameters.push_back(std::move(parameter));
        if (lexer.Peek().Is(","))
            lexer.Next();
        else
            break;
    }
    Expect(lexer, ")");
    Expect(lexer, ";");
    return method;
}

void Parser::ParseInterface(File& file, Lexer& lexer, Attributes attributes, bool imported)
{
    // Takes "interface" or "dispinterface", whichever ParseItems or ParseLibrary found.
    const Token keyword = lexer.Next();  // "interface" or "dispinterface"
    Interface definition;
    definition.isDispinterface = keyword.Is("dispinterface");
    definition.name = ExpectIdentifier(lexer);
    definition.position = keyword.position;
    definition.imported = imported;
    definition.attributes = std::move(attributes);
    // The uuid is parsed before the forward check, so a malformed uuid throws even on a forward
    // declaration.
    definition.uuid = UuidOf(definition.attributes);
    if (lexer.Peek().Is(";")) {
        lexer.Next();
        definition.isForward = true;
        AddInterface(file, std::move(definition));
        return;
    }
    // An interface body needs ": Base"; a dispinterface has no base and leaves base empty.
    if (!definition.isDispinterface) {
        Expect(lexer, ":");
        definition.base = ExpectIdentifier(lexer);
    }
    Expect(lexer, "{");
    if (definition.isDispinterface) {
        // A "properties:" section must be empty, that is, followed directly by "methods:". A
        // "methods:" label is optional.
        if (lexer.Peek().Is("properties")) {
            lexer.Next();
            Expect(lexer, ":");
            if (!lexer.Peek().Is("methods"))
                throw SyntaxError(lexer.Peek().position, "dispinterface properties are not supported; use methods");
        }
        if (lexer.Peek().Is("methods")) {
            lexer.Next();
            Expect(lexer, ":");
        }
    }
    while (!lexer.Peek().Is("}")) {
        Attributes methodAttributes;
        if (lexer.Peek().Is("["))
            methodAttributes = ParseAttributes(lexer);
        Method method = ParseMethod(lexer, std::move(methodAttributes));
        // A dispinterface member needs an id() because that value is its dispid.
        if (definition.isDispinterface && !method.dispid)
            throw SyntaxError(method.position, "dispinterface member " + method.name + " has no id");
        definition.methods.push_back(std::move(method));
    }
    Expect(lexer, "}");
    if (lexer.Peek().Is(";"))
        lexer.Next();
    AddInterface(file, std::move(definition));
}

void Parser::ParseCoclass(File& file, Lexer& lexer, Attributes attributes, bool imported)
{
    // The uuid is required. Members are recorded by name and the default and source flags only;
    // their other attributes are dropped. Names are not checked against the declared interfaces.
    SourcePosition position = Expect(lexer, "coclass").position;
    Coclass coclass;
    coclass.name = ExpectIdentifier(lexer);
    coclass.position = position;
    coclass.imported = imported;
    coclass.attributes = std::move(attributes);
    const Attribute* uuid = coclass.attributes.Find("uuid");
    if (!uuid || uuid->arguments.size() != 1)
        throw SyntaxError(position, "coclass " + coclass.name + " has no uuid");
    coclass.uuid = ParseUuidText(uuid->arguments[0], uuid->position);
    Expect(lexer, "{");
    while (!lexer.Peek().Is("}")) {
        Attributes memberAttributes;
        if (lexer.Peek().Is("["))
            memberAttributes = ParseAttributes(lexer);
        const Token& keyword = lexer.Peek();
        if (!keyword.Is("interface") && !keyword.Is("dispinterface"))
            throw SyntaxError(keyword.position, "expected interface or dispinterface in coclass");
        lexer.Next();
        CoclassMember member;
        member.interfaceName = ExpectIdentifier(lexer);
        member.isDefault = memberAttributes.Has("default");
        member.isSource = memberAttributes.Has("source");
        Expect(lexer, ";");
        coclass.members.push_back(std::move(member));
    }
    Expect(lexer, "}");
    if (lexer.Peek().Is(";"))
        lexer.Next();
    file.coclasses.push_back(std::move(coclass));
    file.order.push_back({Declaration::Kind::Coclass, file.coclasses.size() - 1});
}

// Returns the struct's index into file.structs so ParseTypedef can attach aliases. The order entry
// is added before any pointer typedefs, so the struct precedes them.
std::size_t Parser::ParseStructBody(File& file, Lexer& lexer, std::string tag, bool imported, SourcePosition position)
{
    Struct definition;
    definition.name = std::move(tag);
    definition.imported = imported;
    definition.position = position;
    Expect(lexer, "{");
    while (!lexer.Peek().Is("}")) {
        Field field;
        field.position = lexer.Peek().position;
        if (lexer.Peek().Is("["))
            field.attributes = ParseAttributes(lexer);
        field.type = ParseType(lexer);
        field.name = ExpectIdentifier(lexer);
        while (lexer.Peek().Is("[")) {
            lexer.Next();
            // Each dimension is an integer expression: "char name[4*8]" gives {32}. It must lie
            // between 1 and 1 << 20, which is 1048576.
            std::int64_t dimension = ParseIntegerExpression(lexer);
            if (dimension <= 0 || dimension > 1 << 20)
                throw SyntaxError(field.position, "bad array size");
            field.arrayDimensions.push_back(dimension);
            Expect(lexer, "]");
        }
        Expect(lexer, ";");
        definition.fields.push_back(std::move(field));
    }
    Expect(lexer, "}");
    // A struct with no fields throws.
    if (definition.fields.empty())
        throw SyntaxError(position, "struct " + definition.name + " has no fields");
    file.structs.push_back(std::move(definition));
    file.order.push_back({Declaration::Kind::Struct, file.structs.size() - 1});
    return file.structs.size() - 1;
}

std::size_t Parser::ParseEnumBody(File& file, Lexer& lexer, std::string tag, bool imported, SourcePosition position)
{
    Enum definition;
    definition.name = std::move(tag);
    definition.imported = imported;
    definition.position = position;
    Expect(lexer, "{");
    // Values follow C: each enumerator is the previous value plus one unless it is assigned. For
    // example, {A, B = 5, C} gives 0, 5 and 6.
    std::int64_t next = 0;
    while (!lexer.Peek().Is("}")) {
        // Enumerator attributes are parsed so their syntax is checked, then dropped.
        if (lexer.Peek().Is("["))
            ParseAttributes(lexer);  // helpstring of an enumerator
        Enumerator enumerator;
        SourcePosition enumeratorPosition = lexer.Peek().position;
        enumerator.name = ExpectIdentifier(lexer);
        if (lexer.Peek().Is("=")) {
            lexer.Next();
            next = ParseIntegerExpression(lexer);
        }
        // The range runs from INT32_MIN to UINT32_MAX, so both -1 and 0xFFFFFFFF are accepted. The
        // check applies to the value assigned, before the increment.
        if (next < INT32_MIN || next > UINT32_MAX)
            throw SyntaxError(enumeratorPosition, "enumerator " + enumerator.name + " does not fit 32 bits");
        enumerator.value = next++;
        // Every enumerator becomes a constant for the whole run, imported ones included. Reusing a
        // name anywhere, even in another enum, throws.
        if (m_constants.count(enumerator.name))
            throw SyntaxError(enumeratorPosition, "constant " + enumerator.name + " defined twice");
        m_constants[enumerator.name] = enumerator.value;
        definition.values.push_back(std::move(enumerator));
        // Without a comma the loop ends and '}' is expected. A comma directly before '}' is
        // accepted because the loop test runs first.
        if (lexer.Peek().Is(","))
            lexer.Next();
        else
            break;
    }
    Expect(lexer, "}");
    file.enums.push_back(std::move(definition));
    file.order.push_back({Declaration::Kind::Enum, file.enums.size() - 1});
    return file.enums.size() - 1;
}

// Handles three shapes. One is typedef struct or enum with an optional tag, a body and then
// aliases. Another is typedef struct or enum tag, stars and a name. The third is any other type
// followed by comma-separated names, each with its own stars.
void Parser::ParseTypedef(File& file, Lexer& lexer, bool imported)
{
    SourcePosition position = Expect(lexer, "typedef").position;
    if (lexer.Peek().Is("["))
        ParseAttributes(lexer);  // [public], [v1_enum], [uuid] carry nothing for C++
    const Token& keyword = lexer.Peek();
    bool isStruct = keyword.Is("struct");
    bool isEnum = keyword.Is("enum");
    // The keyword must be followed by '{' or a name. Otherwise ParseType takes the keyword and
    // reports the missing name.
    if ((isStruct || isEnum) &&
        (lexer.PeekSecond().Is("{") || lexer.PeekSecond().kind == Token::Kind::Identifier)) {
        lexer.Next();
        std::string tag;
        if (lexer.Peek().kind == Token::Kind::Identifier)
            tag = lexer.Next().text;
        if (lexer.Peek().Is("{")) {
            std::size_t index = isStruct ? ParseStructBody(file, lexer, tag, imported, position)
                                         : ParseEnumBody(file, lexer, tag, imported, position);
            bool first = true;
            for (;;) {
                int pointers = 0;
                while (lexer.Peek().Is("*")) {
                    lexer.Next();
                    ++pointers;
                }
                SourcePosition aliasPosition = lexer.Peek().position;
                std::string alias = ExpectIdentifier(lexer);
                std::string& definitionName = isStruct ? file.structs[index].name : file.enums[index].name;
                // The first plain alias names an untagged type. For example, "typedef struct { ...
                // } POINT, *PPOINT;" gives struct POINT and a Typedef PPOINT = POINT*. With
                // "typedef struct tagX { ... } X;", X joins typedefNames; an alias equal to the
                // tag is not added.
                if (pointers == 0) {
                    if (first && definitionName.empty())
                        definitionName = alias;
                    else if (alias != definitionName)
                        (isStruct ? file.structs[index].typedefNames : file.enums[index].typedefNames).push_back(alias);
                } else {
                    // A pointer alias needs a name to point to. "typedef struct { ... } *P;"
                    // throws because no plain alias came first.
                    if (definitionName.empty())
                        throw SyntaxError(aliasPosition, "a pointer typedef needs a named struct");
                    Typedef alias_;
                    alias_.name = alias;
                    alias_.type.name = definitionName;
                    alias_.type.pointers = pointers;
                    alias_.imported = imported;
                    alias_.position = aliasPosition;
                    file.typedefs.push_back(alias_);
                    file.order.push_back({Declaration::Kind::Typedef, file.typedefs.size() - 1});
                }
                first = false;
                if (lexer.Peek().Is(",")) {
                    lexer.Next();
                    continue;
                }
                break;
            }
            if (isStruct ? file.structs[index].name.empty() : file.enums[index].name.empty())
                throw SyntaxError(position, "an unnamed type");
            Expect(lexer, ";");
            return;
        }
        // "typedef struct tagX X;" names a struct declared elsewhere.
        TypeRef type;
        type.name = tag;
        type.position = position;
        while (lexer.Peek().Is("*")) {
            lexer.Next();
            ++type.pointers;
        }
        Typedef alias;
        alias.name = ExpectIdentifier(lexer);
        alias.type = type;
        alias.imported = imported;
        alias.position = position;
        Expect(lexer, ";");
        if (alias.name == tag)
            return;
        file.typedefs.push_back(alias);
        file.order.push_back({Declaration::Kind::Typedef, file.typedefs.size() - 1});
        return;
    }
    // Each name gets the base type plus its own stars. "typedef long A, *PA;" gives A = long and
    // PA = long*.
    TypeRef type = ParseType(lexer);
    for (;;) {
        int pointers = 0;
        while (lexer.Peek().Is("*")) {
            lexer.Next();
            ++pointers;
        }
        Typedef alias;
        alias.position = lexer.Peek().position;
        alias.name = ExpectIdentifier(lexer);
        alias.type = type;
        alias.type.pointers += pointers;
        alias.imported = imported;
        file.typedefs.push_back(alias);
        file.order.push_back({Declaration::Kind::Typedef, file.typedefs.size() - 1});
        if (lexer.Peek().Is(",")) {
            lexer.Next();
            continue;
        }
        break;
    }
    Expect(lexer, ";");
}

} // namespace midl
