/*
 * Declares the server object the tests call, the client-side callback and event sink, and the
 * helpers for the shared log and by-value snapshots, whose bodies are in test_object.cpp.
 * CTestObject serves parameter tests, automation, server controls and one event source, while
 * CTestCallback and CTestSink live in the client and record what the server sent them.
 */
#pragma once
// The object the tests call, in-process and from other processes: every
// parameter kind (ITestParameters), IDispatch (ITestAutomation2), events
// (ITestEvents) and the controls of the tests between processes
// (ITestServer).

#include "comtest.h"

#include "platform/com/atlcom.h"
#include "platform/com/connpoint.h"

#include <functional>
#include <string>
#include <vector>

namespace comtest {

// What the server's calls and its message loop record, in the order they ran.
void RecordInLog(LONG value);
// Returns a copy taken under the log's mutex, so the caller can read it while other threads keep
// recording.
std::vector<LONG> TheLog();

// Makes ITestSnapshot cross processes by value (both sides call it).
void RegisterSnapshotByValue();
// Creates a snapshot holding the text and hands the caller one reference; with isCopy set, GetText
// puts "copy:" before the text.
HRESULT CreateSnapshot(const std::u16string& text, bool isCopy, ITestSnapshot** snapshot);

// The interface map answers for ITestAutomation and IDispatch through the ITestAutomation2 base,
// so all three give the same pointer; the connection point map has one point, for
// DIID_ITestEvents, whose sinks FireTicks and Ask call.
class CTestObject : public CComObjectRootEx<CComSingleThreadModel>,
                    public CComCoClass<CTestObject, &CLSID_TestObject>,
                    public ITestParameters,
                    public IDispatchImpl<ITestAutomation2, &IID_ITestAutomation2, &LIBID_COMTESTLib>,
                    public ITestServer,
                    public IConnectionPointContainerImpl<CTestObject>,
                    public IConnectionPointImpl<CTestObject, &DIID_ITestEvents> {
public:
    using InterfaceMap = platform::com::InterfaceMap<
        ITestParameters, ITestAutomation2, platform::com::InterfaceEntry<ITestAutomation, ITestAutomation2>,
        platform::com::InterfaceEntry<IDispatch, ITestAutomation2>, ITestServer, IConnectionPointContainer>;
    using ConnectionPointMap = platform::com::ConnectionPoints<&DIID_ITestEvents>;

    // ITestParameters
    HRESULT Empty() override;
    HRESULT Integers(BYTE b, SHORT s, LONG l, ULONG ul, LONGLONG ll, ULONGLONG ull, VARIANT_BOOL f,
                     LONGLONG* pllSum) override;
    HRESULT Reals(double d, float f, DATE date, double* pdSum, DATE* pDate) override;
    HRESULT Strings(BSTR bstrIn, BSTR* pbstrOut, BSTR* pbstrInOut) override;
    HRESULT Variants(VARIANT vIn, VARIANT* pvOut, VARIANT* pvInOut) override;
    HRESULT Buffers(DWORD cbIn, BYTE* pIn, DWORD cbOut, BYTE* pOut, DWORD* pcbWritten) override;
    HRESULT Packet(tagTESTPACKET* pPacket, DWORD* pdwChecksum, tagTESTINFO* pInfo) override;
    HRESULT Names(ULONG celt, BSTR* rgelt, ULONG* pceltFetched) override;
    HRESULT Colour(ETestColour eIn, ETestColour* peInOut) override;
    HRESULT Guids(REFIID riid, GUID* pGuid) override;
    HRESULT Arrays(SAFEARRAY* psaIn, SAFEARRAY** ppsaOut) override;
    HRESULT Interfaces(ITestCallback* pCallback, ITestCallback** ppSame, IUnknown** ppNull) override;
    HRESULT CallBack(ITestCallback* pCallback, LONG lValue, LONG* plResult) override;
    HRESULT Snapshot(BSTR bstrText, ITestSnapshot** ppSnapshot) override;

    // ITestAutomation2
    HRESULT Add(LONG a, LONG b, LONG* pSum) override;
    HRESULT get_Name(BSTR* pName) override;
    HRESULT put_Name(BSTR name) override;
    HRESULT Swap(BSTR* pA, LONG* pB) override;
    HRESULT Describe(VARIANT v, VARIANT extra, BSTR* pText) override;
    HRESULT NextDay(DATE date, DATE* pNextDay) override;
    HRESULT Self(ITestAutomation** ppSelf) override;
    HRESULT Shade(ETestColour eColour, ETestColour* peNext) override;
    HRESULT Twice(LONG a, LONG* pTwice) override;

    // ITestServer
    HRESULT ProcessId(LONG* plPid) override;
    HRESULT Sleep(LONG lMilliseconds) override;
    HRESULT PostToSelf(LONG lValue) override;
    HRESULT Record(LONG lValue) override;
    HRESULT Log(SAFEARRAY** ppsaLog) override;
    HRESULT FireTicks(LONG lCount, LONG* plFailed) override;
    HRESULT Ask(LONG lAsk, LONG* plAnswer, BSTR* pbstrOwner) override;
    HRESULT Store(IUnknown* pObject) override;
    HRESULT Fetch(IUnknown** ppObject) override;
    HRESULT LockCount(LONG* plCount) override;

private:
    // What get_Name returns until put_Name replaces it.
    std::u16string m_name = u"test";
    // Holds one reference to what Store was given, dropped when another object is stored or this
    // object is destroyed.
    CComPtr<IUnknown> m_stored;
};

// A callback object for the client side.
class CTestCallback : public CComObjectRootEx<CComSingleThreadModel>, public ITestCallback {
public:
    using InterfaceMap = platform::com::InterfaceMap<ITestCallback>;

    HRESULT Ping(LONG lValue, LONG* plResult) override;

    // Incremented once per Ping, before duringPing runs.
    LONG pings = 0;
    // Called inside Ping, when set (a test makes a call from inside a call).
    std::function<void()> duringPing;
};

// A sink of ITestEvents.
class CTestSink : public CComObjectRootEx<CComSingleThreadModel>, public IDispEventImpl<ITestEvents> {
public:
    using InterfaceMap =
        platform::com::InterfaceMap<ITestEvents, platform::com::InterfaceEntry<IDispatch, ITestEvents>>;

    HRESULT OnTick(LONG lCount, BSTR bstrText) override;
    HRESULT OnQuestion(LONG lAsk, LONG* plAnswer, BSTR* pbstrOwner) override;

    // The count of each OnTick, in the order they arrived.
    std::vector<LONG> ticks;
    // The text of the latest OnTick.
    std::u16string lastText;
    // What OnTick returns; a failing value lets a test see how the firing side counts failed
    // sinks.
    HRESULT tickResult = S_OK;
    // Written to OnQuestion's answer; Ask keeps the smallest answer it is given, starting from 1.
    LONG answer = 1;
    // Given as OnQuestion's owner only when not empty; empty leaves the caller's BSTR untouched.
    std::u16string owner;
    // Run inside OnTick after the tick is recorded, so a test can call out from inside an event.
    std::function<void()> duringTick;
};

} // namespace comtest
