/*
 * Google Test cases for the module loader: LoadLibrary, GetProcAddress and FreeLibrary on the test
 * modules named by KERNEL_TEST_MODULE and KERNEL_TEST_MODULE_PLAIN. They check that
 * stdcall-decorated export names bind only in their exact form, that a module loaded twice shares
 * one handle with a load count, that a freed handle fails with ERROR_INVALID_HANDLE, and that
 * missing modules or names give ERROR_MOD_NOT_FOUND or ERROR_PROC_NOT_FOUND.
 */
#include "platform/kernel/module.h"

#include <gtest/gtest.h>

namespace {

template <typename Function>
Function Bind(HMODULE module, const char* name)
{
    // A null lookup result stays null after the cast.
    return reinterpret_cast<Function>(GetProcAddress(module, name));
}

TEST(Modules, DecoratedNamesBindThroughTheExportTable)
{
    HMODULE module = LoadLibraryA(KERNEL_TEST_MODULE);
    ASSERT_NE(module, nullptr);

    // The suffix is the argument size in bytes: three ints make 12.
    auto connect = Bind<int (*)(int, int, int)>(module, "_Connect@12");
    ASSERT_NE(connect, nullptr);
    EXPECT_EQ(connect(1, 2, 3), 321);
    auto packetProc = Bind<int (*)(int)>(module, "_PacketProc@4");
    ASSERT_NE(packetProc, nullptr);
    EXPECT_EQ(packetProc(21), 42);
    auto open = Bind<int (*)(int, int, int)>(module, "_TNDRV_Open@12");
    ASSERT_NE(open, nullptr);
    EXPECT_EQ(open(10, 3, 2), 5);
    auto initTvrcMsg = Bind<int (*)(int)>(module, "InitTvrcMsg");
    ASSERT_NE(initTvrcMsg, nullptr);
    EXPECT_EQ(initTvrcMsg(4), 5);

    // The bare name, a wrong byte count, an unknown name and the empty name all fail.
    for (const char* unbound : {"Connect", "_Connect@8", "_Missing@4", ""}) {
        SetLastError(0);
        EXPECT_EQ(GetProcAddress(module, unbound), nullptr) << unbound;
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PROC_NOT_FOUND)) << unbound;
    }
    // An ordinal-style value also finds nothing.
    EXPECT_EQ(GetProcAddress(module, reinterpret_cast<LPCSTR>(1)), nullptr);

    // Loaded twice: one handle, two frees.
    HMODULE again = LoadLibraryW(u"" KERNEL_TEST_MODULE);
    EXPECT_EQ(again, module);
    EXPECT_TRUE(FreeLibrary(again));
    // The second load raised the count to 2, so the module stays usable after one free.
    EXPECT_EQ(Bind<int (*)(int)>(module, "_PacketProc@4")(1), 2);
    EXPECT_TRUE(FreeLibrary(module));
    SetLastError(0);
    // A third free, beyond the two loads, fails.
    EXPECT_FALSE(FreeLibrary(module));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_EQ(GetProcAddress(module, "_Connect@12"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

TEST(Modules, AModuleAnswersOnlyForItself)
{
    HMODULE plain = LoadLibraryA(KERNEL_TEST_MODULE_PLAIN);
    ASSERT_NE(plain, nullptr);
    auto stopSubThread = Bind<int (*)(int)>(plain, "StopSubThread");
    ASSERT_NE(stopSubThread, nullptr);
    EXPECT_EQ(stopSubThread(1), 6);
    // A module's lookups never reach another loaded module's exports.
    EXPECT_EQ(GetProcAddress(plain, "_Connect@12"), nullptr);
    EXPECT_EQ(GetProcAddress(plain, "InitTvrcMsg"), nullptr);
    EXPECT_TRUE(FreeLibrary(plain));
}

TEST(Modules, AMissingModuleIsReported)
{
    SetLastError(0);
    EXPECT_EQ(LoadLibraryA("/nonexistent/libQVMSQVD.so"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
    // The empty name and a null wide name fail as well, and the last error after the null name is
    // again ERROR_MOD_NOT_FOUND.
    EXPECT_EQ(LoadLibraryA(""), nullptr);
    EXPECT_EQ(LoadLibraryW(nullptr), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
}

} // namespace
