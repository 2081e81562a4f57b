/*
 * Tests the OLE Automation variant routines: VariantChangeType's conversion rules case by case,
 * in-place and by-reference conversion, interface conversion through QueryInterface, and ownership
 * in VariantCopy, VariantCopyInd, VariantClear and with SAFEARRAYs. CountedObject makes reference
 * counts visible, so each test can check that every reference taken is given back. Small helpers
 * build a variant of an exact type, a VT_NULL variant, a readable description for failure messages
 * and a DATE from calendar fields.
 */
#include "platform/base/atlbase.h"
#include "platform/base/oleauto.h"
#include "platform/base/tests/test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using platform::base::testing::CountedObject;

namespace {

// A VARIANT of any scalar type, built field by field.
template <typename T>
CComVariant Make(VARTYPE vt, T value)
{
    // Fills only the union member that matches vt; any other vt stores no value. The cast is
    // applied to whatever value type was passed, so an unsigned target of a negative number wraps.
    VARIANT v;
    VariantInit(&v);
    v.vt = vt;
    switch (vt) {
    case VT_I1: v.cVal = static_cast<CHAR>(value); break;
    case VT_UI1: v.bVal = static_cast<BYTE>(value); break;
    case VT_I2: v.iVal = static_cast<SHORT>(value); break;
    case VT_UI2: v.uiVal = static_cast<USHORT>(value); break;
    // The raw cast keeps non-canonical booleans: Make(VT_BOOL, 1) holds 1, not VARIANT_TRUE. The
    // table uses this to show any non-zero bool converting to -1.
    case VT_BOOL: v.boolVal = static_cast<VARIANT_BOOL>(value); break;
    case VT_I4: v.lVal = static_cast<LONG>(value); break;
    case VT_UI4: v.ulVal = static_cast<ULONG>(value); break;
    case VT_INT: v.intVal = static_cast<INT>(value); break;
    case VT_UINT: v.uintVal = static_cast<UINT>(value); break;
    case VT_I8: v.llVal = static_cast<LONGLONG>(value); break;
    case VT_UI8: v.ullVal = static_cast<ULONGLONG>(value); break;
    case VT_R4: v.fltVal = static_cast<float>(value); break;
    case VT_R8: v.dblVal = static_cast<double>(value); break;
    case VT_DATE: v.date = static_cast<double>(value); break;
    case VT_ERROR: v.scode = static_cast<SCODE>(value); break;
    default: break;
    }
    CComVariant result;
    // Attach hands ownership of v's contents to result, which frees them when it is destroyed.
    result.Attach(&v);
    return result;
}

// vt is set directly because the table needs a VT_NULL variant, which carries no payload.
CComVariant Null()
{
    CComVariant v;
    v.vt = VT_NULL;
    return v;
}

// Renders a variant for failure messages. A BSTR is quoted; anything else goes through
// VariantChangeType itself, so a broken conversion to text shows only the vt number.
std::string Describe(const VARIANT& v)
{
    CComVariant text;
    if (v.vt == VT_BSTR)
        return "\"" + platform::base::BstrToUtf8(v.bstrVal) + "\"";
    if (FAILED(VariantChangeType(&text, &v, 0, VT_BSTR)))
        return "vt " + std::to_string(v.vt);
    return "vt " + std::to_string(v.vt) + " " + platform::base::BstrToUtf8(text.bstrVal);
}

// SYSTEMTIME fields are year, month, day of week, day, hour, minute, second and milliseconds; the
// day of week is left 0. A failed conversion is reported, but the function still returns 0.
DATE DateOf(WORD year, WORD month, WORD day, WORD hour = 0, WORD minute = 0, WORD second = 0)
{
    SYSTEMTIME st{year, month, 0, day, hour, minute, second, 0};
    DATE date = 0;
    EXPECT_TRUE(SystemTimeToVariantTime(&st, &date));
    return date;
}

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

} // namespace

