// The service program's side: the dispatcher that runs the service main and
// hands it the controls sent by ControlService.

#include "platform/service/internal.h"

#include "platform/base/text.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace platform::service {

namespace {

// The one service this process runs, while its dispatcher runs.
struct Dispatcher {
    // Guards every field below. ServeControl reads the handler fields from the dispatcher thread,
    // while the service main's thread sets them through RegisterHandler and sets status through
    // SetServiceStatus.
    std::mutex mutex;
    // True from RunDispatcher's setup until the service main returns; RegisterHandler and
    // SetServiceStatus fail while it is false.
    bool active = false;
    std::string name;
    LPHANDLER_FUNCTION handler = nullptr;
    LPHANDLER_FUNCTION_EX handlerEx = nullptr;
    LPVOID context = nullptr;
    // Reset to start-pending by each RunDispatcher call; SetServiceStatus replaces it whole, and
    // ServeControl sends it back after each control.
    SERVICE_STATUS status{SERVICE_WIN32_OWN_PROCESS, SERVICE_START_PENDING, 0, 0, 0, 0, 0};
};

Dispatcher& TheDispatcher()
{
    // A function-local static, built on first use and shared by every function here.
    static Dispatcher dispatcher;
    return dispatcher;
}

// Reads and consumes the start request StartService left for this process.
bool ClaimStart(std::string& name, std::vector<std::string>& arguments)
{
    const char* variable = std::getenv(detail::kStartVariable);
    if (!variable)
        return false;
    std::string value = variable;
    // Children of the service must not take it for their own start.
    ::unsetenv(detail::kStartVariable);
    // The value is name:token, split at the last colon so that a name containing colons still
    // parses; for example svc:a:1f2e gives the name svc:a and the token 1f2e.
    std::size_t colon = value.rfind(':');
    if (colon == std::string::npos)
        return false;
    name = value.substr(0, colon);
    std::string token = value.substr(colon + 1);
    // The start file's first line must equal the token, and each further line is one start
    // argument; a missing file or a mismatch refuses the start.
    std::string path = detail::ServiceFile(name, "start");
    std::ifstream stream(path);
    std::string stored;
    if (!std::getline(stream, stored) || stored != token)
        return false;
    std::string argument;
    while (std::getline(stream, argument))
        arguments.push_back(argument);
    std::error_code error;
    // Removed only after a successful claim, so the token cannot be claimed twice; a failed
    // removal is ignored.
    std::filesystem::remove(path, error);
    return true;
}

int ListenForControls(const std::string& name)
{
    std::string path = detail::ServiceFile(name, "sock");
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // sun_path also needs room for the terminator, so a path exactly its size is refused.
    if (path.size() >= sizeof address.sun_path)
        return -1;
    // Copies the terminator too; the unlink just after clears a socket file left by an earlier
    // run, which would otherwise make bind fail.
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    ::unlink(path.c_str());
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    // chmod 0600 limits connecting to the owner. Any failure closes the socket and returns -1,
    // which RunDispatcher treats as running without controls.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::chmod(path.c_str(), 0600) != 0 ||
        ::listen(fd, 8) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

void ServeControl(int listenFd)
{
    int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0)
        return;
    ucred credentials{};
    socklen_t size = sizeof credentials;
    // Only a peer with this process's effective uid may send a control; any other peer is dropped
    // without a reply.
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0 || credentials.uid != ::geteuid()) {
        ::close(fd);
        return;
    }
    DWORD control = 0;
    pollfd descriptor{fd, POLLIN, 0};
    // The client has one second to send the whole 4-byte control; a short or late message closes
    // the connection without calling the handler.
    if (::poll(&descriptor, 1, 1000) > 0 && ::recv(fd, &control, sizeof control, 0) == sizeof control) {
        Dispatcher& dispatcher = TheDispatcher();
        // The handlers are copied under the lock and called outside it, so a handler can call
        // SetServiceStatus, which takes the same mutex, without deadlocking.
        LPHANDLER_FUNCTION handler = nullptr;
        LPHANDLER_FUNCTION_EX handlerEx = nullptr;
        LPVOID context = nullptr;
        {
            std::lock_guard lock(dispatcher.mutex);
            handler = dispatcher.handler;
            handlerEx = dispatcher.handlerEx;
            context = dispatcher.context;
        }
        // The handler runs on the dispatcher's thread, as Windows runs it.
        if (handlerEx)
            handlerEx(control, 0, nullptr, context);
        else if (handler)
            handler(control);
        // Sends the status as it stands after the handler returned, so a handler that called
        // SetServiceStatus answers with its new state.
        SERVICE_STATUS status{};
        {
            std::lock_guard lock(dispatcher.mutex);
            status = dispatcher.status;
        }
        ::send(fd, &status, sizeof status, MSG_NOSIGNAL);
    }
    ::close(fd);
}

