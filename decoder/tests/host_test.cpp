// The QVDEC host inside one process: the command line, registration and the
// service entries it writes, the packet sink and its ring, the manager object
// and its events, and the order of an orderly stop.

#include "decoder/accessmng.h"
#include "decoder/decodermodule.h"
#include "decoder/messages.h"
#include "platform/base/text.h"
#include "platform/com/registration.h"
#include "platform/com/runtime.h"
#include "platform/kernel/kernel.h"
#include "platform/registry/regkey.h"
#include "platform/testing/testing.h"
#include "store_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <future>
#include <thread>

namespace decoder {
namespace {

namespace fs = std::filesystem;
using testing::BroadcastSource;
using testing::Page;

TEST(CommandLine, ASwitchIsTheWholeRestOfTheLineAfterADashOrSlash)
{
    struct Case {
        const char16_t* line;
        CommandSwitch expected;
    };
    // In these rows, the text after the last dash or slash must equal a switch name, ignoring
    // case. '--Service' and '-Embedding /Service' both end in Service. A trailing word, a missing
    // dash, or an unknown or empty name gives None.
    const Case cases[] = {
        {u"-RegServer", CommandSwitch::RegServer},
        {u"/regserver", CommandSwitch::RegServer},
        {u"-UNREGSERVER", CommandSwitch::UnregServer},
        {u"/Service", CommandSwitch::Service},
        {u"--Service", CommandSwitch::Service},
        {u"-Embedding /Service", CommandSwitch::Service},
        {u"-RegServer extra", CommandSwitch::None},
        {u"RegServer", CommandSwitch::None},
        {u"-Embedding", CommandSwitch::None},
        {u"", CommandSwitch::None},
        {u"-", CommandSwitch::None},
    };
    for (const Case& test : cases)
        EXPECT_EQ(ParseCommandLine(test.line), test.expected) << platform::base::Utf16ToUtf8(test.line);
}

std::optional<std::u16string> RegistryString(HKEY root, const std::u16string& path, const char16_t* name)
{
    CRegKey key;
    // A missing key or value gives nullopt, so tests can tell an absent entry from an empty
    // string.
    if (key.Open(root, path.c_str(), KEY_READ) != ERROR_SUCCESS)
        return std::nullopt;
    char16_t value[1024] = {};
    // The length starts as the buffer's element count and is passed by pointer to the query.
    ULONG length = static_cast<ULONG>(std::size(value));
    if (key.QueryStringValue(name, value, &length) != ERROR_SUCCESS)
        return std::nullopt;
    return std::u16string(value);
}

bool ServiceInstalled()
{
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    // Only config-query rights are requested, which is enough to learn whether the service exists.
    SC_HANDLE service = OpenServiceW(manager, kServiceName, SERVICE_QUERY_CONFIG);
    bool installed = service != nullptr;
    if (service)
        CloseServiceHandle(service);
    CloseServiceHandle(manager);
    return installed;
}

class Registration : public ::testing::Test {
protected:
    CDecoderModule module;
    // This AppID key under HKEY_CLASSES_ROOT is written by registration and removed by
    // unregistration.
    const std::u16string appIdKey = std::u16string(u"AppID\\") + kAppIdText;
    const std::u16string program = platform::base::Utf8ToUtf16(platform::com::CurrentProgramPath().string());
};

TEST_F(Registration, RegServerRegistersBothClassesAndRemovesAnInstalledService)
{
    // An earlier "-Service" registration.
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    // The service and the AppID's LocalService value are set up by hand, so the plain registration
    // below must remove both.
    SC_HANDLE service = CreateServiceW(manager, kServiceName, kServiceName, SERVICE_ALL_ACCESS,
                                       SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                                       program.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(service, nullptr);
    CloseServiceHandle(service);
    CloseServiceHandle(manager);
    CRegKey appId;
    ASSERT_EQ(appId.Create(HKEY_CLASSES_ROOT, appIdKey.c_str()), ERROR_SUCCESS);
    appId.SetStringValue(u"LocalService", kServiceName);
    appId.Close();

    // false selects the plain server mode. Afterwards no service is installed, and LocalService is
    // gone from the AppID.
    ASSERT_EQ(module.RegisterServer(false), S_OK);
    EXPECT_FALSE(ServiceInstalled());
    EXPECT_EQ(RegistryString(HKEY_CLASSES_ROOT, appIdKey, u"LocalService"), std::nullopt);
    EXPECT_EQ(RegistryString(HKEY_CLASSES_ROOT, appIdKey, nullptr), u"Corvanta Varnick Decorder");
    // The executable's own AppID entry points back to the same AppID text.
    EXPECT_EQ(RegistryString(HKEY_CLASSES_ROOT, u"AppID\\QVDEC.EXE", u"AppID"), kAppIdText);
    // The media key's sink value holds the CLSID of the first class listed below.
    EXPECT_EQ(RegistryString(HKEY_LOCAL_MACHINE, kMediaQV00Key, kMediaSinkValue),
              u"{0679FFC0-0BA8-46EF-A486-2BA1B1BAE6E0}");
    struct Class {
        const char16_t* clsid;
        const char16_t* progId;
        const char16_t* description;
    };
    const Class classes[] = {
        {u"{0679FFC0-0BA8-46EF-A486-2BA1B1BAE6E0}", u"Varnick.PellcoveRec", u"Corvanta PellcoveRec Class"},
        {u"{A2A51C67-479F-4A57-94AF-5BF38ECC918F}", u"Varnick.PellcoveAccessMng", u"Corvanta PellcoveAccessMng Class"},
    };
    // For each class, LocalServer32 must name this program and the class must share the AppID. The
    // ProgID's CurVer must point at the '.1' ProgID, and CLSIDFromProgID must resolve the ProgID
    // back to the same CLSID.
    for (const Class& entry : classes) {
        const std::u16string key = std::u16string(u"CLSID\\") + entry.clsid;
        EXPECT_EQ(RegistryString(HKEY_CLASSES_ROOT, key + u"\\LocalServer32", nullptr), program);
        EXPECT_EQ(RegistryString(HKEY_CLASSES_ROOT, key, u"AppID"), kAppIdText);
        EXPECT_EQ(RegistryString(HKEY_CLASSES_ROOT, key, nullptr), entry.description);
        EXPECT_EQ(RegistryString(HKEY_CLASSES_ROOT, std::u16string(entry.progId) + u"\\CurVer", nullptr),
                  std::u16string(entry.progId) + u".1");
        CLSID clsid{};
        EXPECT_EQ(CLSIDFromProgID(entry.progId, &clsid), S_OK);
        EXPECT_EQ(platform::base::FormatGuidW(clsid), entry.clsid);
    }
    CRegKey typeLibrary;
    // Only the existence of the type library key is checked.
    EXPECT_EQ(typeLibrary.Open(HKEY_CLASSES_ROOT, u"TypeLib\\{3EB03152-65F2-4628-B587-0F346068DDF1}", KEY_READ),
              ERROR_SUCCESS);
}

TEST_F(Registration, ServiceInstallsTheServiceAndUnregServerRemovesEverything)
{
    // true selects the service mode. It installs the service and records LocalService and the
    // '-Service' parameters in the AppID.
    ASSERT_EQ(module.RegisterServer(true), S_OK);
    EXPECT_TRUE(ServiceInstalled());
    EXPECT_EQ(RegistryString(HKEY_CLASSES_ROOT, appIdKey, u"LocalService"), kServiceName);
    EXPECT_EQ(RegistryString(HKEY_CLASSES_ROOT, appIdKey, u"ServiceParameters"), u"-Service");
    // Registering again keeps one service (removed, then installed anew).
    ASSERT_EQ(module.RegisterServer(true), S_OK);
    // Registering twice still leaves exactly one service installed instead of failing on the
    // existing one.
    EXPECT_TRUE(ServiceInstalled());

    EXPECT_EQ(module.UnregisterServer(), S_OK);
    EXPECT_FALSE(ServiceInstalled());
    // Unregistering removes the whole AppID key, the media sink value, the class keys and the
    // ProgID keys.
    EXPECT_EQ(RegistryString(HKEY_CLASSES_ROOT, appIdKey, nullptr), std::nullopt);
    EXPECT_EQ(RegistryString(HKEY_LOCAL_MACHINE, kMediaQV00Key, kMediaSinkValue), std::nullopt);
    CRegKey gone;
    EXPECT_NE(gone.Open(HKEY_CLASSES_ROOT, u"CLSID\\{0679FFC0-0BA8-46EF-A486-2BA1B1BAE6E0}", KEY_READ),
              ERROR_SUCCESS);
    EXPECT_NE(gone.Open(HKEY_CLASSES_ROOT, u"Varnick.PellcoveAccessMng", KEY_READ), ERROR_SUCCESS);
    // Nothing left to remove: still 0.
    EXPECT_EQ(module.UnregisterServer(), S_OK);
}

void DiscardQueuedMessages()
{
    MSG msg;
    // Removes everything queued for this thread, so later message counts start from zero.
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
    }
}

// The objects of a decoder module whose main thread is the test's thread.
class HostObjects : public ::testing::Test {
protected:
    fs::path cache = platform::testing::TestRoot() / "cache";
    CDecoderModule module;

