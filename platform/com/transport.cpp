// Sockets, the I/O thread and the frames that cross them.

#include "platform/com/runtime.h"

#include "platform/base/debug.h"
#include "platform/base/root.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace platform::com::detail {

namespace {

// Signal 0 only probes: success or EPERM (the process exists but belongs to another user) both
// mean alive. Values of 0 or below are refused, since kill treats them as process groups.
bool ProcessLives(int pid) { return pid > 0 && (kill(pid, 0) == 0 || errno == EPERM); }

bool FillAddress(const std::string& path, sockaddr_un& address)
{
    // Zeroed first so the rest of sun_path holds no leftover bytes.
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    // The path and its terminating NUL must fit in sun_path, so a path as long as the field is
    // refused.
    if (path.size() >= sizeof address.sun_path)
        return false;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return true;
}

bool PeerIsThisUser(int fd, int& pid)
{
    ucred credentials{};
    socklen_t size = sizeof credentials;
    // SO_PEERCRED gives the credentials the peer had when the connection was made.
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0)
        return false;
    pid = credentials.pid;
    // pid is written even when the user differs; callers use it only when this returns true.
    return credentials.uid == geteuid();
}

void MakeFolder(const std::filesystem::path& folder)
{
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    // Restricts the folder to its owner even when it already existed with other modes; errors from
    // either call are ignored.
    chmod(folder.c_str(), 0700);
}

// Sockets of processes that are gone stay behind after a crash; the next
// runtime to start clears them away.
void RemoveStaleSockets(const std::filesystem::path& folder)
{
    std::error_code error;
    // With the error code form, a folder that cannot be read yields no entries instead of
    // throwing.
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
        std::string name = entry.path().filename().string();
        if (entry.path().extension() != ".sock")
            continue;
        // Names start with the owner's pid, so "4321-....sock" gives 4321; a name without leading
        // digits gives 0 and its file is kept.
        int pid = std::atoi(name.c_str());
        if (pid > 0 && !ProcessLives(pid))
            std::filesystem::remove(entry.path(), error);
    }
}

} // namespace

std::string ComRunFolder()
{
    std::filesystem::path folder = platform::base::RunFolder() / "com";
    // Created on each call, so the folder exists whichever caller comes first.
    MakeFolder(folder);
    return folder.string();
}

// ---- connections --------------------------------------------------------------------------

Connection::Connection(int fd, std::string peerEndpoint, int peerPid)
    : m_fd(fd), m_peerEndpoint(std::move(peerEndpoint)), m_peerPid(peerPid)
{
}

// Close only shuts the socket down; the descriptor stays open until the last shared_ptr goes, so
// its number cannot be reused while the epoll set and m_connectionsByFd still know it.
Connection::~Connection()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

void Connection::SetPeer(std::string endpoint, int pid)
{
    m_peerEndpoint = std::move(endpoint);
    // A pid of 0, as the Hello path passes, keeps the one SO_PEERCRED gave.
    if (pid > 0)
        m_peerPid = pid;
}

bool Connection::Send(const std::uint8_t* data, std::size_t size)
{
    // One writer at a time, so frames from several threads never interleave on the socket.
    std::lock_guard lock(m_writeMutex);
    // One deadline covers the whole frame, however many partial sends it takes.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(GetCallSettings().callTimeoutMs);
    while (size > 0) {
        if (m_closed.load())
            return false;
        // MSG_NOSIGNAL turns a peer that has gone into an error here instead of a SIGPIPE that
        // would end the process.
        ssize_t written = ::send(m_fd, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (written > 0) {
            data += written;
            size -= static_cast<std::size_t>(written);
            continue;
        }
        if (written < 0 && errno == EINTR)
            continue;
        if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // A peer that does not read within the call timeout is given up.
            auto now = std::chrono::steady_clock::now();
            if (now >= deadline) {
                Close();
                return false;
            }
            pollfd descriptor{m_fd, POLLOUT, 0};
            ::poll(&descriptor, 1, 100);
            continue;
        }
        // Any other error, or a send of zero bytes, ends the connection.
        Close();
        return false;
    }
    return true;
}

void Connection::Close()
{
    // exchange lets only the first caller shut the socket down; the shutdown also wakes any thread
    // blocked reading it, which then sees the end of the stream.
    if (!m_closed.exchange(true))
        ::shutdown(m_fd, SHUT_RDWR);
}

