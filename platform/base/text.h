#pragma once
// Text in the system's code pages. The "ANSI" code page is CP932; wide text
// is UTF-16. Conversions go through iconv. Bad input never crashes and never
// reads past the given length: an invalid byte sequence becomes a
// replacement character ("?" in CP932, U+FFFD in UTF-16 and UTF-8) and
// conversion goes on.

#include "platform/base/wintypes.h"

#include <string>
#include <string_view>

constexpr UINT CP_ACP = 0;        // the system code page: 932
constexpr UINT CP_OEMCP = 1;      // also 932
constexpr UINT CP_932 = 932;
constexpr UINT CP_UTF8 = 65001;
constexpr DWORD MB_ERR_INVALID_CHARS = 0x00000008;

// Win32 semantics: cbMultiByte/cchWideChar of -1 means zero-terminated (the
// terminator is converted and counted); a zero output size asks for the size
// needed; a too-small buffer gives 0 with ERROR_INSUFFICIENT_BUFFER.
int MultiByteToWideChar(UINT CodePage, DWORD dwFlags, LPCSTR lpMultiByteStr, int cbMultiByte,
                        LPWSTR lpWideCharStr, int cchWideChar);
int WideCharToMultiByte(UINT CodePage, DWORD dwFlags, LPCWSTR lpWideCharStr, int cchWideChar,
                        LPSTR lpMultiByteStr, int cbMultiByte, LPCSTR lpDefaultChar,
                        BOOL* lpUsedDefaultChar);

namespace platform::base {

std::u16string Cp932ToUtf16(std::string_view cp932);
std::string Utf16ToCp932(std::u16string_view utf16);
std::string Cp932ToUtf8(std::string_view cp932);
std::string Utf8ToCp932(std::string_view utf8);
std::u16string Utf8ToUtf16(std::string_view utf8);
std::string Utf16ToUtf8(std::u16string_view utf16);

// Length of a zero-terminated wide string.
std::size_t WideLength(const char16_t* text);

} // namespace platform::base
