/*
 * Builds the list of unit plug-ins from the values of one registry key. Each value's name gives
 * the unit type, and its string data is the path of a library to load. Each kept library is held
 * by a shared_ptr whose deleter frees it, so it stays loaded while any copy of its CUnitPlugin
 * lives.
 */
#include "decoder/unitplugins.h"

#include "platform/kernel/module.h"
#include "platform/registry/regkey.h"

#include <cstdlib>

namespace decoder {

namespace {

constexpr DWORD kMaxNameLength = 128;
constexpr DWORD kMaxDataBytes = 260;

// The value name read as a decimal number, as the broadcaster's set-up writes it.
long UnitTypeOfName(const char* name)
{
    return std::strtol(name, nullptr, 10);
}

} // namespace

std::vector<CUnitPlugin> LoadUnitPlugins()
{
    std::vector<CUnitPlugin> plugins;
    CRegKey key;
    if (key.Open(HKEY_LOCAL_MACHINE, kUnitPluginKey, KEY_READ) != ERROR_SUCCESS)
        return plugins;
    for (DWORD index = 0;; ++index) {
        char name[kMaxNameLength + 1] = {};
        // One byte more than dataSize allows stays zero, so the path is terminated even when the
        // stored string lacks its terminator.
        BYTE data[kMaxDataBytes + 1] = {};
        // Reset on every index because RegEnumValueA overwrites both sizes.
        DWORD nameLength = sizeof name;
        DWORD dataSize = kMaxDataBytes;
        DWORD type = 0;
        LONG result = RegEnumValueA(key, index, name, &nameLength, nullptr, &type, data, &dataSize);
        if (result == ERROR_MORE_DATA)
            continue;  // a name or path too long for a plug-in entry
        if (result != ERROR_SUCCESS)
            break;
        if (type != REG_SZ && type != REG_EXPAND_SZ)
            continue;
        long unitType = UnitTypeOfName(name);
        // strtol gives 0 for a non-numeric name, so such values are skipped like "16".
        if (unitType < 1 || unitType > 15)
            continue;
        HMODULE module = LoadLibraryA(reinterpret_cast<const char*>(data));
        if (!module)
            continue;
        FARPROC entry = GetProcAddress(module, kPacketProcName);
        if (!entry) {
            FreeLibrary(module);
            continue;
        }
        // The library is freed when the last copy of the shared_ptr goes.
        plugins.push_back(CUnitPlugin{static_cast<BYTE>(unitType),
                                      std::shared_ptr<void>(module, [](void* m) { FreeLibrary(static_cast<HMODULE>(m)); }),
                                      reinterpret_cast<PacketProc>(entry)});
    }
    return plugins;
}

} // namespace decoder
