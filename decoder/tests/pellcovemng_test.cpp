// The cache manager: client events, the cache's user count, notices, the
// clients' database calls, delivery across a folder change, shutdown.

#include "decoder/pellcovemng.h"

#include "decoder/messages.h"
#include "platform/base/debug.h"
#include "platform/kernel/messages.h"
#include "platform/testing/testing.h"
#include "store_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

namespace decoder {
namespace {

namespace fs = std::filesystem;
using platform::ado::testing::RowsText;
using testing::BroadcastSource;
using testing::Page;
using testing::RecordingSink;
using testing::TemporaryFiles;

// Empties this thread's message queue, so messages posted during an earlier test or a teardown are
// never handed to the next test's manager or counted in deliverMessages.
void DiscardQueuedMessages()
{
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
    }
}

// Each test gets a fresh manager whose delivery runs through triger and the ready ring. ready is
// declared before triger because triger holds it by reference from construction.
class ManagerTest : public ::testing::Test {
protected:
    fs::path root = platform::testing::TestRoot();
    fs::path cache = root / "cache";
    CRingBuff ready;
    CTriger triger{ready};
    CPellcoveMng manager;
    // Counts the WM_QV_DELIVER messages seen by PumpUntil, so a test can wait until the trigger
    // has posted its delivery notice.
    int deliverMessages = 0;

    // The registry cache path is set before anything can open the cache, and delivery is connected
    // before any packet is fed.
    void SetUp() override
    {
        DiscardQueuedMessages();
        testing::SetCachePath(cache);
        manager.ConnectDelivery(triger, ready);
    }

    void TearDown() override
    {
        // The trigger stops first so it posts nothing while the manager shuts down; whatever it
        // already posted is then discarded.
        triger.Stop(true);
        manager.Shutdown();
        DiscardQueuedMessages();
    }

    // Hands this thread's messages to the manager, as the main loop does,
    // until done() holds; bounded, so a fault fails rather than hangs.
    bool PumpUntil(const std::function<bool()>& done)
    {
        // Twenty seconds from now.
        const ULONGLONG deadline = GetTickCount64() + 20000;
        for (;;) {
            MSG msg;
            while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
                // The comparison adds 1 for each delivery message and 0 for any other.
                deliverMessages += msg.message == WM_QV_DELIVER;
                manager.OnThreadMessage(msg.message, msg.wParam, msg.lParam);
            }
            // Checked after the queue is drained, so a condition met by the messages just handled
            // ends the loop at once.
            if (done())
                return true;
            if (GetTickCount64() > deadline)
                return false;
            // No handles are passed, so only new input or the 50 ms timeout wakes the wait.
            MsgWaitForMultipleObjects(0, nullptr, FALSE, 50, QS_ALLINPUT);
        }
    }
    // Drains the queue once, since done holds on the first check.
    void Pump() { PumpUntil([] { return true; }); }

    void Feed(const qvcast::ContentUnitSpec& spec, DWORD channel = 0x1a)
    {
        // Packets carry IP 0 and the given channel, and each is handed to the manager as the
        // packet sink would hand it.
        for (CPacketBlock& packet : BroadcastSource::Packets(spec, 0, channel))
            manager.DispatchPacket(packet.packet());
    }

    std::string Rows(const std::string& sql, const std::vector<const char16_t*>& columns)
    {
        return testing::Rows(manager.database(), sql, columns);
    }
};

