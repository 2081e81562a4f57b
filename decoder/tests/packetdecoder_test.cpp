/*
 * Exercises CPacketDecoder by building QV segments byte by byte and checking what reaches the
 * type-indexed unit plug-ins and the content records. Each segment is a header (length byte H,
 * flags, big-endian payload length, continuity byte) followed by a payload whose first byte is the
 * unit's type. PacketDecoderTest rebuilds the decoder and clears the shared plug-in call log in
 * SetUp, and Units() reads that log back. The tests cover the segment state machine, malformed
 * input, descrambling, content records with their carried-over delay, and the indicator's
 * three-second ping limit.
 */
#include "decoder/packetdecoder.h"

#include "decoder/descramble.h"
#include "decoder_fixture.h"

#include <gtest/gtest.h>

#include <random>

namespace decoder {
namespace {

using testing::DecoderFixture;
using testing::PluginCalls;
using testing::RecordingPacketProc;

// The low 24 bits (5) come back as the content record's Channel in the content test, and the byte
// above them is what dispatch treats as the device.
constexpr ULONGLONG kIdentifier = 0x0000000001000005ull;

struct Segment {
    BYTE flags = 0;
    std::vector<BYTE> payload;
    int headerLength = -1;      // default: the smallest the flags allow, plus one
    int payloadLength = -1;     // default: the payload's size
    BYTE continuity = 0;
    std::vector<BYTE> trailing; // bytes after the payload
};

// Lays out byte 0 as H, byte 1 as the flags, bytes 2 and 3 as the payload length (high byte first)
// and byte 4 as continuity. The header is then padded or cut to exactly H bytes, so the payload
// always starts at offset H.
std::vector<BYTE> MakeSegment(const Segment& s)
{
    std::size_t header = s.headerLength >= 0 ? s.headerLength : MinimumHeaderLength(s.flags) + 1;
    std::size_t length = s.payloadLength >= 0 ? s.payloadLength : s.payload.size();
    // At least five bytes are allocated so bytes[4] can be written even when H is smaller. The
    // resize below then cuts the fixed fields back to H, which is how short-header segments are
    // made.
    std::vector<BYTE> bytes(std::max<std::size_t>(header, 5), 0);
    bytes[0] = static_cast<BYTE>(header);
    bytes[1] = s.flags;
    bytes[2] = static_cast<BYTE>(length >> 8);
    bytes[3] = static_cast<BYTE>(length);
    bytes[4] = s.continuity;
    bytes.resize(header);
    bytes.insert(bytes.end(), s.payload.begin(), s.payload.end());
    bytes.insert(bytes.end(), s.trailing.begin(), s.trailing.end());
    return bytes;
}

class PacketDecoderTest : public ::testing::Test, public DecoderFixture {
protected:
    void SetUp() override
    {
        PluginCalls().clear();
        // Plug-ins 1 and 3 share type 5 and plug-in 2 takes type 6, so a type-5 unit must reach
        // two plug-ins in table order. Type 7 reaches none.
        plugins = {{5, nullptr, &RecordingPacketProc<1>},
                   {6, nullptr, &RecordingPacketProc<2>},
                   {5, nullptr, &RecordingPacketProc<3>}};
        decoder = std::make_unique<CPacketDecoder>(environment);
    }

    bool Put(std::vector<BYTE> bytes, ULONGLONG identifier = kIdentifier)
    {
        // An empty vector passes a null data pointer with size 0 rather than the address of an
        // empty buffer.
        tagQVPACKET packet{identifier, 0, kPacketTypeQV00, 0, 0, static_cast<DWORD>(bytes.size()),
                           bytes.empty() ? nullptr : bytes.data()};
        return decoder->PutSegment(packet);
    }
    bool Put(const Segment& segment, ULONGLONG identifier = kIdentifier)
    {
        return Put(MakeSegment(segment), identifier);
    }

