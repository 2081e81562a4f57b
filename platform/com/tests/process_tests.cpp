// Calls between processes: activation of a local server, every parameter
// kind, events and calls back into the caller, ordering with posted
// messages, servers that die or stop answering, malformed frames, the last
// release, and activation of in-process servers, services and active objects.

#include "test_object.h"

#include "platform/base/atlbase.h"
#include "platform/base/root.h"
#include "platform/base/text.h"
#include "platform/com/registration.h"
#include "platform/com/runtime.h"
#include "platform/registry/registry.h"
#include "platform/service/service.h"
#include "platform/testing/testing.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

// Passed to posix_spawn so children inherit this environment, including the timeouts SetUp sets.
extern char** environ;

namespace {

using namespace std::chrono_literals;

// The same program serves as the local server and as a second client.
std::string ServerPath() { return (platform::testing::BinFolder() / "comtest_server").string(); }

// Polls every 10 ms until kill(pid, 0) fails with ESRCH or the time runs out.
bool ProcessGone(int pid, std::chrono::milliseconds within)
{
    auto deadline = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < deadline) {
        if (kill(pid, 0) != 0 && errno == ESRCH)
            return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

// Runs comtest_server as a child (a second client) and answers its pid.
int StartClient(const std::vector<std::string>& arguments)
{
    // argv points into strings, so strings must outlive posix_spawn. The pid stays 0 if the spawn
    // fails.
    std::vector<std::string> strings = {ServerPath()};
    strings.insert(strings.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& text : strings)
        argv.push_back(text.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    EXPECT_EQ(posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ), 0);
    return pid;
}

// 3000 polls of 20 ms last a minute. The result is the exit code, 128 plus the signal for a killed
// child, or -1 after a forced kill.
int WaitForClient(int pid)
{
    int status = 0;
    for (int i = 0; i < 3000; ++i) {  // at most a minute
        pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        std::this_thread::sleep_for(20ms);
    }
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return -1;
}

// Sets the default value, the command that activation runs. The size counts the terminator at 2
// bytes a char16_t: "abc" is 8 bytes.
void SetLocalServer32(REFCLSID clsid, const std::u16string& command)
{
    HKEY key = nullptr;
    std::u16string path = u"CLSID\\" + platform::base::FormatGuidW(clsid) + u"\\LocalServer32";
    ASSERT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    RegSetValueExW(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(command.c_str()),
                   static_cast<DWORD>((command.size() + 1) * 2));
    RegCloseKey(key);
}

VARIANT VariantI4(LONG value)
{
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_I4;
    v.lVal = value;
    return v;
}

class BetweenProcesses : public ::testing::Test {
protected:
    // Children get the timeouts from the environment; this process gets them from SetCallSettings
    // as {call, activation}. TestObject is registered with both ProgIds and this program as its
    // server.
    void SetUp() override
    {
        // Servers started by these tests inherit the timeouts.
        setenv("VARNICK_COM_CALL_TIMEOUT_MS", "20000", 1);
        setenv("VARNICK_COM_ACTIVATION_TIMEOUT_MS", "20000", 1);
        platform::com::SetCallSettings({20000, 20000});
        ASSERT_EQ(CoInitialize(nullptr), S_OK);
        comtest::RegisterSnapshotByValue();
        platform::com::ClassRegistrationInfo info;
        info.clsid = CLSID_TestObject;
        info.description = u"TestObject";
        info.progId = u"ComTest.TestObject.1";
        info.versionIndependentProgId = u"ComTest.TestObject";
        info.serverPath = ServerPath();
        ASSERT_EQ(platform::com::RegisterClassServer(info), S_OK);
    }

    // References go while COM is still initialised. Every server pid Create noted is then killed,
    // whether or not it already ended.
    void TearDown() override
    {
        m_objects.clear();
        CoUninitialize();
        for (int pid : m_pids)
            kill(pid, SIGKILL);
    }

    // A new object of the test server (started when needed), remembered for clean-up.
    template <class I>
    CComPtr<I> Create(REFCLSID clsid = CLSID_TestObject, DWORD context = CLSCTX_LOCAL_SERVER)
    {
        // Notes the server's pid when the object reports one other than ours, so TearDown can kill
        // it. In-process objects and objects without ITestServer are not noted.
        CComPtr<I> object;
        HRESULT hr = object.CoCreateInstance(clsid, nullptr, context);
        EXPECT_EQ(hr, S_OK);
        if (!object)
            return object;
        CComQIPtr<ITestServer> server(object.p);
        LONG pid = 0;
        if (server && SUCCEEDED(server->ProcessId(&pid)) && pid != getpid())
            m_pids.push_back(pid);
        return object;
    }

    // Asks the object, through ITestServer, which process runs it.
    LONG PidOf(IUnknown* object)
    {
        CComQIPtr<ITestServer> server(object);
        LONG pid = 0;
        EXPECT_EQ(server->ProcessId(&pid), S_OK);
        return pid;
    }

    std::vector<CComPtr<IUnknown>> m_objects;
    std::vector<int> m_pids;
};

TEST_F(BetweenProcesses, ScalarsStringsVariantsAndBuffersCrossBothWays)
{
    CComPtr<ITestParameters> object = Create<ITestParameters>();
    ASSERT_TRUE(object);
    // Activation really started another process.
    EXPECT_NE(PidOf(object), getpid());
    EXPECT_EQ(object->Empty(), S_OK);

    LONGLONG sum = 0;
    // VARIANT_TRUE counts as 1 in the sum, hence the final + 1.
    EXPECT_EQ(object->Integers(200, -3, -70000, 4000000000u, -5000000000LL, 1ull << 40, VARIANT_TRUE, &sum), S_OK);
    EXPECT_EQ(sum, 200 - 3 - 70000 + 4000000000LL - 5000000000LL + (1LL << 40) + 1);

    double real = 0;
    DATE date = 0;
    // The real is 1.25 + 0.5 = 1.75, and the date comes back one day later.
    EXPECT_EQ(object->Reals(1.25, 0.5f, 36526.75, &real, &date), S_OK);
    EXPECT_DOUBLE_EQ(real, 1.75);
    EXPECT_DOUBLE_EQ(date, 36527.75);

    CComBSTR in(u"日本語 text");
    CComBSTR out;
    BSTR inOut = SysAllocString(u"keep");
    EXPECT_EQ(object->Strings(in, &out, &inOut), S_OK);
    // The [in] text comes out with "out:" in front; the [in, out] text gets "!" appended.
    EXPECT_EQ(platform::base::BstrToU16(out), u"out:日本語 text");
    EXPECT_EQ(platform::base::BstrToU16(inOut), u"keep!");
    SysFreeString(inOut);
    BSTR nullOut = nullptr;
    BSTR nullInOut = nullptr;
    EXPECT_EQ(object->Strings(nullptr, &nullOut, &nullInOut), S_OK);
    EXPECT_EQ(nullOut, nullptr);  // a null BSTR stays null (an empty one would come back as "out:")
    // A null [in, out] string comes back as "!" alone.
    EXPECT_EQ(platform::base::BstrToU16(nullInOut), u"!");
    SysFreeString(nullInOut);

    // A VARIANT holding an array of VARIANTs, one of them text, one an array.
    SAFEARRAY* inner = SafeArrayCreateVector(VT_I4, 0, 2);
    LONG index = 1;
    LONG value = 77;
    SafeArrayPutElement(inner, &index, &value);
    // Lower bound 5, so the elements are at 5, 6 and 7; the trip must keep the bound.
    SAFEARRAY* outer = SafeArrayCreateVector(VT_VARIANT, 5, 3);
    CComVariant elements[3];
    elements[0] = CComVariant(u"text");
    elements[1].vt = VT_ARRAY | VT_I4;
    elements[1].parray = inner;
    elements[2].vt = VT_DATE;
    elements[2].date = 1.5;
    for (LONG i = 0; i < 3; ++i) {
        LONG at = 5 + i;
        SafeArrayPutElement(outer, &at, &elements[i]);
    }
    CComVariant arrayIn;
    arrayIn.vt = VT_ARRAY | VT_VARIANT;
    arrayIn.parray = outer;
    CComVariant arrayOut;
    CComVariant counter = VariantI4(41);
    // The [in, out] counter goes from 41 to 42.
    EXPECT_EQ(object->Variants(arrayIn, &arrayOut, &counter), S_OK);
    EXPECT_EQ(counter.lVal, 42);
    ASSERT_EQ(arrayOut.vt, VT_ARRAY | VT_VARIANT);
    LONG lower = 0;
    SafeArrayGetLBound(arrayOut.parray, 1, &lower);
    EXPECT_EQ(lower, 5);
    CComVariant second;
    LONG at = 6;
    ASSERT_EQ(SafeArrayGetElement(arrayOut.parray, &at, &second), S_OK);
    ASSERT_EQ(second.vt, VT_ARRAY | VT_I4);
    LONG read = 0;
    SafeArrayGetElement(second.parray, &index, &read);
    EXPECT_EQ(read, 77);

    BYTE bytes[300];
    for (int i = 0; i < 300; ++i)
        bytes[i] = static_cast<BYTE>(i);
    BYTE back[200] = {};
    DWORD written = 0;
    // 300 bytes go in and at most 200 come back, each the XOR of its index with 0xFF.
    EXPECT_EQ(object->Buffers(300, bytes, 200, back, &written), S_OK);
    EXPECT_EQ(written, 200u);
    EXPECT_EQ(back[199], static_cast<BYTE>(199 ^ 0xFF));

    // Enums, GUIDs, a SAFEARRAY out, [out] arrays cut by length_is.
    ETestColour colour = eRed;
    EXPECT_EQ(object->Colour(eBlue, &colour), S_OK);
    // The [in, out] colour comes back combined with the argument.
    EXPECT_EQ(colour, eRed | eBlue);
    GUID guid{};
    EXPECT_EQ(object->Guids(IID_ITestServer, &guid), S_OK);
    EXPECT_EQ(guid, IID_ITestServer);
    SAFEARRAY* numbers = SafeArrayCreateVector(VT_I4, 0, 2);
    for (LONG i = 0; i < 2; ++i) {
        LONG n = 10 + i;
        SafeArrayPutElement(numbers, &i, &n);
    }
    SAFEARRAY* texts = nullptr;
    // The numbers 10 and 11 come back as their decimal texts, so element 1 is "11".
    EXPECT_EQ(object->Arrays(numbers, &texts), S_OK);
    SafeArrayDestroy(numbers);
    ASSERT_NE(texts, nullptr);
    BSTR element = nullptr;
    LONG one = 1;
    SafeArrayGetElement(texts, &one, &element);
    EXPECT_EQ(platform::base::BstrToU16(element), u"11");
    SysFreeString(element);
    SafeArrayDestroy(texts);
    BSTR names[5] = {};
    ULONG fetched = 0;
    // Fewer names than asked gives S_FALSE; the unused entries stay null, and SysFreeString
    // ignores null.
    EXPECT_EQ(object->Names(5, names, &fetched), S_FALSE);
    EXPECT_EQ(fetched, 3u);
    EXPECT_EQ(platform::base::BstrToU16(names[2]), u"three");
    EXPECT_EQ(names[3], nullptr);
    for (BSTR name : names)
        SysFreeString(name);
}

TEST_F(BetweenProcesses, PacketsCrossWithTheirDataAndStructsComeBack)
{
    CComPtr<ITestParameters> object = Create<ITestParameters>();
    ASSERT_TRUE(object);
    // Each byte is i * 7 cut to 8 bits, and expected starts as their sum.
    std::vector<BYTE> data(324);
    DWORD expected = 0;
    for (std::size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<BYTE>(i * 7);
        expected += data[i];
    }
    tagTESTPACKET packet{0x0000000500000003ull, 9, 0x30305651, 100, 160, static_cast<DWORD>(data.size()), data.data()};
    expected += packet.dwType + packet.nSizeOfData + 5 + 60;
    DWORD checksum = 0;
    tagTESTINFO info{};
    EXPECT_EQ(object->Packet(&packet, &checksum, &info), S_OK);
    EXPECT_EQ(checksum, expected);
    EXPECT_STREQ(info.Name, "info");
    EXPECT_EQ(info.Flags, 9u);
    EXPECT_EQ(info.Values[7], 77u);
    EXPECT_EQ(info.Id, IID_ITestParameters);
    EXPECT_EQ(info.eColour, eBlue);
    // A bare header, and a missing packet (the object answers, not the proxy).
    tagTESTPACKET empty{1, 0, 0, 0, 0, 0, nullptr};
    // A packet with no data and a null info are both accepted.
    EXPECT_EQ(object->Packet(&empty, &checksum, nullptr), S_OK);
    EXPECT_EQ(object->Packet(nullptr, &checksum, nullptr), E_POINTER);
    // The proxy refuses a packet that claims data it does not have.
    tagTESTPACKET lying{1, 0, 0, 0, 0, 10, nullptr};
    // The packet claims 10 bytes but has no pointer, so the proxy rejects it before sending.
    EXPECT_EQ(object->Packet(&lying, &checksum, nullptr), E_POINTER);
}

TEST_F(BetweenProcesses, InterfacePointersCrossBothWaysAndSnapshotsByValue)
{
    CComPtr<ITestParameters> object = Create<ITestParameters>();
    ASSERT_TRUE(object);
    CComObject<comtest::CTestCallback>* callback = nullptr;
    CComObject<comtest::CTestCallback>::CreateInstance(&callback);
    CComPtr<ITestCallback> local(callback);
    // Our own object goes out and comes back as itself, not as a proxy.
    CComPtr<ITestCallback> same;
    CComPtr<IUnknown> none;
    EXPECT_EQ(object->Interfaces(local, &same, &none), S_OK);
    // Our own object comes back as the same pointer, not as a proxy of a proxy.
    EXPECT_EQ(same.p, local.p);
    EXPECT_EQ(none.p, nullptr);

    // The server's object comes back as a proxy that answers its interfaces.
    CComQIPtr<ITestAutomation2> automation(object.p);
    ASSERT_TRUE(automation);
    CComPtr<ITestAutomation> self;
    EXPECT_EQ(automation->Self(&self), S_OK);
    EXPECT_TRUE(self.IsEqualObject(object));
    LONG twice = 0;
    EXPECT_EQ(automation->Twice(21, &twice), S_OK);
    EXPECT_EQ(twice, 42);
    CComQIPtr<ITestSnapshot> notAnswered(object.p);
    // The proxy refuses interfaces the server's object does not answer.
    EXPECT_FALSE(notAnswered);

    // A by-value interface arrives as a copy that outlives the server.
    CComPtr<ITestSnapshot> snapshot;
    CComBSTR text(u"frozen");
    EXPECT_EQ(object->Snapshot(text, &snapshot), S_OK);
    ASSERT_TRUE(snapshot);
    // The server dies after the snapshot arrived; the copy lives here, so GetText still works.
    kill(PidOf(object), SIGKILL);
    CComBSTR copy;
    EXPECT_EQ(snapshot->GetText(&copy), S_OK);
    EXPECT_EQ(platform::base::BstrToU16(copy), u"copy:frozen");
}

TEST_F(BetweenProcesses, DispatchCallsCrossWithReferencesAndNames)
{
    CComPtr<IDispatch> dispatch = Create<IDispatch>();
    ASSERT_TRUE(dispatch);
    LPOLESTR names[] = {const_cast<LPOLESTR>(u"swap")};
    DISPID id = 0;
    ASSERT_EQ(dispatch->GetIDsOfNames(IID_NULL, names, 1, 0, &id), S_OK);
    // The ids match the in-process dispatch table.
    EXPECT_EQ(id, 3);
    BSTR text = SysAllocString(u"abc");
    LONG number = 12;
    VARIANT args[2];
    VariantInit(&args[0]);
    VariantInit(&args[1]);
    args[1].vt = VT_BYREF | VT_BSTR;  // rgvarg is in reverse order
    args[1].pbstrVal = &text;
    args[0].vt = VT_BYREF | VT_I4;
    args[0].plVal = &number;
    DISPPARAMS params{args, nullptr, 2, 0};
    EXPECT_EQ(dispatch->Invoke(id, IID_NULL, 0, DISPATCH_METHOD, &params, nullptr, nullptr, nullptr), S_OK);
    EXPECT_EQ(platform::base::BstrToU16(text), u"12");
    // Same swap as in process: "abc" gives a length of 3, and 12 gives the text "12".
    EXPECT_EQ(number, 3);
    SysFreeString(text);
    CComVariant sum;
    VARIANT addArgs[1] = {VariantI4(5)};
    DISPPARAMS addParams{addArgs, nullptr, 1, 0};
    EXPECT_EQ(dispatch->Invoke(1, IID_NULL, 0, DISPATCH_METHOD, &addParams, &sum, nullptr, nullptr), S_OK);
    // 5 plus b's default of 10.
    EXPECT_EQ(sum.lVal, 15);
    UINT argErr = 7;
    CComVariant ignored;
    DISPPARAMS noArgs{nullptr, nullptr, 0, 0};
    // A dispatch error crosses the process boundary unchanged.
    EXPECT_EQ(dispatch->Invoke(1, IID_NULL, 0, DISPATCH_METHOD, &noArgs, &ignored, nullptr, &argErr),
              DISP_E_PARAMNOTOPTIONAL);
}

TEST_F(BetweenProcesses, EventsAndQuestionsReachSinksInTheClient)
{
    CComPtr<IConnectionPointContainer> container = Create<IConnectionPointContainer>();
    ASSERT_TRUE(container);
    CComPtr<IConnectionPoint> point;
    ASSERT_EQ(container->FindConnectionPoint(DIID_ITestEvents, &point), S_OK);
    CComObject<comtest::CTestSink>* first = nullptr;
    CComObject<comtest::CTestSink>* second = nullptr;
    CComObject<comtest::CTestSink>::CreateInstance(&first);
    CComObject<comtest::CTestSink>::CreateInstance(&second);
    CComPtr<IUnknown> firstHolder(static_cast<ITestEvents*>(first));
    CComPtr<IUnknown> secondHolder(static_cast<ITestEvents*>(second));
    DWORD firstCookie = 0;
    DWORD secondCookie = 0;
    ASSERT_EQ(point->Advise(firstHolder, &firstCookie), S_OK);
    ASSERT_EQ(point->Advise(secondHolder, &secondCookie), S_OK);
    second->tickResult = E_FAIL;

    CComQIPtr<ITestServer> server(container.p);
    LONG failed = 0;
    // FireTicks(2) fires ticks 0 and 1 to both sinks. The second sink fails both times, so failed
    // is 2.
    EXPECT_EQ(server->FireTicks(2, &failed), S_OK);
    EXPECT_EQ(first->ticks, (std::vector<LONG>{0, 1}));
    EXPECT_EQ(first->lastText, u"tick");
    EXPECT_EQ(failed, 2);  // the second sink failed twice, and the server was told

    // The vote: every sink is asked in the middle of the call, its answers come back.
    first->answer = 2;
    first->owner = u"first";
    second->answer = 0;
    LONG answer = -1;
    CComBSTR owner;
    // Both sinks are asked during the server's call, and their by-reference answers reach the
    // server.
    EXPECT_EQ(server->Ask(7, &answer, &owner), S_OK);
    EXPECT_EQ(answer, 0);
    EXPECT_EQ(platform::base::BstrToU16(owner), u"first");

    EXPECT_EQ(point->Unadvise(secondCookie), S_OK);
    EXPECT_EQ(point->Unadvise(secondCookie), CONNECT_E_NOCONNECTION);
    // Only the first sink is left, so nothing fails.
    EXPECT_EQ(server->FireTicks(1, &failed), S_OK);
    EXPECT_EQ(failed, 0);
}

TEST_F(BetweenProcesses, CallsMadeBackIntoTheCallerAreServedAndMayCallAgain)
{
    CComPtr<ITestParameters> object = Create<ITestParameters>();
    ASSERT_TRUE(object);
    CComQIPtr<ITestAutomation2> automation(object.p);
    CComObject<comtest::CTestCallback>* callback = nullptr;
    CComObject<comtest::CTestCallback>::CreateInstance(&callback);
    CComPtr<ITestCallback> holder(callback);
    LONG nested = 0;
    // Inside the server's call to us, we call the server again.
    callback->duringPing = [&] { automation->Twice(50, &nested); };
    LONG result = 0;
    EXPECT_EQ(object->CallBack(callback, 5, &result), S_OK);
    // The callback answers 1000 plus the argument, and Twice(50) gave 100.
    EXPECT_EQ(result, 1005);
    EXPECT_EQ(callback->pings, 1);
    EXPECT_EQ(nested, 100);
}

TEST_F(BetweenProcesses, CallsRunInOrderWithMessagesPostedToTheServer)
{
    CComPtr<ITestServer> server = Create<ITestServer>();
    ASSERT_TRUE(server);
    EXPECT_EQ(server->PostToSelf(1), S_OK);
    EXPECT_EQ(server->Record(2), S_OK);
    EXPECT_EQ(server->PostToSelf(3), S_OK);
    EXPECT_EQ(server->Record(4), S_OK);
    SAFEARRAY* log = nullptr;
    ASSERT_EQ(server->Log(&log), S_OK);
    LONG upper = -1;
    SafeArrayGetUBound(log, 1, &upper);
    std::vector<LONG> entries;
    for (LONG i = 0; i <= upper; ++i) {
        LONG value = 0;
        SafeArrayGetElement(log, &i, &value);
        entries.push_back(value);
    }
    SafeArrayDestroy(log);
    // Posted messages and calls are handled in the order they were sent.
    EXPECT_EQ(entries, (std::vector<LONG>{-1, 2, -3, 4}));
}

// The object this process serves to other clients through a class of its own.
ITestCallback* g_servedCallback = nullptr;
// g_servedCallback is the object served to other processes; g_servedCallbackTaken is set once
// another process's activation reaches CreateServedCallback.
bool g_servedCallbackTaken = false;

// Ignores any outer unknown and hands out the same object for every activation.
HRESULT CreateServedCallback(IUnknown*, REFIID riid, void** ppv)
{
    g_servedCallbackTaken = true;
    return g_servedCallback->QueryInterface(riid, ppv);
}

TEST_F(BetweenProcesses, OtherCallsWaitWhileTheThreadWaitsForAReply)
{
    // A third process calls our object while we wait for a slow call: its
    // call is served only after ours returns.
    CComPtr<ITestServer> server = Create<ITestServer>();
    ASSERT_TRUE(server);
    CComObject<comtest::CTestCallback>* callback = nullptr;
    CComObject<comtest::CTestCallback>::CreateInstance(&callback);
    CComPtr<ITestCallback> holder(callback);
    // Unowned; holder keeps the object alive until the end of the test.
    g_servedCallback = holder;
    g_servedCallbackTaken = false;
    CComObjectNoLock<CComClassFactory> factory;
    factory.SetCreator(&CreateServedCallback);
    factory.AddRef();  // lives on the stack; the class table's reference must not free it
    DWORD cookie = 0;
    ASSERT_EQ(CoRegisterClassObject(CLSID_TestInprocObject, static_cast<IClassFactory*>(&factory),
                                    CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, &cookie),
              S_OK);
    std::vector<std::string> order;
    callback->duringPing = [&] { order.push_back("ping"); };
    // The client waits 300 ms after activating before it pings, so we are inside Sleep by then.
    int client = StartClient({"--client", "ping-registered", "300"});
    MSG msg{};
    // Activation requests and calls from other processes arrive through this thread's queue. This
    // loop serves them until done or for at most 20 s.
    auto pump = [&](auto done) {
        auto deadline = std::chrono::steady_clock::now() + 20s;
        while (!done() && std::chrono::steady_clock::now() < deadline)
            if (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE) == FALSE)
                std::this_thread::sleep_for(5ms);
    };
    pump([] { return g_servedCallbackTaken; });  // the client activates our class
    ASSERT_TRUE(g_servedCallbackTaken);
    // The client's Ping arrives during this 1.5 s wait but is held until the reply comes.
    EXPECT_EQ(server->Sleep(1500), S_OK);
    order.push_back("returned");
    pump([&] { return order.size() >= 2; });
    // "returned" first shows the incoming call waited for our outgoing one.
    EXPECT_EQ(order, (std::vector<std::string>{"returned", "ping"}));
    // The client exits 0 only if its Ping answered 1001.
    EXPECT_EQ(WaitForClient(client), 0);
    EXPECT_EQ(CoRevokeClassObject(cookie), S_OK);
    g_servedCallback = nullptr;
}

// Serves this thread's queue (activation by another process, its calls)
// until that process ends; answers its exit code.
int ServeUntilClientEnds(int pid)
{
    // 6000 polls of 10 ms last a minute. Our queue must be pumped, or the client's activation and
    // calls are never served.
    int status = 0;
    MSG msg{};
    for (int i = 0; i < 6000; ++i) {  // at most a minute
        if (waitpid(pid, &status, WNOHANG) == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        if (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE) == FALSE)
            std::this_thread::sleep_for(10ms);
    }
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return -1;
}

TEST_F(BetweenProcesses, SuspendedAndSingleUseClassObjects)
{
    CComObject<comtest::CTestCallback>* callback = nullptr;
    CComObject<comtest::CTestCallback>::CreateInstance(&callback);
    CComPtr<ITestCallback> holder(callback);
    g_servedCallback = holder;
    CComObjectNoLock<CComClassFactory> factory;
    factory.SetCreator(&CreateServedCallback);
    factory.AddRef();  // lives on the stack
    DWORD cookie = 0;
    ASSERT_EQ(CoRegisterClassObject(CLSID_TestInprocObject, static_cast<IClassFactory*>(&factory),
                                    CLSCTX_LOCAL_SERVER, REGCLS_SINGLEUSE | REGCLS_SUSPENDED, &cookie),
              S_OK);
    // Suspended: other processes do not see it (and no server is registered to start).
    EXPECT_EQ(ServeUntilClientEnds(StartClient({"--client", "ping-registered", "0"})), 12);
    ASSERT_EQ(CoResumeClassObjects(), S_OK);
    // After resuming, activation succeeds and the client's Ping reaches our callback.
    EXPECT_EQ(ServeUntilClientEnds(StartClient({"--client", "ping-registered", "0"})), 0);
    EXPECT_EQ(callback->pings, 1);
    // Single use: one activation, then the class is gone for others.
    EXPECT_EQ(ServeUntilClientEnds(StartClient({"--client", "ping-registered", "0"})), 12);
    // In this process it is still there.
    CComPtr<ITestCallback> local;
    // Single use limits only other processes.
    EXPECT_EQ(local.CoCreateInstance(CLSID_TestInprocObject, nullptr, CLSCTX_LOCAL_SERVER), S_OK);
    EXPECT_EQ(CoRevokeClassObject(cookie), S_OK);
    // A revoked cookie is refused the second time.
    EXPECT_EQ(CoRevokeClassObject(cookie), E_INVALIDARG);
    g_servedCallback = nullptr;
}

TEST_F(BetweenProcesses, AKilledServerFailsTheCallAtOnceAndANewOneStarts)
{
    CComPtr<ITestServer> server = Create<ITestServer>();
    ASSERT_TRUE(server);
    LONG pid = PidOf(server);
    std::thread killer([pid] {
        std::this_thread::sleep_for(300ms);
        kill(pid, SIGKILL);
    });
    auto start = std::chrono::steady_clock::now();
    // The call fails soon after the kill, without waiting out the 30 s sleep or the 20 s timeout.
    EXPECT_EQ(server->Sleep(30000), RPC_E_DISCONNECTED);
    killer.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
    // The proxy stays disconnected once its server died.
    EXPECT_EQ(server->Record(1), RPC_E_DISCONNECTED);
    CComPtr<ITestServer> fresh = Create<ITestServer>();
    ASSERT_TRUE(fresh);
    // A new activation starts a new process.
    EXPECT_NE(PidOf(fresh), pid);
}

TEST_F(BetweenProcesses, AServerThatStopsAnsweringTimesOut)
{
    CComPtr<ITestServer> server = Create<ITestServer>();
    ASSERT_TRUE(server);
    LONG pid = PidOf(server);
    // A 500 ms call timeout; SIGSTOP freezes the server so it never answers.
    platform::com::SetCallSettings({500, 20000});
    kill(pid, SIGSTOP);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(server->Record(1), RPC_S_SERVER_UNAVAILABLE);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    // Killed with SIGKILL because it is still stopped.
    kill(pid, SIGKILL);
}

TEST_F(BetweenProcesses, TheLastReleaseEndsTheServerAndDeadClientsReleaseTheirs)
{
    CComPtr<ITestServer> server = Create<ITestServer>();
    ASSERT_TRUE(server);
    LONG pid = PidOf(server);
    // A second client holds an object, then dies: its reference goes with it.
    int holder = StartClient({"--client", "hold"});
    // A non-empty log means the holder's Record(77) arrived, so it holds its object.
    auto holds = [&] {
        SAFEARRAY* log = nullptr;
        server->Log(&log);
        LONG upper = -1;
        SafeArrayGetUBound(log, 1, &upper);
        SafeArrayDestroy(log);
        return upper >= 0;
    };
    // Waits at most 20 s.
    for (int i = 0; i < 2000 && !holds(); ++i)
        std::this_thread::sleep_for(10ms);
    LONG locks = 0;
    server->LockCount(&locks);
    // Two locks: our object and the holder's.
    EXPECT_EQ(locks, 2);
    kill(holder, SIGKILL);
    WaitForClient(holder);
    // Gives the server up to 10 s to drop the dead client's reference.
    for (int i = 0; i < 1000 && locks != 1; ++i) {
        server->LockCount(&locks);
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(locks, 1);
    server.Release();
    // The server's module quits on its last unlock, so the process ends.
    EXPECT_TRUE(ProcessGone(pid, 20s));
}

TEST_F(BetweenProcesses, TwoClientsAtOnce)
{
    CComPtr<ITestAutomation> automation = Create<ITestAutomation>();
    ASSERT_TRUE(automation);
    // A second process makes 300 Adds while this one makes 300.
    int other = StartClient({"--client", "calls", "300"});
    for (LONG i = 0; i < 300; ++i) {
        LONG sum = 0;
        ASSERT_EQ(automation->Add(i, 2, &sum), S_OK);
        ASSERT_EQ(sum, i + 2);
    }
    EXPECT_EQ(WaitForClient(other), 0);
}

// Frames written by hand: the server answers what it cannot read with a
// fault and goes on serving.
TEST_F(BetweenProcesses, MalformedFramesAreAnsweredAndTheServerKeepsServing)
{
    CComPtr<ITestServer> server = Create<ITestServer>();
    ASSERT_TRUE(server);
    // The class file's first word is the running server's socket path.
    std::ifstream entry(platform::com::detail::ClassFilePath(CLSID_TestObject));
    std::string endpoint;
    ASSERT_TRUE(entry >> endpoint);

    auto connect = [&] {
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, endpoint.c_str());
        EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        return fd;
    };
    // The 32-bit length counts what follows it: kind, call id, a 64-bit field fixed at 77, then
    // the body. A 3-byte body gives 1 + 8 + 8 + 3 = 20.
    auto frame = [](std::uint8_t kind, std::uint64_t callId, const std::vector<std::uint8_t>& body) {
        platform::com::WireWriter writer;
        writer.Write(static_cast<std::uint32_t>(1 + 8 + 8 + body.size()));
        writer.Write(kind);
        writer.Write(callId);
        writer.Write(std::uint64_t{77});
        writer.Bytes(body.data(), body.size());
        return writer.Buffer();
    };
    auto send = [](int fd, const std::vector<std::uint8_t>& bytes) {
        ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    };
    // A fault is 25 bytes: length 4, kind 1, call id 8, causality 8 and HRESULT 4. It answers 0 on
    // a 10 s poll timeout, a short read or any kind but 4.
    auto receiveFault = [](int fd, std::uint64_t& callId) {
        std::uint8_t buffer[64];
        std::size_t got = 0;
        pollfd descriptor{fd, POLLIN, 0};
        while (got < 25 && poll(&descriptor, 1, 10000) > 0) {
            ssize_t n = recv(fd, buffer + got, sizeof buffer - got, 0);
            if (n <= 0)
                break;
            got += static_cast<std::size_t>(n);
        }
        if (got < 25)
            return HRESULT{0};
        platform::com::WireReader reader(buffer, got);
        std::uint32_t length = 0;
        std::uint8_t kind = 0;
        std::uint64_t causality = 0;
        HRESULT hr = 0;
        reader.Read(length);
        reader.Read(kind);
        reader.Read(callId);
        reader.Read(causality);
        reader.Read(hr);
        return kind == 4 ? hr : HRESULT{0};
    };

    int fd = connect();
    platform::com::WireWriter hello;
    hello.Write(std::uint32_t{0x4D4F4356});
    hello.Write(std::uint16_t{1});
    hello.Write(static_cast<std::uint32_t>(getpid()));
    hello.String("/nowhere/test.sock");
    // The hello frame has kind 1 and call id 0 and must come first on a connection.
    send(fd, frame(1, 0, hello.Buffer()));
    // A call whose body stops short.
    send(fd, frame(2, 5, {1, 2, 3}));
    std::uint64_t callId = 0;
    EXPECT_EQ(receiveFault(fd, callId), RPC_E_INVALID_DATA);
    EXPECT_EQ(callId, 5u);
    // A call to an object that does not exist.
    platform::com::WireWriter call;
    // The body is an object id, an interface and a method number; no object has the id 123456.
    call.Write(std::uint64_t{123456});
    call.Guid(IID_ITestServer);
    call.Write(std::uint16_t{3});
    send(fd, frame(2, 6, call.Buffer()));
    EXPECT_EQ(receiveFault(fd, callId), CO_E_OBJNOTCONNECTED);
    EXPECT_EQ(callId, 6u);
    // A frame of impossible length ends that connection only.
    send(fd, {0xFF, 0xFF, 0xFF, 0xFF, 2});
    receiveFault(fd, callId);
    close(fd);
    LONG pid = 0;
    // The server still answers through its normal connection.
    EXPECT_EQ(server->ProcessId(&pid), S_OK);
    // A peer that says nothing before its first frame is no peer.
    int silent = connect();
    send(silent, frame(2, 8, call.Buffer()));
    std::uint8_t byte = 0;
    pollfd descriptor{silent, POLLIN, 0};
    ASSERT_GT(poll(&descriptor, 1, 10000), 0);
    // recv gives 0: the server closed the connection without replying.
    EXPECT_EQ(recv(silent, &byte, 1, 0), 0);  // closed
    close(silent);
    // The server keeps serving after all of this.
    EXPECT_EQ(server->Record(9), S_OK);
}

TEST_F(BetweenProcesses, AServerThatNeverRegistersOrEndsAtOnceFailsActivationInBoundedTime)
{
    // The activation timeout drops to 1500 ms.
    platform::com::SetCallSettings({20000, 1500});
    struct Case {
        std::u16string command;
    };
    // One server never registers, one exits at once with failure, and one cannot be started.
    const Case cases[] = {
        {u"\"" + platform::base::Utf8ToUtf16(ServerPath()) + u"\" --never-register"},
        {u"/bin/false"},
        {u"/no/such/program"},
    };
    for (const Case& test : cases) {
        SetLocalServer32(CLSID_TestServiceObject, test.command);
        auto start = std::chrono::steady_clock::now();
        CComPtr<ITestServer> server;
        EXPECT_EQ(server.CoCreateInstance(CLSID_TestServiceObject, nullptr, CLSCTX_LOCAL_SERVER),
                  CO_E_SERVER_EXEC_FAILURE);
        // Each failure comes well inside 15 s.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
    }
    CComPtr<ITestServer> unregistered;
    EXPECT_EQ(unregistered.CoCreateInstance(CLSID_TestInprocObject, nullptr, CLSCTX_LOCAL_SERVER), REGDB_E_CLASSNOTREG);
}

TEST_F(BetweenProcesses, ActiveObjectsAreFoundFromAnotherProcess)
{
    CComPtr<IUnknown> none;
    // No server has registered an active object yet.
    EXPECT_EQ(GetActiveObject(CLSID_TestObject, nullptr, &none), MK_E_UNAVAILABLE);
    // Later activations start the server with --active.
    SetLocalServer32(CLSID_TestObject, u"\"" + platform::base::Utf8ToUtf16(ServerPath()) + u"\" --active");
    CComPtr<ITestServer> server = Create<ITestServer>();
    ASSERT_TRUE(server);
    CComPtr<IUnknown> active;
    ASSERT_EQ(GetActiveObject(CLSID_TestObject, nullptr, &active), S_OK);
    // The active object is the server's class factory.
    CComQIPtr<IClassFactory> factory(active.p);
    ASSERT_TRUE(factory);
    CComPtr<ITestServer> second;
    ASSERT_EQ(factory->CreateInstance(nullptr, IID_ITestServer, reinterpret_cast<void**>(&second)), S_OK);
    // Objects made by that factory live in the same server process.
    EXPECT_EQ(PidOf(second), PidOf(server));
}

TEST_F(BetweenProcesses, ServiceActivationStartsTheServiceWithItsParameters)
{
    platform::service::SetServiceWaitMilliseconds(20000);
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    std::u16string path = platform::base::Utf8ToUtf16(ServerPath());
    SC_HANDLE service = CreateServiceW(manager, u"ComTestService", u"ComTestService", SERVICE_ALL_ACCESS,
                                       SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                                       path.c_str(), nullptr, nullptr, u"RPCSS\0", nullptr, nullptr);
    ASSERT_NE(service, nullptr);
    const GUID appId = {0x5A1EB876, 0x9048, 0x4811, {0xAA, 0xAA, 0x29, 0xE4, 0x27, 0x0C, 0x6D, 0x08}};
    platform::com::ClassRegistrationInfo info;
    info.clsid = CLSID_TestServiceObject;
    info.description = u"TestServiceObject";
    info.serverPath = ServerPath();
    info.appId = appId;
    ASSERT_EQ(platform::com::RegisterClassServer(info), S_OK);
    ASSERT_EQ(platform::com::RegisterAppId({appId, u"ComTest", u"comtest_server"}), S_OK);
    HKEY key = nullptr;
    std::u16string appKey = u"AppID\\" + platform::base::FormatGuidW(appId);
    ASSERT_EQ(RegOpenKeyExW(HKEY_CLASSES_ROOT, appKey.c_str(), 0, KEY_ALL_ACCESS, &key), ERROR_SUCCESS);
    const char16_t name[] = u"ComTestService";
    const char16_t parameters[] = u"-Service";
    // LocalService names the service that activation starts. sizeof includes the terminator.
    RegSetValueExW(key, u"LocalService", 0, REG_SZ, reinterpret_cast<const BYTE*>(name), sizeof name);
    // ServiceMain logs the name with these parameters after it, as "ComTestService -Service".
    RegSetValueExW(key, u"ServiceParameters", 0, REG_SZ, reinterpret_cast<const BYTE*>(parameters), sizeof parameters);
    RegCloseKey(key);

    {
        // Activating the class starts the service.
        CComPtr<ITestServer> object = Create<ITestServer>(CLSID_TestServiceObject);
        ASSERT_TRUE(object);
        SERVICE_STATUS status{};
        ASSERT_TRUE(QueryServiceStatus(service, &status));
        EXPECT_EQ(status.dwCurrentState, SERVICE_RUNNING);
        // Releasing the object does not end a service; the stop control does.
        object.Release();
        ASSERT_TRUE(ControlService(service, SERVICE_CONTROL_STOP, &status));
        // The handler reports stop-pending before it ends the loop.
        EXPECT_EQ(status.dwCurrentState, SERVICE_STOP_PENDING);
        for (int i = 0; i < 1000 && status.dwCurrentState != SERVICE_STOPPED; ++i) {
            std::this_thread::sleep_for(10ms);
            QueryServiceStatus(service, &status);
        }
        // Waits at most 10 s for the stopped state.
        EXPECT_EQ(status.dwCurrentState, SERVICE_STOPPED);
    }
    // ServiceMain's and the stop handler's Log entries are read back from here.
    std::ifstream log(platform::base::LogFolder() / "Application.log");
    std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("service main: ComTestService -Service"), std::string::npos) << text;
    EXPECT_NE(text.find("stop received"), std::string::npos) << text;
    EXPECT_TRUE(DeleteService(service));
    CloseServiceHandle(service);
    CloseServiceHandle(manager);
}

