// The Service Control Manager's side: the service database in the registry,
// starting, controlling and querying services.

#include "platform/service/internal.h"
#include "platform/service/process.h"

#include "platform/base/root.h"
#include "platform/base/text.h"
#include "platform/registry/registry.h"

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace platform::service {

namespace {

// Each service is a subkey of this key under HKEY_LOCAL_MACHINE, named as installed.
constexpr char16_t kServicesKey[] = u"System\\CurrentControlSet\\Services";

// How long StartService waits for the dispatcher's status file and ControlService waits for an
// answer: 30 seconds unless SetServiceWaitMilliseconds changes it.
std::atomic<DWORD> g_waitMilliseconds{30000};

// What an SC_HANDLE stands for: the manager, or one service by name. No registry key is held open,
// so a service deleted after OpenService is noticed only when a call reaches the registry.
struct HandleEntry {
    bool isManager = false;
    std::string name;  // UTF-8, as installed
};

// Guards g_handles and g_nextHandle for every thread that opens or closes handles.
std::mutex g_handlesMutex;
std::map<std::uintptr_t, HandleEntry> g_handles;
std::uintptr_t g_nextHandle = 1;

SC_HANDLE NewHandle(HandleEntry entry)
{
    std::lock_guard lock(g_handlesMutex);
    std::uintptr_t id = g_nextHandle++;
    g_handles[id] = std::move(entry);
    // For example, id 3 becomes handle 48; FindHandle and CloseServiceHandle divide by 16 to get
    // the id back.
    return reinterpret_cast<SC_HANDLE>(id * 16);
}

bool FindHandle(SC_HANDLE handle, HandleEntry& entry)
{
    std::lock_guard lock(g_handlesMutex);
    auto found = g_handles.find(reinterpret_cast<std::uintptr_t>(handle) / 16);
    if (!handle || found == g_handles.end())
        return false;
    // The entry is copied out, so it stays usable after the lock is released or the handle is
    // closed.
    entry = found->second;
    return true;
}

// A handle from OpenService or CreateService; ERROR_INVALID_HANDLE otherwise.
bool FindServiceHandle(SC_HANDLE handle, HandleEntry& entry)
{
    // Manager handles and unknown handles are both refused here.
    if (FindHandle(handle, entry) && !entry.isManager)
        return true;
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
}

std::u16string ServiceKey(const std::string& name)
{
    return std::u16string(kServicesKey) + u"\\" + platform::base::Utf8ToUtf16(name);
}

// EPERM means the process exists but belongs to another user, so it counts as alive.
bool ProcessLives(int pid) { return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM); }

void SetDword(HKEY key, const char16_t* name, DWORD value)
{
    RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
}

// The stored size includes the terminating null; for example, u"ab" is stored as 6 bytes.
void SetString(HKEY key, const char16_t* name, DWORD type, const std::u16string& value)
{
    RegSetValueExW(key, name, 0, type, reinterpret_cast<const BYTE*>(value.c_str()),
                   static_cast<DWORD>((value.size() + 1) * sizeof(char16_t)));
}

// The first call learns the size, and the buffer gets one spare character so data without a
// terminator still ends in a null. The result is cut at the first null; a missing or empty value
// gives an empty string.
std::u16string QueryString(HKEY key, const char16_t* name)
{
    DWORD type = 0;
    DWORD size = 0;
    if (RegQueryValueExW(key, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS || size == 0)
        return {};
    std::u16string text(size / 2 + 1, u'\0');
    if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(text.data()), &size) != ERROR_SUCCESS)
        return {};
    text.resize(platform::base::WideLength(text.c_str()));
    return text;
}

// A missing value, or one of another type, yields fallback.
DWORD QueryDword(HKEY key, const char16_t* name, DWORD fallback)
{
    DWORD value = 0;
    DWORD size = sizeof value;
    DWORD type = 0;
    if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size) != ERROR_SUCCESS ||
        type != REG_DWORD)
        return fallback;
    return value;
}

std::string Narrow(LPCSTR text) { return text ? platform::base::Cp932ToUtf8(text) : std::string(); }
std::u16string WideFromAnsi(LPCSTR text) { return text ? platform::base::Cp932ToUtf16(text) : std::u16string(); }

// Walks a CP932 list ended by an empty string, converting each entry and keeping one null after
// each. The final extra null is added by CreateServiceInternal, and an empty list gives an empty
// string.
std::u16string MultiStringFromAnsi(LPCSTR list)
{
    std::u16string result;
    if (!list)
        return result;
    while (*list) {
        result += platform::base::Cp932ToUtf16(list);
        result += u'\0';
        list += std::strlen(list) + 1;
    }
    return result;
}

