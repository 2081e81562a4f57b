#pragma once
// How failures travel inside the layer: internals throw _com_error with a
// description; the raw methods of a COM interface turn that into an HRESULT
// and leave the description for this thread, where the throwing wrapper
// picks it up again (the part IErrorInfo plays between COM objects).

#include "platform/ado/ado.h"

#include <exception>
#include <new>
#include <string>

namespace platform::ado {

[[noreturn]] void ThrowAdoError(ErrorValueEnum error, std::string description);

void LeaveErrorDescription(HRESULT hr, std::string description);

template <class Body>
HRESULT CallReportingErrors(Body&& body) noexcept
{
    try {
        body();
        return S_OK;
    } catch (const _com_error& error) {
        LeaveErrorDescription(error.Error(), error.Description());
        return error.Error();
    } catch (const std::bad_alloc&) {
        LeaveErrorDescription(E_OUTOFMEMORY, "out of memory");
        return E_OUTOFMEMORY;
    } catch (const std::exception& error) {
        LeaveErrorDescription(E_FAIL, error.what());
        return E_FAIL;
    }
}

} // namespace platform::ado
