// IDispatch from the generated tables: names, argument coercion, defaults,
// by-reference arguments, [retval] and the errors callers see.

#include "test_object.h"

#include "platform/base/atlbase.h"

#include <gtest/gtest.h>

namespace {

using comtest::CTestObject;

// Each test gets the IDispatch of a fresh CTestObject, reached through ITestAutomation2.
class Dispatch : public ::testing::Test {
protected:
    void SetUp() override
    {
        CComPtr<ITestAutomation2> object;
        ASSERT_EQ(CTestObject::CreateInstance(&object), S_OK);
        ASSERT_EQ(object->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&m_dispatch)), S_OK);
    }

    // Looks up one name and expects it to resolve.
    DISPID Id(const char16_t* name)
    {
        LPOLESTR names[] = {const_cast<LPOLESTR>(name)};
        DISPID id = 0;
        EXPECT_EQ(m_dispatch->GetIDsOfNames(IID_NULL, names, 1, 0, &id), S_OK);
        return id;
    }

    // Invoke with arguments given in natural order.
    HRESULT Call(DISPID id, WORD flags, std::vector<VARIANT> args, VARIANT* result, UINT* argErr = nullptr,
                 std::vector<DISPID> named = {})
    {
        // rgvarg holds arguments last-first, so the list is reversed. Named DISPIDs apply to the
        // leading rgvarg entries, which are the last natural arguments.
        std::vector<VARIANT> reversed(args.rbegin(), args.rend());
        // rgdispidNamedArgs stays null when there are no named arguments; both counts come from
        // the vectors' sizes.
        DISPPARAMS params{reversed.data(), named.empty() ? nullptr : named.data(), static_cast<UINT>(reversed.size()),
                          static_cast<UINT>(named.size())};
        return m_dispatch->Invoke(id, IID_NULL, 0, flags, &params, result, nullptr, argErr);
    }

    // No ownership is involved; nothing here ever clears these VARIANTs.
    static VARIANT I4(LONG value)
    {
        VARIANT v;
        VariantInit(&v);
        v.vt = VT_I4;
        v.lVal = value;
        return v;
    }
    // The VARIANT only borrows value. The caller keeps ownership, for example through a CComBSTR
    // that outlives the call.
    static VARIANT Text(BSTR value)
    {
        VARIANT v;
        VariantInit(&v);
        v.vt = VT_BSTR;
        v.bstrVal = value;
        return v;
    }

    CComPtr<IDispatch> m_dispatch;
};

TEST_F(Dispatch, NamesMatchWithoutRegardToCaseIncludingParameters)
{
    // Lookup ignores case, so "add" finds Add at DISPID 1.
    EXPECT_EQ(Id(u"add"), 1);
    EXPECT_EQ(Id(u"NAME"), 2);
    EXPECT_EQ(Id(u"twice"), 8);  // the derived interface's own member
    LPOLESTR names[] = {const_cast<LPOLESTR>(u"Add"), const_cast<LPOLESTR>(u"B"), const_cast<LPOLESTR>(u"nope")};
    DISPID ids[3] = {};
    // One unknown name fails the whole call, but the known names still get their ids. A parameter
    // name after the member gets the parameter's position.
    EXPECT_EQ(m_dispatch->GetIDsOfNames(IID_NULL, names, 3, 0, ids), DISP_E_UNKNOWNNAME);
    EXPECT_EQ(ids[0], 1);
    EXPECT_EQ(ids[1], 1);  // the position of parameter b
    EXPECT_EQ(ids[2], DISPID_UNKNOWN);
    LPOLESTR unknown[] = {const_cast<LPOLESTR>(u"Subtract")};
    EXPECT_EQ(m_dispatch->GetIDsOfNames(IID_NULL, unknown, 1, 0, ids), DISP_E_UNKNOWNNAME);
    // Only IID_NULL is accepted as the riid.
    EXPECT_EQ(m_dispatch->GetIDsOfNames(IID_ITestAutomation, unknown, 1, 0, ids), DISP_E_UNKNOWNINTERFACE);
}

