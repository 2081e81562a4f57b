// QVDEC as a program: what its command line starts, how a run ends after
// the last release, and its life as a service.

#include "e2e_support.h"

#include "platform/base/root.h"
#include "platform/service/service.h"

#include <fstream>
#include <iterator>

namespace {

using namespace std::chrono_literals;

// Fixture for runs of the QVDEC program itself. It records the pids it starts so that TearDown can
// kill any that are still alive.
class DecoderProgram : public ::testing::Test {
protected:
    std::vector<int> m_pids;

    void SetUp() override
    {
        // These bounds are inherited by programs started later; the next lines set this process's
        // own COM and service waits.
        setenv("VARNICK_COM_CALL_TIMEOUT_MS", "30000", 1);
        setenv("VARNICK_COM_ACTIVATION_TIMEOUT_MS", "30000", 1);
        platform::com::SetCallSettings({30000, 30000});
        platform::service::SetServiceWaitMilliseconds(30000);
        // A single-threaded apartment, so ServeUntil's pumping delivers calls to this thread.
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
    }
    void TearDown() override
    {
        CoUninitialize();
        // Only pids still listed are killed; tests remove a pid once it is reaped, so a reused
        // number is never hit.
        for (int pid : m_pids)
            if (e2e::Lives(pid))
                kill(pid, SIGKILL);
    }
};

TEST_F(DecoderProgram, WithoutItsRegistrationItEndsWithTheAppIdError)
{
    // In a fresh root with nothing registered, QVDEC exits with ERROR_FILE_NOT_FOUND and publishes
    // no server.
    EXPECT_EQ(e2e::Run({e2e::Program("QVDEC")}), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(e2e::ServerOf(CLSID_PellcoveRec), 0);
    // The media source says so and fails.
    const std::string empty = (platform::testing::TestRoot() / "empty.qv").string();
    // Creates an empty packet file.
    std::ofstream{empty};
    // qvfeed exits with 1 for an empty or a missing packet file, and with 2 when --hold is given
    // soon.
    EXPECT_EQ(e2e::Run({e2e::Program("qvfeed"), empty}), 1);
    EXPECT_EQ(e2e::Run({e2e::Program("qvfeed"), empty + ".missing"}), 1);
    EXPECT_EQ(e2e::Run({e2e::Program("qvfeed"), "--hold", "soon", empty}), 2);
}

TEST_F(DecoderProgram, ARunEndsWithTheLastReleaseOfItsObjects)
{
    struct Case {
        const char* registration;
        std::vector<std::string> run;
    };
    // Each case registers QVDEC one way, then starts it with the run arguments.
    const Case cases[] = {
        // The switch takes the whole rest of the line: this is no switch, so QVDEC runs.
        {"-RegServer", {"-RegServer", "extra"}},
        // Registered as a service but not started by the service manager:
        // the dispatcher refuses, and QVDEC serves as a local server.
        {"/Service", {}},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.registration);
        // Registration runs to completion before QVDEC is started for the run.
        ASSERT_EQ(e2e::Run({e2e::Program("QVDEC"), test.registration}), 0);
        std::vector<std::string> command = {e2e::Program("QVDEC")};
        command.insert(command.end(), test.run.begin(), test.run.end());
        const pid_t pid = e2e::Start(command);
        m_pids.push_back(pid);
        // Waits until the started process publishes itself as the server of CLSID_PellcoveRec, so
        // the activation below reaches that process.
        ASSERT_TRUE(e2e::ServeUntil([pid] { return e2e::ServerOf(CLSID_PellcoveRec) == pid; }, 30s));

        CComPtr<IQVMediaData> sink;
        ASSERT_EQ(sink.CoCreateInstance(CLSID_PellcoveRec, nullptr, CLSCTX_LOCAL_SERVER), S_OK);
        tagQVMODULEINFO info{};
        // Connect with a module info fills nNumType with 1; Connect with a null info gives E_FAIL,
        // and SendPacket with null gives E_POINTER.
        EXPECT_EQ(sink->Connect(&info, nullptr), S_OK);
        EXPECT_EQ(info.nNumType, 1u);
        EXPECT_EQ(sink->Connect(nullptr, nullptr), E_FAIL);
        EXPECT_EQ(sink->SendPacket(nullptr), E_POINTER);
        EXPECT_EQ(sink->Disconnect(), S_OK);
        // Releasing the only reference ends the run; Finish reaps the process and expects exit
        // code 0 within 30 s.
        sink.Release();
        EXPECT_EQ(e2e::Finish(pid, 30s), 0);
        m_pids.pop_back();  // reaped: its number may be given to another process now
        // Once the run has ended, no server is published for the class.
        EXPECT_EQ(e2e::ServerOf(CLSID_PellcoveRec), 0);
    }
}

TEST_F(DecoderProgram, AsAServiceItIsStartedForActivationAndStopsOnRequest)
{
    // Registered as a service, so activation starts QVDEC through the service manager.
    ASSERT_EQ(e2e::Run({e2e::Program("QVDEC"), "/Service"}), 0);
    CComPtr<IPellcoveAccessMng> manager;
    ASSERT_EQ(manager.CoCreateInstance(CLSID_PellcoveAccessMng, nullptr, CLSCTX_LOCAL_SERVER), S_OK);
    const int pid = e2e::ServerOf(CLSID_PellcoveAccessMng);
    ASSERT_NE(pid, 0);
    m_pids.push_back(pid);
    EXPECT_EQ(manager->OpenDatabase(0), S_OK);

    SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    SC_HANDLE service = OpenServiceW(scm, u"QVDEC", SERVICE_ALL_ACCESS);
    ASSERT_NE(service, nullptr);
    SERVICE_STATUS status{};
    ASSERT_TRUE(QueryServiceStatus(service, &status));
    EXPECT_EQ(status.dwCurrentState, SERVICE_RUNNING);
    // A stop request must bring the service to STOPPED and end its process.
    ASSERT_TRUE(ControlService(service, SERVICE_CONTROL_STOP, &status));
    EXPECT_TRUE(e2e::ServeUntil([&] { return QueryServiceStatus(service, &status) && status.dwCurrentState == SERVICE_STOPPED; },
                                30s));
    if (e2e::EndsWithin(pid, 30s))
        m_pids.pop_back();
    else
        ADD_FAILURE() << "the service's process did not end";
    CloseServiceHandle(service);
    CloseServiceHandle(scm);
    // The proxy outlives its server, so calls now fail with RPC_E_DISCONNECTED.
    EXPECT_EQ(manager->OpenDatabase(0), RPC_E_DISCONNECTED);
    manager.Release();

    // The application log must record the start before the stop, and must name QVDEC.
    std::ifstream log(platform::base::LogFolder() / "Application.log");
    const std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
    const std::size_t started = text.find("Service started");
    const std::size_t stopped = text.find("Service stopped");
    EXPECT_NE(started, std::string::npos) << text;
    EXPECT_NE(stopped, std::string::npos) << text;
    EXPECT_LT(started, stopped);
    EXPECT_NE(text.find("QVDEC"), std::string::npos) << text;
}

} // namespace
