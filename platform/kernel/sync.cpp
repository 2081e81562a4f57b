/*
 * Implements Win32 events, mutexes and critical sections on top of the kernel object layer.
 * EventObject and MutexObject answer TryTake and Untake for waits, and keep their state in members
 * when unnamed or in a SharedObjectFile when named, so other processes see it. The exported A and
 * W functions convert names to UTF-8 and go through CreateEventNamed, CreateMutexNamed or
 * OpenNamed, which build a NamedObjectRequest for OpenNamedObject and turn the result into a
 * handle. SetEvent, ResetEvent, PulseEvent and ReleaseMutex change state under TheKernel().lock,
 * and Set and Release wake waiters. Critical sections are recursive pthread mutexes local to the
 * process.
 */
#include "platform/kernel/sync.h"

#include "platform/base/text.h"
#include "platform/kernel/named.h"
#include "platform/kernel/objects.h"

#include <algorithm>
#include <string>

namespace platform::kernel {

namespace {

class EventObject final : public KernelObject {
public:
    // Unnamed event: the signal lives in m_signalled and is seen only by this process.
    EventObject(bool manualReset, bool signalled) : m_manualReset(manualReset), m_signalled(signalled) {}
    // Named event: the reset mode comes from the shared file, and every later read or write of the
    // signal goes to the file, leaving m_signalled unused.
    explicit EventObject(std::shared_ptr<SharedObjectFile> file)
        : m_manualReset(file->ManualReset()), m_file(std::move(file))
    {
    }

    // A manual-reset take only reads the signal. An auto-reset take consumes it: compare_exchange
    // turns 1 into 0, so of several takers in any process exactly one sees Taken.
    TakeResult TryTake(ThreadState&) override
    {
        if (m_file) {
            auto signalled = m_file->Signalled();
            if (m_manualReset)
                return signalled.load() != 0 ? TakeResult::Taken : TakeResult::NotReady;
            std::uint32_t expected = 1;
            return signalled.compare_exchange_strong(expected, 0) ? TakeResult::Taken : TakeResult::NotReady;
        }
        if (!m_signalled)
            return TakeResult::NotReady;
        if (!m_manualReset)
            m_signalled = false;
        return TakeResult::Taken;
    }

    // Reverses a TryTake: an auto-reset take consumed the signal, so it is put back; a
    // manual-reset take consumed nothing. Waiters are not woken here.
    void Untake(ThreadState&, TakeResult) override
    {
        if (!m_manualReset)
            SetFlag(true);
    }

    // True for a named event, whose signal another process can change without WakeWaiters ever
    // being called here.
    bool ChangesElsewhere() const override { return m_file != nullptr; }

    // The flag is raised before WakeWaiters so that the woken waiters find the event ready when
    // they try to take it.
    void Set()
    {
        SetFlag(true);
        WakeWaiters(*this);
    }
    // No wake is needed, since a reset makes nobody ready.
    void Reset() { SetFlag(false); }

private:
    void SetFlag(bool signalled)
    {
        if (m_file)
            m_file->Signalled().store(signalled ? 1 : 0);
        else
            m_signalled = signalled;
    }

    const bool m_manualReset;
    bool m_signalled = false;
    std::shared_ptr<SharedObjectFile> m_file;
};

class MutexObject final : public OwnedObject {
public:
    MutexObject() = default;
    explicit MutexObject(std::shared_ptr<SharedObjectFile> file) : m_file(std::move(file)) {}

    // A second take by the owning thread only counts: two takes give m_count 2, and the mutex is
    // released only when the count drops back to 0.
    TakeResult TryTake(ThreadState& thread) override
    {
        if (m_owner == &thread) {
            ++m_count;
            return TakeResult::Taken;
        }
        if (m_owner)
            return TakeResult::NotReady;
        bool abandoned;
        if (m_file) {
            // TryLockOwner is the cross-process lock of a named mutex. A non-zero marker left by
            // the previous owner means it ended without releasing, because Release clears the
            // marker and Abandon leaves it set.
            if (!m_file->TryLockOwner())
                return TakeResult::NotReady;
            abandoned = m_file->OwnerMarker().exchange(1) != 0;
        } else {
            // An unnamed mutex reports abandonment once, then forgets it.
            abandoned = std::exchange(m_abandoned, false);
        }
        m_owner = &thread;
        m_count = 1;
        // The owning thread's list keeps a weak reference, which Disown removes again.
        thread.ownedObjects.push_back(std::static_pointer_cast<OwnedObject>(shared_from_this()));
        return abandoned ? TakeResult::TakenAbandoned : TakeResult::Taken;
    }

    // Undoes a TryTake. For a take that reported abandonment, the abandoned state is put back so
    // that the next taker sees it too.
    void Untake(ThreadState& thread, TakeResult taken) override
    {
        if (m_count > 1) {
            --m_count;
            return;
        }
        Disown(thread);
        if (m_file) {
            m_file->OwnerMarker().store(taken == TakeResult::TakenAbandoned ? 1 : 0);
            m_file->UnlockOwner();
        } else {
            m_abandoned = taken == TakeResult::TakenAbandoned;
        }
    }

