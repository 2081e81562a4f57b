#pragma once
// The parsed form of an interface definition file: the subset of MIDL the
// system's type libraries are written in.

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace midl {

struct SourcePosition {
    std::string file;
    int line = 0;
    int column = 0;
};

struct Uuid {
    std::uint32_t data1 = 0;
    std::uint16_t data2 = 0;
    std::uint16_t data3 = 0;
    std::array<std::uint8_t, 8> data4{};
};

// A constant as it appears in [id()], [defaultvalue()] and enumerators.
struct Constant {
    enum class Kind { Integer, Float, String } kind = Kind::Integer;
    std::int64_t integer = 0;
    double floating = 0;
    std::string text;  // UTF-8 for strings; the literal spelling for floats
};

// One attribute in square brackets: a name and its raw arguments.
struct Attribute {
    std::string name;
    std::vector<std::string> arguments;  // each argument's source text, trimmed
    SourcePosition position;
};

struct Attributes {
    std::vector<Attribute> list;

    bool Has(const std::string& name) const;
    const Attribute* Find(const std::string& name) const;
};

// A type as written: a name (after "unsigned"/"struct" etc. are folded in)
// and how many '*' follow it. SAFEARRAY(T) is written with element set.
struct TypeRef {
    std::string name;
    int pointers = 0;
    bool isConst = false;
    std::shared_ptr<TypeRef> safeArrayElement;  // for SAFEARRAY(T)
    SourcePosition position;
};

struct Field {
    Attributes attributes;
    TypeRef type;
    std::string name;
    std::vector<std::int64_t> arrayDimensions;  // char Type[20] -> {20}
    SourcePosition position;
};

struct Struct {
    std::string name;  // the tag name, e.g. tagQVPACKET
    std::vector<std::string> typedefNames;
    std::vector<Field> fields;
    bool imported = false;
    SourcePosition position;
};

struct Enumerator {
    std::string name;
    std::int64_t value = 0;
};

struct Enum {
    std::string name;
    std::vector<std::string> typedefNames;
    std::vector<Enumerator> values;
    bool imported = false;
    SourcePosition position;
};

struct Typedef {
    std::string name;
    TypeRef type;
    bool imported = false;
    SourcePosition position;
};

struct Parameter {
    Attributes attributes;
    TypeRef type;
    std::string name;
    SourcePosition position;

    bool IsIn() const;     // [in], or no direction given
    bool IsOut() const;
    bool IsRetval() const;
};

enum class MemberKind { Method, PropertyGet, PropertyPut, PropertyPutRef };

struct Method {
    Attributes attributes;
    TypeRef returnType;
    std::string name;  // as declared; the C++ name adds get_/put_/putref_
    std::vector<Parameter> parameters;
    MemberKind kind = MemberKind::Method;
    std::optional<std::int64_t> dispid;
    SourcePosition position;

    std::string CppName() const;
};

struct Interface {
    std::string name;
    std::string base;  // empty for dispinterfaces and for IUnknown itself
    Attributes attributes;
    std::optional<Uuid> uuid;
    bool isDispinterface = false;
    bool isForward = false;   // "interface X;" with no body anywhere in this file
    bool imported = false;
    std::vector<Method> methods;
    SourcePosition position;

    bool IsDual() const { return attributes.Has("dual"); }
    bool IsLocal() const { return attributes.Has("local"); }
};

struct CoclassMember {
    std::string interfaceName;
    bool isDefault = false;
    bool isSource = false;
};

struct Coclass {
    std::string name;
    Attributes attributes;
    Uuid uuid;
    std::vector<CoclassMember> members;
    bool imported = false;
    SourcePosition position;
};

struct Library {
    std::string name;
    Uuid uuid;
    std::uint16_t versionMajor = 1;
    std::uint16_t versionMinor = 0;
    std::string helpString;
};

// The order in which declarations appear matters for the C++ header: a
// declaration may only use what precedes it.
struct Declaration {
    enum class Kind { CppQuote, Struct, Enum, Typedef, Interface, Coclass } kind;
    std::size_t index = 0;  // into the vector of its kind; for CppQuote into cppQuotes
};

struct File {
    std::string path;
    std::vector<std::string> imports;  // imported .idl files that are not built in
    std::vector<std::string> cppQuotes;
    std::vector<Struct> structs;
    std::vector<Enum> enums;
    std::vector<Typedef> typedefs;
    std::vector<Interface> interfaces;
    std::vector<Coclass> coclasses;
    std::optional<Library> library;
    std::vector<Declaration> order;

    const Interface* FindInterface(const std::string& name) const;
    const Struct* FindStruct(const std::string& name) const;
    const Enum* FindEnum(const std::string& name) const;
    const Typedef* FindTypedef(const std::string& name) const;
};

std::string FormatUuid(const Uuid& uuid);  // upper-case, without braces

} // namespace midl
