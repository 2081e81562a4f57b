/*
 * Exercises the CP932, UTF-8 and UTF-16 conversion functions and the Win32-style
 * MultiByteToWideChar and WideCharToMultiByte built on them. Round trips check every direction
 * between the three encodings. Malformed input must come out with replacement characters instead
 * of an error. The Win32 entry points must report counts, short buffers and bad arguments through
 * their return value and GetLastError. Conversions must also agree when run from several threads
 * at once.
 */
#include "platform/base/text.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

using namespace platform::base;

// Each case is checked in all six directions. The UTF-8 form is derived from the UTF-16 one, so a
// wrong Utf16ToUtf8 also shows up in the three checks after it.
TEST(Text, Cp932RoundTrips)
{
    struct Case {
        std::string cp932;
        std::u16string utf16;
    };
    // The embedded-zero case is built with explicit lengths because a literal would end at the
    // zero byte; it shows that the conversions run over the given size, not up to a terminator.
    const Case cases[] = {
        {"", u""},
        {"abc\\~", u"abc\\~"},                            // 0x5C stays a backslash
        {"\x93\xFA\x96\x7B\x8C\xEA", u"日本語"},           // kanji
        {"\x82\xA9\x82\xC8\x83\x4A\x83\x69", u"かなカナ"}, // hiragana, katakana
        {"\xB6\xC5\xDE", u"ｶﾅﾞ"},                          // half-width katakana
        {"\x81\x60\x87\x40\x81\x5C", u"～①―"},           // the code page's own mappings
        {"\x81\x40", u"\u3000"},                           // ideographic space
        {std::string("a\0\x82\xA0", 4), std::u16string(u"a\0あ", 3)},  // embedded zero
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Cp932ToUtf16(c.cp932), c.utf16) << c.cp932;
        EXPECT_EQ(Utf16ToCp932(c.utf16), c.cp932) << c.cp932;
        const std::string utf8 = Utf16ToUtf8(c.utf16);
        EXPECT_EQ(Cp932ToUtf8(c.cp932), utf8) << c.cp932;
        EXPECT_EQ(Utf8ToCp932(utf8), c.cp932) << c.cp932;
        EXPECT_EQ(Utf8ToUtf16(utf8), c.utf16) << c.cp932;
    }
}

TEST(Text, MalformedInputIsReplacedNeverOverrun)
{
    struct Case {
        std::string cp932;
        std::u16string expected;
    };
    // Span rules traced: in "\x81\x20x" 0x20 is no trail byte, so only the lead is replaced and
    // the space converts. "\x85\x40" is a valid lead/trail pair with no mapping, so both bytes
    // give one U+FFFD. Each 0xFF is no lead byte and gets its own replacement.
    const Case cases[] = {
        {"\x93", u"\uFFFD"},                  // lead byte cut off at the end
        {"ab\x82", u"ab\uFFFD"},
        {"\x81\x20x", u"\uFFFD x"},           // lead byte with an invalid trail: the trail survives
        {"\x85\x40z", u"\uFFFDz"},            // well formed but unassigned: one replacement
        {"\xFF\xFFz", u"\uFFFD\uFFFDz"},
        {std::string("\x82\0", 2), std::u16string(u"\uFFFD\0", 2)},
    };
    for (const Case& c : cases) {
        // Copy into a buffer of exactly the input's size so that ASan sees any overrun.
        std::vector<char> exact(c.cp932.begin(), c.cp932.end());
        EXPECT_EQ(Cp932ToUtf16(std::string_view(exact.data(), exact.size())), c.expected);
    }

    // Lone surrogates become '?' in CP932 but U+FFFD in UTF-8. In the third case the first high
    // surrogate is followed by another high one, so only its two bytes are replaced. The valid
    // pair after it is U+10000, which has no CP932 form and becomes a single '?'.
    const struct {
        std::u16string utf16;
        std::string cp932;
        std::string utf8;
    } wide[] = {
        {u"\xD800", "?", "\xEF\xBF\xBD"},                          // lone high surrogate
        {u"a\xDC00" u"b", "a?b", "a\xEF\xBF\xBD" "b"},             // lone low surrogate
        {u"\xD800\xD800\xDC00", "??", "\xEF\xBF\xBD\xF0\x90\x80\x80"},
        {u"x\U0001F600y", "x?y", "x\xF0\x9F\x98\x80y"},             // no CP932 form: one '?'
        {u"é", "?", "\xC3\xA9"},
    };
    for (const auto& c : wide) {
        EXPECT_EQ(Utf16ToCp932(c.utf16), c.cp932);
        EXPECT_EQ(Utf16ToUtf8(c.utf16), c.utf8);
    }

    // A truncated UTF-8 sequence ends the input mid-character, so the rest becomes one
    // replacement; the overlong C0 AF gives one replacement per byte.
    EXPECT_EQ(Utf8ToUtf16("a\xC3"), u"a\uFFFD");           // truncated sequence
    EXPECT_EQ(Utf8ToUtf16("\xC0\xAFz"), u"\uFFFD\uFFFDz");  // overlong form
    EXPECT_EQ(Utf8ToCp932("\xE3\x81"), "?");
}

