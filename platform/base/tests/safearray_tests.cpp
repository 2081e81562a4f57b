/*
 * Exercises the SAFEARRAY functions. Creation refuses bad dimension counts, types and sizes, and
 * indexing checks every dimension against its own bounds. Elements that own resources are handled
 * deeply: BSTR and VARIANT elements are duplicated on put, get and SafeArrayCopy. Interface
 * elements gain a reference when stored, read or copied and lose it when replaced or destroyed.
 * Redim keeps existing elements and frees those it cuts off. SafeArrayAccessData and SafeArrayLock
 * share a lock count that blocks Destroy and Redim until it returns to zero.
 */
#include "platform/base/atlbase.h"
#include "platform/base/oleauto.h"
#include "platform/base/tests/test_support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

using platform::base::testing::CountedObject;

namespace {

struct SafeArrayDeleter {
    // The deleter also reports it if destruction fails, for example when an array is still locked
    // as it goes out of scope.
    void operator()(SAFEARRAY* psa) const { EXPECT_EQ(SafeArrayDestroy(psa), S_OK); }
};
using SafeArrayPtr = std::unique_ptr<SAFEARRAY, SafeArrayDeleter>;

} // namespace

TEST(SafeArray, RefusesBadShapes)
{
    // Each bound is {cElements, lLbound}: here, dimensions of 4 elements starting at 0.
    SAFEARRAYBOUND bounds[3] = {{4, 0}, {4, 0}, {4, 0}};
    EXPECT_EQ(SafeArrayCreate(VT_I4, 0, bounds), nullptr);
    // Three dimensions are refused too, as are a null bounds pointer and VT_EMPTY or VT_NULL
    // elements.
    EXPECT_EQ(SafeArrayCreate(VT_I4, 3, bounds), nullptr);
    EXPECT_EQ(SafeArrayCreate(VT_I4, 1, nullptr), nullptr);
    EXPECT_EQ(SafeArrayCreate(VT_EMPTY, 1, bounds), nullptr);
    EXPECT_EQ(SafeArrayCreate(VT_NULL, 1, bounds), nullptr);
    // Sizes that would overflow or exhaust memory.
    SAFEARRAYBOUND huge[2] = {{0x10000, 0}, {0x10000, 0}};
    // 65536 × 65536 is 2^32 elements, one more than a 32-bit count can hold.
    EXPECT_EQ(SafeArrayCreate(VT_VARIANT, 2, huge), nullptr);
    EXPECT_EQ(SafeArrayCreateVector(VT_UI1, 0, 0xFFFFFFFFu), nullptr);
    // The upper bound must be a LONG.
    EXPECT_EQ(SafeArrayCreateVector(VT_UI1, 0x7FFFFFFF, 2), nullptr);
    // From lower bound 0x7FFFFFFF, two elements would put the upper bound at 0x80000000, beyond
    // LONG, while one element puts it exactly at LONG's maximum.
    SafeArrayPtr last(SafeArrayCreateVector(VT_UI1, 0x7FFFFFFF, 1));
    EXPECT_NE(last, nullptr);
    // A zero-length vector is allowed, and its upper bound is lower - 1, which is -1.
    SafeArrayPtr empty(SafeArrayCreateVector(VT_I4, 0, 0));
    ASSERT_NE(empty, nullptr);
    LONG upper = 0;
    EXPECT_EQ(SafeArrayGetUBound(empty.get(), 1, &upper), S_OK);
    EXPECT_EQ(upper, -1);
}

