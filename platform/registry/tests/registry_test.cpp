/*
 * Exercises the registry functions through their A and W entry points. The tests cover creating
 * and opening keys, case-insensitive names, enumeration order, every value type, sizes and
 * terminators, deletion, access rights, the HKEY_CLASSES_ROOT alias, and hives whose files are
 * read-only or damaged. The helpers wrap W calls and check results with EXPECT, so a failure
 * inside a helper is reported there while the test goes on. Each test expects to begin with an
 * empty registry. HKEY_LOCAL_MACHINE lives in HKLM.hive under base::RegistryFolder(), and some
 * tests replace, lock or corrupt that file to show the hive is read from it.
 */
#include "platform/registry/registry.h"

#include "platform/base/debug.h"
#include "platform/base/root.h"
#include "platform/base/text.h"
#include "platform/registry/tests/registry_testing.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sys/stat.h>

namespace platform::registry {
namespace {

using namespace std::string_literals;
using testing::Bytes;
using testing::Cp932;
using testing::ReadBytes;
using testing::ScopedKey;
using testing::Utf16Bytes;
using testing::Utf16String;
using testing::WriteBytes;

// Nested key path used by most tests; its mixed case is the spelling that later enumerations
// expect back.
constexpr const char16_t* kProductKey = u"Software\\CORVANTA\\Varnick\\3.0";

// Creates or opens path under parent and returns the new handle, or nullptr after a failed EXPECT.
// The caller owns the handle, usually through ScopedKey. When given, disposition reports whether
// the key was new.
HKEY Create(HKEY parent, const char16_t* path, DWORD* disposition = nullptr, REGSAM access = KEY_ALL_ACCESS)
{
    HKEY key = nullptr;
    EXPECT_EQ(RegCreateKeyExW(parent, path, 0, nullptr, REG_OPTION_NON_VOLATILE, access, nullptr, &key, disposition),
              ERROR_SUCCESS);
    return key;
}

// Stores text as REG_SZ with its UTF-16 terminator included in the byte count, so "東京" takes 6
// bytes. The result is returned unchecked so that tests can expect failures.
LONG SetSz(HKEY key, const char16_t* name, std::u16string_view text)
{
    std::vector<BYTE> data = Utf16Bytes(std::u16string(text) + u'\0');
    return RegSetValueExW(key, name, 0, REG_SZ, data.data(), static_cast<DWORD>(data.size()));
}

// Creates the key and closes it at once through ScopedKey's destructor, leaving only the key
// behind in the hive.
void CreateOnly(HKEY parent, const char16_t* path) { ScopedKey key(Create(parent, path)); }

// Reads a string value through the W call into a zeroed 256-unit buffer. The zeroes terminate the
// text even if the stored data lacks its NUL, and the returned string stops at the first NUL.
std::u16string QuerySz(HKEY key, const char16_t* name)
{
    char16_t buffer[256] = {};
    // RegQueryValueExW takes the size in bytes, here 512.
    DWORD size = sizeof buffer;
    DWORD type = REG_NONE;
    EXPECT_EQ(RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<LPBYTE>(buffer), &size), ERROR_SUCCESS);
    return buffer;
}

// The names RegEnumValueW or RegEnumKeyExW give, in their order.
std::vector<std::u16string> Names(HKEY key, bool ofSubkeys)
{
    std::vector<std::u16string> names;
    // Walks the indices from 0 until a call fails; that failure must be ERROR_NO_MORE_ITEMS for
    // the list to count as complete.
    for (DWORD i = 0;; ++i) {
        char16_t name[256];
        // Reset on each pass because the call replaces it with the name's length in characters,
        // without the terminator, and that length builds the string.
        DWORD size = 256;
        LONG result = ofSubkeys ? RegEnumKeyExW(key, i, name, &size, nullptr, nullptr, nullptr, nullptr)
                                : RegEnumValueW(key, i, name, &size, nullptr, nullptr, nullptr, nullptr);
        if (result != ERROR_SUCCESS) {
            EXPECT_EQ(result, ERROR_NO_MORE_ITEMS);
            return names;
        }
        names.emplace_back(name, size);
    }
}

std::vector<std::u16string> ValueNames(HKEY key) { return Names(key, false); }
std::vector<std::u16string> SubkeyNames(HKEY key) { return Names(key, true); }

std::filesystem::path LocalMachineFile() { return base::RegistryFolder() / "HKLM.hive"; }

// Replaces the hive file by a copy of itself, as another process writing it
// would: the next call must read the hive back from the file.
void RewriteLocalMachineFile()
{
    // The copy is byte-identical, so any check made afterwards passes only if every value survives
    // being read back from the file.
    std::filesystem::path copy = LocalMachineFile();
    copy += ".copy";
    std::filesystem::copy_file(LocalMachineFile(), copy);
    std::filesystem::rename(copy, LocalMachineFile());
}

TEST(Registry, CreateTellsCreatedFromOpenedAndOpenFindsOnlyExistingKeys)
{
    // Seeded with a non-null handle, so the check below shows that a failed open writes nullptr to
    // the out parameter.
    HKEY key = HKEY_LOCAL_MACHINE;
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, kProductKey, 0, KEY_READ, &key), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(key, nullptr);

