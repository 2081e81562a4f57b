// Calls between processes against their floor: a raw round trip of the same
// bytes over a Unix socket pair between two processes.
//
//   com_bench                   runs the benchmarks (in a temporary root)
//   com_bench --server ...      the packet sink the benchmarks call (started by COM)
//
// Reported: the raw round trip of an empty call's frames and of a packet
// call's frames, the round trip of an empty call (IQVMediaData::Disconnect)
// and of a call carrying a 324-byte packet (IQVMediaData::SendPacket).

#include "pellcove.h"

#include "platform/com/atlcom.h"
#include "platform/com/registration.h"
#include "platform/base/text.h"
#include "platform/kernel/kernel.h"
#include "platform/registry/registry.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Frame sizes of the calls measured (header 21 bytes, call head 26, then the
// arguments; replies: header and the result).
constexpr std::size_t kEmptyCallBytes = 21 + 26;
constexpr std::size_t kPacketCallBytes = 21 + 26 + 1 + 40 + 324;
constexpr std::size_t kReplyBytes = 21 + 4;

class CSink : public CComObjectRootEx<CComSingleThreadModel>,
              public CComCoClass<CSink, &CLSID_PellcoveRec>,
              public IQVMediaData {
public:
    using InterfaceMap = platform::com::InterfaceMap<IQVMediaData>;

    HRESULT Connect(tagQVMODULEINFO* pmInfo, IUnknown*) override { return pmInfo ? S_OK : E_FAIL; }
    HRESULT Disconnect() override { return S_OK; }
    HRESULT SendPacket(tagQVPACKET* pPacket) override
    {
        if (!pPacket)
            return E_POINTER;
        // As a sink does: one block for header and data.
        std::vector<BYTE> copy(sizeof(tagQVPACKET) + pPacket->nSizeOfData);
        std::memcpy(copy.data(), pPacket, sizeof(tagQVPACKET));
        if (pPacket->nSizeOfData)
            std::memcpy(copy.data() + sizeof(tagQVPACKET), pPacket->pData, pPacket->nSizeOfData);
        benchmark::DoNotOptimize(copy.data());
        return S_OK;
    }
};

int RunServer()
{
    CoInitialize(nullptr);
    {
        CAtlExeModule module;
        module.m_dwMainThreadID = GetCurrentThreadId();
        module.SetObjectMap({platform::com::ObjectEntryOf<CSink>()});
        module.RegisterClassObjects(CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE);
        MSG msg{};
        while (GetMessageW(&msg, nullptr, 0, 0) > 0)
            DispatchMessageW(&msg);
    }
    CoUninitialize();
    return 0;
}

// ---- the floor: a socket pair between two processes ----------------------------------------
int g_raw = -1;
pid_t g_echo = 0;

void StartEcho()
{
    int pair[2];
    socketpair(AF_UNIX, SOCK_STREAM, 0, pair);
    g_echo = fork();
    if (g_echo == 0) {
        close(pair[0]);
        std::vector<char> buffer(65536);
        for (;;) {
            std::uint32_t size = 0;
            if (recv(pair[1], &size, sizeof size, MSG_WAITALL) != sizeof size)
                _exit(0);
            if (recv(pair[1], buffer.data(), size, MSG_WAITALL) != static_cast<ssize_t>(size))
                _exit(0);
            std::uint32_t reply = kReplyBytes - sizeof reply;
            std::memcpy(buffer.data(), &reply, sizeof reply);
            if (send(pair[1], buffer.data(), kReplyBytes, 0) != static_cast<ssize_t>(kReplyBytes))
                _exit(0);
        }
    }
    close(pair[1]);
    g_raw = pair[0];
}

void RawRoundTrip(benchmark::State& state, std::size_t bytes)
{
    std::vector<char> message(bytes, 'x');
    std::uint32_t size = static_cast<std::uint32_t>(bytes - sizeof size);
    std::memcpy(message.data(), &size, sizeof size);
    std::vector<char> reply(kReplyBytes);
    for (auto _ : state) {
        send(g_raw, message.data(), message.size(), 0);
        recv(g_raw, reply.data(), reply.size(), MSG_WAITALL);
    }
    state.SetItemsProcessed(state.iterations());
}

// ---- calls ---------------------------------------------------------------------------------
IQVMediaData* g_sink = nullptr;

void EmptyCall(benchmark::State& state)
{
    for (auto _ : state)
        if (FAILED(g_sink->Disconnect()))
            state.SkipWithError("call failed");
    state.SetItemsProcessed(state.iterations());
}

void PacketCall(benchmark::State& state)
{
    std::vector<BYTE> data(324, 0x5A);
    tagQVPACKET packet{0x1234, 0, 0x33494256, 0, 0, static_cast<DWORD>(data.size()), data.data()};
    for (auto _ : state)
        if (FAILED(g_sink->SendPacket(&packet)))
            state.SkipWithError("call failed");
    state.SetItemsProcessed(state.iterations());
}

} // namespace

int main(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--server") == 0)
            return RunServer();

    char root[] = "/tmp/varnick-bench-XXXXXX";
    if (!mkdtemp(root))
        return 1;
    setenv("VARNICK_ROOT", root, 1);
    benchmark::Initialize(&argc, argv);

    StartEcho();
    CoInitialize(nullptr);
    platform::com::ClassRegistrationInfo info;
    info.clsid = CLSID_PellcoveRec;
    info.description = u"bench sink";
    info.serverPath = platform::com::CurrentProgramPath();
    platform::com::RegisterClassServer(info);
    HKEY key = nullptr;
    std::u16string command = u"\"" + platform::base::Utf8ToUtf16(info.serverPath.string()) + u"\" --server";
    RegOpenKeyExW(HKEY_CLASSES_ROOT, (u"CLSID\\" + platform::base::FormatGuidW(CLSID_PellcoveRec) + u"\\LocalServer32").c_str(),
                  0, KEY_ALL_ACCESS, &key);
    RegSetValueExW(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(command.c_str()),
                   static_cast<DWORD>((command.size() + 1) * 2));
    RegCloseKey(key);
    void* raw = nullptr;
    if (FAILED(CoCreateInstance(CLSID_PellcoveRec, nullptr, CLSCTX_LOCAL_SERVER, IID_IQVMediaData, &raw)))
        return 1;
    g_sink = static_cast<IQVMediaData*>(raw);

    // Wall time: a round trip is mostly waiting, not computing.
    benchmark::RegisterBenchmark("raw_round_trip/empty_call_bytes", RawRoundTrip, kEmptyCallBytes)->UseRealTime();
    benchmark::RegisterBenchmark("com/empty_call", EmptyCall)->UseRealTime();
    benchmark::RegisterBenchmark("raw_round_trip/packet_call_bytes", RawRoundTrip, kPacketCallBytes)->UseRealTime();
    benchmark::RegisterBenchmark("com/packet_call_324_bytes", PacketCall)->UseRealTime();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    g_sink->Release();
    CoUninitialize();
    kill(g_echo, SIGTERM);
    waitpid(g_echo, nullptr, 0);
    std::filesystem::remove_all(root);
    return 0;
}
