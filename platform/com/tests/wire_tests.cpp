// The encoding of values: round trips, and input from a peer that cannot be
// trusted (cut short, flipped bits, random bytes) read without a crash, an
// overrun or a leak.

#include "platform/base/atlbase.h"
#include "platform/com/marshal.h"

#include <gtest/gtest.h>

#include <random>

namespace {

using platform::com::MarshalContext;
using platform::com::WireReader;
using platform::com::WireWriter;

// A VARIANT holding an array of VARIANTs: text, a nested array of longs, a
// date, and a two-dimensional array of bytes.
CComVariant NestedValue()
{
    // A vector with lower bound 1 holding 100, 200 and 300, so the test can check that a bound
    // other than zero survives.
    SAFEARRAY* numbers = SafeArrayCreateVector(VT_I4, 1, 3);
    for (LONG i = 1; i <= 3; ++i) {
        LONG value = i * 100;
        SafeArrayPutElement(numbers, &i, &value);
    }
    // Three columns from 0 and two rows from 10; the cell at column c, row r holds r*16+c, so
    // column 2, row 11 holds 178.
    SAFEARRAYBOUND bounds[2] = {{3, 0}, {2, 10}};
    SAFEARRAY* bytes = SafeArrayCreate(VT_UI1, 2, bounds);
    for (LONG row = 10; row < 12; ++row) {
        for (LONG column = 0; column < 3; ++column) {
            LONG at[2] = {column, row};
            BYTE value = static_cast<BYTE>(row * 16 + column);
            SafeArrayPutElement(bytes, at, &value);
        }
    }
    SAFEARRAY* outer = SafeArrayCreateVector(VT_VARIANT, 0, 4);
    // The outer array takes copies of these VARIANTs, and each CComVariant frees its original, the
    // nested arrays included, when the function returns.
    CComVariant elements[4];
    elements[0] = CComVariant(u"番組表");
    elements[1].vt = VT_ARRAY | VT_I4;
    elements[1].parray = numbers;
    elements[2].vt = VT_DATE;
    elements[2].date = 45000.25;
    elements[3].vt = VT_ARRAY | VT_UI1;
    elements[3].parray = bytes;
    for (LONG i = 0; i < 4; ++i)
        SafeArrayPutElement(outer, &i, &elements[i]);
    CComVariant value;
    value.vt = VT_ARRAY | VT_VARIANT;
    value.parray = outer;
    return value;
}

// Writes the variant and then two BSTR entries: always a null one, then the variant's own string
// or a second null. The round-trip test reads back all three and expects nothing after them.
std::vector<std::uint8_t> Encode(const VARIANT& value)
{
    MarshalContext context(nullptr);
    WireWriter writer;
    EXPECT_EQ(platform::com::wire::WriteVariant(context, writer, value), S_OK);
    platform::com::wire::WriteBstr(writer, nullptr);
    platform::com::wire::WriteBstr(writer, value.vt == VT_BSTR ? value.bstrVal : nullptr);
    return writer.Buffer();
}

TEST(Wire, VariantsArraysAndStringsRoundTrip)
{
    CComVariant original = NestedValue();
    std::vector<std::uint8_t> bytes = Encode(original);
    MarshalContext context(nullptr);
    WireReader reader(bytes.data(), bytes.size());
    CComVariant decoded;
    ASSERT_TRUE(platform::com::wire::ReadVariant(context, reader, &decoded));
    // Starts non-null so the test shows that ReadBstr writes the null rather than leaving the old
    // value.
    BSTR none = reinterpret_cast<BSTR>(1);
    ASSERT_TRUE(platform::com::wire::ReadBstr(reader, &none));
    EXPECT_EQ(none, nullptr);
    BSTR alsoNone = nullptr;
    ASSERT_TRUE(platform::com::wire::ReadBstr(reader, &alsoNone));
    // Reader and writer agree on every length: the three values use up the buffer exactly.
    EXPECT_TRUE(reader.AtEnd());
    ASSERT_EQ(decoded.vt, VT_ARRAY | VT_VARIANT);
    LONG index = 1;
    CComVariant numbers;
    // Element 1 is the nested array of longs; its lower bound of 1 and its third element, 300,
    // must come back.
    ASSERT_EQ(SafeArrayGetElement(decoded.parray, &index, &numbers), S_OK);
    LONG lower = 0;
    SafeArrayGetLBound(numbers.parray, 1, &lower);
    EXPECT_EQ(lower, 1);
    LONG third = 3;
    LONG value = 0;
    SafeArrayGetElement(numbers.parray, &third, &value);
    EXPECT_EQ(value, 300);
    index = 0;
    CComVariant text;
    SafeArrayGetElement(decoded.parray, &index, &text);
    EXPECT_EQ(platform::base::BstrToU16(text.bstrVal), u"番組表");
    index = 3;
    CComVariant matrix;
    SafeArrayGetElement(decoded.parray, &index, &matrix);
    ASSERT_EQ(matrix.vt, VT_ARRAY | VT_UI1);
    EXPECT_EQ(SafeArrayGetDim(matrix.parray), 2u);
    LONG at[2] = {2, 11};
    BYTE cell = 0;
    SafeArrayGetElement(matrix.parray, at, &cell);
    // 11*16+2 = 178, the value NestedValue stored at column 2, row 11.
    EXPECT_EQ(cell, 11 * 16 + 2);

    // A reference crosses as the value it refers to.
    LONG referred = 9;
    VARIANT byRef;
    VariantInit(&byRef);
    // The value points at a local LONG; the decoded VARIANT must hold the plain VT_I4 value 9, no
    // pointer.
    byRef.vt = VT_BYREF | VT_I4;
    byRef.plVal = &referred;
    std::vector<std::uint8_t> refBytes = Encode(byRef);
    WireReader refReader(refBytes.data(), refBytes.size());
    CComVariant refDecoded;
    ASSERT_TRUE(platform::com::wire::ReadVariant(context, refReader, &refDecoded));
    EXPECT_EQ(refDecoded.vt, VT_I4);
    EXPECT_EQ(refDecoded.lVal, 9);
}

TEST(Wire, UntrustedBytesNeverCrashOrLeak)
{
    std::vector<std::uint8_t> valid = Encode(NestedValue());
    // A fixed seed makes the same mutations on every run, so a failure can be repeated.
    std::mt19937 random(12345);
    // Each decoder gets its own reader from offset 0 over the same bytes, and whatever a decoder
    // returns on success is freed here, so any leak left comes from the decoder.
    auto tryRead = [](const std::vector<std::uint8_t>& bytes) {
        MarshalContext context(nullptr);
        WireReader reader(bytes.data(), bytes.size());
        VARIANT value;
        // VariantClear runs only when ReadVariant reports success.
        if (platform::com::wire::ReadVariant(context, reader, &value))
            VariantClear(&value);
        SAFEARRAY* array = nullptr;
        WireReader again(bytes.data(), bytes.size());
        if (platform::com::wire::ReadSafeArray(context, again, &array) && array)
            SafeArrayDestroy(array);
        BSTR text = nullptr;
        WireReader third(bytes.data(), bytes.size());
        if (platform::com::wire::ReadBstr(third, &text))
            SysFreeString(text);
        void* object = nullptr;
        WireReader fourth(bytes.data(), bytes.size());
        // Success may come with a null object, so the pointer is checked before Release.
        if (platform::com::wire::ReadInterfaceRaw(context, fourth, IID_IUnknown, &object) && object)
            static_cast<IUnknown*>(object)->Release();
    };
    // Every cut of a valid encoding.
    for (std::size_t size = 0; size < valid.size(); ++size)
        tryRead(std::vector<std::uint8_t>(valid.begin(), valid.begin() + static_cast<std::ptrdiff_t>(size)));
    // Flipped bits and random bytes.
    for (int round = 0; round < 3000; ++round) {
        std::vector<std::uint8_t> bytes = valid;
        // One to four flips per round, each toggling one bit of one random byte of a valid
        // encoding.
        int flips = 1 + static_cast<int>(random() % 4);
        for (int i = 0; i < flips; ++i)
            bytes[random() % bytes.size()] ^= static_cast<std::uint8_t>(1u << (random() % 8));
        tryRead(bytes);
        // Zero to 63 random bytes, read by every decoder as well.
        std::vector<std::uint8_t> noise(random() % 64);
        for (auto& byte : noise)
            byte = static_cast<std::uint8_t>(random());
        tryRead(noise);
    }
    // Deep nesting stops at a bound, not at the end of the stack.
    std::vector<std::uint8_t> deep;
    for (int i = 0; i < 100000; ++i) {
        // The same 15-byte group repeated 100000 times, 1.5 million bytes in all, which the
        // decoder must give up on without running out of stack.
        deep.insert(deep.end(), {0x0C, 0x20, 1, 0x0C, 0, 1, 0, 1, 0, 0, 0, 0, 0, 0, 0});
    }
    tryRead(deep);
}

} // namespace