    DWORD disposition = 0;
    ScopedKey created(Create(HKEY_LOCAL_MACHINE, kProductKey, &disposition));
    EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);
    // The same path in another case opens the key created above rather than making a second one.
    ScopedKey again(Create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\corvanta\\varnick\\3.0", &disposition));
    EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY);
    // Path relative to an open handle; both levels are created in one call.
    ScopedKey below(Create(again, u"Pellcove\\Status", &disposition));
    EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);

    ScopedKey opened;
    EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "software\\CORVANTA\\varnick\\3.0\\pellcove", 0, KEY_READ,
                            opened.out()),
              ERROR_SUCCESS);
    ScopedKey same;
    // A null subkey opens the same key again, and the result is a distinct handle that must be
    // closed on its own.
    EXPECT_EQ(RegOpenKeyW(opened, nullptr, same.out()), ERROR_SUCCESS);
    EXPECT_NE(same.get(), opened.get());

    // A leading backslash or an empty path component is refused as ERROR_BAD_PATHNAME, by open and
    // create alike.
    for (const char16_t* bad : {u"\\Software", u"Software\\\\CORVANTA"}) {
        HKEY ignored = nullptr;
        EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, bad, 0, KEY_READ, &ignored), ERROR_BAD_PATHNAME);
        EXPECT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, bad, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &ignored, nullptr),
                  ERROR_BAD_PATHNAME);
    }
    // An arbitrary handle value not obtained from any call is refused.
    EXPECT_EQ(RegCloseKey(reinterpret_cast<HKEY>(std::uintptr_t(0x7777777))), ERROR_INVALID_HANDLE);
    HKEY closed = Create(HKEY_CURRENT_USER, u"x");
    EXPECT_EQ(RegCloseKey(closed), ERROR_SUCCESS);
    // Once closed, a handle fails with ERROR_INVALID_HANDLE, both on a second close and on any
    // other use.
    EXPECT_EQ(RegCloseKey(closed), ERROR_INVALID_HANDLE);
    EXPECT_EQ(RegQueryValueExW(closed, u"v", nullptr, nullptr, nullptr, nullptr), ERROR_INVALID_HANDLE);
}

TEST(Registry, NamesMatchWithoutRegardToCaseAndKeepTheirCase)
{
    ScopedKey key(Create(HKEY_LOCAL_MACHINE, kProductKey));
    EXPECT_EQ(SetSz(key, u"InstallPath", u"/opt/a"), ERROR_SUCCESS);
    // Setting the same name in another case overwrites the value, and enumeration keeps the first
    // spelling.
    EXPECT_EQ(SetSz(key, u"INSTALLPATH", u"/opt/b"), ERROR_SUCCESS);
    EXPECT_EQ(QuerySz(key, u"installpath"), u"/opt/b");
    EXPECT_EQ(ValueNames(key), std::vector<std::u16string>{u"InstallPath"});

    ScopedKey software;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE", 0, KEY_READ, software.out()), ERROR_SUCCESS);
    // The subkey keeps the spelling of its first creation, not the uppercase path used here to
    // open its parent.
    EXPECT_EQ(SubkeyNames(software), std::vector<std::u16string>{u"CORVANTA"});

    DWORD disposition = 0;
    ScopedKey wide(Create(key, u"ＡＢＣäΩЖ", &disposition));
    // Case folding reaches beyond ASCII: full-width, Latin-1, Greek and Cyrillic letters of the
    // other case name the same key, and enumeration shows the first spelling.
    ScopedKey folded(Create(key, u"ａｂｃÄωж", &disposition));
    EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY);
    EXPECT_EQ(SubkeyNames(key), std::vector<std::u16string>{u"ＡＢＣäΩЖ"});
}

