/*
 * Checks the Win32 profile (INI file) functions against a code-page-932 message file that is
 * written before each test. The tests cover string and integer lookups, listings of keys, sections
 * and section lines, writes that edit the file in place, refused writes, and the WIN.INI forms.
 * Each lookup goes through both the A and the W entry points. So the expected text is converted to
 * CP932 bytes or to UTF-16, and lengths are counted in the caller's units. Files are compared byte
 * for byte through FileText, so line ends, kept comments and encoding all count.
 */
#include "platform/registry/profile.h"

#include "platform/base/root.h"
#include "platform/base/text.h"
#include "platform/registry/tests/registry_testing.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace platform::registry {
namespace {

using namespace std::string_literals;
using testing::Cp932;
using testing::ReadBytes;
using testing::WriteBytes;

// Returns the file's raw bytes without decoding them, so CRLF pairs and CP932 multibyte text
// compare exactly against the expected literals.
std::string FileText(const std::filesystem::path& file)
{
    std::vector<BYTE> bytes = ReadBytes(file);
    return std::string(bytes.begin(), bytes.end());
}

class Profile : public ::testing::Test {
protected:
    // Runs before each test, so every test starts from this file even after an earlier test
    // rewrote it. The lines cover blanks around keys and values, a duplicate key that differs only
    // in case, quotes, a line without '=', a comment, a second section whose name differs only in
    // case, an indented section header, and CP932 names that include full-width letters.
    void SetUp() override
    {
        m_file = base::RootFolder() / "varnick3.ini";
        WriteBytes(m_file, Cp932("; message file\r\n"
                                 "[Message]\r\n"
                                 "0x0001 = first text  \r\n"
                                 "0X0001=second\r\n"
                                 "quoted=\"  spaced  \"\r\n"
                                 "single='x'\r\n"
                                 "mismatched=\"x'\r\n"
                                 "empty=\r\n"
                                 "bare line\r\n"
                                 "; comment=not a key\r\n"
                                 "[message]\r\n"
                                 "0x0002=in the second section of that name\r\n"
                                 "  [ DEVICE ]  \r\n"
                                 "Capture=Card ; not a comment\r\n"
                                 "日本=値\r\n"
                                 "ＡＢＣ=full width\r\n"
                                 "ア=katakana a\r\n"));
    }