TEST_F(ManagerTest, EventsReachEveryClientLatestFirstAndAFailingClientIsDropped)
{
    std::vector<std::string> order;
    RecordingSink a, b, c, late;
    a.during = [&] { order.push_back("a"); };
    b.during = [&] { order.push_back("b"); };
    auto clientA = std::make_unique<CPellcoveMngClient>(manager, a);
    CPellcoveMngClient clientB(manager, b);
    std::unique_ptr<CPellcoveMngClient> clientLate;
    c.during = [&] {
        order.push_back("c");
        // A client leaving and one joining while an event is fired.
        if (!clientLate) {
            clientA.reset();
            clientLate = std::make_unique<CPellcoveMngClient>(manager, late);
        }
    };
    CPellcoveMngClient clientC(manager, c);
    // c's client already registered it, so the count stays at three.
    manager.clients().AddClient(&c);  // registered twice: logged, not added
    EXPECT_EQ(manager.clients().Count(), 3u);

    // From here b's sink returns E_FAIL from ReceiveEvent.
    b.failOn = "ReceiveEvent";
    // The latest client is told first. c removes a and adds the late client while the event is
    // being fired, so a is never reached and the late client misses this event.
    manager.clients().OnReceiveEvent(0, 0, 26, 5);
    EXPECT_EQ(order, (std::vector<std::string>{"c", "b"}));
    EXPECT_TRUE(a.events.empty());
    EXPECT_TRUE(late.events.empty());

    // b was dropped after failing, so only c and the late client get this one, and the count falls
    // from three to two.
    manager.clients().OnDeleteEvent(0, 5);
    EXPECT_EQ(b.events, (std::vector<std::string>{"ReceiveEvent 0,0,26,5"}));
    EXPECT_EQ(c.events, (std::vector<std::string>{"ReceiveEvent 0,0,26,5", "DeleteEvent 0,5"}));
    EXPECT_EQ(late.events, (std::vector<std::string>{"DeleteEvent 0,5"}));
    EXPECT_EQ(manager.clients().Count(), 2u);
}

TEST_F(ManagerTest, TheCacheOpensWithItsFirstUserAndClosesWithItsLast)
{
    // Each open message adds one user; the folder is the registry cache path with a trailing
    // slash.
    EXPECT_TRUE(manager.OnThreadMessage(WM_QV_OPEN_CACHE, 0, 0));
    EXPECT_TRUE(manager.OnThreadMessage(WM_QV_OPEN_CACHE, 0, 0));
    EXPECT_EQ(manager.openCount(), 2);
    EXPECT_EQ(manager.database().folder(), cache.string() + "/");
    manager.OnThreadMessage(WM_QV_CLOSE_CACHE, 0, 0);
    EXPECT_TRUE(manager.database().IsOpen());
    manager.OnThreadMessage(WM_QV_CLOSE_CACHE, 0, 0);
    EXPECT_FALSE(manager.database().IsOpen());
    // A close with no users left keeps the count at zero rather than going below it.
    manager.OnThreadMessage(WM_QV_CLOSE_CACHE, 0, 0);
    EXPECT_EQ(manager.openCount(), 0);
    // A message the manager does not handle returns false.
    EXPECT_FALSE(manager.OnThreadMessage(WM_USER, 0, 0));

    // Nothing is decoded while the cache is closed: there is no folder for the files.
    Feed(Page("/closed.html"));
    EXPECT_EQ(triger.pendingCount(), 0u);
}

TEST_F(ManagerTest, ClientsQueryAndChangeTheCacheThroughTheDecodersConnection)
{
    RecordingSink sink;
    CPellcoveMngClient client(manager, sink);
    CComBSTR query(u"select * from [Group]");
    _Recordset* recordset = nullptr;
    LONG result = 7;
    // Without OpenDatabase the client has no box, and both calls fail.
    EXPECT_EQ(client.Select(query, &recordset, &result), E_FAIL);  // no box yet
    EXPECT_EQ(client.Execute(query, &result), E_FAIL);

    ASSERT_EQ(client.OpenDatabase(0), S_OK);
    // Null out-parameters are refused even though the cache is still closed.
    EXPECT_EQ(client.Select(query, nullptr, &result), E_INVALIDARG);
    EXPECT_EQ(client.Select(query, &recordset, nullptr), E_INVALIDARG);
    EXPECT_EQ(client.Execute(query, nullptr), E_INVALIDARG);

    ASSERT_TRUE(manager.OpenCache());
    EXPECT_EQ(client.Select(query, &recordset, &result), S_OK);
    // An empty table gives S_OK with no recordset and a result of 0.
    EXPECT_EQ(recordset, nullptr);
    EXPECT_EQ(result, 0);

    CComBSTR insert(u"insert into [Group] (GroupID, GroupName, IP, Channel, Type, Received, Lock, AutoLock, "
                    u"DeleteOnExport, SnapCount) values (4, '/g', 0, 26, 1, #04/05/2003 06:00:00#, 0, 0, 0, 0)");
    result = 7;
    EXPECT_EQ(client.Execute(insert, &result), S_OK);
    // Execute leaves result as it was.
    EXPECT_EQ(result, 7);
    EXPECT_EQ(client.Select(query, &recordset, &result), S_OK);
    ASSERT_NE(recordset, nullptr);
    EXPECT_EQ(result, 1);
    EXPECT_EQ(RowsText(recordset, {u"GroupID", u"GroupName"}), "4,'/g'");
    // The caller owns the recordset's reference.
    recordset->Release();

    // A statement the database cannot run makes Select fail, while Execute of another such
    // statement still reports S_OK.
    EXPECT_EQ(client.Select(CComBSTR(u"select from nowhere"), &recordset, &result), E_FAIL);
    EXPECT_EQ(client.Execute(CComBSTR(u"delete nothing"), &result), S_OK);
}

