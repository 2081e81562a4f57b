/*
 * Registers a by-value marshaler for _Recordset. Serializing asks the object for _Recordset and
 * turns it into bytes; deserializing rebuilds a recordset from bytes and hands back the interface
 * the caller asked for. The function always returns true so it can initialise the header's inline
 * variable.
 */
#include "idl/recordset_by_value.h"

#include "platform/ado/ado.h"
#include "platform/ado/recordset_bytes.h"
#include "platform/com/marshal.h"

namespace idl {

bool RegisterRecordsetByValue()
{
    platform::com::ByValueMarshaler marshaler;
    marshaler.serialize = [](IUnknown* object, std::vector<std::uint8_t>& bytes) {
        void* raw = nullptr;
        if (FAILED(object->QueryInterface(IID__Recordset, &raw)) || !raw)
            return E_NOINTERFACE;
        auto* recordset = static_cast<_Recordset*>(raw);
        HRESULT hr = platform::ado::RecordsetToBytes(recordset, bytes);
        // Drops the reference QueryInterface added; the caller's object keeps its own.
        recordset->Release();
        return hr;
    };
    marshaler.deserialize = [](std::span<const std::uint8_t> bytes, REFIID iid, void** object) {
        _Recordset* recordset = nullptr;
        HRESULT hr = platform::ado::RecordsetFromBytes(bytes, &recordset);
        if (FAILED(hr))
            return hr;
        hr = recordset->QueryInterface(iid, object);
        recordset->Release();
        return hr;
    };
    platform::com::RegisterByValueInterface(IID__Recordset, std::move(marshaler));
    return true;
}

} // namespace idl
