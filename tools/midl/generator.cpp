#include "tools/midl/generator.h"

#include "tools/midl/lexer.h"
#include "tools/midl/parser.h"
#include "tools/midl/types.h"

#include <cctype>
#include <climits>
#include <map>
#include <set>
#include <sstream>

namespace midl {

namespace {

constexpr std::uint16_t kVtVariant = 12;
constexpr std::uint16_t kVtI4 = 3;

// ---- small helpers ----------------------------------------------------------

class Code {
public:
    Code& operator<<(const std::string& text)
    {
        m_text += text;
        return *this;
    }
    void Line(int indent, const std::string& text)
    {
        if (!text.empty())
            m_text.append(static_cast<std::size_t>(indent) * 4, ' ');
        m_text += text;
        m_text += '\n';
    }
    const std::string& Text() const { return m_text; }

private:
    std::string m_text;
};

std::string GuidInitializer(const Uuid& uuid)
{
    char text[128];
    std::snprintf(text, sizeof text,
                  "{0x%08X, 0x%04X, 0x%04X, {0x%02X, 0x%02X, 0x%02X, 0x%02X, 0x%02X, 0x%02X, 0x%02X, 0x%02X}}",
                  uuid.data1, uuid.data2, uuid.data3, uuid.data4[0], uuid.data4[1], uuid.data4[2], uuid.data4[3],
                  uuid.data4[4], uuid.data4[5], uuid.data4[6], uuid.data4[7]);
    return text;
}

std::string Utf16Literal(const std::string& utf8)
{
    std::string literal = "u\"";
    for (unsigned char c : utf8) {
        if (c == '"' || c == '\\') {
            literal += '\\';
            literal += static_cast<char>(c);
        } else if (c == '\n') {
            literal += "\\n";
        } else if (c < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", c);
            literal += escaped;
            literal += "\"u\"";  // end the escape before a following hex digit
        } else {
            literal += static_cast<char>(c);
        }
    }
    literal += '"';
    return literal;
}

std::string SanitizedName(const std::string& baseName)
{
    std::string name;
    for (char c : baseName)
        name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    return name;
}

std::string IidName(const File& file, const std::string& interfaceName)
{
    if (interfaceName == "IUnknown")
        return "IID_IUnknown";
    if (interfaceName == "IDispatch")
        return "IID_IDispatch";
    const Interface* definition = file.FindInterface(interfaceName);
    if (definition && definition->isDispinterface)
        return "DIID_" + interfaceName;
    return "IID_" + interfaceName;
}

const std::string kReturnOnFailure = "return hr_;";

std::string FileName(const std::string& path)
{
    std::size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// ---- interfaces: vtable order ------------------------------------------------

struct VtableMember {
    const Interface* declaredIn;
    const Method* method;
    int slot;
};

// The members of an interface in vtable order, bases first, and whether the
// chain starts at IDispatch.
struct Vtable {
    std::vector<VtableMember> members;
    bool dispatchBased = false;
};

Vtable BuildVtable(const File& file, const Interface& definition)
{
    std::vector<const Interface*> chain;
    const Interface* current = &definition;
    Vtable vtable;
    for (int depth = 0;; ++depth) {
        if (depth > 64)
            throw SyntaxError(definition.position, "interface inheritance too deep");
        chain.push_back(current);
        if (current->isDispinterface) {
            vtable.dispatchBased = true;
            break;
        }
        if (current->base == "IUnknown")
            break;
        if (current->base == "IDispatch") {
            vtable.dispatchBased = true;
            break;
        }
        const Interface* base = file.FindInterface(current->base);
        if (!base || base->isForward)
            throw SyntaxError(current->position, "base interface " + current->base + " is not defined");
        current = base;
    }
    int slot = vtable.dispatchBased ? 7 : 3;
    for (auto it = chain.rbegin(); it != chain.rend(); ++it)
        for (const Method& method : (*it)->methods)
            vtable.members.push_back({*it, &method, slot++});
    return vtable;
}

// ---- parameters ---------------------------------------------------------------

enum class Shape { Value, Pointer, Array };

struct SizeExpression {
    std::string parameter;  // empty when none
    bool dereference = false;
};

struct ParamPlan {
    const Parameter* parameter = nullptr;
    ResolvedType declared;
    ResolvedType target;  // the value that crosses: the parameter, its pointee or array element
    Shape shape = Shape::Value;
    bool in = false;
    bool out = false;
    bool retval = false;
    std::string declaredCpp;
    std::string targetCpp;
    SizeExpression size;
    SizeExpression length;
};

std::string SpellTarget(const ResolvedType& type)
{
    switch (type.kind) {
    case TypeKind::Interface: return type.cppBase + "*";
    case TypeKind::SafeArray: return "SAFEARRAY*";
    case TypeKind::GuidRef: return "GUID";
    default: return type.cppBase;
    }
}

SizeExpression ParseSizeExpression(const Attribute& attribute)
{
    if (attribute.arguments.size() != 1)
        throw SyntaxError(attribute.position, attribute.name + " needs one argument");
    std::string text = attribute.arguments[0];
    SizeExpression expression;
    if (!text.empty() && text[0] == '*') {
        expression.dereference = true;
        text = text.substr(1);
    }
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front())))
        text.erase(text.begin());
    for (char c : text)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_')
            throw SyntaxError(attribute.position,
                              attribute.name + " supports a parameter name or *name, not '" + attribute.arguments[0] + "'");
    if (text.empty())
        throw SyntaxError(attribute.position, attribute.name + " needs a parameter name");
    expression.parameter = text;
    return expression;
}

bool StructHasPointers(const Struct& structure)
{
    for (const Field& field : structure.fields)
        if (field.type.pointers > 0)
            return true;
    return false;
}

int MinimumWireBytes(const ResolvedType& type, const TypeResolver& resolver);

int StructFixedBytes(const Struct& structure, const TypeResolver& resolver)
{
    int total = 0;
    for (const Field& field : structure.fields) {
        ResolvedType type = resolver.Resolve(field.type);
        int count = 1;
        for (std::int64_t dimension : field.arrayDimensions)
            count *= static_cast<int>(dimension);
        total += type.pointers > 0 ? 4 : MinimumWireBytes(type, resolver) * count;
    }
    return total;
}

int MinimumWireBytes(const ResolvedType& type, const TypeResolver& resolver)
{
    switch (type.kind) {
    case TypeKind::Scalar: return type.scalarBytes;
    case TypeKind::Enum: return 4;
    case TypeKind::Bstr: return 4;
    case TypeKind::Variant: return 2;
    case TypeKind::Guid:
    case TypeKind::GuidRef: return 16;
    case TypeKind::Struct: return StructFixedBytes(*type.structure, resolver);
    default: return 1;
    }
}

class Generator {
public:
    Generator(const File& file, const std::string& baseName)
        : m_file(file), m_resolver(file), m_baseName(baseName), m_namespace("midl_generated_" + SanitizedName(baseName))
    {
    }

    GeneratedFiles Run()
    {
        Validate();
        GeneratedFiles files;
        files.header = Header();
        files.source = Source();
        files.proxy = Proxy();
        return files;
    }

private:
    // ---- validation and planning ---------------------------------------------

    bool IsRemotable(const Interface& definition) const
    {
        return !definition.imported && !definition.isForward && !definition.IsLocal();
    }

    bool HasDispatchTable(const Interface& definition) const
    {
        if (definition.imported || definition.isForward)
            return false;
        return definition.isDispinterface || m_resolver.IsDispatchInterface(definition.name);
    }