    void SetUp() override
    {
        DiscardQueuedMessages();
        // The cache points at the test's own folder before the module opens anything.
        testing::SetCachePath(cache);
        // Messages the module posts go to the test's thread. TakeMessages reads them there, and
        // OnThreadMessage can replay them.
        module.SetMainThread(GetCurrentThreadId());
    }
    void TearDown() override
    {
        // The manager is shut down first, and whatever that posted is dropped, so no message
        // reaches the next test.
        module.manager().Shutdown();
        DiscardQueuedMessages();
    }

    // The thread messages queued now, taken off the queue.
    std::vector<MSG> TakeMessages()
    {
        std::vector<MSG> messages;
        MSG msg;
        // Messages come out in the order they were posted.
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE))
            messages.push_back(msg);
        return messages;
    }

    static std::size_t CountOf(const std::vector<MSG>& messages, UINT message)
    {
        return static_cast<std::size_t>(
            std::count_if(messages.begin(), messages.end(), [message](const MSG& msg) { return msg.message == message; }));
    }

    CComPtr<IQVMediaData> NewSink()
    {
        CComPtr<IQVMediaData> sink;
        // EXPECT is used because ASSERT cannot be used in a function that returns a value; callers
        // check the pointer.
        EXPECT_EQ(CPellcoveRec::CreateInstance(&sink), S_OK);
        return sink;
    }
};

