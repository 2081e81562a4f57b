// The codec's registry option: "USECPU" forces a processor class.

#include "tv/jpeg/routines.h"

#include "platform/registry/registry.h"

namespace tv::jpeg {

LONG ReadUseCpuOption()
{
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\CORVANTA\\Varnick\\3.0\\JpegCodec", 0, KEY_QUERY_VALUE, &key) !=
        ERROR_SUCCESS)
        return -1;
    // The value's type is not looked at: its first bytes, over a -1, are the
    // class. A value longer than four bytes is not read at all.
    LONG value = -1;
    DWORD size = sizeof value;
    if (RegQueryValueExA(key, "USECPU", nullptr, nullptr, reinterpret_cast<LPBYTE>(&value), &size) != ERROR_SUCCESS)
        value = -1;
    RegCloseKey(key);
    return value;
}

} // namespace tv::jpeg
