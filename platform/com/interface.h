#pragma once
// What the interface compiler's output builds on: the trait that ties a C++
// interface type to its IID (the stand-in for __uuidof), and the tables that
// drive IDispatch for dual interfaces and dispinterfaces.

#include "platform/base/oleauto.h"
#include "platform/base/unknown.h"

#include <cstddef>

namespace platform::com {

// Specialised for every interface: static const IID& Iid(). Dual interfaces
// and dispinterfaces add `using Methods` (the C++ type whose virtual methods
// Invoke calls) and static const DispatchTable& Dispatch().
template <class Interface>
struct InterfaceTraits;

template <class Interface>
const IID& IidOf()
{
    return InterfaceTraits<Interface>::Iid();
}

class DispatchArgs;

// One member as IDispatch sees it. A property's get and put are two members
// with the same DISPID.
struct DispatchMember {
    const char16_t* name;
    DISPID dispid;
    WORD kind;                       // DISPATCH_METHOD, _PROPERTYGET, _PROPERTYPUT or _PROPERTYPUTREF
    UINT parameterCount;             // positional parameters; a [retval] is not one
    const char16_t* const* parameterNames;
    HRESULT (*invoke)(void* methods, DispatchArgs& args);
};

struct DispatchTable {
    const DispatchMember* members;
    std::size_t count;
};

} // namespace platform::com

template <>
struct platform::com::InterfaceTraits<IUnknown> {
    static const IID& Iid() { return IID_IUnknown; }
};

template <>
struct platform::com::InterfaceTraits<IDispatch> {
    static const IID& Iid() { return IID_IDispatch; }
};
