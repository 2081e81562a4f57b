#pragma once
// Support shared by every test program. Each test runs with VARNICK_ROOT set to
// a fresh temporary folder that is removed when the test ends (kept when it
// fails and VARNICK_KEEP_ROOT is set), so tests share no state.

#include <filesystem>

namespace platform::testing {

// The root folder of the running test.
std::filesystem::path TestRoot();

// Where the build puts programs and libraries (build/bin, build/lib).
std::filesystem::path BinFolder();
std::filesystem::path LibFolder();
std::filesystem::path SourceFolder();

// Points VARNICK_ROOT at a fresh folder; removes the folder on destruction
// and restores the previous value. The test runner uses it for every test;
// a test may nest its own.
class ScopedTempRoot {
public:
    ScopedTempRoot();
    ~ScopedTempRoot();
    ScopedTempRoot(const ScopedTempRoot&) = delete;
    ScopedTempRoot& operator=(const ScopedTempRoot&) = delete;

    const std::filesystem::path& path() const { return m_path; }
    void keep() { m_keep = true; }

private:
    std::filesystem::path m_path;
    std::string m_previous;
    bool m_hadPrevious = false;
    bool m_keep = false;
};

} // namespace platform::testing
