#pragma once
// What the generated proxies and stubs are written against: the wire
// encoding (little-endian, no padding), the codecs of BSTR, VARIANT,
// SAFEARRAY and interface pointers, the proxy and stub halves of a call, and
// the table that finds the proxy and stub of an interface by its IID.
//
// Also the hook through which a layer makes an interface cross by value (a
// recordset goes as its rows, not as a reference to an object left behind).

#include "platform/base/oleauto.h"
#include "platform/base/unknown.h"
#include "platform/com/interface.h"

#include <bit>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <span>
#include <type_traits>
#include <vector>

namespace platform::com {

namespace detail {
class Connection;
struct CallState;
} // namespace detail

// ---- the encoding ---------------------------------------------------------------
class WireWriter {
public:
    template <class T>
        requires(std::is_arithmetic_v<T> || std::is_enum_v<T>)
    void Write(T value)
    {
        if constexpr (std::is_enum_v<T>) {
            Write(static_cast<std::int32_t>(value));
        } else if constexpr (std::is_same_v<T, bool>) {
            Write(static_cast<std::uint8_t>(value ? 1 : 0));
        } else {
            using Bits = std::conditional_t<sizeof(T) == 1, std::uint8_t,
                         std::conditional_t<sizeof(T) == 2, std::uint16_t,
                         std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint64_t>>>;
            static_assert(sizeof(T) == sizeof(Bits));
            Bits bits = std::bit_cast<Bits>(value);
            std::uint8_t bytes[sizeof(T)];
            for (std::size_t i = 0; i < sizeof(T); ++i)
                bytes[i] = static_cast<std::uint8_t>(bits >> (8 * i));
            m_bytes.insert(m_bytes.end(), bytes, bytes + sizeof(T));
        }
    }
    void Presence(const void* pointer) { Write(static_cast<std::uint8_t>(pointer ? 1 : 0)); }
    void Bytes(const void* data, std::size_t size)
    {
        if (size)
            m_bytes.insert(m_bytes.end(), static_cast<const std::uint8_t*>(data),
                           static_cast<const std::uint8_t*>(data) + size);
    }
    void Guid(const GUID& guid);
    void String(std::string_view text);  // 32-bit length, then the bytes

    std::vector<std::uint8_t>& Buffer() { return m_bytes; }
    const std::vector<std::uint8_t>& Buffer() const { return m_bytes; }

private:
    std::vector<std::uint8_t> m_bytes;
};

class WireReader {
public:
    WireReader() = default;
    WireReader(const std::uint8_t* data, std::size_t size) : m_data(data), m_size(size) {}

    template <class T>
        requires(std::is_arithmetic_v<T> || std::is_enum_v<T>)
    bool Read(T& value)
    {
        if constexpr (std::is_enum_v<T>) {
            std::int32_t raw = 0;
            if (!Read(raw))
                return false;
            value = static_cast<T>(raw);
            return true;
        } else if constexpr (std::is_same_v<T, bool>) {
            std::uint8_t raw = 0;
            if (!Read(raw) || raw > 1)
                return Fail();
            value = raw != 0;
            return true;
        } else {
            using Bits = std::conditional_t<sizeof(T) == 1, std::uint8_t,
                         std::conditional_t<sizeof(T) == 2, std::uint16_t,
                         std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint64_t>>>;
            if (m_size - m_offset < sizeof(T))
                return Fail();
            Bits bits = 0;
            for (std::size_t i = 0; i < sizeof(T); ++i)
                bits |= static_cast<Bits>(static_cast<Bits>(m_data[m_offset + i]) << (8 * i));
            m_offset += sizeof(T);
            value = std::bit_cast<T>(bits);
            return true;
        }
    }
    bool Presence(bool& present);
    bool Bytes(void* data, std::size_t size);
    bool Guid(GUID& guid);
    bool String(std::string& text, std::size_t maximum);
    // A count of elements that follow, each at least minimumBytes long: it
    // cannot promise more elements than bytes remain.
    bool Count(std::uint32_t& count, std::size_t minimumBytes);
    // A count of elements the receiver allocates (an [out] array): bounded
    // by the largest frame, so a peer cannot make it allocate without limit.
    bool Capacity(std::uint32_t& count, std::size_t elementBytes);
    std::span<const std::uint8_t> Take(std::size_t size);

    std::size_t Remaining() const { return m_size - m_offset; }
    bool AtEnd() const { return !m_failed && m_offset == m_size; }
    bool Failed() const { return m_failed; }

private:
    bool Fail()
    {
        m_failed = true;
        return false;
    }

    const std::uint8_t* m_data = nullptr;
    std::size_t m_size = 0;
    std::size_t m_offset = 0;
    bool m_failed = false;
};

// The largest frame either side accepts.
inline constexpr std::size_t kMaximumFrameBytes = 64u << 20;

// The connection a call travels on: interface pointers are written as
// references that the peer at the other end can use. Without a connection
// only what crosses by value can be written and read.
class MarshalContext {
public:
    explicit MarshalContext(std::shared_ptr<detail::Connection> connection);
    ~MarshalContext();
    MarshalContext(const MarshalContext&) = delete;
    MarshalContext& operator=(const MarshalContext&) = delete;