TEST_F(HostObjects, ThreeHundredPacketsBeforeTheirMessagesLeaveTheNewest256OldestFirst)
{
    CComPtr<IQVMediaData> sink = NewSink();
    ASSERT_TRUE(sink);
    for (ULONGLONG i = 0; i < 300; ++i) {
        // The first byte carries the index's low byte, so each block's origin can be checked after
        // the ring drops the oldest.
        BYTE data[3] = {static_cast<BYTE>(i), 1, 2};
        ::tagQVPACKET packet{i, 0, kPacketTypeQV00, 0, 0, sizeof data, data};
        ASSERT_EQ(sink->SendPacket(&packet), S_OK);
    }
    const std::vector<MSG> messages = TakeMessages();
    // One WM_QV_PACKET is posted per packet even though the ring keeps only 256.
    ASSERT_EQ(messages.size(), 300u);
    ASSERT_EQ(CountOf(messages, WM_QV_PACKET), 300u);
    // The message's wParam identifies the sink's ring.
    CPacketRing* ring = module.rings().Find(messages.front().wParam);
    ASSERT_NE(ring, nullptr);
    EXPECT_EQ(ring->Count(), 256u);
    // 300 - 256 = 44 of the oldest packets were dropped, so the identifiers left run from 44 to
    // 299, oldest first.
    for (ULONGLONG expected = 44; expected < 300; ++expected) {
        std::optional<CPacketBlock> block = ring->Take();
        ASSERT_TRUE(block);
        EXPECT_EQ(block->packet().ullIdentifier, expected);
        ASSERT_EQ(block->data().size(), 3u);
        EXPECT_EQ(block->data()[0], static_cast<BYTE>(expected));
        // The copied header's data pointer points into the block's own buffer, not into the
        // caller's array.
        EXPECT_EQ(block->packet().pData, block->data().data());
    }
    EXPECT_FALSE(ring->Take());
    // The surplus messages find the ring empty and do nothing.
    for (std::size_t i = 256; i < messages.size(); ++i)
        EXPECT_TRUE(module.OnThreadMessage(messages[i]));
    // No device was created, because no block reached the dispatcher through these messages.
    EXPECT_EQ(module.manager().dispatch().deviceCount(), 0u);
}