    bool ChangesElsewhere() const override { return m_file != nullptr; }

    // Answers false when the calling thread is not the owner, which ReleaseMutex turns into
    // ERROR_NOT_OWNER. Waiters are woken only on the last release of a recursive hold.
    bool Release(ThreadState& thread)
    {
        if (m_owner != &thread)
            return false;
        if (--m_count > 0)
            return true;
        Disown(thread);
        if (m_file) {
            // The marker is cleared so the next owner gets a plain Taken.
            m_file->OwnerMarker().store(0);
            m_file->UnlockOwner();
        }
        WakeWaiters(*this);
        return true;
    }

    void Abandon(ThreadState& owner) override
    {
        if (m_owner != &owner)
            return;
        Disown(owner);
        // A named mutex keeps its owner marker set, which tells the next owner
        // in whatever process that this one was abandoned.
        if (m_file)
            m_file->UnlockOwner();
        else
            m_abandoned = true;
        WakeWaiters(*this);
    }

private:
    void Disown(ThreadState& thread)
    {
        m_owner = nullptr;
        m_count = 0;
        // The weak pointers in the list have another element type than self, so entries are
        // matched by owner equivalence (same control block) rather than by ==.
        const std::weak_ptr<KernelObject> self = weak_from_this();
        std::erase_if(thread.ownedObjects, [&self](const std::weak_ptr<OwnedObject>& owned) {
            return !owned.owner_before(self) && !self.owner_before(owned);
        });
    }

    ThreadState* m_owner = nullptr;
    unsigned m_count = 0;
    bool m_abandoned = false;
    std::shared_ptr<SharedObjectFile> m_file;
};

// CP932 names for the A entry points.
std::string NameFromAnsi(LPCSTR name) { return platform::base::Cp932ToUtf8(name); }
std::string NameFromWide(LPCWSTR name) { return platform::base::Utf16ToUtf8(name); }

// The handle for a new or found named object, with the last error telling
// which (ERROR_ALREADY_EXISTS or 0).
HANDLE HandleForNamedObject(std::shared_ptr<KernelObject> object, bool existed)
{
    // A failed open leaves the last error OpenNamedObject set.
    if (!object)
        return nullptr;
    HANDLE handle = InsertHandle(std::move(object));
    // The last error is set only on success, so an InsertHandle failure keeps its own error.
    if (handle)
        SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    return handle;
}

HANDLE CreateEventNamed(bool manualReset, bool initialState, const std::string& name)
{
    // An empty name, which a null name from the A and W entry points also becomes, makes an
    // unnamed event.
    if (name.empty()) {
        SetLastError(ERROR_SUCCESS);
        return InsertHandle(std::make_shared<EventObject>(manualReset, initialState));
    }
    bool existed = false;
    // The third field is true here and false in OpenNamed. The first lambda writes the requested
    // reset mode and initial signal into the shared state, and the second wraps the shared file in
    // an EventObject.
    NamedObjectRequest request{name, NamedKind::Event, true,
                               [&](SharedObjectState& state) {
                                   state.manualReset = manualReset ? 1 : 0;
                                   state.signalled = initialState ? 1 : 0;
                               },
                               [](std::shared_ptr<SharedObjectFile> file) -> std::shared_ptr<KernelObject> {
                                   return std::make_shared<EventObject>(std::move(file));
                               }};
    auto event = OpenNamedObject(request, existed);
    return HandleForNamedObject(std::move(event), existed);
}

// Unlike HandleForNamedObject, this does not set the last error on success.
HANDLE OpenNamed(const std::string& name, NamedKind kind)
{
    if (name.empty()) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    bool existed = false;
    // No initialiser: opening never supplies a first state. The factory builds the object kind
    // that was asked for.
    NamedObjectRequest request{name, kind, false, {},
                               [kind](std::shared_ptr<SharedObjectFile> file) -> std::shared_ptr<KernelObject> {
                                   if (kind == NamedKind::Event)
                                       return std::make_shared<EventObject>(std::move(file));
                                   return std::make_shared<MutexObject>(std::move(file));
                               }};
    auto object = OpenNamedObject(request, existed);
    return object ? InsertHandle(std::move(object)) : nullptr;
}

HANDLE CreateMutexNamed(bool initialOwner, const std::string& name)
{
    ThreadState& thread = CurrentThread();
    std::shared_ptr<KernelObject> mutex;
    bool existed = false;
    if (name.empty()) {
        mutex = std::make_shared<MutexObject>();
    } else {
        NamedObjectRequest request{name, NamedKind::Mutex, true, {},
                                   [](std::shared_ptr<SharedObjectFile> file) -> std::shared_ptr<KernelObject> {
                                       return std::make_shared<MutexObject>(std::move(file));
                                   }};
        mutex = OpenNamedObject(request, existed);
        if (!mutex)
            return nullptr;
    }
    // An unnamed mutex never has existed set, so initial ownership always applies to it. The take
    // runs under the kernel lock like every other state change, and on a fresh mutex it answers
    // Taken.
    if (initialOwner && !existed) {
        std::lock_guard guard(TheKernel().lock);
        mutex->TryTake(thread);
    }
    return HandleForNamedObject(std::move(mutex), existed);
}

template <typename Operation>
BOOL WithEvent(HANDLE hEvent, Operation operation)
{
    // A handle that is not an event makes the call answer FALSE without setting a last error here.
    auto event = LookupHandleAs<EventObject>(hEvent);
    if (!event)
        return FALSE;
    std::lock_guard guard(TheKernel().lock);
    operation(*event);
    return TRUE;
}

} // namespace

} // namespace platform::kernel