TEST(Registry, ValuesEnumerateInCreationOrderAndSubkeysSorted)
{
    ScopedKey key(Create(HKEY_CURRENT_USER, kProductKey));
    for (const char16_t* name : {u"Zeta", u"alpha", u"Mid"})
        SetSz(key, name, u"1");
    // Overwriting a value in another case keeps its place in the order.
    SetSz(key, u"ALPHA", u"2");
    EXPECT_EQ(ValueNames(key), (std::vector<std::u16string>{u"Zeta", u"alpha", u"Mid"}));
    EXPECT_EQ(RegDeleteValueW(key, u"zeta"), ERROR_SUCCESS);
    EXPECT_EQ(RegDeleteValueW(key, u"zeta"), ERROR_FILE_NOT_FOUND);
    // A value that is deleted and set again moves to the end.
    SetSz(key, u"Zeta", u"3");
    EXPECT_EQ(ValueNames(key), (std::vector<std::u16string>{u"alpha", u"Mid", u"Zeta"}));

    for (const char16_t* name : {u"b", u"A", u"c", u"B2"})
        CreateOnly(key, name);
    // Subkeys come back sorted without regard to case, so "b" comes before "B2".
    EXPECT_EQ(SubkeyNames(key), (std::vector<std::u16string>{u"A", u"b", u"B2", u"c"}));

    char16_t small[2];
    // "B2" at index 2 needs 3 characters with its terminator, so a size of 2 gives
    // ERROR_MORE_DATA.
    EXPECT_EQ(RegEnumKeyW(key, 2, small, 2), ERROR_MORE_DATA);
    char name[8];
    // The A call's size also counts the terminator, and 3 fits "B2" exactly.
    EXPECT_EQ(RegEnumKeyA(key, 2, name, 3), ERROR_SUCCESS);
    EXPECT_STREQ(name, "B2");
    // Index 4 is one past the four subkeys.
    EXPECT_EQ(RegEnumKeyA(key, 4, name, 8), ERROR_NO_MORE_ITEMS);
}

TEST(Registry, EveryValueTypeRoundTripsThroughAnsiAndWide)
{
    // ansi holds the bytes that the A calls store and return. wide is set only for string types,
    // whose W bytes are the UTF-16 form; every other type uses the same bytes through both calls.
    const struct {
        const char* what;
        DWORD type;
        std::string ansi;       // as the "A" functions see it
        std::u16string wide;    // as the "W" functions see it, for strings
    } cases[] = {
        {"sz", REG_SZ, Cp932("東京\0"s), u"東京\0"s},
        {"empty sz", REG_SZ, "\0"s, u"\0"s},
        {"expand_sz", REG_EXPAND_SZ, Cp932("%TEMP%\\表示\0"s), u"%TEMP%\\表示\0"s},
        {"multi_sz", REG_MULTI_SZ, Cp932("ab\0日本\0\0"s), u"ab\0日本\0\0"s},
        {"dword", REG_DWORD, "\x2a\x00\x00\x80"s, {}},
        {"qword", REG_QWORD, "\x01\x02\x03\x04\x05\x06\x07\x08"s, {}},
        {"binary", REG_BINARY, "\x00\x01\xff\x5c\x0a"s, {}},
        {"none", REG_NONE, ""s, {}},
    };
    ScopedKey key(Create(HKEY_LOCAL_MACHINE, kProductKey));
    // Reads name through both entry points: the W view must give the UTF-16 bytes and the A view
    // the CP932 bytes, whichever call stored the value.
    auto check = [&](const auto& test, const char16_t* name) {
        std::vector<BYTE> ansi = Bytes(test.ansi);
        std::vector<BYTE> wide = test.wide.empty() ? ansi : Utf16Bytes(test.wide);
        BYTE buffer[64];
        DWORD size = sizeof buffer;
        DWORD type = REG_NONE;
        ASSERT_EQ(RegQueryValueExW(key, name, nullptr, &type, buffer, &size), ERROR_SUCCESS);
        EXPECT_EQ(type, test.type);
        EXPECT_EQ(std::vector<BYTE>(buffer, buffer + size), wide) << test.what;
        // Reset because the W query replaced size with the data length.
        size = sizeof buffer;
        // The A call needs the name in CP932 as well.
        std::string ansiName = base::Utf16ToCp932(name);
        ASSERT_EQ(RegQueryValueExA(key, ansiName.c_str(), nullptr, &type, buffer, &size), ERROR_SUCCESS);
        EXPECT_EQ(std::vector<BYTE>(buffer, buffer + size), ansi) << test.what;
    };
    for (const auto& test : cases) {
        std::u16string viaAnsi = u"A " + base::Utf8ToUtf16(test.what);
        std::u16string viaWide = u"W " + base::Utf8ToUtf16(test.what);
        std::vector<BYTE> ansi = Bytes(test.ansi);
        std::vector<BYTE> wide = test.wide.empty() ? ansi : Utf16Bytes(test.wide);
        ASSERT_EQ(RegSetValueExA(key, base::Utf16ToCp932(viaAnsi).c_str(), 0, test.type, ansi.data(),
                                 static_cast<DWORD>(ansi.size())),
                  ERROR_SUCCESS);
        ASSERT_EQ(RegSetValueExW(key, viaWide.c_str(), 0, test.type, wide.data(), static_cast<DWORD>(wide.size())),
                  ERROR_SUCCESS);
        check(test, viaAnsi.c_str());
        check(test, viaWide.c_str());
    }
    // After the hive file is replaced, every value written by either call must read back the same.
    RewriteLocalMachineFile();
    for (const auto& test : cases) {
        check(test, (u"A " + base::Utf8ToUtf16(test.what)).c_str());
        check(test, (u"W " + base::Utf8ToUtf16(test.what)).c_str());
    }
}

