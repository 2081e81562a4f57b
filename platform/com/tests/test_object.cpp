/*
 * The objects behind the COM tests: CTestObject answers each method with a result derived from its
 * arguments in a fixed way, so a test can check that the arguments crossed intact. A process-wide
 * log, guarded by one mutex, collects the values Record writes, and Log and TheLog hand out copies
 * of it. A snapshot is a small object holding text; RegisterSnapshotByValue lets the marshaler
 * send one as its UTF-16 bytes and rebuild it on the far side marked as a copy, so its text then
 * reads back with a "copy:" prefix. CTestCallback and CTestSink are the client's objects: they
 * count and keep what reached them and can run a hook from inside the call.
 */
#include "test_object.h"

#include "platform/base/text.h"
#include "platform/com/marshal.h"
#include "platform/kernel/kernel.h"

#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#include <unistd.h>

namespace comtest {

namespace {

// Shared by all objects in the process and by every thread that records; g_log is touched only
// while this mutex is held.
std::mutex g_logMutex;
std::vector<LONG> g_log;

// The object behind ITestSnapshot. It uses the multi-thread model, unlike the other objects here,
// and its text and isCopy are set by CreateSnapshot before anyone else holds it.
class CTestSnapshot : public CComObjectRootEx<CComMultiThreadModel>, public ITestSnapshot {
public:
    using InterfaceMap = platform::com::InterfaceMap<ITestSnapshot>;

    HRESULT GetText(BSTR* pText) override
    {
        if (!pText)
            return E_POINTER;
        *pText = platform::base::BstrFromU16((isCopy ? u"copy:" : u"") + text);
        return S_OK;
    }

