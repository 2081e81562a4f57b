// The object base: reference counts, interface maps, aggregation, creation
// and the module's lock count.

#include "test_object.h"

#include "platform/com/atlcom.h"
#include "platform/com/comptr.h"

#include <gtest/gtest.h>

namespace {

using comtest::CTestObject;

// A module that remembers when its last lock went.
class CountingModule : public CComModule {
public:
    // Objects created while this module exists move its lock count, as the tests check.
    // lastUnlocks counts the times the count reaches zero.
    LONG Unlock() override
    {
        LONG count = CComModule::Unlock();
        if (count == 0)
            ++lastUnlocks;
        return count;
    }
    int lastUnlocks = 0;
};

// A class whose FinalConstruct fails, and one that refuses aggregation.
class CFailing : public CComObjectRootEx<CComSingleThreadModel>, public CComCoClass<CFailing>, public ITestCallback {
public:
    using InterfaceMap = platform::com::InterfaceMap<ITestCallback>;
    // Counts destructor runs, so a test can see that a failed construction freed the object.
    static inline int destroyed = 0;
    ~CFailing() override { ++destroyed; }
    // Always fails, so CreateInstance must destroy the object and pass E_ACCESSDENIED back.
    HRESULT FinalConstruct() { return E_ACCESSDENIED; }
    HRESULT Ping(LONG, LONG*) override { return S_OK; }
};

class CLoner : public CComObjectRootEx<CComSingleThreadModel>, public CComCoClass<CLoner>, public ITestCallback {
public:
    // Refuses any outer unknown, even when IID_IUnknown is asked for.
    static constexpr platform::com::Aggregation aggregation = platform::com::Aggregation::NotAllowed;
    using InterfaceMap = platform::com::InterfaceMap<ITestCallback>;
    HRESULT Ping(LONG, LONG*) override { return S_OK; }
};

// An outer object that aggregates a CTestObject.
class COuter : public CComObjectRootEx<CComSingleThreadModel>, public ITestCallback {
public:
    using InterfaceMap = platform::com::InterfaceMap<ITestCallback>;
    // The 7 shows that a call went to the outer object's interface.
    HRESULT Ping(LONG, LONG* plResult) override
    {
        *plResult = 7;
        return S_OK;
    }
};

// Answers null when the object lacks I; the HRESULT is dropped.
template <class I>
CComPtr<I> Query(IUnknown* object)
{
    CComPtr<I> result;
    object->QueryInterface(platform::com::IidOf<I>(), reinterpret_cast<void**>(&result));
    return result;
}

TEST(ObjectBase, InterfaceMapAnswersListedInterfacesWithOneIdentity)
{
    CComPtr<ITestParameters> object;
    ASSERT_EQ(CTestObject::CreateInstance(&object), S_OK);
    CComPtr<IUnknown> identity = Query<IUnknown>(object);
    for (const IID* iid : {&IID_ITestParameters, &IID_ITestAutomation, &IID_ITestAutomation2, &IID_IDispatch,
                           &IID_ITestServer, &IID_IConnectionPointContainer}) {
        CComPtr<IUnknown> asked;
        ASSERT_EQ(object->QueryInterface(*iid, reinterpret_cast<void**>(&asked)), S_OK);
        EXPECT_EQ(Query<IUnknown>(asked).p, identity.p) << platform::base::FormatGuid(*iid);
    }
    // A non-null starting value checks that a failed QueryInterface clears the out pointer.
    void* missing = reinterpret_cast<void*>(1);
    EXPECT_EQ(object->QueryInterface(IID_ITestSnapshot, &missing), E_NOINTERFACE);
    EXPECT_EQ(missing, nullptr);
    // A null out pointer is refused with E_POINTER.
    EXPECT_EQ(object->QueryInterface(IID_IUnknown, nullptr), E_POINTER);
}

TEST(ObjectBase, LastReleaseDestroysAndTheModuleHearsTheLastUnlock)
{
    CountingModule module;
    {
        CComPtr<ITestParameters> first;
        CComPtr<ITestParameters> second;
        ASSERT_EQ(CTestObject::CreateInstance(&first), S_OK);
        ASSERT_EQ(CTestObject::CreateInstance(&second), S_OK);
        // Each live object holds one lock.
        EXPECT_EQ(module.GetLockCount(), 2);
        first.Release();
        EXPECT_EQ(module.GetLockCount(), 1);
        // Going from 2 to 1 does not count as a last unlock.
        EXPECT_EQ(module.lastUnlocks, 0);
    }
    EXPECT_EQ(module.GetLockCount(), 0);
    // Releasing the second object at the end of the block reaches zero for the first time.
    EXPECT_EQ(module.lastUnlocks, 1);

    // LockServer counts like an object.
    CComObjectNoLock<CComClassFactory> factory;
    // A NoLock factory does not lock for itself, so only LockServer moves the count.
    factory.SetCreator(&CTestObject::CreateInstance);
    factory.LockServer(TRUE);
    EXPECT_EQ(module.GetLockCount(), 1);
    factory.LockServer(FALSE);
    // LockServer(FALSE) brings the count back to zero, the second last unlock.
    EXPECT_EQ(module.lastUnlocks, 2);
}

TEST(ObjectBase, FailedConstructionDestroysTheObjectAndReturnsTheFailure)
{
    CountingModule module;
    CFailing::destroyed = 0;
    CComPtr<ITestCallback> object;
    EXPECT_EQ(CFailing::CreateInstance(&object), E_ACCESSDENIED);
    EXPECT_EQ(object.p, nullptr);
    // FinalConstruct failed, yet the object was destroyed exactly once and no lock was left.
    EXPECT_EQ(CFailing::destroyed, 1);
    EXPECT_EQ(module.GetLockCount(), 0);

    void* raw = nullptr;
    // A creation that fails only at QueryInterface also leaves no object and no lock.
    EXPECT_EQ(CTestObject::CreateInstance(nullptr, IID_ITestSnapshot, &raw), E_NOINTERFACE);
    EXPECT_EQ(module.GetLockCount(), 0);
}

TEST(ObjectBase, AggregatedObjectAnswersThroughItsOuterUnknown)
{
    CountingModule module;
    CComObject<COuter>* outer = nullptr;
    ASSERT_EQ(CComObject<COuter>::CreateInstance(&outer), S_OK);
    CComPtr<IUnknown> outerUnknown = Query<IUnknown>(static_cast<ITestCallback*>(outer));

    // Asked for anything but IUnknown, an aggregated object cannot be made.
    void* raw = nullptr;
    // An aggregated object can only be asked for IID_IUnknown.
    EXPECT_EQ(CTestObject::CreateInstance(outerUnknown, IID_ITestParameters, &raw), CLASS_E_NOAGGREGATION);
    // CLoner refuses aggregation even for IID_IUnknown.
    EXPECT_EQ(CLoner::CreateInstance(outerUnknown, IID_IUnknown, &raw), CLASS_E_NOAGGREGATION);

    CComPtr<IUnknown> inner;
    ASSERT_EQ(CTestObject::CreateInstance(outerUnknown, IID_IUnknown, reinterpret_cast<void**>(&inner)), S_OK);
    EXPECT_NE(inner.p, outerUnknown.p);  // the inner, non-delegating unknown
    CComPtr<ITestParameters> parameters = Query<ITestParameters>(inner);
    ASSERT_NE(parameters.p, nullptr);
    // Every interface of the inner object answers with the outer identity.
    EXPECT_EQ(Query<IUnknown>(parameters).p, outerUnknown.p);
    // ITestCallback is not in CTestObject's map; it is found through the outer object.
    CComPtr<ITestCallback> outerInterface = Query<ITestCallback>(parameters);
    ASSERT_NE(outerInterface.p, nullptr);
    LONG result = 0;
    outerInterface->Ping(0, &result);
    EXPECT_EQ(result, 7);
    // The plain shape of the same class answers with its own identity.
    CComPtr<ITestParameters> plain;
    ASSERT_EQ(CTestObject::CreateInstance(&plain), S_OK);
    EXPECT_EQ(Query<ITestCallback>(plain).p, nullptr);
    // Three locks: the outer object, the aggregated inner one and the plain one.
    EXPECT_EQ(module.GetLockCount(), 3);
}

TEST(ObjectBase, ClassFactoryMakesObjectsAndModuleServesDllGetClassObject)
{
    CountingModule module;
    module.SetObjectMap({platform::com::ObjectEntryOf<CTestObject>()});
    CComPtr<IClassFactory> factory;
    // Served only for classes in the object map.
    ASSERT_EQ(module.GetClassObject(CLSID_TestObject, IID_IClassFactory, reinterpret_cast<void**>(&factory)), S_OK);
    void* raw = nullptr;
    EXPECT_EQ(module.GetClassObject(CLSID_TestInprocObject, IID_IClassFactory, &raw), CLASS_E_CLASSNOTAVAILABLE);
    // Holding a class object takes no lock; only objects and LockServer do.
    EXPECT_EQ(module.GetLockCount(), 0);  // class objects do not lock

    CComPtr<ITestAutomation> object;
    ASSERT_EQ(factory->CreateInstance(nullptr, IID_ITestAutomation, reinterpret_cast<void**>(&object)), S_OK);
    LONG sum = 0;
    EXPECT_EQ(object->Add(2, 3, &sum), S_OK);
    EXPECT_EQ(sum, 5);
    // The object made by the factory holds the one lock.
    EXPECT_EQ(module.GetLockCount(), 1);
}

TEST(ObjectBase, SmartPointersCountReferences)
{
    CComPtr<ITestParameters> object;
    ASSERT_EQ(CTestObject::CreateInstance(&object), S_OK);
    CComQIPtr<ITestServer> server(object.p);
    ASSERT_TRUE(server);
    CComQIPtr<ITestSnapshot> none(object.p);
    EXPECT_FALSE(none);
    CComPtr<ITestParameters> copy = object;
    CComPtr<ITestParameters> moved = std::move(copy);
    // The move leaves copy empty and takes no extra reference.
    EXPECT_EQ(copy.p, nullptr);
    EXPECT_TRUE(moved.IsEqualObject(server));
    // Four references: object, server, moved, and the one AddRef/Release pair returns.
    object->AddRef();
    EXPECT_EQ(object->Release(), 3u);
    ITestParameters* detached = moved.Detach();
    // Detach hands over moved's reference without releasing it, so releasing it directly drops the
    // count from 3 to 2.
    EXPECT_EQ(detached->Release(), 2u);
}

} // namespace