TEST_F(ManagerTest, ReleasingABoxNeverOpensOrClosesTheCache)
{
    RecordingSink sink;
    CPellcoveMngClient client(manager, sink);
    // Opening and closing a box while the cache is closed leaves it closed and creates no database
    // file.
    client.OpenDatabase(0);
    EXPECT_EQ(client.CloseDatabase(), S_OK);
    EXPECT_EQ(client.box(), CPellcoveMngClient::kNoBox);
    EXPECT_FALSE(manager.database().IsOpen());
    EXPECT_FALSE(fs::exists(cache / "varnick3.mdb"));

    ASSERT_TRUE(manager.OpenCache());
    client.OpenDatabase(0);
    client.CloseDatabase();
    EXPECT_TRUE(manager.database().IsOpen());
    // With the cache open, closing a box does not lower the user count.
    EXPECT_EQ(manager.openCount(), 1);

    // Closed for a folder change, it stays closed.
    manager.NoticeCacheChange(0, 1);
    client.OpenDatabase(0);
    client.CloseDatabase();
    EXPECT_FALSE(manager.database().IsOpen());
}

TEST_F(ManagerTest, NoticesAreHandledInTurnOnTheMainThread)
{
    RecordingSink sink;
    CPellcoveMngClient client(manager, sink);
    ASSERT_TRUE(manager.OpenCache());

    // This notice is handled within the call: the sink has it before Notice returns.
    EXPECT_EQ(client.Notice(3, 0, 7), S_OK);
    EXPECT_EQ(sink.events, (std::vector<std::string>{"Notice 3,0,7"}));

    // These two are posted and handled by the next pump, in the order they were posted. Kind 2
    // reaches the client as DeleteEvent with the last two values, and kind 1 with 1 closes the
    // cache.
    EXPECT_EQ(client.Notice(2, 1, 42), S_OK);
    EXPECT_EQ(client.Notice(1, 0, 1), S_OK);
    EXPECT_EQ(sink.events.size(), 1u);  // posted, not yet handled
    Pump();
    EXPECT_EQ(sink.events, (std::vector<std::string>{"Notice 3,0,7", "DeleteEvent 1,42", "Notice 1,0,1"}));
    EXPECT_FALSE(manager.database().IsOpen());

    // Kind 1 with 0 opens the cache again.
    EXPECT_EQ(client.Notice(1, 0, 0), S_OK);
    Pump();
    EXPECT_TRUE(manager.database().IsOpen());
    EXPECT_EQ(sink.events.back(), "Notice 1,0,0");
}

