// The codec's registry option: "USECPU" forces a processor class.

#include "tv/jpeg/routines.h"

#if __has_include("platform/registry/registry.h")
#include "platform/registry/registry.h"
#define TV_JPEG_HAVE_REGISTRY 1
#endif

namespace tv::jpeg {

LONG ReadUseCpuOption()
{
    LONG option = -1;
#ifdef TV_JPEG_HAVE_REGISTRY
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\CORVANTA\\Varnick\\3.0\\JpegCodec", 0, KEY_QUERY_VALUE,
                      &key) != ERROR_SUCCESS)
        return option;
    // The value's type is not looked at: its first four bytes are the class.
    LONG value = -1;
    DWORD size = sizeof value;
    if (RegQueryValueExA(key, "USECPU", nullptr, nullptr, reinterpret_cast<LPBYTE>(&value), &size) ==
        ERROR_SUCCESS)
        option = value;
    RegCloseKey(key);
#endif
    return option;
}

} // namespace tv::jpeg