    std::u16string text;
    bool isCopy = false;
};

// Builds a new BSTR that the receiver of the out parameter must free.
BSTR MakeBstr(const std::u16string& text) { return platform::base::BstrFromU16(text); }

} // namespace

void RecordInLog(LONG value)
{
    std::lock_guard lock(g_logMutex);
    g_log.push_back(value);
}

std::vector<LONG> TheLog()
{
    std::lock_guard lock(g_logMutex);
    // Returns a copy made under the lock, so the caller can read it while other threads keep
    // recording.
    return g_log;
}

HRESULT CreateSnapshot(const std::u16string& text, bool isCopy, ITestSnapshot** snapshot)
{
    CComObject<CTestSnapshot>* object = nullptr;
    // The QueryInterface below takes the reference that is handed to the caller.
    HRESULT hr = CComObject<CTestSnapshot>::CreateInstance(&object);
    if (FAILED(hr))
        return hr;
    object->text = text;
    object->isCopy = isCopy;
    void* raw = nullptr;
    hr = object->QueryInterface(IID_ITestSnapshot, &raw);
    *snapshot = static_cast<ITestSnapshot*>(raw);
    return hr;
}

void RegisterSnapshotByValue()
{
    platform::com::ByValueMarshaler marshaler;
    // Turns a snapshot into the bytes that cross: the text from GetText as raw UTF-16 code units
    // in host byte order, two bytes each, so u"hi" gives four bytes. A snapshot that is already a
    // copy sends its text with the "copy:" prefix included.
    marshaler.serialize = [](IUnknown* object, std::vector<std::uint8_t>& bytes) {
        CComQIPtr<ITestSnapshot> snapshot(object);
        if (!snapshot)
            return E_NOINTERFACE;
        BSTR text = nullptr;
        HRESULT hr = snapshot->GetText(&text);
        if (FAILED(hr))
            return hr;
        std::u16string value = platform::base::BstrToU16(text);
        SysFreeString(text);
        bytes.resize(value.size() * 2);
        std::memcpy(bytes.data(), value.data(), bytes.size());
        return S_OK;
    };
    marshaler.deserialize = [](std::span<const std::uint8_t> bytes, REFIID iid, void** object) {
        // An odd byte count cannot be whole UTF-16 code units, so it is refused before anything is
        // built.
        if (bytes.size() % 2)
            return E_INVALIDARG;
        std::u16string text(bytes.size() / 2, u'\0');
        std::memcpy(text.data(), bytes.data(), bytes.size());
        ITestSnapshot* snapshot = nullptr;
        // Rebuilt with isCopy set, so a test that reads the text on the receiving side can see it
        // crossed by value: bytes for u"hi" come back as "copy:hi".
        HRESULT hr = CreateSnapshot(text, true, &snapshot);
        if (FAILED(hr))
            return hr;
        hr = snapshot->QueryInterface(iid, object);
        // Drops CreateSnapshot's reference; only the one QueryInterface gave the caller remains.
        snapshot->Release();
        return hr;
    };
    // Both processes must call this before a snapshot crosses, since each side serializes or
    // deserializes with the marshaler registered here.
    platform::com::RegisterByValueInterface(IID_ITestSnapshot, std::move(marshaler));
}

// ---- ITestParameters ---------------------------------------------------------------------

HRESULT CTestObject::Empty() { return S_OK; }

HRESULT CTestObject::Integers(BYTE b, SHORT s, LONG l, ULONG ul, LONGLONG ll, ULONGLONG ull, VARIANT_BOOL f,
                              LONGLONG* pllSum)
{
    if (!pllSum)
        return E_POINTER;
    *pllSum = b + s + l + static_cast<LONGLONG>(ul) + ll + static_cast<LONGLONG>(ull) + (f == VARIANT_TRUE ? 1 : 0);
    return S_OK;
}

HRESULT CTestObject::Reals(double d, float f, DATE date, double* pdSum, DATE* pDate)
{
    if (!pdSum || !pDate)
        return E_POINTER;
    *pdSum = d + f;
    *pDate = date + 1;
    return S_OK;
}

HRESULT CTestObject::Strings(BSTR bstrIn, BSTR* pbstrOut, BSTR* pbstrInOut)
{
    if (!pbstrOut || !pbstrInOut)
        return E_POINTER;
    *pbstrOut = bstrIn ? MakeBstr(u"out:" + platform::base::BstrToU16(bstrIn)) : nullptr;
    std::u16string previous = platform::base::BstrToU16(*pbstrInOut);
    // The old in/out string is freed and replaced, so "a" comes back as "a!".
    SysFreeString(*pbstrInOut);
    *pbstrInOut = MakeBstr(previous + u"!");
    return S_OK;
}

HRESULT CTestObject::Variants(VARIANT vIn, VARIANT* pvOut, VARIANT* pvInOut)
{
    if (!pvOut || !pvInOut)
        return E_POINTER;
    // vIn itself stays the caller's; pvOut receives its own copy.
    HRESULT hr = VariantCopy(pvOut, &vIn);
    if (FAILED(hr))
        return hr;
    // Only a VT_I4 in/out value changes (41 becomes 42); any other type comes back as it went in.
    if (pvInOut->vt == VT_I4)
        ++pvInOut->lVal;
    return S_OK;
}

HRESULT CTestObject::Buffers(DWORD cbIn, BYTE* pIn, DWORD cbOut, BYTE* pOut, DWORD* pcbWritten)
{
    // A null buffer is accepted when its count is zero.
    if (!pcbWritten || (cbIn && !pIn) || (cbOut && !pOut))
        return E_POINTER;
    // Copies min(cbIn, cbOut) bytes with every bit inverted, so 0x0F becomes 0xF0 and cbIn=5,
    // cbOut=3 writes 3.
    DWORD count = std::min(cbIn, cbOut);
    for (DWORD i = 0; i < count; ++i)
        pOut[i] = static_cast<BYTE>(pIn[i] ^ 0xFF);
    *pcbWritten = count;
    return S_OK;
}

HRESULT CTestObject::Packet(tagTESTPACKET* pPacket, DWORD* pdwChecksum, tagTESTINFO* pInfo)
{
    if (!pPacket)
        return E_POINTER;
    // DWORD arithmetic wraps. Type 1, size 2, an identifier whose high 32 bits are 5, rEnd minus
    // rStart of 3 and data {10, 20} give 1+2+5+3+30 = 41.
    DWORD checksum = pPacket->dwType + pPacket->nSizeOfData + static_cast<DWORD>(pPacket->ullIdentifier >> 32) +
                     static_cast<DWORD>(pPacket->rEnd - pPacket->rStart);
    for (DWORD i = 0; i < pPacket->nSizeOfData; ++i)
        checksum += pPacket->pData[i];
    // Both outputs are optional; a null pointer just skips that result.
    if (pdwChecksum)
        *pdwChecksum = checksum;
    if (pInfo) {
        *pInfo = tagTESTINFO{};
        std::strcpy(pInfo->Name, "info");
        pInfo->Flags = pPacket->dwFlags;
        pInfo->nCount = 2;
        pInfo->Values[0] = 11;
        pInfo->Values[7] = 77;
        pInfo->Id = IID_ITestParameters;
        pInfo->eColour = eBlue;
    }
    return S_OK;
}

HRESULT CTestObject::Names(ULONG celt, BSTR* rgelt, ULONG* pceltFetched)
{
    static const char16_t* const names[] = {u"one", u"two", u"three"};
    if (!rgelt || !pceltFetched)
        return E_POINTER;
    ULONG fetched = 0;
    // At most three names are handed out; each BSTR becomes the caller's.
    while (fetched < celt && fetched < 3) {
        rgelt[fetched] = SysAllocString(names[fetched]);
        ++fetched;
    }
    *pceltFetched = fetched;
    // S_FALSE when fewer than celt were returned: celt=5 fetches 3 and gives S_FALSE, celt=0
    // fetches none and gives S_OK.
    return fetched == celt ? S_OK : S_FALSE;
}

HRESULT CTestObject::Colour(ETestColour eIn, ETestColour* peInOut)
{
    if (!peInOut)
        return E_POINTER;
    *peInOut = static_cast<ETestColour>(*peInOut | eIn);
    return S_OK;
}

HRESULT CTestObject::Guids(REFIID riid, GUID* pGuid)
{
    if (!pGuid)
        return E_POINTER;
    *pGuid = riid;
    return S_OK;
}

HRESULT CTestObject::Arrays(SAFEARRAY* psaIn, SAFEARRAY** ppsaOut)
{
    if (!psaIn || !ppsaOut)
        return E_POINTER;
    LONG lower = 0;
    LONG upper = -1;
    SafeArrayGetLBound(psaIn, 1, &lower);
    SafeArrayGetUBound(psaIn, 1, &upper);
    // The result keeps the input's lower bound and element count; the starting values 0 and -1
    // give a count of zero.
    SAFEARRAY* out = SafeArrayCreateVector(VT_BSTR, lower, static_cast<ULONG>(upper - lower + 1));
    for (LONG i = lower; i <= upper; ++i) {
        LONG value = 0;
        SafeArrayGetElement(psaIn, &i, &value);
        // Each LONG becomes its decimal text: {5, -2} at indices 1 and 2 become "5" and "-2" at
        // the same indices.
        BSTR text = MakeBstr(platform::base::Utf8ToUtf16(std::to_string(value)));
        SafeArrayPutElement(out, &i, text);
        // SafeArrayPutElement stores its own copy of a BSTR, so this temporary is freed at once.
        SysFreeString(text);
    }
    *ppsaOut = out;
    return S_OK;
}

HRESULT CTestObject::Interfaces(ITestCallback* pCallback, ITestCallback** ppSame, IUnknown** ppNull)
{
    if (!ppSame || !ppNull)
        return E_POINTER;
    *ppSame = pCallback;
    // The out pointer is a new reference for the caller, hence AddRef; a null callback comes back
    // as null.
    if (pCallback)
        pCallback->AddRef();
    *ppNull = nullptr;
    return S_OK;
}

HRESULT CTestObject::CallBack(ITestCallback* pCallback, LONG lValue, LONG* plResult)
{
    if (!pCallback || !plResult)
        return E_POINTER;
    // Both the result and the HRESULT come from the callback; with CTestCallback, 7 gives 1007.
    return pCallback->Ping(lValue, plResult);
}

HRESULT CTestObject::Snapshot(BSTR bstrText, ITestSnapshot** ppSnapshot)
{
    if (!ppSnapshot)
        return E_POINTER;
    // Snapshots made here have isCopy false, so their text reads back without the prefix until
    // they cross by value.
    return CreateSnapshot(platform::base::BstrToU16(bstrText), false, ppSnapshot);
}

// ---- ITestAutomation2 ------------------------------------------------------------------------

HRESULT CTestObject::Add(LONG a, LONG b, LONG* pSum)
{
    if (!pSum)
        return E_POINTER;
    *pSum = a + b;
    return S_OK;
}

HRESULT CTestObject::get_Name(BSTR* pName)
{
    if (!pName)
        return E_POINTER;
    *pName = MakeBstr(m_name);
    return S_OK;
}

HRESULT CTestObject::put_Name(BSTR name)
{
    m_name = platform::base::BstrToU16(name);
    return S_OK;
}

HRESULT CTestObject::Swap(BSTR* pA, LONG* pB)
{
    if (!pA || !pB)
        return E_POINTER;
    // The old string's length in characters becomes the new *pB, and *pB's old value its text:
    // "abc" and 42 become "42" and 3.
    LONG length = static_cast<LONG>(SysStringLen(*pA));
    SysFreeString(*pA);
    *pA = MakeBstr(platform::base::Utf8ToUtf16(std::to_string(*pB)));
    *pB = length;
    return S_OK;
}

HRESULT CTestObject::Describe(VARIANT v, VARIANT extra, BSTR* pText)
{
    if (!pText)
        return E_POINTER;
    // An IDispatch caller that omits an optional argument passes VT_ERROR with
    // DISP_E_PARAMNOTFOUND; only that exact pair counts as missing.
    bool extraMissing = extra.vt == VT_ERROR && extra.scode == DISP_E_PARAMNOTFOUND;
    // A VT_I4 value (3) without extra gives "vt=3", with extra "vt=3 extra".
    std::string text = "vt=" + std::to_string(v.vt) + (extraMissing ? "" : " extra");
    *pText = MakeBstr(platform::base::Utf8ToUtf16(text));
    return S_OK;
}

HRESULT CTestObject::NextDay(DATE date, DATE* pNextDay)
{
    if (!pNextDay)
        return E_POINTER;
    *pNextDay = date + 1;
    return S_OK;
}

HRESULT CTestObject::Self(ITestAutomation** ppSelf)
{
    if (!ppSelf)
        return E_POINTER;
    *ppSelf = this;
    (*ppSelf)->AddRef();
    return S_OK;
}

HRESULT CTestObject::Shade(ETestColour eColour, ETestColour* peNext)
{
    if (!peNext)
        return E_POINTER;
    *peNext = static_cast<ETestColour>(eColour << 1);
    return S_OK;
}

HRESULT CTestObject::Twice(LONG a, LONG* pTwice)
{
    if (!pTwice)
        return E_POINTER;
    *pTwice = a * 2;
    return S_OK;
}

// ---- ITestServer ------------------------------------------------------------------------------

HRESULT CTestObject::ProcessId(LONG* plPid)
{
    if (!plPid)
        return E_POINTER;
    *plPid = static_cast<LONG>(getpid());
    return S_OK;
}

HRESULT CTestObject::Sleep(LONG lMilliseconds)
{
    // Blocks the thread serving the call for the whole wait.
    std::this_thread::sleep_for(std::chrono::milliseconds(lMilliseconds));
    return S_OK;
}

HRESULT CTestObject::PostToSelf(LONG lValue)
{
    // The value travels as wParam of WM_APP in the calling thread's own queue; E_FAIL when posting
    // fails.
    return PostThreadMessageW(GetCurrentThreadId(), WM_APP, static_cast<WPARAM>(lValue), 0) ? S_OK : E_FAIL;
}

HRESULT CTestObject::Record(LONG lValue)
{
    RecordInLog(lValue);
    return S_OK;
}

HRESULT CTestObject::Log(SAFEARRAY** ppsaLog)
{
    if (!ppsaLog)
        return E_POINTER;
    // Taken as a copy, so records made while the array is built do not appear.
    std::vector<LONG> log = TheLog();
    // A zero-based VT_I4 vector with one element per record, in recording order.
    SAFEARRAY* array = SafeArrayCreateVector(VT_I4, 0, static_cast<ULONG>(log.size()));
    for (LONG i = 0; i < static_cast<LONG>(log.size()); ++i)
        SafeArrayPutElement(array, &i, &log[static_cast<std::size_t>(i)]);
    *ppsaLog = array;
    return S_OK;
}

HRESULT CTestObject::FireTicks(LONG lCount, LONG* plFailed)
{
    LONG failed = 0;
    // Fires OnTick(i, "tick") for i from 0 to lCount-1, newest sink first; a count of zero or less
    // fires nothing and reports 0.
    for (LONG i = 0; i < lCount; ++i) {
        platform::com::FireReport report =
            FireDispatch(platform::com::FireOrder::NewestFirst, DISPID_ITestEvents_OnTick, i, u"tick");
        // The failed cookies of every round are added up, so one failing sink over three rounds
        // counts 3.
        failed += static_cast<LONG>(report.failedCookies.size());
    }
    if (plFailed)
        *plFailed = failed;
    return S_OK;
}

HRESULT CTestObject::Ask(LONG lAsk, LONG* plAnswer, BSTR* pbstrOwner)
{
    if (!plAnswer || !pbstrOwner)
        return E_POINTER;
    *plAnswer = 1;
    *pbstrOwner = nullptr;
    // Sinks run newest first; an owner replaces the one kept before, so the last sink in that
    // order to give one wins, while the answer is the smallest that any successful sink gave, or 1
    // if none was smaller (answers 3 and -2 give -2).
    ForEachSink(platform::com::FireOrder::NewestFirst, [&](IUnknown* sink) {
        LONG answer = 1;
        BSTR owner = nullptr;
        HRESULT hr = platform::com::InvokeDispatch(static_cast<IDispatch*>(sink), DISPID_ITestEvents_OnQuestion, lAsk,
                                                   &answer, &owner);
        if (owner) {
            SysFreeString(*pbstrOwner);
            *pbstrOwner = owner;
        }
        if (SUCCEEDED(hr) && answer < *plAnswer)
            *plAnswer = answer;
        return hr;
    });
    return S_OK;
}

HRESULT CTestObject::Store(IUnknown* pObject)
{
    // Keeps a reference to the new object and drops the one held before; a null pointer just
    // empties the slot.
    m_stored = pObject;
    return S_OK;
}

HRESULT CTestObject::Fetch(IUnknown** ppObject)
{
    if (!ppObject)
        return E_POINTER;
    // The caller gets its own reference, or null when nothing is stored.
    return m_stored.CopyTo(ppObject);
}

HRESULT CTestObject::LockCount(LONG* plCount)
{
    if (!plCount)
        return E_POINTER;
    CComModule* module = platform::com::CurrentModule();
    *plCount = module ? module->GetLockCount() : -1;
    return S_OK;
}

// ---- client side -------------------------------------------------------------------------------

HRESULT CTestCallback::Ping(LONG lValue, LONG* plResult)
{
    // Counted and the hook run before the result is written, so a call made from duringPing
    // happens while this Ping is still open.
    ++pings;
    if (duringPing)
        duringPing();
    if (plResult)
        *plResult = lValue + 1000;
    return S_OK;
}

HRESULT CTestSink::OnTick(LONG lCount, BSTR bstrText)
{
    ticks.push_back(lCount);
    lastText = platform::base::BstrToU16(bstrText);
    if (duringTick)
        duringTick();
    // tickResult lets a test make this sink fail a tick.
    return tickResult;
}

HRESULT CTestSink::OnQuestion(LONG lAsk, LONG* plAnswer, BSTR* pbstrOwner)
{
    (void)lAsk;
    if (plAnswer)
        *plAnswer = answer;
    // The owner is given only when set, so the caller's null BSTR stays null otherwise.
    if (pbstrOwner && !owner.empty())
        *pbstrOwner = MakeBstr(owner);
    return S_OK;
}

} // namespace comtest