    std::vector<ParamPlan> Plan(const Method& method) const
    {
        std::vector<ParamPlan> plans;
        for (std::size_t index = 0; index < method.parameters.size(); ++index) {
            const Parameter& parameter = method.parameters[index];
            ParamPlan plan;
            plan.parameter = &parameter;
            plan.declared = m_resolver.Resolve(parameter.type);
            plan.declaredCpp = m_resolver.CppSpelling(parameter.type);
            plan.in = parameter.IsIn();
            plan.out = parameter.IsOut();
            plan.retval = parameter.IsRetval();
            if (plan.retval && (!plan.out || index + 1 != method.parameters.size()))
                throw SyntaxError(parameter.position, "[retval] must be the last parameter and [out]");
            const ResolvedType& type = plan.declared;
            int valuePointers = type.kind == TypeKind::Interface ? 1 : 0;
            if (type.kind == TypeKind::Void)
                throw SyntaxError(parameter.position, "parameter " + parameter.name + ": void pointers cannot cross");
            if (type.pointers == valuePointers) {
                plan.shape = Shape::Value;
                plan.target = type;
            } else if (type.pointers == valuePointers + 1) {
                plan.target = type;
                plan.target.pointers = valuePointers;
                plan.shape = parameter.attributes.Has("size_is") ? Shape::Array : Shape::Pointer;
            } else {
                throw SyntaxError(parameter.position, "parameter " + parameter.name + ": too many pointers");
            }
            if (plan.shape == Shape::Value && plan.out)
                throw SyntaxError(parameter.position, "[out] parameter " + parameter.name + " must be a pointer");
            if (const Attribute* size = parameter.attributes.Find("size_is"))
                plan.size = ParseSizeExpression(*size);
            if (const Attribute* length = parameter.attributes.Find("length_is")) {
                if (plan.shape != Shape::Array)
                    throw SyntaxError(length->position, "length_is without size_is");
                plan.length = ParseSizeExpression(*length);
            }
            plan.targetCpp = SpellTarget(plan.target);
            plans.push_back(std::move(plan));
        }
        return plans;
    }

    const ParamPlan* FindPlan(const std::vector<ParamPlan>& plans, const std::string& name) const
    {
        for (const ParamPlan& plan : plans)
            if (plan.parameter->name == name)
                return &plan;
        return nullptr;
    }

    void CheckMarshalable(const ResolvedType& type, bool isOut, const SourcePosition& position,
                          const std::string& what) const
    {
        switch (type.kind) {
        case TypeKind::Struct:
            if (isOut && StructHasPointers(*type.structure))
                throw SyntaxError(position, what + ": an [out] struct cannot hold pointers");
            CheckStruct(*type.structure);
            return;
        case TypeKind::Void: throw SyntaxError(position, what + ": void cannot cross");
        default: return;
        }
    }

    void CheckStruct(const Struct& structure) const
    {
        for (const Field& field : structure.fields) {
            ResolvedType type = m_resolver.Resolve(field.type);
            if (type.pointers == 0) {
                if (type.kind == TypeKind::Struct) {
                    if (StructHasPointers(*type.structure))
                        throw SyntaxError(field.position, "a nested struct cannot hold pointers");
                    CheckStruct(*type.structure);
                    continue;
                }
                if (type.kind != TypeKind::Scalar && type.kind != TypeKind::Enum && type.kind != TypeKind::Guid)
                    throw SyntaxError(field.position, "struct field " + field.name + ": type not supported in structs");
                continue;
            }
            const Attribute* size = field.attributes.Find("size_is");
            if (type.pointers != 1 || !size || type.kind != TypeKind::Scalar || !field.arrayDimensions.empty())
                throw SyntaxError(field.position,
                                  "struct field " + field.name + ": only [size_is] pointers to integers are supported");
            SizeExpression expression = ParseSizeExpression(*size);
            if (expression.dereference)
                throw SyntaxError(field.position, "struct field " + field.name + ": size_is must name a field");
            bool found = false;
            for (const Field& other : structure.fields) {
                if (other.name != expression.parameter)
                    continue;
                ResolvedType otherType = m_resolver.Resolve(other.type);
                if (otherType.kind != TypeKind::Scalar || otherType.pointers != 0 || otherType.scalarFloat ||
                    !other.arrayDimensions.empty())
                    throw SyntaxError(field.position, "size_is field " + other.name + " must be an integer");
                found = true;
            }
            if (!found)
                throw SyntaxError(field.position, "size_is names no field of " + structure.name);
        }
    }

    void CheckSizeReference(const std::vector<ParamPlan>& plans, const SizeExpression& expression,
                            const SourcePosition& position, bool allowOut) const
    {
        const ParamPlan* referenced = FindPlan(plans, expression.parameter);
        if (!referenced)
            throw SyntaxError(position, "size_is/length_is names no parameter '" + expression.parameter + "'");
        bool integer = referenced->target.kind == TypeKind::Scalar && !referenced->target.scalarFloat;
        bool shapeOk = expression.dereference ? referenced->shape == Shape::Pointer : referenced->shape == Shape::Value;
        if (!integer || !shapeOk)
            throw SyntaxError(position, "size_is/length_is must name an integer parameter (or *pointer)");
        if (!allowOut && !referenced->in)
            throw SyntaxError(position, "size_is must name an [in] parameter");
    }

    void Validate() const
    {
        for (const Interface& definition : m_file.interfaces) {
            if (definition.imported || definition.isForward)
                continue;
            if (!definition.isDispinterface && definition.base.empty())
                throw SyntaxError(definition.position, "interface " + definition.name + " needs a base");
            Vtable vtable = BuildVtable(m_file, definition);
            for (const Method& method : definition.methods) {
                bool returnsHresult = method.returnType.name == "HRESULT" && method.returnType.pointers == 0;
                bool returnsVoid = method.returnType.name == "void" && method.returnType.pointers == 0;
                if (!returnsHresult && !(definition.isDispinterface && returnsVoid))
                    throw SyntaxError(method.position, "method " + method.name + " must return HRESULT");
                std::vector<ParamPlan> plans = Plan(method);
                for (const ParamPlan& plan : plans) {
                    CheckMarshalable(plan.target, plan.out, plan.parameter->position,
                                     "parameter " + plan.parameter->name);
                    if (plan.shape == Shape::Array) {
                        CheckSizeReference(plans, plan.size, plan.parameter->position, false);
                        if (!plan.length.parameter.empty())
                            CheckSizeReference(plans, plan.length, plan.parameter->position, true);
                        if (plan.target.kind == TypeKind::Interface || plan.target.kind == TypeKind::SafeArray ||
                            (plan.target.kind == TypeKind::Struct && StructHasPointers(*plan.target.structure)))
                            throw SyntaxError(plan.parameter->position,
                                              "parameter " + plan.parameter->name + ": arrays of this type are not supported");
                    }
                    if (plan.target.kind == TypeKind::Struct && plan.shape == Shape::Value &&
                        StructHasPointers(*plan.target.structure))
                        throw SyntaxError(plan.parameter->position, "a struct holding pointers must be passed by pointer");
                }
            }
            (void)vtable;
        }
    }

    // ---- header -----------------------------------------------------------------

    std::string InterfaceDeclaration(const Interface& definition) const
    {
        Code code;
        std::string iid = IidName(m_file, definition.name);
        code.Line(0, "extern const IID " + iid + ";");
        std::string base = definition.isDispinterface ? "IDispatch" : definition.base;
        code.Line(0, "struct " + definition.name + " : public " + base + " {");
        if (!definition.isDispinterface) {
            for (const Method& method : definition.methods)
                code.Line(1, "virtual " + MethodSignature(method) + " = 0;");
            if (!definition.methods.empty())
                code.Line(0, "");
        }
        code.Line(0, "protected:");
        code.Line(1, "~" + definition.name + "() = default;");
        code.Line(0, "};");
        if (definition.isDispinterface) {
            code.Line(0, "");
            code.Line(0, "// The members of " + definition.name + " as C++ calls; a sink implements them and");
            code.Line(0, "// IDispEventImpl<" + definition.name + "> routes Invoke to them.");
            code.Line(0, "struct " + definition.name + "Methods {");
            for (const Method& method : definition.methods)
                code.Line(1, "virtual " + MethodSignature(method) + " = 0;");
            code.Line(0, "");
            code.Line(0, "protected:");
            code.Line(1, "~" + definition.name + "Methods() = default;");
            code.Line(0, "};");
        }
        if (HasDispatchTable(definition)) {
            std::set<std::string> emitted;
            std::vector<std::string> constants;
            for (const VtableMember& member : BuildVtable(m_file, definition).members) {
                if (member.declaredIn != &definition)
                    continue;
                if (!emitted.insert(member.method->name).second)
                    continue;
                constants.push_back("inline constexpr DISPID DISPID_" + definition.name + "_" + member.method->name +
                                    " = " + std::to_string(static_cast<std::int32_t>(Dispid(definition, *member.method))) +
                                    ";");
            }
            if (!constants.empty())
                code.Line(0, "");
            for (const std::string& line : constants)
                code.Line(0, line);
        }
        code.Line(0, "");
        code.Line(0, "template <>");
        code.Line(0, "struct platform::com::InterfaceTraits<" + definition.name + "> {");
        if (HasDispatchTable(definition))
            code.Line(1, "using Methods = " + definition.name + (definition.isDispinterface ? "Methods" : "") + ";");
        code.Line(1, "static const IID& Iid() { return " + iid + "; }");
        if (HasDispatchTable(definition))
            code.Line(1, "static const platform::com::DispatchTable& Dispatch();");
        code.Line(0, "};");
        return code.Text();
    }