TEST(Registry, SizesTerminatorsAndMoreData)
{
    ScopedKey key(Create(HKEY_LOCAL_MACHINE, kProductKey));
    // Stored as 6 UTF-16 bytes; the A view is 4 CP932 bytes plus a NUL, which makes 5.
    ASSERT_EQ(SetSz(key, u"Pref", u"東京"), ERROR_SUCCESS);
    DWORD number = 7;
    ASSERT_EQ(RegSetValueExW(key, u"n", 0, REG_DWORD, reinterpret_cast<BYTE*>(&number), 4), ERROR_SUCCESS);

    // Each row gives the size reported in the caller's units: 5 for Pref through A, 6 through W,
    // and 4 for the DWORD. A null buffer only asks for the size, and a buffer one byte short gives
    // ERROR_MORE_DATA together with the needed size.
    const struct {
        bool ansi;
        const char* name;
        bool withBuffer;
        DWORD bufferSize;
        LONG result;
        DWORD size;
    } cases[] = {
        {true, "Pref", false, 0, ERROR_SUCCESS, 5},  {true, "Pref", true, 4, ERROR_MORE_DATA, 5},
        {true, "Pref", true, 5, ERROR_SUCCESS, 5},   {false, "Pref", false, 0, ERROR_SUCCESS, 6},
        {false, "Pref", true, 5, ERROR_MORE_DATA, 6}, {false, "Pref", true, 6, ERROR_SUCCESS, 6},
        {false, "n", true, 2, ERROR_MORE_DATA, 4},   {true, "n", true, 4, ERROR_SUCCESS, 4},
    };
    for (const auto& test : cases) {
        BYTE buffer[16];
        // Filled with 0xEE so that any write into a too-small buffer would show.
        std::fill(std::begin(buffer), std::end(buffer), BYTE(0xEE));
        DWORD size = test.bufferSize;
        DWORD type = REG_NONE;
        LPBYTE data = test.withBuffer ? buffer : nullptr;
        std::u16string wideName = base::Utf8ToUtf16(test.name);
        LONG result = test.ansi ? RegQueryValueExA(key, test.name, nullptr, &type, data, &size)
                                : RegQueryValueExW(key, wideName.c_str(), nullptr, &type, data, &size);
        EXPECT_EQ(result, test.result) << test.name << " " << test.bufferSize;
        EXPECT_EQ(size, test.size) << test.name << " " << test.bufferSize;
        // The type comes back in every case, even with ERROR_MORE_DATA or without a buffer.
        EXPECT_NE(type, REG_NONE);
        if (result == ERROR_MORE_DATA) {
            EXPECT_EQ(buffer[0], 0xEE) << "a too small buffer is left alone";
        }
        if (result == ERROR_SUCCESS && test.withBuffer && std::string_view(test.name) == "Pref") {
            EXPECT_EQ(buffer[size - 1], 0) << "the terminator comes back";
        }
    }

    // Strings set without their terminator are stored with it.
    const struct {
        // Each row stores data without its terminator, and expectedAnsi is what the A call reads
        // back, count included. A string gains its NUL. A REG_MULTI_SZ gains both its last
        // string's NUL and the closing NUL, so "a\0b" and "a\0b\0" both become "a\0b\0\0". Empty
        // data becomes a lone NUL.
        bool ansi;
        DWORD type;
        std::string data;
        std::string expectedAnsi;
    } unterminated[] = {
        {true, REG_SZ, "abc", "abc\0"s},
        {false, REG_SZ, Utf16String(u"abc"), "abc\0"s},
        {true, REG_MULTI_SZ, "a\0b"s, "a\0b\0\0"s},
        {true, REG_MULTI_SZ, "a\0b\0"s, "a\0b\0\0"s},
        {false, REG_MULTI_SZ, ""s, "\0"s},
        {false, REG_EXPAND_SZ, ""s, "\0"s},
    };
    for (const auto& test : unterminated) {
        LONG result = test.ansi ? RegSetValueExA(key, "s", 0, test.type, Bytes(test.data).data(),
                                                 static_cast<DWORD>(test.data.size()))
                                : RegSetValueExW(key, u"s", 0, test.type, Bytes(test.data).data(),
                                                 static_cast<DWORD>(test.data.size()));
        ASSERT_EQ(result, ERROR_SUCCESS);
        char buffer[16];
        DWORD size = sizeof buffer;
        ASSERT_EQ(RegQueryValueExA(key, "s", nullptr, nullptr, reinterpret_cast<LPBYTE>(buffer), &size),
                  ERROR_SUCCESS);
        EXPECT_EQ(std::string(buffer, size), test.expectedAnsi);
    }
    // Odd-sized wide string data is kept as given.
    const BYTE odd[] = {'a', 0, 'b'};
    ASSERT_EQ(RegSetValueExW(key, u"odd", 0, REG_SZ, odd, 3), ERROR_SUCCESS);
    DWORD size = 0;
    EXPECT_EQ(RegQueryValueExW(key, u"odd", nullptr, nullptr, nullptr, &size), ERROR_SUCCESS);
    EXPECT_EQ(size, 3u);

    BYTE buffer[8];
    // A data buffer without a size pointer is refused.
    EXPECT_EQ(RegQueryValueExW(key, u"n", nullptr, nullptr, buffer, nullptr), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(RegQueryValueExW(key, u"missing", nullptr, nullptr, nullptr, &size), ERROR_FILE_NOT_FOUND);
    // A null data pointer with a nonzero size is refused.
    EXPECT_EQ(RegSetValueExW(key, u"n", 0, REG_BINARY, nullptr, 4), ERROR_INVALID_PARAMETER);
    DWORD type = REG_NONE;
    // With both pointers null the call still succeeds when only the type is asked for.
    EXPECT_EQ(RegQueryValueExW(key, u"n", nullptr, &type, nullptr, nullptr), ERROR_SUCCESS);
    EXPECT_EQ(type, REG_DWORD);

    // The default value has the empty name.
    EXPECT_EQ(RegQueryValueExW(key, nullptr, nullptr, nullptr, nullptr, &size), ERROR_FILE_NOT_FOUND);
    ASSERT_EQ(SetSz(key, nullptr, u"default"), ERROR_SUCCESS);
    // A null name and the empty name reach the same value.
    EXPECT_EQ(QuerySz(key, u""), u"default");
}

TEST(Registry, EnumValueAndQueryInfoReportSizesInTheCallersUnits)
{
    ScopedKey key(Create(HKEY_LOCAL_MACHINE, kProductKey));
    CreateOnly(key, u"ab");
    CreateOnly(key, u"日本語");
    SetSz(key, u"x", u"東京");
    const BYTE blob[10] = {};
    // This name is 4 UTF-16 units and 8 CP932 bytes long, and its 10 bytes of data exceed the 6 of
    // the string value.
    RegSetValueExW(key, u"長い名前", 0, REG_BINARY, blob, sizeof blob);

    DWORD subkeys = 0, longestSubkey = 0, values = 0, longestName = 0, largestData = 0;
    // The W call counts names in UTF-16 units: the longest subkey "日本語" is 3, the longest value
    // name is 4, and the largest data is 10 bytes.
    ASSERT_EQ(RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, &subkeys, &longestSubkey, nullptr, &values,
                               &longestName, &largestData, nullptr, nullptr),
              ERROR_SUCCESS);
    EXPECT_EQ((std::vector<DWORD>{subkeys, longestSubkey, values, longestName, largestData}),
              (std::vector<DWORD>{2, 3, 2, 4, 10}));
    char className[4] = "xyz";
    DWORD classSize = 4;
    // The A call counts the same names in CP932 bytes, 6 and 8, while data stays in bytes, so 10
    // is unchanged. The class buffer is overwritten with an empty name and its size set to 0.
    ASSERT_EQ(RegQueryInfoKeyA(key, className, &classSize, nullptr, &subkeys, &longestSubkey, nullptr, &values,
                               &longestName, &largestData, nullptr, nullptr),
              ERROR_SUCCESS);
    EXPECT_EQ((std::vector<DWORD>{subkeys, longestSubkey, values, longestName, largestData}),
              (std::vector<DWORD>{2, 6, 2, 8, 10}));
    EXPECT_EQ(classSize, 0u);
    EXPECT_EQ(className[0], 0);

    char name[16];
    DWORD nameSize = sizeof name;
    BYTE data[16];
    DWORD dataSize = sizeof data;
    DWORD type = REG_NONE;
    // Index 0 is "x", the first value set. Its data is the A view: "東京" in CP932 with its NUL.
    ASSERT_EQ(RegEnumValueA(key, 0, name, &nameSize, nullptr, &type, data, &dataSize), ERROR_SUCCESS);
    EXPECT_EQ(std::string(name, nameSize), "x");
    EXPECT_EQ(std::string(reinterpret_cast<char*>(data), dataSize), Cp932("東京\0"s));
    nameSize = 8;  // "長い名前" needs 8 bytes and the terminator
    EXPECT_EQ(RegEnumValueA(key, 1, name, &nameSize, nullptr, &type, data, &dataSize), ERROR_MORE_DATA);
    nameSize = 9;
    dataSize = 4;
    // With room for the name, the 4-byte data buffer is now too small, and dataSize comes back as
    // the needed 10.
    EXPECT_EQ(RegEnumValueA(key, 1, name, &nameSize, nullptr, &type, data, &dataSize), ERROR_MORE_DATA);
    EXPECT_EQ(dataSize, 10u);
    // Index 2 is past the two values.
    EXPECT_EQ(RegEnumValueA(key, 2, name, &nameSize, nullptr, &type, data, &dataSize), ERROR_NO_MORE_ITEMS);
}