using namespace platform::kernel;

HANDLE CreateEventA(LPSECURITY_ATTRIBUTES, BOOL bManualReset, BOOL bInitialState, LPCSTR lpName)
{
    return CreateEventNamed(bManualReset, bInitialState, lpName ? NameFromAnsi(lpName) : std::string());
}

HANDLE CreateEventW(LPSECURITY_ATTRIBUTES, BOOL bManualReset, BOOL bInitialState, LPCWSTR lpName)
{
    return CreateEventNamed(bManualReset, bInitialState, lpName ? NameFromWide(lpName) : std::string());
}

HANDLE OpenEventA(DWORD, BOOL, LPCSTR lpName)
{
    return OpenNamed(lpName ? NameFromAnsi(lpName) : std::string(), NamedKind::Event);
}

HANDLE OpenEventW(DWORD, BOOL, LPCWSTR lpName)
{
    return OpenNamed(lpName ? NameFromWide(lpName) : std::string(), NamedKind::Event);
}

BOOL SetEvent(HANDLE hEvent)
{
    return WithEvent(hEvent, [](EventObject& event) { event.Set(); });
}

BOOL ResetEvent(HANDLE hEvent)
{
    return WithEvent(hEvent, [](EventObject& event) { event.Reset(); });
}

BOOL PulseEvent(HANDLE hEvent)
{
    // Both steps run under one hold of the kernel lock, so only waiters woken by Set can see the
    // pulse.
    return WithEvent(hEvent, [](EventObject& event) {
        event.Set();
        event.Reset();
    });
}

HANDLE CreateMutexA(LPSECURITY_ATTRIBUTES, BOOL bInitialOwner, LPCSTR lpName)
{
    return CreateMutexNamed(bInitialOwner, lpName ? NameFromAnsi(lpName) : std::string());
}

HANDLE CreateMutexW(LPSECURITY_ATTRIBUTES, BOOL bInitialOwner, LPCWSTR lpName)
{
    return CreateMutexNamed(bInitialOwner, lpName ? NameFromWide(lpName) : std::string());
}

HANDLE OpenMutexA(DWORD, BOOL, LPCSTR lpName)
{
    return OpenNamed(lpName ? NameFromAnsi(lpName) : std::string(), NamedKind::Mutex);
}

HANDLE OpenMutexW(DWORD, BOOL, LPCWSTR lpName)
{
    return OpenNamed(lpName ? NameFromWide(lpName) : std::string(), NamedKind::Mutex);
}

BOOL ReleaseMutex(HANDLE hMutex)
{
    auto mutex = LookupHandleAs<MutexObject>(hMutex);
    if (!mutex)
        return FALSE;
    ThreadState& thread = CurrentThread();
    std::lock_guard guard(TheKernel().lock);
    if (!mutex->Release(thread)) {
        SetLastError(ERROR_NOT_OWNER);
        return FALSE;
    }
    return TRUE;
}

void InitializeCriticalSection(LPCRITICAL_SECTION lpCriticalSection)
{
    pthread_mutexattr_t attributes;
    pthread_mutexattr_init(&attributes);
    // A recursive type lets the owning thread enter again. Each enter needs its own leave.
    pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(&lpCriticalSection->mutex, &attributes);
    pthread_mutexattr_destroy(&attributes);
}

void DeleteCriticalSection(LPCRITICAL_SECTION lpCriticalSection)
{
    pthread_mutex_destroy(&lpCriticalSection->mutex);
}

void EnterCriticalSection(LPCRITICAL_SECTION lpCriticalSection)
{
    pthread_mutex_lock(&lpCriticalSection->mutex);
}

BOOL TryEnterCriticalSection(LPCRITICAL_SECTION lpCriticalSection)
{
    // Any non-zero trylock result, such as EBUSY when another thread holds it, becomes FALSE.
    return pthread_mutex_trylock(&lpCriticalSection->mutex) == 0 ? TRUE : FALSE;
}

void LeaveCriticalSection(LPCRITICAL_SECTION lpCriticalSection)
{
    pthread_mutex_unlock(&lpCriticalSection->mutex);
}
