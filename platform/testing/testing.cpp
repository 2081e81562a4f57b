/*
 * Resolves the folders a test uses and implements ScopedTempRoot. ScopedTempRoot creates a unique
 * temporary folder, points VARNICK_ROOT at it, and on destruction restores the earlier value and
 * removes the folder unless keep() was called.
 */
#include "platform/testing/testing.h"

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <system_error>

namespace platform::testing {

std::filesystem::path TestRoot()
{
    const char* root = std::getenv("VARNICK_ROOT");
    // An unset VARNICK_ROOT gives an empty path.
    return root ? std::filesystem::path(root) : std::filesystem::path();
}

std::filesystem::path BinFolder() { return std::filesystem::path(VARNICK_BUILD_DIR) / "bin"; }
std::filesystem::path LibFolder() { return std::filesystem::path(VARNICK_BUILD_DIR) / "lib"; }
std::filesystem::path SourceFolder() { return VARNICK_SOURCE_DIR; }

ScopedTempRoot::ScopedTempRoot()
{
    // mkdtemp replaces the trailing XXXXXX in place, so after the call the pattern string is the
    // path of the created folder.
    std::string pattern = (std::filesystem::temp_directory_path() / "varnick-test-XXXXXX").string();
    if (!mkdtemp(pattern.data()))
        throw std::runtime_error("cannot create a temporary root folder");
    m_path = pattern;
    if (const char* previous = std::getenv("VARNICK_ROOT")) {
        m_previous = previous;
        m_hadPrevious = true;
    }
    setenv("VARNICK_ROOT", m_path.c_str(), 1);
}

ScopedTempRoot::~ScopedTempRoot()
{
    if (m_hadPrevious)
        setenv("VARNICK_ROOT", m_previous.c_str(), 1);
    else
        unsetenv("VARNICK_ROOT");
    if (!m_keep) {
        // Removal errors are swallowed, so the destructor never throws.
        std::error_code ignored;
        std::filesystem::remove_all(m_path, ignored);
    }
}

} // namespace platform::testing