TEST_F(BetweenProcesses, InProcessServersAreLoadedFromTheirLibrary)
{
    platform::com::ClassRegistrationInfo info;
    info.clsid = CLSID_TestInprocObject;
    info.description = u"TestInprocObject";
    info.kind = platform::com::ServerKind::InProcess;
    // The class is registered as an in-process server loaded from this library.
    info.serverPath = platform::testing::LibFolder() / "libcomtest_inproc.so";
    ASSERT_EQ(platform::com::RegisterClassServer(info), S_OK);
    CComPtr<ITestAutomation2> object;
    ASSERT_EQ(object.CoCreateInstance(CLSID_TestInprocObject, nullptr, CLSCTX_INPROC_SERVER), S_OK);
    LONG twice = 0;
    EXPECT_EQ(object->Twice(4, &twice), S_OK);
    EXPECT_EQ(twice, 8);
    CComQIPtr<ITestServer> server(object.p);
    LONG pid = 0;
    server->ProcessId(&pid);
    // The object runs in this process.
    EXPECT_EQ(pid, getpid());
    CComPtr<ITestAutomation2> missing;
    // TestServiceObject has no in-process server, so that context fails.
    EXPECT_EQ(missing.CoCreateInstance(CLSID_TestServiceObject, nullptr, CLSCTX_INPROC_SERVER), REGDB_E_CLASSNOTREG);
    CLSID byName{};
    // Resolves through the ProgIds registered in SetUp.
    EXPECT_EQ(CLSIDFromProgID(u"ComTest.TestObject", &byName), S_OK);
    EXPECT_EQ(byName, CLSID_TestObject);
    EXPECT_EQ(CLSIDFromProgID(u"ComTest.Nothing", &byName), CO_E_CLASSSTRING);
}

} // namespace
