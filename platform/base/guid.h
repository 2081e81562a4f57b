#pragma once
// GUIDs as COM uses them: the 16-byte identifier of classes, interfaces and
// type libraries, written "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}".

#include "platform/base/wintypes.h"

#include <functional>
#include <optional>
#include <string>
#include <string_view>

struct GUID {
    DWORD Data1;
    WORD Data2;
    WORD Data3;
    BYTE Data4[8];

    friend bool operator==(const GUID&, const GUID&) = default;
};

using IID = GUID;
using CLSID = GUID;
using REFGUID = const GUID&;
using REFIID = const IID&;
using REFCLSID = const CLSID&;

inline constexpr GUID GUID_NULL{};
#define IID_NULL GUID_NULL
#define CLSID_NULL GUID_NULL

inline bool IsEqualGUID(REFGUID a, REFGUID b) { return a == b; }
inline bool IsEqualIID(REFIID a, REFIID b) { return a == b; }
inline bool IsEqualCLSID(REFCLSID a, REFCLSID b) { return a == b; }

namespace platform::base {

// Parses "{8-4-4-4-12}" (braces optional, hex digits in either case).
std::optional<GUID> ParseGuid(std::string_view text);
std::optional<GUID> ParseGuid(std::u16string_view text);
// Formats with braces and upper-case hex digits, as the registry stores them.
std::string FormatGuid(REFGUID guid);
std::u16string FormatGuidW(REFGUID guid);

} // namespace platform::base

// The COM spellings. StringFromGUID2 returns the number of characters
// written including the terminator, or 0 when cchMax is too small.
int StringFromGUID2(REFGUID rguid, LPOLESTR lpsz, int cchMax);
HRESULT CLSIDFromString(LPCOLESTR lpsz, CLSID* pclsid);
HRESULT IIDFromString(LPCOLESTR lpsz, IID* piid);

template <>
struct std::hash<GUID> {
    std::size_t operator()(const GUID& g) const noexcept;
};
