/*
 * Checks the cache utility helpers: the three text forms of an ip and channel pair, the date texts
 * built from OLE DATE values, millisecond differences between dates, and byte swapping with
 * big-endian reads. Each table row pairs inputs with the exact text expected, so a change in
 * padding, case or field order fails a single row.
 */
#include "cachedb/cacheutil.h"

#include <gtest/gtest.h>

namespace cachedb {
namespace {

struct ChannelTextCase {
    DWORD ip;
    DWORD channel;
    ChannelTextMode mode;
    const char* expected;
};

TEST(ChannelText, FormsOfEveryMode)
{
    // In Display mode with ip 0, the channel's high 16 bits pick a prefix and the low 16 bits
    // follow in decimal, so 0x00010005 gives REC_BS5, and an unknown kind such as 7 falls back to
    // hex. Folder mode writes lowercase hex, with a nonzero ip placed before a channel padded to 8
    // digits. Hexadecimal writes 16 digits, ip then channel.
    const ChannelTextCase cases[] = {
        {0, 0x00010005, ChannelTextMode::Display, "REC_BS5"},
        {0, 0x0000000C, ChannelTextMode::Display, "TV12"},
        {0, 0x0007000C, ChannelTextMode::Display, "0x07000c"},
        {0, 0x0003FFFF, ChannelTextMode::Display, "REC_CATV65535"},
        {0, 0x00850002, ChannelTextMode::Display, "REC_S2"},  // kind 0x85 & 0x7F = 5
        {0x40, 1, ChannelTextMode::Display, "01.04.16.64::1"},
        {0x40, 0x00120003, ChannelTextMode::Display, "01.04.16.64::3"},
        {0, 0x0001000C, ChannelTextMode::Folder, "1000c"},
        {2, 0x0001000C, ChannelTextMode::Folder, "20001000c"},
        {0, 0, ChannelTextMode::Folder, "0"},
        {2, 5, ChannelTextMode::Hexadecimal, "0x0000000200000005"},
        {0xFFFFFFFF, 0xFFFFFFFF, ChannelTextMode::Hexadecimal, "0xffffffffffffffff"},
    };
    for (const ChannelTextCase& c : cases)
        EXPECT_EQ(FormatChannelText(c.ip, c.channel, c.mode), c.expected)
            << std::hex << c.ip << " " << c.channel << " mode " << static_cast<int>(c.mode);
}

DATE MakeDate(WORD year, WORD month, WORD day, WORD hour, WORD minute, WORD second)
{
    // The zero third field is wDayOfWeek; a failed conversion fails the test and returns 0.
    SYSTEMTIME st{year, month, 0, day, hour, minute, second, 0};
    DATE date = 0;
    EXPECT_TRUE(SystemTimeToVariantTime(&st, &date));
    return date;
}

TEST(DateText, DisplayShortAndJetForms)
{
    DATE date = MakeDate(2003, 4, 5, 6, 7, 8);
    EXPECT_EQ(FormatDate(date, DateTextMode::Display), "2003/04/05 06:07:08");
    EXPECT_EQ(FormatDate(date, DateTextMode::Short), "030405");
    EXPECT_EQ(FormatDate(date, DateTextMode::JetLiteral), "#04/05/2003 06:07:08#");
    // DATE 0 is the OLE epoch, midnight of 30 December 1899.
    EXPECT_EQ(FormatDate(0, DateTextMode::Display), "1899/12/30 00:00:00");
}

TEST(DateText, DatesThatCannotBeConvertedGiveNoText)
{
    // 1e12 days is far past any year the conversion accepts, so, like NaN and infinity, it gives
    // empty text.
    EXPECT_EQ(FormatDate(1e12, DateTextMode::Display), "");
    EXPECT_EQ(FormatDate(std::numeric_limits<double>::quiet_NaN(), DateTextMode::JetLiteral), "");
    EXPECT_EQ(FormatDate(std::numeric_limits<double>::infinity(), DateTextMode::Short), "");
}

TEST(OleTime, NowHasWholeSecondsAndDifferencesAreMilliseconds)
{
    DATE now = OleNow();
    SYSTEMTIME st{};
    ASSERT_TRUE(VariantTimeToSystemTime(now, &st));
    EXPECT_GT(st.wYear, 2000);
    // One DATE day is 86,400,000 ms, and 1/24 of a day earlier gives a negative count. A
    // difference too large for int64 is held at INT64_MAX.
    EXPECT_EQ(MillisecondsBetween(now, now + 1.0), 86'400'000);
    EXPECT_EQ(MillisecondsBetween(now + 1.0 / 24, now), -3'600'000);
    EXPECT_EQ(MillisecondsBetween(0, 1e300), INT64_MAX);
}

TEST(ByteOrder, SwapsAndBigEndianReads)
{
    EXPECT_EQ(Swap16(0x1234), 0x3412);
    EXPECT_EQ(Swap32(0x12345678u), 0x78563412u);
    const BYTE bytes[] = {0x00, 0x00, 0x03, 0xE8};
    EXPECT_EQ(ReadBigEndian32(bytes), 1000u);
    EXPECT_EQ(ReadBigEndian16(bytes + 2), 1000);
}

} // namespace
} // namespace cachedb