// Walks a UTF-16 list the same way, copying each string without conversion.
std::u16string MultiStringFromWide(LPCWSTR list)
{
    std::u16string result;
    if (!list)
        return result;
    while (*list) {
        std::size_t length = platform::base::WideLength(list);
        result.append(list, length);
        result += u'\0';
        list += length + 1;
    }
    return result;
}

SC_HANDLE CreateServiceInternal(SC_HANDLE hSCManager, const std::u16string& name, const std::u16string& display,
                                DWORD type, DWORD start, DWORD errorControl, const std::u16string& binary,
                                const std::u16string& group, const std::u16string& dependencies,
                                const std::u16string& account)
{
    HandleEntry manager;
    if (!FindHandle(hSCManager, manager) || !manager.isManager) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    // An empty name, an empty binary path, or a name containing a backslash or a slash is refused
    // before the registry is touched.
    if (name.empty() || binary.empty() || name.find(u'\\') != std::u16string::npos ||
        name.find(u'/') != std::u16string::npos) {
        SetLastError(ERROR_INVALID_NAME);
        return nullptr;
    }
    std::string utf8Name = platform::base::Utf16ToUtf8(name);
    HKEY key = nullptr;
    DWORD disposition = 0;
    LONG result = RegCreateKeyExW(HKEY_LOCAL_MACHINE, ServiceKey(utf8Name).c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                                  nullptr, &key, &disposition);
    if (result != ERROR_SUCCESS) {
        SetLastError(static_cast<DWORD>(result));
        return nullptr;
    }
    // An existing key means the service already exists: the handle is closed and nothing is
    // overwritten.
    if (disposition == REG_OPENED_EXISTING_KEY) {
        RegCloseKey(key);
        SetLastError(ERROR_SERVICE_EXISTS);
        return nullptr;
    }
    SetDword(key, u"Type", type);
    SetDword(key, u"Start", start);
    SetDword(key, u"ErrorControl", errorControl);
    SetString(key, u"ImagePath", REG_EXPAND_SZ, binary);
    // An empty display name falls back to the service name, and an empty account to LocalSystem;
    // Group and DependOnService are written only when given.
    SetString(key, u"DisplayName", REG_SZ, display.empty() ? name : display);
    SetString(key, u"ObjectName", REG_SZ, account.empty() ? u"LocalSystem" : account);
    if (!group.empty())
        SetString(key, u"Group", REG_SZ, group);
    if (!dependencies.empty()) {
        // Adds the list's final null; for example, dependencies a and b arrive as a\0b\0 and are
        // stored as a\0b\0\0, which is 10 bytes.
        std::u16string list = dependencies + u'\0';
        RegSetValueExW(key, u"DependOnService", 0, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(list.data()),
                       static_cast<DWORD>(list.size() * sizeof(char16_t)));
    }
    RegCloseKey(key);
    // The handle keeps the UTF-8 name the key was created under, and every other call rebuilds the
    // key path from it.
    return NewHandle({false, utf8Name});
}

