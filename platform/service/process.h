#pragma once
// Starting programs that run on their own: a COM server started for
// activation, a service started by the service control manager. The program
// outlives its starter and is not its child (nobody has to reap it); the
// starter can still tell when it has ended.

#include <string>
#include <vector>

namespace platform::service {

class ProgramProcess {
public:
    ProgramProcess() = default;
    ~ProgramProcess();
    ProgramProcess(ProgramProcess&& other) noexcept;
    ProgramProcess& operator=(ProgramProcess&& other) noexcept;
    ProgramProcess(const ProgramProcess&) = delete;
    ProgramProcess& operator=(const ProgramProcess&) = delete;

    int Pid() const { return m_pid; }
    bool Started() const { return m_pid > 0; }
    // Has the program ended? Waits at most timeoutMs (0: just looks).
    bool HasExited(int timeoutMs = 0);

private:
    friend int StartProgram(const std::string&, const std::vector<std::string>&, const std::vector<std::string>&,
                            ProgramProcess&);
    int m_pid = -1;
    int m_pidfd = -1;
    bool m_exited = false;
};

// Runs the program at path with the arguments (argv[1] on) and the
// environment of this process plus extraEnvironment ("NAME=value", replacing
// a variable of that name). Standard input is /dev/null; output goes where
// this process's goes. Answers 0, or the errno that kept it from starting.
int StartProgram(const std::string& path, const std::vector<std::string>& arguments,
                 const std::vector<std::string>& extraEnvironment, ProgramProcess& process);

// A command line as the registry stores one ("LocalServer32", "ImagePath"):
// a quoted program path, or the first word, then arguments split at spaces
// (a quoted argument keeps its spaces).
std::vector<std::string> SplitCommandLine(const std::string& line);

} // namespace platform::service
