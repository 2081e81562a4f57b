// A unit plug-in for the tests: its "_PacketProc@4" reports each unit to the
// callback the test hands it through SetUnitPluginCallback.

#include "decoder/qvpacket.h"
#include "platform/kernel/module.h"

namespace {

using UnitCallback = void (*)(int plugin, const decoder::tagQVPACKET* unit);
UnitCallback g_callback = nullptr;

#if TEST_PLUGIN_ID != 0
LONG PacketProc(decoder::tagQVPACKET* unit)
{
    if (g_callback)
        g_callback(TEST_PLUGIN_ID, unit);
    return 0;
}
#endif

} // namespace

extern "C" __attribute__((visibility("default"))) void SetUnitPluginCallback(UnitCallback callback)
{
    g_callback = callback;
}

#if TEST_PLUGIN_ID != 0
VARNICK_EXPORT_TABLE(VARNICK_EXPORT("_PacketProc@4", PacketProc))
#endif
