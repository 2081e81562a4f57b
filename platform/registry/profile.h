#pragma once
// Profile (INI) files, with the Win32 functions' names and rules.
//
// - Files are CP932 text: the "A" functions pass bytes through, the "W"
//   functions convert. A file name that is not absolute resolves against the
//   root folder (platform::base::RootFolder(), which stands in for the
//   Windows folder and holds win.ini).
// - Section and key names match without regard to case (names.h); the first
//   matching section and, in it, the first matching key win. Names and
//   values are trimmed of blanks, and a value of one pair of matching quotes
//   ("..." or '...') loses them. A line without "=" in a section is a key
//   with an empty value; lines starting with ";" are comments.
// - Reads: a missing key or file gives the default (null: empty) without its
//   trailing blanks, and GetLastError() ERROR_FILE_NOT_FOUND for a missing
//   file. A string too long for the buffer is cut to nSize - 1 characters
//   and the result is nSize - 1. A null key lists the section's keys, a null
//   section lists the sections, GetPrivateProfileSection lists the section's
//   "key=value" lines, each list NUL-separated and ended by a second NUL; a
//   list too long is cut to nSize - 2 characters, ended by two NULs, and the
//   result is nSize - 2. A missing section lists nothing.
// - GetPrivateProfileInt: the default for a missing key, else the leading
//   number of the value (decimal, or hexadecimal after "0x"; optional sign),
//   0 when there is none.
// - Writes keep every other line as it is, with the file's line ends (CRLF
//   for a new file): a value replaces the first matching key's value or is
//   added after the last line of the section, or in a new section at the
//   end; a null value deletes the key, a null key the whole section. Changes
//   are made under a lock and renamed into place, like the registry's. A
//   name or value that would break the file's lines (a line break; "]" in a
//   section name, "=" in a key name) is refused with ERROR_INVALID_PARAMETER.

#include "platform/base/wintypes.h"

DWORD GetPrivateProfileStringA(LPCSTR lpAppName, LPCSTR lpKeyName, LPCSTR lpDefault, LPSTR lpReturnedString,
                               DWORD nSize, LPCSTR lpFileName);
DWORD GetPrivateProfileStringW(LPCWSTR lpAppName, LPCWSTR lpKeyName, LPCWSTR lpDefault, LPWSTR lpReturnedString,
                               DWORD nSize, LPCWSTR lpFileName);
UINT GetPrivateProfileIntA(LPCSTR lpAppName, LPCSTR lpKeyName, INT nDefault, LPCSTR lpFileName);
UINT GetPrivateProfileIntW(LPCWSTR lpAppName, LPCWSTR lpKeyName, INT nDefault, LPCWSTR lpFileName);
DWORD GetPrivateProfileSectionA(LPCSTR lpAppName, LPSTR lpReturnedString, DWORD nSize, LPCSTR lpFileName);
DWORD GetPrivateProfileSectionW(LPCWSTR lpAppName, LPWSTR lpReturnedString, DWORD nSize, LPCWSTR lpFileName);
BOOL WritePrivateProfileStringA(LPCSTR lpAppName, LPCSTR lpKeyName, LPCSTR lpString, LPCSTR lpFileName);
BOOL WritePrivateProfileStringW(LPCWSTR lpAppName, LPCWSTR lpKeyName, LPCWSTR lpString, LPCWSTR lpFileName);

// The same on WIN.INI (platform::base::WinIniPath()).
DWORD GetProfileStringA(LPCSTR lpAppName, LPCSTR lpKeyName, LPCSTR lpDefault, LPSTR lpReturnedString,
                        DWORD nSize);
DWORD GetProfileStringW(LPCWSTR lpAppName, LPCWSTR lpKeyName, LPCWSTR lpDefault, LPWSTR lpReturnedString,
                        DWORD nSize);
UINT GetProfileIntA(LPCSTR lpAppName, LPCSTR lpKeyName, INT nDefault);
UINT GetProfileIntW(LPCWSTR lpAppName, LPCWSTR lpKeyName, INT nDefault);
BOOL WriteProfileStringA(LPCSTR lpAppName, LPCSTR lpKeyName, LPCSTR lpString);
BOOL WriteProfileStringW(LPCWSTR lpAppName, LPCWSTR lpKeyName, LPCWSTR lpString);
