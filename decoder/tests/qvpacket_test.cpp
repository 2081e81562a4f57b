/*
 * Checks the packet record format. A record is a 40-byte little-endian header followed by the
 * data. WritePacketRecord appends one record, and ReadPacketRecord reads one at an offset that it
 * advances only on success. CPacketBlock keeps its own copy of the data and re-points pData at
 * that copy through copies and moves. ToPacket and FromPacket carry the fields to and from a
 * struct of the same shape. WritePacketFile and ReadPacketFile store a sequence of records and
 * refuse a file whose last record is cut short.
 */
#include "decoder/qvpacket.h"

#include "platform/testing/testing.h"

#include <gtest/gtest.h>

#include <fstream>

namespace decoder {
namespace {

TEST(PacketRecord, HeaderIsFortyLittleEndianBytesThenTheData)
{
    BYTE data[] = {0xAA, 0xBB, 0xCC};
    // A start of -2 and the largest 64-bit end show both the sign and the full width in the
    // written bytes.
    tagQVPACKET packet{0x0102030405060708ull, 0x11223344u, kPacketTypeQV00, -2, 0x7FFFFFFFFFFFFFFFll, 3, data};
    std::vector<BYTE> out;
    WritePacketRecord(out, packet);
    // The header is 8+4+4+8+8+4+4 = 40 bytes, and the pointer's slot is written as four zero bytes
    // rather than the address.
    const std::vector<BYTE> expected = {
        0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01,  // identifier
        0x44, 0x33, 0x22, 0x11,                          // flags
        'Q', 'V', '0', '0',                              // type
        0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,  // start
        0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F,  // end
        0x03, 0x00, 0x00, 0x00,                          // data size
        0x00, 0x00, 0x00, 0x00,                          // data field
        0xAA, 0xBB, 0xCC};
    EXPECT_EQ(out, expected);

    std::size_t offset = 0;
    std::optional<CPacketBlock> read = ReadPacketRecord(out, offset);
    ASSERT_TRUE(read);
    // 40 + 3 = 43 bytes were consumed.
    EXPECT_EQ(offset, out.size());
    EXPECT_EQ(read->packet().ullIdentifier, packet.ullIdentifier);
    EXPECT_EQ(read->packet().dwFlags, packet.dwFlags);
    EXPECT_EQ(read->packet().dwType, kPacketTypeQV00);
    EXPECT_EQ(read->packet().rStart, -2);
    EXPECT_EQ(read->packet().rEnd, packet.rEnd);
    ASSERT_EQ(read->packet().nSizeOfData, 3u);
    // The read block's pData points into its own buffer, not into out.
    EXPECT_EQ(read->packet().pData, read->data().data());
    EXPECT_EQ(read->packet().pData[2], 0xCC);
}

TEST(PacketRecord, TruncatedRecordsAreNotRead)
{
    BYTE data[8] = {};
    tagQVPACKET packet{1, 0, kPacketTypeQV00, 0, 0, 8, data};
    std::vector<BYTE> out;
    WritePacketRecord(out, packet);
    // Cuts at 0, inside the header (1 and 39), right after it (40) and one byte short of the
    // data's end (47 of 48). Each fails and leaves offset at 0.
    for (std::size_t cut : {0u, 1u, 39u, 40u, 47u}) {
        std::vector<BYTE> truncated(out.begin(), out.begin() + cut);
        std::size_t offset = 0;
        EXPECT_FALSE(ReadPacketRecord(truncated, offset)) << cut;
        EXPECT_EQ(offset, 0u);
    }
    // An offset past the end fails as well.
    std::size_t past = out.size() + 1;
    EXPECT_FALSE(ReadPacketRecord(out, past));
}

TEST(PacketRecord, CopiesKeepTheirOwnData)
{
    BYTE data[] = {1, 2};
    CPacketBlock original(tagQVPACKET{5, 0, kPacketTypeQV00, 0, 0, 2, data}, data);
    CPacketBlock copy = original;
    // The copy has its own buffer, so writing to it leaves the original at 1.
    copy.data()[0] = 9;
    EXPECT_EQ(original.packet().pData[0], 1);
    EXPECT_EQ(copy.packet().pData[0], 9);
    CPacketBlock moved = std::move(copy);
    // After the move, pData follows the buffer into the new block.
    EXPECT_EQ(moved.packet().pData, moved.data().data());
    EXPECT_EQ(moved.packet().nSizeOfData, 2u);
}

// A struct of the interface compiler's shape, with its own types.
struct OtherPacket {
    unsigned long long ullIdentifier;
    unsigned int dwFlags;
    unsigned int dwType;
    long long rStart;
    long long rEnd;
    unsigned int nSizeOfData;
    unsigned char* pData;
};

TEST(PacketRecord, ConvertsToAndFromALookAlikeStruct)
{
    BYTE data[] = {7};
    tagQVPACKET packet{0xFF00000001ull, 2, kPacketTypeQV00, 3, 4, 1, data};
    OtherPacket other{};
    ToPacket(packet, other);
    // The data pointer is carried over as it stands; the bytes themselves are not copied.
    EXPECT_EQ(other.pData, data);
    tagQVPACKET back = FromPacket(other);
    EXPECT_EQ(back.ullIdentifier, packet.ullIdentifier);
    EXPECT_EQ(back.rEnd, 4);
    EXPECT_EQ(back.pData, data);
}

TEST(PacketFile, RoundTripAndRefusalOfATruncatedFile)
{
    std::filesystem::path file = platform::testing::TestRoot() / "p.qvp";
    BYTE a[] = {1, 2, 3};
    std::vector<CPacketBlock> packets;
    packets.emplace_back(tagQVPACKET{1, 0, kPacketTypeQV00, 0, 0, 3, a}, a);
    packets.emplace_back(tagQVPACKET{2, 0, kPacketTypeQV00, 0, 0, 0, nullptr}, std::span<const BYTE>());
    ASSERT_TRUE(WritePacketFile(file, packets));
    // 40 + 3 bytes for the first record and 40 for the empty second one.
    EXPECT_EQ(std::filesystem::file_size(file), 40u + 3u + 40u);
    std::optional<std::vector<CPacketBlock>> read = ReadPacketFile(file);
    ASSERT_TRUE(read);
    ASSERT_EQ(read->size(), 2u);
    EXPECT_EQ((*read)[0].packet().ullIdentifier, 1u);
    EXPECT_EQ((*read)[1].packet().nSizeOfData, 0u);

    // Cutting one byte off the second header makes the whole file refused, as is a missing file.
    std::filesystem::resize_file(file, 40 + 3 + 39);
    EXPECT_FALSE(ReadPacketFile(file));
    EXPECT_FALSE(ReadPacketFile(platform::testing::TestRoot() / "missing"));
}

} // namespace
} // namespace decoder
