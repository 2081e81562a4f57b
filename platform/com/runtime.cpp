/*
 * Holds the process-wide COM runtime and each thread's apartment, and carries calls between them
 * over connections as length-prefixed frames. CoInitializeEx creates the shared Runtime for the
 * first apartment and a thread_local Apartment per thread. CoUninitialize releases what that
 * apartment published or exported, and the last one to go stops the runtime. Call sends a request
 * frame and pumps the thread's queue until its reply arrives or the deadline passes. While it
 * waits, only that reply and incoming calls of the same causality or from the same connection run.
 * IncomingCallTask serves a call on the owning thread and answers with a Reply or Fault frame,
 * ReplyTask files replies for waiting calls, and Exporter counts per-peer references to exported
 * objects.
 */
#include "platform/com/runtime.h"

#include "platform/base/debug.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>

#include <unistd.h>

namespace platform::com {

namespace {

// g_runtime and g_apartments are guarded by g_runtimeMutex; the runtime exists while g_apartments
// is above zero.
std::mutex g_runtimeMutex;
std::shared_ptr<detail::Runtime> g_runtime;
int g_apartments = 0;
// One apartment per thread; its initializations field counts nested CoInitializeEx calls.
thread_local std::unique_ptr<detail::Apartment> t_apartment;

// The environment is read once, on the first GetCallSettings, unless SetCallSettings came first.
std::mutex g_settingsMutex;
bool g_settingsLoaded = false;
CallSettings g_settings;

// Parses a decimal millisecond count. Empty text, trailing characters, zero or more than 24 hours
// (86,400,000 ms) give the fallback: "1500" gives 1500, "15s" the fallback.
DWORD EnvironmentMilliseconds(const char* name, DWORD fallback)
{
    const char* text = std::getenv(name);
    if (!text || !*text)
        return fallback;
    char* end = nullptr;
    unsigned long value = std::strtoul(text, &end, 10);
    if (*end != '\0' || value == 0 || value > 24ul * 3600 * 1000)
        return fallback;
    return static_cast<DWORD>(value);
}

} // namespace

CallSettings GetCallSettings()
{
    std::lock_guard lock(g_settingsMutex);
    if (!g_settingsLoaded) {
        // The current values serve as fallbacks, so an unset or bad variable keeps the default.
        g_settings.callTimeoutMs = EnvironmentMilliseconds("VARNICK_COM_CALL_TIMEOUT_MS", g_settings.callTimeoutMs);
        g_settings.activationTimeoutMs =
            EnvironmentMilliseconds("VARNICK_COM_ACTIVATION_TIMEOUT_MS", g_settings.activationTimeoutMs);
        g_settingsLoaded = true;
    }
    return g_settings;
}

void SetCallSettings(const CallSettings& settings)
{
    std::lock_guard lock(g_settingsMutex);
    g_settings = settings;
    // Marked loaded so that later GetCallSettings calls never read the environment over these
    // values.
    g_settingsLoaded = true;
}

// Ends the target thread's message loop by posting WM_QUIT; the post's result is ignored.
void PostQuitToThread(DWORD threadId) noexcept { PostThreadMessageW(threadId, WM_QUIT, 0, 0); }

namespace detail {

// Null on a thread that has not called CoInitializeEx.
Apartment* CurrentApartment() { return t_apartment.get(); }

bool Apartment::IsWaitingFor(std::uint64_t callId) const
{
    for (const Waiting& entry : waiting)
        if (entry.callId == callId)
            return true;
    return false;
}

bool Apartment::HasReply(std::uint64_t callId) const
{
    for (const auto& [id, frame] : replies)
        if (id == callId)
            return true;
    return false;
}

// Removes and returns the first reply filed for callId, or an empty frame when there is none.
std::vector<std::uint8_t> Apartment::TakeReply(std::uint64_t callId)
{
    for (auto it = replies.begin(); it != replies.end(); ++it) {
        if (it->first == callId) {
            std::vector<std::uint8_t> frame = std::move(it->second);
            replies.erase(it);
            return frame;
        }
    }
    return {};
}

std::shared_ptr<Runtime> Runtime::Current()
{
    std::lock_guard lock(g_runtimeMutex);
    return g_runtime;
}

Runtime::Runtime() = default;

Runtime::~Runtime() { Stop(); }

std::uint64_t Runtime::NewCausality()
{
    static const std::uint64_t pid = static_cast<std::uint64_t>(getpid());
    // The process id fills the top 32 bits and a wrapping counter the low 32: pid 1234 with
    // counter 5 gives (1234 << 32) | 5.
    return (pid << 32) | (m_nextCausality.fetch_add(1) & 0xFFFFFFFFu);
}

// Header layout: 4-byte length, 1-byte kind, 8-byte call id, 8-byte causality.
void BeginFrame(WireWriter& writer, FrameKind kind, std::uint64_t callId, std::uint64_t causality)
{
    writer.Write(std::uint32_t{0});  // the length, set by EndFrame
    writer.Write(static_cast<std::uint8_t>(kind));
    writer.Write(callId);
    writer.Write(causality);
}

FrameHeader ReadFrameHeader(WireReader& reader)
{
    FrameHeader header;
    std::uint32_t length = 0;
    // The length is read only to step past it.
    reader.Read(length);
    reader.Read(header.kind);
    reader.Read(header.callId);
    reader.Read(header.causality);
    return header;
}

void EndFrame(std::vector<std::uint8_t>& frame)
{
    // Stores the byte count after the length field, least significant byte first: a 25-byte frame
    // gets 21, written as 15 00 00 00. The frame must already hold the four placeholder bytes from
    // BeginFrame.
    std::uint32_t length = static_cast<std::uint32_t>(frame.size() - 4);
    for (int i = 0; i < 4; ++i)
        frame[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(length >> (8 * i));
}

void Runtime::SendFault(Connection& connection, std::uint64_t callId, std::uint64_t causality, HRESULT hr)
{
    WireWriter writer;
    BeginFrame(writer, FrameKind::Fault, callId, causality);
    writer.Write(hr);
    EndFrame(writer.Buffer());
    // The result of Send is ignored; a fault is sent once.
    connection.Send(writer.Buffer().data(), writer.Buffer().size());
}

HRESULT Runtime::Call(const std::shared_ptr<Connection>& connection, std::vector<std::uint8_t>& request,
                      std::vector<std::uint8_t>& reply, HRESULT& result)
{
    // request must be a finished frame. On S_OK, reply holds only the outputs and result holds the
    // method's HRESULT; any other return means the call itself failed.
    Apartment* apartment = CurrentApartment();
    if (!apartment)
        return CO_E_NOTINITIALIZED;
    if (!connection || connection->Closed())
        return RPC_E_DISCONNECTED;
    WireReader requestReader(request.data(), request.size());
    const FrameHeader header = ReadFrameHeader(requestReader);
    const std::uint64_t callId = header.callId;
    const std::uint64_t causality = header.causality;

    // Registered as pending before sending, so a reply arriving before Send returns is already
    // expected.
    connection->AddPending(callId, apartment->threadId);
    // waiting works as a stack: calls nested while serving calls back into this thread push and
    // pop in order, which is why stopWaiting pops the back.
    apartment->waiting.push_back({callId, causality, connection.get()});
    // Also drops any reply already filed, so nothing for this call is left in replies.
    auto stopWaiting = [&] {
        apartment->waiting.pop_back();
        apartment->TakeReply(callId);
    };
    if (!connection->Send(request.data(), request.size())) {
        connection->RemovePending(callId);
        stopWaiting();
        return RPC_E_DISCONNECTED;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(GetCallSettings().callTimeoutMs);
    // Only this call's reply and incoming calls in the same causality or from this connection may
    // run while waiting, so calls back into this thread proceed and unrelated work waits.
    platform::kernel::QueueEntryFilter accept = [&](const MSG&, const platform::kernel::QueuedTask* task) {
        if (!task)
            return false;
        if (auto* replyTask = dynamic_cast<const ReplyTask*>(task))
            return replyTask->callId == callId;
        if (auto* call = dynamic_cast<const IncomingCallTask*>(task))
            return call->causality == causality || call->ComesFrom(*connection);
        return false;
    };
    auto replied = [&] { return apartment->HasReply(callId); };
    // The I/O thread wakes this thread when the deadline passes, so the waits
    // below need no timer of their own.
    DeadlineWatch watch(*this, deadline, apartment->wake);
    for (;;) {
        // What is already queued for this call runs first (a reply, or calls made back into us).
        while (!replied() && platform::kernel::WaitForQueueEntry(accept, nullptr, 0, nullptr) ==
                                 platform::kernel::QueueWaitResult::TaskRun) {
        }
        if (replied())
            break;
        // Reached after the deadline, including when the watch wakes the thread at it.
        if (std::chrono::steady_clock::now() >= deadline) {
            connection->RemovePending(callId);
            stopWaiting();
            return RPC_S_SERVER_UNAVAILABLE;
        }
        // Wait on the connection itself, so that the reply wakes this thread
        // directly; what the runtime posts for this thread meanwhile wakes it
        // through its wake fd.
        apartment->wake->polling = true;
        // The peek runs nothing: queued becomes true if anything acceptable is already waiting,
        // and then the connection is not read here.
        bool queued = false;
        platform::kernel::WaitForQueueEntry(
            [&](const MSG& msg, const platform::kernel::QueuedTask* task) {
                queued = queued || accept(msg, task);
                return false;
            },
            nullptr, 0, nullptr);
        // If the peek or the read made progress, the loop looks for the reply again.
        bool readHere = !queued && ReadOnThisThread(connection, *apartment);
        apartment->wake->polling = false;
        if (queued || readHere)
            continue;
        // Another thread reads the connection: its posts end this wait.
        platform::kernel::QueueWaitResult waited = platform::kernel::WaitForQueueEntry(accept, nullptr, 20, nullptr);
        if (waited == platform::kernel::QueueWaitResult::Failed) {
            connection->RemovePending(callId);
            stopWaiting();
            return RPC_E_WRONG_THREAD;
        }
    }
    reply = apartment->TakeReply(callId);
    stopWaiting();
    // Reply: header, the method's HRESULT, outputs. Fault: header, the failure.
    WireReader reader(reply.data(), reply.size());
    const FrameHeader answer = ReadFrameHeader(reader);
    HRESULT code = S_OK;
    // Both kinds carry an HRESULT right after the header; a frame too short for it is invalid
    // data.
    if (!reader.Read(code))
        return RPC_E_INVALID_DATA;
    if (answer.kind == static_cast<std::uint8_t>(FrameKind::Fault))
        return FAILED(code) ? code : RPC_E_SERVERFAULT;
    if (answer.kind != static_cast<std::uint8_t>(FrameKind::Reply))
        return RPC_E_INVALID_DATA;
    result = code;
    // Strips the header and the HRESULT so reply starts at the outputs.
    reply.erase(reply.begin(), reply.begin() + static_cast<std::ptrdiff_t>(kFrameHeaderBytes + 4));
    return S_OK;
}

// ---- tasks -------------------------------------------------------------------------------

namespace {

// Peeks at the thread's queue without running anything: the filter notes that an entry exists and
// refuses it.
bool QueueHasEntries()
{
    bool seen = false;
    platform::kernel::WaitForQueueEntry(
        [&](const MSG&, const platform::kernel::QueuedTask*) {
            seen = true;
            return false;
        },
        nullptr, 0, nullptr);
    return seen;
}

} // namespace


IncomingCallTask::IncomingCallTask(std::shared_ptr<Connection> connection, std::vector<std::uint8_t> frame)
    : m_connection(std::move(connection)), m_frame(std::move(frame))
{
    WireReader reader(m_frame.data(), m_frame.size());
    // Read here so the destructor can fault the call by its id even if Run never happens.
    const FrameHeader header = ReadFrameHeader(reader);
    m_callId = header.callId;
    causality = header.causality;
}

IncomingCallTask::~IncomingCallTask()
{
    // Run sets m_ran first, so every path through Run sends its own answer and the destructor
    // sends none.
    if (m_ran)
        return;
    // The apartment ended before it could serve the call.
    Runtime::SendFault(*m_connection, m_callId, causality, RPC_E_SERVER_DIED_DNE);
}

void IncomingCallTask::Run()
{
    m_ran = true;
    WireReader reader(m_frame.data(), m_frame.size());
    // Skips the header; its fields were taken by the constructor.
    ReadFrameHeader(reader);
    const std::uint64_t callId = m_callId;
    std::uint64_t objectId = 0;
    IID iid{};
    std::uint16_t method = 0;
    // After the header come the object id, the interface id and the method number; anything
    // missing faults the call.
    if (!reader.Read(objectId) || !reader.Guid(iid) || !reader.Read(method)) {
        Runtime::SendFault(*m_connection, callId, causality, RPC_E_INVALID_DATA);
        return;
    }
    Apartment* apartment = CurrentApartment();
    std::shared_ptr<Runtime> runtime = Runtime::Current();
    if (!apartment || !runtime) {
        Runtime::SendFault(*m_connection, callId, causality, CO_E_NOTINITIALIZED);
        return;
    }
    // Records which causality this thread is serving for the length of the call; because every
    // exception is caught below, the pop always follows.
    apartment->servingCausalities.push_back(causality);
    MarshalContext context(m_connection);
    // A copy of the reader positioned at the first argument.
    WireReader arguments = reader;
    StubCall call(context, arguments);
    // The reply header is written first; EndFrame sets its length once the stub has written
    // outputs.
    BeginFrame(call.ReplyWriter(), FrameKind::Reply, callId, causality);
    HRESULT hr = S_OK;
    try {
        // kRuntimeObject addresses the runtime itself rather than an exported object.
        if (objectId == kRuntimeObject) {
            runtime->ServeRuntimeCall(call, method);
        } else if (IUnknown* identity = runtime->Objects().Identity(objectId)) {
            // Remote QueryInterface only reports whether the interface is available; the found
            // pointer is released at once.
            if (iid == IID_IUnknown && method == kRemoteQueryInterface) {
                IID asked{};
                if (!arguments.Guid(asked) || !arguments.AtEnd()) {
                    hr = RPC_E_INVALID_DATA;
                } else {
                    void* found = nullptr;
                    HRESULT answer = identity->QueryInterface(asked, &found);
                    if (found)
                        static_cast<IUnknown*>(found)->Release();
                    call.Reply(answer);
                }
            } else {
                const InterfaceRegistration* registration = FindInterfaceRegistration(iid);
                void* target = nullptr;
                if (!registration || !registration->stub) {
                    hr = E_NOINTERFACE;
                } else if (FAILED(identity->QueryInterface(iid, &target)) || !target) {
                    hr = E_NOINTERFACE;
                } else {
                    // The stub gets the interface pointer for iid, released after it returns.
                    hr = registration->stub(target, method, call);
                    static_cast<IUnknown*>(target)->Release();
                }
            }
            identity->Release();
        } else {
            hr = CO_E_OBJNOTCONNECTED;
        }
    } catch (...) {
        hr = RPC_E_SERVERFAULT;
    }
    apartment->servingCausalities.pop_back();
    // Only a successful stub that also wrote a reply sends a Reply frame; success without a reply
    // becomes RPC_E_SERVERFAULT.
    if (SUCCEEDED(hr) && call.Replied()) {
        std::vector<std::uint8_t>& frame = call.ReplyWriter().Buffer();
        EndFrame(frame);
        m_connection->Send(frame.data(), frame.size());
    } else {
        Runtime::SendFault(*m_connection, callId, causality, FAILED(hr) ? hr : RPC_E_SERVERFAULT);
    }
    // A caller that calls again at once (a stream of packets) finds this
    // thread still looking at its connection for a few microseconds, so its
    // next call does not have to wake the I/O thread and then this one. Only
    // with nothing else queued for this thread.
    if (apartment->waiting.empty() && !QueueHasEntries())
        runtime->LookBrieflyForTheNextCall(m_connection);
}

void ReplyTask::Run()
{
    Apartment* apartment = CurrentApartment();
    if (!apartment)
        return;
    // Replies are kept only for a call still waiting on this thread.
    if (apartment->IsWaitingFor(callId))
        apartment->replies.emplace_back(callId, std::move(m_frame));
    // Otherwise the call gave up waiting; what the reply carried is dropped.
}

// ---- the exporter ----------------------------------------------------------------------------

HRESULT Exporter::Export(IUnknown* object, const std::string& peer, DWORD apartment, std::uint64_t& objectId)
{
    // Objects are keyed by their IUnknown identity: exporting the same object again returns its
    // existing id and adds one reference for the peer. The first export keeps the identity
    // reference from QueryInterface; repeats release it.
    void* raw = nullptr;
    HRESULT hr = object->QueryInterface(IID_IUnknown, &raw);
    if (FAILED(hr) || !raw)
        return FAILED(hr) ? hr : E_NOINTERFACE;
    IUnknown* identity = static_cast<IUnknown*>(raw);
    bool alreadyExported = false;
    {
        std::lock_guard lock(m_mutex);
        auto found = m_byIdentity.find(identity);
        if (found != m_byIdentity.end()) {
            objectId = found->second;
            ++m_objects[objectId].references[peer];
            alreadyExported = true;
        } else {
            // New ids come from a counter, so each export of a new identity gets a fresh id.
            objectId = m_nextObjectId++;
            ExportedObject& exported = m_objects[objectId];
            exported.identity = identity;
            exported.apartment = apartment;
            exported.references[peer] = 1;
            m_byIdentity[identity] = objectId;
        }
    }
    if (alreadyExported)
        identity->Release();
    return S_OK;
}

bool Exporter::ApartmentOf(std::uint64_t objectId, DWORD& apartment)
{
    std::lock_guard lock(m_mutex);
    auto found = m_objects.find(objectId);
    if (found == m_objects.end())
        return false;
    apartment = found->second.apartment;
    return true;
}

// The caller must Release the returned identity; an unknown id gives null.
IUnknown* Exporter::Identity(std::uint64_t objectId)
{
    std::lock_guard lock(m_mutex);
    auto found = m_objects.find(objectId);
    if (found == m_objects.end())
        return nullptr;
    found->second.identity->AddRef();
    return found->second.identity;
}

std::vector<IUnknown*> Exporter::Release(std::uint64_t objectId, const std::string& peer, std::uint32_t count)
{
    std::vector<IUnknown*> released;
    std::lock_guard lock(m_mutex);
    auto found = m_objects.find(objectId);
    if (found == m_objects.end())
        return released;
    auto references = found->second.references.find(peer);
    if (references == found->second.references.end())
        return released;
    // Subtracts count without going below zero: 3 references with count 5 leave 0 and drop the
    // peer's entry.
    references->second = count >= references->second ? 0 : references->second - count;
    if (references->second == 0)
        found->second.references.erase(references);
    // With no peer left, the object is removed and its identity is handed back for the caller to
    // Release outside the lock.
    if (found->second.references.empty()) {
        released.push_back(found->second.identity);
        m_byIdentity.erase(found->second.identity);
        m_objects.erase(found);
    }
    return released;
}

// Drops every reference one peer holds, returning each object no peer still references together
// with its apartment.
std::vector<std::pair<DWORD, IUnknown*>> Exporter::ReleasePeer(const std::string& peer)
{
    std::vector<std::pair<DWORD, IUnknown*>> released;
    std::lock_guard lock(m_mutex);
    for (auto it = m_objects.begin(); it != m_objects.end();) {
        it->second.references.erase(peer);
        if (it->second.references.empty()) {
            released.emplace_back(it->second.apartment, it->second.identity);
            m_byIdentity.erase(it->second.identity);
            it = m_objects.erase(it);
        } else {
            ++it;
        }
    }
    return released;
}

// Drops every object of the apartment whatever references peers still hold; the caller releases
// them.
std::vector<IUnknown*> Exporter::ReleaseApartment(DWORD apartment)
{
    std::vector<IUnknown*> released;
    std::lock_guard lock(m_mutex);
    for (auto it = m_objects.begin(); it != m_objects.end();) {
        if (it->second.apartment == apartment) {
            released.push_back(it->second.identity);
            m_byIdentity.erase(it->second.identity);
            it = m_objects.erase(it);
        } else {
            ++it;
        }
    }
    return released;
}

// The caller must Release each returned identity.
std::vector<IUnknown*> Exporter::ReleaseAll()
{
    std::vector<IUnknown*> released;
    std::lock_guard lock(m_mutex);
    for (auto& [objectId, exported] : m_objects)
        released.push_back(exported.identity);
    m_objects.clear();
    m_byIdentity.clear();
    return released;
}

std::size_t Exporter::Count()
{
    std::lock_guard lock(m_mutex);
    return m_objects.size();
}

// ---- apartments end -----------------------------------------------------------------------------

void Runtime::EndApartment(DWORD threadId)
{
    // Everything is collected first and released after the locks are left, so each Release runs
    // with no runtime lock held.
    std::vector<IUnknown*> released;
    {
        std::lock_guard lock(m_classesMutex);
        for (auto it = m_classes.begin(); it != m_classes.end();) {
            if (it->apartment == threadId) {
                // Class objects and active objects registered from this thread are unpublished and
                // their references collected.
                UnpublishClass(it->clsid);
                released.push_back(it->object);
                it = m_classes.erase(it);
            } else {
                ++it;
            }
        }
        for (auto it = m_active.begin(); it != m_active.end();) {
            if (it->apartment == threadId) {
                UnpublishActive(it->clsid);
                released.push_back(it->object);
                it = m_active.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (IUnknown* object : m_exporter.ReleaseApartment(threadId))
        released.push_back(object);
    for (IUnknown* object : released)
        object->Release();
}

} // namespace detail

} // namespace platform::com

using platform::com::detail::Apartment;
using platform::com::detail::Runtime;

HRESULT CoInitializeEx(LPVOID, DWORD)
{
    // Nested calls only count up and answer S_FALSE; the apartment-model argument is ignored.
    if (platform::com::t_apartment) {
        ++platform::com::t_apartment->initializations;
        return S_FALSE;
    }
    DWORD threadId = GetCurrentThreadId();  // gives the thread its message queue
    {
        std::lock_guard lock(platform::com::g_runtimeMutex);
        // The first apartment starts the runtime; a failed Start leaves no runtime and no
        // apartment counted.
        if (!platform::com::g_runtime) {
            auto runtime = std::make_shared<Runtime>();
            HRESULT hr = runtime->Start();
            if (FAILED(hr))
                return hr;
            platform::com::g_runtime = std::move(runtime);
        }
        ++platform::com::g_apartments;
    }
    auto apartment = std::make_unique<Apartment>();
    apartment->threadId = threadId;
    apartment->initializations = 1;
    apartment->wake = std::make_shared<platform::com::detail::ApartmentWake>();
    // The wake object is registered with the runtime so that what it posts for this thread can
    // wake it while Call polls a connection.
    if (std::shared_ptr<Runtime> runtime = Runtime::Current())
        runtime->AddApartment(threadId, apartment->wake);
    platform::com::t_apartment = std::move(apartment);
    return S_OK;
}

HRESULT CoInitialize(LPVOID pvReserved) { return CoInitializeEx(pvReserved, COINIT_APARTMENTTHREADED); }

void CoUninitialize()
{
    Apartment* apartment = platform::com::t_apartment.get();
    // Only the call matching the first CoInitializeEx tears down; a thread with no apartment does
    // nothing.
    if (!apartment || --apartment->initializations > 0)
        return;
    if (std::shared_ptr<Runtime> runtime = Runtime::Current()) {
        // The apartment's objects are released while its record still exists, before it is reset.
        runtime->EndApartment(apartment->threadId);
        runtime->RemoveApartment(apartment->threadId);
    }
    platform::com::t_apartment.reset();
    std::shared_ptr<Runtime> stopping;
    {
        std::lock_guard lock(platform::com::g_runtimeMutex);
        // The last apartment takes the runtime out of g_runtime and stops it outside the lock.
        if (--platform::com::g_apartments == 0)
            stopping = std::move(platform::com::g_runtime);
    }
    if (stopping)
        stopping->Stop();
}

HRESULT CoInitializeSecurity(void*, LONG, SOLE_AUTHENTICATION_SERVICE*, void*, DWORD, DWORD, void*, DWORD, void*)
{
    // Accepts any arguments and does nothing.
    return S_OK;
}

// A zero size is raised to one byte, so a zero request still asks for a real block rather than
// relying on malloc(0) or realloc(pv, 0).
LPVOID CoTaskMemAlloc(SIZE_T cb) { return std::malloc(cb ? cb : 1); }
LPVOID CoTaskMemRealloc(LPVOID pv, SIZE_T cb) { return std::realloc(pv, cb ? cb : 1); }
void CoTaskMemFree(LPVOID pv) { std::free(pv); }
