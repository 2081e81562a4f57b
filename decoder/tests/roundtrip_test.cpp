// Content encoded by the broadcast side comes out of the decoder as it went in.

#include "cachedb/cacheutil.h"
#include "decoder/packetdecoder.h"
#include "decoder_fixture.h"
#include "tools/qvcast/encoder.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

namespace decoder {
namespace {

using testing::DecoderFixture;

// Returns the whole file as bytes; a path that cannot be read gives an empty string.
std::string ReadAll(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

qvcast::ContentUnitSpec SampleSpec(std::size_t bytes)
{
    qvcast::ContentUnitSpec spec;
    // Byte i is i*7+3 cut to 8 bits. For example, i = 37 gives 262, stored as 6, so every position
    // is checked with varied values.
    for (std::size_t i = 0; i < bytes; ++i)
        spec.bytes.push_back(static_cast<BYTE>(i * 7 + 3));
    spec.name = "/番組/news/index.html";
    spec.mime = "text/html";
    spec.title = "今日のニュース";
    spec.subtitle = "夕方";
    spec.keywords = {"ニュース", "天気"};
    // Expiry is seven days on and touched is twelve hours on. In OLE dates, which count days,
    // these become kNow + 7 and kNow + 0.5 below.
    spec.expiry = qvcast::TimeSpec{'D', 7};
    spec.touched = qvcast::TimeSpec{'H', 12};
    spec.delayMs = 2500;
    spec.live = true;
    return spec;
}

class RoundTripTest : public ::testing::Test, public DecoderFixture {
protected:
    void Feed(std::vector<CPacketBlock>& packets)
    {
        for (CPacketBlock& packet : packets)
            decoder.PutSegment(packet.packet());
    }
    // Constructed after the DecoderFixture base, so environment is ready when the decoder takes
    // it.
    CPacketDecoder decoder{environment};
};

TEST_F(RoundTripTest, EveryElementAndEveryByteSurvivesAllSegmentOptions)
{
    struct Case {
        std::size_t bytes;
        qvcast::SegmentOptions options;
    };
    // Sizes run from empty to 70000 bytes, and segment sizes from 9 up to 0xFFFF + 6, the largest
    // the encoder accepts (0xFFFF + 7 throws below).
    const Case cases[] = {
        {0, {256, false, false, 0}},
        {100, {256, false, false, 0}},
        {1000, {64, false, false, 0}},
        {1000, {64, true, false, 0}},
        {1000, {9, true, true, 0}},
        {5000, {300, true, true, 2}},
        {5000, {300, false, true, 1}},
        {70000, {0xFFFF + 6, true, true, 0}},
    };
    // IP 0x40, device 2 and channel 0x0001000C; IP and channel are checked back on each content.
    qvcast::CSegmentEncoder encoder(qvcast::MakeIdentifier(0x40, 2, 0x0001000C));
    // Deliveries accumulate in the fixture, so each case must add exactly one.
    std::size_t expected = 0;
    for (const Case& c : cases) {
        qvcast::ContentUnitSpec spec = SampleSpec(c.bytes);
        std::vector<CPacketBlock> packets;
        encoder.AddUnit(qvcast::EncodeContentUnit(spec), c.options, packets);
        Feed(packets);
        ASSERT_EQ(delivered.size(), ++expected) << c.bytes << " bytes, segments of " << c.options.segmentSize;
        const CContent& content = *delivered.back();
        EXPECT_EQ(content.Name, "/番組/news/index.html");
        // The group is the name without its last part.
        EXPECT_EQ(content.GroupPath, "/番組/news");
        EXPECT_EQ(content.m_strMime, "text/html");
        // The title and subtitle come back joined by ", ".
        EXPECT_EQ(content.Title, "今日のニュース, 夕方");
        EXPECT_EQ(content.Keywords, spec.keywords);
        EXPECT_EQ(content.IP, 0x40u);
        EXPECT_EQ(content.Channel, 0x0001000Cu);
        EXPECT_EQ(content.Live, 1);
        EXPECT_NEAR(content.tmExpired, kNow + 7, 1e-9);
        EXPECT_NEAR(content.tmTouched, kNow + 0.5, 1e-9);
        // The 2500 ms delay puts tmCur 2500 ms after kNow.
        EXPECT_EQ(cachedb::MillisecondsBetween(kNow, content.tmCur), 2500);
        EXPECT_EQ(content.Length, static_cast<std::int64_t>(c.bytes));
        EXPECT_EQ(ReadAll(content.fileName), std::string(spec.bytes.begin(), spec.bytes.end()));
    }
}

TEST_F(RoundTripTest, RepeatedSegmentsAreTakenOnce)
{
    qvcast::CSegmentEncoder encoder(1);
    std::vector<CPacketBlock> packets;
    qvcast::ContentUnitSpec spec = SampleSpec(50);
    encoder.AddUnit(qvcast::EncodeContentUnit(spec), {20, false, true, 3}, packets);
    // With the last option set to 3, each segment is sent four times, so a quarter of the packets
    // is the segment count.
    std::size_t segments = packets.size() / 4;
    Feed(packets);
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(ReadAll(delivered[0]->fileName), std::string(spec.bytes.begin(), spec.bytes.end()));
    EXPECT_GT(segments, 5u);
}

TEST_F(RoundTripTest, FolderPartLengthAndMinimalUnits)
{
    qvcast::ContentUnitSpec spec;
    spec.name = "news/sports/a.gif";
    // With a folder part of 4, the group is the first four characters, "news", and both the name
    // and the group gain a leading slash.
    spec.folderPartLength = 4;
    qvcast::ContentUnitSpec bare;  // no elements at all
    bare.bytes = {1, 2, 3};
    qvcast::CSegmentEncoder encoder(7);
    std::vector<CPacketBlock> packets;
    encoder.AddUnit(qvcast::EncodeContentUnit(spec), {}, packets);
    encoder.AddUnit(qvcast::EncodeContentUnit(bare), {}, packets);
    Feed(packets);
    ASSERT_EQ(delivered.size(), 2u);
    EXPECT_EQ(delivered[0]->Name, "/news/sports/a.gif");
    EXPECT_EQ(delivered[0]->GroupPath, "/news");
    // A unit with no elements still delivers its bytes, with an empty name.
    EXPECT_EQ(delivered[1]->Name, "");
    EXPECT_EQ(delivered[1]->Length, 3);
}

TEST(SegmentEncoder, RefusesWhatTheDecoderCouldNotTake)
{
    qvcast::CSegmentEncoder encoder(1);
    std::vector<CPacketBlock> packets;
    std::vector<BYTE> unit(10);
    // A segment size of 5 and one of 0xFFFF + 7 are refused, as is a last option of 1 with both
    // flags off.
    EXPECT_THROW(encoder.AddUnit(unit, {5, false, false, 0}, packets), qvcast::EncodeError);
    EXPECT_THROW(encoder.AddUnit(unit, {0xFFFF + 7, false, false, 0}, packets), qvcast::EncodeError);
    EXPECT_THROW(encoder.AddUnit(unit, {100, false, false, 1}, packets), qvcast::EncodeError);
    qvcast::ContentUnitSpec longName;
    // A 128-character name and a 128-byte title are refused, and none of the refused calls adds a
    // packet.
    longName.name = "/" + std::string(127, 'a');
    EXPECT_THROW(qvcast::EncodeContentUnit(longName), qvcast::EncodeError);
    qvcast::ContentUnitSpec longTitle;
    longTitle.title = std::string(64, 'x') + std::string(64, 'y');
    EXPECT_THROW(qvcast::EncodeContentUnit(longTitle), qvcast::EncodeError);
    EXPECT_TRUE(packets.empty());
}

} // namespace
} // namespace decoder
