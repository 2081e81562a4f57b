#pragma once
// The decoder's packet sink PellcoveRec. The media source connects it and
// hands it every "QV00" packet; the sink copies each packet into its ring and
// posts WM_QV_PACKET to the main thread, which takes the oldest packet out
// and hands it to the packet dispatch.
//
// The message names the ring by an id from CPacketRings, never by its
// address: a sink released while its messages still wait in the queue takes
// its ring out of the table, and those messages then find nothing.
//
// Everything here runs on the decoder's main thread (the sink lives in its
// single-threaded apartment), so the rings take no lock.

#include "decoder/qvpacket.h"
#include "pellcove.h"
#include "platform/com/atlcom.h"

#include <map>
#include <optional>
#include <vector>

namespace decoder {

class CDecoderModule;

// 256 slots, each empty or holding one packet copy. When every slot is
// taken, a new packet pushes out the oldest one.
class CPacketRing {
public:
    static constexpr std::size_t kSlots = 256;

    CPacketRing() : m_slots(kSlots) {}

    void Put(CPacketBlock block);
    // The oldest packet, or nothing when the ring is empty.
    std::optional<CPacketBlock> Take();
    std::size_t Count() const;

private:
    std::vector<std::optional<CPacketBlock>> m_slots;
    std::size_t m_write = 0;
    std::size_t m_read = 0;
};

// The rings of the live sinks, by ids that are never given out twice.
class CPacketRings {
public:
    WPARAM Add(CPacketRing& ring);
    void Remove(WPARAM id);
    CPacketRing* Find(WPARAM id) const;
    std::size_t Count() const { return m_rings.size(); }

private:
    std::map<WPARAM, CPacketRing*> m_rings;
    WPARAM m_nextId = 1;
};

class CPellcoveRec : public CComObjectRootEx<CComSingleThreadModel>,
                     public CComCoClass<CPellcoveRec, &CLSID_PellcoveRec>,
                     public IQVMediaData {
public:
    using InterfaceMap = platform::com::InterfaceMap<IQVMediaData>;

    // Fails with E_UNEXPECTED outside the decoder's module.
    HRESULT FinalConstruct();
    void FinalRelease();

    // Fills pmInfo (E_FAIL when it is null, and nothing else happens), keeps
    // pServer, and asks the main thread to open the cache (WM_QV_OPEN_CACHE).
    HRESULT Connect(tagQVMODULEINFO* pmInfo, IUnknown* pServer) override;
    // Lets the server go.
    HRESULT Disconnect() override;
    // Copies the packet into the ring and posts WM_QV_PACKET. E_POINTER for
    // a null packet, or one that claims data without a pointer to it.
    HRESULT SendPacket(::tagQVPACKET* pPacket) override;

private:
    CDecoderModule* m_module = nullptr;
    CPacketRing m_ring;
    WPARAM m_ringId = 0;
    CComPtr<IUnknown> m_pServer;
    DWORD m_dwType = kPacketTypeQV00;
};

} // namespace decoder