TEST(SafeArray, VectorOfLongWithBoundsAndErrors)
{
    // Lower bound -2 with 5 elements gives indices -2 to 2.
    SafeArrayPtr array(SafeArrayCreateVector(VT_I4, -2, 5));
    ASSERT_NE(array, nullptr);
    EXPECT_EQ(SafeArrayGetDim(array.get()), 1u);
    EXPECT_EQ(SafeArrayGetElemsize(array.get()), 4u);
    VARTYPE vt = VT_EMPTY;
    EXPECT_EQ(SafeArrayGetVartype(array.get(), &vt), S_OK);
    EXPECT_EQ(vt, VT_I4);
    LONG lower = 0;
    LONG upper = 0;
    EXPECT_EQ(SafeArrayGetLBound(array.get(), 1, &lower), S_OK);
    EXPECT_EQ(SafeArrayGetUBound(array.get(), 1, &upper), S_OK);
    EXPECT_EQ(lower, -2);
    EXPECT_EQ(upper, 2);
    // Dimensions are numbered from 1, so 0 and 2 are both out of range for a vector.
    EXPECT_EQ(SafeArrayGetLBound(array.get(), 2, &lower), DISP_E_BADINDEX);
    EXPECT_EQ(SafeArrayGetUBound(array.get(), 0, &upper), DISP_E_BADINDEX);

    for (LONG i = -2; i <= 2; ++i) {
        LONG value = i * 100;
        ASSERT_EQ(SafeArrayPutElement(array.get(), &i, &value), S_OK);
    }
    // One index below and one above the bounds are refused by put, get and PtrOfIndex alike.
    for (LONG outside : {-3, 3}) {
        LONG value = 0;
        EXPECT_EQ(SafeArrayPutElement(array.get(), &outside, &value), DISP_E_BADINDEX);
        EXPECT_EQ(SafeArrayGetElement(array.get(), &outside, &value), DISP_E_BADINDEX);
        void* pointer = nullptr;
        EXPECT_EQ(SafeArrayPtrOfIndex(array.get(), &outside, &pointer), DISP_E_BADINDEX);
    }
    LONG index = 1;
    LONG value = 0;
    ASSERT_EQ(SafeArrayGetElement(array.get(), &index, &value), S_OK);
    EXPECT_EQ(value, 100);

    void* data = nullptr;
    // AccessData exposes the raw storage in index order, so offset 0 holds index -2 and offset 4
    // holds index 2. It must be paired with UnaccessData.
    ASSERT_EQ(SafeArrayAccessData(array.get(), &data), S_OK);
    EXPECT_EQ(static_cast<LONG*>(data)[0], -200);
    EXPECT_EQ(static_cast<LONG*>(data)[4], 200);
    ASSERT_EQ(SafeArrayUnaccessData(array.get()), S_OK);
}

TEST(SafeArray, TwoDimensionsIndexFirstDimensionFirst)
{
    SAFEARRAYBOUND bounds[2] = {{3, 1}, {2, 10}};  // 1..3 by 10..11
    SafeArrayPtr array(SafeArrayCreate(VT_UI1, 2, bounds));
    ASSERT_NE(array, nullptr);
    LONG upper = 0;
    EXPECT_EQ(SafeArrayGetUBound(array.get(), 1, &upper), S_OK);
    EXPECT_EQ(upper, 3);
    EXPECT_EQ(SafeArrayGetUBound(array.get(), 2, &upper), S_OK);
    EXPECT_EQ(upper, 11);
    for (LONG i = 1; i <= 3; ++i) {
        for (LONG j = 10; j <= 11; ++j) {
            LONG indices[2] = {i, j};
            // i * 16 + j puts i in the high nibble and j in the low one, so (1, 10) stores 0x1A.
            BYTE value = static_cast<BYTE>(i * 16 + j);
            ASSERT_EQ(SafeArrayPutElement(array.get(), indices, &value), S_OK);
        }
    }
    // The first dimension varies fastest in memory.
    const BYTE* data = static_cast<const BYTE*>(array->pvData);
    const BYTE expected[] = {0x1A, 0x2A, 0x3A, 0x1B, 0x2B, 0x3B};
    EXPECT_EQ(std::memcmp(data, expected, sizeof expected), 0);

    // Each index is checked against its own dimension: 12 is past the second dimension, and 0 is
    // below the first.
    LONG badSecond[2] = {1, 12};
    LONG badFirst[2] = {0, 10};
    BYTE value = 0;
    EXPECT_EQ(SafeArrayGetElement(array.get(), badSecond, &value), DISP_E_BADINDEX);
    EXPECT_EQ(SafeArrayGetElement(array.get(), badFirst, &value), DISP_E_BADINDEX);

    // Growing the last dimension keeps every element in place.
    SAFEARRAYBOUND grown{3, 10};
    // Redim changes only the last dimension, here from 10..11 to 10..12. Because that dimension
    // varies slowest, old bytes keep their offsets and the new row reads as zero.
    ASSERT_EQ(SafeArrayRedim(array.get(), &grown), S_OK);
    LONG kept[2] = {3, 11};
    ASSERT_EQ(SafeArrayGetElement(array.get(), kept, &value), S_OK);
    EXPECT_EQ(value, 0x3B);
    LONG added[2] = {2, 12};
    ASSERT_EQ(SafeArrayGetElement(array.get(), added, &value), S_OK);
    EXPECT_EQ(value, 0);
}

