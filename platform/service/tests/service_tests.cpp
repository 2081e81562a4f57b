// The service control manager stand-in and the event log.

#include "platform/base/root.h"
#include "platform/base/text.h"
#include "platform/registry/registry.h"
#include "platform/service/service.h"
#include "platform/testing/testing.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>

// Tests the service control manager and the event log through their public calls. The fixture
// opens a manager and installs a service under the fixed name TestService. The tests then check
// what the install wrote to the registry, drive StartService and ControlService against the test
// program, and read log/Application.log to learn what the service did. WaitForState polls, because
// the state comes from SetServiceStatus in the service's own process. Each test deletes the
// service it installed, so the next Install does not fail with ERROR_SERVICE_EXISTS.
extern char** environ;

namespace {

using namespace std::chrono_literals;

std::string ProgramPath() { return (platform::testing::BinFolder() / "service_test_program").string(); }

std::string EventLog()
{
    // Reads the whole file; the result is an empty string while the file does not exist.
    std::ifstream stream(platform::base::LogFolder() / "Application.log");
    return std::string((std::istreambuf_iterator<char>(stream)), std::istreambuf_iterator<char>());
}

bool WaitForState(SC_HANDLE service, DWORD state)
{
    SERVICE_STATUS status{};
    // Makes up to 2000 tries, 10 ms apart, so it gives up after about 20 seconds.
    for (int i = 0; i < 2000; ++i) {
        if (QueryServiceStatus(service, &status) && status.dwCurrentState == state)
            return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

class ServiceControlManager : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Sets both StartService's wait for the dispatcher and ControlService's wait for a
        // handler's answer to 20 seconds.
        platform::service::SetServiceWaitMilliseconds(20000);
        m_manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
        ASSERT_NE(m_manager, nullptr);
    }
    void TearDown() override { CloseServiceHandle(m_manager); }

    SC_HANDLE Install(const std::string& command, DWORD start = SERVICE_DEMAND_START)
    {
        std::u16string path = platform::base::Utf8ToUtf16(command);
        // The dependency literal ends with an explicit NUL plus its own terminator, which gives
        // the double NUL that ends the list.
        return CreateServiceW(m_manager, u"TestService", u"Test service display name", SERVICE_ALL_ACCESS,
                              SERVICE_WIN32_OWN_PROCESS | SERVICE_INTERACTIVE_PROCESS, start, SERVICE_ERROR_NORMAL,
                              path.c_str(), nullptr, nullptr, u"RPCSS\0Other\0", nullptr, nullptr);
    }

    SC_HANDLE m_manager = nullptr;
};

TEST_F(ServiceControlManager, InstallRecordsTheServiceInTheRegistryAndDeleteRemovesIt)
{
    SC_HANDLE service = Install("/opt/program -x");
    ASSERT_NE(service, nullptr);
    // A second install under the same name fails, even with a different command.
    EXPECT_EQ(Install("/opt/other"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_EXISTS));

    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"System\\CurrentControlSet\\Services\\TestService", 0, KEY_READ, &key),
              ERROR_SUCCESS);
    DWORD value = 0;
    DWORD size = sizeof value;
    RegQueryValueExW(key, u"Type", nullptr, nullptr, reinterpret_cast<BYTE*>(&value), &size);
    EXPECT_EQ(value, SERVICE_WIN32_OWN_PROCESS | SERVICE_INTERACTIVE_PROCESS);
    RegQueryValueExW(key, u"Start", nullptr, nullptr, reinterpret_cast<BYTE*>(&value), &size);
    EXPECT_EQ(value, SERVICE_DEMAND_START);
    char16_t text[64] = {};
    DWORD type = 0;
    size = sizeof text;
    RegQueryValueExW(key, u"ImagePath", nullptr, &type, reinterpret_cast<BYTE*>(text), &size);
    EXPECT_EQ(type, REG_EXPAND_SZ);
    EXPECT_EQ(std::u16string(text), u"/opt/program -x");
    size = sizeof text;
    RegQueryValueExW(key, u"DependOnService", nullptr, &type, reinterpret_cast<BYTE*>(text), &size);
    EXPECT_EQ(type, REG_MULTI_SZ);
    // size / 2 turns bytes into char16_t units: RPCSS and a NUL make 6, Other and a NUL make 12,
    // and the closing NUL makes 13.
    EXPECT_EQ(std::u16string(text, size / 2), std::u16string(u"RPCSS\0Other\0\0", 13));
    RegCloseKey(key);

    SERVICE_STATUS status{};
    ASSERT_TRUE(QueryServiceStatus(service, &status));
    EXPECT_EQ(status.dwCurrentState, SERVICE_STOPPED);
    // A control sent to a service that is not running fails; it is not queued.
    EXPECT_FALSE(ControlService(service, SERVICE_CONTROL_STOP, &status));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_NOT_ACTIVE));

    EXPECT_TRUE(DeleteService(service));
    EXPECT_TRUE(CloseServiceHandle(service));
    // The second close fails, because the first one already released the handle.
    EXPECT_FALSE(CloseServiceHandle(service));
    EXPECT_EQ(OpenServiceW(m_manager, u"TestService", SERVICE_ALL_ACCESS), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_DOES_NOT_EXIST));
}