void Connection::AddPending(std::uint64_t callId, DWORD threadId)
{
    std::lock_guard lock(m_pendingMutex);
    // Maps each call still waiting for an answer to the thread that waits; a second entry with the
    // same id replaces the first.
    m_pending[callId] = threadId;
}

bool Connection::RemovePending(std::uint64_t callId)
{
    std::lock_guard lock(m_pendingMutex);
    // True only if the entry was still there, so of a caller giving up and a reply arriving, just
    // one gets the entry.
    return m_pending.erase(callId) != 0;
}

// Removes the entry as it finds it, so a reply or fault reaches its thread at most once.
bool Connection::TakePending(std::uint64_t callId, DWORD& threadId)
{
    std::lock_guard lock(m_pendingMutex);
    auto found = m_pending.find(callId);
    if (found == m_pending.end())
        return false;
    threadId = found->second;
    m_pending.erase(found);
    return true;
}

std::vector<std::pair<std::uint64_t, DWORD>> Connection::TakeAllPending()
{
    std::lock_guard lock(m_pendingMutex);
    // Takes every entry in one step under the lock, so ConnectionClosed can fault each waiting
    // call exactly once.
    std::vector<std::pair<std::uint64_t, DWORD>> pending(m_pending.begin(), m_pending.end());
    m_pending.clear();
    return pending;
}

// ---- the runtime's transport ----------------------------------------------------------------

HRESULT Runtime::Start()
{
    std::string folder = ComRunFolder();
    RemoveStaleSockets(folder);
    std::random_device random;
    char name[64];
    // The name holds this process's pid and eight random hex digits, such as "/4321-" followed by
    // the digits, so RemoveStaleSockets can read the pid back and a later process with the same
    // pid gets a new name.
    std::snprintf(name, sizeof name, "/%d-%08x.sock", static_cast<int>(getpid()), random());
    m_endpoint = folder + name;
    sockaddr_un address{};
    // Checked here, before anything is created, since EnsureListening and every peer's ConnectTo
    // use the same path.
    if (!FillAddress(m_endpoint, address)) {
        OutputDebugStringA(("COM: the run folder's path is too long for a socket: " + m_endpoint + "\n").c_str());
        return RPC_S_SERVER_UNAVAILABLE;
    }
    m_epollFd = epoll_create1(EPOLL_CLOEXEC);
    m_wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (m_epollFd < 0 || m_wakeFd < 0)
        return E_FAIL;
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = m_wakeFd;
    // The wake fd is in the epoll set so Stop and a new DeadlineWatch can interrupt epoll_wait.
    // Listening waits for EnsureListening.
    epoll_ctl(m_epollFd, EPOLL_CTL_ADD, m_wakeFd, &event);
    m_ioThread = std::thread([this] { IoLoop(); });
    return S_OK;
}

void Runtime::Stop()
{
    // m_epollFd below zero means never started or already stopped, so a second Stop does nothing.
    if (m_epollFd < 0)
        return;
    // Set before the wake so IoLoop, once woken, sees it and leaves; joining means no frame is
    // handled while the rest is torn down.
    m_stopping = true;
    if (m_ioThread.joinable()) {
        std::uint64_t one = 1;
        [[maybe_unused]] ssize_t written = ::write(m_wakeFd, &one, sizeof one);
        m_ioThread.join();
    }
    std::vector<std::shared_ptr<Connection>> connections;
    {
        std::lock_guard lock(m_connectionsMutex);
        for (auto& [fd, connection] : m_connectionsByFd)
            connections.push_back(connection);
        m_connectionsByFd.clear();
        m_connectionsByEndpoint.clear();
    }
    // Shutting each connection down wakes any thread still reading it, and that thread sees the
    // end.
    for (const auto& connection : connections)
        connection->Close();
    {
        std::lock_guard lock(m_listenMutex);
        if (m_listenFd >= 0) {
            ::close(m_listenFd);
            m_listenFd = -1;
            ::unlink(m_endpoint.c_str());
        }
    }
    // Objects are collected under the lock and released after it is dropped, so no final Release
    // runs while m_classesMutex is held.
    std::vector<IUnknown*> released;
    {
        std::lock_guard lock(m_classesMutex);
        for (ClassRegistration& registration : m_classes) {
            UnpublishClass(registration.clsid);
            released.push_back(registration.object);
        }
        for (ActiveObject& active : m_active) {
            UnpublishActive(active.clsid);
            released.push_back(active.object);
        }
        m_classes.clear();
        m_active.clear();
    }
    for (IUnknown* identity : m_exporter.ReleaseAll())
        released.push_back(identity);
    for (IUnknown* object : released)
        object->Release();
    ::close(m_epollFd);
    ::close(m_wakeFd);
    m_epollFd = -1;
    m_wakeFd = -1;
}