SC_HANDLE OpenServiceInternal(SC_HANDLE hSCManager, const std::string& name)
{
    HandleEntry manager;
    if (!FindHandle(hSCManager, manager) || !manager.isManager) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    HKEY key = nullptr;
    // The key is opened only to check that the service exists, then closed at once.
    if (name.empty() || RegOpenKeyExW(HKEY_LOCAL_MACHINE, ServiceKey(name).c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) {
        SetLastError(ERROR_SERVICE_DOES_NOT_EXIST);
        return nullptr;
    }
    RegCloseKey(key);
    return NewHandle({false, name});
}

// A service runs when a status file exists whose state is not stopped; ReadStatusFile already
// turns a dead process into stopped.
bool ServiceRuns(const std::string& name)
{
    int pid = 0;
    SERVICE_STATUS status{};
    return detail::ReadStatusFile(name, pid, status) && status.dwCurrentState != SERVICE_STOPPED;
}

BOOL StartServiceInternal(SC_HANDLE hService, const std::vector<std::string>& arguments)
{
    HandleEntry service;
    if (!FindServiceHandle(hService, service))
        return FALSE;
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, ServiceKey(service.name).c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) {
        SetLastError(ERROR_SERVICE_DOES_NOT_EXIST);
        return FALSE;
    }
    std::u16string imagePath = QueryString(key, u"ImagePath");
    // A missing Start value is taken as demand start, so only an explicit SERVICE_DISABLED blocks
    // starting.
    DWORD start = QueryDword(key, u"Start", SERVICE_DEMAND_START);
    RegCloseKey(key);
    if (start == SERVICE_DISABLED) {
        SetLastError(ERROR_SERVICE_DISABLED);
        return FALSE;
    }
    // A running service is refused before anything on disk changes.
    if (ServiceRuns(service.name)) {
        SetLastError(ERROR_SERVICE_ALREADY_RUNNING);
        return FALSE;
    }
    // The words after the program go on its command line; the StartService arguments travel
    // separately, through the start file, to the service main.
    std::vector<std::string> command = SplitCommandLine(platform::base::Utf16ToUtf8(imagePath));
    if (command.empty()) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return FALSE;
    }
    // A one-time token: only the program started here may claim the service.
    std::random_device random;
    char token[32];
    // Two 32-bit random values printed as 16 hex digits, which fits the 32-byte buffer.
    std::snprintf(token, sizeof token, "%08x%08x", random(), random());
    std::string startFile = detail::ServiceFile(service.name, "start");
    {
        std::ofstream stream(startFile, std::ios::trunc);
        // This is the layout ClaimStart reads: the token on the first line, then one argument per
        // line.
        stream << token << "\n";
        for (const std::string& argument : arguments)
            stream << argument << "\n";
        if (!stream) {
            SetLastError(ERROR_CANTWRITE);
            return FALSE;
        }
    }
    std::error_code ignored;
    // A status left by an earlier run is removed first, and the loop below also requires the new
    // program's pid.
    std::filesystem::remove(detail::ServiceFile(service.name, "status"), ignored);
    ProgramProcess process;
    std::vector<std::string> programArguments(command.begin() + 1, command.end());
    // The program gets name:token in the start variable; the dispatcher's ClaimStart checks it
    // against the start file and removes it from the environment.
    int error = StartProgram(command.front(), programArguments,
                             {std::string(detail::kStartVariable) + "=" + service.name + ":" + token}, process);
    if (error != 0) {
        std::filesystem::remove(startFile, ignored);
        // Any start error other than ENOENT is reported as access denied.
        SetLastError(error == ENOENT ? ERROR_FILE_NOT_FOUND : ERROR_ACCESS_DENIED);
        return FALSE;
    }
    // The dispatcher reports the start by writing the status file.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(detail::WaitMilliseconds());
    for (;;) {
        int pid = 0;
        SERVICE_STATUS status{};
        // Succeeds as soon as the started process's dispatcher has written its status, even though
        // the service main may still be starting.
        if (detail::ReadStatusFile(service.name, pid, status) && pid == process.Pid())
            return TRUE;
        // Each round waits up to 5 ms for the process to end, which also paces the loop; a program
        // that exits before its dispatcher writes the status fails the start.
        if (process.HasExited(5)) {
            std::filesystem::remove(startFile, ignored);
            SetLastError(ERROR_PROCESS_ABORTED);
            return FALSE;
        }
        // With the default 30000 ms, a program that runs but never starts its dispatcher fails the
        // start after about 30 seconds, and the program is left running.
        if (std::chrono::steady_clock::now() >= deadline) {
            std::filesystem::remove(startFile, ignored);
            SetLastError(ERROR_SERVICE_REQUEST_TIMEOUT);
            return FALSE;
        }
    }
}

} // namespace

// Applies to every later StartService and ControlService wait in this process.
void SetServiceWaitMilliseconds(DWORD milliseconds) { g_waitMilliseconds = milliseconds; }

