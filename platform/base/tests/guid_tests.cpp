/*
 * Tests the GUID text helpers and the COM string functions built on them. ParseGuid accepts the
 * 8-4-4-4-12 hex form with both braces or none, in either case, and refuses anything else.
 * FormatGuid writes braces and upper case. StringFromGUID2 needs room for 39 units including the
 * terminator, and CLSIDFromString needs braces and clears its result on failure. std::hash<GUID>
 * depends on each of the 16 bytes.
 */
#include "platform/base/guid.h"
#include "platform/base/unknown.h"

#include <gtest/gtest.h>

#include <unordered_set>

using platform::base::FormatGuid;
using platform::base::FormatGuidW;
using platform::base::ParseGuid;

TEST(Guid, ParsesAndFormatsTheRegistryForm)
{
    const GUID dispatch = *ParseGuid("{00020400-0000-0000-C000-000000000046}");
    EXPECT_EQ(dispatch, IID_IDispatch);
    EXPECT_EQ(FormatGuid(IID_IDispatch), "{00020400-0000-0000-C000-000000000046}");

    const GUID mixed = *ParseGuid("3eb03152-65f2-4628-B587-0f346068ddf1");  // no braces, any case
    EXPECT_EQ(mixed.Data1, 0x3EB03152u);
    EXPECT_EQ(mixed.Data2, 0x65F2);
    EXPECT_EQ(mixed.Data3, 0x4628);
    // Data4 takes its bytes in text order: "B587" supplies B5 first, and the last pair, F1, is
    // Data4[7].
    EXPECT_EQ(mixed.Data4[0], 0xB5);
    EXPECT_EQ(mixed.Data4[7], 0xF1);
    EXPECT_EQ(FormatGuid(mixed), "{3EB03152-65F2-4628-B587-0F346068DDF1}");
    EXPECT_EQ(FormatGuidW(mixed), u"{3EB03152-65F2-4628-B587-0F346068DDF1}");
    // ParseGuid also accepts UTF-16 text, so formatted output parses back to the same GUID.
    EXPECT_EQ(ParseGuid(FormatGuidW(mixed)), mixed);
}

TEST(Guid, RefusesMalformedText)
{
    const char* const bad[] = {
        "",
        "{}",
        "{00020400-0000-0000-C000-000000000046",   // one brace
        "00020400-0000-0000-C000-000000000046}",
        "(00020400-0000-0000-C000-000000000046)",
        "{00020400-0000-0000-C000-00000000004}",   // short
        "{00020400-0000-0000-C000-0000000000461}", // long
        "{00020400-0000-0000-C0000-00000000046}",  // dash moved
        "{0002040G-0000-0000-C000-000000000046}",  // not hex
        "{00020400-0000-0000-C000-00000000004 }",
        "{+0020400-0000-0000-C000-000000000046}",
    };
    for (const char* text : bad)
        EXPECT_FALSE(ParseGuid(text)) << text;
    // A full-width digit is not a hex digit.
    EXPECT_FALSE(ParseGuid(u"{０0020400-0000-0000-C000-00000000004}"));
}

TEST(Guid, ComSpellings)
{
    OLECHAR buffer[39];
    // A GUID takes 38 characters plus the terminator. 38 units is too short, so 0 is returned,
    // while 39 fits and the count returned includes the terminator.
    EXPECT_EQ(StringFromGUID2(IID_IUnknown, buffer, 38), 0);
    EXPECT_EQ(StringFromGUID2(IID_IUnknown, buffer, 39), 39);
    EXPECT_EQ(std::u16string(buffer), u"{00000000-0000-0000-C000-000000000046}");

    CLSID clsid{};
    EXPECT_EQ(CLSIDFromString(buffer, &clsid), S_OK);
    EXPECT_EQ(clsid, IID_IUnknown);
    // Without braces the call refuses and sets clsid to CLSID_NULL; a ProgID is refused as well.
    EXPECT_EQ(CLSIDFromString(u"00000000-0000-0000-C000-000000000046", &clsid), CO_E_CLASSSTRING);
    EXPECT_EQ(clsid, CLSID_NULL);
    EXPECT_EQ(CLSIDFromString(u"Some.ProgID", &clsid), CO_E_CLASSSTRING);

    IID iid{};
    EXPECT_EQ(IIDFromString(u"{00020400-0000-0000-C000-000000000046}", &iid), S_OK);
    EXPECT_EQ(iid, IID_IDispatch);
    // IIDFromString reports malformed text as E_INVALIDARG rather than CO_E_CLASSSTRING.
    EXPECT_EQ(IIDFromString(u"{bad}", &iid), E_INVALIDARG);
}

TEST(Guid, HashSpreadsOverEveryByte)
{
    std::unordered_set<GUID> seen;
    std::unordered_set<std::size_t> hashes;
    GUID base = IID_IDispatch;
    seen.insert(base);
    hashes.insert(std::hash<GUID>{}(base));
    for (int i = 0; i < 16; ++i) {
        GUID changed = base;
        // Flipping the low bit of each byte in turn gives 16 GUIDs, each differing from base in
        // one byte, and all 17 must hash differently.
        reinterpret_cast<BYTE*>(&changed)[i] ^= 1;
        seen.insert(changed);
        hashes.insert(std::hash<GUID>{}(changed));
    }
    EXPECT_EQ(seen.size(), 17u);
    EXPECT_EQ(hashes.size(), 17u);
    // The hash depends only on the value, so a GUID that was formatted and parsed back hashes the
    // same.
    EXPECT_EQ(std::hash<GUID>{}(*ParseGuid(FormatGuid(base))), std::hash<GUID>{}(base));
}
