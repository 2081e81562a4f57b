#pragma once
// A device decoder wired to a temporary cache folder, collecting the records
// it delivers and the units its plug-ins receive.

#include "decoder/packetdecoder.h"
#include "platform/testing/testing.h"

#include <filesystem>
#include <string>
#include <vector>

namespace decoder::testing {

struct PluginCall {
    int plugin;
    tagQVPACKET unit;
    std::vector<BYTE> bytes;
};

// Plug-in entries are plain functions: they report here.
inline std::vector<PluginCall>& PluginCalls()
{
    static std::vector<PluginCall> calls;
    return calls;
}

template <int Plugin>
LONG RecordingPacketProc(tagQVPACKET* unit)
{
    PluginCalls().push_back({Plugin, *unit, std::vector<BYTE>(unit->pData, unit->pData + unit->nSizeOfData)});
    return 0;
}

class DecoderFixture {
public:
    static constexpr DATE kNow = 40000.5;

    DecoderFixture()
    {
        PluginCalls().clear();
        std::filesystem::create_directories(folder);
        environment.temporaryFolder = [this] { return folder; };
        environment.deliver = [this](std::unique_ptr<CContent> content) { delivered.push_back(std::move(content)); };
        environment.loadPlugins = [this] { return plugins; };
        environment.now = [] { return kNow; };
        environment.tickCount = [this] { return tick; };
    }

    std::string folder = (platform::testing::TestRoot() / "cache").string() + "/";
    std::vector<CUnitPlugin> plugins;
    std::vector<std::unique_ptr<CContent>> delivered;
    DWORD tick = 0;
    DecoderEnvironment environment;
};

} // namespace decoder::testing
