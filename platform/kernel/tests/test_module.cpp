// A module that exports decorated entries the way the system's drivers do.

#include "platform/kernel/module.h"

namespace {

int Connect(int packetCallback, int context, int eventCallback)
{
    return packetCallback + context * 10 + eventCallback * 100;
}

int PacketProc(int packet) { return packet * 2; }

int TndrvOpen(int device, int input, int flags) { return device - input - flags; }

} // namespace

VARNICK_EXPORT_TABLE(VARNICK_EXPORT("_Connect@12", Connect),
                     VARNICK_EXPORT("_PacketProc@4", PacketProc),
                     VARNICK_EXPORT("_TNDRV_Open@12", TndrvOpen))

extern "C" __attribute__((visibility("default"))) int InitTvrcMsg(int window) { return window + 1; }
