// Class objects, activation of in-process and local servers, and the
// active-object table.

#include "platform/com/runtime.h"

#include "platform/base/debug.h"
#include "platform/base/root.h"
#include "platform/base/text.h"
#include "platform/registry/registry.h"
#include "platform/service/process.h"
#include "platform/service/service.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

namespace platform::com::detail {

namespace {

// Signal 0 only checks that the process exists, and EPERM means it exists but belongs to another
// user. The pid > 0 test matters because kill with 0 or a negative pid addresses a process group,
// not one process.
bool ProcessLives(int pid) { return pid > 0 && (kill(pid, 0) == 0 || errno == EPERM); }

// Creates the folder under ComRunFolder() on every call and ignores any error, so a folder that
// cannot be made only shows up later as a failed open or read of a file in it.
std::string Folder(const char* name)
{
    std::filesystem::path folder = std::filesystem::path(ComRunFolder()) / name;
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    return folder.string();
}

void WritePublishedEntry(const std::string& path, const std::string& endpoint)
{
    // The entry is written to a temporary file named with this pid and then renamed over the path.
    // A reader therefore sees the old entry or the whole new one, and two processes publishing at
    // once never share a temporary file.
    std::string temporary = path + ".tmp" + std::to_string(getpid());
    {
        std::ofstream stream(temporary, std::ios::trunc);
        // Two whitespace-separated tokens: the endpoint, then the pid. ReadPublishedEntry and
        // RemovePublishedEntry read them with >>, so an endpoint that holds whitespace would not
        // read back.
        stream << endpoint << "\n" << getpid() << "\n";
        if (!stream)
            return;
    }
    std::error_code error;
    std::filesystem::rename(temporary, path, error);
}

// Removes a published entry if it is this process's.
void RemovePublishedEntry(const std::string& path, const std::string& endpoint)
{
    std::string published;
    int pid = 0;
    std::ifstream stream(path);
    // If the entry belongs to another server or another endpoint, the file is left alone. A client
    // or a newer server that has already replaced the file keeps its entry.
    if (stream >> published >> pid && published == endpoint && pid == getpid()) {
        std::error_code error;
        std::filesystem::remove(path, error);
    }
}

// Returns the string value, or the default value when value is null. It returns empty when the key
// or value is missing, is not REG_SZ or REG_EXPAND_SZ, has zero size, or the second read fails,
// and callers treat empty as absent. REG_EXPAND_SZ text comes back unexpanded.
std::u16string RegistryString(HKEY root, const std::u16string& key, const char16_t* value)
{
    HKEY handle = nullptr;
    if (RegOpenKeyExW(root, key.c_str(), 0, KEY_QUERY_VALUE, &handle) != ERROR_SUCCESS)
        return {};
    DWORD type = 0;
    DWORD size = 0;
    std::u16string text;
    if (RegQueryValueExW(handle, value, nullptr, &type, nullptr, &size) == ERROR_SUCCESS &&
        (type == REG_SZ || type == REG_EXPAND_SZ) && size > 0) {
        // size is in bytes. Half of it plus one char16_t leaves room for a terminator the stored
        // value may lack; for example, 10 bytes give 6 units.
        text.resize(size / 2 + 1);
        if (RegQueryValueExW(handle, value, nullptr, &type, reinterpret_cast<BYTE*>(text.data()), &size) != ERROR_SUCCESS)
            text.clear();
        // Cuts the string at its first NUL, dropping the stored terminator and the extra unit
        // added above.
        text.resize(platform::base::WideLength(text.c_str()));
    }
    RegCloseKey(handle);
    return text;
}

// Separates "no key" from "key without a usable default value", which InprocClassObject reports
// with different results.
bool RegistryKeyExists(HKEY root, const std::u16string& key)
{
    HKEY handle = nullptr;
    if (RegOpenKeyExW(root, key.c_str(), 0, KEY_QUERY_VALUE, &handle) != ERROR_SUCCESS)
        return false;
    RegCloseKey(handle);
    return true;
}

std::u16string ClassKey(REFCLSID clsid) { return u"CLSID\\" + platform::base::FormatGuidW(clsid); }

// Holds a lock file for the start of one class's server, so that clients
// activating at once start it once.
class StartLock {
public:
    // Polls a non-blocking exclusive flock every 10 ms until the deadline. If the file cannot be
    // opened or the deadline passes, the object ends with Held() false and no descriptor.
    StartLock(const std::string& path, std::chrono::steady_clock::time_point deadline)
    {
        // O_CLOEXEC keeps the server started while the lock is held from inheriting this
        // descriptor. Because flock locks belong to the open file description, an inherited copy
        // would keep the lock after this object closes its own.
        m_fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (m_fd < 0)
            return;
        while (::flock(m_fd, LOCK_EX | LOCK_NB) != 0) {
            if (std::chrono::steady_clock::now() >= deadline) {
                ::close(m_fd);
                m_fd = -1;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        m_held = true;
    }
    ~StartLock()
    {
        // Closing the descriptor releases the flock. The lock file itself stays on disk for later
        // starts.
        if (m_fd >= 0)
            ::close(m_fd);
    }
    StartLock(const StartLock&) = delete;
    StartLock& operator=(const StartLock&) = delete;
    bool Held() const { return m_held; }

private:
    int m_fd = -1;
    bool m_held = false;
};

// Calls method of a peer's runtime object with a CLSID and IID and reads the
// object reference it answers.
HRESULT CallRuntimeObject(Runtime& runtime, const std::string& endpoint, std::uint16_t method, REFCLSID clsid,
                          REFIID riid, void** ppv)
{
    *ppv = nullptr;
    std::shared_ptr<Connection> connection;
    HRESULT hr = runtime.ConnectTo(endpoint, connection);
    if (FAILED(hr))
        return hr;
    Apartment* apartment = CurrentApartment();
    // A call made while this apartment is serving incoming calls reuses the causality of the
    // newest one it serves; otherwise a fresh causality is taken.
    std::uint64_t causality = apartment && !apartment->servingCausalities.empty()
                                  ? apartment->servingCausalities.back()
                                  : runtime.NewCausality();
    WireWriter request;
    BeginFrame(request, FrameKind::Call, runtime.NewCallId(), causality);
    // The request body addresses the runtime object with a null IID, then carries the method
    // number, the class and the asked interface. ServeRuntimeCall reads the class and interface in
    // that order and needs nothing after them.
    request.Write(kRuntimeObject);
    request.Guid(IID_NULL);
    request.Write(method);
    request.Guid(clsid);
    request.Guid(riid);
    EndFrame(request.Buffer());
    std::vector<std::uint8_t> reply;
    HRESULT result = S_OK;
    hr = runtime.Call(connection, request.Buffer(), reply, result);
    if (FAILED(hr))
        return hr;
    MarshalContext context(connection);
    WireReader reader(reply.data(), reply.size());
    void* object = nullptr;
    // The reference is read before the result is checked, and the reply must end right after it.
    // Any object read on a malformed or failed reply is released, so only a success hands out a
    // reference.
    if (!runtime.ReadReference(connection, reader, riid, &object) || !reader.AtEnd()) {
        if (object)
            static_cast<IUnknown*>(object)->Release();
        return RPC_E_INVALID_DATA;
    }
    if (FAILED(result)) {
        if (object)
            static_cast<IUnknown*>(object)->Release();
        return result;
    }
    // A successful result with no reference is reported as E_NOINTERFACE rather than as S_OK with
    // a null pointer.
    if (!object)
        return E_NOINTERFACE;
    *ppv = object;
    return S_OK;
}

// Results that mean "no running server serves this class": start one.
bool MeansNotRunning(HRESULT hr)
{
    // Every one of these results leads LocalServerClassObject to start a server, and leads
    // GetActiveObject to report MK_E_UNAVAILABLE. Any other failure is passed back unchanged.
    return hr == CLASS_E_CLASSNOTAVAILABLE || hr == RPC_S_SERVER_UNAVAILABLE || hr == RPC_E_DISCONNECTED ||
           hr == CO_E_OBJNOTCONNECTED || hr == RPC_E_SERVER_DIED_DNE || hr == CO_E_SERVER_STOPPING;
}

HRESULT ClassObjectOfRunningServer(Runtime& runtime, REFCLSID clsid, REFIID riid, void** ppv)
{
    std::string endpoint;
    int pid = 0;
    // A missing, malformed or stale entry (its pid dead) reads as CLASS_E_CLASSNOTAVAILABLE, which
    // MeansNotRunning counts as "start one".
    if (!ReadPublishedEntry(ClassFilePath(clsid), endpoint, pid))
        return CLASS_E_CLASSNOTAVAILABLE;
    return CallRuntimeObject(runtime, endpoint, kRuntimeGetClassObject, clsid, riid, ppv);
}

std::mutex g_librariesMutex;
// Loaded server libraries keyed by the exact registry path string, guarded by g_librariesMutex.
// Entries are only ever added.
std::vector<std::pair<std::u16string, HMODULE>> g_libraries;

HRESULT InprocClassObject(REFCLSID clsid, REFIID riid, void** ppv)
{
    std::u16string key = ClassKey(clsid) + u"\\InprocServer32";
    if (!RegistryKeyExists(HKEY_CLASSES_ROOT, key))
        return REGDB_E_CLASSNOTREG;
    std::u16string path = RegistryString(HKEY_CLASSES_ROOT, key, nullptr);
    // The key exists but has no usable path. This result differs from REGDB_E_CLASSNOTREG, so
    // CoGetClassObject returns it instead of falling back to a local server.
    if (path.empty())
        return REGDB_E_READREGDB;
    HMODULE module = nullptr;
    {
        // A server library stays loaded: objects made from it may live as
        // long as the process.
        std::lock_guard lock(g_librariesMutex);
        for (auto& [loaded, handle] : g_libraries)
            if (loaded == path)
                module = handle;
        if (!module) {
            module = LoadLibraryW(path.c_str());
            if (!module) {
                OutputDebugStringA(("COM: cannot load the in-process server " + platform::base::Utf16ToUtf8(path) +
                                    "\n").c_str());
                return CO_E_DLLNOTFOUND;
            }
            g_libraries.emplace_back(path, module);
        }
    }
    auto entry = reinterpret_cast<PFN_DllGetClassObject>(GetProcAddress(module, "DllGetClassObject"));
    if (!entry)
        return CO_E_ERRORINDLL;
    // The library's own DllGetClassObject sets ppv and chooses the result.
    return entry(clsid, riid, ppv);
}

HRESULT StartLocalServer(REFCLSID clsid, platform::service::ProgramProcess& process, std::u16string& serviceName)
{
    std::u16string classKey = ClassKey(clsid);
    std::u16string appId = RegistryString(HKEY_CLASSES_ROOT, classKey, u"AppID");
    // A class whose AppID names a LocalService is started as a service with ServiceParameters as
    // its arguments. Only a class without one uses the LocalServer32 command.
    if (!appId.empty()) {
        std::u16string appKey = u"AppID\\" + appId;
        std::u16string service = RegistryString(HKEY_CLASSES_ROOT, appKey, u"LocalService");
        if (!service.empty()) {
            std::u16string parameters = RegistryString(HKEY_CLASSES_ROOT, appKey, u"ServiceParameters");
            std::vector<std::string> words = platform::service::SplitCommandLine(platform::base::Utf16ToUtf8(parameters));
            // wide owns the strings whose c_str() pointers fill arguments. It is not changed
            // afterwards, so those pointers stay valid through StartServiceW.
            std::vector<std::u16string> wide;
            for (const std::string& word : words)
                wide.push_back(platform::base::Utf8ToUtf16(word));
            std::vector<LPCWSTR> arguments;
            for (const std::u16string& word : wide)
                arguments.push_back(word.c_str());
            // Set before any service call, so LocalServerClassObject can poll this service's
            // status even though no program process is started on this path.
            serviceName = service;
            SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
            if (!manager)
                return CO_E_SERVER_EXEC_FAILURE;
            SC_HANDLE handle = OpenServiceW(manager, service.c_str(), SERVICE_START | SERVICE_QUERY_STATUS);
            BOOL started = handle && StartServiceW(handle, static_cast<DWORD>(arguments.size()),
                                                   arguments.empty() ? nullptr : arguments.data());
            // Read at once, before the close calls can overwrite it. When OpenServiceW failed,
            // this is that call's error.
            DWORD error = GetLastError();
            if (handle)
                CloseServiceHandle(handle);
            CloseServiceHandle(manager);
            // A service that is already running counts as a successful start; the caller's poll
            // then finds its class entry.
            if (!started && error != static_cast<DWORD>(ERROR_SERVICE_ALREADY_RUNNING))
                return CO_E_SERVER_EXEC_FAILURE;
            return S_OK;
        }
    }
    std::u16string command = RegistryString(HKEY_CLASSES_ROOT, classKey + u"\\LocalServer32", nullptr);
    if (command.empty())
        return REGDB_E_CLASSNOTREG;
    // Example: a command `/opt/srv/server -q` gives the program /opt/srv/server with arguments -q
    // and -Embedding.
    std::vector<std::string> words = platform::service::SplitCommandLine(platform::base::Utf16ToUtf8(command));
    if (words.empty())
        return REGDB_E_CLASSNOTREG;
    std::string program = words.front();
    std::vector<std::string> arguments(words.begin() + 1, words.end());
    arguments.push_back("-Embedding");
    int error = platform::service::StartProgram(program, arguments, {}, process);
    if (error != 0) {
        OutputDebugStringA(("COM: cannot start " + program + ": " + std::strerror(error) + "\n").c_str());
        return CO_E_SERVER_EXEC_FAILURE;
    }
    return S_OK;
}

bool ServiceStopped(const std::u16string& name)
{
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    if (!manager)
        return true;
    SC_HANDLE handle = OpenServiceW(manager, name.c_str(), SERVICE_QUERY_STATUS);
    SERVICE_STATUS status{};
    // A manager or service that cannot be opened or queried counts as stopped, so the wait in
    // LocalServerClassObject ends instead of polling until the deadline.
    bool stopped = !handle || !QueryServiceStatus(handle, &status) || status.dwCurrentState == SERVICE_STOPPED;
    if (handle)
        CloseServiceHandle(handle);
    CloseServiceHandle(manager);
    return stopped;
}

HRESULT LocalServerClassObject(Runtime& runtime, REFCLSID clsid, REFIID riid, void** ppv)
{
    HRESULT hr = ClassObjectOfRunningServer(runtime, clsid, riid, ppv);
    if (SUCCEEDED(hr) || !MeansNotRunning(hr))
        return hr;
    // One deadline bounds both the wait for the start lock and the wait for the server to
    // register, so the whole activation takes at most activationTimeoutMs.
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(GetCallSettings().activationTimeoutMs);
    // The lock file sits next to the class entry, so only one client at a time starts this class's
    // server. Clients that wait then find the entry that server publishes.
    StartLock lock(ClassFilePath(clsid) + ".lock", deadline);
    if (!lock.Held())
        return CO_E_SERVER_EXEC_FAILURE;
    hr = ClassObjectOfRunningServer(runtime, clsid, riid, ppv);  // started meanwhile by another client?
    if (SUCCEEDED(hr) || !MeansNotRunning(hr))
        return hr;
    platform::service::ProgramProcess process;
    std::u16string serviceName;
    hr = StartLocalServer(clsid, process, serviceName);
    if (FAILED(hr))
        return hr;
    // Wait, bounded, for the server to register the class; a server that
    // ends first, or never registers, is a failed start, never a hang.
    for (int round = 0;; ++round) {
        hr = ClassObjectOfRunningServer(runtime, clsid, riid, ppv);
        if (SUCCEEDED(hr) || !MeansNotRunning(hr))
            return hr;
        if (std::chrono::steady_clock::now() >= deadline)
            break;
        // For a started program, HasExited is given the same 5 ms step (20 ms from round 20 on). A
        // program that has ended before publishing is a failed start.
        if (process.Started() && process.HasExited(round < 20 ? 5 : 20))
            break;
        if (!process.Started()) {
            // A service is only checked after round 10, about eleven 5 ms steps, and the loop
            // sleeps the step itself because there is no process to wait on.
            if (round > 10 && ServiceStopped(serviceName))
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(round < 20 ? 5 : 20));
        }
    }
    return CO_E_SERVER_EXEC_FAILURE;
}

} // namespace

std::string ClassFilePath(const CLSID& clsid) { return Folder("classes") + "/" + platform::base::FormatGuid(clsid); }
std::string ActiveFilePath(const CLSID& clsid) { return Folder("active") + "/" + platform::base::FormatGuid(clsid); }

bool ReadPublishedEntry(const std::string& path, std::string& endpoint, int& pid)
{
    std::ifstream stream(path);
    // A missing file or one that does not parse as an endpoint then a pid returns false and is
    // left in place; only an entry whose process is dead is deleted.
    if (!(stream >> endpoint >> pid))
        return false;
    if (!ProcessLives(pid)) {
        // Left behind by a server that died.
        std::error_code error;
        std::filesystem::remove(path, error);
        return false;
    }
    return true;
}

void Runtime::PublishClass(const ClassRegistration& registration)
{
    // Each class entry names this runtime's endpoint and this pid. Re-publishing a class rewrites
    // the same contents.
    WritePublishedEntry(ClassFilePath(registration.clsid), m_endpoint);
}

void Runtime::UnpublishClass(const CLSID& clsid)
{
    // Every caller has already erased this registration or marked it suspended or used, and holds
    // m_classesMutex. The scan therefore sees only the registrations still able to answer for the
    // class.
    for (const ClassRegistration& registration : m_classes)
        if (registration.clsid == clsid && (registration.context & CLSCTX_LOCAL_SERVER) && !registration.suspended &&
            !registration.used && registration.object)
            return;  // another registration still serves it
    RemovePublishedEntry(ClassFilePath(clsid), m_endpoint);
}

void Runtime::PublishActive(const ActiveObject& active) { WritePublishedEntry(ActiveFilePath(active.clsid), m_endpoint); }

void Runtime::UnpublishActive(const CLSID& clsid) { RemovePublishedEntry(ActiveFilePath(clsid), m_endpoint); }

// The returned cookie comes from m_nextCookie, the counter RegisterActive also uses. A cookie from
// one table is therefore never found in the other, and revoking it there gives E_INVALIDARG.
HRESULT Runtime::RegisterClass(REFCLSID clsid, IUnknown* object, DWORD context, DWORD flags, DWORD& cookie)
{
    Apartment* apartment = CurrentApartment();
    if (!apartment)
        return CO_E_NOTINITIALIZED;
    if (!object)
        return E_INVALIDARG;
    if (context & (CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER)) {
        // Listening is ensured before the entry is published, so a client that reads the entry can
        // connect to the endpoint it names.
        HRESULT hr = EnsureListening();
        if (FAILED(hr))
            return hr;
    }
    // The registration owns this reference; RevokeClass releases it.
    object->AddRef();
    std::lock_guard lock(m_classesMutex);
    ClassRegistration registration;
    registration.cookie = m_nextCookie++;
    registration.clsid = clsid;
    registration.object = object;
    // A remote-server registration is stored as local-server too. For example,
    // CLSCTX_REMOTE_SERVER is stored as REMOTE_SERVER|LOCAL_SERVER and is published.
    registration.context = context & (CLSCTX_REMOTE_SERVER) ? context | CLSCTX_LOCAL_SERVER : context;
    registration.flags = flags;
    registration.apartment = apartment->threadId;
    registration.suspended = (flags & REGCLS_SUSPENDED) != 0;
    m_classes.push_back(registration);
    // A registration made with REGCLS_SUSPENDED is published only when SuspendClasses(false)
    // resumes it.
    if ((registration.context & CLSCTX_LOCAL_SERVER) && !registration.suspended)
        PublishClass(registration);
    cookie = registration.cookie;
    return S_OK;
}

HRESULT Runtime::RevokeClass(DWORD cookie)
{
    IUnknown* released = nullptr;
    {
        std::lock_guard lock(m_classesMutex);
        for (auto it = m_classes.begin(); it != m_classes.end(); ++it) {
            if (it->cookie != cookie)
                continue;
            released = it->object;
            CLSID clsid = it->clsid;
            m_classes.erase(it);
            // Erasing first lets UnpublishClass keep the entry only if another live registration
            // of the class remains.
            UnpublishClass(clsid);
            break;
        }
    }
    if (!released)
        return E_INVALIDARG;
    // The release happens after the lock is dropped, so code run by the object's last Release
    // never runs under m_classesMutex.
    released->Release();
    return S_OK;
}

HRESULT Runtime::SuspendClasses(bool suspend)
{
    std::lock_guard lock(m_classesMutex);
    for (ClassRegistration& registration : m_classes) {
        // A used single-use registration is skipped, so resuming never publishes a class object
        // that has already served its one client.
        if (!(registration.context & CLSCTX_LOCAL_SERVER) || registration.used)
            continue;
        // The flag is set before UnpublishClass so that this registration no longer counts as a
        // server of its class.
        registration.suspended = suspend;
        if (suspend)
            UnpublishClass(registration.clsid);
        else
            PublishClass(registration);
    }
    return S_OK;
}

IUnknown* Runtime::LocalClassObject(REFCLSID clsid, DWORD context)
{
    std::lock_guard lock(m_classesMutex);
    for (const ClassRegistration& registration : m_classes) {
        // The first registration that shares any context bit with the request wins. The returned
        // reference belongs to the caller.
        if (registration.clsid == clsid && (registration.context & context)) {
            registration.object->AddRef();
            return registration.object;
        }
    }
    return nullptr;
}

HRESULT Runtime::RegisterActive(REFCLSID clsid, IUnknown* object, DWORD& cookie)
{
    Apartment* apartment = CurrentApartment();
    if (!apartment)
        return CO_E_NOTINITIALIZED;
    if (!object)
        return E_INVALIDARG;
    // Every active object needs the endpoint, since its entry is always published.
    HRESULT hr = EnsureListening();
    if (FAILED(hr))
        return hr;
    object->AddRef();
    std::lock_guard lock(m_classesMutex);
    ActiveObject active;
    active.cookie = m_nextCookie++;
    active.clsid = clsid;
    active.object = object;
    active.apartment = apartment->threadId;
    m_active.push_back(active);
    PublishActive(active);
    cookie = active.cookie;
    return S_OK;
}

HRESULT Runtime::RevokeActive(DWORD cookie)
{
    IUnknown* released = nullptr;
    {
        std::lock_guard lock(m_classesMutex);
        for (auto it = m_active.begin(); it != m_active.end(); ++it) {
            if (it->cookie != cookie)
                continue;
            released = it->object;
            CLSID clsid = it->clsid;
            m_active.erase(it);
            bool another = false;
            // Unlike class entries, the active entry stays while any other active object of the
            // same class remains registered.
            for (const ActiveObject& other : m_active)
                another = another || other.clsid == clsid;
            if (!another)
                UnpublishActive(clsid);
            break;
        }
    }
    if (!released)
        return E_INVALIDARG;
    released->Release();
    return S_OK;
}

IUnknown* Runtime::LocalActiveObject(REFCLSID clsid)
{
    std::lock_guard lock(m_classesMutex);
    // The search runs newest first, so the latest registration of a class is the one found;
    // ServeRuntimeCall searches the same way.
    for (auto it = m_active.rbegin(); it != m_active.rend(); ++it) {
        if (it->clsid == clsid) {
            it->object->AddRef();
            return it->object;
        }
    }
    return nullptr;
}

void Runtime::ServeRuntimeCall(StubCall& call, std::uint16_t method)
{
    WireReader& request = call.Request();
    CLSID clsid{};
    IID riid{};
    // A malformed request is answered with a zero byte in place of a reference, as every failure
    // reply here is.
    if (!request.Guid(clsid) || !request.Guid(riid) || !request.AtEnd()) {
        call.Reply(RPC_E_INVALID_DATA).Write(std::uint8_t{0});
        return;
    }
    IUnknown* object = nullptr;
    // A missing object is reported as MK_E_UNAVAILABLE for GetActiveObject and as
    // CLASS_E_CLASSNOTAVAILABLE for class objects.
    HRESULT missing = method == kRuntimeGetActiveObject ? MK_E_UNAVAILABLE : CLASS_E_CLASSNOTAVAILABLE;
    {
        std::lock_guard lock(m_classesMutex);
        if (method == kRuntimeGetClassObject) {
            for (ClassRegistration& registration : m_classes) {
                if (registration.clsid != clsid || !(registration.context & CLSCTX_LOCAL_SERVER) ||
                    registration.suspended || registration.used)
                    continue;
                object = registration.object;
                object->AddRef();
                // A registration made without REGCLS_MULTIPLEUSE or REGCLS_MULTI_SEPARATE serves
                // one client. It is then marked used and its entry removed, so the next client's
                // LocalServerClassObject starts a new server.
                if ((registration.flags & (REGCLS_MULTIPLEUSE | REGCLS_MULTI_SEPARATE)) == 0) {
                    // Single use: the next client gets a new server.
                    registration.used = true;
                    UnpublishClass(clsid);
                }
                break;
            }
        } else if (method == kRuntimeGetActiveObject) {
            for (auto it = m_active.rbegin(); it != m_active.rend() && !object; ++it) {
                if (it->clsid == clsid) {
                    object = it->object;
                    object->AddRef();
                }
            }
        }
    }
    if (!object) {
        call.Reply(missing).Write(std::uint8_t{0});
        return;
    }
    void* asked = nullptr;
    // QueryInterface runs outside m_classesMutex; the AddRef taken under the lock keeps the object
    // alive until this point.
    HRESULT result = object->QueryInterface(riid, &asked);
    object->Release();
    WireWriter& reply = call.Reply(result);
    if (FAILED(result) || !asked) {
        reply.Write(std::uint8_t{0});
        return;
    }
    HRESULT hr = WriteReference(call.Context().SharedConnection().get(), reply, static_cast<IUnknown*>(asked), riid);
    static_cast<IUnknown*>(asked)->Release();
    if (FAILED(hr)) {
        // Start the reply again with the failure.
        reply.Buffer().resize(kFrameHeaderBytes);
        call.Reply(hr).Write(std::uint8_t{0});
    }
}

} // namespace platform::com::detail

using platform::com::detail::Runtime;

HRESULT CoRegisterClassObject(REFCLSID rclsid, IUnknown* pUnk, DWORD dwClsContext, DWORD flags, LPDWORD lpdwRegister)
{
    if (!lpdwRegister)
        return E_POINTER;
    *lpdwRegister = 0;
    std::shared_ptr<Runtime> runtime = Runtime::Current();
    if (!runtime)
        return CO_E_NOTINITIALIZED;
    // The cookie is set to 0 first, so a caller sees 0 whenever registration fails.
    return runtime->RegisterClass(rclsid, pUnk, dwClsContext, flags, *lpdwRegister);
}

HRESULT CoRevokeClassObject(DWORD dwRegister)
{
    std::shared_ptr<Runtime> runtime = Runtime::Current();
    return runtime ? runtime->RevokeClass(dwRegister) : CO_E_NOTINITIALIZED;
}

HRESULT CoSuspendClassObjects()
{
    std::shared_ptr<Runtime> runtime = Runtime::Current();
    return runtime ? runtime->SuspendClasses(true) : CO_E_NOTINITIALIZED;
}

HRESULT CoResumeClassObjects()
{
    std::shared_ptr<Runtime> runtime = Runtime::Current();
    return runtime ? runtime->SuspendClasses(false) : CO_E_NOTINITIALIZED;
}

HRESULT CoGetClassObject(REFCLSID rclsid, DWORD dwClsContext, void*, REFIID riid, LPVOID* ppv)
{
    if (!ppv)
        return E_POINTER;
    *ppv = nullptr;
    std::shared_ptr<Runtime> runtime = Runtime::Current();
    if (!runtime || !platform::com::detail::CurrentApartment())
        return CO_E_NOTINITIALIZED;
    // Classes registered by this process come first. If any is found, its QueryInterface result is
    // final and the registry is not read.
    if (dwClsContext & (CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER)) {
        if (IUnknown* local = runtime->LocalClassObject(rclsid, dwClsContext)) {
            HRESULT hr = local->QueryInterface(riid, ppv);
            local->Release();
            return hr;
        }
    }
    HRESULT hr = REGDB_E_CLASSNOTREG;
    if (dwClsContext & CLSCTX_INPROC_SERVER) {
        hr = platform::com::detail::InprocClassObject(rclsid, riid, ppv);
        // Only "not registered" falls through to a local server. For example, a missing
        // InprocServer32 key with CLSCTX_INPROC_SERVER|CLSCTX_LOCAL_SERVER tries a local server,
        // while a library that fails to load returns CO_E_DLLNOTFOUND at once.
        if (hr != REGDB_E_CLASSNOTREG)
            return hr;
    }
    if (dwClsContext & (CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER))
        hr = platform::com::detail::LocalServerClassObject(*runtime, rclsid, riid, ppv);
    // A context with none of the server bits, or with only CLSCTX_INPROC_SERVER and no
    // registration, ends as REGDB_E_CLASSNOTREG.
    return hr;
}

HRESULT CoCreateInstance(REFCLSID rclsid, IUnknown* pUnkOuter, DWORD dwClsContext, REFIID riid, LPVOID* ppv)
{
    if (!ppv)
        return E_POINTER;
    *ppv = nullptr;
    void* raw = nullptr;
    // The class is always fetched as IClassFactory. The factory is released once CreateInstance
    // returns, whatever the result.
    HRESULT hr = CoGetClassObject(rclsid, dwClsContext, nullptr, IID_IClassFactory, &raw);
    if (FAILED(hr))
        return hr;
    auto* factory = static_cast<IClassFactory*>(raw);
    hr = factory->CreateInstance(pUnkOuter, riid, ppv);
    factory->Release();
    return hr;
}

HRESULT CLSIDFromProgID(LPCOLESTR lpszProgID, CLSID* lpclsid)
{
    if (!lpszProgID || !lpclsid)
        return E_INVALIDARG;
    std::u16string progId = lpszProgID;
    // At most two names are tried: the given ProgID, then the one its CurVer names. For example,
    // "Foo.Bar" with no CLSID key but CurVer "Foo.Bar.2" resolves through Foo.Bar.2\CLSID, and a
    // second CurVer hop is not followed.
    for (int depth = 0; depth < 2; ++depth) {
        std::u16string text = platform::com::detail::RegistryString(HKEY_CLASSES_ROOT, progId + u"\\CLSID", nullptr);
        if (!text.empty())
            return CLSIDFromString(text.c_str(), lpclsid);
        // A version-independent ProgID names the current one.
        progId = platform::com::detail::RegistryString(HKEY_CLASSES_ROOT, progId + u"\\CurVer", nullptr);
        if (progId.empty())
            break;
    }
    return CO_E_CLASSSTRING;
}

HRESULT RegisterActiveObject(IUnknown* punk, REFCLSID rclsid, DWORD, DWORD* pdwRegister)
{
    if (!pdwRegister)
        return E_POINTER;
    *pdwRegister = 0;
    std::shared_ptr<Runtime> runtime = Runtime::Current();
    if (!runtime)
        return CO_E_NOTINITIALIZED;
    return runtime->RegisterActive(rclsid, punk, *pdwRegister);
}

HRESULT RevokeActiveObject(DWORD dwRegister, void*)
{
    std::shared_ptr<Runtime> runtime = Runtime::Current();
    return runtime ? runtime->RevokeActive(dwRegister) : CO_E_NOTINITIALIZED;
}

HRESULT GetActiveObject(REFCLSID rclsid, void*, IUnknown** ppunk)
{
    if (!ppunk)
        return E_POINTER;
    *ppunk = nullptr;
    std::shared_ptr<Runtime> runtime = Runtime::Current();
    if (!runtime || !platform::com::detail::CurrentApartment())
        return CO_E_NOTINITIALIZED;
    // An active object registered in this process is returned directly, already AddRef'd by
    // LocalActiveObject.
    if (IUnknown* local = runtime->LocalActiveObject(rclsid)) {
        *ppunk = local;
        return S_OK;
    }
    std::string endpoint;
    int pid = 0;
    if (!platform::com::detail::ReadPublishedEntry(platform::com::detail::ActiveFilePath(rclsid), endpoint, pid))
        return MK_E_UNAVAILABLE;
    void* object = nullptr;
    // A remote active object is always asked for IUnknown, and any "not running" failure, a stale
    // entry included, becomes MK_E_UNAVAILABLE.
    HRESULT hr = platform::com::detail::CallRuntimeObject(*runtime, endpoint, platform::com::detail::kRuntimeGetActiveObject,
                                                          rclsid, IID_IUnknown, &object);
    if (FAILED(hr))
        return platform::com::detail::MeansNotRunning(hr) ? MK_E_UNAVAILABLE : hr;
    *ppunk = static_cast<IUnknown*>(object);
    return S_OK;
}
