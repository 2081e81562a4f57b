// The main of every test program: gives each test its own temporary root.

#include "platform/testing/testing.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

namespace {

// Gtest listener that gives each test its own ScopedTempRoot when the test starts and drops it
// when the test ends.
class FreshRootPerTest : public ::testing::EmptyTestEventListener {
    void OnTestStart(const ::testing::TestInfo&) override
    {
        m_root = std::make_unique<platform::testing::ScopedTempRoot>();
    }
    void OnTestEnd(const ::testing::TestInfo& info) override
    {
        // The folder of a failed test survives only when VARNICK_KEEP_ROOT is set, to any value;
        // keep() stops the destructor from removing it.
        if (info.result()->Failed() && std::getenv("VARNICK_KEEP_ROOT"))
            m_root->keep();
        // Resetting here puts back the earlier VARNICK_ROOT before the next test begins.
        m_root.reset();
    }

    std::unique_ptr<platform::testing::ScopedTempRoot> m_root;
};

} // namespace

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::UnitTest::GetInstance()->listeners().Append(new FreshRootPerTest);
    return RUN_ALL_TESTS();
}