TEST(Registry, DeleteKeyRefusesSubkeysAndDeleteTreeTakesThemAll)
{
    ScopedKey leaf(Create(HKEY_LOCAL_MACHINE, u"A\\B\\C"));
    SetSz(leaf, u"v", u"1");
    // A key that still has subkeys cannot be deleted, even though it holds no values itself.
    EXPECT_EQ(RegDeleteKeyW(HKEY_LOCAL_MACHINE, u"A"), ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegDeleteKeyW(HKEY_LOCAL_MACHINE, u"A\\missing"), ERROR_FILE_NOT_FOUND);
    // A leaf is deleted even with a value in it, and the path matches in any case.
    EXPECT_EQ(RegDeleteKeyA(HKEY_LOCAL_MACHINE, "a\\b\\c"), ERROR_SUCCESS);
    // An empty path is refused with ERROR_ACCESS_DENIED, and a null one with
    // ERROR_INVALID_PARAMETER.
    EXPECT_EQ(RegDeleteKeyW(HKEY_LOCAL_MACHINE, u""), ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegDeleteKeyW(HKEY_LOCAL_MACHINE, nullptr), ERROR_INVALID_PARAMETER);

    CreateOnly(HKEY_LOCAL_MACHINE, u"A\\B\\C\\D");
    // Removes B together with C and D below it, leaving A with no subkeys.
    EXPECT_EQ(RegDeleteTreeW(HKEY_LOCAL_MACHINE, u"A\\B"), ERROR_SUCCESS);
    ScopedKey a(Create(HKEY_LOCAL_MACHINE, u"A"));
    EXPECT_TRUE(SubkeyNames(a).empty());

    CreateOnly(a, u"X\\Y");
    SetSz(a, u"v", u"1");
    EXPECT_EQ(RegDeleteTreeW(a, nullptr), ERROR_SUCCESS);  // empties the key, keeps it
    EXPECT_TRUE(SubkeyNames(a).empty());
    EXPECT_TRUE(ValueNames(a).empty());
    // Given a name, the tree and the key itself are removed.
    EXPECT_EQ(RegDeleteTreeW(HKEY_LOCAL_MACHINE, u"A"), ERROR_SUCCESS);
    HKEY gone = nullptr;
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"A", 0, KEY_READ, &gone), ERROR_FILE_NOT_FOUND);
}

