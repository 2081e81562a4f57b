/*
 * Checks that unit plug-ins are loaded from registry values named by unit type, and that
 * CPacketDispatch gives each device its own decoding stream. UnitPluginsTest creates the plug-in
 * key, loads two test libraries and points their reporting hook at RecordLoadedCall, so calls made
 * through the copies LoadUnitPlugins loads land in LoadedCalls. Packets come from the qvcast
 * encoder and are fed through DispatchPacket.
 */
#include "decoder/packetdispatch.h"

#include "decoder/unitplugins.h"
#include "decoder_fixture.h"
#include "platform/kernel/module.h"
#include "platform/registry/regkey.h"
#include "tools/qvcast/encoder.h"

#include <gtest/gtest.h>

namespace decoder {
namespace {

using testing::DecoderFixture;

// One plug-in invocation as the test libraries report it: the plug-in id, the unit type and the
// unit's data bytes.
struct LoadedCall {
    int plugin;
    DWORD type;
    std::string bytes;
};

// A function-local static gives one log shared by every loaded library's callback. SetUp clears it
// before each test.
std::vector<LoadedCall>& LoadedCalls()
{
    static std::vector<LoadedCall> calls;
    return calls;
}

void RecordLoadedCall(int plugin, const tagQVPACKET* unit)
{
    LoadedCalls().push_back({plugin, unit->dwType, std::string(unit->pData, unit->pData + unit->nSizeOfData)});
}

std::string PluginPath(int id)
{
    return (platform::testing::LibFolder() / ("libtest_unit_plugin_" + std::to_string(id) + ".so")).string();
}

class UnitPluginsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        LoadedCalls().clear();
        ASSERT_EQ(limit.Create(HKEY_LOCAL_MACHINE, kUnitPluginKey), ERROR_SUCCESS);
        // The test binds each plug-in's reporting hook through the same loader.
        for (int id : {1, 2}) {
            // These handles stay open until TearDown, so the hook installed here is still bound
            // when LoadUnitPlugins loads the same files.
            HMODULE module = LoadLibraryA(PluginPath(id).c_str());
            ASSERT_TRUE(module) << PluginPath(id);
            auto hook = reinterpret_cast<void (*)(void (*)(int, const tagQVPACKET*))>(
                GetProcAddress(module, "SetUnitPluginCallback"));
            ASSERT_TRUE(hook);
            hook(&RecordLoadedCall);
            modules.push_back(module);
        }
    }
    void TearDown() override
    {
        for (HMODULE module : modules)
            FreeLibrary(module);
    }

    void SetPlugin(const char16_t* name, const std::string& path)
    {
        // Each char is widened to one char16_t for the UTF-16 registry API.
        std::u16string wide(path.begin(), path.end());
        ASSERT_EQ(limit.SetStringValue(name, wide.c_str()), ERROR_SUCCESS);
    }

    CRegKey limit;
    std::vector<HMODULE> modules;
};

TEST_F(UnitPluginsTest, ValuesNamedByUnitTypeLoadTheirLibrariesInEnumerationOrder)
{
    // Of these values only "5", "05" and "15" should yield plug-ins. "0", "16", the non-numeric
    // name, the library lacking the entry point, the missing file and the DWORD value are all
    // skipped.
    SetPlugin(u"5", PluginPath(2));
    SetPlugin(u"0", PluginPath(1));
    SetPlugin(u"16", PluginPath(1));
    SetPlugin(u"name", PluginPath(1));
    SetPlugin(u"7", PluginPath(0));                                   // no "_PacketProc@4"
    SetPlugin(u"8", (platform::testing::TestRoot() / "missing.so").string());
    SetPlugin(u"05", PluginPath(1));                                  // type 5 again
    SetPlugin(u"15", PluginPath(2));
    ASSERT_EQ(limit.SetDWORDValue(u"9", 1), ERROR_SUCCESS);           // not a path

    // "5" and "05" both map to type 5, in the order the values were written, so plugins[0] is
    // library 2 and plugins[1] is library 1.
    std::vector<CUnitPlugin> plugins = LoadUnitPlugins();
    ASSERT_EQ(plugins.size(), 3u);
    EXPECT_EQ(plugins[0].type, 5);
    EXPECT_EQ(plugins[1].type, 5);
    EXPECT_EQ(plugins[2].type, 15);

    DecoderFixture fixture;
    fixture.environment.loadPlugins = [] { return LoadUnitPlugins(); };
    CPacketDispatch dispatch(std::move(fixture.environment));
    std::vector<CPacketBlock> packets;
    qvcast::CSegmentEncoder encoder(0x01000000);
    encoder.AddUnit(std::vector<BYTE>{5, 'u', 'n', 'i', 't'}, {}, packets);
    encoder.AddUnit(std::vector<BYTE>{15, 'x'}, {}, packets);
    for (CPacketBlock& packet : packets)
        dispatch.DispatchPacket(packet.packet());
    // The type-5 unit reaches library 2 then library 1, and the type-15 unit reaches library 2,
    // for three calls in total.
    ASSERT_EQ(LoadedCalls().size(), 3u);
    EXPECT_EQ(LoadedCalls()[0].plugin, 2);
    EXPECT_EQ(LoadedCalls()[1].plugin, 1);
    EXPECT_EQ(LoadedCalls()[0].type, 5u);
    EXPECT_EQ(LoadedCalls()[0].bytes, "unit");
    EXPECT_EQ(LoadedCalls()[2].plugin, 2);
    EXPECT_EQ(LoadedCalls()[2].type, 15u);
}

