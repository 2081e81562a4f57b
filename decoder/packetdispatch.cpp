/*
 * Keeps one CPacketDecoder per device key, each made on demand. All of them share the environment
 * this dispatch owns, so the dispatch must outlive them.
 */
#include "decoder/packetdispatch.h"

#include "cachedb/cacheutil.h"
#include "decoder/unitplugins.h"
#include "platform/kernel/threads.h"

namespace decoder {

// Only unset functions are replaced; functions the caller set are kept.
CPacketDispatch::CPacketDispatch(DecoderEnvironment environment) : m_environment(std::move(environment))
{
    if (!m_environment.tickCount)
        m_environment.tickCount = [] { return GetTickCount(); };
    if (!m_environment.now)
        m_environment.now = [] { return cachedb::OleNow(); };
    if (!m_environment.loadPlugins)
        m_environment.loadPlugins = [] { return LoadUnitPlugins(); };
}

void CPacketDispatch::DispatchPacket(tagQVPACKET& packet)
{
    // E.g. identifier 0x12345678 gives key 0x12000000. operator[] inserts an empty entry, which is
    // filled on first use.
    std::unique_ptr<CPacketDecoder>& decoder = m_decoders[DeviceKey(packet.ullIdentifier)];
    if (!decoder)
        decoder = std::make_unique<CPacketDecoder>(m_environment);
    decoder->PutSegment(packet);
}

CPacketDecoder* CPacketDispatch::Find(DWORD deviceKey) const
{
    auto found = m_decoders.find(deviceKey);
    return found == m_decoders.end() ? nullptr : found->second.get();
}

} // namespace decoder