TEST(VariantChangeType, ConversionTable)
{
    struct Case {
        CComVariant source;
        VARTYPE target;
        HRESULT expectedResult;
        CComVariant expected;  // compared when the conversion succeeds
        // Zero except in the VARIANT_ALPHABOOL cases, which ask for "True" and "False" instead of
        // "-1" and "0".
        USHORT flags = 0;
    };
    // Worked cases: 2.5 and -2.5 round to 2 and -2 but 3.5 rounds to 4 (half to even). 255.5
    // rounds to 256 and overflows VT_UI1, while -0.4 rounds to 0 and fits. 9.3e18 exceeds the
    // largest LONGLONG and 1e39 the largest float. Text is parsed as a number first, so "4.5"
    // gives 4 and "1e3" gives 1000. DATE -1.25 is one day before day 0 plus a quarter day:
    // 1899/12/29 06:00:00.
    const Case cases[] = {
        // integer widths
        {Make(VT_I4, 255), VT_UI1, S_OK, Make(VT_UI1, 255)},
        {Make(VT_I4, 256), VT_UI1, DISP_E_OVERFLOW, {}},
        {Make(VT_I4, -1), VT_UI4, DISP_E_OVERFLOW, {}},
        {Make(VT_I4, -128), VT_I1, S_OK, Make(VT_I1, -128)},
        {Make(VT_I4, -129), VT_I1, DISP_E_OVERFLOW, {}},
        {Make(VT_I4, 32768), VT_I2, DISP_E_OVERFLOW, {}},
        {Make(VT_UI4, 0xFFFFFFFFu), VT_I4, DISP_E_OVERFLOW, {}},
        {Make(VT_UI4, 0xFFFFFFFFu), VT_I8, S_OK, Make(VT_I8, 0xFFFFFFFFll)},
        {Make(VT_I8, 2147483648ll), VT_I4, DISP_E_OVERFLOW, {}},
        {Make(VT_UI8, 9223372036854775808ull), VT_I8, DISP_E_OVERFLOW, {}},
        {Make(VT_I2, -5), VT_UI2, DISP_E_OVERFLOW, {}},
        {Make(VT_UI1, 200), VT_I1, DISP_E_OVERFLOW, {}},
        {Make(VT_INT, 7), VT_UINT, S_OK, Make(VT_UINT, 7)},
        // reals round half to even when narrowed
        {Make(VT_R8, 2.5), VT_I4, S_OK, Make(VT_I4, 2)},
        {Make(VT_R8, 3.5), VT_I4, S_OK, Make(VT_I4, 4)},
        {Make(VT_R8, -2.5), VT_I4, S_OK, Make(VT_I4, -2)},
        {Make(VT_R8, 2.6), VT_I4, S_OK, Make(VT_I4, 3)},
        {Make(VT_R8, -0.4), VT_UI1, S_OK, Make(VT_UI1, 0)},
        {Make(VT_R8, 255.5), VT_UI1, DISP_E_OVERFLOW, {}},
        {Make(VT_R8, 1e10), VT_I4, DISP_E_OVERFLOW, {}},
        {Make(VT_R8, 9.3e18), VT_I8, DISP_E_OVERFLOW, {}},
        {Make(VT_R8, kNaN), VT_I4, DISP_E_OVERFLOW, {}},
        {Make(VT_R8, 1e39), VT_R4, DISP_E_OVERFLOW, {}},
        {Make(VT_R8, 0.5), VT_R4, S_OK, Make(VT_R4, 0.5f)},
        {Make(VT_I4, 3), VT_R8, S_OK, Make(VT_R8, 3.0)},
        // numbers to text, invariant form
        {Make(VT_I4, -42), VT_BSTR, S_OK, CComVariant(u"-42")},
        {Make(VT_UI8, 18446744073709551615ull), VT_BSTR, S_OK, CComVariant(u"18446744073709551615")},
        {Make(VT_I1, -3), VT_BSTR, S_OK, CComVariant(u"-3")},
        {Make(VT_R8, 0.1), VT_BSTR, S_OK, CComVariant(u"0.1")},
        {Make(VT_R8, -1.5), VT_BSTR, S_OK, CComVariant(u"-1.5")},
        {Make(VT_R8, 1e20), VT_BSTR, S_OK, CComVariant(u"1E+20")},
        {Make(VT_R8, 123456789012345678.0), VT_BSTR, S_OK, CComVariant(u"1.23456789012346E+17")},
        {Make(VT_R8, -0.0), VT_BSTR, S_OK, CComVariant(u"0")},
        {Make(VT_R4, 0.1f), VT_BSTR, S_OK, CComVariant(u"0.1")},
        // text to numbers
        {CComVariant(u" 42 "), VT_I4, S_OK, Make(VT_I4, 42)},
        {CComVariant(u"+7"), VT_UI1, S_OK, Make(VT_UI1, 7)},
        {CComVariant(u"4.5"), VT_I4, S_OK, Make(VT_I4, 4)},
        {CComVariant(u"1e3"), VT_I2, S_OK, Make(VT_I2, 1000)},
        {CComVariant(u"-1.25E-1"), VT_R8, S_OK, Make(VT_R8, -0.125)},
        {CComVariant(u"70000"), VT_I2, DISP_E_OVERFLOW, {}},
        {CComVariant(u"-9223372036854775808"), VT_I8, S_OK, Make(VT_I8, std::numeric_limits<LONGLONG>::min())},
        {CComVariant(u"18446744073709551615"), VT_UI8, S_OK, Make(VT_UI8, 18446744073709551615ull)},
        {CComVariant(u"18446744073709551616"), VT_UI8, DISP_E_OVERFLOW, {}},
        {CComVariant(u"1e400"), VT_R8, S_OK, Make(VT_R8, HUGE_VAL)},
        {CComVariant(u""), VT_I4, DISP_E_TYPEMISMATCH, {}},
        {CComVariant(u"abc"), VT_I4, DISP_E_TYPEMISMATCH, {}},
        {CComVariant(u"12abc"), VT_I4, DISP_E_TYPEMISMATCH, {}},
        {CComVariant(u"0x10"), VT_I4, DISP_E_TYPEMISMATCH, {}},
        {CComVariant(u"nan"), VT_R8, DISP_E_TYPEMISMATCH, {}},
        {CComVariant(u"1e"), VT_R8, DISP_E_TYPEMISMATCH, {}},
        {CComVariant(u"."), VT_R8, DISP_E_TYPEMISMATCH, {}},
        {CComVariant(u"１２"), VT_I4, DISP_E_TYPEMISMATCH, {}},  // full-width digits
        {CComVariant(static_cast<const OLECHAR*>(nullptr)), VT_I4, DISP_E_TYPEMISMATCH, {}},
        // BOOL is -1 or 0
        {CComVariant(true), VT_I4, S_OK, Make(VT_I4, -1)},
        {CComVariant(true), VT_BSTR, S_OK, CComVariant(u"-1")},
        {CComVariant(false), VT_BSTR, S_OK, CComVariant(u"0")},
        {CComVariant(true), VT_BSTR, S_OK, CComVariant(u"True"), VARIANT_ALPHABOOL},
        {CComVariant(false), VT_BSTR, S_OK, CComVariant(u"False"), VARIANT_ALPHABOOL},
        {Make(VT_I4, 5), VT_BOOL, S_OK, CComVariant(true)},
        {Make(VT_R8, 0.0), VT_BOOL, S_OK, CComVariant(false)},
        {Make(VT_BOOL, 1), VT_I2, S_OK, Make(VT_I2, -1)},
        {CComVariant(u"TRUE"), VT_BOOL, S_OK, CComVariant(true)},
        {CComVariant(u" false"), VT_BOOL, S_OK, CComVariant(false)},
        {CComVariant(u"0"), VT_BOOL, S_OK, CComVariant(false)},
        {CComVariant(u"yes"), VT_BOOL, DISP_E_TYPEMISMATCH, {}},
        // dates
        {Make(VT_DATE, DateOf(2003, 4, 5, 6, 7, 8)), VT_BSTR, S_OK, CComVariant(u"2003/04/05 06:07:08")},
        {Make(VT_DATE, DateOf(2003, 4, 5)), VT_BSTR, S_OK, CComVariant(u"2003/04/05")},
        {Make(VT_DATE, -1.25), VT_BSTR, S_OK, CComVariant(u"1899/12/29 06:00:00")},
        {Make(VT_DATE, 1e7), VT_BSTR, DISP_E_OVERFLOW, {}},
        {CComVariant(u"2003/04/05 06:07:08"), VT_DATE, S_OK, Make(VT_DATE, DateOf(2003, 4, 5, 6, 7, 8))},
        {CComVariant(u"2003-4-5 6:07"), VT_DATE, S_OK, Make(VT_DATE, DateOf(2003, 4, 5, 6, 7))},
        {CComVariant(u"2000/02/29"), VT_DATE, S_OK, Make(VT_DATE, DateOf(2000, 2, 29))},
        {CComVariant(u"12:00"), VT_DATE, S_OK, Make(VT_DATE, 0.5)},
        {CComVariant(u"2001/02/29"), VT_DATE, DISP_E_TYPEMISMATCH, {}},
        {CComVariant(u"2003/04/05 24:00:00"), VT_DATE, DISP_E_TYPEMISMATCH, {}},
        {CComVariant(u"2003/04-05"), VT_DATE, DISP_E_TYPEMISMATCH, {}},
        {CComVariant(u"2003/04/05 06:07:08x"), VT_DATE, DISP_E_TYPEMISMATCH, {}},
        {CComVariant(u"37000"), VT_DATE, DISP_E_TYPEMISMATCH, {}},
        {Make(VT_DATE, 2.75), VT_I4, S_OK, Make(VT_I4, 3)},
        {Make(VT_I4, 3000000), VT_DATE, DISP_E_OVERFLOW, {}},
        {Make(VT_R8, -700000.0), VT_DATE, DISP_E_OVERFLOW, {}},
        // empty, null, error
        {CComVariant(), VT_I4, S_OK, Make(VT_I4, 0)},
        {CComVariant(), VT_BSTR, S_OK, CComVariant(u"")},
        {CComVariant(), VT_NULL, S_OK, Null()},
        {Null(), VT_NULL, S_OK, Null()},
        {Null(), VT_EMPTY, S_OK, CComVariant()},
        {Null(), VT_I4, DISP_E_TYPEMISMATCH, {}},
        {Null(), VT_BSTR, DISP_E_TYPEMISMATCH, {}},
        {Make(VT_I4, 1), VT_NULL, DISP_E_TYPEMISMATCH, {}},
        {Make(VT_I4, 1), VT_EMPTY, S_OK, CComVariant()},
        {Make(VT_ERROR, 5), VT_I4, DISP_E_TYPEMISMATCH, {}},
        {Make(VT_I4, 5), VT_ERROR, DISP_E_TYPEMISMATCH, {}},
        {Make(VT_I4, 5), VT_UNKNOWN, DISP_E_TYPEMISMATCH, {}},
        // bad targets
        {Make(VT_I4, 5), VT_BYREF | VT_I4, DISP_E_BADVARTYPE, {}},
        {Make(VT_I4, 5), VT_VARIANT, DISP_E_BADVARTYPE, {}},
        {Make(VT_I4, 5), 0x0FFF, DISP_E_BADVARTYPE, {}},
        {Make(VT_I4, 5), VT_ARRAY | VT_I4, DISP_E_TYPEMISMATCH, {}},
    };
    for (const Case& c : cases) {
        // The destination starts as a BSTR, so a success must free it and a failure must leave it
        // as it was.
        CComVariant result(u"untouched");
        const HRESULT hr = VariantChangeType(&result, &c.source, c.flags, c.target);
        const std::string where = Describe(c.source) + " -> vt " + std::to_string(c.target);
        EXPECT_EQ(hr, c.expectedResult) << where;
        if (SUCCEEDED(c.expectedResult))
            EXPECT_TRUE(result == c.expected) << where << " gave " << Describe(result);
        else
            EXPECT_TRUE(result == CComVariant(u"untouched")) << where << ": a failure leaves the destination";
    }
}

