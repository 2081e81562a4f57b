/*
 * Tests parsing a content unit's tagged elements into a record, and decoding a unit into a
 * numbered temporary file. Unit builds each input from a type byte, the encoder's tag-length-value
 * elements, a zero terminator and the body bytes. ParseContentElements is called directly against
 * a fixed now. The ContentFileTest fixture runs DecodeContentUnit against a test cache folder,
 * sharing one temporary-name counter and one delay value across every call in a test.
 */
#include "decoder/contentunit.h"

#include "cachedb/cacheutil.h"
#include "platform/base/debug.h"
#include "platform/testing/testing.h"
#include "tools/qvcast/encoder.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

namespace decoder {
namespace {

namespace fs = std::filesystem;

constexpr DATE kNow = 40000.5;  // 2009-07-06 12:00:00
// One second as a fraction of a day, because DATE counts in days.
constexpr double kSecond = 1.0 / 86400;

std::vector<BYTE> Bytes(std::string_view text) { return {text.begin(), text.end()}; }

// A unit of type 0 with the given elements, the terminator and the content bytes.
std::vector<BYTE> Unit(std::initializer_list<std::pair<char, std::vector<BYTE>>> elements,
                       std::string_view content = "body")
{
    // The leading zero is the unit type. The zero pushed after the elements is the terminator that
    // parsing needs before the content bytes.
    std::vector<BYTE> unit{0};
    for (const auto& [tag, value] : elements)
        qvcast::AppendElement(unit, tag, value);
    unit.push_back(0);
    unit.insert(unit.end(), content.begin(), content.end());
    return unit;
}

std::optional<ParsedContentUnit> Parse(const std::vector<BYTE>& unit, ULONGLONG identifier = 0)
{
    // The delay out-parameter is thrown away here; tests that check it call ParseContentElements
    // themselves.
    DWORD delay = 0;
    return ParseContentElements(unit, identifier, kNow, delay);
}

std::vector<BYTE> NameValue(BYTE folderPart, std::string_view path)
{
    // An 'N' value is one folder-part byte followed by the path text.
    std::vector<BYTE> value{folderPart};
    value.insert(value.end(), path.begin(), path.end());
    return value;
}

TEST(ContentElements, NameAndGroupPathFromTheFolderPartLength)
{
    struct Case {
        BYTE folderPart;
        std::string_view path;
        const char* name;
        const char* group;
    };
    // In these rows both name and group gain a leading slash, and the folder-part byte picks where
    // the group is cut. For 'news/a', 4 and 5 give /news. A byte of 6 (the value is 7 bytes long)
    // or 200 leaves only the root.
    const Case cases[] = {
        {4, "news/a", "/news/a", "/news"},
        {5, "news/a", "/news/a", "/news"},        // the cut character is a slash: dropped
        {0, "a/b", "/a/b", "/"},
        {2, "\\x\\y", "/x/y", "/x"},               // backslashes become slashes
        {6, "news/a", "/news/a", "/"},             // F = V - 1: no folder part
        {200, "a/b", "/a/b", "/"},
        {1, "//x/y", "/x/y", "/"},
        {3, "a/b/c/d", "/a/b/c/d", "/a/b"},
        {5, std::string_view("ab\0cd/e", 7), "/ab", "/ab"},   // the text ends at its NUL
        {2, "\x95\x5C/a", "/表/a", "/表"},         // 0x5C as a trail byte is no backslash
    };
    for (const Case& c : cases) {
        // Each case parses a unit holding only the 'N' element, so every other field keeps its
        // default.
        std::optional<ParsedContentUnit> parsed = Parse(Unit({{'N', NameValue(c.folderPart, c.path)}}));
        ASSERT_TRUE(parsed) << c.name;
        EXPECT_EQ(parsed->content.Name, c.name);
        EXPECT_EQ(parsed->content.GroupPath, c.group) << c.name;
    }
}

TEST(ContentElements, NamesThatWouldLeaveTheCacheFolderAreRefused)
{
    platform::base::DebugOutputCapture capture;
    // Parent-directory steps are refused in slash or backslash form and with any folder-part byte.
    // The captured debug output must contain the rejection message.
    EXPECT_FALSE(Parse(Unit({{'N', NameValue(0, "../etc/passwd")}})));
    EXPECT_FALSE(Parse(Unit({{'N', NameValue(0, "a\\..\\..\\b")}})));
    EXPECT_FALSE(Parse(Unit({{'N', NameValue(3, "../x")}})));
    EXPECT_NE(capture.text().find("Nameが不正です"), std::string::npos);
    // Two dots inside a component are not a parent step, so this name is accepted.
    EXPECT_TRUE(Parse(Unit({{'N', NameValue(0, "a..b/c")}})));
}

TEST(ContentElements, TimesFromTheirUnits)
{
    struct Case {
        char unit;
        WORD count;
        double days;
    };
    // A time value is a unit letter followed by a big-endian 16-bit count. For example, 'h' with
    // 48 gives 2 days, and 'F' with 2997 gives the same 100 s as 'V' with 5994. The unknown letter
    // 'Q' adds nothing, and 0xFFFF as 65535 days shows the count is read unsigned.
    const Case cases[] = {
        {'D', 3, 3},          {'d', 1, 1},           {'h', 48, 2},
        {'H', 6, 0.25},       {'M', 1440, 1},        {'m', 90, 90.0 / 1440},
        {'S', 43200, 0.5},      {'s', 30, 30 * kSecond}, {'F', 2997, 100 * kSecond},
        {'V', 5994, 100 * kSecond}, {'Q', 500, 0},   {'D', 0xFFFF, 65535},
    };
    for (const Case& c : cases) {
        // count >> 8 is the high byte and the cast keeps the low byte, so 1440 is sent as 0x05,
        // 0xA0.
        std::vector<BYTE> time = {static_cast<BYTE>(c.unit), static_cast<BYTE>(c.count >> 8),
                                  static_cast<BYTE>(c.count)};
        // The same time is given under both 'D' and 'E'. tmExpired and tmTouched must each land at
        // now plus the table's days.
        std::optional<ParsedContentUnit> parsed = Parse(Unit({{'D', time}, {'E', time}}));
        ASSERT_TRUE(parsed);
        EXPECT_NEAR(parsed->content.tmExpired, kNow + c.days, 1e-9) << c.unit << c.count;
        EXPECT_NEAR(parsed->content.tmTouched, kNow + c.days, 1e-9) << c.unit << c.count;
    }
}

TEST(ContentElements, DefaultsAndChannelPairFromTheIdentifier)
{
    // The identifier's high 32 bits give IP (0x0A is 10) and its low 24 bits give Channel
    // (0x001234). The 0x05 byte between them ends up in neither.
    std::optional<ParsedContentUnit> parsed = Parse(Unit({}), 0x0000000A'05001234ull);
    ASSERT_TRUE(parsed);
    const CContent& content = parsed->content;
    EXPECT_EQ(content.IP, 10u);
    EXPECT_EQ(content.Channel, 0x001234u);
    EXPECT_EQ(content.Name, "");
    EXPECT_EQ(content.GroupPath, "/");
    EXPECT_EQ(content.tmCur, kNow);
    EXPECT_EQ(content.tmTouched, kNow);
    EXPECT_EQ(content.Received, kNow);
    EXPECT_EQ(content.tmExpired, 0);
    EXPECT_EQ(content.Live, 0);
    // With no elements, the content starts after the type byte and the terminator, at offset 2.
    EXPECT_EQ(parsed->contentOffset, 2u);
}

TEST(ContentElements, TextsMimeTitleKeywordsAndLive)
{
    // 'M' is trimmed and lower-cased, and 'A' and 'a' are joined with a comma and a space. Each
    // 'K' adds one trimmed keyword, and an empty 'L' sets Live to 1. The unknown 'Z' does not
    // reject the unit.
    std::optional<ParsedContentUnit> parsed = Parse(Unit({
        {'M', Bytes("  Text/HTML")},
        {'A', Bytes("\x93\xfa\x96\x7b")},  // 日本 in CP932
        {'a', Bytes("Sub")},
        {'K', Bytes("  first")},
        {'K', Bytes("second")},
        {'L', {}},
        {'Z', Bytes("unknown tags are skipped")},
    }));
    ASSERT_TRUE(parsed);
    const CContent& content = parsed->content;
    EXPECT_EQ(content.m_strMime, "text/html");
    EXPECT_EQ(content.Title, "日本, Sub");
    EXPECT_EQ(content.Keywords, (std::vector<std::string>{"first", "second"}));
    EXPECT_EQ(content.Live, 1);

    std::optional<ParsedContentUnit> untitled = Parse(Unit({{'a', Bytes("only second")}}));
    ASSERT_TRUE(untitled);
    // Without 'A', the separator still comes before the 'a' text.
    EXPECT_EQ(untitled->content.Title, ", only second");
}

TEST(ContentElements, MalformedElementListsAreRejected)
{
    struct Case {
        std::vector<BYTE> unit;
        const char* logged;  // null: rejected without a log line
    };
    // A null expectation requires no debug output at all, so those rejections are silent. A length
    // of 0x80 or more, or one running past the unit's end, logs the bad-length message instead.
    const Case cases[] = {
        {{0}, nullptr},                                       // no element, no terminator
        {{0, 'M'}, nullptr},                                  // a tag as the last byte
        {{0, 'M', 3}, "iLength=0"},                           // a length as the last byte
        {{0, 'M', 0x80, 0, 0}, "elem_lengthが異常"},           // 128 or more
        {{0, 'M', 0xFF, 0}, "elem_lengthが異常"},
        {{0, 'M', 5, 'a', 'b', 0}, "elem_lengthが異常"},       // past the end of the unit
        {{0, 'M', 1, 'a'}, nullptr},                          // no terminator after the value
    };
    for (const Case& c : cases) {
        platform::base::DebugOutputCapture capture;
        EXPECT_FALSE(Parse(c.unit)) << testing::PrintToString(c.unit);
        if (c.logged)
            EXPECT_NE(capture.text().find(c.logged), std::string::npos) << testing::PrintToString(c.unit);
        else
            EXPECT_EQ(capture.text(), "");
    }
}

TEST(ContentElements, ValuesTooShortForTheirLayoutAreIgnored)
{
    // A two-byte 'D' and an empty 'E' and 'N' are all shorter than their layouts. Each one leaves
    // its default in place instead of rejecting the unit.
    std::optional<ParsedContentUnit> parsed = Parse(Unit({{'D', {'D', 0}}, {'E', {}}, {'N', {}}}));
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->content.tmExpired, 0);
    EXPECT_EQ(parsed->content.tmTouched, kNow);
    EXPECT_EQ(parsed->content.Name, "");

    DWORD delay = 77;
    // A three-byte 'S' is too short as well, so the incoming delay of 77 is left untouched.
    ASSERT_TRUE(ParseContentElements(Unit({{'S', {0, 0, 1}}}), 0, kNow, delay));
    EXPECT_EQ(delay, 77u);
}

class ContentFileTest : public ::testing::Test {
protected:
    // The trailing slash matters: expected file names are this string with the number appended.
    std::string folder = (platform::testing::TestRoot() / "cache").string() + "/";
    CTemporaryFileNames names;
    DWORD delay = 0;

