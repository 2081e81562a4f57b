// Several processes sharing the hives, as the decoder, the server, the
// browser and the settings tool do.

#include "platform/registry/registry.h"
#include "platform/registry/tests/registry_testing.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace platform::registry {
namespace {

using testing::ScopedKey;

// Every test opens this path under HKEY_CURRENT_USER in the parent and in forked children, so they
// all share one hive file.
constexpr const char16_t* kKey = u"Software\\CORVANTA\\Varnick\\3.0\\Pellcove\\Status";

// Runs `body` in a child process; its result is the child's exit code.
pid_t StartProcess(const std::function<int()>& body)
{
    pid_t child = ::fork();
    // _exit hands the body's result to WaitForProcess and skips the atexit handlers and stdio
    // flushing inherited from the parent.
    if (child == 0)
        ::_exit(body());
    return child;
}

int WaitForProcess(pid_t child)
{
    int status = 0;
    // -1 covers a failed wait or a child that did not exit normally, keeping it apart from the
    // bodies' own codes.
    if (::waitpid(child, &status, 0) != child || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

LONG SetDword(HKEY key, const std::u16string& name, DWORD value)
{
    return RegSetValueExW(key, name.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
}

LONG QueryDword(HKEY key, const std::u16string& name, DWORD& value)
{
    DWORD size = sizeof value;
    return RegQueryValueExW(key, name.c_str(), nullptr, nullptr, reinterpret_cast<LPBYTE>(&value), &size);
}

HKEY OpenStatusKey()
{
    HKEY key = nullptr;
    // The result is ignored; on failure the returned handle is null.
    RegCreateKeyExW(HKEY_CURRENT_USER, kKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr);
    return key;
}

TEST(RegistryProcesses, ReaderSeesWhatAnotherProcessWrote)
{
    ScopedKey key(OpenStatusKey());
    ASSERT_EQ(SetDword(key, u"capacity", 1), ERROR_SUCCESS);
    DWORD value = 0;
    // Querying first loads the hive in this process, so the later queries must pick up the child's
    // change from disk.
    ASSERT_EQ(QueryDword(key, u"capacity", value), ERROR_SUCCESS);

    pid_t writer = StartProcess([] {
        ScopedKey own(OpenStatusKey());
        return SetDword(own, u"capacity", 2) == ERROR_SUCCESS && SetDword(own, u"added", 3) == ERROR_SUCCESS ? 0 : 1;
    });
    ASSERT_EQ(WaitForProcess(writer), 0);

    EXPECT_EQ(QueryDword(key, u"capacity", value), ERROR_SUCCESS);
    EXPECT_EQ(value, 2u);
    EXPECT_EQ(QueryDword(key, u"added", value), ERROR_SUCCESS);
    EXPECT_EQ(value, 3u);
}

TEST(RegistryProcesses, TwoProcessesWritingOneKeyAtOnceLoseNothing)
{
    constexpr int kWrites = 150;
    { ScopedKey created(OpenStatusKey()); }
    // The pipe is a start gate: each child blocks on one byte until both exist, so their write
    // loops overlap.
    int startPipe[2];
    ASSERT_EQ(::pipe(startPipe), 0);
    auto writer = [&](char16_t process) {
        return StartProcess([&, process] {
            char go = 0;
            if (::read(startPipe[0], &go, 1) != 1)
                return 2;
            ScopedKey own(OpenStatusKey());
            for (int i = 0; i < kWrites; ++i) {
                // Names run from "p-0" to "p-149" and "q-0" to "q-149", so every write adds a
                // distinct value.
                std::u16string name = std::u16string(1, process) + u"-" + base::Utf8ToUtf16(std::to_string(i));
                if (SetDword(own, name, static_cast<DWORD>(i)) != ERROR_SUCCESS)
                    return 1;
            }
            return 0;
        });
    };
    pid_t first = writer(u'p');
    pid_t second = writer(u'q');
    // Two bytes are written, one for each child's read.
    ASSERT_EQ(::write(startPipe[1], "gg", 2), 2);
    ::close(startPipe[0]);
    ::close(startPipe[1]);
    EXPECT_EQ(WaitForProcess(first), 0);
    EXPECT_EQ(WaitForProcess(second), 0);

    ScopedKey key(OpenStatusKey());
    DWORD values = 0;
    ASSERT_EQ(RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &values, nullptr, nullptr,
                               nullptr, nullptr),
              ERROR_SUCCESS);
    // Both processes write the same hive at once; if a write were made on stale contents, the
    // other child's values would be missing and the count would fall short of 300.
    EXPECT_EQ(values, 2u * kWrites);
    for (char16_t process : {u'p', u'q'}) {
        for (int i = 0; i < kWrites; ++i) {
            // 0xFFFF marks a query that left the value unwritten.
            DWORD value = 0xFFFF;
            std::u16string name = std::u16string(1, process) + u"-" + base::Utf8ToUtf16(std::to_string(i));
            ASSERT_EQ(QueryDword(key, name, value), ERROR_SUCCESS) << base::Utf16ToUtf8(name);
            EXPECT_EQ(value, static_cast<DWORD>(i));
        }
    }
}

TEST(RegistryProcesses, KeyDeletedByAnotherProcessAnswersKeyDeleted)
{
    ScopedKey key(OpenStatusKey());
    ASSERT_EQ(SetDword(key, u"capacity", 1), ERROR_SUCCESS);
    // The child deletes an ancestor of the open key's path; 0 is ERROR_SUCCESS.
    pid_t deleter = StartProcess([] { return RegDeleteTreeW(HKEY_CURRENT_USER, u"Software\\CORVANTA") == 0 ? 0 : 1; });
    ASSERT_EQ(WaitForProcess(deleter), 0);
    DWORD value = 0;
    // The handle names its key by path, so after the reload a read and a write both answer
    // ERROR_KEY_DELETED instead of recreating the key.
    EXPECT_EQ(QueryDword(key, u"capacity", value), ERROR_KEY_DELETED);
    EXPECT_EQ(SetDword(key, u"capacity", 2), ERROR_KEY_DELETED);
}

} // namespace
} // namespace platform::registry