TEST(Registry, HandleOfADeletedKeyAnswersKeyDeleted)
{
    ScopedKey key(Create(HKEY_LOCAL_MACHINE, u"A\\B"));
    SetSz(key, u"v", u"1");
    // The tree is deleted while key still holds an open handle to A\B, matched here in lower case.
    ASSERT_EQ(RegDeleteTreeW(HKEY_LOCAL_MACHINE, u"a"), ERROR_SUCCESS);

    DWORD size = 0;
    char16_t name[8];
    DWORD nameSize = 8;
    HKEY child = nullptr;
    // Every later use of the handle fails with ERROR_KEY_DELETED: reading, writing, enumerating,
    // creating below and deleting a value.
    EXPECT_EQ(RegQueryValueExW(key, u"v", nullptr, nullptr, nullptr, &size), ERROR_KEY_DELETED);
    EXPECT_EQ(SetSz(key, u"v", u"2"), ERROR_KEY_DELETED);
    EXPECT_EQ(RegEnumKeyExW(key, 0, name, &nameSize, nullptr, nullptr, nullptr, nullptr), ERROR_KEY_DELETED);
    EXPECT_EQ(RegCreateKeyExW(key, u"C", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &child, nullptr),
              ERROR_KEY_DELETED);
    EXPECT_EQ(RegDeleteValueW(key, u"v"), ERROR_KEY_DELETED);
    // Closing still succeeds; release() hands the handle over so that ScopedKey does not close it
    // a second time.
    EXPECT_EQ(RegCloseKey(key.release()), ERROR_SUCCESS);
}

