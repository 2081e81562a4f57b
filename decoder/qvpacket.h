#pragma once
// The packet record that crosses the capture side, the server and the decoder,
// and its fixed layout in files and between processes: a 40-byte little-endian
// header (u64 identifier, u32 flags, four type bytes, i64 start, i64 end,
// u32 data size, u32 data field written as 0) followed by the data. A packet
// file is a plain concatenation of such records.
//
// The struct here is the native form. The interface compiler makes its own
// tagQVPACKET from the type library; FromPacket and ToPacket convert between
// any struct with these field names and this one.

#include "platform/base/wintypes.h"

#include <cstring>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace decoder {

struct tagQVPACKET {
    ULONGLONG ullIdentifier;  // high 32 bits: server value; low 32 bits: channel, device in the top byte
    DWORD dwFlags;
    DWORD dwType;             // four characters in memory order
    LONGLONG rStart;
    LONGLONG rEnd;
    DWORD nSizeOfData;
    BYTE* pData;
};

inline constexpr std::size_t kPacketHeaderSize = 40;

// A four-character code whose bytes in memory order are the four characters.
constexpr DWORD MakeFourCC(char a, char b, char c, char d)
{
    return DWORD{static_cast<BYTE>(a)} | (DWORD{static_cast<BYTE>(b)} << 8) |
           (DWORD{static_cast<BYTE>(c)} << 16) | (DWORD{static_cast<BYTE>(d)} << 24);
}
inline constexpr DWORD kPacketTypeQV00 = MakeFourCC('Q', 'V', '0', '0');

template <typename Packet>
tagQVPACKET FromPacket(const Packet& other)
{
    return tagQVPACKET{other.ullIdentifier, other.dwFlags, other.dwType, other.rStart,
                       other.rEnd, other.nSizeOfData, reinterpret_cast<BYTE*>(other.pData)};
}

template <typename Packet>
void ToPacket(const tagQVPACKET& packet, Packet& other)
{
    other.ullIdentifier = packet.ullIdentifier;
    other.dwFlags = packet.dwFlags;
    other.dwType = packet.dwType;
    other.rStart = packet.rStart;
    other.rEnd = packet.rEnd;
    other.nSizeOfData = packet.nSizeOfData;
    other.pData = reinterpret_cast<decltype(other.pData)>(packet.pData);
}

// A packet copy that owns its data: the one block every receiver keeps.
class CPacketBlock {
public:
    CPacketBlock() : m_header{} {}
    CPacketBlock(const tagQVPACKET& header, std::span<const BYTE> data)
        : m_header(header), m_data(data.begin(), data.end())
    {
        Repoint();
    }
    CPacketBlock(const CPacketBlock& other) : m_header(other.m_header), m_data(other.m_data) { Repoint(); }
    CPacketBlock(CPacketBlock&& other) noexcept
        : m_header(other.m_header), m_data(std::move(other.m_data))
    {
        Repoint();
        other.Repoint();
    }
    CPacketBlock& operator=(CPacketBlock other) noexcept
    {
        m_header = other.m_header;
        m_data.swap(other.m_data);
        Repoint();
        return *this;
    }

    tagQVPACKET& packet() { return m_header; }
    const tagQVPACKET& packet() const { return m_header; }
    std::span<BYTE> data() { return m_data; }
    std::span<const BYTE> data() const { return m_data; }

private:
    void Repoint()
    {
        m_header.nSizeOfData = static_cast<DWORD>(m_data.size());
        m_header.pData = m_data.empty() ? nullptr : m_data.data();
    }

    tagQVPACKET m_header;
    std::vector<BYTE> m_data;
};

namespace packetwire {
inline void Put(std::vector<BYTE>& out, std::uint64_t value, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        out.push_back(static_cast<BYTE>(value >> (8 * i)));
}
inline std::uint64_t Get(const BYTE* p, int bytes)
{
    std::uint64_t value = 0;
    for (int i = 0; i < bytes; ++i)
        value |= std::uint64_t{p[i]} << (8 * i);
    return value;
}
} // namespace packetwire

// Appends the record of a packet (header and nSizeOfData bytes of data).
inline void WritePacketRecord(std::vector<BYTE>& out, const tagQVPACKET& packet)
{
    using packetwire::Put;
    Put(out, packet.ullIdentifier, 8);
    Put(out, packet.dwFlags, 4);
    Put(out, packet.dwType, 4);
    Put(out, static_cast<std::uint64_t>(packet.rStart), 8);
    Put(out, static_cast<std::uint64_t>(packet.rEnd), 8);
    Put(out, packet.nSizeOfData, 4);
    Put(out, 0, 4);
    if (packet.nSizeOfData != 0 && packet.pData)
        out.insert(out.end(), packet.pData, packet.pData + packet.nSizeOfData);
}

// Reads the record at offset and moves offset past it. Nothing (and offset
// unchanged) when fewer bytes remain than the record declares.
inline std::optional<CPacketBlock> ReadPacketRecord(std::span<const BYTE> in, std::size_t& offset)
{
    using packetwire::Get;
    if (offset > in.size() || in.size() - offset < kPacketHeaderSize)
        return std::nullopt;
    const BYTE* p = in.data() + offset;
    tagQVPACKET header{};
    header.ullIdentifier = Get(p, 8);
    header.dwFlags = static_cast<DWORD>(Get(p + 8, 4));
    header.dwType = static_cast<DWORD>(Get(p + 12, 4));
    header.rStart = static_cast<LONGLONG>(Get(p + 16, 8));
    header.rEnd = static_cast<LONGLONG>(Get(p + 24, 8));
    std::size_t size = static_cast<std::size_t>(Get(p + 32, 4));
    if (in.size() - offset - kPacketHeaderSize < size)
        return std::nullopt;
    CPacketBlock block(header, in.subspan(offset + kPacketHeaderSize, size));
    offset += kPacketHeaderSize + size;
    return block;
}

// Reads a whole packet file. Nothing when the file cannot be read or ends in
// the middle of a record.
std::optional<std::vector<CPacketBlock>> ReadPacketFile(const std::filesystem::path& path);
// Writes packets as one file; false when it cannot be written.
bool WritePacketFile(const std::filesystem::path& path, std::span<const CPacketBlock> packets);

} // namespace decoder
