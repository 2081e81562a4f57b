#include "platform/ado/errors.h"

#include <utility>

namespace platform::ado {

namespace {

struct LastFailure {
    HRESULT hr = S_OK;
    std::string description;
};

thread_local LastFailure t_lastFailure;

} // namespace

void ThrowAdoError(ErrorValueEnum error, std::string description)
{
    throw _com_error(AdoErrorResult(error), std::move(description));
}

void LeaveErrorDescription(HRESULT hr, std::string description)
{
    t_lastFailure = {hr, std::move(description)};
}

void ThrowFailedCall(HRESULT hr)
{
    // Only a description left for this very result belongs to this failure.
    std::string description;
    if (t_lastFailure.hr == hr)
        description = std::move(t_lastFailure.description);
    t_lastFailure = {};
    throw _com_error(hr, std::move(description));
}

} // namespace platform::ado
