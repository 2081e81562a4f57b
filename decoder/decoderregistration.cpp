// QVDEC's command line, its registration as a local server or a service, and
// the service's installation and removal.

#include "decoder/decodermodule.h"

#include "platform/base/debug.h"
#include "platform/base/text.h"
#include "platform/com/registration.h"
#include "platform/registry/regkey.h"

#include <iostream>
#include <optional>

namespace decoder {

namespace {

// Prefixed to every message ShowMessage writes.
constexpr char16_t kServiceCaption[] = u"QVDEC";
constexpr char16_t kManagerNotOpened[] = u"サービス マネージャーを開けませんでした";
constexpr char16_t kServiceNotCreated[] = u"サービスを作成できませんでした";
constexpr char16_t kServiceNotDeleted[] = u"サービスは削除できませんでした";
constexpr char16_t kServiceNotOpened[] = u"サービスを開けませんでした";

bool EqualsIgnoringCase(std::u16string_view a, std::u16string_view b)
{
    if (a.size() != b.size())
        return false;
    // Only ASCII 'A'–'Z' are folded, so other characters must match exactly.
    auto fold = [](char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c - u'A' + u'a') : c; };
    for (std::size_t i = 0; i < a.size(); ++i)
        if (fold(a[i]) != fold(b[i]))
            return false;
    return true;
}

// The installer's message boxes: no window layer exists, so the text goes
// to the debugger output and to stderr.
void ShowMessage(const char16_t* text)
{
    const std::u16string line = std::u16string(kServiceCaption) + u": " + text + u"\n";
    OutputDebugStringW(line.c_str());
    std::cerr << platform::base::Utf16ToUtf8(line) << std::flush;
}

std::u16string AppIdKey() { return std::u16string(u"AppID\\") + kAppIdText; }

platform::com::AppIdRegistrationInfo AppIdInfo()
{
    return {APPID_QVDEC, u"Corvanta Varnick Decorder", u"QVDEC.EXE"};
}

platform::com::ClassRegistrationInfo ClassInfo(const CLSID& clsid)
{
    platform::com::ClassRegistrationInfo info;
    info.clsid = clsid;
    info.kind = platform::com::ServerKind::Local;
    info.serverPath = platform::com::CurrentProgramPath();
    info.appId = APPID_QVDEC;
    info.typeLibrary = LIBID_PELLCOVELib;
    // Any class other than PellcoveRec gets the PellcoveAccessMng texts and is marked
    // programmable.
    if (clsid == CLSID_PellcoveRec) {
        info.description = u"Corvanta PellcoveRec Class";
        info.progId = u"Varnick.PellcoveRec.1";
        info.versionIndependentProgId = u"Varnick.PellcoveRec";
    } else {
        info.description = u"Corvanta PellcoveAccessMng Class";
        info.progId = u"Varnick.PellcoveAccessMng.1";
        info.versionIndependentProgId = u"Varnick.PellcoveAccessMng";
        info.programmable = true;
    }
    return info;
}

platform::com::TypeLibraryRegistrationInfo TypeLibraryInfo()
{
    platform::com::TypeLibraryRegistrationInfo info;
    info.libraryId = LIBID_PELLCOVELib;
    info.majorVersion = 1;
    info.minorVersion = 0;
    info.name = u"Pellcove 1.0 Type Library";
    info.path = platform::com::CurrentProgramPath();
    return info;
}

// Both classes and the type library, in or out; the first failure.
HRESULT RegisterClassesAndTypeLibrary(bool bRegister)
{
    HRESULT result = S_OK;
    // Every step still runs after a failure; only the first failure is answered.
    auto keep = [&result](HRESULT hr) {
        if (SUCCEEDED(result) && FAILED(hr))
            result = hr;
    };
    for (const CLSID* clsid : {&CLSID_PellcoveRec, &CLSID_PellcoveAccessMng})
        keep(bRegister ? platform::com::RegisterClassServer(ClassInfo(*clsid))
                       : platform::com::UnregisterClassServer(ClassInfo(*clsid)));
    keep(bRegister ? platform::com::RegisterTypeLibrary(TypeLibraryInfo())
                   : platform::com::UnregisterTypeLibrary(TypeLibraryInfo()));
    return result;
}

struct ServiceHandleCloser {
    void operator()(SC_HANDLE handle) const
    {
        if (handle)
            CloseServiceHandle(handle);
    }
};
using ScopedServiceHandle = std::unique_ptr<SC_HANDLE__, ServiceHandleCloser>;

} // namespace

CommandSwitch ParseCommandLine(std::u16string_view commandLine)
{
    static constexpr std::pair<std::u16string_view, CommandSwitch> kSwitches[] = {
        {u"UnregServer", CommandSwitch::UnregServer},
        {u"RegServer", CommandSwitch::RegServer},
        {u"Service", CommandSwitch::Service},
    };
    // A token runs to the end of the line, so a switch matches only when nothing follows it.
    // "/RegServer" gives RegServer, but "-Service -x" matches nothing: its tokens are "Service -x"
    // and "x".
    for (std::size_t at = commandLine.find_first_of(u"-/"); at != std::u16string_view::npos;
         at = commandLine.find_first_of(u"-/", at + 1)) {
        const std::u16string_view token = commandLine.substr(at + 1);
        for (const auto& [name, value] : kSwitches)
            if (EqualsIgnoringCase(token, name))
                return value;
    }
    return CommandSwitch::None;
}