HRESULT Runtime::EnsureListening()
{
    std::lock_guard lock(m_listenMutex);
    // Listening starts once; later calls return at once.
    if (m_listenFd >= 0)
        return S_OK;
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return E_FAIL;
    sockaddr_un address{};
    FillAddress(m_endpoint, address);
    ::unlink(m_endpoint.c_str());
    // Mode 0600 leaves only this user able to connect by path; PeerIsThisUser checks the same on
    // each accepted connection.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || chmod(m_endpoint.c_str(), 0600) != 0 ||
        ::listen(fd, 64) != 0) {
        ::close(fd);
        OutputDebugStringA(("COM: cannot listen on " + m_endpoint + ": " + std::strerror(errno) + "\n").c_str());
        return RPC_S_SERVER_UNAVAILABLE;
    }
    m_listenFd = fd;
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = fd;
    // Level-triggered, without EPOLLONESHOT: AcceptConnections takes every waiting connection at
    // each wake.
    epoll_ctl(m_epollFd, EPOLL_CTL_ADD, fd, &event);
    return S_OK;
}

void Runtime::AddConnection(const std::shared_ptr<Connection>& connection)
{
    {
        std::lock_guard lock(m_connectionsMutex);
        m_connectionsByFd[connection->Fd()] = connection;
        // Accepted connections have no endpoint until their Hello arrives, so they go into the fd
        // map alone.
        if (!connection->PeerEndpoint().empty()) {
            auto& existing = m_connectionsByEndpoint[connection->PeerEndpoint()];
            // An open connection already known for the peer is kept; a new one takes its place
            // only when there is none or it has closed.
            if (!existing || existing->Closed())
                existing = connection;
        }
    }
    // One-shot: after each event the holder of the reader arms it again, so
    // the I/O thread is not woken for what a waiting caller reads itself.
    epoll_event event{};
    event.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
    event.data.fd = connection->Fd();
    epoll_ctl(m_epollFd, EPOLL_CTL_ADD, connection->Fd(), &event);
}

void Runtime::Rearm(Connection& connection)
{
    // A closed connection is not armed again; ConnectionClosed takes it out of the epoll set.
    if (connection.Closed())
        return;
    epoll_event event{};
    event.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
    event.data.fd = connection.Fd();
    epoll_ctl(m_epollFd, EPOLL_CTL_MOD, connection.Fd(), &event);
}