namespace detail {

DWORD WaitMilliseconds() { return g_waitMilliseconds.load(); }

std::string ServiceFile(const std::string& utf8Name, const char* suffix)
{
    // Each call makes sure the folder exists; a creation error is ignored here and shows up when
    // the file is used.
    std::filesystem::path folder = platform::base::RunFolder() / "services";
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    std::string file;
    // Letters, digits, '_' and '-' are kept, with letters lowered, and every other byte becomes
    // %XX. For example, My Svc gives my%20svc, so names differing only in case share their files.
    for (unsigned char c : utf8Name) {
        if (std::isalnum(c) || c == '_' || c == '-') {
            file += static_cast<char>(std::tolower(c));
        } else {
            char escaped[4];
            std::snprintf(escaped, sizeof escaped, "%%%02X", c);
            file += escaped;
        }
    }
    return (folder / (file + "." + suffix)).string();
}

bool WriteStatusFile(const std::string& utf8Name, int pid, const SERVICE_STATUS& status)
{
    std::string path = ServiceFile(utf8Name, "status");
    // The status is written to a temporary file named with this pid, then renamed over the status
    // file, so a reader sees either the old line or the new one whole.
    std::string temporary = path + ".tmp" + std::to_string(getpid());
    {
        std::ofstream stream(temporary, std::ios::trunc);
        // One line of eight numbers: the pid, then the SERVICE_STATUS fields in declaration order,
        // which ReadStatusFile reads back in the same order.
        stream << pid << " " << status.dwServiceType << " " << status.dwCurrentState << " "
               << status.dwControlsAccepted << " " << status.dwWin32ExitCode << " "
               << status.dwServiceSpecificExitCode << " " << status.dwCheckPoint << " " << status.dwWaitHint << "\n";
        // On a write error the rename is skipped, so the previous status stays in place.
        if (!stream)
            return false;
    }
    std::error_code error;
    std::filesystem::rename(temporary, path, error);
    return !error;
}

bool ReadStatusFile(const std::string& utf8Name, int& pid, SERVICE_STATUS& status)
{
    std::ifstream stream(ServiceFile(utf8Name, "status"));
    // A missing or malformed file returns false, and status may then hold partly read fields.
    if (!(stream >> pid >> status.dwServiceType >> status.dwCurrentState >> status.dwControlsAccepted >>
          status.dwWin32ExitCode >> status.dwServiceSpecificExitCode >> status.dwCheckPoint >> status.dwWaitHint))
        return false;
    // A status whose process has gone reads as stopped whatever it last reported, so a service
    // that died without reporting does not look running.
    if (!ProcessLives(pid))
        status.dwCurrentState = SERVICE_STOPPED;
    return true;
}

} // namespace detail

} // namespace platform::service

using namespace platform::service;

// The machine, database and access arguments are ignored; each call makes a new manager handle.
SC_HANDLE OpenSCManagerA(LPCSTR, LPCSTR, DWORD) { return NewHandle({true, {}}); }
SC_HANDLE OpenSCManagerW(LPCWSTR, LPCWSTR, DWORD) { return NewHandle({true, {}}); }

SC_HANDLE CreateServiceA(SC_HANDLE hSCManager, LPCSTR lpServiceName, LPCSTR lpDisplayName, DWORD, DWORD dwServiceType,
                         DWORD dwStartType, DWORD dwErrorControl, LPCSTR lpBinaryPathName, LPCSTR lpLoadOrderGroup,
                         LPDWORD, LPCSTR lpDependencies, LPCSTR lpServiceStartName, LPCSTR)
{
    // All text reaches CreateServiceInternal as UTF-16; the access, tag id and password arguments
    // are ignored.
    return CreateServiceInternal(hSCManager, WideFromAnsi(lpServiceName), WideFromAnsi(lpDisplayName), dwServiceType,
                                 dwStartType, dwErrorControl, WideFromAnsi(lpBinaryPathName),
                                 WideFromAnsi(lpLoadOrderGroup), MultiStringFromAnsi(lpDependencies),
                                 WideFromAnsi(lpServiceStartName));
}

SC_HANDLE CreateServiceW(SC_HANDLE hSCManager, LPCWSTR lpServiceName, LPCWSTR lpDisplayName, DWORD,
                         DWORD dwServiceType, DWORD dwStartType, DWORD dwErrorControl, LPCWSTR lpBinaryPathName,
                         LPCWSTR lpLoadOrderGroup, LPDWORD, LPCWSTR lpDependencies, LPCWSTR lpServiceStartName, LPCWSTR)
{
    auto text = [](LPCWSTR value) { return value ? std::u16string(value) : std::u16string(); };
    return CreateServiceInternal(hSCManager, text(lpServiceName), text(lpDisplayName), dwServiceType, dwStartType,
                                 dwErrorControl, text(lpBinaryPathName), text(lpLoadOrderGroup),
                                 MultiStringFromWide(lpDependencies), text(lpServiceStartName));
}

SC_HANDLE OpenServiceA(SC_HANDLE hSCManager, LPCSTR lpServiceName, DWORD)
{
    return OpenServiceInternal(hSCManager, Narrow(lpServiceName));
}

SC_HANDLE OpenServiceW(SC_HANDLE hSCManager, LPCWSTR lpServiceName, DWORD)
{
    // A null name becomes empty, which OpenServiceInternal refuses as a service that does not
    // exist.
    return OpenServiceInternal(hSCManager, lpServiceName ? platform::base::Utf16ToUtf8(lpServiceName) : std::string());
}

BOOL DeleteService(SC_HANDLE hService)
{
    HandleEntry service;
    if (!FindServiceHandle(hService, service))
        return FALSE;
    // Deletes the whole key tree at once; a running service is not stopped, and handles to it stay
    // open.
    LONG result = RegDeleteTreeW(HKEY_LOCAL_MACHINE, ServiceKey(service.name).c_str());
    if (result != ERROR_SUCCESS) {
        SetLastError(result == ERROR_FILE_NOT_FOUND ? ERROR_SERVICE_DOES_NOT_EXIST : static_cast<DWORD>(result));
        return FALSE;
    }
    return TRUE;
}

