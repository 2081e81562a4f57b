// Segment packets from arbitrary bytes: each record is a length byte, a
// selector byte (which of two identifiers) and that many segment bytes.

#include "decoder/packetdecoder.h"

#include <cstdint>
#include <vector>

namespace {

LONG IgnoreUnit(decoder::tagQVPACKET* unit)
{
    volatile BYTE sink = unit->nSizeOfData ? unit->pData[unit->nSizeOfData - 1] : 0;
    (void)sink;
    return 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    decoder::DecoderEnvironment environment;
    environment.tickCount = [] { return DWORD{0}; };
    environment.now = [] { return DATE{40000}; };
    // No temporary folder: content units are parsed but no file is made.
    environment.temporaryFolder = [] { return std::string(); };
    environment.loadPlugins = [] {
        return std::vector<decoder::CUnitPlugin>{{5, nullptr, &IgnoreUnit}};
    };
    decoder::CPacketDecoder packetDecoder(environment);
    std::size_t offset = 0;
    while (offset + 2 <= size) {
        std::size_t length = data[offset];
        ULONGLONG identifier = data[offset + 1] & 1;
        offset += 2;
        length = std::min(length, size - offset);
        std::vector<BYTE> segment(data + offset, data + offset + length);
        offset += length;
        decoder::tagQVPACKET packet{identifier, 0, decoder::kPacketTypeQV00, 0, 0,
                                    static_cast<DWORD>(segment.size()), segment.empty() ? nullptr : segment.data()};
        packetDecoder.PutSegment(packet);
    }
    return 0;
}
