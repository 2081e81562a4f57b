// SAFEARRAY of one or two dimensions. rgsabound keeps the bounds in the
// order they were created; rgIndices[0] indexes the first dimension, which
// varies fastest in memory. Only the last dimension can be resized, which
// keeps the existing elements where they are.

#include "platform/base/oleauto.h"

#include <cstdlib>
#include <cstring>
#include <limits>

namespace {

// The descriptor the caller sees, followed by what the struct has no room
// for. Both standard-layout, so the SAFEARRAY* converts back.
struct SafeArrayBlock {
    // Must stay the first member, so that the address the caller holds is also the address of the
    // block.
    SAFEARRAY descriptor;
    // The element type, which the descriptor itself has no field for. It drives copying and
    // releasing.
    VARTYPE vartype;
};

// Only rgsabound[0] and rgsabound[1] exist in the descriptor.
constexpr UINT kMaxDims = 2;
// Limit on both the element count and the total data bytes. It keeps every size product within 64
// bits.
constexpr std::uint64_t kMaxDataBytes = 0x7FFFFFFF;
// Upper limit on the nesting depth of SafeArrayLock.
constexpr ULONG kMaxLocks = 0xFFFF;

// Valid only for arrays made by SafeArrayCreate, since only they carry the trailing vartype.
SafeArrayBlock* BlockOf(SAFEARRAY* psa) { return reinterpret_cast<SafeArrayBlock*>(psa); }

// FADF_HAVEVARTYPE is always set. Only BSTR, interface and VARIANT arrays add the flag that marks
// their owned contents.
USHORT FeaturesOf(VARTYPE vt)
{
    switch (vt) {
    case VT_BSTR:
        return FADF_BSTR | FADF_HAVEVARTYPE;
    case VT_UNKNOWN:
        return FADF_UNKNOWN | FADF_HAVEVARTYPE;
    case VT_DISPATCH:
        return FADF_DISPATCH | FADF_HAVEVARTYPE;
    case VT_VARIANT:
        return FADF_VARIANT | FADF_HAVEVARTYPE;
    default:
        return FADF_HAVEVARTYPE;
    }
}

// Product of all dimensions. Any empty dimension makes it 0.
std::uint64_t ElementCount(const SAFEARRAY* psa)
{
    std::uint64_t count = 1;
    for (UINT i = 0; i < psa->cDims; ++i)
        count *= psa->rgsabound[i].cElements;
    return count;
}

// Checks the bounds of one dimension and the size of the whole array.
bool BoundsAcceptable(const SAFEARRAYBOUND* bounds, UINT cDims, ULONG elementSize)
{
    std::uint64_t count = 1;
    for (UINT i = 0; i < cDims; ++i) {
        // The last index must fit in a LONG. For example, lLbound 0x7FFFFFFF with 2 elements gives
        // 2^31 and is rejected. An empty dimension skips this check.
        const std::int64_t last = static_cast<std::int64_t>(bounds[i].lLbound) + bounds[i].cElements - 1;
        if (bounds[i].cElements > 0 && last > std::numeric_limits<LONG>::max())
            return false;
        // Each step is checked against the cap before the next multiply, so the product stays
        // below 2^63.
        count *= bounds[i].cElements;  // below 2^31 * 2^32: cannot wrap
        if (count > kMaxDataBytes)
            return false;
    }
    return count * elementSize <= kMaxDataBytes;
}

// calloc zero-fills, so new BSTR and interface slots start null and new VARIANTs start as
// VT_EMPTY. Releasing such slots is harmless. Zero bytes give a null data pointer.
void* AllocateData(std::uint64_t bytes) { return bytes ? std::calloc(1, static_cast<std::size_t>(bytes)) : nullptr; }

// Releases what the elements [first, first + count) own; the memory stays.
void ReleaseElements(SAFEARRAY* psa, VARTYPE vt, std::uint64_t first, std::uint64_t count)
{
    auto* data = static_cast<BYTE*>(psa->pvData);
    for (std::uint64_t i = first; i < first + count; ++i) {
        void* element = data + i * psa->cbElements;
        switch (vt) {
        case VT_BSTR: {
            // The slot is reset to null, so releasing it a second time frees nothing.
            BSTR* slot = static_cast<BSTR*>(element);
            SysFreeString(*slot);
            *slot = nullptr;
            break;
        }
        case VT_UNKNOWN:
        case VT_DISPATCH: {
            IUnknown** slot = static_cast<IUnknown**>(element);
            if (*slot)
                (*slot)->Release();
            *slot = nullptr;
            break;
        }
        case VT_VARIANT:
            VariantClear(static_cast<VARIANT*>(element));
            break;
        // Plain value types own nothing, so the loop stops at the first element.
        default:
            return;
        }
    }
}

// Copies one element into uninitialised storage: BSTRs and VARIANTs deep,
// interfaces with a new reference.
HRESULT CopyElement(VARTYPE vt, const void* from, void* to, ULONG size)
{
    switch (vt) {
    case VT_BSTR: {
        const BSTR source = *static_cast<const BSTR*>(from);
        // Copies by byte length, not by characters, so embedded zeros and odd byte lengths
        // survive. A null BSTR stays null.
        BSTR copy = source ? SysAllocStringByteLen(reinterpret_cast<const char*>(source),
                                                   SysStringByteLen(source))
                           : nullptr;
        if (source && !copy)
            return E_OUTOFMEMORY;
        *static_cast<BSTR*>(to) = copy;
        return S_OK;
    }
    case VT_UNKNOWN:
    case VT_DISPATCH: {
        IUnknown* source = *static_cast<IUnknown* const*>(from);
        if (source)
            source->AddRef();
        *static_cast<IUnknown**>(to) = source;
        return S_OK;
    }
    case VT_VARIANT: {
        auto* target = static_cast<VARIANT*>(to);
        // The target is uninitialised storage, so it is set to VT_EMPTY first, before VariantCopy
        // clears it.
        VariantInit(target);
        return VariantCopy(target, static_cast<const VARIANT*>(from));
    }
    default:
        std::memcpy(to, from, size);
        return S_OK;
    }
}

// The first dimension has stride 1. With bounds {3,0},{2,1} and indices {1,2}, the offset is 1 +
// (2-1)*3 = 4 elements. Positions are computed in 64 bits, so a negative index compares correctly.
HRESULT ElementPointer(SAFEARRAY* psa, const LONG* rgIndices, void** element)
{
    if (!psa || !rgIndices)
        return E_INVALIDARG;
    std::uint64_t offset = 0;
    std::uint64_t stride = 1;
    for (UINT i = 0; i < psa->cDims; ++i) {
        const SAFEARRAYBOUND& bound = psa->rgsabound[i];
        const std::int64_t position = static_cast<std::int64_t>(rgIndices[i]) - bound.lLbound;
        if (position < 0 || position >= static_cast<std::int64_t>(bound.cElements))
            return DISP_E_BADINDEX;
        offset += static_cast<std::uint64_t>(position) * stride;
        stride *= bound.cElements;
    }
    *element = static_cast<BYTE*>(psa->pvData) + offset * psa->cbElements;
    return S_OK;
}

VARTYPE VartypeOf(SAFEARRAY* psa) { return BlockOf(psa)->vartype; }

} // namespace