TEST(Registry, HandlesCarryTheirAccessRights)
{
    CreateOnly(HKEY_LOCAL_MACHINE, u"A\\Existing");
    ScopedKey reader;
    // KEY_WOW64_64KEY is accepted alongside KEY_READ.
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"A", 0, KEY_READ | KEY_WOW64_64KEY, reader.out()), ERROR_SUCCESS);
    // A read-only handle cannot set a value, delete a value or create a new key below.
    EXPECT_EQ(SetSz(reader, u"v", u"1"), ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegDeleteValueW(reader, u"v"), ERROR_ACCESS_DENIED);
    HKEY child = nullptr;
    EXPECT_EQ(RegCreateKeyExW(reader, u"New", 0, nullptr, 0, KEY_READ, nullptr, &child, nullptr),
              ERROR_ACCESS_DENIED);
    // Opening an existing subkey through the read-only handle still succeeds, since no key is
    // created.
    ScopedKey existing(Create(reader, u"existing", nullptr, KEY_READ));

    ScopedKey writer;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"A", 0, KEY_WRITE, writer.out()), ERROR_SUCCESS);
    EXPECT_EQ(SetSz(writer, u"v", u"1"), ERROR_SUCCESS);
    DWORD size = 0;
    // Write rights do not include querying: the writer cannot read back what it set, while the
    // reader can.
    EXPECT_EQ(RegQueryValueExW(writer, u"v", nullptr, nullptr, nullptr, &size), ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegQueryValueExW(reader, u"v", nullptr, nullptr, nullptr, &size), ERROR_SUCCESS);

    ScopedKey queryOnly;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"A", 0, KEY_QUERY_VALUE, queryOnly.out()), ERROR_SUCCESS);
    char16_t name[16];
    DWORD nameSize = 16;
    // Query-value rights alone do not allow enumerating subkeys.
    EXPECT_EQ(RegEnumKeyExW(queryOnly, 0, name, &nameSize, nullptr, nullptr, nullptr, nullptr),
              ERROR_ACCESS_DENIED);
}

TEST(Registry, ClassesRootIsLocalMachineSoftwareClasses)
{
    // Keys made through HKEY_CLASSES_ROOT must appear under Software\Classes of
    // HKEY_LOCAL_MACHINE.
    const char16_t* clsid = u"CLSID\\{0679FFC0-0BA8-46EF-A486-2BA1B1BAE6E0}";
    DWORD disposition = 0;
    ScopedKey viaRoot(Create(HKEY_CLASSES_ROOT, clsid, &disposition));
    EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);
    // The empty name sets the default value, which is read back below with a null name.
    SetSz(viaRoot, u"", u"PellcoveRec");

    ScopedKey viaMachine;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, (u"Software\\Classes\\"s + clsid).c_str(), 0, KEY_READ,
                            viaMachine.out()),
              ERROR_SUCCESS);
    EXPECT_EQ(QuerySz(viaMachine, nullptr), u"PellcoveRec");
    // Enumerating the root lists only what lies below Software\Classes.
    EXPECT_EQ(SubkeyNames(HKEY_CLASSES_ROOT), std::vector<std::u16string>{u"CLSID"});
}

// The parameter chooses what is made read-only: the hive folder when true, the hive file when
// false.
class ReadOnlyHive : public ::testing::TestWithParam<bool> {};