TEST_F(HostObjects, SendPacketRefusesMissingPacketsAndCopiesBareHeaders)
{
    CComPtr<IQVMediaData> sink = NewSink();
    ASSERT_TRUE(sink);
    EXPECT_EQ(sink->SendPacket(nullptr), E_POINTER);
    ::tagQVPACKET lying{1, 0, kPacketTypeQV00, 0, 0, 10, nullptr};
    // A non-zero size with null data is refused just like a null packet, and neither one posts a
    // message.
    EXPECT_EQ(sink->SendPacket(&lying), E_POINTER);
    EXPECT_TRUE(TakeMessages().empty());

    ::tagQVPACKET bare{0x0100001Aull, 5, kPacketTypeQV00, 7, 9, 0, nullptr};
    // A zero-length packet with null data is accepted, and its header fields are copied as given.
    EXPECT_EQ(sink->SendPacket(&bare), S_OK);
    const std::vector<MSG> messages = TakeMessages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].message, WM_QV_PACKET);
    // lParam is 0 for packet messages; only wParam carries the ring's id.
    EXPECT_EQ(messages[0].lParam, 0);
    std::optional<CPacketBlock> block = module.rings().Find(messages[0].wParam)->Take();
    ASSERT_TRUE(block);
    EXPECT_EQ(block->packet().ullIdentifier, 0x0100001Aull);
    EXPECT_EQ(block->packet().dwFlags, 5u);
    EXPECT_EQ(block->packet().rEnd, 9);
    EXPECT_EQ(block->packet().nSizeOfData, 0u);
}

TEST_F(HostObjects, AQueuedPacketMessageOfAReleasedSinkFindsNoRing)
{
    CComPtr<IQVMediaData> sink = NewSink();
    ASSERT_TRUE(sink);
    // Only the first four bytes are set; the other 36 are zero.
    BYTE data[40] = {0x45, 0xC0, 0, 1};
    ::tagQVPACKET packet{0, 0, kPacketTypeQV00, 0, 0, sizeof data, data};
    ASSERT_EQ(sink->SendPacket(&packet), S_OK);
    // Releasing the sink removes its ring while its packet message is still queued.
    sink.Release();
    const std::vector<MSG> messages = TakeMessages();
    ASSERT_EQ(CountOf(messages, WM_QV_PACKET), 1u);
    EXPECT_EQ(module.rings().Count(), 0u);
    // Replaying that message finds no ring, so no device appears.
    for (const MSG& msg : messages)
        module.OnThreadMessage(msg);
    EXPECT_EQ(module.manager().dispatch().deviceCount(), 0u);

    // A new sink never takes over the old one's id.
    CComPtr<IQVMediaData> next = NewSink();
    ASSERT_EQ(next->SendPacket(&packet), S_OK);
    const std::vector<MSG> later = TakeMessages();
    ASSERT_EQ(later.size(), 1u);
    // Comparing the wParam values shows that the released sink's id is not given to the new sink.
    EXPECT_NE(later[0].wParam, messages[0].wParam);
}

// A minimal IDispatch object whose members all return E_NOTIMPL. Only its reference count is
// looked at.
class CountedUnknown : public CComObjectRootEx<CComSingleThreadModel>, public IDispatch {
public:
    using InterfaceMap = platform::com::InterfaceMap<IDispatch>;
    HRESULT GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
    HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
    HRESULT Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override { return E_NOTIMPL; }
};

TEST_F(HostObjects, ConnectFillsTheModuleInformationAndOpensTheCacheEachTime)
{
    CComPtr<IQVMediaData> sink = NewSink();
    ASSERT_TRUE(sink);
    // Connect without module information fails and posts nothing.
    EXPECT_EQ(sink->Connect(nullptr, nullptr), E_FAIL);
    EXPECT_TRUE(TakeMessages().empty());

    tagQVMODULEINFO info;
    // Filling with 0xCC shows which fields Connect writes: an empty Type string, zero Flags and
    // one type code.
    std::memset(&info, 0xCC, sizeof info);
    EXPECT_EQ(sink->Connect(&info, nullptr), S_OK);
    EXPECT_EQ(info.Type[0], '\0');
    EXPECT_EQ(info.Flags, 0u);
    EXPECT_EQ(info.nNumType, 1u);
    EXPECT_EQ(std::memcmp(&info.Types[0], "QV00", 4), 0);

    CComObject<CountedUnknown>* server = nullptr;
    ASSERT_EQ(CComObject<CountedUnknown>::CreateInstance(&server), S_OK);
    CComPtr<IUnknown> serverHolder(static_cast<IDispatch*>(server));
    // Connecting with a server object adds one reference (2 including the test's holder), and
    // Disconnect gives it back.
    EXPECT_EQ(sink->Connect(&info, serverHolder), S_OK);
    EXPECT_EQ(server->m_dwRef, 2);
    EXPECT_EQ(sink->Disconnect(), S_OK);
    EXPECT_EQ(server->m_dwRef, 1);

    const std::vector<MSG> messages = TakeMessages();
    // Each successful Connect posted one WM_QV_OPEN_CACHE with both parameters 0. Replaying the
    // two opens the cache twice.
    ASSERT_EQ(messages.size(), 2u);
    for (const MSG& msg : messages) {
        EXPECT_EQ(msg.message, WM_QV_OPEN_CACHE);
        EXPECT_EQ(msg.wParam, 0u);
        EXPECT_EQ(msg.lParam, 0);
        module.OnThreadMessage(msg);
    }
    EXPECT_EQ(module.manager().openCount(), 2);
    EXPECT_TRUE(module.manager().database().IsOpen());
}

