#pragma once
// A registry key handle that closes itself, as ATL's CRegKey is used: UTF-16
// names, Win32 result codes.

#include "platform/registry/registry.h"

class CRegKey {
public:
    CRegKey() noexcept = default;
    ~CRegKey() { Close(); }
    CRegKey(CRegKey&& other) noexcept : m_hKey(other.Detach()) {}
    CRegKey& operator=(CRegKey&& other) noexcept;
    CRegKey(const CRegKey&) = delete;
    CRegKey& operator=(const CRegKey&) = delete;

    operator HKEY() const noexcept { return m_hKey; }

    // Both replace the key held only when they succeed.
    LONG Create(HKEY hKeyParent, LPCWSTR lpszKeyName, LPWSTR lpszClass = nullptr,
                DWORD dwOptions = REG_OPTION_NON_VOLATILE, REGSAM samDesired = KEY_READ | KEY_WRITE,
                const void* lpSecAttr = nullptr, LPDWORD lpdwDisposition = nullptr) noexcept;
    LONG Open(HKEY hKeyParent, LPCWSTR lpszKeyName, REGSAM samDesired = KEY_READ | KEY_WRITE) noexcept;
    LONG Close() noexcept;
    void Attach(HKEY hKey) noexcept;
    HKEY Detach() noexcept;

    // A value of another type answers ERROR_INVALID_DATA.
    LONG QueryDWORDValue(LPCWSTR pszValueName, DWORD& dwValue) noexcept;
    // *pnChars: the buffer's size in characters; on return the characters
    // stored or needed, terminator included (ERROR_MORE_DATA when too small).
    // REG_SZ or REG_EXPAND_SZ (not expanded).
    LONG QueryStringValue(LPCWSTR pszValueName, LPWSTR pszValue, ULONG* pnChars) noexcept;
    LONG QueryBinaryValue(LPCWSTR pszValueName, void* pValue, ULONG* pnBytes) noexcept;
    LONG SetDWORDValue(LPCWSTR pszValueName, DWORD dwValue) noexcept;
    LONG SetStringValue(LPCWSTR pszValueName, LPCWSTR pszValue, DWORD dwType = REG_SZ) noexcept;
    LONG SetBinaryValue(LPCWSTR pszValueName, const void* pValue, ULONG nBytes) noexcept;

    LONG DeleteSubKey(LPCWSTR lpszSubKey) noexcept;
    LONG RecurseDeleteKey(LPCWSTR lpszKey) noexcept;
    LONG DeleteValue(LPCWSTR lpszValue) noexcept;

    HKEY m_hKey = nullptr;
};
