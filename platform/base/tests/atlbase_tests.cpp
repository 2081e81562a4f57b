/*
 * Verifies that CComBSTR and CComVariant own their BSTR and VARIANT contents and pass them on. A
 * wrapper handed to an [out] BSTR parameter adopts what the callee writes. A copy allocates a new
 * string. Attach and Detach move a pointer without copying, while CopyTo hands out a fresh copy.
 * Appends and assignments may read from the wrapper's own buffer. CComVariant picks its VARTYPE
 * from the C++ argument type unless one is given, and a VARIANT with an unrecognised type becomes
 * VT_ERROR when copied.
 */
#include "platform/base/atlbase.h"

#include <gtest/gtest.h>

namespace {

// A callee with an [out] BSTR, as COM methods have.
HRESULT GetName(BSTR* pbstrName)
{
    *pbstrName = SysAllocString(u"名前");
    return S_OK;
}

} // namespace

TEST(CComBSTR, OwnsAndHandsOverItsString)
{
    CComBSTR empty;
    EXPECT_TRUE(!empty);
    EXPECT_EQ(empty.Length(), 0u);
    EXPECT_TRUE(empty == CComBSTR(u""));  // null equals empty
    EXPECT_TRUE(empty == nullptr);

    CComBSTR name;
    // &name yields the wrapper's BSTR slot, so GetName writes straight into it and the wrapper
    // then owns and frees the string.
    ASSERT_EQ(GetName(&name), S_OK);
    // Length counts UTF-16 units: two characters, two units.
    EXPECT_EQ(name.Length(), 2u);
    EXPECT_TRUE(name == u"名前");
    // FromUtf8 converts to UTF-16, so the UTF-8 and UTF-16 spellings of the same text compare
    // equal.
    EXPECT_TRUE(name == CComBSTR::FromUtf8("名前"));
    EXPECT_FALSE(name == u"名");

    // The string_view carries length 3, so the zero in the middle is kept rather than ending the
    // text.
    CComBSTR embedded(std::u16string_view(u"a\0b", 3));
    EXPECT_EQ(embedded.Length(), 3u);
    CComBSTR copied(embedded);
    // A copy allocates its own BSTR: the text is equal but the pointer differs.
    EXPECT_NE(copied.m_str, embedded.m_str);
    EXPECT_TRUE(copied == embedded);
    EXPECT_FALSE(copied == u"a");  // compares the whole counted text

    BSTR out = nullptr;
    // CopyTo gives the caller a new allocation of all three units, which the caller must free.
    ASSERT_EQ(embedded.CopyTo(&out), S_OK);
    EXPECT_EQ(SysStringLen(out), 3u);
    CComBSTR adopted;
    // Attach takes the pointer without copying; Detach hands back that same pointer and leaves the
    // wrapper null, so freeing falls to the caller again.
    adopted.Attach(out);
    BSTR detached = adopted.Detach();
    EXPECT_EQ(detached, out);
    EXPECT_TRUE(!adopted);
    SysFreeString(detached);
    EXPECT_EQ(embedded.CopyTo(nullptr), E_POINTER);
}

TEST(CComBSTR, AppendsIncludingItself)
{
    CComBSTR text(u"ab");
    // Appending the object to itself must read the old text before the buffer is reallocated: "ab"
    // + "ab" gives "abab".
    ASSERT_EQ(text.Append(text), S_OK);
    EXPECT_TRUE(text == u"abab");
    // m_str + 3 points inside the buffer being grown, at its last "b", so the result is "abab" +
    // "b".
    ASSERT_EQ(text.Append(text.m_str + 3), S_OK);
    EXPECT_TRUE(text == u"ababb");
    text += u"!";
    text += CComBSTR(u"?");
    EXPECT_TRUE(text == u"ababb!?");
    // A null pointer appends nothing and still succeeds.
    ASSERT_EQ(text.Append(nullptr), S_OK);
    CComBSTR fromNull;
    ASSERT_EQ(fromNull.Append(u"x"), S_OK);
    EXPECT_TRUE(fromNull == u"x");

    // Offset 5 of "ababb!?" is "!?", read from the very buffer the assignment replaces.
    text = text.m_str + 5;  // assigning part of itself
    EXPECT_TRUE(text == u"!?");
    text.Empty();
    EXPECT_TRUE(!text);
    CComBSTR moved(CComBSTR(u"moved"));
    CComBSTR target;
    target = std::move(moved);
    EXPECT_TRUE(target == u"moved");
}