// A client's sink of the manager's events.
class EventLog : public CComObjectRootEx<CComSingleThreadModel>, public IDispEventImpl<IPellcoveAccessMngEvents> {
public:
    using InterfaceMap = platform::com::InterfaceMap<IPellcoveAccessMngEvents,
                                                     platform::com::InterfaceEntry<IDispatch, IPellcoveAccessMngEvents>>;
    // One log shared by all sinks, so the test sees the order in which the sinks are called.
    std::vector<std::string>* order = nullptr;
    std::string name;
    // Returned from every event, so a test can make one sink fail.
    HRESULT result = S_OK;

    HRESULT OnReceiveEvent(LONG, LONG, LONG, ULONG ulEvent) override { return Note("event " + std::to_string(ulEvent)); }
    HRESULT OnReceiveGlimmet(LONG, LONG, LONG, ULONG, ULONG ulGlimmet) override
    {
        return Note("glimmet " + std::to_string(ulGlimmet));
    }
    HRESULT OnDeleteEvent(LONG, ULONG ulEvent) override { return Note("delete " + std::to_string(ulEvent)); }
    HRESULT OnDeleteGlimmet(LONG, ULONG) override { return Note("delete glimmet"); }
    HRESULT OnLive(LONG, LONG, BSTR bstrUrl, BSTR) override { return Note("live " + platform::base::BstrToUtf8(bstrUrl)); }
    HRESULT OnNotice(LONG lEventKind, LONG, LONG) override { return Note("notice " + std::to_string(lEventKind)); }

private:
    HRESULT Note(const std::string& what)
    {
        order->push_back(name + ": " + what);
        return result;
    }
};