TEST(VariantChangeType, InPlaceAndThroughReferences)
{
    CComVariant text(u"12");
    ASSERT_EQ(VariantChangeType(&text, &text, 0, VT_I4), S_OK);  // the BSTR is freed (leak check)
    EXPECT_TRUE(text == Make(VT_I4, 12));

    // The reference is followed at conversion time, so the VT_I4 stored in number is read through
    // plVal.
    LONG number = 7;
    VARIANT byRef;
    VariantInit(&byRef);
    byRef.vt = VT_BYREF | VT_I4;
    byRef.plVal = &number;
    CComVariant result;
    ASSERT_EQ(VariantChangeType(&result, &byRef, 0, VT_BSTR), S_OK);
    EXPECT_TRUE(result == CComVariant(u"7"));

    // A VT_BYREF | VT_VARIANT is unwrapped to the inner VT_R8, and 2.5 rounds to even, giving 2.
    CComVariant inner(2.5);
    VARIANT toVariant;
    VariantInit(&toVariant);
    toVariant.vt = VT_BYREF | VT_VARIANT;
    toVariant.pvarVal = &inner;
    ASSERT_EQ(VariantChangeType(&result, &toVariant, 0, VT_I4), S_OK);
    EXPECT_TRUE(result == Make(VT_I4, 2));

    // A reference to a reference to a variant is refused.
    VARIANT twice;
    VariantInit(&twice);
    twice.vt = VT_BYREF | VT_VARIANT;
    twice.pvarVal = &toVariant;
    EXPECT_EQ(VariantChangeType(&result, &twice, 0, VT_I4), E_INVALIDARG);

    // A reference whose pointer is null is refused with E_INVALIDARG rather than a type error.
    VARIANT dangling;
    VariantInit(&dangling);
    dangling.vt = VT_BYREF | VT_BSTR;
    dangling.pbstrVal = nullptr;
    EXPECT_EQ(VariantChangeType(&result, &dangling, 0, VT_I4), E_INVALIDARG);
}