    std::string MethodSignature(const Method& method) const
    {
        std::string signature = m_resolver.CppSpelling(method.returnType) + " " + method.CppName() + "(";
        for (std::size_t i = 0; i < method.parameters.size(); ++i) {
            if (i)
                signature += ", ";
            signature += m_resolver.CppSpelling(method.parameters[i].type) + " " + method.parameters[i].name;
        }
        return signature + ")";
    }

    // A member without [id] gets one as a type library would number it; the
    // get and put of one property share it.
    std::int64_t Dispid(const Interface& owner, const Method& method) const
    {
        if (method.dispid)
            return *method.dispid;
        std::int64_t next = 0x60020000;
        std::map<std::string, std::int64_t> assigned;
        for (const VtableMember& member : BuildVtable(m_file, owner).members) {
            if (member.method->dispid)
                continue;
            auto found = assigned.find(member.method->name);
            std::int64_t id = found != assigned.end() ? found->second : next++;
            assigned[member.method->name] = id;
            if (member.method == &method)
                return id;
        }
        return next;
    }

    std::string Header() const
    {
        Code code;
        code.Line(0, "// Generated by midl from " + FileName(m_file.path) + ". Do not edit.");
        code.Line(0, "#pragma once");
        code.Line(0, "");
        code.Line(0, "#include \"platform/com/interface.h\"");
        for (const std::string& imported : m_file.imports) {
            std::string name = imported;
            if (name.size() > 4 && name.substr(name.size() - 4) == ".idl")
                name = name.substr(0, name.size() - 4);
            code.Line(0, "#include \"" + name + ".h\"");
        }
        code.Line(0, "");
        bool anyInterface = false;
        for (const Interface& definition : m_file.interfaces) {
            if (definition.imported || definition.isForward)
                continue;
            code.Line(0, "struct " + definition.name + ";");
            anyInterface = true;
        }
        if (anyInterface)
            code.Line(0, "");
        if (m_file.library) {
            code.Line(0, "extern const GUID LIBID_" + m_file.library->name + ";");
            code.Line(0, "");
        }
        for (const Declaration& declaration : m_file.order) {
            switch (declaration.kind) {
            case Declaration::Kind::CppQuote:
                code.Line(0, m_file.cppQuotes[declaration.index]);
                code.Line(0, "");
                break;
            case Declaration::Kind::Struct: {
                const Struct& structure = m_file.structs[declaration.index];
                if (structure.imported)
                    break;
                code.Line(0, "struct " + structure.name + " {");
                for (const Field& field : structure.fields) {
                    std::string line = m_resolver.CppSpelling(field.type) + " " + field.name;
                    for (std::int64_t dimension : field.arrayDimensions)
                        line.append("[").append(std::to_string(dimension)).append("]");
                    code.Line(1, line + ";");
                }
                code.Line(0, "};");
                for (const std::string& alias : structure.typedefNames)
                    code.Line(0, "typedef " + structure.name + " " + alias + ";");
                code.Line(0, "");
                break;
            }
            case Declaration::Kind::Enum: {
                const Enum& enumeration = m_file.enums[declaration.index];
                if (enumeration.imported)
                    break;
                code.Line(0, "enum " + enumeration.name + " : LONG {");
                for (const Enumerator& value : enumeration.values)
                    code.Line(1, value.name + " = " + std::to_string(static_cast<std::int32_t>(value.value)) + ",");
                code.Line(0, "};");
                for (const std::string& alias : enumeration.typedefNames)
                    code.Line(0, "typedef " + enumeration.name + " " + alias + ";");
                code.Line(0, "");
                break;
            }
            case Declaration::Kind::Typedef: {
                const Typedef& alias = m_file.typedefs[declaration.index];
                if (alias.imported)
                    break;
                code.Line(0, "typedef " + m_resolver.CppSpelling(alias.type) + " " + alias.name + ";");
                code.Line(0, "");
                break;
            }
            case Declaration::Kind::Interface: {
                const Interface& definition = m_file.interfaces[declaration.index];
                if (definition.imported || definition.isForward)
                    break;
                code << InterfaceDeclaration(definition);
                code.Line(0, "");
                break;
            }
            case Declaration::Kind::Coclass: {
                const Coclass& coclass = m_file.coclasses[declaration.index];
                if (coclass.imported)
                    break;
                code.Line(0, "extern const CLSID CLSID_" + coclass.name + ";");
                code.Line(0, "");
                break;
            }
            }
        }
        return code.Text();
    }

    // The start of a generated source: its own header, then the others.
    void SourceHead(Code& code, const std::vector<std::string>& ownIncludes,
                    const std::vector<std::string>& standardIncludes) const
    {
        code.Line(0, "// Generated by midl from " + FileName(m_file.path) + ". Do not edit.");
        code.Line(0, "#include \"" + m_baseName + ".h\"");
        code.Line(0, "");
        for (const std::string& include : ownIncludes)
            code.Line(0, "#include \"" + include + "\"");
        code.Line(0, "");
        for (const std::string& include : standardIncludes)
            code.Line(0, "#include <" + include + ">");
        code.Line(0, "");
    }

    // ---- source: GUIDs, dispatch tables, registration ---------------------------

