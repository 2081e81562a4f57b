#pragma once
// The registry: keys and values in two hives kept as text files under the
// root's registry/ folder ("HKLM.hive" and "HKCU.hive"); HKEY_CLASSES_ROOT
// is HKLM\Software\Classes. The functions keep the Win32 names, argument
// forms and result codes the system's code is written against.
//
// Rules this layer follows:
// - Key and value names match without regard to case (ASCII, Latin-1, Greek,
//   Cyrillic and full-width Latin letters) and keep the case they were
//   created with. Values enumerate in creation order (replacing a value keeps
//   its place); subkeys enumerate sorted by name without regard to case.
// - Value data is kept as the UTF-16 ("W") form: the "A" functions convert
//   string data (REG_SZ, REG_EXPAND_SZ, REG_MULTI_SZ) and names between CP932
//   and UTF-16, and count string sizes in CP932 bytes.
// - String data set without its terminator is stored terminated (REG_MULTI_SZ
//   with its final extra NUL); string data of an odd byte count set through
//   the "W" functions is kept as given. A query returns the stored data, so
//   a string comes back with its terminator whenever the whole value fits;
//   a buffer too small answers ERROR_MORE_DATA and the size needed in
//   *lpcbData, leaving the buffer untouched. A null data pointer with a size
//   pointer answers the size.
// - Several processes share the hives: every change is made under a lock on
//   the hive file, on the newest contents, and written to a temporary file
//   that is renamed into place; every call first reloads a hive that changed
//   on disk. An open HKEY names its key by path: it survives reloads, and
//   answers ERROR_KEY_DELETED once its key is gone.
// - A hive whose file or folder has no write permission (judged by the
//   permission bits, also for root) is read-only: opening with write rights
//   and every change answer ERROR_ACCESS_DENIED; reads work.
// - A hive file that cannot be parsed is reported once through
//   OutputDebugString with its path and line, and every call on that hive
//   answers ERROR_BADDB until the file is mended; it is never overwritten.
// - Handles carry the access they were opened with: querying and enumerating
//   values needs KEY_QUERY_VALUE, enumerating subkeys KEY_ENUMERATE_SUB_KEYS,
//   setting and deleting values KEY_SET_VALUE, creating a new subkey
//   KEY_CREATE_SUB_KEY; otherwise ERROR_ACCESS_DENIED.
// - A change reaches the disk before it is renamed into place; RegFlushKey
//   also syncs the folder, so that the rename itself is kept.
//
// The hive file format is described in hive_format.h.

#include "platform/base/wintypes.h"

struct HKEY__;
using HKEY = HKEY__*;
using PHKEY = HKEY*;
using REGSAM = DWORD;

namespace platform::registry {
// The objects whose addresses are the predefined keys.
extern HKEY__ g_classesRoot;
extern HKEY__ g_currentUser;
extern HKEY__ g_localMachine;
} // namespace platform::registry

inline constexpr HKEY HKEY_CLASSES_ROOT = &platform::registry::g_classesRoot;
inline constexpr HKEY HKEY_CURRENT_USER = &platform::registry::g_currentUser;
inline constexpr HKEY HKEY_LOCAL_MACHINE = &platform::registry::g_localMachine;

// Access rights (REGSAM).
constexpr REGSAM KEY_QUERY_VALUE = 0x0001;
constexpr REGSAM KEY_SET_VALUE = 0x0002;
constexpr REGSAM KEY_CREATE_SUB_KEY = 0x0004;
constexpr REGSAM KEY_ENUMERATE_SUB_KEYS = 0x0008;
constexpr REGSAM KEY_NOTIFY = 0x0010;
constexpr REGSAM KEY_CREATE_LINK = 0x0020;
constexpr REGSAM KEY_WOW64_64KEY = 0x0100;  // accepted; there is one view
constexpr REGSAM KEY_WOW64_32KEY = 0x0200;
constexpr REGSAM KEY_READ = 0x20019;
constexpr REGSAM KEY_WRITE = 0x20006;
constexpr REGSAM KEY_EXECUTE = KEY_READ;
constexpr REGSAM KEY_ALL_ACCESS = 0xF003F;

// RegCreateKeyEx options and dispositions. Every key is kept on disk.
constexpr DWORD REG_OPTION_NON_VOLATILE = 0x0000;
constexpr DWORD REG_CREATED_NEW_KEY = 1;
constexpr DWORD REG_OPENED_EXISTING_KEY = 2;

// Value types.
constexpr DWORD REG_NONE = 0;
constexpr DWORD REG_SZ = 1;
constexpr DWORD REG_EXPAND_SZ = 2;
constexpr DWORD REG_BINARY = 3;
constexpr DWORD REG_DWORD = 4;
constexpr DWORD REG_MULTI_SZ = 7;
constexpr DWORD REG_QWORD = 11;

// lpSecurityAttributes is accepted and ignored (a SECURITY_ATTRIBUTES* or
// null); lpftLastWriteTime, when not null, receives a FILETIME (8 bytes):
// the time the hive file last changed.
LONG RegCreateKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD Reserved, LPSTR lpClass, DWORD dwOptions,
                     REGSAM samDesired, const void* lpSecurityAttributes, PHKEY phkResult,
                     LPDWORD lpdwDisposition);