TEST(VariantChangeType, InterfacesConvertByQueryInterface)
{
    CountedObject dispatch(true);
    CountedObject plain(false);
    {
        CComVariant unknown(static_cast<IUnknown*>(&dispatch));
        CComVariant result;
        // The variant holding dispatch already owns one reference, and the QueryInterface for
        // IDispatch adds a second, so refs() reads 2. Converting back to VT_UNKNOWN adds a third.
        ASSERT_EQ(VariantChangeType(&result, &unknown, 0, VT_DISPATCH), S_OK);
        EXPECT_EQ(result.vt, VT_DISPATCH);
        EXPECT_EQ(dispatch.refs(), 2u);

        CComVariant back;
        ASSERT_EQ(VariantChangeType(&back, &result, 0, VT_UNKNOWN), S_OK);
        EXPECT_EQ(dispatch.refs(), 3u);

        CComVariant notDispatch(static_cast<IUnknown*>(&plain));
        // plain answers only IUnknown, so VT_DISPATCH fails, and an interface does not convert to
        // a number.
        EXPECT_EQ(VariantChangeType(&result, &notDispatch, 0, VT_DISPATCH), DISP_E_TYPEMISMATCH);
        EXPECT_EQ(VariantChangeType(&result, &notDispatch, 0, VT_I4), DISP_E_TYPEMISMATCH);
    }
    // Leaving the scope destroys all four variants, which give back every reference they took, so
    // both counts return to 0.
    EXPECT_EQ(dispatch.refs(), 0u);
    EXPECT_EQ(plain.refs(), 0u);
}

