// The encoding of values that cross between processes.
//
//   BSTR       u32 byte length (0xFFFFFFFF for a null BSTR), the UTF-16 bytes
//   VARIANT    u16 vt, then the value: integers and reals little-endian in
//              their width, BSTR as above, SAFEARRAY and interfaces as below.
//              A VT_BYREF VARIANT crosses as the value it refers to.
//   SAFEARRAY  u8 present; u16 element vt, u16 dimensions, per dimension u32
//              count and i32 lower bound; the elements in memory order
//   interface  u8 kind: 0 null; 1 reference: endpoint, u64 object id, GUID
//              iid; 2 by value: GUID iid, u32 length, the bytes

#include "platform/com/marshal.h"
#include "platform/com/runtime.h"

#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <shared_mutex>

namespace platform::com {

namespace {

// Written as the length of a null BSTR. An empty BSTR is written with length 0, so null and empty
// stay distinct after a round trip.
constexpr std::uint32_t kNullBstr = 0xFFFFFFFFu;
// Caps how deeply VARIANTs may nest, counted in context.depth across both the writer and the
// reader. VARIANT arrays recurse from WriteSafeArray into WriteVariant, and from ReadSafeArray
// into ReadVariant, so this bounds that recursion.
constexpr int kMaximumVariantDepth = 16;
// Used by both the writer and the reader. ReadSafeArray also sizes its fixed bounds array with it,
// so raising it changes that stack array too.
constexpr USHORT kMaximumDimensions = 2;

// The shared_mutex lets lookups run concurrently while registration and removal take it
// exclusively. The entries are kept in registration order, and FindByValueOfObject tries them in
// that order.
struct ByValueRegistry {
    std::shared_mutex mutex;
    std::vector<std::pair<IID, ByValueMarshaler>> entries;
};

// A function-local static, constructed on first use; C++ makes that initialization thread-safe.
ByValueRegistry& ByValue()
{
    static ByValueRegistry registry;
    return registry;
}

// Matches only the exact IID. The marshaler is copied out under the shared lock, so the caller can
// use it after the lock is released.
bool FindByValue(REFIID iid, ByValueMarshaler& marshaler)
{
    ByValueRegistry& registry = ByValue();
    std::shared_lock lock(registry.mutex);
    for (auto& [registered, entry] : registry.entries) {
        if (registered == iid) {
            marshaler = entry;
            return true;
        }
    }
    return false;
}

// The by-value interface an object answers, when it is passed as a plain
// IUnknown or IDispatch (a recordset inside a VARIANT).
bool FindByValueOfObject(IUnknown* object, IID& iid, ByValueMarshaler& marshaler)
{
    // The entries are copied out so the registry lock is not held while the object's
    // QueryInterface runs.
    std::vector<std::pair<IID, ByValueMarshaler>> entries;
    {
        ByValueRegistry& registry = ByValue();
        std::shared_lock lock(registry.mutex);
        entries = registry.entries;
    }
    for (auto& [registered, entry] : entries) {
        void* found = nullptr;
        // The first registered IID the object answers wins. The reference QueryInterface added is
        // released at once, because only the IID is needed and the caller keeps its own reference
        // to object.
        if (SUCCEEDED(object->QueryInterface(registered, &found)) && found) {
            static_cast<IUnknown*>(found)->Release();
            iid = registered;
            marshaler = entry;
            return true;
        }
    }
    return false;
}

// Bytes one scalar element takes on the wire; 0 for the types with codecs of their own.
std::size_t ScalarWireSize(VARTYPE vt)
{
    // VT_BOOL takes 2 bytes and VT_INT and VT_UINT take 4. Callers use a result of 0 to mean "not
    // a scalar".
    switch (vt) {
    case VT_I1:
    case VT_UI1: return 1;
    case VT_I2:
    case VT_UI2:
    case VT_BOOL: return 2;
    case VT_I4:
    case VT_UI4:
    case VT_INT:
    case VT_UINT:
    case VT_ERROR:
    case VT_R4: return 4;
    case VT_I8:
    case VT_UI8:
    case VT_R8:
    case VT_DATE:
    case VT_CY: return 8;
    default: return 0;
    }
}

void WriteScalar(WireWriter& writer, VARTYPE vt, const void* value)
{
    // Reads the value as an unsigned integer of the wire width, so the bits of VT_R4 and VT_R8
    // cross unchanged. Nothing is written for a non-scalar vt, so callers must check it first.
    switch (ScalarWireSize(vt)) {
    case 1: writer.Write(*static_cast<const std::uint8_t*>(value)); break;
    case 2: writer.Write(*static_cast<const std::uint16_t*>(value)); break;
    case 4: writer.Write(*static_cast<const std::uint32_t*>(value)); break;
    case 8: writer.Write(*static_cast<const std::uint64_t*>(value)); break;
    default: break;
    }
}

bool ReadScalar(WireReader& reader, VARTYPE vt, void* value)
{
    // Returns false for a non-scalar vt, so an unsupported element type fails the read instead of
    // being skipped.
    switch (ScalarWireSize(vt)) {
    case 1: return reader.Read(*static_cast<std::uint8_t*>(value));
    case 2: return reader.Read(*static_cast<std::uint16_t*>(value));
    case 4: return reader.Read(*static_cast<std::uint32_t*>(value));
    case 8: return reader.Read(*static_cast<std::uint64_t*>(value));
    default: return false;
    }
}

// The least number of wire bytes one element of vt takes.
std::size_t MinimumElementBytes(VARTYPE vt)
{
    // The results are used to bound counts against the bytes remaining: a length prefix for BSTR
    // (4), a vt for VARIANT (2), and a kind byte for interfaces (1). A result of 0 marks an
    // element type that both SafeArray codecs reject.
    if (std::size_t size = ScalarWireSize(vt))
        return size;
    switch (vt) {
    case VT_BSTR: return 4;
    case VT_VARIANT: return 2;
    case VT_UNKNOWN:
    case VT_DISPATCH: return 1;
    default: return 0;
    }
}

} // namespace

// ---- WireWriter / WireReader ---------------------------------------------------------------------

void WireWriter::Guid(const GUID& guid)
{
    // The field order must match WireReader::Guid. Data1 to Data3 go through Write, and the 8
    // bytes of Data4 are written raw.
    Write(guid.Data1);
    Write(guid.Data2);
    Write(guid.Data3);
    Bytes(guid.Data4, sizeof guid.Data4);
}

void WireWriter::String(std::string_view text)
{
    // Writes a u32 length followed by the bytes, with no terminator.
    Write(static_cast<std::uint32_t>(text.size()));
    Bytes(text.data(), text.size());
}

bool WireReader::Presence(bool& present)
{
    std::uint8_t flag = 0;
    // Only 0 and 1 are accepted; any other byte fails the reader rather than counting as present.
    if (!Read(flag) || flag > 1)
        return Fail();
    present = flag != 0;
    return true;
}

bool WireReader::Bytes(void* data, std::size_t size)
{
    // The length is checked before copying, so a short buffer is never read past its end.
    if (size > Remaining())
        return Fail();
    // The memcpy is skipped for size 0, so data may then be null.
    if (size)
        std::memcpy(data, m_data + m_offset, size);
    m_offset += size;
    return true;
}

bool WireReader::Guid(GUID& guid)
{
    return Read(guid.Data1) && Read(guid.Data2) && Read(guid.Data3) && Bytes(guid.Data4, sizeof guid.Data4);
}

bool WireReader::String(std::string& text, std::size_t maximum)
{
    std::uint32_t size = 0;
    // The maximum caps the length before any allocation, and the remaining-bytes check keeps the
    // assign inside the buffer.
    if (!Read(size) || size > maximum || size > Remaining())
        return Fail();
    text.assign(reinterpret_cast<const char*>(m_data + m_offset), size);
    m_offset += size;
    return true;
}

bool WireReader::Count(std::uint32_t& count, std::size_t minimumBytes)
{
    if (!Read(count))
        return false;
    if (minimumBytes == 0)
        minimumBytes = 1;
    // Dividing instead of multiplying avoids overflow. For example, with 100 bytes remaining and
    // minimumBytes 4, a count of up to 25 passes and 26 fails. A minimumBytes of 0 is treated as
    // 1.
    if (count > Remaining() / minimumBytes)
        return Fail();
    return true;
}

bool WireReader::Capacity(std::uint32_t& count, std::size_t elementBytes)
{
    if (!Read(count))
        return false;
    if (elementBytes == 0)
        elementBytes = 1;
    // Same test as Count, but against kMaximumFrameBytes rather than the bytes left in this
    // buffer.
    if (count > kMaximumFrameBytes / elementBytes)
        return Fail();
    return true;
}

// The span points into the reader's own buffer and stays valid only while that buffer lives. An
// over-long request returns an empty span, so callers compare its size with what they asked for.
std::span<const std::uint8_t> WireReader::Take(std::size_t size)
{
    if (size > Remaining()) {
        Fail();
        return {};
    }
    std::span<const std::uint8_t> taken(m_data + m_offset, size);
    m_offset += size;
    return taken;
}

// The context carries the connection used for interface references, and the depth counter that
// WriteVariant and ReadVariant share.
MarshalContext::MarshalContext(std::shared_ptr<detail::Connection> connection) : m_connection(std::move(connection)) {}
MarshalContext::~MarshalContext() = default;

// ---- by-value registry -------------------------------------------------------------------------

void RegisterByValueInterface(REFIID iid, ByValueMarshaler marshaler)
{
    // Re-registering an IID replaces its marshaler in place and keeps the entry's position; a new
    // IID is appended.
    ByValueRegistry& registry = ByValue();
    std::unique_lock lock(registry.mutex);
    for (auto& [registered, entry] : registry.entries) {
        if (registered == iid) {
            entry = std::move(marshaler);
            return;
        }
    }
    registry.entries.emplace_back(iid, std::move(marshaler));
}

void UnregisterByValueInterface(REFIID iid)
{
    ByValueRegistry& registry = ByValue();
    std::unique_lock lock(registry.mutex);
    // Removes every entry with this IID, or does nothing if there is none. Copies already taken by
    // FindByValueOfObject are unaffected.
    std::erase_if(registry.entries, [&](const auto& entry) { return entry.first == iid; });
}

namespace wire {

void WriteBstr(WireWriter& writer, BSTR value)
{
    if (!value) {
        writer.Write(kNullBstr);
        return;
    }
    // SysStringByteLen counts bytes without the terminator, so an odd byte length survives. The
    // bytes are written raw in host order.
    UINT bytes = SysStringByteLen(value);
    writer.Write(static_cast<std::uint32_t>(bytes));
    writer.Bytes(value, bytes);
}

// *value is cleared first, so the caller sees null on every failure. The null sentinel returns
// true with a null BSTR.
bool ReadBstr(WireReader& reader, BSTR* value)
{
    *value = nullptr;
    std::uint32_t bytes = 0;
    if (!reader.Read(bytes))
        return false;
    if (bytes == kNullBstr)
        return true;
    std::span<const std::uint8_t> data = reader.Take(bytes);
    if (data.size() != bytes)
        return false;
    *value = SysAllocStringByteLen(reinterpret_cast<const char*>(data.data()), bytes);
    return *value != nullptr;
}

HRESULT WriteInterface(MarshalContext& context, WireWriter& writer, IUnknown* object, REFIID iid)
{
    std::shared_ptr<detail::Runtime> runtime = detail::Runtime::Current();
    if (!runtime)
        return CO_E_NOTINITIALIZED;
    // The connection may be null. WriteReference then still writes null and by-value objects, but
    // returns E_UNEXPECTED for anything that needs a reference.
    return runtime->WriteReference(context.SharedConnection().get(), writer, object, iid);
}

bool ReadInterfaceRaw(MarshalContext& context, WireReader& reader, REFIID iid, void** object)
{
    *object = nullptr;
    std::shared_ptr<detail::Runtime> runtime = detail::Runtime::Current();
    if (!runtime)
        return false;
    return runtime->ReadReference(context.SharedConnection(), reader, iid, object);
}

// The presence byte comes first, so a null array becomes a single 0 byte. On a failure return, the
// writer already holds part of the encoding.
HRESULT WriteSafeArray(MarshalContext& context, WireWriter& writer, SAFEARRAY* value)
{
    writer.Presence(value);
    if (!value)
        return S_OK;
    VARTYPE vt = VT_EMPTY;
    if (FAILED(SafeArrayGetVartype(value, &vt)))
        return DISP_E_BADVARTYPE;
    UINT dimensions = SafeArrayGetDim(value);
    if (dimensions == 0 || dimensions > kMaximumDimensions || MinimumElementBytes(vt) == 0)
        return DISP_E_BADVARTYPE;
    writer.Write(static_cast<std::uint16_t>(vt));
    writer.Write(static_cast<std::uint16_t>(dimensions));
    std::size_t elements = 1;
    // Dimensions are 1-based here. The count is computed in 64 bits so upper - lower + 1 cannot
    // overflow LONG. For example, lower 1 and upper 10 give 10, and upper below lower gives 0. Any
    // zero dimension makes elements 0.
    for (UINT dimension = 1; dimension <= dimensions; ++dimension) {
        LONG lower = 0;
        LONG upper = 0;
        SafeArrayGetLBound(value, dimension, &lower);
        SafeArrayGetUBound(value, dimension, &upper);
        std::uint32_t count = upper >= lower ? static_cast<std::uint32_t>(static_cast<std::int64_t>(upper) - lower + 1) : 0;
        writer.Write(count);
        writer.Write(static_cast<std::int32_t>(lower));
        elements *= count;
    }
    void* data = nullptr;
    // An empty array ends after its header, without touching its data.
    if (elements == 0)
        return S_OK;
    if (FAILED(SafeArrayAccessData(value, &data)))
        return E_UNEXPECTED;
    HRESULT hr = S_OK;
    UINT size = SafeArrayGetElemsize(value);
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    // One-byte types go as a single block. Other types are walked with the array's own element
    // size as stride, which may differ from the wire size. The loop stops at the first failed
    // write.
    if (ScalarWireSize(vt) == 1) {
        writer.Bytes(bytes, elements);
    } else {
        for (std::size_t i = 0; i < elements && SUCCEEDED(hr); ++i) {
            const void* element = bytes + i * size;
            switch (vt) {
            case VT_BSTR: WriteBstr(writer, *static_cast<const BSTR*>(element)); break;
            case VT_VARIANT: hr = WriteVariant(context, writer, *static_cast<const VARIANT*>(element)); break;
            case VT_UNKNOWN:
            case VT_DISPATCH:
                hr = WriteInterface(context, writer, *static_cast<IUnknown* const*>(element),
                                    vt == VT_DISPATCH ? IID_IDispatch : IID_IUnknown);
                break;
            default: WriteScalar(writer, vt, element); break;
            }
        }
    }
    // Always paired with the successful SafeArrayAccessData above, even when an element failed.
    SafeArrayUnaccessData(value);
    return hr;
}

// *value stays null on every failure. Checking after each dimension keeps elements at or below
// remaining/minimum, so the 64-bit product cannot overflow. For example, with 8 bytes left and
// VT_I4, at most 2 elements are accepted.
bool ReadSafeArray(MarshalContext& context, WireReader& reader, SAFEARRAY** value)
{
    *value = nullptr;
    bool present = false;
    if (!reader.Presence(present))
        return false;
    if (!present)
        return true;
    std::uint16_t vt = 0;
    std::uint16_t dimensions = 0;
    if (!reader.Read(vt) || !reader.Read(dimensions) || dimensions == 0 || dimensions > kMaximumDimensions)
        return false;
    // A vt carrying any flag bits gets a minimum of 0 here and is rejected.
    std::size_t minimum = MinimumElementBytes(vt);
    if (minimum == 0)
        return false;
    SAFEARRAYBOUND bounds[kMaximumDimensions]{};
    std::uint64_t elements = 1;
    for (std::uint16_t i = 0; i < dimensions; ++i) {
        std::int32_t lower = 0;
        if (!reader.Read(bounds[i].cElements) || !reader.Read(lower))
            return false;
        bounds[i].lLbound = lower;
        elements *= bounds[i].cElements;
        if (elements > reader.Remaining() / minimum)
            return false;  // more elements than bytes left to describe them
    }
    // On a failure midway, SafeArrayDestroy releases the BSTRs, VARIANTs and interfaces already
    // stored, together with the array.
    SAFEARRAY* array = SafeArrayCreate(vt, dimensions, bounds);
    if (!array)
        return false;
    bool ok = true;
    if (elements > 0) {
        void* data = nullptr;
        if (FAILED(SafeArrayAccessData(array, &data))) {
            SafeArrayDestroy(array);
            return false;
        }
        UINT size = SafeArrayGetElemsize(array);
        auto* bytes = static_cast<std::uint8_t*>(data);
        if (ScalarWireSize(vt) == 1) {
            ok = reader.Bytes(bytes, elements);
        } else {
            for (std::uint64_t i = 0; i < elements && ok; ++i) {
                void* element = bytes + i * size;
                switch (vt) {
                case VT_BSTR: ok = ReadBstr(reader, static_cast<BSTR*>(element)); break;
                case VT_VARIANT: ok = ReadVariant(context, reader, static_cast<VARIANT*>(element)); break;
                case VT_UNKNOWN:
                case VT_DISPATCH: {
                    void* object = nullptr;
                    // The object is stored even when the read failed, when it is null, so
                    // SafeArrayDestroy never sees a stale slot.
                    ok = ReadInterfaceRaw(context, reader, vt == VT_DISPATCH ? IID_IDispatch : IID_IUnknown, &object);
                    *static_cast<void**>(element) = object;
                    break;
                }
                default: ok = ReadScalar(reader, vt, element); break;
                }
            }
        }
        SafeArrayUnaccessData(array);
    }
    if (!ok) {
        SafeArrayDestroy(array);
        return false;
    }
    *value = array;
    return true;
}

HRESULT WriteVariant(MarshalContext& context, WireWriter& writer, const VARIANT& value)
{
    // VariantCopyInd dereferences into copy. A result that is still VT_BYREF is rejected. The copy
    // is not by-reference, so the recursive call takes the normal path.
    if (value.vt & VT_BYREF) {
        // A reference crosses as the value it refers to.
        VARIANT copy;
        VariantInit(&copy);
        HRESULT hr = VariantCopyInd(&copy, &value);
        if (FAILED(hr))
            return hr;
        if (copy.vt & VT_BYREF) {
            VariantClear(&copy);
            return DISP_E_BADVARTYPE;
        }
        hr = WriteVariant(context, writer, copy);
        VariantClear(&copy);
        return hr;
    }
    // The depth is incremented before the work and decremented on every exit, so the context stays
    // usable after a failure. For example, 16 nested VARIANT arrays pass and a 17th fails.
    if (++context.depth > kMaximumVariantDepth) {
        --context.depth;
        return DISP_E_BADVARTYPE;
    }
    HRESULT hr = S_OK;
    VARTYPE vt = value.vt;
    if (vt & VT_ARRAY) {
        // The full vt goes out, element type included; ReadVariant checks it against the array's
        // own vartype.
        writer.Write(static_cast<std::uint16_t>(vt));
        hr = WriteSafeArray(context, writer, value.parray);
    } else if (vt == VT_EMPTY || vt == VT_NULL) {
        writer.Write(static_cast<std::uint16_t>(vt));
    } else if (vt == VT_BSTR) {
        writer.Write(static_cast<std::uint16_t>(vt));
        WriteBstr(writer, value.bstrVal);
    } else if (vt == VT_UNKNOWN || vt == VT_DISPATCH) {
        writer.Write(static_cast<std::uint16_t>(vt));
        hr = WriteInterface(context, writer, value.punkVal, vt == VT_DISPATCH ? IID_IDispatch : IID_IUnknown);
    } else if (ScalarWireSize(vt) != 0) {
        writer.Write(static_cast<std::uint16_t>(vt));
        // Every scalar member starts at the union's start, so WriteScalar takes only the width it
        // needs from there.
        WriteScalar(writer, vt, &value.llVal);
    } else {
        hr = DISP_E_BADVARTYPE;
    }
    --context.depth;
    return hr;
}

bool ReadVariant(MarshalContext& context, WireReader& reader, VARIANT* value)
{
    // value starts as VT_EMPTY and gets a type only once its payload has been read, so a failure
    // leaves nothing to clear. The depth is touched only after vt was read.
    VariantInit(value);
    std::uint16_t vt = 0;
    if (!reader.Read(vt))
        return false;
    if (++context.depth > kMaximumVariantDepth) {
        --context.depth;
        return false;
    }
    bool ok = false;
    if (vt & VT_ARRAY) {
        SAFEARRAY* array = nullptr;
        VARTYPE element = static_cast<VARTYPE>(vt & ~VT_ARRAY);
        // VT_BYREF arrays are refused; WriteVariant never emits VT_BYREF.
        ok = (vt & VT_BYREF) == 0 && ReadSafeArray(context, reader, &array);
        VARTYPE actual = VT_EMPTY;
        // The element type in vt must match the array. For example, VT_ARRAY|VT_I4 carrying a
        // VT_BSTR array is destroyed and rejected. A null array skips this check.
        if (ok && array && (FAILED(SafeArrayGetVartype(array, &actual)) || actual != element)) {
            SafeArrayDestroy(array);
            ok = false;
        }
        if (ok) {
            value->vt = vt;
            value->parray = array;
        }
    } else if (vt == VT_EMPTY || vt == VT_NULL) {
        value->vt = vt;
        ok = true;
    } else if (vt == VT_BSTR) {
        BSTR text = nullptr;
        ok = ReadBstr(reader, &text);
        if (ok) {
            value->vt = VT_BSTR;
            value->bstrVal = text;
        }
    } else if (vt == VT_UNKNOWN || vt == VT_DISPATCH) {
        void* object = nullptr;
        ok = ReadInterfaceRaw(context, reader, vt == VT_DISPATCH ? IID_IDispatch : IID_IUnknown, &object);
        if (ok) {
            value->vt = vt;
            value->punkVal = static_cast<IUnknown*>(object);
        }
    } else if (ScalarWireSize(vt) != 0) {
        // Zeroing first means a narrower read leaves the upper bytes 0. An unsupported vt falls
        // through with ok still false.
        value->llVal = 0;
        ok = ReadScalar(reader, vt, &value->llVal);
        if (ok)
            value->vt = vt;
    }
    --context.depth;
    return ok;
}

} // namespace wire

// ---- interface references ---------------------------------------------------------------------------

namespace detail {

HRESULT Runtime::WriteReference(Connection* connection, WireWriter& writer, IUnknown* object, REFIID iid)
{
    // Kind byte 0 means null.
    if (!object) {
        writer.Write(std::uint8_t{0});
        return S_OK;
    }
    IID byValueIid = iid;
    ByValueMarshaler marshaler;
    // An exact by-value IID is tried first. Only a plain IUnknown or IDispatch leads to probing
    // what the object answers. Neither path needs a connection.
    bool byValue = FindByValue(iid, marshaler);
    if (!byValue && (iid == IID_IUnknown || iid == IID_IDispatch))
        byValue = FindByValueOfObject(object, byValueIid, marshaler);
    if (byValue) {
        std::vector<std::uint8_t> bytes;
        HRESULT hr = marshaler.serialize ? marshaler.serialize(object, bytes) : E_NOTIMPL;
        if (FAILED(hr))
            return hr;
        // Checked before the length is narrowed to u32.
        if (bytes.size() > kMaximumFrameBytes)
            return E_OUTOFMEMORY;
        writer.Write(std::uint8_t{2});
        writer.Guid(byValueIid);
        writer.Write(static_cast<std::uint32_t>(bytes.size()));
        writer.Bytes(bytes.data(), bytes.size());
        return S_OK;
    }
    if (!connection)
        return E_UNEXPECTED;  // a reference needs a peer to refer to
    void* proxy = nullptr;
    // A proxy is recognised by this IID, whose result is used directly as its ProxyManager. Only
    // the key is kept past the Release.
    if (SUCCEEDED(object->QueryInterface(IID_IProxyManagerIdentity, &proxy)) && proxy) {
        auto* manager = static_cast<ProxyManager*>(proxy);
        ProxyKey key = manager->Key();
        manager->Release();
        // Only the object's own process can be given a proxy's object: there
        // the reference names an object of its own.
        if (key.endpoint != connection->PeerEndpoint())
            return E_NOTIMPL;
        writer.Write(std::uint8_t{1});
        writer.String(key.endpoint);
        writer.Write(key.objectId);
        writer.Guid(iid);
        return S_OK;
    }
    // Otherwise a local object is exported: the exporter records it for the peer endpoint and this
    // apartment's thread, and returns the id that goes on the wire with this runtime's own
    // endpoint.
    Apartment* apartment = CurrentApartment();
    if (!apartment)
        return CO_E_NOTINITIALIZED;
    HRESULT hr = EnsureListening();
    if (FAILED(hr))
        return hr;
    std::uint64_t objectId = 0;
    hr = m_exporter.Export(object, connection->PeerEndpoint(), apartment->threadId, objectId);
    if (FAILED(hr))
        return hr;
    writer.Write(std::uint8_t{1});
    writer.String(m_endpoint);
    writer.Write(objectId);
    writer.Guid(iid);
    return S_OK;
}

// *object is null on every failure, and kind 0 gives success with null.
bool Runtime::ReadReference(const std::shared_ptr<Connection>& connection, WireReader& reader, REFIID iid,
                            void** object)
{
    *object = nullptr;
    std::uint8_t kind = 0;
    if (!reader.Read(kind))
        return false;
    if (kind == 0)
        return true;
    if (kind == 2) {
        IID registered{};
        std::uint32_t size = 0;
        if (!reader.Guid(registered) || !reader.Read(size))
            return false;
        std::span<const std::uint8_t> bytes = reader.Take(size);
        if (bytes.size() != size)
            return false;
        ByValueMarshaler marshaler;
        // The marshaler is looked up by the IID on the wire, but asked for the caller's iid.
        // Success also requires a non-null object.
        if (!FindByValue(registered, marshaler) || !marshaler.deserialize)
            return false;
        return SUCCEEDED(marshaler.deserialize(bytes, iid, object)) && *object;
    }
    // Any kind other than 0, 1 or 2 fails, as does a reference that arrives without a connection.
    if (kind != 1 || !connection)
        return false;
    std::string endpoint;
    std::uint64_t objectId = 0;
    IID referencedIid{};
    // The endpoint length is capped at 4096 bytes.
    if (!reader.String(endpoint, 4096) || !reader.Read(objectId) || !reader.Guid(referencedIid))
        return false;
    if (endpoint == m_endpoint) {
        // One of this process's own objects, handed back.
        IUnknown* identity = m_exporter.Identity(objectId);
        if (!identity)
            return false;
        HRESULT hr = identity->QueryInterface(iid, object);
        identity->Release();
        return SUCCEEDED(hr);
    }
    if (endpoint != connection->PeerEndpoint())
        return false;  // a third process's object is never sent
    ProxyKey key{endpoint, objectId};
    ProxyManager* manager = nullptr;
    {
        // TryAddRef fails for a manager whose count has already dropped to zero. A new manager
        // then replaces it under the same key. Each read adds one remote reference.
        std::lock_guard lock(m_proxiesMutex);
        auto found = m_proxies.find(key);
        if (found != m_proxies.end() && found->second->TryAddRef()) {
            manager = found->second;
            manager->AddRemoteReferences(1);
        } else {
            auto created = std::make_unique<ProxyManager>(weak_from_this(), connection, key);
            created->AddRemoteReferences(1);
            // Balances the Release after InterfaceFor, just as TryAddRef does on the found path.
            // The map stores a raw pointer.
            created->AddRef();
            manager = created.release();  // owned by its reference count
            m_proxies[key] = manager;
        }
    }
    // The second argument says whether the requested IID is the one on the wire, or IID_IUnknown.
    HRESULT hr = manager->InterfaceFor(iid, iid == referencedIid || iid == IID_IUnknown, object);
    manager->Release();
    return SUCCEEDED(hr);
}

void Runtime::ForgetProxy(ProxyManager* manager)
{
    std::lock_guard lock(m_proxiesMutex);
    auto found = m_proxies.find(manager->Key());
    // The entry is erased only if it still points to this manager, since a replacement may already
    // be stored under the same key.
    if (found != m_proxies.end() && found->second == manager)
        m_proxies.erase(found);
}

} // namespace detail

} // namespace platform::com