    const std::shared_ptr<detail::Connection>& SharedConnection() const { return m_connection; }
    int depth = 0;  // nesting of VARIANTs being read, bounded against hostile input

private:
    std::shared_ptr<detail::Connection> m_connection;
};

namespace wire {

// Memory a stub hands to the callee for the length of one call (the data of
// a packet, for one).
class Arena {
public:
    template <class T>
    T* Allocate(std::size_t count)
    {
        static_assert(std::is_trivially_copyable_v<T>);
        std::size_t bytes = count * sizeof(T);
        auto block = std::make_unique_for_overwrite<std::uint8_t[]>(bytes ? bytes : 1);
        T* pointer = reinterpret_cast<T*>(block.get());
        m_blocks.push_back(std::move(block));
        return pointer;
    }

private:
    std::vector<std::unique_ptr<std::uint8_t[]>> m_blocks;
};

void WriteBstr(WireWriter& writer, BSTR value);
bool ReadBstr(WireReader& reader, BSTR* value);
HRESULT WriteVariant(MarshalContext& context, WireWriter& writer, const VARIANT& value);
bool ReadVariant(MarshalContext& context, WireReader& reader, VARIANT* value);
HRESULT WriteSafeArray(MarshalContext& context, WireWriter& writer, SAFEARRAY* value);
bool ReadSafeArray(MarshalContext& context, WireReader& reader, SAFEARRAY** value);
HRESULT WriteInterface(MarshalContext& context, WireWriter& writer, IUnknown* object, REFIID iid);
bool ReadInterfaceRaw(MarshalContext& context, WireReader& reader, REFIID iid, void** object);

template <class I>
bool ReadInterface(MarshalContext& context, WireReader& reader, REFIID iid, I*& object)
{
    void* raw = nullptr;
    bool ok = ReadInterfaceRaw(context, reader, iid, &raw);
    object = static_cast<I*>(raw);
    return ok;
}

// Freeing what a stub or proxy holds.
inline void FreeValue(BSTR& value)
{
    SysFreeString(value);
    value = nullptr;
}
inline void FreeValue(VARIANT& value) { VariantClear(&value); }
inline void FreeValue(SAFEARRAY*& value)
{
    if (value)
        SafeArrayDestroy(value);
    value = nullptr;
}
template <class I>
    requires std::is_base_of_v<IUnknown, I>
void FreeValue(I*& value)
{
    if (value)
        value->Release();
    value = nullptr;
}
template <class T>
    requires(std::is_trivially_copyable_v<T> && !std::is_pointer_v<T>)
void FreeValue(T&)
{
}

// A value held for the length of a call and freed afterwards.
template <class T>
struct Slot {
    T value{};

    Slot() = default;
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    ~Slot() { FreeValue(value); }

    T Release()
    {
        T result = value;
        value = T{};
        return result;
    }
};

template <class T>
class ArraySlot {
public:
    ArraySlot() = default;
    ArraySlot(const ArraySlot&) = delete;
    ArraySlot& operator=(const ArraySlot&) = delete;
    ~ArraySlot()
    {
        for (T& element : m_elements)
            FreeValue(element);
    }

    void Resize(std::size_t count) { m_elements.resize(count); }
    T* Data() { return m_elements.data(); }
    T& operator[](std::size_t index) { return m_elements[index]; }
    T Release(std::size_t index)
    {
        T result = m_elements[index];
        m_elements[index] = T{};
        return result;
    }

private:
    std::vector<T> m_elements;
};

} // namespace wire

// ---- proxies -----------------------------------------------------------------------------------
// One remote object as this process sees it: the identity (its IUnknown),
// the one remote reference it holds, and the interface proxies made for it.
class ProxyManager;

class InterfaceProxy {
public:
    explicit InterfaceProxy(ProxyManager& manager) : m_manager(manager) {}
    virtual ~InterfaceProxy() = default;
    InterfaceProxy(const InterfaceProxy&) = delete;
    InterfaceProxy& operator=(const InterfaceProxy&) = delete;

    virtual void* InterfacePointer() = 0;
    ProxyManager& Manager() const { return m_manager; }

protected:
    HRESULT ManagerQueryInterface(REFIID riid, void** ppvObject);
    ULONG ManagerAddRef();
    ULONG ManagerRelease();

private:
    ProxyManager& m_manager;
};

// The proxy of one interface: every IUnknown call goes to the proxy manager.
template <class Interface>
class InterfaceProxyOf : public Interface, public InterfaceProxy {
public:
    explicit InterfaceProxyOf(ProxyManager& manager) : InterfaceProxy(manager) {}

