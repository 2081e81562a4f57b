#pragma once
// Segment reassembly for one capture device. Every "QV00" packet carries one
// segment of a broadcast unit; CPacketDecoder drops repeats, descrambles
// flagged payloads, joins the payloads and hands each finished unit on: units
// of type 0 are decoded into content records, types 1 to 15 go to the unit
// plug-ins registered for them.
//
// Segment layout (big-endian numbers):
//   0     bits 0-5: header length H (bytes before the payload)
//   1     flags (kSegment...)
//   2-3   payload length L
//   4     continuity byte, with kSegmentContinuity
//   H..   L payload bytes; bytes after them are ignored

#include "decoder/content.h"
#include "decoder/contentunit.h"
#include "decoder/qvpacket.h"
#include "platform/base/wintypes.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace decoder {

inline constexpr BYTE kSegmentFirst = 0x80;
inline constexpr BYTE kSegmentLast = 0x40;
inline constexpr BYTE kSegmentScrambleMask = 0x30;
inline constexpr BYTE kSegmentScrambled = 0x10;
inline constexpr BYTE kSegmentRepeated = 0x04;
inline constexpr BYTE kSegmentContinuity = 0x01;
inline constexpr BYTE kSegmentHeaderLengthMask = 0x3F;

// The smallest header length a segment with these flags may declare.
constexpr std::size_t MinimumHeaderLength(BYTE flags)
{
    std::size_t minimum = (flags & kSegmentContinuity) ? 5 : 4;
    bool single = (flags & kSegmentFirst) && (flags & kSegmentLast) && !(flags & kSegmentRepeated);
    if (!single)
        ++minimum;
    return minimum - 1;
}

// A unit that grows past this without its last segment is dropped, so a
// stream of middle segments cannot take all memory.
inline constexpr std::size_t kMaxUnitSize = 64u << 20;

// The entry a unit plug-in exports as "_PacketProc@4". It receives the unit
// shaped like a packet: dwType the unit type, rEnd the unit length counting
// its type byte, pData and nSizeOfData the bytes after the type byte.
using PacketProc = LONG (*)(tagQVPACKET* pUnit);

struct CUnitPlugin {
    BYTE type;                       // 1..15
    std::shared_ptr<void> module;    // keeps the library loaded
    PacketProc proc;
};

// Tells the indicator window, at most once every 3000 ms for all devices,
// that data is arriving. The window (class "QVINDICATOR_CLASSNAME", title
// "Varnick Indicator MessageWnd", pinged with WM_USER, 1, 2) lies outside the
// system: the owner hands in the ping; without one nothing is sent.
class CIndicatorPing {
public:
    static constexpr DWORD kIntervalMs = 3000;
    explicit CIndicatorPing(std::function<void()> ping = {}) : m_ping(std::move(ping)) {}
    void MaybePing(DWORD tickNow);

private:
    std::function<void()> m_ping;
    DWORD m_nextPing = 0;
    bool m_pinged = false;
};

// What the decoders of all devices share; the manager owns it.
struct DecoderEnvironment {
    // The cache folder now (temporary files are made there); empty while the
    // cache is closed. Read for every file made.
    std::function<std::string()> temporaryFolder;
    // Takes each decoded record (the delivery thread's Add).
    std::function<void(std::unique_ptr<CContent>)> deliver;
    // Loads the unit plug-ins; called once for each new device decoder.
    std::function<std::vector<CUnitPlugin>()> loadPlugins;
    // The local time as an OLE date, and the tick count in ms.
    std::function<DATE()> now;
    std::function<DWORD()> tickCount;
    CIndicatorPing indicator;
    CTemporaryFileNames fileNames;
};

class CPacketDecoder {
public:
    explicit CPacketDecoder(DecoderEnvironment& environment);
    CPacketDecoder(const CPacketDecoder&) = delete;
    CPacketDecoder& operator=(const CPacketDecoder&) = delete;

    // Takes one segment packet; its data is descrambled in place. False only
    // when the segment declares more payload than it holds.
    bool PutSegment(tagQVPACKET& packet);

    bool inUnit() const { return m_inUnit; }
    std::size_t unitSize() const { return m_unit.size(); }
    DWORD pendingDelayMs() const { return m_pendingDelayMs; }
    std::size_t pluginCount() const { return m_plugins.size(); }

private:
    void ResetUnit();
    void DecodeUnit(ULONGLONG ullIdentifier);

    DecoderEnvironment& m_environment;
    ULONGLONG m_ullIdentifier = 0;
    std::vector<BYTE> m_unit;
    bool m_inUnit = false;
    bool m_lastRepeated = false;
    int m_lastContinuity = -1;
    DWORD m_pendingDelayMs = 0;
    std::vector<CUnitPlugin> m_plugins;
};

} // namespace decoder
