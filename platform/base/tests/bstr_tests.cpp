/*
 * Exercises the BSTR allocation functions, whose lengths are counted rather than found by a
 * terminator. Null, empty and strings with embedded zeros therefore each have a defined length,
 * and each allocation still ends in a zero unit. Reallocation may take its source from the string
 * it replaces. VarBstrCmp compares by code unit, folding only ASCII letters under NORM_IGNORECASE.
 * The UTF-8 helpers convert both ways and treat null as empty.
 */
#include "platform/base/oleauto.h"

#include <gtest/gtest.h>

#include <cstring>

TEST(Bstr, LengthsOfNullEmptyAndEmbeddedZeros)
{
    // A null source yields a null BSTR, not an empty one, yet null reports length 0 everywhere.
    EXPECT_EQ(SysAllocString(nullptr), nullptr);
    EXPECT_EQ(SysStringLen(nullptr), 0u);
    EXPECT_EQ(SysStringByteLen(nullptr), 0u);

    BSTR empty = SysAllocString(u"");
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(SysStringLen(empty), 0u);
    EXPECT_EQ(empty[0], u'\0');
    SysFreeString(empty);

    BSTR withZero = SysAllocStringLen(u"a\0b", 3);
    EXPECT_EQ(SysStringLen(withZero), 3u);
    // The byte length is twice the unit count: 3 units, 6 bytes.
    EXPECT_EQ(SysStringByteLen(withZero), 6u);
    EXPECT_EQ(withZero[1], u'\0');
    EXPECT_EQ(withZero[3], u'\0');  // terminated after the counted text
    SysFreeString(withZero);

    // A null source with a length allocates that many zeroed units plus the terminator, which is
    // why the loop runs through index 4.
    BSTR zeroFilled = SysAllocStringLen(nullptr, 4);
    EXPECT_EQ(SysStringLen(zeroFilled), 4u);
    for (int i = 0; i <= 4; ++i)
        EXPECT_EQ(zeroFilled[i], u'\0');
    SysFreeString(zeroFilled);

    BSTR bytes = SysAllocStringByteLen("abc", 3);  // odd byte count: one character and a half
    EXPECT_EQ(SysStringByteLen(bytes), 3u);
    // SysStringLen rounds down, so 3 bytes make 1 whole unit. The five-byte compare shows the
    // bytes after the third are zero.
    EXPECT_EQ(SysStringLen(bytes), 1u);
    EXPECT_EQ(std::memcmp(bytes, "abc\0\0", 5), 0);
    SysFreeString(bytes);
    SysFreeString(nullptr);
}

TEST(Bstr, ReallocationMayReadFromTheOldString)
{
    BSTR text = SysAllocString(u"prefix-tail");
    // text + 7 points into the old string at "tail", so the source must be read before the old
    // allocation is released.
    ASSERT_TRUE(SysReAllocString(&text, text + 7));
    EXPECT_EQ(std::u16string(text), u"tail");
    // Shrinking to the first 2 units of itself keeps "ta".
    ASSERT_TRUE(SysReAllocStringLen(&text, text, 2));
    EXPECT_EQ(std::u16string(text, SysStringLen(text)), u"ta");
    // Reallocating from null frees the string and leaves text null.
    ASSERT_TRUE(SysReAllocString(&text, nullptr));
    EXPECT_EQ(text, nullptr);
}

TEST(Bstr, CompareOrdinalWithAsciiCaseFolding)
{
    struct Case {
        const char16_t* left;  // nullptr: a null BSTR
        UINT leftLength;
        const char16_t* right;
        UINT rightLength;
        DWORD flags;
        HRESULT expected;
    };
    // Each row gives both lengths so that embedded zeros count. A null pointer on either side
    // means a null BSTR, which equals an empty one.
    const Case cases[] = {
        {nullptr, 0, u"", 0, 0, VARCMP_EQ},
        {nullptr, 0, nullptr, 0, 0, VARCMP_EQ},
        {nullptr, 0, u"a", 1, 0, VARCMP_LT},
        {u"abc", 3, u"ABC", 3, 0, VARCMP_GT},
        {u"abc", 3, u"ABC", 3, NORM_IGNORECASE, VARCMP_EQ},
        {u"ab", 2, u"abc", 3, NORM_IGNORECASE, VARCMP_LT},
        {u"a\0c", 3, u"a\0b", 3, 0, VARCMP_GT},  // embedded zeros are part of the text
        {u"a\0", 2, u"a", 1, 0, VARCMP_GT},
        {u"日本語", 3, u"日本語", 3, NORM_IGNORECASE, VARCMP_EQ},
        {u"日本", 2, u"日本語", 3, 0, VARCMP_LT},
        // Only ASCII letters fold: full-width letters and kana keep their identity.
        {u"Ａ", 1, u"ａ", 1, NORM_IGNORECASE, VARCMP_LT},
        {u"か", 1, u"カ", 1, NORM_IGNORECASE, VARCMP_LT},
        {u"Ä", 1, u"ä", 1, NORM_IGNORECASE, VARCMP_LT},
    };
    for (const Case& c : cases) {
        // Strings are built from their counted lengths so that rows such as "a\0" keep their
        // trailing zero.
        BSTR left = c.left ? SysAllocStringLen(c.left, c.leftLength) : nullptr;
        BSTR right = c.right ? SysAllocStringLen(c.right, c.rightLength) : nullptr;
        EXPECT_EQ(VarBstrCmp(left, right, LOCALE_USER_DEFAULT, c.flags), c.expected)
            << std::string(c.left ? "left" : "null") << " flags " << c.flags << " case "
            << (&c - cases);
        // The comparison is antisymmetric.
        const HRESULT reversed = c.expected == VARCMP_EQ ? VARCMP_EQ
                                 : c.expected == VARCMP_LT ? VARCMP_GT
                                                           : VARCMP_LT;
        EXPECT_EQ(VarBstrCmp(right, left, LOCALE_USER_DEFAULT, c.flags), reversed) << (&c - cases);
        SysFreeString(left);
        SysFreeString(right);
    }
}

TEST(Bstr, Utf8Helpers)
{
    BSTR text = platform::base::BstrFromUtf8("チャンネル 12");
    EXPECT_EQ(platform::base::BstrToU16(text), u"チャンネル 12");
    EXPECT_EQ(platform::base::BstrToUtf8(text), "チャンネル 12");
    SysFreeString(text);
    // A null BSTR converts to an empty UTF-8 string.
    EXPECT_EQ(platform::base::BstrToUtf8(nullptr), "");
}
