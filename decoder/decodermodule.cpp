/*
 * Runs the QVDEC program. Main either performs a registration switch, or reads the AppID's
 * LocalService value to choose service mode. In service mode, Start hands control to the service
 * dispatcher, which calls ServiceMain through ServiceMainEntry; otherwise Run is called directly.
 * Run makes the calling thread the main thread: it sets up the COM apartment and class objects,
 * starts the delivery thread and pumps thread messages until WM_QUIT. Handler runs on the
 * dispatcher's thread and reaches the main thread only by posting to m_dwMainThreadID.
 */
#include "decoder/decodermodule.h"

#include "decoder/accessmng.h"
#include "decoder/messages.h"
#include "platform/base/text.h"
#include "platform/kernel/threads.h"
#include "platform/registry/regkey.h"

#include <cstdio>

namespace decoder {

namespace {

// The service control manager takes plain function pointers, so these trampolines find the module
// through Current. Without a module they do nothing.
void ServiceMainEntry(DWORD, LPWSTR*)
{
    if (CDecoderModule* module = CDecoderModule::Current())
        module->ServiceMain();
}

void HandlerEntry(DWORD dwOpcode)
{
    if (CDecoderModule* module = CDecoderModule::Current())
        module->Handler(dwOpcode);
}

} // namespace

CDecoderModule::CDecoderModule()
{
    SetObjectMap({platform::com::ObjectEntryOf<CPellcoveRec>(), platform::com::ObjectEntryOf<CPellcoveAccessMng>()});
    // Connected in the constructor, before any thread that delivers can start.
    m_manager.ConnectDelivery(m_triger, m_ready);
    m_status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    m_status.dwCurrentState = SERVICE_STOPPED;
    m_status.dwControlsAccepted = SERVICE_ACCEPT_STOP;
}

CDecoderModule* CDecoderModule::Current() { return dynamic_cast<CDecoderModule*>(platform::com::CurrentModule()); }

void CDecoderModule::SetMainThread(DWORD idThread)
{
    m_dwMainThreadID = idThread;
    // The manager keeps its own copy of the id, so both must be set together.
    m_manager.SetMainThread(idThread);
}

int CDecoderModule::Main(std::u16string_view commandLine)
{
    switch (ParseCommandLine(commandLine)) {
    case CommandSwitch::UnregServer:
        return static_cast<int>(UnregisterServer());
    case CommandSwitch::RegServer:
        return static_cast<int>(RegisterServer(false));
    case CommandSwitch::Service:
        // "Service" only registers and installs; it does not start the service.
        return static_cast<int>(RegisterServer(true));
    case CommandSwitch::None:
        break;
    }
    CRegKey key;
    const std::u16string appIdKey = std::u16string(u"AppID\\") + kAppIdText;
    // Without the AppID key, the program was never registered, and the open error becomes the exit
    // code.
    if (LONG error = key.Open(HKEY_CLASSES_ROOT, appIdKey.c_str(), KEY_READ); error != ERROR_SUCCESS)
        return static_cast<int>(error);
    char16_t value[256] = {};
    ULONG length = static_cast<ULONG>(std::size(value));
    // Only the value's presence matters; its text is not used.
    m_bService = key.QueryStringValue(u"LocalService", value, &length) == ERROR_SUCCESS;
    key.Close();
    Start();
    // Zero unless Run or ServiceMain stored a failure.
    return static_cast<int>(m_status.dwWin32ExitCode);
}

void CDecoderModule::Start()
{
    if (m_bService) {
        SERVICE_TABLE_ENTRYW table[] = {{const_cast<LPWSTR>(kServiceName), &ServiceMainEntry}, {nullptr, nullptr}};
        // The dispatcher call blocks for the service's whole life. It fails when the process was
        // not started by the service control manager, and the program then runs as a local server.
        if (!StartServiceCtrlDispatcherW(table))
            m_bService = false;
    }
    if (!m_bService)
        Run();
}

void CDecoderModule::ServiceMain()
{
    m_status.dwCurrentState = SERVICE_START_PENDING;
    m_hServiceStatus = RegisterServiceCtrlHandlerW(kServiceName, &HandlerEntry);
    if (!m_hServiceStatus) {
        LogEvent("Handler not installed");
        return;
    }
    m_status.dwWin32ExitCode = S_OK;
    m_status.dwCheckPoint = 0;
    m_status.dwWaitHint = 0;
    // The dwWin32ExitCode of S_OK stored just above is what Main later returns.
    SetServiceStatus(SERVICE_START_PENDING);
    Run();
    // Reported after Run returns, whatever Run answered.
    SetServiceStatus(SERVICE_STOPPED);
    LogEvent("Service stopped");
}

void CDecoderModule::Handler(DWORD dwOpcode)
{
    switch (dwOpcode) {
    case SERVICE_CONTROL_STOP:
        SetServiceStatus(SERVICE_STOP_PENDING);
        // Stopping happens on the main thread: WM_QUIT ends Run's message loop, which then tears
        // down in order.
        PostThreadMessageW(m_dwMainThreadID, WM_QUIT, 0, 0);
        break;
    case SERVICE_CONTROL_PAUSE:
    case SERVICE_CONTROL_CONTINUE:
    case SERVICE_CONTROL_INTERROGATE:
    case SERVICE_CONTROL_SHUTDOWN:
        // Accepted and ignored; SERVICE_ACCEPT_STOP is the only control announced.
        break;
    default:
        LogEvent("Bad service request");
    }
}

void CDecoderModule::SetServiceStatus(DWORD dwState)
{
    m_status.dwCurrentState = dwState;
    // Without a handle, as in local-server mode, the state is only recorded.
    if (m_hServiceStatus)
        ::SetServiceStatus(m_hServiceStatus, &m_status);
}

void CDecoderModule::LogEvent(const std::string& text)
{
    if (!m_bService) {
        std::printf("%s\n", text.c_str());
        std::fflush(stdout);
        return;
    }
    // The event source is registered and released for each line.
    HANDLE source = RegisterEventSourceW(nullptr, kServiceName);
    if (!source)
        return;
    const std::u16string wide = platform::base::Utf8ToUtf16(text);
    LPCWSTR strings[] = {wide.c_str()};
    ReportEventW(source, EVENTLOG_INFORMATION_TYPE, 0, 0, nullptr, 1, 0, strings, nullptr);
    DeregisterEventSource(source);
}

HRESULT CDecoderModule::Run()
{
    // Must come first: Handler, the manager and the delivery thread all post to this id.
    SetMainThread(GetCurrentThreadId());
    HRESULT hr = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    if (FAILED(hr)) {
        m_status.dwWin32ExitCode = static_cast<DWORD>(hr);
        return hr;
    }
    // Who may call in is decided by the transport (this user's processes only).
    CoInitializeSecurity(nullptr, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_PKT, RPC_C_IMP_LEVEL_IMPERSONATE, nullptr,
                         EOAC_NONE, nullptr);
    // REGCLS_MULTIPLEUSE lets one class object serve every client.
    hr = RegisterClassObjects(CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER, REGCLS_MULTIPLEUSE);
    if (FAILED(hr)) {
        // Nobody could ever reach a server without its classes.
        LogEvent("Class objects not registered");
        // Revokes whichever class objects did register before the failure.
        RevokeClassObjects();
        CoUninitialize();
        m_status.dwWin32ExitCode = static_cast<DWORD>(hr);
        return hr;
    }
    LogEvent("Service started");
    if (m_bService)
        SetServiceStatus(SERVICE_RUNNING);
    // The delivery thread starts only once clients can connect, and posts to the main thread.
    m_triger.Start(m_dwMainThreadID);

    MSG msg{};
    // GetMessageW returns 0 for WM_QUIT and -1 on error; either ends the loop.
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
        OnThreadMessage(msg);
        DispatchMessageW(&msg);
    }

    // Records stop moving before the cache they go to is closed.
    m_triger.Stop(true);
    m_manager.Shutdown();
    RevokeClassObjects();
    CoUninitialize();
    return S_OK;
}

bool CDecoderModule::OnThreadMessage(const MSG& msg)
{
    // Window messages are left to DispatchMessageW.
    if (msg.hwnd)
        return false;
    if (msg.message == WM_QV_PACKET) {
        // wParam names the ring that holds the packet.
        HandlePacket(msg.wParam);
        return true;
    }
    return m_manager.OnThreadMessage(msg.message, msg.wParam, msg.lParam);
}

void CDecoderModule::HandlePacket(WPARAM ringId)
{
    // An id that is unknown here is dropped. Each message takes at most one block from its ring.
    CPacketRing* ring = m_rings.Find(ringId);
    if (!ring)
        return;
    if (std::optional<CPacketBlock> block = ring->Take())
        m_manager.DispatchPacket(block->packet());
}

} // namespace decoder
