// The program the tests between processes start and talk to.
//
//   comtest_server -Embedding        a local server of TestObject (started by COM)
//   comtest_server --active ...      also registers its class object as active
//   comtest_server                   a service if the service manager started
//                                    it, else a local server
//   comtest_server --never-register  runs a while without registering
//   comtest_server --client SCENARIO a client, for tests that need two
//                                    ("calls N", "hold", "ping-registered N")

#include "test_object.h"

#include "platform/base/atlbase.h"
#include "platform/base/text.h"
#include "platform/com/objbase.h"
#include "platform/kernel/kernel.h"
#include "platform/service/service.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

// Used as the event source name, the control handler's service name and the dispatcher table
// entry, so all three agree.
constexpr char16_t kServiceName[] = u"ComTestService";

// Thread that runs the server's message loop. RunServer sets it before the loop starts, and
// ServiceHandler posts WM_QUIT to it to end that loop.
DWORD g_serverThread = 0;

// Its last unlock can end the message loop: when the lock count falls to zero and quitOnLastUnlock
// is set, WM_QUIT goes to the main thread.
class ServerModule : public CAtlExeModule {
public:
    // Cleared for a service, so releasing the last object leaves the service running until the
    // stop control arrives.
    bool quitOnLastUnlock = true;
    LONG Unlock() override
    {
        LONG count = CComModule::Unlock();
        if (count == 0 && quitOnLastUnlock)
            PostThreadMessageW(m_dwMainThreadID, WM_QUIT, 0, 0);
        return count;
    }
};

// Opens and closes the source on each call. The service test later searches Application.log for
// these lines.
void Log(const std::u16string& text)
{
    HANDLE source = RegisterEventSourceW(nullptr, kServiceName);
    LPCWSTR strings[] = {text.c_str()};
    ReportEventW(source, EVENTLOG_INFORMATION_TYPE, 0, 0, nullptr, 1, 0, strings, nullptr);
    DeregisterEventSource(source);
}

// Registers class objects on an apartment thread and pumps messages until WM_QUIT. It returns 2 if
// registration failed, else 0. As a service it serves CLSID_TestServiceObject with CTestObject's
// creator; otherwise it serves CTestObject's own object-map entry.
int RunServer(bool active, bool asService)
{
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    // Done before the class objects are registered, so no incoming call can arrive before it.
    comtest::RegisterSnapshotByValue();
    g_serverThread = GetCurrentThreadId();
    int result = 0;
    {
        ServerModule module;
        // Unlock posts WM_QUIT to this thread, so it must be the thread that runs the loop below.
        module.m_dwMainThreadID = g_serverThread;
        module.quitOnLastUnlock = !asService;
        if (asService)
            module.SetObjectMap({{&CLSID_TestServiceObject, &comtest::CTestObject::CreateInstance}});
        else
            module.SetObjectMap({platform::com::ObjectEntryOf<comtest::CTestObject>()});
        // One multiple-use registration serves every activation, so separate clients share this
        // process.
        HRESULT hr = module.RegisterClassObjects(CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE);
        DWORD activeCookie = 0;
        // With --active, the class object just registered is fetched back and made the running
        // object for CLSID_TestObject, where GetActiveObject in another process can find it. If
        // this fails, activeCookie stays 0 and the revocation below is skipped.
        if (SUCCEEDED(hr) && active) {
            CComPtr<IUnknown> factory;
            CoGetClassObject(CLSID_TestObject, CLSCTX_LOCAL_SERVER, nullptr, IID_IUnknown,
                             reinterpret_cast<void**>(&factory));
            RegisterActiveObject(factory, CLSID_TestObject, ACTIVEOBJECT_STRONG, &activeCookie);
        }
        if (FAILED(hr)) {
            result = 2;
        } else {
            MSG msg{};
            while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
                // The wParam of a WM_APP message is recorded negated, so posting 1 appears as -1
                // among the positive values recorded by calls. The ordering test expects -1, 2,
                // -3, 4.
                if (msg.message == WM_APP)
                    comtest::RecordInLog(-static_cast<LONG>(msg.wParam));
                DispatchMessageW(&msg);
            }
        }
        // Revoked before the class objects, while COM is still initialised.
        if (activeCookie)
            RevokeActiveObject(activeCookie, nullptr);
        module.RevokeClassObjects();
    }
    // Runs after the block closes, so the module's destructor has already run under an initialised
    // COM.
    CoUninitialize();
    return result;
}

SERVICE_STATUS_HANDLE g_statusHandle = nullptr;