SAFEARRAY* SafeArrayCreate(VARTYPE vt, UINT cDims, SAFEARRAYBOUND* rgsabound)
{
    // A size of 0 rejects types that carry no value.
    const ULONG elementSize = platform::base::VartypeSize(vt);
    if (elementSize == 0 || cDims < 1 || cDims > kMaxDims || !rgsabound ||
        !BoundsAcceptable(rgsabound, cDims, elementSize))
        return nullptr;

    auto* block = static_cast<SafeArrayBlock*>(std::calloc(1, sizeof(SafeArrayBlock)));
    if (!block)
        return nullptr;
    block->vartype = vt;
    SAFEARRAY& sa = block->descriptor;
    sa.cDims = static_cast<USHORT>(cDims);
    sa.fFeatures = FeaturesOf(vt);
    sa.cbElements = elementSize;
    for (UINT i = 0; i < cDims; ++i)
        sa.rgsabound[i] = rgsabound[i];
    const std::uint64_t bytes = ElementCount(&sa) * elementSize;
    sa.pvData = AllocateData(bytes);
    // With an empty array, bytes is 0 and pvData stays null; that is not a failure.
    if (bytes && !sa.pvData) {
        std::free(block);
        return nullptr;
    }
    return &block->descriptor;
}

SAFEARRAY* SafeArrayCreateVector(VARTYPE vt, LONG lLbound, ULONG cElements)
{
    SAFEARRAYBOUND bound{cElements, lLbound};
    return SafeArrayCreate(vt, 1, &bound);
}