TEST(SafeArray, BstrElementsAreCopiedInAndOut)
{
    SafeArrayPtr array(SafeArrayCreateVector(VT_BSTR, 0, 3));
    ASSERT_NE(array, nullptr);
    EXPECT_EQ(array->fFeatures & FADF_BSTR, FADF_BSTR);

    LONG index = 0;
    // The temporary CComBSTR is freed at the end of this statement, so the element depends on the
    // copy the array keeps.
    ASSERT_EQ(SafeArrayPutElement(array.get(), &index, CComBSTR(u"replaced").m_str), S_OK);
    // The BSTR itself is passed, not its address; the array keeps its own copy
    // and frees the string it replaces.
    BSTR withZero = SysAllocStringLen(u"a\0b", 3);
    ASSERT_EQ(SafeArrayPutElement(array.get(), &index, withZero), S_OK);
    SysFreeString(withZero);

    BSTR out = nullptr;
    // Get returns a new copy that the caller frees, not the stored pointer.
    ASSERT_EQ(SafeArrayGetElement(array.get(), &index, &out), S_OK);
    EXPECT_EQ(SysStringLen(out), 3u);
    EXPECT_NE(out, *static_cast<BSTR*>(array->pvData));
    SysFreeString(out);

    index = 2;
    ASSERT_EQ(SafeArrayGetElement(array.get(), &index, &out), S_OK);
    EXPECT_EQ(out, nullptr);  // untouched elements are null strings

    SAFEARRAY* rawCopy = nullptr;
    // SafeArrayCopy duplicates each string: the pointers differ and the text compares equal.
    ASSERT_EQ(SafeArrayCopy(array.get(), &rawCopy), S_OK);
    SafeArrayPtr copy(rawCopy);
    BSTR* original = static_cast<BSTR*>(array->pvData);
    BSTR* copied = static_cast<BSTR*>(copy->pvData);
    EXPECT_NE(original[0], copied[0]);
    EXPECT_EQ(VarBstrCmp(original[0], copied[0], 0, 0), VARCMP_EQ);

    // Shrinking frees the elements cut off.
    index = 1;
    ASSERT_EQ(SafeArrayPutElement(array.get(), &index, CComBSTR(u"dropped").m_str), S_OK);
    SAFEARRAYBOUND one{1, 0};
    // {1, 0} keeps only index 0, so "dropped" at index 1 is freed.
    ASSERT_EQ(SafeArrayRedim(array.get(), &one), S_OK);
    LONG upper = 0;
    SafeArrayGetUBound(array.get(), 1, &upper);
    EXPECT_EQ(upper, 0);
}

TEST(SafeArray, VariantElementsAreDeepCopies)
{
    SafeArrayPtr array(SafeArrayCreateVector(VT_VARIANT, 0, 2));
    ASSERT_NE(array, nullptr);
    CComVariant text(u"text");
    CComVariant number(42);
    LONG index = 0;
    // VARIANT elements are passed by address, unlike BSTR elements, which pass the string itself.
    ASSERT_EQ(SafeArrayPutElement(array.get(), &index, &text), S_OK);
    index = 1;
    ASSERT_EQ(SafeArrayPutElement(array.get(), &index, &number), S_OK);
    EXPECT_NE(static_cast<VARIANT*>(array->pvData)[0].bstrVal, text.bstrVal);

    SAFEARRAY* rawCopy = nullptr;
    ASSERT_EQ(SafeArrayCopy(array.get(), &rawCopy), S_OK);
    SafeArrayPtr copy(rawCopy);
    index = 0;
    CComVariant replacement(u"other");
    // Replacing an element of the original leaves the copy's deep-copied element unchanged.
    ASSERT_EQ(SafeArrayPutElement(array.get(), &index, &replacement), S_OK);

    VARIANT out;  // taken as uninitialised storage
    // Get deep-copies into out, which is why out is cleared before it is reused.
    ASSERT_EQ(SafeArrayGetElement(copy.get(), &index, &out), S_OK);
    EXPECT_TRUE(text == out);
    VariantClear(&out);
    index = 1;
    ASSERT_EQ(SafeArrayGetElement(copy.get(), &index, &out), S_OK);
    EXPECT_TRUE(number == out);

    // The pointer starts non-null so that writing null for a null source can be seen.
    SAFEARRAY* nothing = reinterpret_cast<SAFEARRAY*>(1);
    EXPECT_EQ(SafeArrayCopy(nullptr, &nothing), S_OK);
    EXPECT_EQ(nothing, nullptr);
}