TEST(Variant, CopyIsDeepAndClearReleases)
{
    CountedObject object(true);
    {
        CComVariant text(u"abc");
        VARIANT copy;
        VariantInit(&copy);
        ASSERT_EQ(VariantCopy(&copy, &text), S_OK);
        // A different pointer with equal contents shows that the BSTR was duplicated, not shared.
        EXPECT_NE(copy.bstrVal, text.bstrVal);
        EXPECT_TRUE(text == copy);

        CComVariant withObject(static_cast<IDispatch*>(&object));
        ASSERT_EQ(VariantCopy(&copy, &withObject), S_OK);  // frees the BSTR copy first
        // withObject holds one reference and the copy holds another.
        EXPECT_EQ(object.refs(), 2u);
        ASSERT_EQ(VariantClear(&copy), S_OK);
        EXPECT_EQ(copy.vt, VT_EMPTY);
        EXPECT_EQ(object.refs(), 1u);

        // Copying a variant onto itself leaves the count at 1, so the reference is neither dropped
        // nor doubled.
        EXPECT_EQ(VariantCopy(&withObject, &withObject), S_OK);
        EXPECT_EQ(object.refs(), 1u);
    }
    EXPECT_EQ(object.refs(), 0u);

    VARIANT bad;
    VariantInit(&bad);
    // Both VariantClear and VariantCopy reject a vt they do not know with DISP_E_BADVARTYPE.
    bad.vt = 0x0FFF;
    EXPECT_EQ(VariantClear(&bad), DISP_E_BADVARTYPE);
    VARIANT target;
    VariantInit(&target);
    EXPECT_EQ(VariantCopy(&target, &bad), DISP_E_BADVARTYPE);
}

