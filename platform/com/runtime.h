#pragma once
// Inside platform/com: the machinery behind calls between processes.
//
// - Each process that initialises COM has one Runtime: an endpoint name (a
//   Unix socket under run/com/, listened on from the first object it hands
//   out), one I/O thread that reads the connections nobody else reads, the
//   exporter (objects other processes hold, by object id, with the
//   references each peer holds), the proxies of remote objects, and the class
//   and active-object tables.
// - A connection carries calls both ways. Frames are length-prefixed:
//       u32 length of the rest, u8 kind, u64 call id, u64 causality, body
//   Hello: u32 magic, u16 version, u32 pid, endpoint (sent first by the side
//   that connects). Call: u64 object, GUID iid, u16 method, arguments.
//   Reply: the method's HRESULT, outputs. Fault: the transport's HRESULT.
//   Release: u64 object, u32 references.
// - A call into a process is posted to the apartment thread that owns the
//   object, as a task in its message queue. A thread waiting for a reply
//   takes from its queue only its reply and calls it must serve meanwhile:
//   calls of its own causality (made back into it) and calls from the very
//   process it waits for (that process's thread is held by the call it
//   makes, so it could never answer ours first). While it waits it reads the
//   connection itself, so that the reply wakes it directly: a wake-up through
//   the I/O thread costs as much as the whole round trip on a virtual machine.

#include "platform/com/marshal.h"
#include "platform/com/objbase.h"

#include "platform/kernel/kernel.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace platform::com::detail {

enum class FrameKind : std::uint8_t { Hello = 1, Call = 2, Reply = 3, Fault = 4, Release = 5 };

inline constexpr std::uint32_t kHelloMagic = 0x4D4F4356;  // "VCOM"
inline constexpr std::uint16_t kProtocolVersion = 1;
inline constexpr std::size_t kFrameHeaderBytes = 4 + 1 + 8 + 8;
// How long a server's thread looks for the next call after answering one.
inline constexpr int kNextCallLookMicroseconds = 25;
// A peer that keeps sending frames that cannot be read is cut off.
inline constexpr int kMalformedFramesAllowed = 8;

// The object id 0 names the runtime itself: activation and the active-object table.
inline constexpr std::uint64_t kRuntimeObject = 0;
inline constexpr std::uint16_t kRuntimeGetClassObject = 1;
inline constexpr std::uint16_t kRuntimeGetActiveObject = 2;
// Method 0 of IUnknown on any object: does the object answer this IID?
inline constexpr std::uint16_t kRemoteQueryInterface = 0;

// The interface through which a proxy's identity is recognised when it is
// handed back to the process it came from.
inline constexpr IID IID_IProxyManagerIdentity{
    0x6C2E1F0B, 0x59A4, 0x4C8E, {0x9B, 0x51, 0x3A, 0x0E, 0x77, 0xD2, 0x41, 0x9C}};

class Runtime;

// ---- connections ---------------------------------------------------------------------
class Connection : public std::enable_shared_from_this<Connection> {
public:
    Connection(int fd, std::string peerEndpoint, int peerPid);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    int Fd() const { return m_fd; }
    const std::string& PeerEndpoint() const { return m_peerEndpoint; }
    void SetPeer(std::string endpoint, int pid);
    int PeerPid() const { return m_peerPid; }
    bool Closed() const { return m_closed.load(); }

    // Writes one whole frame (its length prefix included); false when the
    // connection is closed or the write fails.
    bool Send(const std::uint8_t* data, std::size_t size);
    // Stops both directions; the descriptor is closed when the last holder lets go.
    void Close();

    // The calls sent on this connection that wait for their reply: call id -> thread.
    void AddPending(std::uint64_t callId, DWORD threadId);
    bool RemovePending(std::uint64_t callId);
    std::vector<std::pair<std::uint64_t, DWORD>> TakeAllPending();
    bool TakePending(std::uint64_t callId, DWORD& threadId);

    // Whoever reads the connection holds it: the I/O thread, or a thread
    // that waits for a reply on it (and so is woken by the reply itself).
    bool TryAcquireReader()
    {
        bool expected = false;
        return m_reading.compare_exchange_strong(expected, true);
    }
    void ReleaseReader() { m_reading.store(false); }

    // Read side, used by the holder of the reader.
    std::vector<std::uint8_t> input;
    int malformedFrames = 0;
    bool helloSeen = false;
    // The peer closed, or sent what cannot be framed: only the I/O thread reads on.
    std::atomic<bool> readingEnded{false};

private:
    int m_fd;
    std::string m_peerEndpoint;
    int m_peerPid;
    std::atomic<bool> m_closed{false};
    std::atomic<bool> m_reading{false};
    std::mutex m_writeMutex;
    std::mutex m_pendingMutex;
    std::unordered_map<std::uint64_t, DWORD> m_pending;
};

