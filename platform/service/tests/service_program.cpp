// A service for the tests of the service control manager. Started by
// StartService it runs its service main; started otherwise it reports the
// dispatcher's failure through its exit code (3).

#include "platform/base/text.h"
#include "platform/kernel/kernel.h"
#include "platform/service/service.h"

#include <cstdlib>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

// Runs as the service that the tests install. main hands ServiceMain to the dispatcher.
// ServiceMain logs its arguments, registers Handler, reports running and waits on an event that
// Handler sets when a stop arrives. Each step goes to the event log under the source TestService
// with event ID 7, which is how the tests see what happened. With --spawn-child, the program also
// starts a plain copy of itself and logs that copy's exit code.
extern char** environ;

namespace {

constexpr char16_t kName[] = u"TestService";
SERVICE_STATUS_HANDLE g_status = nullptr;
HANDLE g_stopped = nullptr;
std::string g_program;

void Log(WORD type, const std::u16string& text)
{
    HANDLE source = RegisterEventSourceW(nullptr, kName);
    LPCWSTR strings[] = {text.c_str()};
    ReportEventW(source, type, 0, 7, nullptr, 1, 0, strings, nullptr);
    DeregisterEventSource(source);
}

void Report(DWORD state)
{
    // Only stop is accepted, and the exit codes, checkpoint and wait hint all stay zero.
    SERVICE_STATUS status{SERVICE_WIN32_OWN_PROCESS, state, SERVICE_ACCEPT_STOP, 0, 0, 0, 0};
    SetServiceStatus(g_status, &status);
}

DWORD Handler(DWORD control, DWORD, LPVOID, LPVOID)
{
    Log(EVENTLOG_INFORMATION_TYPE, u"control " + platform::base::Utf8ToUtf16(std::to_string(control)));
    if (control == SERVICE_CONTROL_STOP) {
        // Stop pending is reported before the event is set, so ControlService answers
        // STOP_PENDING, and the STOPPED report comes later from ServiceMain.
        Report(SERVICE_STOP_PENDING);
        SetEvent(g_stopped);
    }
    return 0;
}

void ServiceMain(DWORD argc, LPWSTR* argv)
{
    std::u16string arguments;
    bool spawnChild = false;
    for (DWORD i = 0; i < argc; ++i) {
        // Joins the arguments with single spaces; argv[0] is the service name, so the log reads
        // "main TestService -Service two words --spawn-child".
        arguments += std::u16string(i ? u" " : u"") + argv[i];
        spawnChild = spawnChild || std::u16string(argv[i]) == u"--spawn-child";
    }
    Log(EVENTLOG_INFORMATION_TYPE, u"main " + arguments);
    g_status = RegisterServiceCtrlHandlerExW(kName, &Handler, nullptr);
    g_stopped = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    Report(SERVICE_RUNNING);
    if (spawnChild) {
        // A child inherits this process's environment, but not its start.
        char* childArgv[] = {g_program.data(), nullptr};
        pid_t child = 0;
        int status = 0;
        if (posix_spawn(&child, childArgv[0], nullptr, nullptr, childArgv, environ) == 0)
            waitpid(child, &status, 0);
        Log(EVENTLOG_INFORMATION_TYPE,
            u"child " + platform::base::Utf8ToUtf16(std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1)));
    }
    // Returns after a stop, or after 60 seconds if none arrives.
    WaitForSingleObject(g_stopped, 60000);
    CloseHandle(g_stopped);
    Log(EVENTLOG_INFORMATION_TYPE, u"stopped");
    Report(SERVICE_STOPPED);
}

} // namespace

int main(int, char** argv)
{
    g_program = argv[0];
    SERVICE_TABLE_ENTRYW table[] = {{const_cast<LPWSTR>(kName), &ServiceMain}, {nullptr, nullptr}};
    if (StartServiceCtrlDispatcherW(table))
        return 0;
    // A result of 3 means the dispatcher could not connect, as for a program not started by
    // StartService; any other failure gives 4.
    return GetLastError() == static_cast<DWORD>(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT) ? 3 : 4;
}