TEST(CComVariant, ConstructsTheCommonTypes)
{
    EXPECT_EQ(CComVariant().vt, VT_EMPTY);
    const CComVariant yes(true);
    EXPECT_EQ(yes.vt, VT_BOOL);
    EXPECT_EQ(yes.boolVal, VARIANT_TRUE);
    EXPECT_EQ(CComVariant(false).boolVal, VARIANT_FALSE);
    EXPECT_EQ(CComVariant(LONG(-5)).vt, VT_I4);
    EXPECT_EQ(CComVariant(LONG(-5)).lVal, -5);
    // The second argument overrides the type, so a LONG can be stored as VT_ERROR and, below, a
    // double as VT_DATE.
    EXPECT_EQ(CComVariant(LONG(E_FAIL), VT_ERROR).vt, VT_ERROR);
    EXPECT_EQ(CComVariant(ULONG(5)).vt, VT_UI4);
    EXPECT_EQ(CComVariant(BYTE(5)).vt, VT_UI1);
    EXPECT_EQ(CComVariant(LONGLONG(5)).vt, VT_I8);
    EXPECT_EQ(CComVariant(2.5).vt, VT_R8);
    EXPECT_EQ(CComVariant(2.5, VT_DATE).vt, VT_DATE);
    EXPECT_EQ(CComVariant(2.5f).vt, VT_R4);
    const CComVariant text(u"テキスト");
    EXPECT_EQ(text.vt, VT_BSTR);
    EXPECT_EQ(platform::base::BstrToU16(text.bstrVal), u"テキスト");
    const CComBSTR embedded(std::u16string_view(u"a\0b", 3));
    // Building from a CComBSTR keeps the counted length, embedded zero included.
    EXPECT_EQ(SysStringLen(CComVariant(embedded).bstrVal), 3u);
}

TEST(CComVariant, CopiesConvertsAndDetaches)
{
    CComVariant number(LONG(42));
    CComVariant copy(number);
    EXPECT_TRUE(copy == number);
    // With no source, ChangeType converts the variant in place: VT_I4 42 becomes the BSTR "42".
    ASSERT_EQ(copy.ChangeType(VT_BSTR), S_OK);
    EXPECT_TRUE(copy == CComVariant(u"42"));
    // Equality needs the same VARTYPE as well as the same value.
    EXPECT_FALSE(copy == number);  // different types
    CComVariant converted;
    // With a source, the converted value goes to converted and copy keeps its BSTR, as the Detach
    // below shows.
    ASSERT_EQ(converted.ChangeType(VT_R8, &copy), S_OK);
    EXPECT_TRUE(converted == CComVariant(42.0));

    VARIANT out;
    VariantInit(&out);
    // Detach moves the contents into out without copying and leaves copy VT_EMPTY.
    ASSERT_EQ(copy.Detach(&out), S_OK);
    EXPECT_EQ(copy.vt, VT_EMPTY);
    EXPECT_EQ(out.vt, VT_BSTR);
    CComVariant back;
    // Attach is the reverse: back takes out's BSTR and out is left VT_EMPTY, so only back frees
    // the string.
    ASSERT_EQ(back.Attach(&out), S_OK);
    EXPECT_EQ(out.vt, VT_EMPTY);
    EXPECT_TRUE(back == CComVariant(u"42"));

    CComVariant assigned;
    assigned = back;
    assigned = CComVariant(u"replaced");  // frees the previous string
    EXPECT_TRUE(assigned == CComVariant(u"replaced"));
    assigned = LONG(3);
    EXPECT_EQ(assigned.vt, VT_I4);

    VARIANT bad;
    VariantInit(&bad);
    bad.vt = 0x0FFF;
    // A type tag that the variant code does not recognise is not copied; the result is VT_ERROR
    // carrying DISP_E_BADVARTYPE.
    const CComVariant marked(bad);
    EXPECT_EQ(marked.vt, VT_ERROR);
    EXPECT_EQ(marked.scode, DISP_E_BADVARTYPE);
}