TEST_F(UnitPluginsTest, NoKeyNoPlugins)
{
    limit.Close();
    ASSERT_EQ(RegDeleteKeyW(HKEY_LOCAL_MACHINE, kUnitPluginKey), ERROR_SUCCESS);
    // Without the key, loading yields an empty list rather than failing.
    EXPECT_TRUE(LoadUnitPlugins().empty());
}

TEST(PacketDispatch, InterleavedDevicesDecodeAsTwoStreams)
{
    DecoderFixture fixture;
    int pluginLoads = 0;
    // Counts loads to show that each new device's stream loads its plug-ins once.
    fixture.environment.loadPlugins = [&] {
        ++pluginLoads;
        return std::vector<CUnitPlugin>{};
    };
    std::vector<std::unique_ptr<CContent>>& delivered = fixture.delivered;
    CPacketDispatch dispatch(std::move(fixture.environment));

    auto packetsOf = [](BYTE device, const char* name) {
        qvcast::ContentUnitSpec spec;
        spec.name = name;
        spec.bytes.assign(500, static_cast<BYTE>(device));
        std::vector<CPacketBlock> packets;
        // Devices 1 and 2 differ only in the identifier byte that DeviceKey extracts, so
        // alternating their packets must yield two separate, complete units.
        qvcast::CSegmentEncoder(qvcast::MakeIdentifier(0, device, 12))
            .AddUnit(qvcast::EncodeContentUnit(spec), {64, true, true, 0}, packets);
        return packets;
    };
    std::vector<CPacketBlock> first = packetsOf(1, "/one/a.bin");
    std::vector<CPacketBlock> second = packetsOf(2, "/two/b.bin");
    ASSERT_EQ(first.size(), second.size());
    for (std::size_t i = 0; i < first.size(); ++i) {
        dispatch.DispatchPacket(first[i].packet());
        dispatch.DispatchPacket(second[i].packet());
    }
    // Device keys are 0x01000000 and 0x02000000. The delivered record's Channel of 12 comes from
    // the third MakeIdentifier argument.
    EXPECT_EQ(dispatch.deviceCount(), 2u);
    EXPECT_EQ(pluginLoads, 2);
    EXPECT_TRUE(dispatch.Find(0x01000000));
    EXPECT_TRUE(dispatch.Find(0x02000000));
    ASSERT_EQ(delivered.size(), 2u);
    EXPECT_EQ(delivered[0]->Name, "/one/a.bin");
    EXPECT_EQ(delivered[1]->Name, "/two/b.bin");
    EXPECT_EQ(delivered[0]->Channel, 12u);
    EXPECT_EQ(delivered[1]->Length, 500);

    dispatch.Clear();
    EXPECT_EQ(dispatch.deviceCount(), 0u);
}

TEST(PacketDispatch, DeviceKeyIsTheTopByteOfTheLowWord)
{
    // Only bits 24 to 31 of the identifier are kept: 0x12345678 gives 0x12000000, and anything
    // below bit 24 gives 0.
    EXPECT_EQ(CPacketDispatch::DeviceKey(0xFFFFFFFF'12345678ull), 0x12000000u);
    EXPECT_EQ(CPacketDispatch::DeviceKey(0x00FFFFFFull), 0u);
}

} // namespace
} // namespace decoder
