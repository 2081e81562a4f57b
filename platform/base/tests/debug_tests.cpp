/*
 * Tests that OutputDebugStringA and OutputDebugStringW reach a hook as UTF-8. DebugOutputCapture
 * installs a collecting hook for its lifetime and puts the previous hook back when it is
 * destroyed. SetDebugOutputHook returns the hook it replaces, so callers can restore it. Narrow
 * text is read as CP932, text goes to stderr only when VARNICK_DEBUG is set, and each string
 * arrives whole even when several threads write.
 */
#include "platform/base/debug.h"
#include "platform/base/tests/test_support.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

using platform::base::DebugOutputCapture;
using platform::base::testing::ScopedEnv;

TEST(DebugOutput, HookReceivesUtf8)
{
    DebugOutputCapture capture;
    OutputDebugStringA("TNDRV_SetChannel(0x1, 2, 3)\n");
    OutputDebugStringA("\x93\xFA\x96\x7B\n");  // CP932
    OutputDebugStringW(u"ワイド\n");
    // A null string adds nothing.
    OutputDebugStringA(nullptr);
    EXPECT_EQ(capture.text(), "TNDRV_SetChannel(0x1, 2, 3)\n日本\nワイド\n");
}

TEST(DebugOutput, HooksNestAndRestore)
{
    DebugOutputCapture outer;
    {
        // While inner lives, it alone receives output, and outer gets none of it.
        DebugOutputCapture inner;
        OutputDebugStringA("inner");
        EXPECT_EQ(inner.text(), "inner");
    }
    OutputDebugStringA("outer");
    EXPECT_EQ(outer.text(), "outer");

    std::string seen;
    auto previous = platform::base::SetDebugOutputHook([&seen](std::string_view text) {
        seen.append(text);
        if (text == "again")
            OutputDebugStringA("!");  // a hook may write debug output itself
    });
    OutputDebugStringA("again");
    // The nested "!" reaches the same hook, after "again" has already been appended.
    EXPECT_EQ(seen, "again!");
    // Restoring the returned hook puts outer's capture back in place.
    platform::base::SetDebugOutputHook(std::move(previous));
    OutputDebugStringA("back");
    EXPECT_EQ(outer.text(), "outerback");
}

TEST(DebugOutput, StderrOnlyWhenAsked)
{
    {
        // std::nullopt unsets the variable for this block.
        ScopedEnv off("VARNICK_DEBUG", std::nullopt);
        ::testing::internal::CaptureStderr();
        OutputDebugStringA("quiet\n");
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    }
    {
        ScopedEnv on("VARNICK_DEBUG", "1");
        ::testing::internal::CaptureStderr();
        OutputDebugStringW(u"loud 番組\n");
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "loud 番組\n");
    }
}

TEST(DebugOutput, ThreadsDoNotInterleaveStrings)
{
    DebugOutputCapture capture;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([] {
            for (int i = 0; i < 200; ++i)
                OutputDebugStringA("0123456789\n");
        });
    for (auto& thread : threads)
        thread.join();
    const std::string text = capture.text();
    std::string expected;
    for (int i = 0; i < 800; ++i)
        expected += "0123456789\n";
    // All 800 writes are identical, so any split or interleaving inside a string would break the
    // match.
    EXPECT_EQ(text, expected);
}