    void* InterfacePointer() override { return static_cast<Interface*>(this); }
    HRESULT QueryInterface(REFIID riid, void** ppvObject) override { return ManagerQueryInterface(riid, ppvObject); }
    ULONG AddRef() override { return ManagerAddRef(); }
    ULONG Release() override { return ManagerRelease(); }
};

// The caller's half of one call: the request is written, Send waits for the
// reply (serving calls made back into this thread meanwhile), and the reply
// is read.
class ProxyCall {
public:
    ProxyCall(InterfaceProxy& proxy, REFIID iid, std::uint16_t method);
    ProxyCall(ProxyManager& manager, REFIID iid, std::uint16_t method);
    ~ProxyCall();
    ProxyCall(const ProxyCall&) = delete;
    ProxyCall& operator=(const ProxyCall&) = delete;

    MarshalContext& Context();
    WireWriter& Request() { return m_request; }
    // The transport's result: S_OK when a reply arrived; the method's own
    // result is Result().
    HRESULT Send();
    WireReader& Reply() { return m_reply; }
    HRESULT Result() const { return m_result; }

private:
    ProxyManager& m_manager;
    std::unique_ptr<MarshalContext> m_context;
    WireWriter m_request;
    std::vector<std::uint8_t> m_replyBytes;
    WireReader m_reply;
    HRESULT m_result = E_UNEXPECTED;
};

// The object's half: the request to read and the reply to write.
class StubCall {
public:
    StubCall(MarshalContext& context, WireReader& request) : m_context(context), m_request(request) {}
    StubCall(const StubCall&) = delete;
    StubCall& operator=(const StubCall&) = delete;

    MarshalContext& Context() { return m_context; }
    WireReader& Request() { return m_request; }
    // Starts the reply with the method's result.
    WireWriter& Reply(HRESULT result)
    {
        m_reply.Write(result);
        m_replied = true;
        return m_reply;
    }
    bool Replied() const { return m_replied; }
    WireWriter& ReplyWriter() { return m_reply; }
    wire::Arena& Arena() { return m_arena; }

private:
    MarshalContext& m_context;
    WireReader& m_request;
    WireWriter m_reply;
    wire::Arena m_arena;
    bool m_replied = false;
};

using ProxyFactory = std::unique_ptr<InterfaceProxy> (*)(ProxyManager& manager, REFIID iid);
using StubFunction = HRESULT (*)(void* object, std::uint16_t method, StubCall& call);

struct InterfaceRegistration {
    const IID* iid;
    const char* name;
    ProxyFactory createProxy;
    StubFunction stub;
};

// Registers a generated file's proxies and stubs while that file is linked in.
class InterfaceRegistrar {
public:
    template <std::size_t N>
    explicit InterfaceRegistrar(const InterfaceRegistration (&entries)[N]) : InterfaceRegistrar(entries, N)
    {
    }
    InterfaceRegistrar(const InterfaceRegistration* entries, std::size_t count);
    ~InterfaceRegistrar();
    InterfaceRegistrar(const InterfaceRegistrar&) = delete;
    InterfaceRegistrar& operator=(const InterfaceRegistrar&) = delete;

private:
    const InterfaceRegistration* m_entries;
    std::size_t m_count;
};

const InterfaceRegistration* FindInterfaceRegistration(REFIID iid);

// The proxy and stub of dispinterfaces (every call goes through Invoke), and
// the IDispatch part of dual interfaces.
std::unique_ptr<InterfaceProxy> CreateDispatchProxy(ProxyManager& manager, REFIID iid);
HRESULT StubDispatch(void* object, std::uint16_t method, StubCall& call);
HRESULT StubDispatchMethod(IDispatch* object, std::uint16_t method, StubCall& call);
HRESULT RemoteGetTypeInfoCount(InterfaceProxy& proxy, REFIID iid, UINT* pctinfo);
HRESULT RemoteGetTypeInfo(InterfaceProxy& proxy, REFIID iid, UINT iTInfo, LCID lcid, ITypeInfo** ppTInfo);
HRESULT RemoteGetIDsOfNames(InterfaceProxy& proxy, REFIID iid, REFIID riid, LPOLESTR* rgszNames, UINT cNames,
                            LCID lcid, DISPID* rgDispId);
HRESULT RemoteInvoke(InterfaceProxy& proxy, REFIID iid, DISPID dispIdMember, REFIID riid, LCID lcid, WORD wFlags,
                     DISPPARAMS* pDispParams, VARIANT* pVarResult, EXCEPINFO* pExcepInfo, UINT* puArgErr);

// ---- interfaces that cross by value ---------------------------------------------------------------
struct ByValueMarshaler {
    // Writes the object's whole state.
    std::function<HRESULT(IUnknown* object, std::vector<std::uint8_t>& bytes)> serialize;
    // Makes a new object from the bytes and returns it with one reference, as
    // the interface iid.
    std::function<HRESULT(std::span<const std::uint8_t> bytes, REFIID iid, void** object)> deserialize;
};

// From now on an interface pointer of this IID (a parameter declared so, or
// a VARIANT holding an object that answers it) crosses as a copy.
void RegisterByValueInterface(REFIID iid, ByValueMarshaler marshaler);
void UnregisterByValueInterface(REFIID iid);

} // namespace platform::com