    std::string DispatchThunk(const Interface& owner, const Method& method, const std::string& thunkName) const
    {
        Code code;
        std::string methodsType = owner.name + (owner.isDispinterface ? "Methods" : "");
        code.Line(0, "HRESULT " + thunkName + "(void* object_, platform::com::DispatchArgs& args_)");
        code.Line(0, "{");
        std::vector<ParamPlan> plans = Plan(method);
        bool supported = true;
        for (const ParamPlan& plan : plans) {
            const ResolvedType& target = plan.target;
            if (plan.shape == Shape::Array || target.kind == TypeKind::Struct || target.kind == TypeKind::Guid ||
                target.kind == TypeKind::GuidRef)
                supported = false;
            if (plan.shape == Shape::Pointer && plan.in && plan.out && target.kind == TypeKind::Interface)
                supported = false;
            if (plan.shape == Shape::Pointer && plan.in && !plan.out && target.kind != TypeKind::Variant &&
                target.kind != TypeKind::Scalar)
                supported = false;
        }
        if (!supported) {
            code.Line(1, "// A member whose parameters are not automation types cannot be invoked.");
            code.Line(1, "(void)object_;");
            code.Line(1, "(void)args_;");
            code.Line(1, "return DISP_E_BADVARTYPE;");
            code.Line(0, "}");
            return code.Text();
        }
        code.Line(1, "auto* self_ = static_cast<" + methodsType + "*>(object_);");
        code.Line(1, "HRESULT hr_ = S_OK;");
        std::vector<std::string> afterCall;
        std::vector<std::string> callArguments;
        unsigned position = 0;
        for (const ParamPlan& plan : plans) {
            const Parameter& parameter = *plan.parameter;
            const std::string& name = parameter.name;
            const ResolvedType& target = plan.target;
            std::string index = std::to_string(position);
            const Attribute* defaultValue = parameter.attributes.Find("defaultvalue");
            std::optional<Constant> defaultConstant;
            if (defaultValue) {
                if (defaultValue->arguments.size() != 1)
                    throw SyntaxError(defaultValue->position, "defaultvalue needs one value");
                std::map<std::string, std::int64_t> constants;
                for (const Enum& enumeration : m_file.enums)
                    for (const Enumerator& value : enumeration.values)
                        constants[value.name] = value.value;
                defaultConstant = EvaluateConstant(defaultValue->arguments[0], constants, defaultValue->position);
            }
            bool optional = parameter.attributes.Has("optional");
            std::string vt = std::to_string(target.kind == TypeKind::Enum ? kVtI4 : target.vt);
            if (plan.retval) {
                if (target.kind == TypeKind::Interface) {
                    code.Line(1, target.cppBase + "* value_" + name + " = nullptr;");
                    afterCall.push_back("args_.SetResultInterface(value_" + name + ");");
                } else if (target.kind == TypeKind::Enum) {
                    code.Line(1, target.cppBase + " value_" + name + "{};");
                    afterCall.push_back("{ LONG converted_ = static_cast<LONG>(value_" + name +
                                        "); args_.SetResult(VT_I4, &converted_); }");
                } else if (target.kind == TypeKind::Variant) {
                    code.Line(1, "VARIANT value_" + name + ";");
                    code.Line(1, "VariantInit(&value_" + name + ");");
                    afterCall.push_back("args_.SetResult(VT_VARIANT, &value_" + name + ");");
                } else {
                    code.Line(1, plan.targetCpp + " value_" + name + "{};");
                    afterCall.push_back("args_.SetResult(" + vt + ", &value_" + name + ");");
                }
                callArguments.push_back("&value_" + name);
                continue;
            }
            if (plan.shape == Shape::Value || (plan.shape == Shape::Pointer && !plan.out)) {
                bool pointerIn = plan.shape == Shape::Pointer;
                std::string storage = pointerIn ? "value_" + name : name;
                std::string condition;
                if (defaultConstant || optional)
                    condition = "!args_.Missing(" + index + ") && ";
                if (target.kind == TypeKind::Variant) {
                    if (pointerIn) {
                        code.Line(1, "VARIANT* " + name + " = nullptr;");
                        code.Line(1, "if (FAILED(hr_ = args_.InVariantPointer(" + index + ", &" + name + ")))");
                        code.Line(2, kReturnOnFailure);
                        callArguments.push_back(name);
                        ++position;
                        continue;
                    }
                    code.Line(1, "VARIANT " + name + ";");
                    code.Line(1, "VariantInit(&" + name + ");");
                    if (defaultConstant) {
                        code.Line(1, "if (args_.Missing(" + index + ")) {");
                        if (defaultConstant->kind == Constant::Kind::String) {
                            code.Line(2, name + ".vt = VT_BSTR;");
                            code.Line(2, name + ".bstrVal = args_.DefaultBstr(" + Utf16Literal(defaultConstant->text) + ");");
                        } else if (defaultConstant->kind == Constant::Kind::Float) {
                            code.Line(2, name + ".vt = VT_R8;");
                            code.Line(2, name + ".dblVal = " + defaultConstant->text + ";");
                        } else {
                            code.Line(2, name + ".vt = VT_I4;");
                            code.Line(2, name + ".lVal = " + std::to_string(static_cast<std::int32_t>(defaultConstant->integer)) + ";");
                        }
                        code.Line(1, "} else if (FAILED(hr_ = args_.InVariant(" + index + ", &" + name + "))) {");
                        code.Line(2, kReturnOnFailure);
                        code.Line(1, "}");
                    } else if (optional) {
                        code.Line(1, "if (FAILED(hr_ = args_.InOptionalVariant(" + index + ", &" + name + ")))");
                        code.Line(2, kReturnOnFailure);
                    } else {
                        code.Line(1, "if (FAILED(hr_ = args_.InVariant(" + index + ", &" + name + ")))");
                        code.Line(2, kReturnOnFailure);
                    }
                    callArguments.push_back(name);
                    ++position;
                    continue;
                }
                if (target.kind == TypeKind::Interface) {
                    code.Line(1, target.cppBase + "* " + name + " = nullptr;");
                    code.Line(1, "{");
                    code.Line(2, "void* raw_ = nullptr;");
                    code.Line(2, "if (" + condition + "FAILED(hr_ = args_.InInterface(" + index + ", " +
                                     IidName(m_file, target.interfaceName) + ", &raw_)))");
                    code.Line(3, kReturnOnFailure);
                    code.Line(2, name + " = static_cast<" + target.cppBase + "*>(raw_);");
                    code.Line(1, "}");
                    callArguments.push_back(name);
                    ++position;
                    continue;
                }
                std::string initial = "{}";
                if (defaultConstant) {
                    if (target.kind == TypeKind::Bstr) {
                        if (defaultConstant->kind != Constant::Kind::String)
                            throw SyntaxError(defaultValue->position, "a BSTR default must be a string");
                        initial = " = args_.DefaultBstr(" + Utf16Literal(defaultConstant->text) + ")";
                    } else if (defaultConstant->kind == Constant::Kind::String) {
                        throw SyntaxError(defaultValue->position, "a string default for a number");
                    } else if (defaultConstant->kind == Constant::Kind::Float) {
                        initial = " = static_cast<" + plan.targetCpp + ">(" + defaultConstant->text + ")";
                    } else {
                        std::string type = target.kind == TypeKind::Enum ? "LONG" : plan.targetCpp;
                        initial = " = static_cast<" + type + ">(" + std::to_string(defaultConstant->integer) + "LL)";
                    }
                } else if (target.kind == TypeKind::Bstr || target.kind == TypeKind::SafeArray) {
                    initial = " = nullptr";
                }
                if (target.kind == TypeKind::Enum) {
                    code.Line(1, "LONG raw_" + name + initial + ";");
                    code.Line(1, "if (" + condition + "FAILED(hr_ = args_.In(" + index + ", VT_I4, &raw_" + name + ")))");
                    code.Line(2, kReturnOnFailure);
                    code.Line(1, plan.targetCpp + " " + storage + " = static_cast<" + plan.targetCpp + ">(raw_" + name + ");");
                } else {
                    code.Line(1, plan.targetCpp + " " + storage + initial + ";");
                    code.Line(1, "if (" + condition + "FAILED(hr_ = args_.In(" + index + ", " + vt + ", &" + storage + ")))");
                    code.Line(2, kReturnOnFailure);
                }
                callArguments.push_back(pointerIn ? "&" + storage : storage);
                ++position;
                continue;
            }
            // [out] and [in, out] through a pointer.
            if (target.kind == TypeKind::Interface) {
                code.Line(1, target.cppBase + "* value_" + name + " = nullptr;");
                code.Line(1, "if (FAILED(hr_ = args_.CheckOutInterface(" + index + ")))");
                code.Line(2, kReturnOnFailure);
                afterCall.push_back("args_.SetOutInterface(" + index + ", value_" + name + ");");
                callArguments.push_back("&value_" + name);
                ++position;
                continue;
            }
            std::string inToo = plan.in ? "true" : "false";
            code.Line(1, "void* raw_" + name + " = nullptr;");
            code.Line(1, "if (FAILED(hr_ = args_.Out(" + index + ", " + (target.kind == TypeKind::Variant ? std::to_string(kVtVariant) : vt) +
                             ", " + inToo + ", &raw_" + name + ")))");
            code.Line(2, kReturnOnFailure);
            if (target.kind == TypeKind::Enum) {
                code.Line(1, plan.targetCpp + " value_" + name + " = static_cast<" + plan.targetCpp +
                                 ">(*static_cast<LONG*>(raw_" + name + "));");
                afterCall.push_back("*static_cast<LONG*>(raw_" + name + ") = static_cast<LONG>(value_" + name + ");");
                callArguments.push_back("&value_" + name);
            } else {
                callArguments.push_back("static_cast<" + plan.targetCpp + "*>(raw_" + name + ")");
            }
            ++position;
        }
        std::string call = "self_->" + method.CppName() + "(";
        for (std::size_t i = 0; i < callArguments.size(); ++i)
            call += (i ? ", " : "") + callArguments[i];
        call += ")";
        if (method.returnType.name == "void") {
            code.Line(1, call + ";");
        } else {
            code.Line(1, "hr_ = " + call + ";");
        }
        for (const std::string& line : afterCall)
            code.Line(1, line);
        code.Line(1, "return args_.Finish(hr_);");
        code.Line(0, "}");
        return code.Text();
    }

