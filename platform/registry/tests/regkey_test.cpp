/*
 * A CRegKey round trip. A first scope creates a key with DWORD, string and binary values plus a
 * nested subkey, then closes both. The rest reopens the key under different letter case and checks
 * several things: that lookups ignore case, the type and buffer-size errors of the Query
 * functions, that a KEY_READ handle refuses writes, how values and subkeys are deleted, and that
 * moving a CRegKey empties its source.
 */
#include "platform/registry/regkey.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(CRegKey, ReadsAndWritesAsAtlUsersExpect)
{
    {
        CRegKey key;
        DWORD disposition = 0;
        // Expects the key not to exist yet, so the disposition check fails on a second run against
        // the same registry.
        ASSERT_EQ(key.Create(HKEY_LOCAL_MACHINE, u"Software\\CORVANTA\\Varnick\\3.0\\tv", nullptr,
                             REG_OPTION_NON_VOLATILE, KEY_READ | KEY_WRITE, nullptr, &disposition),
                  ERROR_SUCCESS);
        EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);
        EXPECT_EQ(key.SetDWORDValue(u"Still Width", 320), ERROR_SUCCESS);
        EXPECT_EQ(key.SetStringValue(u"Still Path", u"/home/pictures"), ERROR_SUCCESS);
        const BYTE record[4] = {1, 2, 3, 4};
        EXPECT_EQ(key.SetBinaryValue(u"0000", record, sizeof record), ERROR_SUCCESS);
        CRegKey child;
        EXPECT_EQ(child.Create(key, u"CaptureSetting\\Default"), ERROR_SUCCESS);
    }  // both keys close here

    CRegKey key;
    ASSERT_EQ(key.Open(HKEY_LOCAL_MACHINE, u"software\\corvanta\\varnick\\3.0\\TV", KEY_READ), ERROR_SUCCESS);
    DWORD width = 0;
    EXPECT_EQ(key.QueryDWORDValue(u"still width", width), ERROR_SUCCESS);
    EXPECT_EQ(width, 320u);
    // Querying a REG_SZ value as a DWORD reports a type mismatch rather than converting it.
    EXPECT_EQ(key.QueryDWORDValue(u"Still Path", width), ERROR_INVALID_DATA);
    EXPECT_EQ(key.QueryDWORDValue(u"missing", width), ERROR_FILE_NOT_FOUND);

    char16_t path[32];
    ULONG chars = 32;
    EXPECT_EQ(key.QueryStringValue(u"Still Path", path, &chars), ERROR_SUCCESS);
    EXPECT_EQ(std::u16string(path), u"/home/pictures");
    // The count is in characters and includes the terminator: the 14 characters of /home/pictures
    // plus 1 give 15.
    EXPECT_EQ(chars, 15u);
    chars = 4;
    // With room for only 4 characters the call fails but still reports the 15 it needs, so a
    // caller can size its buffer and retry.
    EXPECT_EQ(key.QueryStringValue(u"Still Path", path, &chars), ERROR_MORE_DATA);
    EXPECT_EQ(chars, 15u);
    chars = 32;
    EXPECT_EQ(key.QueryStringValue(u"Still Width", path, &chars), ERROR_INVALID_DATA);

    BYTE record[8] = {};
    ULONG bytes = sizeof record;
    EXPECT_EQ(key.QueryBinaryValue(u"0000", record, &bytes), ERROR_SUCCESS);
    EXPECT_EQ(bytes, 4u);
    EXPECT_EQ(record[3], 4);
    bytes = 2;
    // As with strings, a 2-byte buffer for the 4-byte value gives ERROR_MORE_DATA and reports the
    // needed size.
    EXPECT_EQ(key.QueryBinaryValue(u"0000", record, &bytes), ERROR_MORE_DATA);
    EXPECT_EQ(bytes, 4u);
    EXPECT_EQ(key.SetDWORDValue(u"x", 1), ERROR_ACCESS_DENIED) << "opened for reading";

    CRegKey writer;
    // Open with no access mask must allow writes, since DeleteValue and RecurseDeleteKey succeed
    // through it.
    ASSERT_EQ(writer.Open(HKEY_LOCAL_MACHINE, u"Software\\CORVANTA\\Varnick\\3.0\\tv"), ERROR_SUCCESS);
    EXPECT_EQ(writer.DeleteValue(u"0000"), ERROR_SUCCESS);
    EXPECT_EQ(writer.DeleteValue(u"0000"), ERROR_FILE_NOT_FOUND);
    // DeleteSubKey refuses a key that still holds the Default subkey, while RecurseDeleteKey
    // removes the whole tree.
    EXPECT_EQ(writer.DeleteSubKey(u"CaptureSetting"), ERROR_ACCESS_DENIED) << "it has a subkey";
    EXPECT_EQ(writer.RecurseDeleteKey(u"CaptureSetting"), ERROR_SUCCESS);

    CRegKey moved(std::move(writer));
    // Reading writer after the move is intended: it checks that the moved-from key holds no
    // handle.
    EXPECT_EQ(writer.m_hKey, nullptr);
    EXPECT_EQ(moved.Close(), ERROR_SUCCESS);
    EXPECT_EQ(moved.m_hKey, nullptr);
    EXPECT_EQ(moved.Open(HKEY_LOCAL_MACHINE, u"Software\\Missing"), ERROR_FILE_NOT_FOUND);
}

} // namespace