    std::filesystem::path m_file;
};

TEST_F(Profile, LooksUpStringsAsWin32Does)
{
    // Blanks around key and value are trimmed, and one pair of matching quotes is stripped. A key
    // that is present with an empty value returns empty text, not the default. With size 5 the
    // text is cut to "firs" plus the terminator, length 4; size 1 leaves only the terminator,
    // length 0.
    const struct {
        const char* section;
        const char* key;
        const char* fallback;
        // Buffer size handed to the call, in characters of the A or W call; it never exceeds the
        // 64-element arrays below.
        DWORD size;
        const char* expected;
    } cases[] = {
        {"Message", "0x0001", "", 64, "first text"},
        {"MESSAGE", "0X0001", "", 64, "first text"},  // first match wins
        {"Message", "quoted", "", 64, "  spaced  "},
        {"Message", "single", "", 64, "x"},
        {"Message", "mismatched", "", 64, "\"x'"},
        {"Message", "empty", "dflt", 64, ""},
        {"Message", "bare line", "dflt", 64, ""},
        {"Message", "; comment", "dflt", 64, "dflt"},
        {"Message", "0x0002", "dflt", 64, "dflt"},     // only the first section counts
        {"Nowhere", "key", "dflt \t ", 64, "dflt"},   // trailing blanks of the default go
        {"Message", "missing", nullptr, 64, ""},
        {"Message", "0x0001", "", 5, "firs"},
        {"Message", "0x0001", "", 1, ""},
        {"device", "CAPTURE", "", 64, "Card ; not a comment"},
        {"DEVICE", "日本", "", 64, "値"},
        {"DEVICE", "ａｂｃ", "", 64, "full width"},
        {"DEVICE", "ヂ", "dflt", 64, "dflt"},  // 0x8361 is not a case of 0x8341
    };
    const std::string file = Cp932(m_file.string());
    const std::u16string wideFile = base::Utf8ToUtf16(m_file.string());
    for (const auto& test : cases) {
        std::string section = Cp932(test.section);
        std::string key = Cp932(test.key);
        // A null default is passed as nullptr itself, and the result must then be empty text.
        std::string fallback = test.fallback ? Cp932(test.fallback) : "";
        char buffer[64];
        // The returned length excludes the terminator, so it equals the expected text's length in
        // CP932 bytes.
        DWORD length = GetPrivateProfileStringA(section.c_str(), key.c_str(),
                                                test.fallback ? fallback.c_str() : nullptr, buffer, test.size,
                                                file.c_str());
        EXPECT_EQ(std::string(buffer), Cp932(test.expected)) << test.section << "/" << test.key;
        EXPECT_EQ(length, Cp932(test.expected).size()) << test.section << "/" << test.key;

        // The W call repeats every case on UTF-16 text, and its length counts char16_t units, so 値
        // is one unit here but two bytes in the A call.
        std::u16string wideFallback = base::Utf8ToUtf16(test.fallback ? test.fallback : "");
        char16_t wide[64];
        length = GetPrivateProfileStringW(base::Utf8ToUtf16(test.section).c_str(), base::Utf8ToUtf16(test.key).c_str(),
                                          test.fallback ? wideFallback.c_str() : nullptr, wide, test.size,
                                          wideFile.c_str());
        EXPECT_EQ(std::u16string(wide), base::Utf8ToUtf16(test.expected)) << test.section << "/" << test.key;
        EXPECT_EQ(length, base::Utf8ToUtf16(test.expected).size());
    }

    char buffer[16];
    // Cleared first, so the error checked below can only come from this call.
    SetLastError(0);
    // A missing file still yields the default, 4 characters for "none", and records
    // ERROR_FILE_NOT_FOUND.
    EXPECT_EQ(GetPrivateProfileStringA("Message", "0x0001", "none", buffer, 16, "missing.ini"), 4u);
    EXPECT_STREQ(buffer, "none");
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

TEST_F(Profile, ListsKeysSectionsAndSectionLines)
{
    const std::string file = m_file.string();
    // A null key name lists the section's keys, and a null section lists the section names; each
    // entry ends in a NUL and the list ends in one more. The result leaves out that final NUL, so
    // the Message keys give 7+7+7+7+11+6+10 = 55. A cut list returns size minus 2: size 10 holds
    // "0x0001\0", one more character and two NULs, giving 8. Section lines come back as key=value,
    // without the blanks around '=' or at the end.
    const struct {
        const char* what;
        const char* section;
        bool keysOf;  // else GetPrivateProfileSection
        DWORD size;
        // Only this prefix is compared; bytes past it may keep the fill.
        std::string expected;
        DWORD result;
    } cases[] = {
        {"keys", "message", true, 256, "0x0001\0" "0X0001\0quoted\0single\0mismatched\0empty\0bare line\0\0"s, 55},
        {"sections", nullptr, true, 256, Cp932("Message\0message\0DEVICE\0\0"s), 23},
        {"cut keys", "Message", true, 10, "0x0001\0" "0\0\0"s, 8},
        {"cut sections", nullptr, true, 3, "M\0\0"s, 1},
        {"missing section", "Nowhere", true, 8, "\0\0"s, 0},
        {"section lines", "DEVICE", false, 256,
         Cp932("Capture=Card ; not a comment\0日本=値\0ＡＢＣ=full width\0ア=katakana a\0\0"s), 69},
        {"cut section lines", "Message", false, 30, "0x0001=first text\0" "0X0001=sec\0\0"s, 28},
    };
    for (const auto& test : cases) {
        std::string section = test.section ? Cp932(test.section) : "";
        // Filled with 0xEE so that bytes the call did not write stay visible, and the compared
        // prefix proves where the NULs were written.
        std::string buffer(300, '\xEE');
        DWORD result = test.keysOf ? GetPrivateProfileStringA(test.section ? section.c_str() : nullptr, nullptr, "",
                                                              buffer.data(), test.size, file.c_str())
                                   : GetPrivateProfileSectionA(section.c_str(), buffer.data(), test.size, file.c_str());
        EXPECT_EQ(result, test.result) << test.what;
        EXPECT_EQ(buffer.substr(0, test.expected.size()), test.expected) << test.what;
    }

    std::u16string wide(64, u'\xEEEE');
    // The section name matches without regard to case, and the result counts UTF-16 units:
    // 29+5+15+13 = 62, against 69 CP932 bytes for the same lines above.
    EXPECT_EQ(GetPrivateProfileSectionW(u"device", wide.data(), 64, base::Utf8ToUtf16(file).c_str()), 62u);
    // 63 units include the final extra NUL, which the result of 62 leaves out.
    EXPECT_EQ(wide.substr(0, 63),
              u"Capture=Card ; not a comment\0日本=値\0ＡＢＣ=full width\0ア=katakana a\0\0"s);
}

TEST_F(Profile, ReadsIntegersFromTheLeadingDigits)
{
    // Uses LF line ends. The values cover surrounding blanks, trailing letters, a hex prefix, a
    // minus sign, an empty value, a non-number and quotes.
    WriteBytes(m_file, "[n]\na=42\nb=  42  \nc=55zz\nd=0x1A\ne=-3\nf=\ng=abc\nh=\"7\"\n");
    const std::string file = m_file.string();
    const struct {
        const char* key;
        UINT expected;
    } cases[] = {
        {"a", 42}, {"b", 42}, {"c", 55}, {"d", 26}, {"e", static_cast<UINT>(-3)}, {"f", 0}, {"g", 0}, {"h", 7},
        {"missing", 9},
    };
    // Only the leading digits count: "55zz" gives 55, "0x1A" is read as hexadecimal 26, and "-3"
    // wraps to the UINT equal to -3. An empty or non-numeric value gives 0 rather than the
    // default; only a missing key returns the default.
    for (const auto& test : cases)
        EXPECT_EQ(GetPrivateProfileIntA("N", test.key, 9, file.c_str()), test.expected) << test.key;
    // Section and key names match without regard to case in the W call too.
    EXPECT_EQ(GetPrivateProfileIntW(u"n", u"D", 9, base::Utf8ToUtf16(file).c_str()), 26u);
    // A missing file gives the default.
    EXPECT_EQ(GetPrivateProfileIntA("n", "a", 9, "missing.ini"), 9u);
}

TEST_F(Profile, WritesKeepEveryOtherLine)
{
    // The file has a comment before the first section, and a comment and a blank line inside [A].
    WriteBytes(m_file, "; settings\r\n[A]\r\nx=1\r\n; keep me\r\n\r\n[B]\r\ny=2\r\n");
    const std::string file = m_file.string();
    // Each step works on the file the previous step left. A changed value stays on its line under
    // the spelling already in the file. A new key goes after the comment, before the section's
    // blank line, and a new section goes at the end. A null value removes one key, and removing a
    // missing key still succeeds without change. A null key removes the whole section with its
    // comment and blank line, while the comment before the first section stays.
    const struct {
        const char* section;
        const char* key;
        const char* value;
        std::string expected;
    } steps[] = {
        {"a", "X", "10", "; settings\r\n[A]\r\nx=10\r\n; keep me\r\n\r\n[B]\r\ny=2\r\n"},
        {"A", "z", "3", "; settings\r\n[A]\r\nx=10\r\n; keep me\r\nz=3\r\n\r\n[B]\r\ny=2\r\n"},
        {"C", "k", "v", "; settings\r\n[A]\r\nx=10\r\n; keep me\r\nz=3\r\n\r\n[B]\r\ny=2\r\n[C]\r\nk=v\r\n"},
        {"b", "Y", nullptr, "; settings\r\n[A]\r\nx=10\r\n; keep me\r\nz=3\r\n\r\n[B]\r\n[C]\r\nk=v\r\n"},
        {"B", "nothing", nullptr, "; settings\r\n[A]\r\nx=10\r\n; keep me\r\nz=3\r\n\r\n[B]\r\n[C]\r\nk=v\r\n"},
        {"a", nullptr, nullptr, "; settings\r\n[B]\r\n[C]\r\nk=v\r\n"},
        {"B", "new", "1", "; settings\r\n[B]\r\nnew=1\r\n[C]\r\nk=v\r\n"},
    };
    for (const auto& test : steps) {
        EXPECT_TRUE(WritePrivateProfileStringA(test.section, test.key, test.value, file.c_str()));
        EXPECT_EQ(FileText(m_file), test.expected) << test.section << "/" << (test.key ? test.key : "(null)");
    }

    // Unix line ends stay Unix line ends; a new file gets CRLF.
    WriteBytes(m_file, "[A]\nx=1");
    // The last line had no line end, so one is added before the new key, and the new key ends in
    // LF like the rest of the file.
    EXPECT_TRUE(WritePrivateProfileStringA("A", "y", "2", file.c_str()));
    EXPECT_EQ(FileText(m_file), "[A]\nx=1\ny=2\n");
    // The W call creates the relative file in the root folder with CRLF and stores its UTF-16 text
    // as CP932.
    EXPECT_TRUE(WritePrivateProfileStringW(u"設定", u"Pref", u"東京", u"new.ini"));
    EXPECT_EQ(FileText(base::RootFolder() / "new.ini"), Cp932("[設定]\r\nPref=東京\r\n"));
    // Deleting a section of a file that does not exist reports success without creating the file.
    EXPECT_TRUE(WritePrivateProfileStringA("gone", nullptr, nullptr, "never.ini"));
    EXPECT_FALSE(std::filesystem::exists(base::RootFolder() / "never.ini"));
}

TEST_F(Profile, RefusesWritesThatCannotBeMade)
{
    // Kept to show at the end that none of the refused writes touched the file.
    const std::string before = FileText(m_file);
    const std::string file = m_file.string();
    // Each row would break the file's syntax: a key with no section, a line break inside a value,
    // ']' in a section name, '=' in a key name, or a CR in a section name even when deleting.
    const struct {
        const char* section;
        const char* key;
        const char* value;
    } refused[] = {
        {nullptr, "k", "v"}, {"A", "k", "two\nlines"}, {"A]", "k", "v"}, {"A", "k=", "v"}, {"A\r", nullptr, nullptr},
    };
    for (const auto& test : refused) {
        SetLastError(0);
        EXPECT_FALSE(WritePrivateProfileStringA(test.section, test.key, test.value, file.c_str()));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    }
    ::chmod(m_file.c_str(), 0444);
    // The file was made read-only just above, so this write fails with ERROR_ACCESS_DENIED; the
    // mode is put back before the next call.
    SetLastError(0);
    EXPECT_FALSE(WritePrivateProfileStringA("Message", "0x0001", "changed", file.c_str()));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    ::chmod(m_file.c_str(), 0644);
    // A missing parent folder gives ERROR_PATH_NOT_FOUND.
    EXPECT_FALSE(WritePrivateProfileStringA("A", "k", "v", (base::RootFolder() / "no/such/folder.ini").c_str()));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
    // Also proves the read-only failure left the contents as they were.
    EXPECT_EQ(FileText(m_file), before);
}

TEST_F(Profile, WinIniAndRelativeNamesLiveInTheRootFolder)
{
    // The WIN.INI forms work on base::WinIniPath(), which this write creates with CRLF.
    EXPECT_TRUE(WriteProfileStringA("vup", "vup", "1.0.2"));
    EXPECT_EQ(FileText(base::WinIniPath()), "[vup]\r\nvup=1.0.2\r\n");
    char buffer[16];
    // The lookup ignores case, and 5 is the length of "1.0.2".
    EXPECT_EQ(GetProfileStringA("VUP", "VUP", "", buffer, sizeof buffer), 5u);
    EXPECT_STREQ(buffer, "1.0.2");
    // Only the leading digits count, so "1.0.2" reads as 1.
    EXPECT_EQ(GetProfileIntA("vup", "vup", 7), 1u);
    char16_t wide[16];
    EXPECT_EQ(GetProfileStringW(u"vup", u"missing", u"none", wide, 16), 4u);
    // A null value deletes the key, so the next read falls back to 7.
    EXPECT_TRUE(WriteProfileStringW(u"vup", u"vup", nullptr));
    EXPECT_EQ(GetProfileIntW(u"vup", u"vup", 7), 7u);

    // A relative name resolves against the root folder and finds the file written by SetUp; 10 is
    // the length of "first text".
    EXPECT_EQ(GetPrivateProfileStringA("message", "0x0001", "", buffer, sizeof buffer, "varnick3.ini"), 10u);
    EXPECT_STREQ(buffer, "first text");
}

} // namespace
} // namespace platform::registry