    std::string Source() const
    {
        Code code;
        SourceHead(code, {"platform/com/dispatch.h", "platform/com/marshal.h"}, {"iterator", "memory"});
        if (m_file.library)
            code.Line(0, "const GUID LIBID_" + m_file.library->name + " = " + GuidInitializer(m_file.library->uuid) + ";");
        for (const Interface& definition : m_file.interfaces) {
            if (definition.imported || definition.isForward)
                continue;
            code.Line(0, "const IID " + IidName(m_file, definition.name) + " = " + GuidInitializer(*definition.uuid) + ";");
        }
        for (const Coclass& coclass : m_file.coclasses) {
            if (coclass.imported)
                continue;
            code.Line(0, "const CLSID CLSID_" + coclass.name + " = " + GuidInitializer(coclass.uuid) + ";");
        }
        code.Line(0, "");
        code.Line(0, "namespace " + m_namespace + " {");
        code.Line(0, "");
        bool anyRemotable = false;
        for (const Interface& definition : m_file.interfaces) {
            if (!IsRemotable(definition) || definition.isDispinterface)
                continue;
            anyRemotable = true;
            code.Line(0, "std::unique_ptr<platform::com::InterfaceProxy> CreateProxy_" + definition.name +
                             "(platform::com::ProxyManager& manager, REFIID iid);");
            code.Line(0, "HRESULT Stub_" + definition.name +
                             "(void* object, std::uint16_t method, platform::com::StubCall& call);");
        }
        if (anyRemotable)
            code.Line(0, "");
        code.Line(0, "namespace {");
        code.Line(0, "");
        for (const Interface& definition : m_file.interfaces) {
            if (!HasDispatchTable(definition))
                continue;
            Vtable vtable = BuildVtable(m_file, definition);
            std::vector<std::string> entries;
            for (const VtableMember& member : vtable.members) {
                const Method& method = *member.method;
                std::string suffix = definition.name + "_" + method.CppName();
                std::string thunk = "Invoke_" + suffix;
                code << DispatchThunk(definition, method, thunk);
                code.Line(0, "");
                std::vector<std::string> parameterNames;
                for (const Parameter& parameter : method.parameters)
                    if (!parameter.IsRetval())
                        parameterNames.push_back(parameter.name);
                std::string namesArray = "nullptr";
                if (!parameterNames.empty()) {
                    namesArray = "Parameters_" + suffix;
                    std::string line = "const char16_t* const " + namesArray + "[] = {";
                    for (std::size_t i = 0; i < parameterNames.size(); ++i)
                        line += (i ? ", " : "") + Utf16Literal(parameterNames[i]);
                    code.Line(0, line + "};");
                    code.Line(0, "");
                }
                const char* kind = "DISPATCH_METHOD";
                switch (method.kind) {
                case MemberKind::PropertyGet: kind = "DISPATCH_PROPERTYGET"; break;
                case MemberKind::PropertyPut: kind = "DISPATCH_PROPERTYPUT"; break;
                case MemberKind::PropertyPutRef: kind = "DISPATCH_PROPERTYPUTREF"; break;
                case MemberKind::Method: break;
                }
                entries.push_back(std::string("{").append(Utf16Literal(method.name)) + ", " +
                                  std::to_string(static_cast<std::int32_t>(Dispid(definition, method))) + ", " + kind +
                                  ", " + std::to_string(parameterNames.size()) + ", " + namesArray + ", &" + thunk + "},");
            }
            if (entries.empty()) {
                code.Line(0, "const platform::com::DispatchTable Table_" + definition.name + "{nullptr, 0};");
            } else {
                code.Line(0, "const platform::com::DispatchMember Members_" + definition.name + "[] = {");
                for (const std::string& entry : entries)
                    code.Line(1, entry);
                code.Line(0, "};");
                code.Line(0, "");
                code.Line(0, "const platform::com::DispatchTable Table_" + definition.name + "{Members_" +
                                 definition.name + ", std::size(Members_" + definition.name + ")};");
            }
            code.Line(0, "");
        }
        std::vector<std::string> registrations;
        for (const Interface& definition : m_file.interfaces) {
            if (!IsRemotable(definition))
                continue;
            std::string iid = IidName(m_file, definition.name);
            if (definition.isDispinterface)
                registrations.push_back("{&" + iid + ", \"" + definition.name +
                                        "\", &platform::com::CreateDispatchProxy, &platform::com::StubDispatch},");
            else
                registrations.push_back("{&" + iid + ", \"" + definition.name + "\", &CreateProxy_" + definition.name +
                                        ", &Stub_" + definition.name + "},");
        }
        if (!registrations.empty()) {
            code.Line(0, "// Referencing any GUID above links this file, and with it these proxies and stubs.");
            code.Line(0, "const platform::com::InterfaceRegistration Registrations[] = {");
            for (const std::string& line : registrations)
                code.Line(1, line);
            code.Line(0, "};");
            code.Line(0, "");
            code.Line(0, "const platform::com::InterfaceRegistrar Registrar{Registrations};");
            code.Line(0, "");
        }
        code.Line(0, "} // namespace");
        code.Line(0, "} // namespace " + m_namespace);
        for (const Interface& definition : m_file.interfaces) {
            if (!HasDispatchTable(definition))
                continue;
            code.Line(0, "");
            code.Line(0, "const platform::com::DispatchTable& platform::com::InterfaceTraits<" + definition.name +
                             ">::Dispatch()");
            code.Line(0, "{");
            code.Line(1, "return " + m_namespace + "::Table_" + definition.name + ";");
            code.Line(0, "}");
        }
        return code.Text();
    }

    // ---- proxies and stubs -----------------------------------------------------

    // Statements that write `expression` (of the target type) to `w_`.
    std::string WriteValue(const ResolvedType& type, const std::string& expression) const
    {
        switch (type.kind) {
        case TypeKind::Scalar:
        case TypeKind::Enum: return "w_.Write(" + expression + ");";
        case TypeKind::Bstr: return "platform::com::wire::WriteBstr(w_, " + expression + ");";
        case TypeKind::Guid:
        case TypeKind::GuidRef: return "w_.Guid(" + expression + ");";
        case TypeKind::Variant:
            return "if (FAILED(hr_ = platform::com::wire::WriteVariant(ctx_, w_, " + expression + "))) return hr_;";
        case TypeKind::SafeArray:
            return "if (FAILED(hr_ = platform::com::wire::WriteSafeArray(ctx_, w_, " + expression + "))) return hr_;";
        case TypeKind::Interface:
            return "if (FAILED(hr_ = platform::com::wire::WriteInterface(ctx_, w_, " + expression + ", " +
                   IidName(m_file, type.interfaceName) + "))) return hr_;";
        case TypeKind::Struct:
            return "if (FAILED(hr_ = WriteStruct_" + type.structure->name + "(ctx_, w_, " + expression + "))) return hr_;";
        case TypeKind::Void: break;
        }
        throw std::logic_error("no writer for type");
    }

