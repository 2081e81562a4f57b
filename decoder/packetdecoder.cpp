/*
 * Reassembles units from segment packets and routes each finished unit. PutSegment filters out
 * segments that are too short, repeated, malformed or orphaned, descrambles the payload in place,
 * appends it to m_unit and, on the last segment, calls DecodeUnit. DecodeUnit sends type 0 to
 * content decoding and every other type to each plug-in registered for it. State is kept per
 * decoder, and a change of identifier discards a half-built unit.
 */
#include "decoder/packetdecoder.h"

#include "cachedb/cacheutil.h"
#include "decoder/descramble.h"

namespace decoder {

// The ping, when one was given, runs on the first call and afterwards only once the tick count has
// passed m_nextPing. The signed difference keeps this right across the wrap: with next 0xFFFFFF00
// and now 0x100 the difference is +0x200, so it pings.
void CIndicatorPing::MaybePing(DWORD tickNow)
{
    // The tick count wraps; compare by difference.
    if (m_pinged && static_cast<LONG>(tickNow - m_nextPing) <= 0)
        return;
    if (m_ping)
        m_ping();
    m_pinged = true;
    m_nextPing = tickNow + kIntervalMs;
}

CPacketDecoder::CPacketDecoder(DecoderEnvironment& environment) : m_environment(environment)
{
    if (m_environment.loadPlugins)
        m_plugins = m_environment.loadPlugins();
}

void CPacketDecoder::ResetUnit()
{
    m_unit.clear();
    m_inUnit = false;
}

bool CPacketDecoder::PutSegment(tagQVPACKET& packet)
{
    if (packet.ullIdentifier != m_ullIdentifier) {
        ResetUnit();
        m_ullIdentifier = packet.ullIdentifier;
    }
    BYTE* segment = packet.pData;
    std::size_t size = segment ? packet.nSizeOfData : 0;
    if (size < 4)
        return true;

    if (m_environment.tickCount)
        m_environment.indicator.MaybePing(m_environment.tickCount());

    std::size_t headerLength = segment[0] & kSegmentHeaderLengthMask;
    BYTE flags = segment[1];
    std::size_t payloadLength = cachedb::ReadBigEndian16(segment + 2);
    if (headerLength > size)
        return true;

    int continuity = 255;
    if (flags & kSegmentContinuity) {
        if (size < 5)
            return true;  // the continuity byte would lie past the segment
        continuity = segment[4];
        // A segment is dropped only when the segment before it was flagged repeated and both carry
        // the same continuity byte. The pair is recorded only for segments that were appended to
        // the unit.
        if (m_lastRepeated && m_lastContinuity == continuity)
            return true;  // a repeat of the segment already taken
    }
    if (headerLength < MinimumHeaderLength(flags))
        return true;
    // E.g. size 10, header 5, payload 6: only five bytes remain after the header, so the segment
    // is refused with false.
    if (size - headerLength < payloadLength)
        return false;

    if (flags & kSegmentFirst)
        ResetUnit();
    else if (!m_inUnit)
        return true;  // the unit's first segment was lost

    // The whole rest of the segment is descrambled, including any bytes after the payload.
    if ((flags & kSegmentScrambleMask) == kSegmentScrambled)
        Descramble(std::span<BYTE>(segment + headerLength, size - headerLength));

    if (m_unit.size() + payloadLength > kMaxUnitSize) {
        ResetUnit();
        return true;
    }
    m_unit.insert(m_unit.end(), segment + headerLength, segment + headerLength + payloadLength);
    m_inUnit = true;

    if (flags & kSegmentLast) {
        DecodeUnit(packet.ullIdentifier);
        ResetUnit();
    }
    m_lastRepeated = (flags & kSegmentRepeated) != 0;
    m_lastContinuity = continuity;
    return true;
}

void CPacketDecoder::DecodeUnit(ULONGLONG ullIdentifier)
{
    if (m_unit.empty())
        return;
    BYTE type = m_unit[0];
    if (type == 0) {
        DATE now = m_environment.now ? m_environment.now() : cachedb::OleNow();
        std::string folder = m_environment.temporaryFolder ? m_environment.temporaryFolder() : std::string();
        std::unique_ptr<CContent> content = DecodeContentUnit(m_unit, ullIdentifier, now, m_pendingDelayMs,
                                                              folder, m_environment.fileNames);
        if (content && m_environment.deliver)
            m_environment.deliver(std::move(content));
        return;
    }
    // Every plug-in of the matching type gets the unit. E.g. a 10-byte unit of type 3 arrives with
    // rEnd 10, nSizeOfData 9 and pData at byte 1; a unit that is only a type byte arrives with a
    // null pData.
    for (const CUnitPlugin& plugin : m_plugins) {
        if (plugin.type != type || !plugin.proc)
            continue;
        tagQVPACKET unit{};
        unit.ullIdentifier = ullIdentifier;
        unit.dwType = type;
        unit.rEnd = static_cast<LONGLONG>(m_unit.size());
        unit.nSizeOfData = static_cast<DWORD>(m_unit.size() - 1);
        unit.pData = m_unit.size() > 1 ? m_unit.data() + 1 : nullptr;
        try {
            plugin.proc(&unit);
        } catch (...) {
            // A plug-in is foreign code; what it throws ends its own call only.
        }
    }
}

} // namespace decoder