TEST_F(Dispatch, ArgumentsAreCoercedAndDefaultsFillMissingOnes)
{
    CComVariant result;
    CComBSTR seven(u"7");
    // The text "7" is coerced to 7, so the sum is 12.
    EXPECT_EQ(Call(1, DISPATCH_METHOD, {Text(seven), I4(5)}, &result), S_OK);  // "7" + 5
    EXPECT_EQ(result.vt, VT_I4);
    EXPECT_EQ(result.lVal, 12);
    // A method also accepts the combined method and property-get flags. With only one argument, b
    // takes its default of 10, giving 1 + 10 = 11.
    EXPECT_EQ(Call(1, DISPATCH_METHOD | DISPATCH_PROPERTYGET, {I4(1)}, &result), S_OK);  // b defaults to 10
    EXPECT_EQ(result.lVal, 11);
    VARIANT omitted;
    VariantInit(&omitted);
    omitted.vt = VT_ERROR;
    omitted.scode = DISP_E_PARAMNOTFOUND;
    // A VT_ERROR holding DISP_E_PARAMNOTFOUND counts as an omitted argument, so b is again 10: 2 +
    // 10 = 12.
    EXPECT_EQ(Call(1, DISPATCH_METHOD, {I4(2), omitted}, &result), S_OK);
    EXPECT_EQ(result.lVal, 12);
    // An enum parameter with an enumerator as its default.
    EXPECT_EQ(Call(7, DISPATCH_METHOD, {}, &result), S_OK);
    EXPECT_EQ(result.lVal, eBlue);
    // A date goes in and comes back as VT_DATE.
    VARIANT date;
    VariantInit(&date);
    date.vt = VT_DATE;
    date.date = 40000.5;
    // Method 5 adds one day, so 40000.5 comes back as 40001.5.
    EXPECT_EQ(Call(5, DISPATCH_METHOD, {date}, &result), S_OK);
    EXPECT_EQ(result.vt, VT_DATE);
    EXPECT_DOUBLE_EQ(result.date, 40001.5);
    // An optional VARIANT left out arrives as DISP_E_PARAMNOTFOUND.
    EXPECT_EQ(Call(4, DISPATCH_METHOD, {I4(3)}, &result), S_OK);
    EXPECT_EQ(platform::base::BstrToU16(result.bstrVal), u"vt=3");
    EXPECT_EQ(Call(4, DISPATCH_METHOD, {I4(3), I4(4)}, &result), S_OK);
    EXPECT_EQ(platform::base::BstrToU16(result.bstrVal), u"vt=3 extra");
}

TEST_F(Dispatch, PropertiesGetAndPut)
{
    CComBSTR name(u"renamed");
    VARIANT value = Text(name);
    // A property put needs DISPID_PROPERTYPUT as its one named argument.
    EXPECT_EQ(Call(2, DISPATCH_PROPERTYPUT, {value}, nullptr, nullptr, {DISPID_PROPERTYPUT}), S_OK);
    CComVariant result;
    EXPECT_EQ(Call(2, DISPATCH_PROPERTYGET, {}, &result), S_OK);
    EXPECT_EQ(platform::base::BstrToU16(result.bstrVal), u"renamed");
}

TEST_F(Dispatch, ByReferenceArgumentsDirectOrThroughVariants)
{
    // Exactly typed references are written in place.
    BSTR text = SysAllocString(u"abcd");
    LONG number = 42;
    VARIANT a;
    VariantInit(&a);
    a.vt = VT_BYREF | VT_BSTR;
    a.pbstrVal = &text;
    VARIANT b;
    VariantInit(&b);
    b.vt = VT_BYREF | VT_I4;
    b.plVal = &number;
    // Method 3 writes the number as text into a and the length of a's old text into b: "abcd" and
    // 42 become "42" and 4.
    EXPECT_EQ(Call(3, DISPATCH_METHOD, {a, b}, nullptr), S_OK);
    EXPECT_EQ(platform::base::BstrToU16(text), u"42");
    EXPECT_EQ(number, 4);
    SysFreeString(text);

    // References to VARIANTs are coerced in and written back with the parameter's type.
    CComVariant textHolder(u"xy");
    CComVariant numberHolder;
    numberHolder.vt = VT_BSTR;
    // The text "9" is coerced to the long 9 on the way in.
    numberHolder.bstrVal = SysAllocString(u"9");
    VARIANT ra;
    VariantInit(&ra);
    ra.vt = VT_BYREF | VT_VARIANT;
    ra.pvarVal = &textHolder;
    VARIANT rb;
    VariantInit(&rb);
    rb.vt = VT_BYREF | VT_VARIANT;
    rb.pvarVal = &numberHolder;
    EXPECT_EQ(Call(3, DISPATCH_METHOD, {ra, rb}, nullptr), S_OK);
    EXPECT_EQ(textHolder.vt, VT_BSTR);
    EXPECT_EQ(platform::base::BstrToU16(textHolder.bstrVal), u"9");
    EXPECT_EQ(numberHolder.vt, VT_I4);
    // Written back with the parameters' types: textHolder gets "9", and numberHolder becomes VT_I4
    // holding the length of "xy", 2.
    EXPECT_EQ(numberHolder.lVal, 2);

    // An interface [retval] comes back as VT_DISPATCH.
    CComVariant self;
    // Method 6 returns the object itself.
    EXPECT_EQ(Call(6, DISPATCH_METHOD, {}, &self), S_OK);
    EXPECT_EQ(self.vt, VT_DISPATCH);
    EXPECT_TRUE(CComPtr<IUnknown>(self.pdispVal).IsEqualObject(m_dispatch));
}

