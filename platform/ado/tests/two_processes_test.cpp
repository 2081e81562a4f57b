// Two processes on one cache file, as the decoder writes while the browser
// reads: a reader is not held up by a write transaction and sees only what
// was committed, a second writer waits for the first, and a writer killed in
// the middle of a transaction leaves the last committed state behind.

#include "platform/ado/tests/cache_fixture.h"
#include "platform/testing/testing.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <functional>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

namespace platform::ado::testing {
namespace {

// A one-way pipe carrying single-byte signals between a parent and its child.
class SignalPipe {
public:
    SignalPipe()
    {
        if (pipe(m_ends) != 0)
            throw std::runtime_error("pipe failed");
    }
    ~SignalPipe()
    {
        for (int end : m_ends)
            if (end >= 0)
                close(end);
    }
    SignalPipe(const SignalPipe&) = delete;
    SignalPipe& operator=(const SignalPipe&) = delete;

    void Send(char signal)
    {
        if (write(m_ends[1], &signal, 1) != 1)
            throw std::runtime_error("write failed");
    }
    // The signal, or 0 when the other side closed its end.
    char Receive()
    {
        char signal = 0;
        return read(m_ends[0], &signal, 1) == 1 ? signal : 0;
    }

    // Each process closes the end it does not use, so that a reader learns
    // when the other process is gone instead of waiting for ever.
    void CloseReceivingEnd() { CloseEnd(0); }
    void CloseSendingEnd() { CloseEnd(1); }

private:
    void CloseEnd(int which)
    {
        if (m_ends[which] >= 0)
            close(m_ends[which]);
        m_ends[which] = -1;
    }

    int m_ends[2] = {-1, -1};
};

// Runs body in a child process whose exit code says whether it went through;
// toParent carries signals up, toChild down.
pid_t StartChild(SignalPipe& toParent, SignalPipe& toChild, const std::function<void()>& body)
{
    const pid_t child = fork();
    if (child == 0) {
        toParent.CloseReceivingEnd();
        toChild.CloseSendingEnd();
        int code = 0;
        try {
            body();
        } catch (...) {
            code = 1;
        }
        std::_Exit(code);
    }
    toParent.CloseSendingEnd();
    toChild.CloseReceivingEnd();
    return child;
}

int ExitCodeOf(pid_t child)
{
    int status = 0;
    if (waitpid(child, &status, 0) != child)
        return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string KeywordCount(const std::filesystem::path& file)
{
    return RowsText(OpenConnection(file)->Execute(u"select Count(*) from [Keyword]"));
}

TEST(TwoProcesses, AReaderSeesTheCommittedStateWhileAnotherProcessWrites)
{
    const std::filesystem::path file = CreateCacheDatabase(platform::testing::TestRoot());
    OpenConnection(file)->Execute(u"insert into [Keyword] (Serial, Keyword) values (1, 'committed')");

    SignalPipe toParent;
    SignalPipe toChild;
    const pid_t writer = StartChild(toParent, toChild, [&] {
        _ConnectionPtr connection = OpenConnection(file);
        connection->BeginTrans();
        connection->Execute(u"insert into [Keyword] (Serial, Keyword) values (2, 'pending')");
        connection->Execute(u"update [Keyword] set Keyword = 'changed' where Serial = 1");
        toParent.Send('w');
        if (toChild.Receive() != 'c')
            throw std::runtime_error("no go");
        connection->CommitTrans();
        toParent.Send('c');
    });
    ASSERT_GT(writer, 0);

    ASSERT_EQ(toParent.Receive(), 'w');
    _ConnectionPtr reader = OpenConnection(file);
    EXPECT_EQ(RowsText(reader->Execute(u"select Serial, Keyword from [Keyword] order by Serial")), "1,'committed'");
    toChild.Send('c');
    ASSERT_EQ(toParent.Receive(), 'c');
    EXPECT_EQ(RowsText(reader->Execute(u"select Serial, Keyword from [Keyword] order by Serial")),
              "1,'changed' | 2,'pending'");
    EXPECT_EQ(ExitCodeOf(writer), 0);
}

TEST(TwoProcesses, ASecondWriterWaitsForTheFirstToCommit)
{
    const std::filesystem::path file = CreateCacheDatabase(platform::testing::TestRoot());
    SignalPipe toParent;
    SignalPipe toChild;
    const pid_t writer = StartChild(toParent, toChild, [&] {
        _ConnectionPtr connection = OpenConnection(file);
        connection->BeginTrans();
        connection->Execute(u"insert into [Keyword] (Serial, Keyword) values (1, 'first')");
        toParent.Send('w');
        usleep(300 * 1000);  // the other writer is waiting meanwhile
        connection->CommitTrans();
    });
    ASSERT_GT(writer, 0);

    ASSERT_EQ(toParent.Receive(), 'w');
    _ConnectionPtr connection = OpenConnection(file);
    connection->BeginTrans();
    connection->Execute(u"insert into [Keyword] (Serial, Keyword) values (2, 'second')");
    connection->CommitTrans();
    connection->Execute(u"insert into [Keyword] (Serial, Keyword) values (3, 'third')");
    EXPECT_EQ(ExitCodeOf(writer), 0);
    EXPECT_EQ(RowsText(connection->Execute(u"select Keyword from [Keyword] order by Serial")),
              "'first' | 'second' | 'third'");
}

TEST(TwoProcesses, AWriterKilledInATransactionLeavesTheLastCommittedState)
{
    const std::filesystem::path file = CreateCacheDatabase(platform::testing::TestRoot());
    SignalPipe toParent;
    SignalPipe toChild;
    const pid_t writer = StartChild(toParent, toChild, [&] {
        _ConnectionPtr connection = OpenConnection(file);
        connection->BeginTrans();
        connection->Execute(u"insert into [Keyword] (Serial, Keyword) values (1, 'first')");
        connection->CommitTrans();
        // Enough uncommitted rows that some of them reach the journal file.
        connection->BeginTrans();
        const std::u16string longText(120, u'長');
        for (LONG serial = 2; serial < 20000; ++serial)
            connection->Execute(u"insert into [Keyword] (Serial, Keyword) values (?, ?)",
                                {CComVariant(serial), CComVariant(CComBSTR(longText))});
        toParent.Send('w');
        toChild.Receive();  // waits to be killed
    });
    ASSERT_GT(writer, 0);

    ASSERT_EQ(toParent.Receive(), 'w');
    ASSERT_EQ(kill(writer, SIGKILL), 0);
    EXPECT_EQ(ExitCodeOf(writer), 128 + SIGKILL);

    EXPECT_EQ(KeywordCount(file), "1");
    _ConnectionPtr connection = OpenConnection(file);
    connection->BeginTrans();
    connection->Execute(u"insert into [Keyword] (Serial, Keyword) values (2, 'after')");
    connection->CommitTrans();
    EXPECT_EQ(RowsText(connection->Execute(u"select Keyword from [Keyword] order by Serial")), "'first' | 'after'");
}

} // namespace
} // namespace platform::ado::testing
