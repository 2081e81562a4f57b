/*
 * Checks how the kernel layer's named mutexes and events are found, shared and dropped by name,
 * how names of any form map to files under the run folder, and how ownership and signals cross
 * processes. HelperProcess spawns the KERNEL_TEST_HELPER program with its stdin and stdout on
 * pipes, so a test can send it one text command per line and read back one answer line. Tests that
 * send without asking must receive that command's answer later, so that commands and answers stay
 * in step.
 */
#include "platform/kernel/named.h"
#include "platform/kernel/tests/kernel_testing.h"

#include "platform/base/root.h"
#include "platform/base/text.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

// Passed to posix_spawn so the helper runs with this process's environment.
extern char** environ;

namespace {

using platform::kernel::NamedObjectExists;

// The helper program in a second process, driven line by line.
class HelperProcess {
public:
    // Both pipes are opened with O_CLOEXEC, so the child keeps only the two ends that the dup2
    // actions put on its stdin and stdout. If a pipe can't be made, m_pid stays -1 and the streams
    // stay null, so running() is false.
    HelperProcess()
    {
        int toChild[2];
        int fromChild[2];
        if (pipe2(toChild, O_CLOEXEC) != 0 || pipe2(fromChild, O_CLOEXEC) != 0)
            return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, toChild[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, fromChild[1], STDOUT_FILENO);
        // posix_spawn takes a non-const argv, so the path is copied into a writable array.
        char path[] = KERNEL_TEST_HELPER;
        char* argv[] = {path, nullptr};
        // On a spawn failure m_pid is set to -1. The pipe ends are still wrapped below, but
        // running() reports false.
        if (posix_spawn(&m_pid, path, &actions, nullptr, argv, environ) != 0)
            m_pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        // The parent closes the child's ends. Once the child exits, fgets on m_output then sees
        // end of file instead of blocking, and the child sees end of input when m_input closes.
        close(toChild[0]);
        close(fromChild[1]);
        m_input = fdopen(toChild[1], "w");
        m_output = fdopen(fromChild[0], "r");
    }
    // Closing m_input first lets the helper see end of input before waitpid blocks until it exits.
    ~HelperProcess()
    {
        if (m_input)
            fclose(m_input);
        if (m_output)
            fclose(m_output);
        if (m_pid > 0)
            waitpid(m_pid, nullptr, 0);
    }
    // Copies would close the same streams and reap the same child twice.
    HelperProcess(const HelperProcess&) = delete;
    HelperProcess& operator=(const HelperProcess&) = delete;

    bool running() const { return m_pid > 0 && m_input && m_output; }

