// A second process for the named-object tests. It reads commands from stdin,
// one a line, and answers each with one line on stdout:
//   create-mutex NAME OWNED        -> "created <last error>" | "error <code>"
//   open-mutex NAME                -> "opened" | "error <code>"
//   create-event NAME MANUAL SET   -> "created <last error>" | "error <code>"
//   open-event NAME                -> "opened" | "error <code>"
//   wait NAME MILLISECONDS         -> "wait <result>"
//   release NAME | set NAME        -> "done <BOOL>"
// It ends at the end of its input.

#include "platform/kernel/kernel.h"

#include <iostream>
#include <map>
#include <sstream>
#include <string>

int main()
{
    std::map<std::string, HANDLE> handles;
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream words(line);
        std::string command, name;
        words >> command >> name;
        auto answerHandle = [&](HANDLE handle, const char* success, bool withLastError) {
            const DWORD error = GetLastError();
            if (!handle) {
                std::cout << "error " << error << std::endl;
                return;
            }
            handles[name] = handle;
            std::cout << success;
            if (withLastError)
                std::cout << ' ' << error;
            std::cout << std::endl;
        };
        if (command == "create-mutex") {
            int owned = 0;
            words >> owned;
            answerHandle(CreateMutexA(nullptr, owned, name.c_str()), "created", true);
        } else if (command == "open-mutex") {
            answerHandle(OpenMutexA(MUTEX_ALL_ACCESS, FALSE, name.c_str()), "opened", false);
        } else if (command == "create-event") {
            int manual = 0, set = 0;
            words >> manual >> set;
            answerHandle(CreateEventA(nullptr, manual, set, name.c_str()), "created", true);
        } else if (command == "open-event") {
            answerHandle(OpenEventA(EVENT_ALL_ACCESS, FALSE, name.c_str()), "opened", false);
        } else if (command == "wait") {
            DWORD milliseconds = 0;
            words >> milliseconds;
            std::cout << "wait " << WaitForSingleObject(handles[name], milliseconds) << std::endl;
        } else if (command == "release") {
            std::cout << "done " << ReleaseMutex(handles[name]) << std::endl;
        } else if (command == "set") {
            std::cout << "done " << SetEvent(handles[name]) << std::endl;
        } else {
            std::cout << "unknown" << std::endl;
        }
    }
    return 0;
}
