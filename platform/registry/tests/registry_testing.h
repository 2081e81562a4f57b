/*
 * Helpers shared by the registry tests: ScopedKey owns one HKEY and closes it when destroyed,
 * unless release() hands it back first. The free functions turn test strings into the byte vectors
 * that the value functions take, and move raw bytes to and from files.
 */
#pragma once
// Small helpers shared by the registry's tests.

#include "platform/base/text.h"
#include "platform/registry/hive_format.h"
#include "platform/registry/registry.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace platform::registry::testing {

// Closes its key at the end of the scope.
class ScopedKey {
public:
    ScopedKey() = default;
    explicit ScopedKey(HKEY key) : m_key(key) {}
    ~ScopedKey()
    {
        if (m_key)
            RegCloseKey(m_key);
    }
    ScopedKey(const ScopedKey&) = delete;
    ScopedKey& operator=(const ScopedKey&) = delete;

    operator HKEY() const { return m_key; }
    HKEY get() const { return m_key; }
    // Gives Reg*Ex-style calls the address of the held handle; a key already held is overwritten
    // there without being closed.
    PHKEY out() { return &m_key; }
    HKEY release()
    {
        HKEY key = m_key;
        m_key = nullptr;
        return key;
    }

private:
    HKEY m_key = nullptr;
};

// Copies each char as one byte and adds no terminator.
inline std::vector<BYTE> Bytes(const std::string& text) { return std::vector<BYTE>(text.begin(), text.end()); }

inline std::vector<BYTE> Utf16Bytes(const std::u16string& text) { return DataOf(text); }

// The same bytes as Utf16Bytes, held in a std::string with one char per byte.
inline std::string Utf16String(const std::u16string& text)
{
    std::vector<BYTE> bytes = DataOf(text);
    return std::string(bytes.begin(), bytes.end());
}

// UTF-8 text of the test's source as the CP932 bytes the "A" functions take.
inline std::string Cp932(const std::string& utf8) { return base::Utf8ToCp932(utf8); }

inline std::vector<BYTE> ReadBytes(const std::filesystem::path& file)
{
    std::ifstream in(file, std::ios::binary);
    // Reads the whole file in binary; a file that cannot be opened yields an empty vector.
    return std::vector<BYTE>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void WriteBytes(const std::filesystem::path& file, const std::string& contents)
{
    // Creates or truncates the file; a failed open is silently ignored.
    std::ofstream(file, std::ios::binary) << contents;
}

} // namespace platform::registry::testing