HRESULT SafeArrayDestroy(SAFEARRAY* psa)
{
    if (!psa)
        return S_OK;
    // A locked array is left intact. The caller must unlock it first.
    if (psa->cLocks > 0)
        return DISP_E_ARRAYISLOCKED;
    // Owned contents are released before the memory itself is freed.
    if (psa->pvData)
        ReleaseElements(psa, VartypeOf(psa), 0, ElementCount(psa));
    std::free(psa->pvData);
    std::free(BlockOf(psa));
    return S_OK;
}

HRESULT SafeArrayCopy(SAFEARRAY* psa, SAFEARRAY** ppsaOut)
{
    if (!ppsaOut)
        return E_INVALIDARG;
    *ppsaOut = nullptr;
    if (!psa)
        return S_OK;
    const VARTYPE vt = VartypeOf(psa);
    SAFEARRAY* copy = SafeArrayCreate(vt, psa->cDims, psa->rgsabound);
    if (!copy)
        return E_OUTOFMEMORY;
    const std::uint64_t count = ElementCount(psa);
    // Both arrays have the same bounds and element size, so each element sits at the same offset
    // in both. The copy starts unlocked, whatever the source's lock count.
    for (std::uint64_t i = 0; i < count; ++i) {
        const std::uint64_t offset = i * psa->cbElements;
        const HRESULT hr = CopyElement(vt, static_cast<const BYTE*>(psa->pvData) + offset,
                                       static_cast<BYTE*>(copy->pvData) + offset, psa->cbElements);
        if (FAILED(hr)) {
            // Slots not yet copied are still zero from calloc, so destroying the partial copy
            // releases only what was copied.
            SafeArrayDestroy(copy);
            return hr;
        }
    }
    *ppsaOut = copy;
    return S_OK;
}

UINT SafeArrayGetDim(SAFEARRAY* psa) { return psa ? psa->cDims : 0; }

UINT SafeArrayGetElemsize(SAFEARRAY* psa) { return psa ? psa->cbElements : 0; }

HRESULT SafeArrayGetVartype(SAFEARRAY* psa, VARTYPE* pvt)
{
    if (!psa || !pvt)
        return E_INVALIDARG;
    *pvt = VartypeOf(psa);
    return S_OK;
}

namespace {

// The first (lower) and last (upper) index of dimension nDim, counted from 1.
// An empty dimension has its upper bound one below its lower bound.
HRESULT DimensionBound(SAFEARRAY* psa, UINT nDim, LONG* plBound, bool upper)
{
    if (!psa || !plBound)
        return E_INVALIDARG;
    if (nDim < 1 || nDim > psa->cDims)
        return DISP_E_BADINDEX;
    // The upper bound is computed in 64 bits. lLbound 0 with 0 elements gives -1.
    const SAFEARRAYBOUND& bound = psa->rgsabound[nDim - 1];
    *plBound = upper ? static_cast<LONG>(static_cast<std::int64_t>(bound.lLbound) + bound.cElements - 1)
                     : bound.lLbound;
    return S_OK;
}

} // namespace

HRESULT SafeArrayGetLBound(SAFEARRAY* psa, UINT nDim, LONG* plLbound)
{
    return DimensionBound(psa, nDim, plLbound, false);
}

HRESULT SafeArrayGetUBound(SAFEARRAY* psa, UINT nDim, LONG* plUbound)
{
    return DimensionBound(psa, nDim, plUbound, true);
}

HRESULT SafeArrayGetElement(SAFEARRAY* psa, LONG* rgIndices, void* pv)
{
    if (!pv)
        return E_INVALIDARG;
    void* element = nullptr;
    HRESULT hr = ElementPointer(psa, rgIndices, &element);
    if (FAILED(hr))
        return hr;
    // pv is taken as uninitialised storage: for a VARIANT nothing it held is freed.
    SafeArrayLock(psa);
    hr = CopyElement(VartypeOf(psa), element, pv, psa->cbElements);
    SafeArrayUnlock(psa);
    return hr;
}

