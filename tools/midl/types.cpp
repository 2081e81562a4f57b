/*
 * Turns MIDL type names into resolved descriptions: kind, scalar size and signedness, OLE
 * Automation VARTYPE and C++ base spelling. A fixed table of built-in names is consulted first,
 * and only then the parsed File's typedefs, structs, enums and interfaces, in that order. Resolve
 * adds the pointer levels of a TypeRef and handles SAFEARRAY element types, while CppSpelling
 * builds C++ text from the TypeRef's own name without resolving aliases. Interface VARTYPEs depend
 * on walking the base chain of interfaces defined in the same File.
 */
#include "tools/midl/types.h"

#include "tools/midl/lexer.h"

#include <map>

namespace midl {

namespace {

// VARTYPE values, as the OLE Automation vocabulary numbers them.
constexpr std::uint16_t kVtI2 = 2, kVtI4 = 3, kVtR4 = 4, kVtR8 = 5, kVtDate = 7, kVtBstr = 8,
                        kVtDispatch = 9, kVtError = 10, kVtBool = 11, kVtVariant = 12, kVtUnknown = 13,
                        kVtI1 = 16, kVtUi1 = 17, kVtUi2 = 18, kVtUi4 = 19, kVtI8 = 20, kVtUi8 = 21,
                        kVtInt = 22, kVtUint = 23, kVtArray = 0x2000;

// bytes is zero for non-scalar kinds, and vt is zero where the type has no VARTYPE (void and the
// GUID kinds); Resolve relies on that zero to reject such types as SAFEARRAY elements.
struct BuiltIn {
    TypeKind kind;
    int bytes;
    bool isFloat;
    bool isSigned;
    std::uint16_t vt;
    const char* cpp;
};

// Built once on first use and shared afterwards. Multi-word keys such as "unsigned long" match
// only a name spelled with exactly one space between words. Several IDL names share a C++
// spelling, for example "boolean", "byte" and "UCHAR" all become BYTE.
const std::map<std::string, BuiltIn>& BuiltIns()
{
    static const std::map<std::string, BuiltIn> table = {
        {"void", {TypeKind::Void, 0, false, false, 0, "void"}},
        {"long", {TypeKind::Scalar, 4, false, true, kVtI4, "LONG"}},
        {"unsigned long", {TypeKind::Scalar, 4, false, false, kVtUi4, "ULONG"}},
        {"int", {TypeKind::Scalar, 4, false, true, kVtInt, "INT"}},
        {"unsigned int", {TypeKind::Scalar, 4, false, false, kVtUint, "UINT"}},
        {"short", {TypeKind::Scalar, 2, false, true, kVtI2, "SHORT"}},
        {"unsigned short", {TypeKind::Scalar, 2, false, false, kVtUi2, "USHORT"}},
        {"char", {TypeKind::Scalar, 1, false, true, kVtI1, "CHAR"}},
        {"unsigned char", {TypeKind::Scalar, 1, false, false, kVtUi1, "BYTE"}},
        {"small", {TypeKind::Scalar, 1, false, true, kVtI1, "CHAR"}},
        {"unsigned small", {TypeKind::Scalar, 1, false, false, kVtUi1, "BYTE"}},
        {"byte", {TypeKind::Scalar, 1, false, false, kVtUi1, "BYTE"}},
        {"boolean", {TypeKind::Scalar, 1, false, false, kVtUi1, "BYTE"}},
        {"hyper", {TypeKind::Scalar, 8, false, true, kVtI8, "LONGLONG"}},
        {"__int64", {TypeKind::Scalar, 8, false, true, kVtI8, "LONGLONG"}},
        {"unsigned hyper", {TypeKind::Scalar, 8, false, false, kVtUi8, "ULONGLONG"}},
        {"unsigned __int64", {TypeKind::Scalar, 8, false, false, kVtUi8, "ULONGLONG"}},
        {"double", {TypeKind::Scalar, 8, true, true, kVtR8, "double"}},
        {"float", {TypeKind::Scalar, 4, true, true, kVtR4, "float"}},
        {"wchar_t", {TypeKind::Scalar, 2, false, false, kVtUi2, "WCHAR"}},
        {"BYTE", {TypeKind::Scalar, 1, false, false, kVtUi1, "BYTE"}},
        {"UCHAR", {TypeKind::Scalar, 1, false, false, kVtUi1, "BYTE"}},
        {"CHAR", {TypeKind::Scalar, 1, false, true, kVtI1, "CHAR"}},
        {"WORD", {TypeKind::Scalar, 2, false, false, kVtUi2, "WORD"}},
        {"USHORT", {TypeKind::Scalar, 2, false, false, kVtUi2, "USHORT"}},
        {"SHORT", {TypeKind::Scalar, 2, false, true, kVtI2, "SHORT"}},
        {"WCHAR", {TypeKind::Scalar, 2, false, false, kVtUi2, "WCHAR"}},
        {"OLECHAR", {TypeKind::Scalar, 2, false, false, kVtUi2, "OLECHAR"}},
        {"DWORD", {TypeKind::Scalar, 4, false, false, kVtUi4, "DWORD"}},
        {"ULONG", {TypeKind::Scalar, 4, false, false, kVtUi4, "ULONG"}},
        {"UINT", {TypeKind::Scalar, 4, false, false, kVtUint, "UINT"}},
        {"LONG", {TypeKind::Scalar, 4, false, true, kVtI4, "LONG"}},
        {"INT", {TypeKind::Scalar, 4, false, true, kVtInt, "INT"}},
        {"BOOL", {TypeKind::Scalar, 4, false, true, kVtI4, "BOOL"}},
        {"HRESULT", {TypeKind::Scalar, 4, false, true, kVtI4, "HRESULT"}},
        {"SCODE", {TypeKind::Scalar, 4, false, true, kVtError, "SCODE"}},
        {"LCID", {TypeKind::Scalar, 4, false, false, kVtUi4, "LCID"}},
        {"DISPID", {TypeKind::Scalar, 4, false, true, kVtI4, "DISPID"}},
        {"OLE_COLOR", {TypeKind::Scalar, 4, false, false, kVtUi4, "DWORD"}},
        {"LONGLONG", {TypeKind::Scalar, 8, false, true, kVtI8, "LONGLONG"}},
        {"INT64", {TypeKind::Scalar, 8, false, true, kVtI8, "LONGLONG"}},
        {"REFERENCE_TIME", {TypeKind::Scalar, 8, false, true, kVtI8, "LONGLONG"}},
        {"ULONGLONG", {TypeKind::Scalar, 8, false, false, kVtUi8, "ULONGLONG"}},
        {"DWORDLONG", {TypeKind::Scalar, 8, false, false, kVtUi8, "DWORDLONG"}},
        {"UINT64", {TypeKind::Scalar, 8, false, false, kVtUi8, "ULONGLONG"}},
        {"VARIANT_BOOL", {TypeKind::Scalar, 2, false, true, kVtBool, "VARIANT_BOOL"}},
        {"DATE", {TypeKind::Scalar, 8, true, true, kVtDate, "DATE"}},
        {"BSTR", {TypeKind::Bstr, 0, false, false, kVtBstr, "BSTR"}},
        {"VARIANT", {TypeKind::Variant, 0, false, false, kVtVariant, "VARIANT"}},
        {"VARIANTARG", {TypeKind::Variant, 0, false, false, kVtVariant, "VARIANTARG"}},
        {"GUID", {TypeKind::Guid, 0, false, false, 0, "GUID"}},
        {"IID", {TypeKind::Guid, 0, false, false, 0, "IID"}},
        {"CLSID", {TypeKind::Guid, 0, false, false, 0, "CLSID"}},
        {"REFGUID", {TypeKind::GuidRef, 0, false, false, 0, "REFGUID"}},
        {"REFIID", {TypeKind::GuidRef, 0, false, false, 0, "REFIID"}},
        {"REFCLSID", {TypeKind::GuidRef, 0, false, false, 0, "REFCLSID"}},
        {"IUnknown", {TypeKind::Interface, 0, false, false, kVtUnknown, "IUnknown"}},
        {"IDispatch", {TypeKind::Interface, 0, false, false, kVtDispatch, "IDispatch"}},
    };
    return table;
}

} // namespace

// Built-ins get their table spelling and every other name is returned unchanged, so "unsigned
// char" becomes "BYTE" while "IThing" or a typedef name stays as written.
std::string CppBaseName(const std::string& idlName)
{
    auto found = BuiltIns().find(idlName);
    if (found != BuiltIns().end())
        return found->second.cpp;
    return idlName;
}

// Follows base interfaces for at most 64 steps, so a cyclic base chain ends with false instead of
// looping. It is true on reaching IDispatch or any dispinterface or dual interface, and false on
// IUnknown, an empty base or a name that the File does not define.
bool TypeResolver::IsDispatchInterface(const std::string& name) const
{
    std::string current = name;
    for (int depth = 0; depth < 64; ++depth) {
        if (current == "IDispatch")
            return true;
        if (current == "IUnknown" || current.empty())
            return false;
        const Interface* definition = m_file.FindInterface(current);
        if (!definition)
            return false;
        if (definition->isDispinterface || definition->IsDual())
            return true;
        current = definition->base;
    }
    return false;
}

ResolvedType TypeResolver::ResolveName(const std::string& name, const SourcePosition& position, int depth) const
{
    if (depth > 32)
        throw SyntaxError(position, "typedef cycle through " + name);
    ResolvedType resolved;
    auto builtIn = BuiltIns().find(name);
    if (builtIn != BuiltIns().end()) {
        const BuiltIn& entry = builtIn->second;
        resolved.kind = entry.kind;
        resolved.scalarBytes = entry.bytes;
        resolved.scalarFloat = entry.isFloat;
        resolved.scalarSigned = entry.isSigned;
        resolved.vt = entry.vt;
        resolved.cppBase = entry.cpp;
        // Only the built-in interfaces IUnknown and IDispatch reach this branch, and their names
        // are recorded so callers can treat them like defined interfaces.
        if (entry.kind == TypeKind::Interface)
            resolved.interfaceName = name;
        return resolved;
    }
    // An alias resolves to whatever its target type resolves to, including the alias's own pointer
    // levels, and the caller then adds the pointers written at the use site.
    if (const Typedef* alias = m_file.FindTypedef(name)) {
        ResolvedType target = Resolve(alias->type);
        return target;
    }
    if (const Struct* structure = m_file.FindStruct(name)) {
        resolved.kind = TypeKind::Struct;
        resolved.structure = structure;
        resolved.cppBase = name;
        return resolved;
    }
    // Enums are described as 4-byte signed VT_I4 values, whatever their enumerator values are.
    if (m_file.FindEnum(name)) {
        resolved.kind = TypeKind::Enum;
        resolved.scalarBytes = 4;
        resolved.scalarSigned = true;
        resolved.vt = kVtI4;
        resolved.cppBase = name;
        return resolved;
    }
    if (const Interface* definition = m_file.FindInterface(name)) {
        resolved.kind = TypeKind::Interface;
        resolved.interfaceName = definition->name;
        resolved.cppBase = definition->name;
        // A defined interface is marshalled as VT_DISPATCH when it derives from IDispatch or is
        // dispatch-capable, and as VT_UNKNOWN otherwise.
        resolved.vt = IsDispatchInterface(name) ? kVtDispatch : kVtUnknown;
        return resolved;
    }
    throw SyntaxError(position, "unknown type '" + name + "'");
}

ResolvedType TypeResolver::Resolve(const TypeRef& type) const
{
    ResolvedType resolved;
    // SAFEARRAY elements must carry no pointer, except interfaces, which need exactly one:
    // SAFEARRAY(IThing*) passes, while SAFEARRAY(long*) and SAFEARRAY(IThing) are rejected. The
    // array VARTYPE ORs the array flag into the element's VARTYPE, so a BSTR element (8) gives
    // 0x2008. Only this TypeRef's pointers are counted.
    if (type.name == "SAFEARRAY") {
        resolved.kind = TypeKind::SafeArray;
        resolved.element = std::make_shared<ResolvedType>(Resolve(*type.safeArrayElement));
        if (resolved.element->pointers != (resolved.element->kind == TypeKind::Interface ? 1 : 0))
            throw SyntaxError(type.position, "SAFEARRAY of pointers is not supported");
        std::uint16_t elementVt = resolved.element->vt;
        if (elementVt == 0)
            throw SyntaxError(type.position, "SAFEARRAY element is not an automation type");
        resolved.vt = static_cast<std::uint16_t>(kVtArray | elementVt);
        resolved.cppBase = "SAFEARRAY";
        resolved.pointers = type.pointers;
        return resolved;
    }
    int depth = 0;
    // Pointers from name resolution and from the use site add up: a parameter declared PPACKET*
    // resolves to the struct with 1 + 1 = 2 pointer levels.
    resolved = ResolveName(type.name, type.position, depth);
    resolved.pointers += type.pointers;
    return resolved;
}

// Typedef names are emitted as written and not resolved, so aliases keep their own names in
// generated C++. SAFEARRAY always carries one built-in star before the TypeRef's pointers, so
// SAFEARRAY with one pointer becomes "SAFEARRAY**".
std::string TypeResolver::CppSpelling(const TypeRef& type) const
{
    std::string spelling = type.isConst ? "const " : "";
    if (type.name == "SAFEARRAY")
        spelling += "SAFEARRAY*";
    else
        spelling += CppBaseName(type.name);
    for (int i = 0; i < type.pointers; ++i)
        spelling += "*";
    return spelling;
}

} // namespace midl
