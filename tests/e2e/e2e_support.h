#pragma once
// What the tests between the system's programs share: running a program of
// the build in the test's root (bounded, its process killed when it overruns),
// serving this thread's queue while a program runs (events come in
// meanwhile), finding the process that serves a class, and a client's sink
// of the decoder manager's events.

#include "pellcove.h"
#include "platform/base/text.h"
#include "platform/com/atlcom.h"
#include "platform/com/ocidl.h"
#include "platform/com/runtime.h"
#include "platform/kernel/kernel.h"
#include "platform/testing/testing.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace e2e {

using namespace std::chrono_literals;

inline std::string Program(const std::string& name) { return (platform::testing::BinFolder() / name).string(); }

// Starts a program of the build with this process's environment (and so its root).
inline pid_t Start(const std::vector<std::string>& command)
{
    std::vector<std::string> strings = command;
    std::vector<char*> argv;
    for (std::string& text : strings)
        argv.push_back(text.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    EXPECT_EQ(posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ), 0) << command.front();
    return pid;
}

// Serves this thread's queue (calls and events from other processes) until
// done() holds or the time is up; answers done().
inline bool ServeUntil(const std::function<bool()>& done, std::chrono::milliseconds within = 60s)
{
    const auto deadline = std::chrono::steady_clock::now() + within;
    for (;;) {
        MSG msg{};
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE))
            DispatchMessageW(&msg);
        if (done())
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 20, QS_ALLINPUT);
    }
}

// Waits for a child, serving this thread's queue meanwhile; a child that
// overruns is killed. Answers its exit code, 128 + signal, or -1 on overrun.
inline int Finish(pid_t pid, std::chrono::milliseconds within = 120s)
{
    int status = 0;
    bool ended = ServeUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; }, within);
    if (!ended) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

inline int Run(const std::vector<std::string>& command, std::chrono::milliseconds within = 120s)
{
    return Finish(Start(command), within);
}

// The process that serves the class now, or 0.
inline int ServerOf(const CLSID& clsid)
{
    std::string endpoint;
    int pid = 0;
    return platform::com::detail::ReadPublishedEntry(platform::com::detail::ClassFilePath(clsid), endpoint, pid) ? pid
                                                                                                                   : 0;
}

inline bool Lives(int pid) { return pid > 0 && (kill(pid, 0) == 0 || errno != ESRCH); }

inline bool EndsWithin(int pid, std::chrono::milliseconds within)
{
    return ServeUntil([pid] { return !Lives(pid); }, within);
}

// The events a client of the decoder's manager is told, one line each.
class EventRecorder : public CComObjectRootEx<CComSingleThreadModel>,
                      public IDispEventImpl<IPellcoveAccessMngEvents> {
public:
    using InterfaceMap = platform::com::InterfaceMap<IPellcoveAccessMngEvents,
                                                     platform::com::InterfaceEntry<IDispatch, IPellcoveAccessMngEvents>>;

    std::vector<std::string> events;

    HRESULT OnReceiveEvent(LONG lPellcove, LONG lIP, LONG lChannel, ULONG ulEvent) override
    {
        return Note("ReceiveEvent", {lPellcove, lIP, lChannel, static_cast<long long>(ulEvent)});
    }
    HRESULT OnReceiveGlimmet(LONG lPellcove, LONG lIP, LONG lChannel, ULONG ulEvent, ULONG ulGlimmet) override
    {
        return Note("ReceiveGlimmet", {lPellcove, lIP, lChannel, static_cast<long long>(ulEvent),
                                       static_cast<long long>(ulGlimmet)});
    }
    HRESULT OnDeleteEvent(LONG lPellcove, ULONG ulEvent) override
    {
        return Note("DeleteEvent", {lPellcove, static_cast<long long>(ulEvent)});
    }
    HRESULT OnDeleteGlimmet(LONG lPellcove, ULONG ulGlimmet) override
    {
        return Note("DeleteGlimmet", {lPellcove, static_cast<long long>(ulGlimmet)});
    }
    HRESULT OnLive(LONG lIP, LONG lChannel, BSTR bstrUrl, BSTR bstrPath) override
    {
        events.push_back("Live " + std::to_string(lIP) + "," + std::to_string(lChannel) + " " +
                         platform::base::BstrToUtf8(bstrUrl) + " " + platform::base::BstrToUtf8(bstrPath));
        return S_OK;
    }
    HRESULT OnNotice(LONG lEventKind, LONG lParam1, LONG lParam2) override
    {
        return Note("Notice", {lEventKind, lParam1, lParam2});
    }

    std::size_t CountOf(const std::string& name) const
    {
        std::size_t count = 0;
        for (const std::string& event : events)
            count += event.rfind(name + " ", 0) == 0;
        return count;
    }

private:
    HRESULT Note(const std::string& name, std::initializer_list<long long> values)
    {
        std::string line = name;
        const char* separator = " ";
        for (long long value : values) {
            line += separator + std::to_string(value);
            separator = ",";
        }
        events.push_back(line);
        return S_OK;
    }
};

} // namespace e2e