TEST_F(ServiceControlManager, StartRunsTheServiceMainWithItsArgumentsAndStopReachesTheHandler)
{
    SC_HANDLE service = Install(ProgramPath());
    ASSERT_NE(service, nullptr);
    // StartService puts the service name in front as argv[0], so the main sees four arguments.
    LPCWSTR arguments[] = {u"-Service", u"two words", u"--spawn-child"};
    ASSERT_TRUE(StartServiceW(service, 3, arguments));
    ASSERT_TRUE(WaitForState(service, SERVICE_RUNNING));
    // While the service runs, a second start fails even with no arguments.
    EXPECT_FALSE(StartServiceW(service, 0, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_ALREADY_RUNNING));

    // The child the service started could not claim the service's start.
    for (int i = 0; i < 2000 && EventLog().find("child") == std::string::npos; ++i)
        std::this_thread::sleep_for(10ms);
    SERVICE_STATUS status{};
    // Interrogate answers the current status without changing it, and the handler logs "control
    // 4".
    ASSERT_TRUE(ControlService(service, SERVICE_CONTROL_INTERROGATE, &status));
    EXPECT_EQ(status.dwCurrentState, SERVICE_RUNNING);
    ASSERT_TRUE(ControlService(service, SERVICE_CONTROL_STOP, &status));
    // The handler reports STOP_PENDING before it returns, and that is the status ControlService
    // answers.
    EXPECT_EQ(status.dwCurrentState, SERVICE_STOP_PENDING);
    EXPECT_TRUE(WaitForState(service, SERVICE_STOPPED));

    std::string log = EventLog();
    // The fields are separated by tabs: time, type, source, event ID, then the strings joined by
    // spaces.
    EXPECT_NE(log.find("\tInformation\tTestService\t7\tmain TestService -Service two words --spawn-child\n"),
              std::string::npos)
        << log;
    // 3 is the exit code the program gives when its dispatcher could not connect, which shows the
    // child could not take over the service's start.
    EXPECT_NE(log.find("child 3"), std::string::npos) << log;
    EXPECT_NE(log.find("control 4"), std::string::npos) << log;
    EXPECT_NE(log.find("control 1"), std::string::npos) << log;
    EXPECT_NE(log.find("stopped"), std::string::npos) << log;
    DeleteService(service);
    CloseServiceHandle(service);
}

TEST_F(ServiceControlManager, AProgramStartedOtherwiseGetsTheDispatchersFailure)
{
    std::string program = ProgramPath();
    char* argv[] = {program.data(), nullptr};
    pid_t pid = 0;
    // The program is spawned directly, not through StartService, so its dispatcher fails and main
    // returns 3.
    ASSERT_EQ(posix_spawn(&pid, argv[0], nullptr, nullptr, argv, environ), 0);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_EQ(WEXITSTATUS(status), 3);
}

TEST_F(ServiceControlManager, StartsThatCannotSucceedFailWithTheirReason)
{
    struct Case {
        std::string command;
        DWORD start;
        LONG error;
    };
    // /bin/true ends before it reaches a dispatcher; the disabled service is refused before
    // anything runs; the missing program fails with ERROR_FILE_NOT_FOUND.
    const Case cases[] = {
        {"/bin/true", SERVICE_DEMAND_START, ERROR_PROCESS_ABORTED},
        {ProgramPath(), SERVICE_DISABLED, ERROR_SERVICE_DISABLED},
        {"/no/such/program", SERVICE_DEMAND_START, ERROR_FILE_NOT_FOUND},
    };
    // Each case installs and then deletes the service, because all cases share the one name.
    for (const Case& test : cases) {
        SC_HANDLE service = Install(test.command, test.start);
        ASSERT_NE(service, nullptr);
        EXPECT_FALSE(StartServiceW(service, 0, nullptr)) << test.command;
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(test.error)) << test.command;
        DeleteService(service);
        CloseServiceHandle(service);
    }
}

TEST(EventLog, AppendsOneLineForEachEventWithTimeTypeAndSource)
{
    HANDLE source = RegisterEventSourceA(nullptr, "QVDEC");
    ASSERT_NE(source, nullptr);
    // The A call takes CP932 text, so the string is converted before it is reported; the log check
    // compares it with the original text.
    std::string started = platform::base::Utf8ToCp932("サービス開始");
    // The newline inside the second string becomes a space in the log, so each event stays on one
    // line.
    LPCSTR strings[] = {started.c_str(), "two\nlines"};
    EXPECT_TRUE(ReportEventA(source, EVENTLOG_INFORMATION_TYPE, 0, 0, nullptr, 2, 0, strings, nullptr));
    LPCSTR failure[] = {"Handler not installed"};
    EXPECT_TRUE(ReportEventA(source, EVENTLOG_ERROR_TYPE, 0, 5, nullptr, 1, 0, failure, nullptr));
    EXPECT_TRUE(DeregisterEventSource(source));
    // Once the source is deregistered, its handle is refused.
    EXPECT_FALSE(ReportEventA(source, EVENTLOG_ERROR_TYPE, 0, 5, nullptr, 1, 0, failure, nullptr));

    std::ifstream stream(platform::base::LogFolder() / "Application.log");
    std::string first;
    std::string second;
    std::getline(stream, first);
    std::getline(stream, second);
    // Of the 19-character time, only the slash at index 4 and the colon at index 13 are checked;
    // the fields after it are compared exactly.
    ASSERT_GE(first.size(), 20u);
    EXPECT_EQ(first[4], '/');
    EXPECT_EQ(first[13], ':');
    EXPECT_EQ(first.substr(19), "\tInformation\tQVDEC\t0\tサービス開始 two lines");
    EXPECT_EQ(second.substr(19), "\tError\tQVDEC\t5\tHandler not installed");
}

} // namespace