    // Flushes at once, because the helper reads line by line and a command left in the buffer
    // would leave receive() blocked.
    void send(const std::string& command)
    {
        fputs((command + "\n").c_str(), m_input);
        fflush(m_input);
    }
    // Reads at most 255 characters, so a longer answer would be split across calls. End of file or
    // a read error gives "(no answer)", which fails any expectation instead of hanging.
    std::string receive()
    {
        char line[256];
        if (!fgets(line, sizeof line, m_output))
            return "(no answer)";
        std::string answer(line);
        if (!answer.empty() && answer.back() == '\n')
            answer.pop_back();
        return answer;
    }
    std::string ask(const std::string& command)
    {
        send(command);
        return receive();
    }
    // SIGKILL ends the helper without any cleanup of its own, so tests see what the kernel layer
    // leaves behind for a process that ended abruptly. m_pid is reset so the destructor does not
    // wait again.
    void kill()
    {
        ::kill(m_pid, SIGKILL);
        waitpid(m_pid, nullptr, 0);
        m_pid = -1;
    }

private:
    pid_t m_pid = -1;
    FILE* m_input = nullptr;
    FILE* m_output = nullptr;
};

// Formats a wait result the way the helper's answers print it, as a decimal number.
std::string Number(DWORD value) { return std::to_string(value); }

// Follows one name through its life: open fails with ERROR_FILE_NOT_FOUND before any creation, and
// the first create reports ERROR_SUCCESS. A second create returns another handle with
// ERROR_ALREADY_EXISTS. The object exists until its last handle closes.
TEST(NamedObjects, CreateFindsAnExistingObjectAndOpenNeedsOne)
{
    // Cleared first so that the error check below can only come from the failed open.
    SetLastError(0);
    EXPECT_EQ(OpenMutexA(MUTEX_ALL_ACCESS, FALSE, "QVSERVER_SOURCETBL_READY"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    EXPECT_FALSE(NamedObjectExists("QVSERVER_SOURCETBL_READY"));

    HANDLE created = CreateMutexA(nullptr, FALSE, "QVSERVER_SOURCETBL_READY");
    ASSERT_NE(created, nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_TRUE(NamedObjectExists("QVSERVER_SOURCETBL_READY"));

    // The wide form reaches the same object as the ANSI form.
    HANDLE again = CreateMutexW(nullptr, TRUE, u"QVSERVER_SOURCETBL_READY");
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    // bInitialOwner is ignored for an existing mutex: another thread can take it.
    std::thread([&] {
        EXPECT_EQ(WaitForSingleObject(again, 0), WAIT_OBJECT_0);
        ReleaseMutex(again);
    }).join();
    HANDLE opened = OpenMutexA(SYNCHRONIZE, FALSE, "QVSERVER_SOURCETBL_READY");
    EXPECT_NE(opened, nullptr);
    // A mutex's name can't be opened or created as an event. The open reports
    // ERROR_INVALID_HANDLE.
    EXPECT_EQ(OpenEventA(EVENT_ALL_ACCESS, FALSE, "QVSERVER_SOURCETBL_READY"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_EQ(CreateEventA(nullptr, FALSE, FALSE, "QVSERVER_SOURCETBL_READY"), nullptr);

    // Names are case-sensitive.
    EXPECT_EQ(OpenMutexA(MUTEX_ALL_ACCESS, FALSE, "qvserver_sourcetbl_ready"), nullptr);

    // Three handles refer to the mutex. After two are closed it still exists, and closing the
    // third removes it, so a later open fails again.
    CloseHandle(created);
    CloseHandle(again);
    EXPECT_TRUE(NamedObjectExists("QVSERVER_SOURCETBL_READY"));
    CloseHandle(opened);
    EXPECT_FALSE(NamedObjectExists("QVSERVER_SOURCETBL_READY"));
    EXPECT_EQ(OpenMutexA(MUTEX_ALL_ACCESS, FALSE, "QVSERVER_SOURCETBL_READY"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

TEST(NamedObjects, AnyNameMapsToOneSafeFileInsideTheRunFolder)
{
    // The name mixes parent-directory steps, slashes, a backslash, a space and non-ASCII text.
    const std::u16string wide = u"../夜/VBI_\\ イベント";
    const std::string cp932 = platform::base::Utf16ToCp932(wide);
    HANDLE byWide = CreateEventW(nullptr, TRUE, FALSE, wide.c_str());
    ASSERT_NE(byWide, nullptr);
    HANDLE byAnsi = CreateEventA(nullptr, TRUE, FALSE, cp932.c_str());
    ASSERT_NE(byAnsi, nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    // A signal set through the ANSI handle is seen through the wide one, so both names reached one
    // event.
    SetEvent(byAnsi);
    EXPECT_EQ(WaitForSingleObject(byWide, 0), WAIT_OBJECT_0);

    // Two 400-character names that differ only in their last character must still give distinct
    // objects (ERROR_SUCCESS on the second create), even though each file name is capped at 200
    // bytes below.
    const std::string longName(400, 'x');
    HANDLE longOne = CreateMutexA(nullptr, FALSE, longName.c_str());
    HANDLE otherLongOne = CreateMutexA(nullptr, FALSE, (longName + "y").c_str());
    ASSERT_NE(longOne, nullptr);
    ASSERT_NE(otherLongOne, nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));

    // Every regular file under the root folder must sit directly in the run folder's kernel
    // directory. Three are expected, one per object still open: the shared event and the two
    // long-named mutexes.
    const std::filesystem::path kernelFolder = platform::base::RunFolder() / "kernel";
    int files = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(platform::base::RootFolder())) {
        if (entry.is_regular_file()) {
            EXPECT_EQ(entry.path().parent_path(), kernelFolder);
            EXPECT_LE(entry.path().filename().string().size(), 200u);
            ++files;
        }
    }
    EXPECT_EQ(files, 3);

    struct Case {
        std::string name;
        std::string fileName;
    };
    // Escaping rules: plain names stay as they are, a space becomes %20 and a slash %2F. The first
    // dot of ".." becomes %2E, so the result is no directory step, and the escape character itself
    // becomes %25.
    const Case cases[] = {
        {"QVLoaderSuccessEvent", "QVLoaderSuccessEvent"},
        {"Varnick Server Close Session", "Varnick%20Server%20Close%20Session"},
        {"a/b", "a%2Fb"},
        {"..", "%2E."},
        {"%", "%25"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(platform::kernel::NamedObjectFileName(c.name), c.fileName);

    for (HANDLE handle : {byWide, byAnsi, longOne, otherLongOne})
        CloseHandle(handle);
}

TEST(NamedObjects, MutexOwnershipCrossesProcesses)
{
    HelperProcess helper;
    ASSERT_TRUE(helper.running());
    // The trailing 1 asks the helper to own the mutex it creates. "created 0" is the answer
    // expected for a name nobody holds yet.
    ASSERT_EQ(helper.ask("create-mutex Varnick 1"), "created 0");

    HANDLE mutex = OpenMutexA(MUTEX_ALL_ACCESS, FALSE, "Varnick");
    ASSERT_NE(mutex, nullptr);
    // Both a zero wait and a short timed wait fail while the helper owns the mutex.
    EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_TIMEOUT);
    EXPECT_EQ(WaitForSingleObject(mutex, 30), WAIT_TIMEOUT);

    // send, not ask: the helper's "done 1" is read only after this process's wait has taken the
    // freed mutex.
    helper.send("release Varnick");
    EXPECT_EQ(WaitForSingleObject(mutex, 30000), WAIT_OBJECT_0);
    EXPECT_EQ(helper.receive(), "done 1");
    EXPECT_EQ(helper.ask("wait Varnick 0"), "wait " + Number(WAIT_TIMEOUT));

    // The helper's wait is left pending, and the 20 ms sleep lets it block before the release.
    // "wait 0" (WAIT_OBJECT_0) then shows that ownership passed during that wait.
    helper.send("wait Varnick 30000");
    Sleep(20);
    ASSERT_TRUE(ReleaseMutex(mutex));
    EXPECT_EQ(helper.receive(), "wait 0");
    // The helper now owns the mutex, so this process can't take it back.
    EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_TIMEOUT);
    CloseHandle(mutex);
}

// After SIGKILL, the helper's objects that nobody else opened are gone. The mutex that this
// process still has a handle to survives and reports WAIT_ABANDONED once.
TEST(NamedObjects, AKilledProcessLeavesNoObjectAndAbandonsItsMutex)
{
    HelperProcess helper;
    ASSERT_TRUE(helper.running());
    ASSERT_EQ(helper.ask("create-mutex Held 1"), "created 0");
    ASSERT_EQ(helper.ask("create-mutex Created 0"), "created 0");
    ASSERT_EQ(helper.ask("create-event Signal 1 1"), "created 0");

    HANDLE held = OpenMutexA(MUTEX_ALL_ACCESS, FALSE, "Held");
    ASSERT_NE(held, nullptr);
    EXPECT_TRUE(NamedObjectExists("Created"));
    EXPECT_TRUE(NamedObjectExists("Signal"));

    helper.kill();

    EXPECT_FALSE(NamedObjectExists("Created"));
    EXPECT_EQ(OpenMutexA(MUTEX_ALL_ACCESS, FALSE, "Created"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    // A new event of a dead name starts from its own initial state.
    HANDLE signal = CreateEventA(nullptr, TRUE, FALSE, "Signal");
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_EQ(WaitForSingleObject(signal, 0), WAIT_TIMEOUT);

    // The abandoned wait still grants ownership, so the release succeeds, and from then on the
    // mutex behaves normally.
    EXPECT_EQ(WaitForSingleObject(held, 30000), WAIT_ABANDONED);
    ASSERT_TRUE(ReleaseMutex(held));
    EXPECT_EQ(WaitForSingleObject(held, 0), WAIT_OBJECT_0);
    ASSERT_TRUE(ReleaseMutex(held));
    CloseHandle(held);
    CloseHandle(signal);
}

TEST(NamedObjects, EventSetInOneProcessWakesAWaiterInAnother)
{
    HelperProcess helper;
    ASSERT_TRUE(helper.running());

    HANDLE loaderEvent = CreateEventA(nullptr, FALSE, FALSE, "QVLoaderSuccessEvent");
    ASSERT_NE(loaderEvent, nullptr);
    // open-event only gets a handle inside the helper. The wait is sent separately so that it can
    // block while this process sets the event.
    ASSERT_EQ(helper.ask("open-event QVLoaderSuccessEvent"), "opened");
    helper.send("wait QVLoaderSuccessEvent 30000");
    Sleep(20);
    ASSERT_TRUE(SetEvent(loaderEvent));
    EXPECT_EQ(helper.receive(), "wait 0");
    // Auto-reset: the helper's wait took it.
    EXPECT_EQ(WaitForSingleObject(loaderEvent, 0), WAIT_TIMEOUT);

    // Opening keeps the creator's reset mode: a manual event stays set.
    ASSERT_EQ(helper.ask("create-event Manual 1 0"), "created 0");
    HANDLE manual = OpenEventW(SYNCHRONIZE, FALSE, u"Manual");
    ASSERT_NE(manual, nullptr);
    // A thread here waits on the helper's manual event while the helper sets it.
    std::thread waiter([&] { EXPECT_EQ(WaitForSingleObject(manual, 30000), WAIT_OBJECT_0); });
    EXPECT_EQ(helper.ask("set Manual"), "done 1");
    waiter.join();
    // A manual event stays set after waking its waiters, so both this process and the helper still
    // find it signalled.
    EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_OBJECT_0);
    EXPECT_EQ(helper.ask("wait Manual 0"), "wait 0");

    CloseHandle(loaderEvent);
    CloseHandle(manual);
}

} // namespace