// Char is the service main's character type, and toMain converts each UTF-8 string to it; only the
// table's first entry is run.
template <class Char, class Entry, class Main>
BOOL RunDispatcher(const Entry* table, Main toMain)
{
    std::string name;
    std::vector<std::string> arguments;
    // Without a matching start claim from StartService, the dispatcher reports that it cannot
    // reach the controller.
    if (!table || !table[0].lpServiceName || !ClaimStart(name, arguments)) {
        SetLastError(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
        return FALSE;
    }
    Dispatcher& dispatcher = TheDispatcher();
    {
        std::lock_guard lock(dispatcher.mutex);
        // Only one dispatcher may run in a process at a time.
        if (dispatcher.active) {
            SetLastError(ERROR_SERVICE_ALREADY_RUNNING);
            return FALSE;
        }
        dispatcher.active = true;
        dispatcher.name = name;
        dispatcher.handler = nullptr;
        dispatcher.handlerEx = nullptr;
        dispatcher.status = SERVICE_STATUS{SERVICE_WIN32_OWN_PROCESS, SERVICE_START_PENDING, 0, 0, 0, 0, 0};
    }
    // A listen failure is not fatal: the loop below then just waits for the main to finish, and no
    // control can reach this service.
    int listenFd = ListenForControls(name);
    // StartService waits until a status file carrying this pid appears before it reports success.
    detail::WriteStatusFile(name, ::getpid(), dispatcher.status);

    // The service main gets the service's name and then the start's arguments.
    std::vector<std::basic_string<Char>> strings;
    strings.push_back(toMain(name));
    for (const std::string& argument : arguments)
        strings.push_back(toMain(argument));
    // argv points into strings, so both must outlive the service main; both live until after the
    // join below.
    std::vector<Char*> argv;
    for (auto& text : strings)
        argv.push_back(text.data());
    argv.push_back(nullptr);

    std::atomic<bool> finished{false};
    // The service main runs on its own thread while this one serves controls, polling every 20 ms
    // so it notices soon when the main ends.
    std::thread main([&] {
        table[0].lpServiceProc(static_cast<DWORD>(strings.size()), argv.data());
        finished = true;
    });
    while (!finished.load()) {
        if (listenFd < 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            continue;
        }
        pollfd descriptor{listenFd, POLLIN, 0};
        if (::poll(&descriptor, 1, 20) > 0)
            ServeControl(listenFd);
    }
    main.join();
    if (listenFd >= 0) {
        ::close(listenFd);
        ::unlink(detail::ServiceFile(name, "sock").c_str());
    }
    {
        std::lock_guard lock(dispatcher.mutex);
        // The final stopped status is written whatever the service last reported, after the socket
        // has been removed.
        dispatcher.status.dwCurrentState = SERVICE_STOPPED;
        detail::WriteStatusFile(name, ::getpid(), dispatcher.status);
        dispatcher.active = false;
        dispatcher.handler = nullptr;
        dispatcher.handlerEx = nullptr;
    }
    return TRUE;
}

// Needs an active dispatcher and at least one handler. The handle it returns is the dispatcher's
// address, which SetServiceStatus compares against.
SERVICE_STATUS_HANDLE RegisterHandler(LPHANDLER_FUNCTION handler, LPHANDLER_FUNCTION_EX handlerEx, LPVOID context)
{
    Dispatcher& dispatcher = TheDispatcher();
    std::lock_guard lock(dispatcher.mutex);
    if (!dispatcher.active || (!handler && !handlerEx)) {
        SetLastError(ERROR_SERVICE_DOES_NOT_EXIST);
        return nullptr;
    }
    dispatcher.handler = handler;
    dispatcher.handlerEx = handlerEx;
    dispatcher.context = context;
    return reinterpret_cast<SERVICE_STATUS_HANDLE>(&dispatcher);
}

} // namespace

} // namespace platform::service

using namespace platform::service;

BOOL StartServiceCtrlDispatcherA(const SERVICE_TABLE_ENTRYA* lpServiceStartTable)
{
    // The A variant gives the service main CP932 strings; the W variant gives it UTF-16.
    return RunDispatcher<char>(lpServiceStartTable, [](const std::string& text) { return platform::base::Utf8ToCp932(text); });
}

BOOL StartServiceCtrlDispatcherW(const SERVICE_TABLE_ENTRYW* lpServiceStartTable)
{
    return RunDispatcher<char16_t>(lpServiceStartTable,
                                   [](const std::string& text) { return platform::base::Utf8ToUtf16(text); });
}

// The service name argument is ignored; the handler goes to whichever service the dispatcher is
// running.
SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerA(LPCSTR, LPHANDLER_FUNCTION lpHandlerProc)
{
    return RegisterHandler(lpHandlerProc, nullptr, nullptr);
}

SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerW(LPCWSTR, LPHANDLER_FUNCTION lpHandlerProc)
{
    return RegisterHandler(lpHandlerProc, nullptr, nullptr);
}

SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerExW(LPCWSTR, LPHANDLER_FUNCTION_EX lpHandlerProc, LPVOID lpContext)
{
    // The Ex form passes its context on every call to the handler.
    return RegisterHandler(nullptr, lpHandlerProc, lpContext);
}

BOOL SetServiceStatus(SERVICE_STATUS_HANDLE hServiceStatus, LPSERVICE_STATUS lpServiceStatus)
{
    Dispatcher& dispatcher = TheDispatcher();
    std::lock_guard lock(dispatcher.mutex);
    // Accepts only the handle that RegisterHandler returned, and only while the dispatcher is
    // active.
    if (!dispatcher.active || hServiceStatus != reinterpret_cast<SERVICE_STATUS_HANDLE>(&dispatcher)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (!lpServiceStatus) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    dispatcher.status = *lpServiceStatus;
    // Each status change is also written to the status file, where QueryServiceStatus and
    // ControlService read it.
    detail::WriteStatusFile(dispatcher.name, ::getpid(), dispatcher.status);
    return TRUE;
}