// ---- the exporter ------------------------------------------------------------------------
struct ExportedObject {
    IUnknown* identity = nullptr;  // one reference while exported
    DWORD apartment = 0;
    std::map<std::string, std::uint32_t> references;  // peer endpoint -> count
};

class Exporter {
public:
    // Adds one reference held by peer; the caller runs on the object's apartment.
    HRESULT Export(IUnknown* object, const std::string& peer, DWORD apartment, std::uint64_t& objectId);
    // The apartment of an exported object; false when it is not exported.
    bool ApartmentOf(std::uint64_t objectId, DWORD& apartment);
    // The object's identity with a new reference, or null.
    IUnknown* Identity(std::uint64_t objectId);
    // Removes references; answers the identities that are no longer held.
    std::vector<IUnknown*> Release(std::uint64_t objectId, const std::string& peer, std::uint32_t count);
    // Everything peer held, grouped for release on each apartment.
    std::vector<std::pair<DWORD, IUnknown*>> ReleasePeer(const std::string& peer);
    std::vector<IUnknown*> ReleaseApartment(DWORD apartment);
    std::vector<IUnknown*> ReleaseAll();
    std::size_t Count();

private:
    std::mutex m_mutex;
    std::unordered_map<std::uint64_t, ExportedObject> m_objects;
    std::unordered_map<IUnknown*, std::uint64_t> m_byIdentity;
    std::uint64_t m_nextObjectId = 1;
};

// ---- proxies ----------------------------------------------------------------------------------
struct ProxyKey {
    std::string endpoint;
    std::uint64_t objectId;
    bool operator<(const ProxyKey& other) const
    {
        return objectId != other.objectId ? objectId < other.objectId : endpoint < other.endpoint;
    }
};

} // namespace platform::com::detail

namespace platform::com {

class ProxyManager final : public IUnknown {
public:
    ProxyManager(std::weak_ptr<detail::Runtime> runtime, std::shared_ptr<detail::Connection> connection,
                 detail::ProxyKey key);
    ~ProxyManager();

    HRESULT QueryInterface(REFIID riid, void** ppvObject) override;
    ULONG AddRef() override;
    ULONG Release() override;

    // AddRef unless the last reference is already gone (a racing final Release).
    bool TryAddRef();
    void AddRemoteReferences(std::uint32_t count) { m_remoteReferences += count; }
    // The interface iid, made when first asked for; the remote object is
    // asked whether it answers iid unless `known`.
    HRESULT InterfaceFor(REFIID iid, bool known, void** ppv);

    const std::shared_ptr<detail::Connection>& Connection() const { return m_connection; }
    const detail::ProxyKey& Key() const { return m_key; }

private:
    std::weak_ptr<detail::Runtime> m_runtime;
    std::shared_ptr<detail::Connection> m_connection;
    detail::ProxyKey m_key;
    std::atomic<ULONG> m_references{0};
    std::atomic<std::uint32_t> m_remoteReferences{0};
    std::mutex m_mutex;
    std::vector<std::pair<IID, std::unique_ptr<InterfaceProxy>>> m_proxies;
};

} // namespace platform::com

namespace platform::com::detail {

// ---- apartments ----------------------------------------------------------------------------
// Wakes an apartment thread that waits on a connection rather than on its
// queue, when the runtime posts it work.
struct ApartmentWake {
    ApartmentWake();
    ~ApartmentWake();
    ApartmentWake(const ApartmentWake&) = delete;
    ApartmentWake& operator=(const ApartmentWake&) = delete;

    void Kick();
    void Drain();

    int fd = -1;
    std::atomic<bool> polling{false};
};

// The per-thread state of a single-threaded apartment.
struct Apartment {
    std::shared_ptr<ApartmentWake> wake;
    DWORD threadId = 0;
    int initializations = 0;
    // Causalities of the incoming calls this thread is serving, innermost last.
    std::vector<std::uint64_t> servingCausalities;
    // The outgoing calls this thread waits for, innermost last.
    struct Waiting {
        std::uint64_t callId;
        std::uint64_t causality;
        const Connection* connection;
    };
    std::vector<Waiting> waiting;
    // Replies that arrived for waiting calls: call id and frame.
    std::vector<std::pair<std::uint64_t, std::vector<std::uint8_t>>> replies;

