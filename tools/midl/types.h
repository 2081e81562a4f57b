#pragma once
// What a declared type means to the code generator: its C++ spelling, how it
// crosses a process, and which VARIANT type stands for it in IDispatch::Invoke.

#include "tools/midl/model.h"

#include <memory>
#include <string>

namespace midl {

enum class TypeKind {
    Void,
    Scalar,     // integers, floating point, VARIANT_BOOL, DATE
    Enum,       // crosses as a 32-bit integer
    Bstr,
    Variant,
    Guid,       // GUID, IID, CLSID by value
    GuidRef,    // REFIID and friends: a GUID passed by const reference
    Interface,  // the named interface; pointers counts the '*' (1 for IFoo*)
    Struct,
    SafeArray,  // SAFEARRAY(T): pointers counts the '*' beyond the SAFEARRAY*
};

struct ResolvedType {
    TypeKind kind = TypeKind::Void;
    int pointers = 0;          // '*' beyond what the kind itself implies
    int scalarBytes = 0;       // width for Scalar
    bool scalarFloat = false;  // Scalar is float/double
    bool scalarSigned = false;
    std::uint16_t vt = 0;      // VARTYPE for Invoke (VT_EMPTY when not an automation type)
    std::string cppBase;       // C++ spelling of the base type (no pointers)
    std::string interfaceName; // Interface: the interface; IUnknown/IDispatch included
    const Struct* structure = nullptr;
    std::shared_ptr<ResolvedType> element;  // SafeArray element
};

class TypeResolver {
public:
    explicit TypeResolver(const File& file) : m_file(file) {}

    // Throws SyntaxError for an unknown name.
    ResolvedType Resolve(const TypeRef& type) const;
    // The C++ spelling of a declared type, keeping the file's own typedef names.
    std::string CppSpelling(const TypeRef& type) const;
    // Is the named interface IDispatch, a dispinterface, or derived from IDispatch?
    bool IsDispatchInterface(const std::string& name) const;

private:
    ResolvedType ResolveName(const std::string& name, const SourcePosition& position, int depth) const;

    const File& m_file;
};

// The C++ name for a base type written with C keywords ("unsigned long" -> ULONG).
std::string CppBaseName(const std::string& idlName);

} // namespace midl