HRESULT CDecoderModule::RegisterServer(bool bService)
{
    HRESULT hr = CoInitialize(nullptr);
    if (FAILED(hr))
        return hr;
    // Every return after CoInitialize goes through finish, so each successful CoInitialize is
    // balanced.
    auto finish = [](HRESULT result) {
        CoUninitialize();
        return result;
    };

    // Removes any installed service first, so a plain RegServer leaves no service behind; the
    // result is ignored.
    Uninstall();
    hr = platform::com::RegisterAppId(AppIdInfo());
    if (FAILED(hr))
        return finish(hr);

    // How the channel server finds the sink of "QV00" packets.
    CRegKey media;
    // Creating a key under HKEY_LOCAL_MACHINE can fail for lack of rights; the Win32 error is
    // returned as an HRESULT.
    if (LONG error = media.Create(HKEY_LOCAL_MACHINE, kMediaQV00Key); error != ERROR_SUCCESS)
        return finish(HRESULT_FROM_WIN32(error));
    const std::u16string sinkClass = platform::base::FormatGuidW(CLSID_PellcoveRec);
    if (LONG error = media.SetStringValue(kMediaSinkValue, sinkClass.c_str()); error != ERROR_SUCCESS)
        return finish(HRESULT_FROM_WIN32(error));
    media.Close();

    CRegKey appId;
    if (LONG error = appId.Open(HKEY_CLASSES_ROOT, AppIdKey().c_str(), KEY_WRITE); error != ERROR_SUCCESS)
        return finish(HRESULT_FROM_WIN32(error));
    // Main reads LocalService to choose service mode, so removing it makes RegServer mean a local
    // server.
    appId.DeleteValue(u"LocalService");
    if (bService) {
        appId.SetStringValue(u"LocalService", kServiceName);
        appId.SetStringValue(u"ServiceParameters", u"-Service");
        // The results of these writes and of Install are not checked; Install shows its own
        // failures.
        Install();
    }
    appId.Close();

    return finish(RegisterClassesAndTypeLibrary(true));
}

HRESULT CDecoderModule::UnregisterServer()
{
    // Even a COM failure answers S_OK.
    if (FAILED(CoInitialize(nullptr)))
        return S_OK;
    CRegKey media;
    // A missing media key is skipped.
    if (media.Open(HKEY_LOCAL_MACHINE, kMediaQV00Key, KEY_WRITE) == ERROR_SUCCESS)
        media.DeleteValue(kMediaSinkValue);
    platform::com::UnregisterAppId(AppIdInfo());
    Uninstall();
    RegisterClassesAndTypeLibrary(false);
    CoUninitialize();
    return S_OK;
}

bool CDecoderModule::IsInstalled() const
{
    // SC_MANAGER_ALL_ACCESS needs administrator rights; without them this answers false, and
    // Install then fails with a message.
    ScopedServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    if (!manager)
        return false;
    ScopedServiceHandle service(OpenServiceW(manager.get(), kServiceName, SERVICE_QUERY_CONFIG));
    return service != nullptr;
}

bool CDecoderModule::Install()
{
    if (IsInstalled())
        return true;
    ScopedServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    if (!manager) {
        ShowMessage(kManagerNotOpened);
        return false;
    }
    // Quoted, so that a folder with a blank in its name is not read as arguments.
    const std::u16string path =
        u"\"" + platform::base::Utf8ToUtf16(platform::com::CurrentProgramPath().string()) + u"\"";
    // Demand start, dependent on RPCSS; the dependency list ends with two NULs, the explicit one
    // and the literal's own.
    ScopedServiceHandle service(CreateServiceW(manager.get(), kServiceName, kServiceName, SERVICE_ALL_ACCESS,
                                               SERVICE_WIN32_OWN_PROCESS | SERVICE_INTERACTIVE_PROCESS,
                                               SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, path.c_str(), nullptr,
                                               nullptr, u"RPCSS\0", nullptr, nullptr));
    if (!service) {
        ShowMessage(kServiceNotCreated);
        return false;
    }
    return true;
}

bool CDecoderModule::Uninstall()
{
    if (!IsInstalled())
        return true;
    ScopedServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    if (!manager) {
        ShowMessage(kManagerNotOpened);
        return false;
    }
    ScopedServiceHandle service(OpenServiceW(manager.get(), kServiceName, SERVICE_STOP | DELETE));
    if (!service) {
        ShowMessage(kServiceNotOpened);
        return false;
    }
    SERVICE_STATUS status{};
    // The stop result is ignored. DeleteService only marks the service for deletion, and a running
    // service is removed once it stops and its handles close.
    ControlService(service.get(), SERVICE_CONTROL_STOP, &status);
    if (DeleteService(service.get()))
        return true;
    ShowMessage(kServiceNotDeleted);
    return false;
}

} // namespace decoder
