// An in-process server for the activation tests: TestInprocObject through
// DllGetClassObject.

#include "test_object.h"

namespace {

CComModule& Module()
{
    static CComModule module;
    // The comma expression makes SetObjectMap run once, on the first call, as part of initialising
    // a function-local static; the language runs that initialiser only once even when first calls
    // race, and the map holds just CLSID_TestInprocObject.
    static bool mapped = (module.SetObjectMap({{&CLSID_TestInprocObject, &comtest::CTestObject::CreateInstance}}), true);
    (void)mapped;
    return module;
}

} // namespace

extern "C" __attribute__((visibility("default"))) HRESULT DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv)
{
    return Module().GetClassObject(rclsid, riid, ppv);
}

extern "C" __attribute__((visibility("default"))) HRESULT DllCanUnloadNow()
{
    return Module().GetLockCount() == 0 ? S_OK : S_FALSE;
}