HRESULT Runtime::ConnectTo(const std::string& endpoint, std::shared_ptr<Connection>& connection)
{
    {
        std::lock_guard lock(m_connectionsMutex);
        auto found = m_connectionsByEndpoint.find(endpoint);
        // One connection per peer: an open one already known is reused.
        if (found != m_connectionsByEndpoint.end() && !found->second->Closed()) {
            connection = found->second;
            return S_OK;
        }
    }
    sockaddr_un address{};
    if (!FillAddress(endpoint, address))
        return RPC_S_SERVER_UNAVAILABLE;
    // Opened blocking so connect completes here; the socket turns non-blocking once the peer is
    // checked.
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return E_FAIL;
    int result = 0;
    do {
        result = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    } while (result != 0 && errno == EINTR);
    int pid = 0;
    // A failed connect or a peer owned by another user is refused as an unavailable server.
    if (result != 0 || !PeerIsThisUser(fd, pid)) {
        ::close(fd);
        return RPC_S_SERVER_UNAVAILABLE;
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    auto created = std::make_shared<Connection>(fd, endpoint, pid);
    created->helloSeen = true;  // the side that connects knows whom it reached
    WireWriter hello;
    BeginFrame(hello, FrameKind::Hello, 0, 0);
    hello.Write(kHelloMagic);
    hello.Write(kProtocolVersion);
    hello.Write(static_cast<std::uint32_t>(getpid()));
    // The Hello carries this runtime's own endpoint, so the accepting side can file the connection
    // under it and send calls back over it.
    hello.String(m_endpoint);
    EndFrame(hello.Buffer());
    // On failure the new connection is dropped and its destructor closes the socket.
    if (!created->Send(hello.Buffer().data(), hello.Buffer().size()))
        return RPC_S_SERVER_UNAVAILABLE;
    {
        // The lock was let go while connecting, so the check is made again.
        std::lock_guard lock(m_connectionsMutex);
        auto found = m_connectionsByEndpoint.find(endpoint);
        if (found != m_connectionsByEndpoint.end() && !found->second->Closed()) {
            // Another thread connected meanwhile; use one connection per peer.
            created->Close();
            connection = found->second;
            return S_OK;
        }
    }
    AddConnection(created);
    connection = created;
    return S_OK;
}

void Runtime::IoLoop()
{
    epoll_event events[32];
    while (!m_stopping.load()) {
        // The timeout is the time until the next call deadline, or -1 for none; deadlines are
        // looked at again after each batch of events.
        int count = epoll_wait(m_epollFd, events, 32, WakeExpiredCalls());
        if (count < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        for (int i = 0; i < count; ++i) {
            int fd = events[i].data.fd;
            if (fd == m_wakeFd) {
                std::uint64_t drained = 0;
                // Reading resets the eventfd's counter, which would otherwise keep the
                // level-triggered wake firing.
                [[maybe_unused]] ssize_t read = ::read(m_wakeFd, &drained, sizeof drained);
                continue;
            }
            if (fd == m_listenFd) {
                AcceptConnections();
                continue;
            }
            std::shared_ptr<Connection> connection;
            {
                // The shared_ptr taken under the lock keeps the connection alive through the read
                // even if ConnectionClosed removes it meanwhile.
                std::lock_guard lock(m_connectionsMutex);
                auto found = m_connectionsByFd.find(fd);
                if (found != m_connectionsByFd.end())
                    connection = found->second;
            }
            if (connection)
                ReadConnection(connection);
        }
    }
}

void Runtime::AcceptConnections()
{
    for (;;) {
        // The listen socket is non-blocking, so the loop ends when accept4 fails, which it does
        // once no connection is left waiting.
        int fd = ::accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0)
            return;
        int pid = 0;
        // A connection from another user is closed without a word.
        if (!PeerIsThisUser(fd, pid)) {
            ::close(fd);
            continue;
        }
        // No endpoint yet: the peer names itself in its Hello.
        AddConnection(std::make_shared<Connection>(fd, std::string(), pid));
    }
}

void Runtime::ReadConnection(const std::shared_ptr<Connection>& connection)
{
    // A thread that waits on this connection reads it; it arms it again when done.
    if (!connection->TryAcquireReader())
        return;
    // The reader is let go before closing or arming again, so a waiting thread can take over.
    bool open = ReadFrames(connection);
    connection->ReleaseReader();
    if (!open || connection->Closed())
        ConnectionClosed(connection);
    else
        Rearm(*connection);
}

bool Runtime::ReadFrames(const std::shared_ptr<Connection>& connection)
{
    std::vector<std::uint8_t>& input = connection->input;
    bool ended = false;
    // Thread-local, so the I/O thread and caller threads reading their own connections never share
    // the buffer, and 64 KiB stays off each stack.
    thread_local std::uint8_t scratch[65536];
    for (;;) {
        ssize_t received = ::recv(connection->Fd(), scratch, sizeof scratch, MSG_DONTWAIT);
        if (received > 0) {
            input.insert(input.end(), scratch, scratch + received);
            // A read shorter than the buffer took all that was waiting; a full one may have left
            // more, so the loop reads again.
            if (static_cast<std::size_t>(received) < sizeof scratch)
                break;
            continue;
        }
        if (received < 0 && errno == EINTR)
            continue;
        if (received < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            break;
        // recv returned 0 (the peer closed) or an error: the connection is at its end.
        ended = true;
        break;
    }
    std::size_t offset = 0;
    while (!ended && !connection->Closed() && input.size() - offset >= 4) {
        // Each frame starts with a four-byte little-endian length counting the bytes after it: 10
        // 00 00 00 means 16 more bytes, 20 in all.
        std::uint32_t length = static_cast<std::uint32_t>(input[offset]) | static_cast<std::uint32_t>(input[offset + 1]) << 8 |
                               static_cast<std::uint32_t>(input[offset + 2]) << 16 |
                               static_cast<std::uint32_t>(input[offset + 3]) << 24;
        // The bound is checked before waiting for the rest, so a huge length cannot make input
        // grow without limit.
        if (length < kFrameHeaderBytes - 4 || length > kMaximumFrameBytes) {
            // No frame boundary can be found again after this.
            OutputDebugStringA("COM: a peer sent a frame of impossible length; the connection is closed\n");
            SendFault(*connection, 0, 0, RPC_E_INVALID_DATA);
            ended = true;
            break;
        }
        // An incomplete frame stays in input until more arrives.
        if (input.size() - offset < 4 + static_cast<std::size_t>(length))
            break;
        std::vector<std::uint8_t> frame;
        // After the swap input is empty and offset stays 0, so the erase below has nothing to
        // remove.
        if (offset == 0 && input.size() == 4 + static_cast<std::size_t>(length)) {
            frame.swap(input);  // the usual case: exactly one frame was read
        } else {
            frame.assign(input.begin() + static_cast<std::ptrdiff_t>(offset),
                         input.begin() + static_cast<std::ptrdiff_t>(offset + 4 + length));
            offset += 4 + length;
        }
        if (!HandleFrame(connection, std::move(frame))) {
            ended = true;
            break;
        }
    }
    // Only whole frames are removed; a partial frame at the end stays for the next read.
    input.erase(input.begin(), input.begin() + static_cast<std::ptrdiff_t>(offset));
    // readingEnded stops ReadOnThisThread and LookBrieflyForTheNextCall from taking the reader
    // again.
    if (ended)
        connection->readingEnded = true;
    // False tells ReadConnection to close the connection.
    return !ended;
}

bool Runtime::ReadOnThisThread(const std::shared_ptr<Connection>& connection, Apartment& apartment)
{
    // Only one reader at a time; when the I/O thread or another waiter has it, the caller waits
    // some other way.
    if (connection->readingEnded.load() || connection->Closed() || !connection->TryAcquireReader())
        return false;
    // The I/O thread need not wake for what this thread reads.
    epoll_event disarmed{};
    // EPOLLONESHOT without EPOLLIN leaves the fd in the epoll set but keeps it from reporting.
    disarmed.events = EPOLLONESHOT;
    disarmed.data.fd = connection->Fd();
    epoll_ctl(m_epollFd, EPOLL_CTL_MOD, connection->Fd(), &disarmed);
    pollfd descriptors[2] = {{connection->Fd(), POLLIN, 0}, {apartment.wake->fd, POLLIN, 0}};
    // No timeout: a timer armed and cancelled on every call costs more than
    // the call itself on a virtual machine. The deadline watch wakes this
    // thread through its wake fd.
    int ready = ::poll(descriptors, 2, -1);
    apartment.wake->polling = false;  // what this thread posts to itself now needs no kick
    if (ready > 0 && (descriptors[1].revents & POLLIN))
        apartment.wake->Drain();
    if (ready > 0 && (descriptors[0].revents & (POLLIN | POLLHUP | POLLERR)))
        ReadFrames(connection);  // frames for other threads are posted to them, as the I/O thread would
    connection->ReleaseReader();
    // Whatever comes now (or the end of the connection) is the I/O thread's again.
    Rearm(*connection);
    // True means a reply, a posted task or a kick from the deadline watch may have come, and the
    // caller should look again.
    return ready > 0;
}

bool Runtime::HandleFrame(const std::shared_ptr<Connection>& connection, std::vector<std::uint8_t> frame)
{
    WireReader reader(frame.data(), frame.size());
    const FrameHeader header = ReadFrameHeader(reader);
    const std::uint8_t kind = header.kind;
    const std::uint64_t callId = header.callId;
    const std::uint64_t causality = header.causality;
    // A malformed Call gets a fault so its caller does not wait until the timeout. Up to
    // kMalformedFramesAllowed malformed frames are tolerated; the next ends the connection.
    auto malformed = [&] {
        if (kind == static_cast<std::uint8_t>(FrameKind::Call))
            SendFault(*connection, callId, causality, RPC_E_INVALID_DATA);
        return ++connection->malformedFrames <= kMalformedFramesAllowed;
    };
    // The first frame from a connecting peer must be a valid Hello with this protocol's magic and
    // version and a non-empty endpoint; anything else ends the connection.
    if (!connection->helloSeen) {
        std::uint32_t magic = 0;
        std::uint16_t version = 0;
        std::uint32_t pid = 0;
        std::string endpoint;
        if (kind != static_cast<std::uint8_t>(FrameKind::Hello) || !reader.Read(magic) || magic != kHelloMagic ||
            !reader.Read(version) || version != kProtocolVersion || !reader.Read(pid) ||
            !reader.String(endpoint, 4096) || !reader.AtEnd() || endpoint.empty())
            return false;
        // The pid in the Hello is read but not used: 0 keeps the pid from SO_PEERCRED.
        connection->SetPeer(endpoint, 0);
        connection->helloSeen = true;
        std::lock_guard lock(m_connectionsMutex);
        auto& existing = m_connectionsByEndpoint[endpoint];
        if (!existing || existing->Closed())
            existing = connection;
        return true;
    }
    switch (static_cast<FrameKind>(kind)) {
    case FrameKind::Call: {
        std::uint64_t objectId = 0;
        IID iid{};
        std::uint16_t method = 0;
        if (!reader.Read(objectId) || !reader.Guid(iid) || !reader.Read(method))
            return malformed();
        DWORD apartment = 0;
        // Calls to the runtime itself activate by CLSID; the apartment that registered the class,
        // or the active object, serves them.
        if (objectId == kRuntimeObject) {
            CLSID clsid{};
            if (!reader.Guid(clsid))
                return malformed();
            bool found = false;
            {
                std::lock_guard lock(m_classesMutex);
                if (method == kRuntimeGetClassObject) {
                    for (const ClassRegistration& registration : m_classes) {
                        // GetClassObject only finds a registration made for local servers that is
                        // neither suspended nor already used.
                        if (registration.clsid == clsid && (registration.context & CLSCTX_LOCAL_SERVER) &&
                            !registration.suspended && !registration.used) {
                            apartment = registration.apartment;
                            found = true;
                            break;
                        }
                    }
                } else if (method == kRuntimeGetActiveObject) {
                    for (const ActiveObject& active : m_active) {
                        if (active.clsid == clsid) {
                            apartment = active.apartment;
                            found = true;
                            break;
                        }
                    }
                }
            }
            // Answered here on the reading thread: a reply with the HRESULT and a zero byte
            // meaning no object.
            if (!found) {
                WireWriter answer;
                BeginFrame(answer, FrameKind::Reply, callId, causality);
                answer.Write(method == kRuntimeGetActiveObject ? MK_E_UNAVAILABLE : CLASS_E_CLASSNOTAVAILABLE);
                answer.Write(std::uint8_t{0});  // no object
                EndFrame(answer.Buffer());
                connection->Send(answer.Buffer().data(), answer.Buffer().size());
                return true;
            }
        } else if (!m_exporter.ApartmentOf(objectId, apartment)) {
            SendFault(*connection, callId, causality, CO_E_OBJNOTCONNECTED);
            return true;
        }
        // A task that cannot be posted answers with a fault from its destructor.
        Post(apartment, std::make_unique<IncomingCallTask>(connection, std::move(frame)));
        return true;
    }
    case FrameKind::Reply:
    case FrameKind::Fault: {
        DWORD thread = 0;
        // A reply with no waiting entry, because the caller gave up or it came twice, is dropped.
        if (!connection->TakePending(callId, thread))
            return true;
        // A waiting thread that reads its own reply keeps it at once.
        Apartment* apartment = CurrentApartment();
        if (apartment && apartment->threadId == thread && apartment->IsWaitingFor(callId))
            apartment->replies.emplace_back(callId, std::move(frame));
        else
            Post(thread, std::make_unique<ReplyTask>(callId, std::move(frame)));
        return true;
    }
    case FrameKind::Release: {
        std::uint64_t objectId = 0;
        std::uint32_t count = 0;
        // A Release names an exported object and how many of the peer's references to drop, with
        // nothing after them.
        if (!reader.Read(objectId) || !reader.Read(count) || !reader.AtEnd())
            return malformed();
        DWORD apartment = 0;
        if (!m_exporter.ApartmentOf(objectId, apartment))
            return true;
        std::string peer = connection->PeerEndpoint();
        // The task holds only a weak_ptr, so a runtime gone before it runs makes it do nothing.
        std::weak_ptr<Runtime> weak = weak_from_this();
        // Released on the object's own thread, in order with the calls before it.
        Post(apartment, std::function<void()>([weak, objectId, peer, count] {
                 if (std::shared_ptr<Runtime> runtime = weak.lock())
                     for (IUnknown* object : runtime->Objects().Release(objectId, peer, count))
                         object->Release();
             }));
        return true;
    }
    case FrameKind::Hello:
    // A Hello after the first frame counts as malformed.
    default: return malformed();
    }
}

void Runtime::ConnectionClosed(const std::shared_ptr<Connection>& connection)
{
    connection->Close();
    // Taken out of the epoll set while the descriptor is still open; the shared_ptr keeps it so.
    epoll_ctl(m_epollFd, EPOLL_CTL_DEL, connection->Fd(), nullptr);
    std::string peer = connection->PeerEndpoint();
    bool peerStillConnected = false;
    {
        std::lock_guard lock(m_connectionsMutex);
        m_connectionsByFd.erase(connection->Fd());
        auto found = m_connectionsByEndpoint.find(peer);
        // The endpoint entry is removed only if it is this connection; a newer one may already
        // have taken the place.
        if (found != m_connectionsByEndpoint.end() && found->second == connection)
            m_connectionsByEndpoint.erase(found);
        for (auto& [fd, other] : m_connectionsByFd)
            if (other->PeerEndpoint() == peer && !other->Closed())
                peerStillConnected = true;
    }
    // Every call still waiting on this connection is answered with RPC_E_DISCONNECTED on its own
    // thread, so none waits until its timeout.
    for (auto& [callId, thread] : connection->TakeAllPending()) {
        WireWriter fault;
        BeginFrame(fault, FrameKind::Fault, callId, 0);
        fault.Write(RPC_E_DISCONNECTED);
        EndFrame(fault.Buffer());
        Post(thread, std::make_unique<ReplyTask>(callId, std::move(fault.Buffer())));
    }
    // The peer's exported objects are released only when no open connection to the same endpoint
    // remains; an accepted connection without a Hello has no endpoint and releases nothing.
    if (peer.empty() || peerStillConnected)
        return;
    // A peer that is gone holds nothing any more.
    std::map<DWORD, std::vector<IUnknown*>> byApartment;
    // Grouped by apartment, so each apartment gets a single task releasing all its objects.
    for (auto& [apartment, identity] : m_exporter.ReleasePeer(peer))
        byApartment[apartment].push_back(identity);
    for (auto& [apartment, identities] : byApartment) {
        // Released on each object's own thread. An apartment that has ended
        // released its objects itself, so a failed post loses nothing.
        Post(apartment, std::function<void()>([objects = std::move(identities)] {
                 for (IUnknown* object : objects)
                     object->Release();
             }));
    }
}

// After a call, the thread polls its connection without blocking for kNextCallLookMicroseconds, so
// a call that follows at once is read here, queued for this thread, and run without waking the I/O
// thread.
void Runtime::LookBrieflyForTheNextCall(const std::shared_ptr<Connection>& connection)
{
    if (connection->readingEnded.load() || connection->Closed() || !connection->TryAcquireReader())
        return;
    epoll_event disarmed{};
    disarmed.events = EPOLLONESHOT;
    disarmed.data.fd = connection->Fd();
    epoll_ctl(m_epollFd, EPOLL_CTL_MOD, connection->Fd(), &disarmed);
    // Polled without a timeout: arming a timer costs more than the look.
    const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(kNextCallLookMicroseconds);
    pollfd descriptor{connection->Fd(), POLLIN, 0};
    do {
        if (::poll(&descriptor, 1, 0) > 0) {
            // The first data ends the look; ReadFrames takes everything waiting.
            ReadFrames(connection);  // a call for this thread is queued, in order
            break;
        }
    } while (std::chrono::steady_clock::now() < until);
    connection->ReleaseReader();
    // As in ReadOnThisThread, the connection goes back to the I/O thread.
    Rearm(*connection);
}

// ---- call deadlines ------------------------------------------------------------------------------

DeadlineWatch::DeadlineWatch(Runtime& runtime, std::chrono::steady_clock::time_point deadline,
                             std::shared_ptr<ApartmentWake> wake)
    : m_runtime(runtime)
{
    std::lock_guard lock(runtime.m_deadlinesMutex);
    // The stored entry lets the destructor remove exactly this deadline.
    m_entry = runtime.m_deadlines.emplace(deadline, CallDeadline{std::move(wake), false});
    // The I/O thread is woken only when this deadline comes before the time it already sleeps
    // until.
    if (deadline < runtime.m_ioSleepsUntil && runtime.m_wakeFd >= 0) {
        // The I/O thread sleeps until a later deadline: it must look again.
        std::uint64_t one = 1;
        [[maybe_unused]] ssize_t written = ::write(runtime.m_wakeFd, &one, sizeof one);
    }
}

// Holds a reference to the runtime, so it must be destroyed before the runtime is.
DeadlineWatch::~DeadlineWatch()
{
    std::lock_guard lock(m_runtime.m_deadlinesMutex);
    m_runtime.m_deadlines.erase(m_entry);
}

// Kicks each call whose deadline has passed and marks it woken, so it is kicked once and not on
// every loop; stops at the first deadline still ahead and returns the milliseconds to wait for it.
int Runtime::WakeExpiredCalls()
{
    std::lock_guard lock(m_deadlinesMutex);
    auto now = std::chrono::steady_clock::now();
    for (auto& [deadline, call] : m_deadlines) {
        if (call.woken)
            continue;
        if (deadline > now) {
            // duration_cast drops the fraction, so one is added: 2.7 ms ahead gives 2 + 1 = 3, and
            // epoll_wait does not wake just short of the deadline.
            auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
            // Capped at one hour so the result fits an int.
            wait = std::min<long long>(wait, 3600 * 1000);
            m_ioSleepsUntil = now + std::chrono::milliseconds(wait);
            return static_cast<int>(wait);
        }
        call.wake->Kick();
        call.woken = true;
    }
    // Nothing ahead: epoll_wait waits without a timeout, and since nothing sleeps past the
    // maximum, any new DeadlineWatch will wake the loop.
    m_ioSleepsUntil = std::chrono::steady_clock::time_point::max();
    return -1;
}

// ---- posting to apartments ---------------------------------------------------------------------

ApartmentWake::ApartmentWake() : fd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

ApartmentWake::~ApartmentWake()
{
    // The eventfd is non-blocking, so Kick and Drain never block.
    if (fd >= 0)
        ::close(fd);
}

void ApartmentWake::Kick()
{
    std::uint64_t one = 1;
    // Adds one to the counter and makes the fd readable for any poll on it.
    [[maybe_unused]] ssize_t written = ::write(fd, &one, sizeof one);
}

void ApartmentWake::Drain()
{
    std::uint64_t count = 0;
    // One read takes the whole count, leaving the fd unreadable until the next Kick; with nothing
    // counted the read just fails.
    [[maybe_unused]] ssize_t read = ::read(fd, &count, sizeof count);
}

void Runtime::AddApartment(DWORD threadId, std::shared_ptr<ApartmentWake> wake)
{
    std::lock_guard lock(m_wakesMutex);
    // Registered so Post can kick a thread that is polling a connection instead of its message
    // queue.
    m_wakes[threadId] = std::move(wake);
}

void Runtime::RemoveApartment(DWORD threadId)
{
    std::lock_guard lock(m_wakesMutex);
    m_wakes.erase(threadId);
}

bool Runtime::Post(DWORD threadId, std::unique_ptr<platform::kernel::QueuedTask> task)
{
    // False when the task could not be queued; the HandleFrame comments say a call task then
    // answers with a fault from its destructor.
    if (!platform::kernel::PostTask(threadId, std::move(task)))
        return false;
    WakeIfWaitingOnConnection(threadId);
    return true;
}

bool Runtime::Post(DWORD threadId, std::function<void()> task)
{
    if (!platform::kernel::PostTask(threadId, std::move(task)))
        return false;
    WakeIfWaitingOnConnection(threadId);
    return true;
}

void Runtime::WakeIfWaitingOnConnection(DWORD threadId)
{
    std::lock_guard lock(m_wakesMutex);
    auto found = m_wakes.find(threadId);
    // Only a thread that is polling a connection is kicked; one waiting in its message loop sees
    // the task anyway.
    if (found != m_wakes.end() && found->second->polling.load())
        found->second->Kick();
}

} // namespace platform::com::detail