TEST_P(ReadOnlyHive, RefusesChangesAndStillReads)
{
    const bool folderReadOnly = GetParam();
    {
        // The block closes the handle before the file or folder is locked.
        ScopedKey key(Create(HKEY_LOCAL_MACHINE, kProductKey));
        SetSz(key, u"InstallPath", u"/opt/varnick");
    }
    std::filesystem::path locked = folderReadOnly ? base::RegistryFolder() : LocalMachineFile();
    ::chmod(locked.c_str(), folderReadOnly ? 0555 : 0444);
    // Snapshot used to show that the refused calls left the hive file untouched.
    const std::vector<BYTE> before = ReadBytes(LocalMachineFile());

    HKEY key = nullptr;
    // Opening with write rights fails outright, for the named mask and the numeric one alike; the
    // caller does not get a read-only handle instead.
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, kProductKey, 0, KEY_ALL_ACCESS, &key), ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, kProductKey, 0, 0x2001F, &key), ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Software\\New", 0, nullptr, 0, KEY_READ, nullptr, &key, nullptr),
              ERROR_ACCESS_DENIED);
    EXPECT_EQ(SetSz(HKEY_LOCAL_MACHINE, u"v", u"1"), ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegDeleteTreeW(HKEY_LOCAL_MACHINE, u"Software"), ERROR_ACCESS_DENIED);

    ScopedKey reader;
    // Reading still works through KEY_READ handles.
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, kProductKey, 0, KEY_READ, reader.out()), ERROR_SUCCESS);
    EXPECT_EQ(QuerySz(reader, u"InstallPath"), u"/opt/varnick");
    DWORD disposition = 0;
    // Create on an existing key with read rights only opens it.
    ScopedKey existing(Create(HKEY_LOCAL_MACHINE, kProductKey, &disposition, KEY_READ));
    EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY);
    ScopedKey most;  // the rights the hive allows: reading
    ASSERT_EQ(RegOpenKeyW(HKEY_LOCAL_MACHINE, kProductKey, most.out()), ERROR_SUCCESS);
    EXPECT_EQ(SetSz(most, u"v", u"1"), ERROR_ACCESS_DENIED);
    EXPECT_EQ(QuerySz(most, u"InstallPath"), u"/opt/varnick");

    // HKEY_CURRENT_USER is checked as writable only when just the file is locked.
    if (!folderReadOnly) {
        EXPECT_EQ(SetSz(HKEY_CURRENT_USER, u"v", u"1"), ERROR_SUCCESS) << "the other hive is writable";
    }
    // None of the refused calls changed the file.
    EXPECT_EQ(ReadBytes(LocalMachineFile()), before);
    ::chmod(locked.c_str(), folderReadOnly ? 0755 : 0644);
    // With the mode restored, the hive takes writes again.
    EXPECT_EQ(SetSz(HKEY_LOCAL_MACHINE, u"v", u"1"), ERROR_SUCCESS);
}

// Runs the test once with false and once with true.
INSTANTIATE_TEST_SUITE_P(FileOrFolder, ReadOnlyHive, ::testing::Bool());

TEST(Registry, DamagedHiveIsReportedAndLeftUntouched)
{
    const std::string damaged = "[Software\\CORVANTA]\n\"ok\"=dword:00000001\n\"bad\"=dwrd:2\n";
    WriteBytes(LocalMachineFile(), damaged);
    // Captures debug output so the report can be checked below.
    base::DebugOutputCapture capture;

    HKEY key = nullptr;
    DWORD size = 0;
    char16_t name[16];
    DWORD nameSize = 16;
    // Every call on HKEY_LOCAL_MACHINE, whether reading or writing, fails with ERROR_BADDB.
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software", 0, KEY_READ, &key), ERROR_BADDB);
    EXPECT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Software\\X", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                              nullptr),
              ERROR_BADDB);
    EXPECT_EQ(SetSz(HKEY_LOCAL_MACHINE, u"v", u"1"), ERROR_BADDB);
    EXPECT_EQ(RegQueryValueExW(HKEY_LOCAL_MACHINE, u"v", nullptr, nullptr, nullptr, &size), ERROR_BADDB);
    EXPECT_EQ(RegEnumKeyExW(HKEY_LOCAL_MACHINE, 0, name, &nameSize, nullptr, nullptr, nullptr, nullptr),
              ERROR_BADDB);
    EXPECT_EQ(RegDeleteTreeW(HKEY_LOCAL_MACHINE, u"Software"), ERROR_BADDB);
    EXPECT_EQ(SetSz(HKEY_CURRENT_USER, u"v", u"1"), ERROR_SUCCESS) << "the other hive is sound";

    const std::string output = capture.text();
    // The report names the file and the line, in the form path:3:.
    EXPECT_NE(output.find(LocalMachineFile().string() + ":3:"), std::string::npos) << output;
    // The first and last positions of "registry:" are the same, so the damage is reported once
    // across all six failing calls.
    EXPECT_EQ(output.find("registry:"), output.rfind("registry:")) << "reported once: " << output;
    const std::vector<BYTE> after = ReadBytes(LocalMachineFile());
    // The damaged file is left exactly as it was written.
    EXPECT_EQ(std::string(after.begin(), after.end()), damaged);

    // Once the file is valid again the next open succeeds, so the damage is not remembered.
    WriteBytes(LocalMachineFile(), "[Software\\CORVANTA]\n\"ok\"=dword:00000001\n");
    ScopedKey mended;
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\CORVANTA", 0, KEY_READ, mended.out()), ERROR_SUCCESS);
}

} // namespace
} // namespace platform::registry
