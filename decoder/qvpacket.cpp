/*
 * Reads and writes packet files as plain runs of records, using ReadPacketRecord and
 * WritePacketRecord.
 */
#include "decoder/qvpacket.h"

#include <fstream>
#include <iterator>

namespace decoder {

std::optional<std::vector<CPacketBlock>> ReadPacketFile(const std::filesystem::path& path)
{
    std::ifstream file(path, std::ios::binary);
    if (!file)
        return std::nullopt;
    std::vector<BYTE> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // Only a read error rejects the file; reaching its end is normal.
    if (file.bad())
        return std::nullopt;
    std::vector<CPacketBlock> packets;
    std::size_t offset = 0;
    // An empty file gives an empty list. A record cut short rejects the whole file; for example,
    // 50 bytes whose header declares 20 bytes of data would need 60.
    while (offset < bytes.size()) {
        std::optional<CPacketBlock> packet = ReadPacketRecord(bytes, offset);
        if (!packet)
            return std::nullopt;
        packets.push_back(std::move(*packet));
    }
    return packets;
}

bool WritePacketFile(const std::filesystem::path& path, std::span<const CPacketBlock> packets)
{
    // All records are built in memory before the file is truncated.
    std::vector<BYTE> bytes;
    for (const CPacketBlock& packet : packets)
        WritePacketRecord(bytes, packet.packet());
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    if (!file)
        return false;
    file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    file.close();
    // close flushes the stream, so this check also covers write errors found at the flush.
    return !file.fail();
}

} // namespace decoder