TEST_F(HostObjects, ManagerObjectsFireToEverySinkAndAFailingOneIsDropped)
{
    std::vector<std::string> order;
    // Creates an EventLog and advises it on the object's event connection point. Advise takes its
    // own reference, so the local holder can go out of scope.
    auto advise = [&](IUnknown* object, const std::string& name, HRESULT result) {
        CComObject<EventLog>* sink = nullptr;
        EXPECT_EQ(CComObject<EventLog>::CreateInstance(&sink), S_OK);
        sink->order = &order;
        sink->name = name;
        sink->result = result;
        CComPtr<IUnknown> holder(static_cast<IPellcoveAccessMngEvents*>(sink));
        CComQIPtr<IConnectionPointContainer> container(object);
        CComPtr<IConnectionPoint> point;
        EXPECT_EQ(container->FindConnectionPoint(DIID_IPellcoveAccessMngEvents, &point), S_OK);
        DWORD cookie = 0;
        EXPECT_EQ(point->Advise(holder, &cookie), S_OK);
    };
    CComPtr<IPellcoveAccessMng> first;
    CComPtr<IPellcoveAccessMng> second;
    ASSERT_EQ(CPellcoveAccessMng::CreateInstance(&first), S_OK);
    ASSERT_EQ(CPellcoveAccessMng::CreateInstance(&second), S_OK);
    advise(first, "first/a", S_OK);
    advise(first, "first/b", S_OK);
    advise(second, "second", S_OK);
    // Two manager objects make two clients, however many sinks each one has.
    EXPECT_EQ(module.manager().clients().Count(), 2u);

    CPellcoveClients& clients = module.manager().clients();
    clients.OnReceiveEvent(0, 0, 0x1a, 3);
    // By the expected order, the newest client is told first, and within a client its sinks are
    // called in advise order.
    EXPECT_EQ(order, (std::vector<std::string>{"second: event 3", "first/a: event 3", "first/b: event 3"}));

    // A failing sink fails its client: the manager drops it, the others still hear.
    order.clear();
    // A second sink on the second client returns E_FAIL.
    advise(second, "second/failing", E_FAIL);
    clients.OnReceiveGlimmet(0, 0, 0x1a, 3, 8);
    clients.OnLive(0, 0x1a, CComBSTR(u"http://pellcove-1a/a.html"), CComBSTR(u"/cache/1a/a.html"));
    // The failing sink is still called for the glimmet event. From the live event onward the whole
    // second client is gone, including its sink that succeeded.
    EXPECT_EQ(order, (std::vector<std::string>{"second: glimmet 8", "second/failing: glimmet 8", "first/a: glimmet 8",
                                                "first/b: glimmet 8", "first/a: live http://pellcove-1a/a.html",
                                                "first/b: live http://pellcove-1a/a.html"}));
    // Only the first client is left.
    EXPECT_EQ(clients.Count(), 1u);

    // Notices of kind 3 are told at once; the object's Select reads the decoder's cache.
    order.clear();
    EXPECT_EQ(first->Notice(3, 0, 1), S_OK);
    // With the second client dropped, only the first client's two sinks hear the kind-3 notice.
    EXPECT_EQ(order, (std::vector<std::string>{"first/a: notice 3", "first/b: notice 3"}));
    _Recordset* rows = nullptr;
    LONG result = -1;
    CComBSTR query(u"select * from [Group]");
    // Select fails before the cache is opened. After OpenCache and OpenDatabase it succeeds,
    // giving no recordset and a result of 0.
    EXPECT_EQ(first->Select(query, &rows, &result), E_FAIL);
    ASSERT_TRUE(module.manager().OpenCache());
    EXPECT_EQ(first->OpenDatabase(0), S_OK);
    EXPECT_EQ(first->Select(query, &rows, &result), S_OK);
    EXPECT_EQ(rows, nullptr);
    EXPECT_EQ(result, 0);

    first.Release();
    // Releasing the last object removes its client.
    EXPECT_EQ(clients.Count(), 0u);
}

TEST(HostRun, AStopStoresTheRecordsDueThenClosesTheCacheAndRevokesTheClasses)
{
    const fs::path cache = platform::testing::TestRoot() / "cache";
    testing::SetCachePath(cache);
    CDecoderModule module;
    std::promise<DWORD> started;
    // Run executes on its own thread. The promise hands back that thread's id, and the messages
    // below are posted to it.
    std::thread server([&] {
        started.set_value(GetCurrentThreadId());
        module.Run();
    });
    const DWORD mainThread = started.get_future().get();

    // Queued in this order: the cache opens, a unit is decoded (its record is
    // due at once), and the stop comes before any delivery message.
    ASSERT_TRUE(PostThreadMessageW(mainThread, WM_QV_OPEN_CACHE, 0, 0));
    ASSERT_TRUE(platform::kernel::PostTask(mainThread, [&module] {
        // The page is split into packets and each one is dispatched on the main thread. The 0x1a
        // argument matches the '1a' folder where the page is found afterwards.
        for (CPacketBlock& packet : BroadcastSource::Packets(Page("/stop/due.html", "due at the stop"), 0, 0x1a))
            module.manager().DispatchPacket(packet.packet());
    }));
    // WM_QUIT ends Run's message loop, and join waits until Run has finished its stop.
    ASSERT_TRUE(PostThreadMessageW(mainThread, WM_QUIT, 0, 0));
    server.join();

    // Once Run returns, the triger must be stopped and the cache closed. The due record must be
    // stored both as a file and as a row in Main.
    EXPECT_FALSE(module.triger().running());
    EXPECT_FALSE(module.manager().database().IsOpen());
    EXPECT_EQ(testing::ReadAll(cache / "1a/stop/due.html"), "due at the stop");
    cachedb::CStorage storage;
    ASSERT_TRUE(storage.OpenDB(cache.string()));
    EXPECT_EQ(testing::Rows(storage, "select * from [Main]", {u"Name"}), "'/stop/due.html'");
    // The class files are gone, so the class objects were revoked.
    EXPECT_FALSE(fs::exists(platform::com::detail::ClassFilePath(CLSID_PellcoveRec)));
    EXPECT_FALSE(fs::exists(platform::com::detail::ClassFilePath(CLSID_PellcoveAccessMng)));
}

} // namespace
} // namespace decoder