TEST(SafeArray, InterfaceElementsHoldReferences)
{
    CountedObject object(true);
    {
        SafeArrayPtr array(SafeArrayCreateVector(VT_DISPATCH, 0, 2));
        ASSERT_NE(array, nullptr);
        LONG index = 0;
        ASSERT_EQ(SafeArrayPutElement(array.get(), &index, static_cast<IDispatch*>(&object)), S_OK);
        // Storing the object adds one reference.
        EXPECT_EQ(object.refs(), 1u);
        IDispatch* out = nullptr;
        ASSERT_EQ(SafeArrayGetElement(array.get(), &index, &out), S_OK);
        EXPECT_EQ(out, &object);
        // Get adds a second reference, which the caller then releases.
        EXPECT_EQ(object.refs(), 2u);
        out->Release();
        SAFEARRAY* rawCopy = nullptr;
        ASSERT_EQ(SafeArrayCopy(array.get(), &rawCopy), S_OK);
        SafeArrayPtr copy(rawCopy);
        // The copy holds its own reference: 1 for the array plus 1 for the copy.
        EXPECT_EQ(object.refs(), 2u);
    }
    // Destroying both arrays at the end of the scope releases both references.
    EXPECT_EQ(object.refs(), 0u);

    SafeArrayPtr unknowns(SafeArrayCreateVector(VT_UNKNOWN, 0, 1));
    LONG index = 0;
    ASSERT_EQ(SafeArrayPutElement(unknowns.get(), &index, static_cast<IUnknown*>(&object)), S_OK);
    // Storing null in the slot releases the object it held.
    ASSERT_EQ(SafeArrayPutElement(unknowns.get(), &index, nullptr), S_OK);  // replacing releases
    EXPECT_EQ(object.refs(), 0u);
}

TEST(SafeArray, LockingGuardsDestroyAndRedim)
{
    // A raw pointer is used here because this test expects some destroys to fail, which
    // SafeArrayDeleter would report.
    SAFEARRAY* array = SafeArrayCreateVector(VT_I4, 0, 4);
    ASSERT_NE(array, nullptr);
    void* data = nullptr;
    ASSERT_EQ(SafeArrayAccessData(array, &data), S_OK);
    // AccessData and Lock each add one to the shared lock count, which is now 2.
    ASSERT_EQ(SafeArrayLock(array), S_OK);
    EXPECT_EQ(SafeArrayDestroy(array), DISP_E_ARRAYISLOCKED);
    SAFEARRAYBOUND bound{8, 0};
    EXPECT_EQ(SafeArrayRedim(array, &bound), DISP_E_ARRAYISLOCKED);
    EXPECT_EQ(SafeArrayUnlock(array), S_OK);
    // With the count at 1, Destroy is still refused.
    EXPECT_EQ(SafeArrayDestroy(array), DISP_E_ARRAYISLOCKED);
    EXPECT_EQ(SafeArrayUnaccessData(array), S_OK);
    // Once the count is 0, a further Unlock is E_UNEXPECTED, and the count does not go negative.
    EXPECT_EQ(SafeArrayUnlock(array), E_UNEXPECTED);
    EXPECT_EQ(SafeArrayRedim(array, &bound), S_OK);
    EXPECT_EQ(SafeArrayDestroy(array), S_OK);
    // Destroying null succeeds and does nothing.
    EXPECT_EQ(SafeArrayDestroy(nullptr), S_OK);
}