TEST(Variant, CopyIndDereferencesAndCopiesDeep)
{
    BSTR owned = SysAllocString(u"by reference");
    VARIANT byRef;
    VariantInit(&byRef);
    byRef.vt = VT_BYREF | VT_BSTR;
    byRef.pbstrVal = &owned;

    CComVariant copy;
    // VariantCopyInd follows the reference and copies the string it points to, so copy owns a new
    // BSTR distinct from owned.
    ASSERT_EQ(VariantCopyInd(&copy, &byRef), S_OK);
    EXPECT_EQ(copy.vt, VT_BSTR);
    EXPECT_NE(copy.bstrVal, owned);
    EXPECT_TRUE(copy == CComVariant(u"by reference"));

    // A plain copy keeps the reference as it is.
    VARIANT shallow;
    VariantInit(&shallow);
    ASSERT_EQ(VariantCopy(&shallow, &byRef), S_OK);
    // VariantCopy keeps the VT_BYREF as it is, so the copy points at the same owned variable.
    EXPECT_EQ(shallow.pbstrVal, &owned);
    VariantClear(&shallow);  // frees nothing of the referenced string
    // The test allocated owned and frees it only after the last variant referring to it has been
    // cleared.
    SysFreeString(owned);
}

TEST(Variant, ArraysAreCopiedAndFreedWithTheVariant)
{
    // Two BSTR elements with lower bound 0, so index 1 is the second element.
    SAFEARRAY* array = SafeArrayCreateVector(VT_BSTR, 0, 2);
    LONG index = 1;
    // The CComBSTR temporary is freed at the end of the statement, so the array must hold its own
    // copy for the later read.
    ASSERT_EQ(SafeArrayPutElement(array, &index, CComBSTR(u"second").m_str), S_OK);
    CComVariant holder;
    // holder now owns the array and destroys it along with itself.
    holder.vt = VT_ARRAY | VT_BSTR;
    holder.parray = array;

    // Copy construction duplicates the array and its strings: the copy has a different SAFEARRAY
    // and still yields "second" on its own.
    CComVariant copy(holder);
    ASSERT_EQ(copy.vt, VT_ARRAY | VT_BSTR);
    EXPECT_NE(copy.parray, array);
    BSTR element = nullptr;
    // The element comes back as a new BSTR, which the caller frees.
    ASSERT_EQ(SafeArrayGetElement(copy.parray, &index, &element), S_OK);
    EXPECT_EQ(std::u16string(element), u"second");
    SysFreeString(element);

    // A locked array is not destroyed with the variant.
    ASSERT_EQ(SafeArrayLock(holder.parray), S_OK);
    // While the array is locked, Clear fails and holder keeps its type and array; the unlock then
    // lets the destructor free it.
    EXPECT_EQ(holder.Clear(), DISP_E_ARRAYISLOCKED);
    EXPECT_EQ(holder.vt, VT_ARRAY | VT_BSTR);
    ASSERT_EQ(SafeArrayUnlock(holder.parray), S_OK);

    CComVariant converted;
    // Converting to the same array type succeeds, while converting an array to a plain BSTR is a
    // type mismatch.
    EXPECT_EQ(VariantChangeType(&converted, &holder, 0, VT_ARRAY | VT_BSTR), S_OK);
    EXPECT_EQ(VariantChangeType(&converted, &holder, 0, VT_BSTR), DISP_E_TYPEMISMATCH);
}