    void SetUp() override { fs::create_directories(folder); }

    std::unique_ptr<CContent> Decode(const std::vector<BYTE>& unit)
    {
        return DecodeContentUnit(unit, 0, kNow, delay, folder, names);
    }
};

std::string ReadAll(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

TEST_F(ContentFileTest, BytesAfterTheTerminatorGoToNumberedTemporaryFiles)
{
    std::unique_ptr<CContent> first = Decode(Unit({}, "first bytes"));
    ASSERT_TRUE(first);
    // The first name is 0.tmp, and Length counts the 11 content bytes written to it.
    EXPECT_EQ(first->fileName, folder + "0.tmp");
    EXPECT_EQ(ReadAll(first->fileName), "first bytes");
    EXPECT_EQ(first->Length, 11);
    EXPECT_EQ(first->Name, "");

    // Fifteen more decodes take names 1 to 15, so the seventeenth gets 16, which appears as
    // 10.tmp. The numbers are therefore written in hexadecimal, and an empty body still gets a
    // file with Length 0.
    for (int i = 1; i < 16; ++i)
        ASSERT_TRUE(Decode(Unit({})));
    std::unique_ptr<CContent> seventeenth = Decode(Unit({}, ""));
    ASSERT_TRUE(seventeenth);
    EXPECT_EQ(seventeenth->fileName, folder + "10.tmp");
    EXPECT_EQ(seventeenth->Length, 0);
}

TEST_F(ContentFileTest, ANameLeftByAnEarlierRunIsSkipped)
{
    // A file already named 0.tmp is neither overwritten nor reused; the counter moves on to 1.tmp.
    std::ofstream(folder + "0.tmp") << "left over";
    std::unique_ptr<CContent> content = Decode(Unit({}, "new"));
    ASSERT_TRUE(content);
    EXPECT_EQ(content->fileName, folder + "1.tmp");
    EXPECT_EQ(ReadAll(folder + "0.tmp"), "left over");
}

TEST_F(ContentFileTest, NoFolderNoFile)
{
    // An empty folder string fails before any name is taken, so the counter stays at 0. A folder
    // that does not exist fails too.
    folder.clear();
    EXPECT_FALSE(Decode(Unit({})));
    EXPECT_EQ(names.next(), 0u);
    folder = (platform::testing::TestRoot() / "missing").string();
    EXPECT_FALSE(Decode(Unit({})));
}

TEST_F(ContentFileTest, DelayIsCarriedToTheNextFileAndThenCleared)
{
    // 'S' in a unit that fails still delays the decoder's next content.
    EXPECT_FALSE(Decode({0, 'S', 4, 0x00, 0x00, 0x03, 0xE8, 'M', 0x80}));
    // 'S' is read before the 0x80 length rejects the unit, so its big-endian 0x03E8, which is
    // 1000, lands in delay.
    EXPECT_EQ(delay, 1000u);
    std::unique_ptr<CContent> delayed = Decode(Unit({}));
    ASSERT_TRUE(delayed);
    // The 1000 ms delay is added to now as one second and then consumed. delay returns to 0, so
    // the following record is due at now.
    EXPECT_NEAR(delayed->tmCur, kNow + kSecond, 1e-9);
    EXPECT_EQ(delay, 0u);
    std::unique_ptr<CContent> next = Decode(Unit({}));
    ASSERT_TRUE(next);
    EXPECT_EQ(next->tmCur, kNow);
}

TEST_F(ContentFileTest, RejectedNamesLeaveNoFile)
{
    EXPECT_FALSE(Decode(Unit({{'N', NameValue(0, "../x")}})));
    // The name check fails before any temporary file is created, so the folder stays empty.
    EXPECT_TRUE(fs::is_empty(folder));
}

} // namespace
} // namespace decoder
