/*
 * Starts a program detached from the caller through a double fork, and tracks when it ends without
 * being its parent. StartProgram builds argv and envp before forking. The middle child starts a
 * new session and forks the program, then learns over a close-on-exec pipe whether exec worked. It
 * reports the pid and errno back over a second pipe and exits, so the starter can reap it at once.
 * ProgramProcess is move-only and owns the pidfd opened for the program; HasExited polls that
 * pidfd, or probes the pid with kill when no pidfd could be opened.
 */
#include "platform/service/process.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace platform::service {

ProgramProcess::~ProgramProcess()
{
    if (m_pidfd >= 0)
        ::close(m_pidfd);
}

ProgramProcess::ProgramProcess(ProgramProcess&& other) noexcept
    : m_pid(other.m_pid), m_pidfd(other.m_pidfd), m_exited(other.m_exited)
{
    // The source keeps no pid and no pidfd, so its destructor closes nothing and Started() is
    // false.
    other.m_pid = -1;
    other.m_pidfd = -1;
}

ProgramProcess& ProgramProcess::operator=(ProgramProcess&& other) noexcept
{
    // A self-move does nothing; otherwise the pidfd held so far is closed before the other's is
    // taken over.
    if (this != &other) {
        if (m_pidfd >= 0)
            ::close(m_pidfd);
        m_pid = other.m_pid;
        m_pidfd = other.m_pidfd;
        m_exited = other.m_exited;
        other.m_pid = -1;
        other.m_pidfd = -1;
    }
    return *this;
}

bool ProgramProcess::HasExited(int timeoutMs)
{
    // An object that never started counts as exited.
    if (m_exited || m_pid <= 0)
        return true;
    if (m_pidfd >= 0) {
        pollfd descriptor{m_pidfd, POLLIN, 0};
        // A pidfd becomes readable when the process ends, and poll waits at most timeoutMs for
        // that.
        if (::poll(&descriptor, 1, timeoutMs) > 0)
            m_exited = true;
        return m_exited;
    }
    // Without a pidfd, kill(pid, 0) failing with ESRCH means the process is gone; otherwise it
    // just sleeps for the timeout, so the answer reflects the state before the sleep.
    if (::kill(m_pid, 0) != 0 && errno == ESRCH)
        m_exited = true;
    else if (timeoutMs > 0)
        ::usleep(static_cast<useconds_t>(timeoutMs) * 1000);
    return m_exited;
}

int StartProgram(const std::string& path, const std::vector<std::string>& arguments,
                 const std::vector<std::string>& extraEnvironment, ProgramProcess& process)
{
    // Everything the children use is made before fork: after it, only
    // async-signal-safe calls are allowed.
    std::vector<std::string> argumentStrings;
    argumentStrings.push_back(path);
    argumentStrings.insert(argumentStrings.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& argument : argumentStrings)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    std::vector<std::string> environmentStrings;
    // An inherited variable is dropped when any extra entry has the same name, compared up to the
    // first '='. The extras are then appended, so PATH=/x in extraEnvironment replaces the
    // inherited PATH.
    for (char** entry = environ; entry && *entry; ++entry) {
        std::string variable = *entry;
        std::string name = variable.substr(0, variable.find('='));
        bool replaced = false;
        for (const std::string& extra : extraEnvironment)
            if (extra.substr(0, extra.find('=')) == name)
                replaced = true;
        if (!replaced)
            environmentStrings.push_back(variable);
    }
    environmentStrings.insert(environmentStrings.end(), extraEnvironment.begin(), extraEnvironment.end());
    std::vector<char*> envp;
    for (std::string& variable : environmentStrings)
        envp.push_back(variable.data());
    envp.push_back(nullptr);

    int report[2];
    // O_CLOEXEC keeps the report pipe out of the started program.
    if (::pipe2(report, O_CLOEXEC) != 0)
        return errno;
    pid_t child = ::fork();
    if (child < 0) {
        int error = errno;
        ::close(report[0]);
        ::close(report[1]);
        return error;
    }
    if (child == 0) {
        // The middle process: starts the program in a session of its own,
        // tells the starter its pid and whether exec worked, and ends, so
        // the program is nobody's child to reap.
        ::close(report[0]);
        ::setsid();
        // The exec-status pipe is close-on-exec. A successful execve closes its write end, so the
        // middle process reads end of file and keeps error 0; a failed exec writes its errno
        // first.
        int execStatus[2];
        if (::pipe2(execStatus, O_CLOEXEC) != 0)
            ::_exit(127);
        pid_t program = ::fork();
        if (program == 0) {
            ::close(execStatus[0]);
            // Standard input becomes /dev/null; dup2 leaves fd 0 without close-on-exec, so it
            // survives the exec.
            int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
            if (null >= 0)
                ::dup2(null, 0);
            ::execve(argv[0], argv.data(), envp.data());
            int error = errno;
            [[maybe_unused]] ssize_t written = ::write(execStatus[1], &error, sizeof error);
            ::_exit(127);
        }
        ::close(execStatus[1]);
        // Holds the program's pid and 0, or the errno from fork when the second fork failed.
        int result[2] = {static_cast<int>(program), program < 0 ? errno : 0};
        if (program > 0) {
            int error = 0;
            if (::read(execStatus[0], &error, sizeof error) == static_cast<ssize_t>(sizeof error))
                result[1] = error;
        }
        [[maybe_unused]] ssize_t written = ::write(report[1], result, sizeof result);
        ::_exit(0);
    }
    ::close(report[1]);
    // Stays ECHILD when the middle process dies before reporting, since the read then comes up
    // short.
    int result[2] = {-1, ECHILD};
    ssize_t got = 0;
    do {
        got = ::read(report[0], result, sizeof result);
    } while (got < 0 && errno == EINTR);
    ::close(report[0]);
    int status = 0;
    // Reaps the middle process so it leaves no zombie; the program itself is never waited for
    // here.
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (got != static_cast<ssize_t>(sizeof result))
        return ECHILD;
    if (result[1] != 0)
        return result[1];
    // Any previous contents are dropped, closing the pidfd they held.
    process = ProgramProcess();
    process.m_pid = result[0];
    // If the program has already ended, pidfd_open fails with ESRCH and the program is marked
    // exited; any other failure leaves HasExited to fall back on kill.
    process.m_pidfd = static_cast<int>(::syscall(SYS_pidfd_open, result[0], 0));
    if (process.m_pidfd < 0 && errno == ESRCH)
        process.m_exited = true;
    return 0;
}

// Example: "/opt/a b/svc" -k run gives /opt/a b/svc, -k and run. Only spaces separate words, and a
// quote counts only at a word's start. An unclosed quote runs to the end, and "" yields an empty
// word.
std::vector<std::string> SplitCommandLine(const std::string& line)
{
    std::vector<std::string> words;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && line[i] == ' ')
            ++i;
        if (i >= line.size())
            break;
        std::string word;
        if (line[i] == '"') {
            ++i;
            while (i < line.size() && line[i] != '"')
                word += line[i++];
            ++i;
        } else {
            while (i < line.size() && line[i] != ' ')
                word += line[i++];
        }
        words.push_back(word);
    }
    return words;
}

} // namespace platform::service
