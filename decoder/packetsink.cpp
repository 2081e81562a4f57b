/*
 * The sink side of the packet path. SendPacket queues into the sink's ring and posts a message
 * carrying the ring's id, which the main thread looks up in CPacketRings. FinalConstruct registers
 * the ring and FinalRelease unregisters it. Connect and SendPacket use m_module, so FinalConstruct
 * must have succeeded before either is called.
 */
#include "decoder/packetsink.h"

#include "decoder/decodermodule.h"
#include "decoder/messages.h"
#include "platform/kernel/messages.h"

#include <cstring>

namespace decoder {

// ---- the ring ----

void CPacketRing::Put(CPacketBlock block)
{
    // An occupied write slot means the ring has wrapped onto the oldest packet. After 256 puts
    // with no take, the 257th drops slot 0 and moves m_read to 1.
    if (m_slots[m_write]) {
        // Full: the oldest packet goes unread.
        m_slots[m_write].reset();
        m_read = (m_read + 1) % kSlots;
    }
    m_slots[m_write] = std::move(block);
    m_write = (m_write + 1) % kSlots;
}

std::optional<CPacketBlock> CPacketRing::Take()
{
    // Slots fill in order from m_read, so an empty slot there means the ring is empty.
    if (!m_slots[m_read])
        return std::nullopt;
    std::optional<CPacketBlock> block = std::move(m_slots[m_read]);
    m_slots[m_read].reset();
    m_read = (m_read + 1) % kSlots;
    return block;
}

std::size_t CPacketRing::Count() const
{
    std::size_t count = 0;
    for (const std::optional<CPacketBlock>& slot : m_slots)
        count += slot.has_value();
    return count;
}

// ---- the table of rings ----

WPARAM CPacketRings::Add(CPacketRing& ring)
{
    // Ids start at 1 and only grow, so a removed ring's id never names a later ring.
    const WPARAM id = m_nextId++;
    m_rings.emplace(id, &ring);
    return id;
}

void CPacketRings::Remove(WPARAM id) { m_rings.erase(id); }

CPacketRing* CPacketRings::Find(WPARAM id) const
{
    auto found = m_rings.find(id);
    return found == m_rings.end() ? nullptr : found->second;
}

// ---- the sink ----

HRESULT CPellcoveRec::FinalConstruct()
{
    m_module = CDecoderModule::Current();
    if (!m_module)
        return E_UNEXPECTED;
    m_ringId = m_module->rings().Add(m_ring);
    return S_OK;
}

void CPellcoveRec::FinalRelease()
{
    if (m_module)
        m_module->rings().Remove(m_ringId);
    m_pServer.Release();
}

HRESULT CPellcoveRec::Connect(tagQVMODULEINFO* pmInfo, IUnknown* pServer)
{
    if (!pmInfo)
        return E_FAIL;
    // The decoder names no module type (its string 102 does not exist).
    std::memset(pmInfo->Type, 0, sizeof pmInfo->Type);
    pmInfo->Flags = 0;
    pmInfo->nNumType = 1;
    std::memset(pmInfo->Types, 0, sizeof pmInfo->Types);
    pmInfo->Types[0] = m_dwType;
    if (pServer)
        m_pServer = pServer;
    PostThreadMessageW(m_module->mainThread(), WM_QV_OPEN_CACHE, 0, 0);
    return S_OK;
}

HRESULT CPellcoveRec::Disconnect()
{
    m_pServer.Release();
    return S_OK;
}

HRESULT CPellcoveRec::SendPacket(::tagQVPACKET* pPacket)
{
    // A zero-size packet with a null pointer is accepted as empty.
    if (!pPacket || (pPacket->nSizeOfData != 0 && !pPacket->pData))
        return E_POINTER;
    const tagQVPACKET header = FromPacket(*pPacket);
    m_ring.Put(CPacketBlock(header, std::span<const BYTE>(pPacket->pData, pPacket->nSizeOfData)));
    PostThreadMessageW(m_module->mainThread(), WM_QV_PACKET, m_ringId, 0);
    return S_OK;
}

} // namespace decoder
