#pragma once
// Unit plug-ins: libraries named by the values of HKLM
// Software\CORVANTA\Varnick\3.0\Pellcove\Limit, each value named by the unit
// type (1 to 15) it takes, each library exporting "_PacketProc@4".

#include "decoder/packetdecoder.h"

#include <vector>

namespace decoder {

inline constexpr const char16_t* kUnitPluginKey = u"Software\\CORVANTA\\Varnick\\3.0\\Pellcove\\Limit";
inline constexpr const char* kPacketProcName = "_PacketProc@4";

// The plug-ins in the order the registry enumerates them. Values whose name is
// not a type from 1 to 15, libraries that do not load and libraries without
// the entry are skipped.
std::vector<CUnitPlugin> LoadUnitPlugins();

} // namespace decoder