// As OLE defines it: for BSTR, IUnknown and IDispatch arrays pv is the value
// itself; for every other type it points at the value.
HRESULT SafeArrayPutElement(SAFEARRAY* psa, LONG* rgIndices, void* pv)
{
    void* element = nullptr;
    HRESULT hr = ElementPointer(psa, rgIndices, &element);
    if (FAILED(hr))
        return hr;
    const VARTYPE vt = VartypeOf(psa);
    // A null pv is allowed only where pv is itself the value, meaning a null BSTR or interface.
    if (!pv && vt != VT_BSTR && vt != VT_UNKNOWN && vt != VT_DISPATCH)
        return E_INVALIDARG;

    const bool valueIsPointer = vt == VT_BSTR || vt == VT_UNKNOWN || vt == VT_DISPATCH;
    // For BSTR and interface arrays, CopyElement reads the value from pv's own storage.
    const void* source = valueIsPointer ? static_cast<const void*>(&pv) : pv;
    alignas(VARIANT) BYTE fresh[sizeof(VARIANT)];
    // The copy is made before the old element is released. This way a pv equal to the stored value
    // is copied before it is freed, and a failed copy leaves the element unchanged.
    hr = CopyElement(vt, source, fresh, psa->cbElements);
    if (FAILED(hr))
        return hr;

    SafeArrayLock(psa);
    // Turns the byte offset back into an element index, so that only this slot is released.
    const std::uint64_t index =
        static_cast<std::uint64_t>(static_cast<BYTE*>(element) - static_cast<BYTE*>(psa->pvData)) /
        psa->cbElements;
    ReleaseElements(psa, vt, index, 1);
    // Ownership of the fresh copy passes to the array, so fresh itself is never released.
    std::memcpy(element, fresh, psa->cbElements);
    SafeArrayUnlock(psa);
    return S_OK;
}

HRESULT SafeArrayPtrOfIndex(SAFEARRAY* psa, LONG* rgIndices, void** ppvData)
{
    if (!ppvData)
        return E_INVALIDARG;
    // The pointer is returned without taking a lock, and it is valid only until the next Redim or
    // Destroy.
    return ElementPointer(psa, rgIndices, ppvData);
}

HRESULT SafeArrayAccessData(SAFEARRAY* psa, void** ppvData)
{
    if (!psa || !ppvData)
        return E_INVALIDARG;
    // The lock is taken first and must be matched by SafeArrayUnaccessData. Until then, Destroy
    // and Redim refuse the array.
    const HRESULT hr = SafeArrayLock(psa);
    if (FAILED(hr))
        return hr;
    *ppvData = psa->pvData;
    return S_OK;
}

HRESULT SafeArrayUnaccessData(SAFEARRAY* psa) { return SafeArrayUnlock(psa); }

HRESULT SafeArrayLock(SAFEARRAY* psa)
{
    if (!psa)
        return E_INVALIDARG;
    if (psa->cLocks >= kMaxLocks)
        return E_UNEXPECTED;
    ++psa->cLocks;
    return S_OK;
}

HRESULT SafeArrayUnlock(SAFEARRAY* psa)
{
    if (!psa)
        return E_INVALIDARG;
    // An unmatched unlock is reported and the count stays at 0.
    if (psa->cLocks == 0)
        return E_UNEXPECTED;
    --psa->cLocks;
    return S_OK;
}

HRESULT SafeArrayRedim(SAFEARRAY* psa, SAFEARRAYBOUND* psaboundNew)
{
    if (!psa || !psaboundNew)
        return E_INVALIDARG;
    if (psa->cLocks > 0)
        return DISP_E_ARRAYISLOCKED;

    SAFEARRAYBOUND bounds[kMaxDims];
    for (UINT i = 0; i < psa->cDims; ++i)
        bounds[i] = psa->rgsabound[i];
    // Only the last dimension changes, which is the slowest-varying one in memory. Every kept
    // element therefore keeps its byte offset, and the old data can be copied as one prefix.
    bounds[psa->cDims - 1] = *psaboundNew;
    if (!BoundsAcceptable(bounds, psa->cDims, psa->cbElements))
        return E_INVALIDARG;

    const std::uint64_t oldCount = ElementCount(psa);
    std::uint64_t newCount = 1;
    for (UINT i = 0; i < psa->cDims; ++i)
        newCount *= bounds[i].cElements;

    const VARTYPE vt = VartypeOf(psa);
    // Example: bounds {3,0},{2,0} redimmed to {4,0} keeps 6 elements and zero-fills 6 more.
    // Redimmed to {1,0}, it keeps 3 and releases elements 3 to 5.
    void* data = AllocateData(newCount * psa->cbElements);
    if (newCount && !data)
        return E_OUTOFMEMORY;
    const std::uint64_t kept = oldCount < newCount ? oldCount : newCount;
    if (kept)
        std::memcpy(data, psa->pvData, static_cast<std::size_t>(kept * psa->cbElements));
    // The dropped tail is released from the old block before that block is freed.
    if (oldCount > kept)
        ReleaseElements(psa, vt, kept, oldCount - kept);
    std::free(psa->pvData);
    psa->pvData = data;
    // The new lower bound is stored as well, so kept elements stay in place while their indices
    // shift with it.
    psa->rgsabound[psa->cDims - 1] = *psaboundNew;
    return S_OK;
}