TEST(Text, MultiByteToWideCharFollowsWin32Sizes)
{
    const char* text = "\x93\xFA\x96\x7B";  // 日本
    // With -1 the terminator is converted too: two double-byte characters plus the zero give 3
    // units. A length of 2 covers just the first character.
    EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, text, -1, nullptr, 0), 3);  // with the terminator
    EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, text, 4, nullptr, 0), 2);
    EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, text, 2, nullptr, 0), 1);

    // Only the first four units are '#' and the rest are zero; the converted terminator is what
    // ends the string read back below.
    WCHAR buffer[8] = {u'#', u'#', u'#', u'#'};
    ASSERT_EQ(MultiByteToWideChar(CP_932, 0, text, -1, buffer, 8), 3);
    EXPECT_EQ(std::u16string(buffer), u"日本");
    ASSERT_EQ(MultiByteToWideChar(CP_932, 0, text, 4, buffer, 2), 2);

    SetLastError(0);
    EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, text, -1, buffer, 2), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));

    // 0x85 0x40 decodes to one U+FFFD, counted as the second unit; with MB_ERR_INVALID_CHARS the
    // same input fails instead.
    EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, "a\x85\x40", 3, buffer, 8), 2);
    EXPECT_EQ(buffer[1], u'\uFFFD');
    EXPECT_EQ(MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, "a\x85\x40", 3, buffer, 8), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_UNICODE_TRANSLATION));
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, "\xE6\x97\xA5", 3, buffer, 8), 1);
    EXPECT_EQ(buffer[0], u'日');

    // Rejected arguments: an unsupported code page, a null source, a zero or below -1 source
    // length, a null target with a nonzero capacity, and a negative capacity.
    const struct {
        UINT codePage;
        LPCSTR source;
        int sourceLength;
        LPWSTR target;
        int targetLength;
    } invalid[] = {
        {1252, "a", 1, buffer, 8}, {CP_ACP, nullptr, 1, buffer, 8}, {CP_ACP, "a", 0, buffer, 8},
        {CP_ACP, "a", -2, buffer, 8}, {CP_ACP, "a", 1, nullptr, 8}, {CP_ACP, "a", 1, buffer, -1},
    };
    for (const auto& c : invalid) {
        SetLastError(0);
        EXPECT_EQ(MultiByteToWideChar(c.codePage, 0, c.source, c.sourceLength, c.target, c.targetLength), 0);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    }
}

TEST(Text, WideCharToMultiByteReportsDefaultCharacters)
{
    char buffer[16] = {};
    BOOL usedDefault = TRUE;
    // Two characters of two CP932 bytes each, plus the terminator, make 5 bytes. usedDefault
    // starts TRUE, so the check below shows that the call writes FALSE.
    EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, u"日本", -1, nullptr, 0, nullptr, nullptr), 5);
    ASSERT_EQ(WideCharToMultiByte(CP_ACP, 0, u"日本", -1, buffer, 16, nullptr, &usedDefault), 5);
    EXPECT_STREQ(buffer, "\x93\xFA\x96\x7B");
    EXPECT_FALSE(usedDefault);

    // The emoji is a surrogate pair, so the length is 4 units; the whole pair becomes the single
    // '*' and usedDefault turns TRUE.
    ASSERT_EQ(WideCharToMultiByte(CP_ACP, 0, u"a\U0001F600b", 4, buffer, 16, "*", &usedDefault), 3);
    EXPECT_EQ(std::string(buffer, 3), "a*b");
    EXPECT_TRUE(usedDefault);

    SetLastError(0);
    EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, u"日本", 2, buffer, 3, nullptr, nullptr), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));

    ASSERT_EQ(WideCharToMultiByte(CP_UTF8, 0, u"日", 1, buffer, 16, nullptr, nullptr), 3);
    EXPECT_EQ(std::string(buffer, 3), "\xE6\x97\xA5");
    // For CP_UTF8 a non-null usedDefault pointer is refused even though nothing needs replacing.
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, u"日", 1, buffer, 16, nullptr, &usedDefault), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, nullptr, 1, buffer, 16, nullptr, nullptr), 0);
}

TEST(Text, ConversionsRunConcurrently)
{
    // Each thread counts into its own slot of failures, so no counter is shared between threads.
    std::vector<std::thread> threads;
    std::vector<int> failures(4, 0);
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t, &failures] {
            for (int i = 0; i < 500; ++i) {
                const std::u16string wide = u"番組" + std::u16string(1, static_cast<char16_t>(u'A' + t)) + u"ｶﾅ";
                const std::string cp932 = Utf16ToCp932(wide);
                if (Cp932ToUtf16(cp932) != wide || Utf8ToUtf16(Utf16ToUtf8(wide)) != wide)
                    ++failures[t];
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    for (int count : failures)
        EXPECT_EQ(count, 0);
}
