// Connection points: advising, firing in order, reporting failed sinks, and
// sinks that advise or unadvise while an event is fired.

#include "test_object.h"

#include "platform/base/atlbase.h"

#include <gtest/gtest.h>

namespace {

using comtest::CTestObject;
using comtest::CTestSink;
using platform::com::FireOrder;

// object reaches the sink's test fields directly, unknown holds the reference that keeps it alive,
// and cookie is what Advise returned.
struct Sink {
    CComObject<CTestSink>* object = nullptr;
    CComPtr<IUnknown> unknown;
    DWORD cookie = 0;
};

// Each test gets a fresh CTestObject and its connection point for DIID_ITestEvents.
class ConnectionPoints : public ::testing::Test {
protected:
    void SetUp() override
    {
        CComObject<CTestObject>* created = nullptr;
        ASSERT_EQ(CComObject<CTestObject>::CreateInstance(&created), S_OK);
        // m_holder's reference keeps the object alive; m_object is an unowned pointer used to call
        // FireDispatch and ConnectionPointObject directly.
        m_holder = static_cast<ITestParameters*>(created);
        m_object = created;
        CComQIPtr<IConnectionPointContainer> container(m_holder.p);
        ASSERT_EQ(container->FindConnectionPoint(DIID_ITestEvents, &m_point), S_OK);
    }

    // The sink is held both by the returned Sink and by the connection point. A failed Advise is
    // only an expectation failure, so the test goes on.
    Sink Advise()
    {
        Sink sink;
        CComObject<CTestSink>::CreateInstance(&sink.object);
        sink.unknown = static_cast<ITestEvents*>(sink.object);
        EXPECT_EQ(m_point->Advise(sink.unknown, &sink.cookie), S_OK);
        return sink;
    }