BOOL CloseServiceHandle(SC_HANDLE hSCObject)
{
    std::lock_guard lock(g_handlesMutex);
    // Closes manager and service handles alike; closing the same handle twice fails the second
    // time.
    if (!hSCObject || g_handles.erase(reinterpret_cast<std::uintptr_t>(hSCObject) / 16) == 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return TRUE;
}

BOOL StartServiceA(SC_HANDLE hService, DWORD dwNumServiceArgs, LPCSTR* lpServiceArgVectors)
{
    std::vector<std::string> arguments;
    // A null array passes no arguments, and a null entry becomes an empty string.
    for (DWORD i = 0; lpServiceArgVectors && i < dwNumServiceArgs; ++i)
        arguments.push_back(Narrow(lpServiceArgVectors[i]));
    return StartServiceInternal(hService, arguments);
}

BOOL StartServiceW(SC_HANDLE hService, DWORD dwNumServiceArgs, LPCWSTR* lpServiceArgVectors)
{
    std::vector<std::string> arguments;
    for (DWORD i = 0; lpServiceArgVectors && i < dwNumServiceArgs; ++i)
        arguments.push_back(platform::base::Utf16ToUtf8(lpServiceArgVectors[i] ? lpServiceArgVectors[i] : u""));
    return StartServiceInternal(hService, arguments);
}

BOOL ControlService(SC_HANDLE hService, DWORD dwControl, LPSERVICE_STATUS lpServiceStatus)
{
    HandleEntry service;
    if (!FindServiceHandle(hService, service))
        return FALSE;
    if (!lpServiceStatus) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    int pid = 0;
    // The status file is read first, so a stopped service fails fast; its contents fill the
    // caller's struct until the answer replaces them.
    if (!platform::service::detail::ReadStatusFile(service.name, pid, *lpServiceStatus) ||
        lpServiceStatus->dwCurrentState == SERVICE_STOPPED) {
        SetLastError(ERROR_SERVICE_NOT_ACTIVE);
        return FALSE;
    }
    std::string path = platform::service::detail::ServiceFile(service.name, "sock");
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) {
        SetLastError(ERROR_SERVICE_NOT_ACTIVE);
        return FALSE;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Any connect failure, such as a dispatcher that could not listen, reads as not active.
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        if (fd >= 0)
            ::close(fd);
        SetLastError(ERROR_SERVICE_NOT_ACTIVE);
        return FALSE;
    }
    // The control goes out as four raw bytes, which ServeControl reads with one recv.
    bool ok = ::send(fd, &dwControl, sizeof dwControl, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof dwControl);
    SERVICE_STATUS answer{};
    std::size_t received = 0;
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::milliseconds(platform::service::detail::WaitMilliseconds());
    // The answer may arrive in pieces. Each poll waits 50 ms, and the loop stops at the deadline
    // or when the dispatcher closes the connection early.
    while (ok && received < sizeof answer) {
        pollfd descriptor{fd, POLLIN, 0};
        if (::poll(&descriptor, 1, 50) <= 0) {
            if (std::chrono::steady_clock::now() >= deadline)
                break;
            continue;
        }
        ssize_t got = ::recv(fd, reinterpret_cast<char*>(&answer) + received, sizeof answer - received, 0);
        if (got <= 0)
            break;
        received += static_cast<std::size_t>(got);
    }
    ::close(fd);
    // A partial answer also counts as a timeout, and the caller's struct keeps what the status
    // file held.
    if (received != sizeof answer) {
        SetLastError(ERROR_SERVICE_REQUEST_TIMEOUT);
        return FALSE;
    }
    *lpServiceStatus = answer;
    return TRUE;
}

BOOL QueryServiceStatus(SC_HANDLE hService, LPSERVICE_STATUS lpServiceStatus)
{
    HandleEntry service;
    if (!FindServiceHandle(hService, service))
        return FALSE;
    if (!lpServiceStatus) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    int pid = 0;
    // Without a status file the service reports stopped rather than failing; the registry is not
    // consulted, so this holds for a deleted service too.
    if (!platform::service::detail::ReadStatusFile(service.name, pid, *lpServiceStatus)) {
        *lpServiceStatus = SERVICE_STATUS{SERVICE_WIN32_OWN_PROCESS, SERVICE_STOPPED, 0, 0, 0, 0, 0};
    }
    return TRUE;
}