    // A boolean expression that reads into `lvalue` from `r_`.
    std::string ReadValue(const ResolvedType& type, const std::string& lvalue, const std::string& arena) const
    {
        switch (type.kind) {
        case TypeKind::Scalar:
        case TypeKind::Enum: return "r_.Read(" + lvalue + ")";
        case TypeKind::Bstr: return "platform::com::wire::ReadBstr(r_, &" + lvalue + ")";
        case TypeKind::Guid:
        case TypeKind::GuidRef: return "r_.Guid(" + lvalue + ")";
        case TypeKind::Variant: return "platform::com::wire::ReadVariant(ctx_, r_, &" + lvalue + ")";
        case TypeKind::SafeArray: return "platform::com::wire::ReadSafeArray(ctx_, r_, &" + lvalue + ")";
        case TypeKind::Interface:
            return "platform::com::wire::ReadInterface(ctx_, r_, " + IidName(m_file, type.interfaceName) + ", " +
                   lvalue + ")";
        case TypeKind::Struct: return "ReadStruct_" + type.structure->name + "(ctx_, r_, " + lvalue + ", " + arena + ")";
        case TypeKind::Void: break;
        }
        throw std::logic_error("no reader for type");
    }

    std::string ProxySizeExpression(const SizeExpression& expression) const
    {
        if (expression.dereference)
            return "static_cast<std::uint32_t>(" + expression.parameter + " ? *" + expression.parameter + " : 0)";
        return "static_cast<std::uint32_t>(" + expression.parameter + ")";
    }

    std::string StubSizeExpression(const SizeExpression& expression) const
    {
        if (expression.dereference)
            return "static_cast<std::uint32_t>(present_" + expression.parameter + " ? " + expression.parameter +
                   ".value : 0)";
        return "static_cast<std::uint32_t>(" + expression.parameter + ".value)";
    }

    std::string StructCodecs() const
    {
        Code code;
        std::set<std::string> needed;
        // Structs reachable from remotable methods, nested ones included.
        std::vector<const Struct*> pending;
        for (const Interface& definition : m_file.interfaces) {
            if (!IsRemotable(definition) || definition.isDispinterface)
                continue;
            for (const Method& method : definition.methods)
                for (const ParamPlan& plan : Plan(method))
                    if (plan.target.kind == TypeKind::Struct)
                        pending.push_back(plan.target.structure);
        }
        std::vector<const Struct*> ordered;
        while (!pending.empty()) {
            const Struct* structure = pending.back();
            pending.pop_back();
            if (!needed.insert(structure->name).second)
                continue;
            ordered.push_back(structure);
            for (const Field& field : structure->fields) {
                ResolvedType type = m_resolver.Resolve(field.type);
                if (type.kind == TypeKind::Struct)
                    pending.push_back(type.structure);
            }
        }
        for (const Struct* structure : ordered) {
            code.Line(0, "HRESULT WriteStruct_" + structure->name + "(platform::com::MarshalContext& ctx_, platform::com::WireWriter& w_, const " +
                             structure->name + "& value_);");
            code.Line(0, "bool ReadStruct_" + structure->name + "(platform::com::MarshalContext& ctx_, platform::com::WireReader& r_, " +
                             structure->name + "& value_, platform::com::wire::Arena* arena_);");
        }
        if (!ordered.empty())
            code.Line(0, "");
        for (const Struct* structure : ordered) {
            // Writer: the fixed part in field order (a pointer as a 32-bit zero),
            // then the data of each [size_is] pointer in field order.
            code.Line(0, "HRESULT WriteStruct_" + structure->name + "([[maybe_unused]] platform::com::MarshalContext& ctx_, platform::com::WireWriter& w_, const " +
                             structure->name + "& value_)");
            code.Line(0, "{");
            code.Line(1, "[[maybe_unused]] HRESULT hr_ = S_OK;");
            for (const Field& field : structure->fields) {
                ResolvedType type = m_resolver.Resolve(field.type);
                if (type.pointers > 0) {
                    code.Line(1, "w_.Write(std::uint32_t{0});");
                    continue;
                }
                std::string expression = "value_." + field.name;
                if (field.arrayDimensions.empty()) {
                    code.Line(1, WriteValue(type, expression));
                } else {
                    std::int64_t count = 1;
                    for (std::int64_t dimension : field.arrayDimensions)
                        count *= dimension;
                    std::string elementType = m_resolver.CppSpelling(field.type);
                    code.Line(1, "for (std::size_t i_ = 0; i_ < " + std::to_string(count) + "; ++i_)");
                    code.Line(2, WriteValue(type, "reinterpret_cast<const " + elementType + "*>(&" + expression + ")[i_]"));
                }
            }
            for (const Field& field : structure->fields) {
                ResolvedType type = m_resolver.Resolve(field.type);
                if (type.pointers == 0)
                    continue;
                std::string count = "static_cast<std::size_t>(value_." + ParseSizeExpression(*field.attributes.Find("size_is")).parameter + ")";
                std::string elementType = type.cppBase;
                code.Line(1, "if (" + count + " != 0 && !value_." + field.name + ")");
                code.Line(2, "return E_POINTER;");
                if (type.scalarBytes == 1) {
                    code.Line(1, "w_.Bytes(value_." + field.name + ", " + count + ");");
                } else {
                    code.Line(1, "for (std::size_t i_ = 0; i_ < " + count + "; ++i_)");
                    code.Line(2, "w_.Write(value_." + field.name + "[i_]);");
                }
            }
            code.Line(1, "return S_OK;");
            code.Line(0, "}");
            code.Line(0, "");
            code.Line(0, "bool ReadStruct_" + structure->name + "([[maybe_unused]] platform::com::MarshalContext& ctx_, platform::com::WireReader& r_, " +
                             structure->name + "& value_, [[maybe_unused]] platform::com::wire::Arena* arena_)");
            code.Line(0, "{");
            code.Line(1, "bool ok_ = true;");
            for (const Field& field : structure->fields) {
                ResolvedType type = m_resolver.Resolve(field.type);
                if (type.pointers > 0) {
                    code.Line(1, "{");
                    code.Line(2, "std::uint32_t placeholder_ = 0;");
                    code.Line(2, "ok_ = ok_ && r_.Read(placeholder_);");
                    code.Line(1, "}");
                    continue;
                }
                std::string expression = "value_." + field.name;
                if (field.arrayDimensions.empty()) {
                    code.Line(1, "ok_ = ok_ && " + ReadValue(type, expression, "arena_") + ";");
                } else {
                    std::int64_t count = 1;
                    for (std::int64_t dimension : field.arrayDimensions)
                        count *= dimension;
                    std::string elementType = m_resolver.CppSpelling(field.type);
                    code.Line(1, "for (std::size_t i_ = 0; ok_ && i_ < " + std::to_string(count) + "; ++i_)");
                    code.Line(2, "ok_ = " + ReadValue(type, "reinterpret_cast<" + elementType + "*>(&" + expression + ")[i_]", "arena_") + ";");
                }
            }
            for (const Field& field : structure->fields) {
                ResolvedType type = m_resolver.Resolve(field.type);
                if (type.pointers == 0)
                    continue;
                std::string elementType = type.cppBase;
                std::string count = "static_cast<std::size_t>(value_." + ParseSizeExpression(*field.attributes.Find("size_is")).parameter + ")";
                code.Line(1, "value_." + field.name + " = nullptr;");
                code.Line(1, "if (!ok_ || !arena_ || r_.Remaining() / sizeof(" + elementType + ") < " + count + ")");
                code.Line(2, "return false;");
                code.Line(1, "value_." + field.name + " = arena_->Allocate<" + elementType + ">(" + count + ");");
                if (type.scalarBytes == 1) {
                    code.Line(1, "ok_ = r_.Bytes(value_." + field.name + ", " + count + ");");
                } else {
                    code.Line(1, "for (std::size_t i_ = 0; ok_ && i_ < " + count + "; ++i_)");
                    code.Line(2, "ok_ = r_.Read(value_." + field.name + "[i_]);");
                }
            }
            code.Line(1, "return ok_;");
            code.Line(0, "}");
            code.Line(0, "");
        }
        return code.Text();
    }

