#pragma once
// The cache's box folders and the registry keys they and the capacity
// settings live under. The receive box (box 0) is the decoder's cache; the
// saved box (box 1) holds what the user keeps.

#include "platform/base/wintypes.h"

#include <string>

namespace cachedb {

inline constexpr LONG kReceiveBox = 0;
inline constexpr LONG kSavedBox = 1;
inline constexpr LONG kFreeBox = 2;

inline constexpr const char16_t* kProductKey = u"Software\\CORVANTA\\Varnick\\3.0";
inline constexpr const char16_t* kPellcoveKey = u"Software\\CORVANTA\\Varnick\\3.0\\Pellcove";
inline constexpr const char16_t* kPellcoveStatusKey = u"Software\\CORVANTA\\Varnick\\3.0\\Pellcove\\Status";

// The folder of a box, with a trailing "/": the registry value (HKLM
// Pellcove "CachePath" for box 0, HKCU "ArchivePath" for box 1) when it holds
// an absolute path of more than 3 characters; otherwise a default below the
// application data folders, else below InstallPath, which is written back.
// E_INVALIDARG for another box, E_ACCESSDENIED when a key cannot be opened or
// made, E_FAIL when no path can be made or written.
HRESULT GetCacheDirectory(LONG box, std::string& folder);

} // namespace cachedb
