#pragma once
// The QVDEC program: a local COM server of PellcoveRec and PellcoveAccessMng
// that can also be installed as a service. CDecoderModule is its module: the
// lock count that ends the program after the last release, the process's
// cache manager, ready buffer and delivery thread, the packet rings of the
// live sinks, the service state, registration, and the main thread's life
// (apartment, class objects, message loop, orderly stop).
//
// The COM objects find the module through the binary's current module, so a
// test makes its own and throws it away afterwards.

#include "decoder/packetsink.h"
#include "decoder/pellcovemng.h"
#include "decoder/ringbuff.h"
#include "decoder/triger.h"
#include "platform/com/atlcom.h"
#include "platform/kernel/messages.h"
#include "platform/service/service.h"

#include <string>
#include <string_view>

namespace decoder {

inline constexpr char16_t kServiceName[] = u"QVDEC";
inline constexpr char16_t kAppIdText[] = u"{7C6F1D28-D2C0-4A7F-A30B-7C219C2AE9C9}";
inline constexpr GUID APPID_QVDEC{0x7C6F1D28, 0xD2C0, 0x4A7F, {0xA3, 0x0B, 0x7C, 0x21, 0x9C, 0x2A, 0xE9, 0xC9}};
// Where the channel server looks for the sinks of "QV00" packets.
inline constexpr char16_t kMediaQV00Key[] = u"Software\\CORVANTA\\Varnick\\3.0\\QVServer\\Media\\QV00";
inline constexpr char16_t kMediaSinkValue[] = u"Varnick Decorder";

enum class CommandSwitch { None, UnregServer, RegServer, Service };

// A token starts after each "-" or "/" and runs to the end of the line; the
// first token equal (in any letter case) to a switch decides.
CommandSwitch ParseCommandLine(std::u16string_view commandLine);

class CDecoderModule : public CAtlExeModule {
public:
    CDecoderModule();

    // The decoder module of this binary, or null.
    static CDecoderModule* Current();

    // The program: registration for a switch, else a run as a service or a
    // local server. Answers the exit code.
    int Main(std::u16string_view commandLine);

    // "RegServer" (bService false) and "Service": S_OK or the first failure.
    HRESULT RegisterServer(bool bService);
    // "UnregServer": always 0.
    HRESULT UnregisterServer();
    bool IsInstalled() const;
    // Installs the service unless it is installed; failures are shown.
    bool Install();
    // Stops and deletes an installed service; failures are shown.
    bool Uninstall();

    // Runs under the service control dispatcher in service mode; when the
    // dispatcher cannot be reached, or in local-server mode, runs here.
    void Start();
    // The server's life on the calling thread, which becomes the main thread.
    // Answers the first failure of its start, else S_OK.
    HRESULT Run();
    // The decoder's own handling of a thread message; false when it is none of its.
    bool OnThreadMessage(const MSG& msg);

    void ServiceMain();
    void Handler(DWORD dwOpcode);
    void SetServiceStatus(DWORD dwState);
    // One line to the application event log (service mode) or to stdout.
    void LogEvent(const std::string& text);

    DWORD mainThread() const { return m_dwMainThreadID; }
    // A test that runs the objects without Run names its own thread.
    void SetMainThread(DWORD idThread);

    CPellcoveMng& manager() { return m_manager; }
    CTriger& triger() { return m_triger; }
    CPacketRings& rings() { return m_rings; }

private:
    void HandlePacket(WPARAM ringId);

    // Constructed in this order, destroyed in the reverse: the delivery
    // thread stops before the buffers it fills go.
    CPellcoveMng m_manager;
    CRingBuff m_ready;
    CTriger m_triger{m_ready};
    CPacketRings m_rings;

    bool m_bService = false;
    SERVICE_STATUS m_status{};
    SERVICE_STATUS_HANDLE m_hServiceStatus = nullptr;
};

} // namespace decoder