    std::string ProxyMethod(const Interface& owner, const Method& method, int slot) const
    {
        Code code;
        code.Line(1, MethodSignature(method) + " override");
        code.Line(1, "{");
        if (method.attributes.Has("local")) {
            for (const Parameter& parameter : method.parameters)
                code.Line(2, "(void)" + parameter.name + ";");
            code.Line(2, "return E_NOTIMPL;");
            code.Line(1, "}");
            return code.Text();
        }
        std::vector<ParamPlan> plans = Plan(method);
        code.Line(2, "platform::com::ProxyCall call_(*this, " + IidName(m_file, owner.name) + ", " + std::to_string(slot) + ");");
        code.Line(2, "[[maybe_unused]] platform::com::MarshalContext& ctx_ = call_.Context();");
        code.Line(2, "[[maybe_unused]] platform::com::WireWriter& w_ = call_.Request();");
        code.Line(2, "HRESULT hr_ = S_OK;");
        for (const ParamPlan& plan : plans) {
            const std::string& name = plan.parameter->name;
            switch (plan.shape) {
            case Shape::Value: code.Line(2, WriteValue(plan.target, name)); break;
            case Shape::Pointer:
                code.Line(2, "w_.Presence(" + name + ");");
                if (plan.in) {
                    code.Line(2, "if (" + name + ")");
                    code.Line(3, "{ " + WriteValue(plan.target, "*" + name) + " }");
                }
                break;
            case Shape::Array:
                code.Line(2, "w_.Presence(" + name + ");");
                code.Line(2, "const std::uint32_t count_" + name + " = " + ProxySizeExpression(plan.size) + ";");
                code.Line(2, "if (" + name + ") {");
                code.Line(3, "w_.Write(count_" + name + ");");
                if (plan.in) {
                    if (plan.target.kind == TypeKind::Scalar && plan.target.scalarBytes == 1) {
                        code.Line(3, "w_.Bytes(" + name + ", count_" + name + ");");
                    } else {
                        code.Line(3, "for (std::uint32_t i_ = 0; i_ < count_" + name + "; ++i_)");
                        code.Line(4, "{ " + WriteValue(plan.target, name + "[i_]") + " }");
                    }
                }
                code.Line(2, "}");
                break;
            }
        }
        // [out] pointers start out empty, so a failed call leaves nothing to free.
        for (const ParamPlan& plan : plans) {
            if (plan.shape != Shape::Pointer || plan.in || !plan.out)
                continue;
            const std::string& name = plan.parameter->name;
            if (plan.target.kind == TypeKind::Interface || plan.target.kind == TypeKind::Bstr ||
                plan.target.kind == TypeKind::SafeArray)
                code.Line(2, "if (" + name + ") *" + name + " = nullptr;");
            else if (plan.target.kind == TypeKind::Variant)
                code.Line(2, "if (" + name + ") VariantInit(" + name + ");");
        }
        code.Line(2, "if (FAILED(hr_ = call_.Send()))");
        code.Line(3, "return hr_;");
        code.Line(2, "[[maybe_unused]] platform::com::WireReader& r_ = call_.Reply();");
        code.Line(2, "bool ok_ = true;");
        for (const ParamPlan& plan : plans) {
            if (!plan.out)
                continue;
            const std::string& name = plan.parameter->name;
            if (plan.shape == Shape::Pointer) {
                code.Line(2, "platform::com::wire::Slot<" + plan.targetCpp + "> out_" + name + ";");
                code.Line(2, "if (" + name + ")");
                code.Line(3, "ok_ = ok_ && " + ReadValue(plan.target, "out_" + name + ".value", "nullptr") + ";");
            } else {
                code.Line(2, "platform::com::wire::ArraySlot<" + plan.targetCpp + "> out_" + name + ";");
                code.Line(2, "std::uint32_t length_" + name + " = 0;");
                code.Line(2, "if (" + name + ") {");
                code.Line(3, "ok_ = ok_ && r_.Read(length_" + name + ") && length_" + name + " <= count_" + name + ";");
                code.Line(3, "if (ok_)");
                code.Line(4, "out_" + name + ".Resize(length_" + name + ");");
                if (plan.target.kind == TypeKind::Scalar && plan.target.scalarBytes == 1) {
                    code.Line(3, "ok_ = ok_ && r_.Bytes(out_" + name + ".Data(), length_" + name + ");");
                } else {
                    code.Line(3, "for (std::uint32_t i_ = 0; ok_ && i_ < length_" + name + "; ++i_)");
                    code.Line(4, "ok_ = " + ReadValue(plan.target, "out_" + name + "[i_]", "nullptr") + ";");
                }
                code.Line(2, "}");
            }
        }
        code.Line(2, "if (!ok_ || !r_.AtEnd())");
        code.Line(3, "return RPC_E_INVALID_DATA;");
        for (const ParamPlan& plan : plans) {
            if (!plan.out)
                continue;
            const std::string& name = plan.parameter->name;
            if (plan.shape == Shape::Pointer) {
                code.Line(2, "if (" + name + ") {");
                if (plan.in)
                    code.Line(3, "platform::com::wire::FreeValue(*" + name + ");");
                code.Line(3, "*" + name + " = out_" + name + ".Release();");
                code.Line(2, "}");
            } else {
                code.Line(2, "for (std::uint32_t i_ = 0; i_ < length_" + name + "; ++i_) {");
                if (plan.in)
                    code.Line(3, "platform::com::wire::FreeValue(" + name + "[i_]);");
                code.Line(3, name + "[i_] = out_" + name + ".Release(i_);");
                code.Line(2, "}");
            }
        }
        code.Line(2, "return call_.Result();");
        code.Line(1, "}");
        return code.Text();
    }