    // The units type 5 plug-in 1 received, as byte strings after the type byte.
    std::vector<std::string> Units() const
    {
        std::vector<std::string> units;
        for (const testing::PluginCall& call : PluginCalls())
            if (call.plugin == 1)
                units.emplace_back(call.bytes.begin(), call.bytes.end());
        return units;
    }

    std::unique_ptr<CPacketDecoder> decoder;
};

// In these tests the first payload byte is the unit type that chooses the plug-ins. Units() strips
// it.
std::vector<BYTE> Payload(std::string_view text) { return {text.begin(), text.end()}; }

TEST_F(PacketDecoderTest, SingleSegmentUnitsAreDecodedAtOnce)
{
    // The literal is split so the hex escape stops after 05; as "\x05abc" the letters a, b and c
    // would be read as more hex digits.
    EXPECT_TRUE(Put(Segment{0xC0, Payload("\x05" "abc")}));
    // H = 3 is the least a single segment may declare: its payload starts at
    // the low byte of L.
    EXPECT_TRUE(Put(std::vector<BYTE>{3, 0xC0, 0x00, 0x05, 'w', 'x', 'y', 'z'}));
    EXPECT_EQ(Units(), (std::vector<std::string>{"abc", "wxyz"}));
    EXPECT_FALSE(decoder->inUnit());
}

TEST_F(PacketDecoderTest, PluginsOfTheUnitTypeAreCalledInEnumerationOrder)
{
    Put(Segment{0xC0, Payload("\x05" "data")});
    ASSERT_EQ(PluginCalls().size(), 2u);
    EXPECT_EQ(PluginCalls()[0].plugin, 1);
    EXPECT_EQ(PluginCalls()[1].plugin, 3);
    const tagQVPACKET& unit = PluginCalls()[0].unit;
    EXPECT_EQ(unit.ullIdentifier, kIdentifier);
    EXPECT_EQ(unit.dwFlags, 0u);
    EXPECT_EQ(unit.dwType, 5u);
    EXPECT_EQ(unit.rStart, 0);
    // rEnd covers the whole 5-byte payload including the type byte, while nSizeOfData counts only
    // the 4 bytes after it.
    EXPECT_EQ(unit.rEnd, 5);
    EXPECT_EQ(unit.nSizeOfData, 4u);

    // Type 7 has no plug-in, so nothing is logged. The type-6 unit has only its type byte, so
    // plug-in 2 gets a call with zero data.
    Put(Segment{0xC0, Payload("\x07" "nobody")});
    Put(Segment{0xC0, Payload("\x06")});
    ASSERT_EQ(PluginCalls().size(), 3u);
    EXPECT_EQ(PluginCalls()[2].plugin, 2);
    EXPECT_EQ(PluginCalls()[2].unit.nSizeOfData, 0u);
}

TEST_F(PacketDecoderTest, SegmentStateMachine)
{
    struct Step {
        Segment segment;
        ULONGLONG identifier = kIdentifier;
        bool result = true;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
        std::vector<std::string> units;
    };
    // Flags as used below: 0x80 opens a unit, 0x40 closes it, 0xC0 is a whole unit, 0x01 adds the
    // continuity byte, and 0x04 is the repeat flag named by the case titles. Each case lists its
    // segments, the expected PutSegment results and the units plug-in 1 should receive.
    const Case cases[] = {
        {"first, middle, last",
         {{{0x80, Payload("\x05" "A")}}, {{0x00, Payload("B")}}, {{0x40, Payload("C")}}},
         {"ABC"}},
        {"a repeat after the repeat flag with the same continuity is dropped",
         {{{0x81, Payload("\x05" "A"), -1, -1, 6}},
          {{0x05, Payload("B"), -1, -1, 7}},
          {{0x01, Payload("B"), -1, -1, 7}},
          {{0x41, Payload("C"), -1, -1, 8}}},
         {"ABC"}},
        {"the next continuity byte is taken",
         {{{0x81, Payload("\x05" "A"), -1, -1, 6}},
          {{0x05, Payload("B"), -1, -1, 7}},
          {{0x01, Payload("B"), -1, -1, 8}},
          {{0x41, Payload("C"), -1, -1, 9}}},
         {"ABBC"}},
        {"the same continuity without the repeat flag before it is taken",
         {{{0x81, Payload("\x05" "A"), -1, -1, 7}}, {{0x41, Payload("B"), -1, -1, 7}}},
         {"AB"}},
        {"a middle segment after an identifier change is dropped",
         {{{0x80, Payload("\x05" "A")}},
          {{0x00, Payload("B")}, kIdentifier + 1},
          {{0x40, Payload("C")}, kIdentifier + 1}},
         {}},
        {"an identifier change drops the unit; the new stream starts clean",
         {{{0x80, Payload("\x05" "A")}},
          {{0x80, Payload("\x05" "X")}, kIdentifier + 1},
          {{0x40, Payload("Y")}, kIdentifier + 1}},
         {"XY"}},
        {"a lost first segment drops the rest of its unit",
         {{{0x00, Payload("B")}}, {{0x40, Payload("C")}}, {{0xC0, Payload("\x05" "ok")}}},
         {"ok"}},
        {"a first segment starts over",
         {{{0x80, Payload("\x05" "old")}}, {{0x80, Payload("\x05" "new")}}, {{0x40, Payload("!")}}},
         {"new!"}},
        {"a length past the data fails and leaves the unit as it was",
         {{{0x80, Payload("\x05" "A")}},
          {{0x00, Payload("BB"), -1, 3}, kIdentifier, false},
          {{0x40, Payload("C")}}},
         {"AC"}},
        {"a header shorter than the flags need is ignored",
         {{{0x80, Payload("\x05" "A"), 3}}, {{0xC0, Payload("\x05" "B"), 4}}, {{0xC1, Payload("\x05" "C"), 4, -1, 1}}},
         {"B", "C"}},
        {"bytes after the payload are ignored",
         {{{0xC0, Payload("\x05" "AB"), -1, -1, 0, Payload("zz")}}},
         {"AB"}},
        {"an empty unit is dropped",
         {{{0xC0, {}}}, {{0xC0, Payload("\x05")}}},
         {""}},
    };
    for (const Case& c : cases) {
        // Called again so each case starts with a fresh decoder and an empty call log.
        SetUp();
        for (const Step& step : c.steps)
            EXPECT_EQ(Put(step.segment, step.identifier), step.result) << c.name;
        EXPECT_EQ(Units(), c.units) << c.name;
    }
}

TEST_F(PacketDecoderTest, ShortAndEmptySegmentsAreIgnored)
{
    Put(Segment{0x80, Payload("\x05" "A")});
    // H = 40 in a 5-byte segment. This and the following malformed inputs must return true and
    // leave the open unit "A" intact, which the closing "B" proves.
    EXPECT_TRUE(Put(std::vector<BYTE>{40, 0x00, 0, 0, 0}));  // a header past the segment
    EXPECT_TRUE(Put(std::vector<BYTE>{}));
    EXPECT_TRUE(Put(std::vector<BYTE>{4, 0xC0, 0}));
    EXPECT_TRUE(Put(std::vector<BYTE>{4, 0xC1, 0, 0}));  // its continuity byte would lie past it
    // A size of 100 with no data pointer must be ignored rather than read.
    tagQVPACKET noData{kIdentifier, 0, kPacketTypeQV00, 0, 0, 100, nullptr};
    EXPECT_TRUE(decoder->PutSegment(noData));
    Put(Segment{0x40, Payload("B")});
    EXPECT_EQ(Units(), (std::vector<std::string>{"AB"}));
}

TEST_F(PacketDecoderTest, ScrambledSegmentsAreDescrambledToTheirEnd)
{
    std::vector<BYTE> plain = Payload("\x05" "secret");
    std::vector<BYTE> tail = plain;
    tail.insert(tail.end(), {'t', 'a', 'i', 'l'});
    std::vector<BYTE> scrambledTail = tail;
    Scramble(scrambledTail);

    // Flags 0xD0 select scrambling mode 1. The payload is the first 7 scrambled bytes and the rest
    // trails it, so only descrambling all the way to the segment's end can turn the trailing bytes
    // back into "tail".
    Segment segment{0xD0, std::vector<BYTE>(scrambledTail.begin(), scrambledTail.begin() + 7), -1, 7, 0,
                    std::vector<BYTE>(scrambledTail.begin() + 7, scrambledTail.end())};
    std::vector<BYTE> bytes = MakeSegment(segment);
    std::size_t header = bytes[0];
    tagQVPACKET packet{kIdentifier, 0, kPacketTypeQV00, 0, 0, static_cast<DWORD>(bytes.size()), bytes.data()};
    EXPECT_TRUE(decoder->PutSegment(packet));
    EXPECT_EQ(Units(), (std::vector<std::string>{"secret"}));
    // Every byte after the header was descrambled in place, not only the payload.
    EXPECT_EQ(std::vector<BYTE>(bytes.begin() + static_cast<std::ptrdiff_t>(header), bytes.end()), tail);

    // Scrambling modes other than 1 leave the bytes as they are.
    Put(Segment{0xE0, Payload("\x05" "plain")});
    EXPECT_EQ(Units().back(), "plain");
}

TEST_F(PacketDecoderTest, ContentUnitsBecomeRecordsAndKeepTheDelayForTheNextFile)
{
    // 'S' of one second, then a malformed element: no record, delay kept.
    Put(Segment{0xC0, {0, 'S', 4, 0, 0, 0x03, 0xE8, 'M', 0x80}});
    // Type 0 units are content, not plug-in units. The 'S' element sets a 1000 ms delay, and the
    // malformed 'M' element prevents a record while keeping that delay.
    EXPECT_TRUE(delivered.empty());
    EXPECT_EQ(decoder->pendingDelayMs(), 1000u);
    Put(Segment{0xC0, {0, 0, 'x'}});
    ASSERT_EQ(delivered.size(), 1u);
    // The kept 1000 ms is added to the record time in days, so kNow + 1/86400, and is then reset
    // to 0.
    EXPECT_NEAR(delivered[0]->tmCur, kNow + 1.0 / 86400, 1e-9);
    EXPECT_EQ(delivered[0]->fileName, folder + "0.tmp");
    EXPECT_EQ(delivered[0]->Channel, 0x000005u);
    EXPECT_EQ(decoder->pendingDelayMs(), 0u);
}

TEST_F(PacketDecoderTest, TheTemporaryFolderIsReadForEveryFile)
{
    Put(Segment{0xC0, {0, 0, 'a'}});
    std::string previous = folder;
    folder.clear();  // the cache closed
    // With no temporary folder this file is not delivered. The next one, written to the new
    // folder, is named "1.tmp".
    Put(Segment{0xC0, {0, 0, 'b'}});
    folder = (platform::testing::TestRoot() / "moved").string() + "/";
    std::filesystem::create_directories(folder);
    Put(Segment{0xC0, {0, 0, 'c'}});
    ASSERT_EQ(delivered.size(), 2u);
    EXPECT_EQ(delivered[0]->fileName, previous + "0.tmp");
    EXPECT_EQ(delivered[1]->fileName, folder + "1.tmp");
}

TEST_F(PacketDecoderTest, AUnitThatNeverEndsIsDroppedAtItsSizeLimit)
{
    std::vector<BYTE> middle = MakeSegment(Segment{0x00, std::vector<BYTE>(0xFFFF, 0x41)});
    Put(Segment{0x80, Payload("\x05")});
    // kMaxUnitSize / 0xFFFF + 1 full middle segments push the unit past kMaxUnitSize, so the
    // decoder must drop it rather than grow it.
    for (std::size_t i = 0; i < kMaxUnitSize / 0xFFFF + 1; ++i)
        Put(middle);
    EXPECT_LE(decoder->unitSize(), kMaxUnitSize);
    EXPECT_FALSE(decoder->inUnit());
    // After the drop no unit is open, so this closing segment is discarded and only the next whole
    // unit arrives.
    Put(Segment{0x40, Payload("late")});
    Put(Segment{0xC0, Payload("\x05" "next")});
    EXPECT_EQ(Units(), (std::vector<std::string>{"next"}));
}

TEST(IndicatorPing, AtMostOnceEveryThreeSeconds)
{
    int pings = 0;
    CIndicatorPing indicator([&] { ++pings; });
    // Pairs of tick and expected ping count. The first call pings. 3005 is exactly 3000 ms after 5
    // and does not ping; 3006 is 3001 ms and does, so a ping needs more than 3000 ms since the
    // last one.
    const std::pair<DWORD, int> ticks[] = {{5, 1}, {1000, 1}, {3005, 1}, {3006, 2}, {6006, 2}, {6007, 3}};
    for (auto [tick, expected] : ticks) {
        indicator.MaybePing(tick);
        EXPECT_EQ(pings, expected) << tick;
    }

    int wrapped = 0;
    CIndicatorPing acrossTheWrap([&] { ++wrapped; });
    // The elapsed time is taken with unsigned wraparound: from 0xFFFFFF00 to 0xAB8 is 256 + 2744 =
    // 3000 ms (no ping), and 0xAB9 gives 3001 (ping).
    const std::pair<DWORD, int> wrapTicks[] = {{0xFFFFFF00u, 1}, {0xFFFFFFF0u, 1}, {0x00000AB8u, 1}, {0x00000AB9u, 2}};
    for (auto [tick, expected] : wrapTicks) {
        acrossTheWrap.MaybePing(tick);
        EXPECT_EQ(wrapped, expected) << tick;
    }
}

TEST_F(PacketDecoderTest, SegmentsPingTheIndicator)
{
    int pings = 0;
    environment.indicator = CIndicatorPing([&] { ++pings; });
    tick = 100;
    // A two-byte segment does not ping. Of the two segments at tick 100 only the first pings; tick
    // 3101 is 3001 ms later and pings again.
    Put(std::vector<BYTE>{1, 2});  // too short to count
    EXPECT_EQ(pings, 0);
    Put(Segment{0xC0, Payload("\x05")});
    Put(Segment{0xC0, Payload("\x05")});
    EXPECT_EQ(pings, 1);
    tick = 3101;
    Put(Segment{0xC0, Payload("\x05")});
    EXPECT_EQ(pings, 2);
}

TEST_F(PacketDecoderTest, RandomBytesNeverCrashAndGoodUnitsStillArrive)
{
    // Fixed seed, so the random sequence, and any crash it finds, is reproducible.
    std::mt19937 random(20240611);
    for (int i = 0; i < 20000; ++i) {
        std::vector<BYTE> bytes(random() % 80);
        for (BYTE& b : bytes)
            b = static_cast<BYTE>(random());
        if (bytes.size() >= 4 && random() % 2) {
            // Plausible headers reach the deeper steps more often.
            bytes[0] = static_cast<BYTE>(4 + random() % 3);
            bytes[2] = 0;
            // The length low byte may point up to 3 bytes past the segment, so both in-range and
            // overrun lengths occur.
            bytes[3] = static_cast<BYTE>(random() % (bytes.size() + 4));
            if (bytes.size() > 6 && random() % 2)
                bytes[6] = static_cast<BYTE>(random() % 6);  // unit type 0 or a plug-in's
        }
        // About one segment in eight switches identifier, which exercises the identifier-change
        // path.
        Put(bytes, random() % 8 == 0 ? kIdentifier + 1 : kIdentifier);
    }
    // Units from the random phase are discarded. The final whole segment must still decode
    // whatever state the noise left behind.
    PluginCalls().clear();
    Put(Segment{0xC0, Payload("\x05" "still here")});
    EXPECT_EQ(Units(), (std::vector<std::string>{"still here"}));
}

} // namespace
} // namespace decoder