    bool IsWaitingFor(std::uint64_t callId) const;
    bool HasReply(std::uint64_t callId) const;
    std::vector<std::uint8_t> TakeReply(std::uint64_t callId);
};

Apartment* CurrentApartment();

// Queue tasks: an incoming call, a reply for a waiting call, a release.
class IncomingCallTask final : public platform::kernel::QueuedTask {
public:
    IncomingCallTask(std::shared_ptr<Connection> connection, std::vector<std::uint8_t> frame);
    ~IncomingCallTask() override;
    void Run() override;

    // Is it from the process at the other end of this connection?
    bool ComesFrom(const Connection& connection) const
    {
        return m_connection.get() == &connection || m_connection->PeerEndpoint() == connection.PeerEndpoint();
    }

    std::uint64_t causality = 0;

private:
    std::shared_ptr<Connection> m_connection;
    std::vector<std::uint8_t> m_frame;
    std::uint64_t m_callId = 0;
    bool m_ran = false;
};

class ReplyTask final : public platform::kernel::QueuedTask {
public:
    ReplyTask(std::uint64_t callId, std::vector<std::uint8_t> frame) : callId(callId), m_frame(std::move(frame)) {}
    void Run() override;

    std::uint64_t callId;

private:
    std::vector<std::uint8_t> m_frame;
};

// ---- registered class objects and active objects ----------------------------------------------
struct ClassRegistration {
    DWORD cookie = 0;
    CLSID clsid{};
    IUnknown* object = nullptr;  // one reference
    DWORD context = 0;
    DWORD flags = 0;
    DWORD apartment = 0;
    bool suspended = false;
    bool used = false;  // REGCLS_SINGLEUSE after its one activation
};

struct ActiveObject {
    DWORD cookie = 0;
    CLSID clsid{};
    IUnknown* object = nullptr;  // one reference
    DWORD apartment = 0;
};

// ---- the runtime ---------------------------------------------------------------------------------
class Runtime;

// While a call waits, its deadline is kept where the I/O thread sees it: the
// I/O thread sleeps until the earliest deadline and wakes the call's thread
// when it passes.
struct CallDeadline {
    std::shared_ptr<ApartmentWake> wake;
    bool woken = false;
};

class DeadlineWatch {
public:
    DeadlineWatch(Runtime& runtime, std::chrono::steady_clock::time_point deadline, std::shared_ptr<ApartmentWake> wake);
    ~DeadlineWatch();
    DeadlineWatch(const DeadlineWatch&) = delete;
    DeadlineWatch& operator=(const DeadlineWatch&) = delete;

private:
    Runtime& m_runtime;
    std::multimap<std::chrono::steady_clock::time_point, CallDeadline>::iterator m_entry;
};

class Runtime : public std::enable_shared_from_this<Runtime> {
public:
    Runtime();
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    static std::shared_ptr<Runtime> Current();

    HRESULT Start();
    void Stop();

    const std::string& Endpoint() const { return m_endpoint; }
    // Listens on the endpoint (from the first object handed out on).
    HRESULT EnsureListening();

    // The connection to a peer's endpoint, reused when one is open.
    HRESULT ConnectTo(const std::string& endpoint, std::shared_ptr<Connection>& connection);

    Exporter& Objects() { return m_exporter; }

    // Marshaling of interface references (see wire.cpp).
    HRESULT WriteReference(Connection* connection, WireWriter& writer, IUnknown* object, REFIID iid);
    bool ReadReference(const std::shared_ptr<Connection>& connection, WireReader& reader, REFIID iid, void** object);
    void ForgetProxy(ProxyManager* manager);

    std::uint64_t NewCallId() { return m_nextCallId.fetch_add(1); }
    std::uint64_t NewCausality();

    // Posts work to an apartment's queue (and wakes it when it waits on a connection).
    bool Post(DWORD threadId, std::unique_ptr<platform::kernel::QueuedTask> task);
    bool Post(DWORD threadId, std::function<void()> task);
    void WakeIfWaitingOnConnection(DWORD threadId);
    void AddApartment(DWORD threadId, std::shared_ptr<ApartmentWake> wake);
    void RemoveApartment(DWORD threadId);

    // Waits for the connection to have something to read (or for the
    // apartment's wake) and reads it on this thread, dispatching its frames
    // as the I/O thread would. False when the connection could not be taken
    // (the I/O thread reads it). The caller sets the wake's polling flag
    // first; this clears it once the wait is over.
    bool ReadOnThisThread(const std::shared_ptr<Connection>& connection, Apartment& apartment);

    // After answering a call: looks at the connection for the caller's next
    // call for a few microseconds (and queues it here when it comes).
    void LookBrieflyForTheNextCall(const std::shared_ptr<Connection>& connection);