    CComPtr<ITestParameters> m_holder;
    CTestObject* m_object = nullptr;
    CComPtr<IConnectionPoint> m_point;
};

TEST_F(ConnectionPoints, FindsOnlyItsInterfaceAndIsAnObjectOfItsOwn)
{
    CComQIPtr<IConnectionPointContainer> container(m_holder.p);
    CComPtr<IConnectionPoint> other;
    // The container has only the ITestEvents point; any other IID fails with
    // CONNECT_E_NOCONNECTION.
    EXPECT_EQ(container->FindConnectionPoint(IID_ITestCallback, &other), CONNECT_E_NOCONNECTION);
    IID iid{};
    EXPECT_EQ(m_point->GetConnectionInterface(&iid), S_OK);
    EXPECT_EQ(iid, DIID_ITestEvents);
    CComPtr<IConnectionPointContainer> back;
    EXPECT_EQ(m_point->GetConnectionPointContainer(&back), S_OK);
    EXPECT_TRUE(back.IsEqualObject(m_holder));
    // The connection point has a COM identity of its own, separate from its container.
    EXPECT_FALSE(CComPtr<IUnknown>(m_point.p).IsEqualObject(m_holder));
    CComPtr<IEnumConnectionPoints> points;
    ASSERT_EQ(container->EnumConnectionPoints(&points), S_OK);
    CComPtr<IConnectionPoint> first;
    ULONG fetched = 0;
    EXPECT_EQ(points->Next(1, &first, &fetched), S_OK);
    EXPECT_EQ(first.p, m_point.p);
    CComPtr<IConnectionPoint> none;
    // With a single connection point, the second Next fetches nothing and gives S_FALSE.
    EXPECT_EQ(points->Next(1, &none, &fetched), S_FALSE);
}

TEST_F(ConnectionPoints, AdviseNeedsTheEventInterfaceAndCookiesAreNeverReused)
{
    CComObject<comtest::CTestCallback>* callback = nullptr;
    CComObject<comtest::CTestCallback>::CreateInstance(&callback);
    CComPtr<IUnknown> wrongSink(static_cast<ITestCallback*>(callback));
    DWORD cookie = 99;
    // CTestCallback has no ITestEvents, so the sink is refused.
    EXPECT_EQ(m_point->Advise(wrongSink, &cookie), CONNECT_E_CANNOTCONNECT);
    Sink a = Advise();
    EXPECT_EQ(m_point->Unadvise(a.cookie), S_OK);
    // A second Unadvise of the same cookie finds nothing.
    EXPECT_EQ(m_point->Unadvise(a.cookie), CONNECT_E_NOCONNECTION);
    Sink b = Advise();
    // The freed cookie is not handed out again, so old cookies cannot reach a new sink.
    EXPECT_NE(b.cookie, a.cookie);
    CComPtr<IEnumConnections> connections;
    ASSERT_EQ(m_point->EnumConnections(&connections), S_OK);
    CONNECTDATA data[2]{};
    ULONG fetched = 0;
    // Asking for two entries with one live connection gives S_FALSE and fetched 1.
    EXPECT_EQ(connections->Next(2, data, &fetched), S_FALSE);
    ASSERT_EQ(fetched, 1u);
    EXPECT_EQ(data[0].dwCookie, b.cookie);
    // The enumerator's CONNECTDATA carries a reference that the caller must release.
    data[0].pUnk->Release();
}

TEST_F(ConnectionPoints, FiresInTheAskedOrderAndReportsFailedSinks)
{
    std::vector<int> calls;
    Sink a = Advise();
    Sink b = Advise();
    Sink c = Advise();
    a.object->duringTick = [&] { calls.push_back(1); };
    b.object->duringTick = [&] { calls.push_back(2); };
    c.object->duringTick = [&] { calls.push_back(3); };
    // b's failure does not stop c from being called.
    b.object->tickResult = E_FAIL;

    // OldestFirst calls sinks in advise order. The report counts every call and keeps failed
    // cookies and their HRESULTs in matching order.
    platform::com::FireReport report = m_object->FireDispatch(FireOrder::OldestFirst, DISPID_ITestEvents_OnTick, 5, u"x");
    EXPECT_EQ(calls, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(report.called, 3u);
    EXPECT_EQ(report.failedCookies, std::vector<DWORD>{b.cookie});
    EXPECT_EQ(report.failures, std::vector<HRESULT>{E_FAIL});
    EXPECT_EQ(a.object->ticks, std::vector<LONG>{5});
    EXPECT_EQ(c.object->lastText, u"x");

    calls.clear();
    // NewestFirst reverses the order, giving c, b, a.
    m_object->FireDispatch(FireOrder::NewestFirst, DISPID_ITestEvents_OnTick, 6, u"y");
    EXPECT_EQ(calls, (std::vector<int>{3, 2, 1}));

    // A sink that throws counts as failed; the others still get the event.
    c.object->duringTick = [] { throw std::runtime_error("sink failure"); };
    calls.clear();
    report = m_object->FireDispatch(FireOrder::NewestFirst, DISPID_ITestEvents_OnTick, 7, u"z");
    EXPECT_EQ(calls, (std::vector<int>{2, 1}));
    // NewestFirst calls c first, so its throw is listed before b's E_FAIL; both are still counted
    // as calls.
    EXPECT_EQ(report.failedCookies, (std::vector<DWORD>{c.cookie, b.cookie}));
}

TEST_F(ConnectionPoints, SinksThatAdviseOrUnadviseDuringTheFire)
{
    Sink a = Advise();
    Sink b = Advise();
    Sink c = Advise();
    // late is filled from inside b's handler during the fire.
    Sink late;
    // a unadvises itself and c; b advises a new sink. c and the new sink are not called.
    a.object->duringTick = [&] {
        m_point->Unadvise(a.cookie);
        m_point->Unadvise(c.cookie);
    };
    b.object->duringTick = [&] { late = Advise(); };
    // Sinks unadvised during the fire are skipped, and a sink advised during it is not called
    // until the next fire, so only a and b are called.
    platform::com::FireReport report = m_object->FireDispatch(FireOrder::OldestFirst, DISPID_ITestEvents_OnTick, 1, u"");
    EXPECT_EQ(report.called, 2u);
    EXPECT_EQ(a.object->ticks.size(), 1u);
    EXPECT_EQ(b.object->ticks.size(), 1u);
    EXPECT_TRUE(c.object->ticks.empty());
    ASSERT_NE(late.object, nullptr);
    EXPECT_TRUE(late.object->ticks.empty());
    b.object->duringTick = nullptr;
    m_object->FireDispatch(FireOrder::OldestFirst, DISPID_ITestEvents_OnTick, 2, u"");
    EXPECT_EQ(late.object->ticks, std::vector<LONG>{2});
    // b and late remain; a unadvised itself and c.
    EXPECT_EQ(m_object->ConnectionPointObject().SinkCount(), 2u);
}

TEST_F(ConnectionPoints, ByReferenceArgumentsComeBackFromEverySink)
{
    Sink a = Advise();
    Sink b = Advise();
    // a answers 0 and sets the owner, b answers 2. The expected answer is 0 with a's owner.
    a.object->answer = 0;
    a.object->owner = u"recorder";
    b.object->answer = 2;
    LONG answer = 0;
    CComBSTR owner;
    CComQIPtr<ITestServer> server(m_holder.p);
    ASSERT_EQ(server->Ask(1, &answer, &owner), S_OK);
    EXPECT_EQ(answer, 0);
    EXPECT_EQ(platform::base::BstrToU16(owner), u"recorder");
}

} // namespace
