/*
 * Checks the error log. Each LogError entry goes to the debug output and, when a log file is set,
 * is also appended to that file, whose path can come from a value under the user's Debug registry
 * key. An entry is a header with the time and the source name and line, then the message and the
 * system text for the thread's last error code. The fixture clears the log file after each test,
 * so no test inherits another's file.
 */
#include "cachedb/debuglog.h"

#include "platform/base/debug.h"
#include "platform/base/text.h"
#include "platform/registry/regkey.h"
#include "platform/testing/testing.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

namespace cachedb {
namespace {

std::string ReadAll(const std::filesystem::path& path)
{
    std::ifstream file(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

// The entry's time replaced by "TIME", so entries compare whole.
std::string WithoutTimes(std::string log)
{
    // 19 characters is the length of a yyyy/mm/dd hh:mm:ss stamp. It is swapped for TIME so that
    // expected texts need no clock.
    const std::string marker = "【ERROR】: ";
    for (std::size_t at = log.find(marker); at != std::string::npos; at = log.find(marker, at + 1))
        log.replace(at + marker.size(), 19, "TIME");
    return log;
}

class DebugLogTest : public ::testing::Test {
protected:
    void TearDown() override { SetDebugLogFile({}); }
};

TEST_F(DebugLogTest, EntryGoesToDebugOutputAndIsAppendedToTheLogFile)
{
    std::filesystem::path file = platform::testing::TestRoot() / "debug.log";
    SetDebugLogFile(file);
    platform::base::DebugOutputCapture capture;
    // LogError appends the system message for GetLastError, so the code is set before each call;
    // code 0 gives the success message.
    SetLastError(0);
    LogError("一行目", "QVDecorder", 446);
    SetLastError(ERROR_FILE_NOT_FOUND);
    LogError("二行目", "misc", 12);

    std::string log = ReadAll(file);
    EXPECT_EQ(WithoutTimes(log), "\n【ERROR】: TIME QVDecorder:446\n一行目 - この操作を正しく終了しました。"
                                 "\n【ERROR】: TIME misc:12\n二行目 - 指定されたファイルが見つかりません。");
    // The debug output gets byte for byte what the file gets.
    EXPECT_EQ(capture.text(), log);
}

TEST_F(DebugLogTest, WithoutALogFileOnlyTheDebugOutputGetsTheEntry)
{
    platform::base::DebugOutputCapture capture;
    LogError("message", "misc", 1);
    EXPECT_NE(capture.text().find("misc:1\nmessage - "), std::string::npos);
    EXPECT_TRUE(DebugLogFile().empty());
}

TEST_F(DebugLogTest, DatabaseErrorsCarryCodeMeaningSourceDescriptionAndContext)
{
    platform::base::DebugOutputCapture capture;
    LogDatabaseError(E_FAIL, "Unspecified error", "ADO", "no such table", "CStorage::OpenDB", "DBStrage", 7);
    // E_FAIL shows as the signed decimal -2147467259, then the meaning, source, description and
    // context lines.
    EXPECT_NE(capture.text().find("DB Error: \nCode = -2147467259\nMeaning = Unspecified error\nSource = ADO"
                                  "\nDescription = no such table\nCStorage::OpenDB\n\n - "),
              std::string::npos)
        << capture.text();
}

TEST_F(DebugLogTest, TheLogFileIsNamedInTheUsersDebugKey)
{
    // With the registry value absent, reading the setting leaves no log file.
    ReadDebugLogSetting();
    EXPECT_TRUE(DebugLogFile().empty());

    std::filesystem::path file = platform::testing::TestRoot() / "ログ.txt";
    CRegKey key;
    ASSERT_EQ(key.Create(HKEY_CURRENT_USER, u"Software\\CORVANTA\\Varnick\\3.0\\Debug"), ERROR_SUCCESS);
    ASSERT_EQ(key.SetStringValue(u"QVCacheAccess", platform::base::Utf8ToUtf16(file.string()).c_str()),
              ERROR_SUCCESS);
    ReadDebugLogSetting();
    EXPECT_EQ(DebugLogFile(), file);
    LogError("to the file", "misc", 3);
    EXPECT_NE(ReadAll(file).find("misc:3\nto the file - "), std::string::npos);
}

} // namespace
} // namespace cachedb