TEST_F(Dispatch, ErrorsNameTheArgument)
{
    CComVariant result;
    UINT argErr = 99;
    CComBSTR word(u"seven");
    EXPECT_EQ(Call(1, DISPATCH_METHOD, {I4(1), Text(word)}, &result, &argErr), DISP_E_TYPEMISMATCH);
    // rgvarg is reversed, so the second natural argument is index 0.
    EXPECT_EQ(argErr, 0u);  // rgvarg index of the second argument
    // a has no default, so an empty call fails.
    EXPECT_EQ(Call(1, DISPATCH_METHOD, {}, &result), DISP_E_PARAMNOTOPTIONAL);
    // Three arguments are too many for two parameters.
    EXPECT_EQ(Call(1, DISPATCH_METHOD, {I4(1), I4(2), I4(3)}, &result), DISP_E_BADPARAMCOUNT);
    EXPECT_EQ(Call(99, DISPATCH_METHOD, {}, &result), DISP_E_MEMBERNOTFOUND);
    // Add has no put, so the put form reports the member missing.
    EXPECT_EQ(Call(1, DISPATCH_PROPERTYPUT, {I4(1)}, &result, nullptr, {DISPID_PROPERTYPUT}), DISP_E_MEMBERNOTFOUND);
    DISPPARAMS none{nullptr, nullptr, 0, 0};
    // A non-null riid is refused on Invoke too.
    EXPECT_EQ(m_dispatch->Invoke(2, IID_ITestAutomation, 0, DISPATCH_PROPERTYGET, &none, &result, nullptr, nullptr),
              DISP_E_UNKNOWNINTERFACE);
    // [in, out] by reference with the wrong type.
    double wrong = 0;
    VARIANT badRef;
    VariantInit(&badRef);
    badRef.vt = VT_BYREF | VT_R8;
    badRef.pdblVal = &wrong;
    BSTR text = nullptr;
    VARIANT a;
    VariantInit(&a);
    a.vt = VT_BYREF | VT_BSTR;
    a.pbstrVal = &text;
    // A VT_R8 reference cannot stand for the long [in, out] parameter, so the call fails instead
    // of coercing.
    EXPECT_EQ(Call(3, DISPATCH_METHOD, {a, badRef}, nullptr), DISP_E_TYPEMISMATCH);
}

TEST_F(Dispatch, InvokeDispatchFiresWithNaturalOrderArguments)
{
    CComObject<comtest::CTestSink>* sink = nullptr;
    CComObject<comtest::CTestSink>::CreateInstance(&sink);
    CComPtr<IDispatch> holder(static_cast<ITestEvents*>(sink));
    // InvokeDispatch takes arguments in natural order and builds the reversed rgvarg itself.
    EXPECT_EQ(platform::com::InvokeDispatch(holder, DISPID_ITestEvents_OnTick, 3, u"three"), S_OK);
    EXPECT_EQ(sink->ticks, std::vector<LONG>{3});
    EXPECT_EQ(sink->lastText, u"three");
    // Unsigned 32-bit values arrive as VT_UI4 and coerce into a long parameter.
    EXPECT_EQ(platform::com::InvokeDispatch(holder, DISPID_ITestEvents_OnTick, std::uint32_t{4}, u""), S_OK);
    EXPECT_EQ(sink->ticks.back(), 4);
}

} // namespace