TEST_F(ManagerTest, RecordsDueWhileTheCacheMovesWaitForItAndKeepTheirFiles)
{
    RecordingSink sink;
    CPellcoveMngClient client(manager, sink);
    ASSERT_TRUE(manager.OpenCache());
    qvcast::ContentUnitSpec later = Page("/later.html", "later");
    // An hour's delay (3,600,000 ms) keeps this record pending while the second record falls due
    // at once.
    later.delayMs = 3'600'000;
    Feed(later);
    Feed(Page("/now.html", "now"));
    ASSERT_EQ(triger.pendingCount(), 2u);
    const std::vector<std::string> waiting = TemporaryFiles(cache);
    ASSERT_EQ(waiting.size(), 2u);
    // Written after waiting was taken, so the comparison after the close shows that the close
    // removes it while the pending records' files stay.
    std::ofstream(cache / "stray.tmp") << "left from an earlier run";

    // The folder moves: the cache closes, the new folder is set, the records fall due.
    client.Notice(1, 0, 1);
    ASSERT_TRUE(PumpUntil([&] { return !manager.database().IsOpen(); }));
    EXPECT_EQ(TemporaryFiles(cache), waiting);
    const fs::path moved = root / "moved";
    testing::SetCachePath(moved);
    // The trigger now posts its messages to this thread, where PumpUntil hands them to the
    // manager.
    ASSERT_TRUE(triger.Start(GetCurrentThreadId()));
    ASSERT_TRUE(PumpUntil([&] { return deliverMessages >= 1 && ready.Count() == 1; }));
    // Delivery waits for the cache: the due record sits in ready, and its file stays in the old
    // folder.
    EXPECT_EQ(TemporaryFiles(cache), waiting);

    client.Notice(1, 0, 0);
    // Reopening reads the new registry path, so the due record is stored under moved, with channel
    // 0x1a giving the 1a folder.
    ASSERT_TRUE(PumpUntil([&] { return fs::exists(moved / "1a/now.html"); }));
    EXPECT_EQ(manager.database().folder(), moved.string() + "/");
    EXPECT_EQ(testing::ReadAll(moved / "1a/now.html"), "now");
    EXPECT_EQ(Rows("select * from [Main]", {u"Name"}), "'/now.html'");
    EXPECT_EQ(triger.pendingCount(), 1u);
    EXPECT_EQ(TemporaryFiles(cache).size(), 1u);  // the later record's file still waits
    EXPECT_EQ(ready.Count(), 0u);
}

TEST_F(ManagerTest, RecordsDueAtAStopAreStoredBeforeTheCacheCloses)
{
    ASSERT_TRUE(manager.OpenCache());
    Feed(Page("/due.html", "due"));
    qvcast::ContentUnitSpec later = Page("/later.html");
    later.delayMs = 3'600'000;
    Feed(later);
    ASSERT_TRUE(triger.Start(GetCurrentThreadId()));
    const ULONGLONG deadline = GetTickCount64() + 20000;
    // Sleeps rather than pumps, so the trigger's delivery messages are never handled and the due
    // record stays in ready.
    while (ready.Count() == 0 && GetTickCount64() < deadline)
        Sleep(10);
    triger.Stop(true);  // its messages are not handled any more
    ASSERT_EQ(ready.Count(), 1u);

    // Shutdown stores the due record before closing, which a separate CStorage on the same folder
    // confirms below.
    manager.Shutdown();
    EXPECT_FALSE(manager.database().IsOpen());
    EXPECT_EQ(testing::ReadAll(cache / "1a/due.html"), "due");
    cachedb::CStorage storage;
    ASSERT_TRUE(storage.OpenDB(cache.string()));
    EXPECT_EQ(testing::Rows(storage, "select * from [Main]", {u"Name"}), "'/due.html'");
    // The hour-delayed record is still pending and was not stored.
    EXPECT_EQ(triger.pendingCount(), 1u);
}

TEST_F(ManagerTest, ShutdownClosesTheCacheWhateverItsCountAndDropsClients)
{
    RecordingSink sink;
    CPellcoveMngClient client(manager, sink);
    ASSERT_TRUE(manager.OpenCache());
    ASSERT_TRUE(manager.OpenCache());
    // A packet is fed before Shutdown; afterwards the dispatch must hold no device.
    Feed(Page("/a.html"));
    platform::base::DebugOutputCapture capture;
    // There are two users, yet one Shutdown closes the cache and resets the count to zero.
    manager.Shutdown();
    EXPECT_FALSE(manager.database().IsOpen());
    EXPECT_EQ(manager.openCount(), 0);
    EXPECT_EQ(manager.dispatch().deviceCount(), 0u);
    EXPECT_EQ(manager.clients().Count(), 0u);
    // The debug output must hold the expected shutdown text, carrying the count 1 for the client
    // still registered.
    EXPECT_NE(capture.text().find("pellcove終了時にコールバックが　1 残っていました。"), std::string::npos);
}

} // namespace
} // namespace decoder
