#pragma once
// Routes each segment packet to the decoder of its capture device: the device
// number is the top byte of the identifier's low 32 bits. The cache manager
// owns one dispatch; a device's decoder is made on its first packet and lives
// until the dispatch is cleared.

#include "decoder/packetdecoder.h"
#include "decoder/qvpacket.h"

#include <map>
#include <memory>

namespace decoder {

class CPacketDispatch {
public:
    // The environment's unset functions get the system's defaults: the kernel
    // tick count, the local time, and the plug-ins under Pellcove\Limit.
    explicit CPacketDispatch(DecoderEnvironment environment);
    // The device decoders refer to the environment held here.
    CPacketDispatch(const CPacketDispatch&) = delete;
    CPacketDispatch& operator=(const CPacketDispatch&) = delete;

    static constexpr DWORD DeviceKey(ULONGLONG ullIdentifier)
    {
        return static_cast<DWORD>(ullIdentifier) & 0xFF000000u;
    }

    // The caller keeps the packet; its data is descrambled in place.
    void DispatchPacket(tagQVPACKET& packet);

    // Deletes every device decoder (the manager's shutdown).
    void Clear() { m_decoders.clear(); }
    std::size_t deviceCount() const { return m_decoders.size(); }
    CPacketDecoder* Find(DWORD deviceKey) const;
    DecoderEnvironment& environment() { return m_environment; }

private:
    DecoderEnvironment m_environment;
    std::map<DWORD, std::unique_ptr<CPacketDecoder>> m_decoders;
};

} // namespace decoder