    std::string StubMethod(const Interface& owner, const Method& method, const std::string& functionName) const
    {
        Code code;
        std::vector<ParamPlan> plans = Plan(method);
        code.Line(0, "HRESULT " + functionName + "(" + owner.name + "* self_, platform::com::StubCall& call_)");
        code.Line(0, "{");
        code.Line(1, "[[maybe_unused]] platform::com::MarshalContext& ctx_ = call_.Context();");
        code.Line(1, "[[maybe_unused]] platform::com::WireReader& r_ = call_.Request();");
        code.Line(1, "[[maybe_unused]] HRESULT hr_ = S_OK;");
        code.Line(1, "bool ok_ = true;");
        for (const ParamPlan& plan : plans) {
            const std::string& name = plan.parameter->name;
            switch (plan.shape) {
            case Shape::Value:
                code.Line(1, "platform::com::wire::Slot<" + plan.targetCpp + "> " + name + ";");
                code.Line(1, "ok_ = ok_ && " + ReadValue(plan.target, name + ".value", "&call_.Arena()") + ";");
                break;
            case Shape::Pointer:
                code.Line(1, "bool present_" + name + " = false;");
                code.Line(1, "platform::com::wire::Slot<" + plan.targetCpp + "> " + name + ";");
                code.Line(1, "ok_ = ok_ && r_.Presence(present_" + name + ");");
                if (plan.in) {
                    code.Line(1, "if (ok_ && present_" + name + ")");
                    code.Line(2, "ok_ = " + ReadValue(plan.target, name + ".value", "&call_.Arena()") + ";");
                }
                break;
            case Shape::Array:
                code.Line(1, "bool present_" + name + " = false;");
                code.Line(1, "std::uint32_t count_" + name + " = 0;");
                code.Line(1, "platform::com::wire::ArraySlot<" + plan.targetCpp + "> " + name + ";");
                code.Line(1, "ok_ = ok_ && r_.Presence(present_" + name + ");");
                code.Line(1, "if (ok_ && present_" + name + ") {");
                if (plan.in)
                    code.Line(2, "ok_ = r_.Count(count_" + name + ", " + std::to_string(MinimumWireBytes(plan.target, m_resolver)) + ");");
                else
                    code.Line(2, "ok_ = r_.Capacity(count_" + name + ", sizeof(" + plan.targetCpp + "));");
                code.Line(2, "if (ok_)");
                code.Line(3, name + ".Resize(count_" + name + ");");
                if (plan.in) {
                    if (plan.target.kind == TypeKind::Scalar && plan.target.scalarBytes == 1) {
                        code.Line(2, "ok_ = ok_ && r_.Bytes(" + name + ".Data(), count_" + name + ");");
                    } else {
                        code.Line(2, "for (std::uint32_t i_ = 0; ok_ && i_ < count_" + name + "; ++i_)");
                        code.Line(3, "ok_ = " + ReadValue(plan.target, name + "[i_]", "&call_.Arena()") + ";");
                    }
                }
                code.Line(1, "}");
                break;
            }
        }
        code.Line(1, "if (!ok_ || !r_.AtEnd())");
        code.Line(2, "return RPC_E_INVALID_DATA;");
        for (const ParamPlan& plan : plans) {
            if (plan.shape != Shape::Array)
                continue;
            const std::string& name = plan.parameter->name;
            code.Line(1, "if (present_" + name + " && count_" + name + " != " + StubSizeExpression(plan.size) + ")");
            code.Line(2, "return RPC_E_INVALID_DATA;");
        }
        std::string call = "self_->" + method.CppName() + "(";
        for (std::size_t i = 0; i < plans.size(); ++i) {
            const std::string& name = plans[i].parameter->name;
            std::string argument;
            switch (plans[i].shape) {
            case Shape::Value: argument = name + ".value"; break;
            case Shape::Pointer: argument = "present_" + name + " ? &" + name + ".value : nullptr"; break;
            case Shape::Array: argument = "present_" + name + " ? " + name + ".Data() : nullptr"; break;
            }
            call += (i ? ", " : "") + argument;
        }
        call += ")";
        code.Line(1, "const HRESULT result_ = " + call + ";");
        code.Line(1, "[[maybe_unused]] platform::com::WireWriter& w_ = call_.Reply(result_);");
        for (const ParamPlan& plan : plans) {
            if (!plan.out)
                continue;
            const std::string& name = plan.parameter->name;
            if (plan.shape == Shape::Pointer) {
                code.Line(1, "if (present_" + name + ")");
                code.Line(2, "{ " + WriteValue(plan.target, name + ".value") + " }");
            } else {
                code.Line(1, "if (present_" + name + ") {");
                std::string length = plan.length.parameter.empty() ? "count_" + name : StubSizeExpression(plan.length);
                code.Line(2, "std::uint32_t length_ = " + length + ";");
                code.Line(2, "if (length_ > count_" + name + ")");
                code.Line(3, "length_ = count_" + name + ";");
                code.Line(2, "w_.Write(length_);");
                if (plan.target.kind == TypeKind::Scalar && plan.target.scalarBytes == 1) {
                    code.Line(2, "w_.Bytes(" + name + ".Data(), length_);");
                } else {
                    code.Line(2, "for (std::uint32_t i_ = 0; i_ < length_; ++i_)");
                    code.Line(3, "{ " + WriteValue(plan.target, name + "[i_]") + " }");
                }
                code.Line(1, "}");
            }
        }
        code.Line(1, "return S_OK;");
        code.Line(0, "}");
        return code.Text();
    }

    std::string Proxy() const
    {
        Code code;
        SourceHead(code, {"platform/com/marshal.h"}, {"cstdint", "memory"});
        code.Line(0, "namespace " + m_namespace + " {");
        code.Line(0, "");
        code.Line(0, "namespace {");
        code.Line(0, "");
        code << StructCodecs();
        for (const Interface& definition : m_file.interfaces) {
            if (!IsRemotable(definition) || definition.isDispinterface)
                continue;
            Vtable vtable = BuildVtable(m_file, definition);
            std::string iid = IidName(m_file, definition.name);
            code.Line(0, "class Proxy_" + definition.name + " final : public platform::com::InterfaceProxyOf<" +
                             definition.name + "> {");
            code.Line(0, "public:");
            code.Line(1, "explicit Proxy_" + definition.name + "(platform::com::ProxyManager& manager) : InterfaceProxyOf(manager) {}");
            if (vtable.dispatchBased) {
                code.Line(1, "HRESULT GetTypeInfoCount(UINT* pctinfo) override");
                code.Line(1, "{");
                code.Line(2, "return platform::com::RemoteGetTypeInfoCount(*this, " + iid + ", pctinfo);");
                code.Line(1, "}");
                code.Line(1, "HRESULT GetTypeInfo(UINT iTInfo, LCID lcid, ITypeInfo** ppTInfo) override");
                code.Line(1, "{");
                code.Line(2, "return platform::com::RemoteGetTypeInfo(*this, " + iid + ", iTInfo, lcid, ppTInfo);");
                code.Line(1, "}");
                code.Line(1, "HRESULT GetIDsOfNames(REFIID riid, LPOLESTR* rgszNames, UINT cNames, LCID lcid, DISPID* rgDispId) override");
                code.Line(1, "{");
                code.Line(2, "return platform::com::RemoteGetIDsOfNames(*this, " + iid + ", riid, rgszNames, cNames, lcid, rgDispId);");
                code.Line(1, "}");
                code.Line(1, "HRESULT Invoke(DISPID dispIdMember, REFIID riid, LCID lcid, WORD wFlags, DISPPARAMS* pDispParams,");
                code.Line(1, "              VARIANT* pVarResult, EXCEPINFO* pExcepInfo, UINT* puArgErr) override");
                code.Line(1, "{");
                code.Line(2, "return platform::com::RemoteInvoke(*this, " + iid +
                                 ", dispIdMember, riid, lcid, wFlags, pDispParams, pVarResult, pExcepInfo, puArgErr);");
                code.Line(1, "}");
            }
            for (const VtableMember& member : vtable.members) {
                code.Line(0, "");
                code << ProxyMethod(definition, *member.method, member.slot);
            }
            code.Line(0, "};");
            code.Line(0, "");
            for (const VtableMember& member : vtable.members) {
                if (member.method->attributes.Has("local"))
                    continue;
                code << StubMethod(definition, *member.method,
                                   "StubMethod_" + definition.name + "_" + std::to_string(member.slot));
                code.Line(0, "");
            }
        }
        code.Line(0, "} // namespace");
        code.Line(0, "");
        for (const Interface& definition : m_file.interfaces) {
            if (!IsRemotable(definition) || definition.isDispinterface)
                continue;
            Vtable vtable = BuildVtable(m_file, definition);
            code.Line(0, "std::unique_ptr<platform::com::InterfaceProxy> CreateProxy_" + definition.name +
                             "(platform::com::ProxyManager& manager, REFIID)");
            code.Line(0, "{");
            code.Line(1, "return std::make_unique<Proxy_" + definition.name + ">(manager);");
            code.Line(0, "}");
            code.Line(0, "");
            code.Line(0, "HRESULT Stub_" + definition.name + "(void* object, std::uint16_t method, platform::com::StubCall& call)");
            code.Line(0, "{");
            code.Line(1, "auto* self = static_cast<" + definition.name + "*>(object);");
            code.Line(1, "switch (method) {");
            if (vtable.dispatchBased) {
                code.Line(1, "case 3:");
                code.Line(1, "case 4:");
                code.Line(1, "case 5:");
                code.Line(1, "case 6:");
                code.Line(2, "return platform::com::StubDispatchMethod(self, method, call);");
            }
            for (const VtableMember& member : vtable.members) {
                if (member.method->attributes.Has("local"))
                    continue;
                code.Line(1, "case " + std::to_string(member.slot) + ":");
                code.Line(2, "return StubMethod_" + definition.name + "_" + std::to_string(member.slot) + "(self, call);");
            }
            code.Line(1, "default:");
            code.Line(2, "return RPC_E_INVALIDMETHOD;");
            code.Line(1, "}");
            code.Line(0, "}");
            code.Line(0, "");
        }
        code.Line(0, "} // namespace " + m_namespace);
        return code.Text();
    }

    const File& m_file;
    TypeResolver m_resolver;
    std::string m_baseName;
    std::string m_namespace;
};

} // namespace

GeneratedFiles Generate(const File& file, const std::string& baseName)
{
    return Generator(file, baseName).Run();
}

} // namespace midl
