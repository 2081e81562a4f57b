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

int ExitCodeOf(pid_t child)
{
    int status = 0;
    if (waitpid(child, &status, 0) != child)
        return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

class TwoProcesses : public ::testing::Test {
protected:
    void SetUp() override { m_file = CreateCacheDatabase(platform::testing::TestRoot()); }

    // Runs body on a connection of its own in a child process, whose exit
    // code says whether it went through; m_toParent carries signals up,
    // m_toChild down.
    pid_t StartWriter(const std::function<void(_Connection*)>& body)
    {
        const pid_t child = fork();
        if (child == 0) {
            m_toParent.CloseReceivingEnd();
            m_toChild.CloseSendingEnd();
            int code = 0;
            try {
                body(OpenConnection(m_file));
            } catch (...) {
                code = 1;
            }
            std::_Exit(code);
        }
        m_toParent.CloseSendingEnd();
        m_toChild.CloseReceivingEnd();
        return child;
    }

    std::filesystem::path m_file;
    SignalPipe m_toParent;
    SignalPipe m_toChild;
};

TEST_F(TwoProcesses, AReaderSeesTheCommittedStateWhileAnotherProcessWrites)
{
    OpenConnection(m_file)->Execute(u"insert into [Keyword] (Serial, Keyword) values (1, 'committed')");
    const pid_t writer = StartWriter([&](_Connection* connection) {
        connection->BeginTrans();
        connection->Execute(u"insert into [Keyword] (Serial, Keyword) values (2, 'pending')");
        connection->Execute(u"update [Keyword] set Keyword = 'changed' where Serial = 1");
        m_toParent.Send('w');
        if (m_toChild.Receive() != 'c')
            throw std::runtime_error("no go");
        connection->CommitTrans();
        m_toParent.Send('c');
    });
    ASSERT_GT(writer, 0);

    ASSERT_EQ(m_toParent.Receive(), 'w');
    _ConnectionPtr reader = OpenConnection(m_file);
    EXPECT_EQ(RowsText(reader->Execute(u"select Serial, Keyword from [Keyword] order by Serial")), "1,'committed'");
    m_toChild.Send('c');
    ASSERT_EQ(m_toParent.Receive(), 'c');
    EXPECT_EQ(RowsText(reader->Execute(u"select Serial, Keyword from [Keyword] order by Serial")),
              "1,'changed' | 2,'pending'");
    EXPECT_EQ(ExitCodeOf(writer), 0);
}

TEST_F(TwoProcesses, ASecondWriterWaitsForTheFirstToCommit)
{
    const pid_t writer = StartWriter([&](_Connection* connection) {
        connection->BeginTrans();
        connection->Execute(u"insert into [Keyword] (Serial, Keyword) values (1, 'first')");
        m_toParent.Send('w');
        usleep(300 * 1000);  // the other writer is waiting meanwhile
        connection->CommitTrans();
    });
    ASSERT_GT(writer, 0);

    ASSERT_EQ(m_toParent.Receive(), 'w');
    _ConnectionPtr connection = OpenConnection(m_file);
    connection->BeginTrans();
    connection->Execute(u"insert into [Keyword] (Serial, Keyword) values (2, 'second')");
    connection->CommitTrans();
    connection->Execute(u"insert into [Keyword] (Serial, Keyword) values (3, 'third')");
    EXPECT_EQ(ExitCodeOf(writer), 0);
    EXPECT_EQ(RowsText(connection->Execute(u"select Keyword from [Keyword] order by Serial")),
              "'first' | 'second' | 'third'");
}

TEST_F(TwoProcesses, AWriterKilledInATransactionLeavesTheLastCommittedState)
{
    const pid_t writer = StartWriter([&](_Connection* connection) {
        connection->BeginTrans();
        connection->Execute(u"insert into [Keyword] (Serial, Keyword) values (1, 'first')");
        connection->CommitTrans();
        // Enough uncommitted rows that some of them reach the journal file.
        connection->BeginTrans();
        const CComVariant longText(CComBSTR(std::u16string(120, u'長')));
        for (LONG serial = 2; serial < 20000; ++serial)
            connection->Execute(u"insert into [Keyword] (Serial, Keyword) values (?, ?)",
                                {CComVariant(serial), longText});
        m_toParent.Send('w');
        m_toChild.Receive();  // waits to be killed
    });
    ASSERT_GT(writer, 0);

    ASSERT_EQ(m_toParent.Receive(), 'w');
    ASSERT_EQ(kill(writer, SIGKILL), 0);
    EXPECT_EQ(ExitCodeOf(writer), 128 + SIGKILL);

    _ConnectionPtr connection = OpenConnection(m_file);
    EXPECT_EQ(RowsText(connection->Execute(u"select Count(*) from [Keyword]")), "1");
    connection->BeginTrans();
    connection->Execute(u"insert into [Keyword] (Serial, Keyword) values (2, 'after')");
    connection->CommitTrans();
    EXPECT_EQ(RowsText(connection->Execute(u"select Keyword from [Keyword] order by Serial")), "'first' | 'after'");
}

} // namespace
} // namespace platform::ado::testing