LONG RegCreateKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD Reserved, LPWSTR lpClass, DWORD dwOptions,
                     REGSAM samDesired, const void* lpSecurityAttributes, PHKEY phkResult,
                     LPDWORD lpdwDisposition);
// With all the rights the hive allows. A null or empty lpSubKey gives a new
// handle to hKey's key (to be closed like any other).
LONG RegCreateKeyA(HKEY hKey, LPCSTR lpSubKey, PHKEY phkResult);
LONG RegCreateKeyW(HKEY hKey, LPCWSTR lpSubKey, PHKEY phkResult);

LONG RegOpenKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD ulOptions, REGSAM samDesired, PHKEY phkResult);
LONG RegOpenKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD ulOptions, REGSAM samDesired, PHKEY phkResult);
LONG RegOpenKeyA(HKEY hKey, LPCSTR lpSubKey, PHKEY phkResult);
LONG RegOpenKeyW(HKEY hKey, LPCWSTR lpSubKey, PHKEY phkResult);

LONG RegCloseKey(HKEY hKey);

// Deletes a key that has no subkeys (ERROR_ACCESS_DENIED otherwise).
LONG RegDeleteKeyA(HKEY hKey, LPCSTR lpSubKey);
LONG RegDeleteKeyW(HKEY hKey, LPCWSTR lpSubKey);
// Deletes a key with all its subkeys; a null lpSubKey empties hKey's key of
// its subkeys and values.
LONG RegDeleteTreeA(HKEY hKey, LPCSTR lpSubKey);
LONG RegDeleteTreeW(HKEY hKey, LPCWSTR lpSubKey);

// A null or empty value name is the key's default value.
LONG RegSetValueExA(HKEY hKey, LPCSTR lpValueName, DWORD Reserved, DWORD dwType, const BYTE* lpData,
                    DWORD cbData);
LONG RegSetValueExW(HKEY hKey, LPCWSTR lpValueName, DWORD Reserved, DWORD dwType, const BYTE* lpData,
                    DWORD cbData);
LONG RegQueryValueExA(HKEY hKey, LPCSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType, LPBYTE lpData,
                      LPDWORD lpcbData);
LONG RegQueryValueExW(HKEY hKey, LPCWSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType, LPBYTE lpData,
                      LPDWORD lpcbData);
LONG RegDeleteValueA(HKEY hKey, LPCSTR lpValueName);
LONG RegDeleteValueW(HKEY hKey, LPCWSTR lpValueName);

// Name buffers count characters (CP932 bytes for "A") including the
// terminator; on success the count excludes it. Keys have no class: a class
// buffer receives the empty string.
LONG RegEnumKeyExA(HKEY hKey, DWORD dwIndex, LPSTR lpName, LPDWORD lpcchName, LPDWORD lpReserved,
                   LPSTR lpClass, LPDWORD lpcchClass, void* lpftLastWriteTime);
LONG RegEnumKeyExW(HKEY hKey, DWORD dwIndex, LPWSTR lpName, LPDWORD lpcchName, LPDWORD lpReserved,
                   LPWSTR lpClass, LPDWORD lpcchClass, void* lpftLastWriteTime);
LONG RegEnumKeyA(HKEY hKey, DWORD dwIndex, LPSTR lpName, DWORD cchName);
LONG RegEnumKeyW(HKEY hKey, DWORD dwIndex, LPWSTR lpName, DWORD cchName);
LONG RegEnumValueA(HKEY hKey, DWORD dwIndex, LPSTR lpValueName, LPDWORD lpcchValueName,
                   LPDWORD lpReserved, LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData);
LONG RegEnumValueW(HKEY hKey, DWORD dwIndex, LPWSTR lpValueName, LPDWORD lpcchValueName,
                   LPDWORD lpReserved, LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData);

// Counts, and maximum name lengths in characters (CP932 bytes for "A")
// without the terminator, and the maximum data size in bytes.
LONG RegQueryInfoKeyA(HKEY hKey, LPSTR lpClass, LPDWORD lpcchClass, LPDWORD lpReserved,
                      LPDWORD lpcSubKeys, LPDWORD lpcbMaxSubKeyLen, LPDWORD lpcbMaxClassLen,
                      LPDWORD lpcValues, LPDWORD lpcbMaxValueNameLen, LPDWORD lpcbMaxValueLen,
                      LPDWORD lpcbSecurityDescriptor, void* lpftLastWriteTime);
LONG RegQueryInfoKeyW(HKEY hKey, LPWSTR lpClass, LPDWORD lpcchClass, LPDWORD lpReserved,
                      LPDWORD lpcSubKeys, LPDWORD lpcbMaxSubKeyLen, LPDWORD lpcbMaxClassLen,
                      LPDWORD lpcValues, LPDWORD lpcbMaxValueNameLen, LPDWORD lpcbMaxValueLen,
                      LPDWORD lpcbSecurityDescriptor, void* lpftLastWriteTime);

// Syncs the key's hive file to disk.
LONG RegFlushKey(HKEY hKey);
