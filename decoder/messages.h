#pragma once
// The thread messages that serialise the decoder's work onto its main thread.

#include "platform/base/wintypes.h"

namespace decoder {

inline constexpr UINT WM_QV_PACKET = 1124;          // wParam: the sink's packet ring
inline constexpr UINT WM_QV_OPEN_CACHE = 1224;
inline constexpr UINT WM_QV_CLOSE_CACHE = 1225;
inline constexpr UINT WM_QV_NOTICE_CACHE = 1226;    // wParam: box, lParam: 1 before, 0 after a change
inline constexpr UINT WM_QV_NOTICE_DELETE = 1227;   // wParam: box, lParam: group ID
inline constexpr UINT WM_QV_DELIVER = 1234;         // a record waits in the ready buffer
inline constexpr UINT WM_QV_EXPIRE = 1235;          // the hourly expiry

} // namespace decoder