// Only the stop control is accepted; the exit codes, checkpoint and wait hint stay zero.
void ReportStatus(DWORD state)
{
    SERVICE_STATUS status{SERVICE_WIN32_OWN_PROCESS, state, SERVICE_ACCEPT_STOP, 0, 0, 0, 0};
    SetServiceStatus(g_statusHandle, &status);
}

// Reports stop-pending before ending the loop; ServiceMain reports stopped once RunServer returns.
// Every other control is ignored.
void ServiceHandler(DWORD control)
{
    if (control == SERVICE_CONTROL_STOP) {
        Log(u"stop received");
        ReportStatus(SERVICE_STOP_PENDING);
        PostThreadMessageW(g_serverThread, WM_QUIT, 0, 0);
    }
}

// Joins its arguments with single spaces into the logged line; the test expects "service main:
// ComTestService -Service". The handler must be registered before ReportStatus, which uses
// g_statusHandle.
void ServiceMain(DWORD argc, LPWSTR* argv)
{
    std::u16string arguments;
    for (DWORD i = 0; i < argc; ++i)
        arguments += std::u16string(i ? u" " : u"") + argv[i];
    Log(u"service main: " + arguments);
    g_statusHandle = RegisterServiceCtrlHandlerW(kServiceName, &ServiceHandler);
    ReportStatus(SERVICE_RUNNING);
    RunServer(false, true);
    ReportStatus(SERVICE_STOPPED);
}

// Exit codes: 0 success, 10 activation failed, 11 a failed or wrong Add, 12 TestInprocObject could
// not be activated, 13 a failed or wrong Ping. Any other scenario only creates the object and
// returns 0.
int RunClient(const std::string& scenario, int count)
{
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    int result = 0;
    {
        CComPtr<ITestServer> server;
        HRESULT hr = server.CoCreateInstance(CLSID_TestObject, nullptr, CLSCTX_LOCAL_SERVER);
        if (FAILED(hr)) {
            result = 10;
        } else if (scenario == "calls") {
            // Stops at the first failure. Each pass asks for i + 1, so with count 300 the last
            // call Add(299, 1) must give 300.
            for (int i = 0; i < count && result == 0; ++i) {
                LONG value = 0;
                CComQIPtr<ITestAutomation> automation(server.p);
                if (!automation || FAILED(automation->Add(i, 1, &value)) || value != i + 1)
                    result = 11;
            }
        } else if (scenario == "hold") {
            // Says it holds its object (its earlier releases are served
            // before this call), then holds it until killed.
            server->Record(77);
            // The parent kills this process during the sleep, so the server loses the reference
            // when the client dies.
            std::this_thread::sleep_for(std::chrono::seconds(60));
        } else if (scenario == "ping-registered") {
            // The test process serves TestInprocObject as a local server.
            CComPtr<ITestCallback> callback;
            if (FAILED(callback.CoCreateInstance(CLSID_TestInprocObject, nullptr, CLSCTX_LOCAL_SERVER))) {
                result = 12;
            } else {
                // Here count is a delay in milliseconds, giving the activating process time to
                // enter its slow call before the Ping arrives.
                std::this_thread::sleep_for(std::chrono::milliseconds(count));
                LONG answer = 0;
                // Both the call and its answer must be right: 1001 for an argument of 1, else 13.
                result = SUCCEEDED(callback->Ping(1, &answer)) && answer == 1001 ? 0 : 13;
            }
        }
    }
    CoUninitialize();
    return result;
}

} // namespace

// Arguments are scanned in order. --never-register and --client act as soon as they are met, so
// later arguments are ignored. After --client, the count is optional and defaults to 0.
int main(int argc, char** argv)
{
    bool embedding = false;
    bool active = false;
    for (int i = 1; i < argc; ++i) {
        std::string argument = argv[i];
        if (argument == "--never-register") {
            // Five seconds outlasts the 1500 ms activation timeout the test sets, and no class is
            // ever registered.
            std::this_thread::sleep_for(std::chrono::seconds(5));
            return 0;
        }
        if (argument == "--client" && i + 1 < argc)
            return RunClient(argv[i + 1], i + 2 < argc ? std::atoi(argv[i + 2]) : 0);
        if (argument == "-Embedding")
            embedding = true;
        if (argument == "--active")
            active = true;
    }
    // StartServiceCtrlDispatcherW returns true only after the service has stopped. It fails at
    // once when the service manager did not start this process, which leads to the local-server
    // path.
    if (!embedding) {
        // The table ends with a null entry.
        SERVICE_TABLE_ENTRYW table[] = {{const_cast<LPWSTR>(kServiceName), &ServiceMain}, {nullptr, nullptr}};
        if (StartServiceCtrlDispatcherW(table))
            return 0;
        // Not started by the service manager: serve as a local server.
    }
    return RunServer(active, false);
}