    // Sends a call and waits for its reply (or a failure) on this thread.
    HRESULT Call(const std::shared_ptr<Connection>& connection, std::vector<std::uint8_t>& request,
                 std::vector<std::uint8_t>& reply, HRESULT& result);
    // Answers an incoming call with a fault.
    static void SendFault(Connection& connection, std::uint64_t callId, std::uint64_t causality, HRESULT hr);

    // Class objects and active objects.
    HRESULT RegisterClass(REFCLSID clsid, IUnknown* object, DWORD context, DWORD flags, DWORD& cookie);
    HRESULT RevokeClass(DWORD cookie);
    HRESULT SuspendClasses(bool suspend);
    // A class object registered in this process for the context, with a reference.
    IUnknown* LocalClassObject(REFCLSID clsid, DWORD context);
    HRESULT RegisterActive(REFCLSID clsid, IUnknown* object, DWORD& cookie);
    HRESULT RevokeActive(DWORD cookie);
    IUnknown* LocalActiveObject(REFCLSID clsid);

    // The apartment ends: its exported objects, class and active objects go.
    void EndApartment(DWORD threadId);

    // Serves a call to object 0 on this apartment (activation, active objects).
    void ServeRuntimeCall(StubCall& call, std::uint16_t method);

private:
    friend class DeadlineWatch;

    void IoLoop();
    // Wakes the calls whose deadline has passed; answers how long the I/O
    // thread may sleep (-1: no call waits).
    int WakeExpiredCalls();
    void AcceptConnections();
    void ReadConnection(const std::shared_ptr<Connection>& connection);
    // Reads what is there and handles every whole frame; false when the
    // connection has ended.
    bool ReadFrames(const std::shared_ptr<Connection>& connection);
    void Rearm(Connection& connection);
    bool HandleFrame(const std::shared_ptr<Connection>& connection, std::vector<std::uint8_t> frame);
    void ConnectionClosed(const std::shared_ptr<Connection>& connection);
    void AddConnection(const std::shared_ptr<Connection>& connection);
    void PublishClass(const ClassRegistration& registration);
    void UnpublishClass(const CLSID& clsid);
    void PublishActive(const ActiveObject& active);
    void UnpublishActive(const CLSID& clsid);

    std::string m_endpoint;
    int m_listenFd = -1;
    int m_epollFd = -1;
    int m_wakeFd = -1;
    std::thread m_ioThread;
    std::atomic<bool> m_stopping{false};
    std::mutex m_listenMutex;

    std::mutex m_connectionsMutex;
    std::unordered_map<int, std::shared_ptr<Connection>> m_connectionsByFd;
    std::unordered_map<std::string, std::shared_ptr<Connection>> m_connectionsByEndpoint;

    Exporter m_exporter;

    std::mutex m_proxiesMutex;
    std::map<ProxyKey, ProxyManager*> m_proxies;

    std::mutex m_classesMutex;
    std::vector<ClassRegistration> m_classes;
    std::vector<ActiveObject> m_active;
    DWORD m_nextCookie = 1;

    std::mutex m_deadlinesMutex;
    std::multimap<std::chrono::steady_clock::time_point, CallDeadline> m_deadlines;
    // When the I/O thread wakes next by itself; a deadline before it wakes it early.
    std::chrono::steady_clock::time_point m_ioSleepsUntil = std::chrono::steady_clock::time_point::max();

    std::mutex m_wakesMutex;
    std::unordered_map<DWORD, std::shared_ptr<ApartmentWake>> m_wakes;

    std::atomic<std::uint64_t> m_nextCallId{1};
    std::atomic<std::uint64_t> m_nextCausality{1};
};

// Files under run/com/ that publish this process's class objects and active objects.
std::string ComRunFolder();
std::string ClassFilePath(const CLSID& clsid);
std::string ActiveFilePath(const CLSID& clsid);
// Reads a published entry; false when absent, malformed or its process is gone.
bool ReadPublishedEntry(const std::string& path, std::string& endpoint, int& pid);

// Builds a frame header in front of a body written after it.
void BeginFrame(WireWriter& writer, FrameKind kind, std::uint64_t callId, std::uint64_t causality);
void EndFrame(std::vector<std::uint8_t>& frame);

struct FrameHeader {
    std::uint8_t kind = 0;
    std::uint64_t callId = 0;
    std::uint64_t causality = 0;
};
// Reads the header of a whole frame (its length included), leaving the reader at the body.
FrameHeader ReadFrameHeader(WireReader& reader);

} // namespace platform::com::detail
