/*
 * CRegKey owns at most one HKEY in m_hKey and closes it when it is replaced, closed or destroyed.
 * Create and Open obtain a handle into a local and hand it to Attach only on success, so a failed
 * call leaves the key already held open and unchanged. Attach closes the held handle before taking
 * the new one, and Detach gives up ownership without closing. The Query helpers call
 * RegQueryValueExW and then check the stored type and size, and the Set helpers pass UTF-16 data
 * with byte sizes. The Delete helpers pass straight through to the registry functions.
 */
#include "platform/registry/regkey.h"

#include "platform/base/text.h"

// The handle moves out of other, and the one this object held is closed by Attach.
CRegKey& CRegKey::operator=(CRegKey&& other) noexcept
{
    if (this != &other)
        Attach(other.Detach());
    return *this;
}

LONG CRegKey::Create(HKEY hKeyParent, LPCWSTR lpszKeyName, LPWSTR lpszClass, DWORD dwOptions, REGSAM samDesired,
                     const void* lpSecAttr, LPDWORD lpdwDisposition) noexcept
{
    HKEY key = nullptr;
    LONG result = RegCreateKeyExW(hKeyParent, lpszKeyName, 0, lpszClass, dwOptions, samDesired, lpSecAttr, &key,
                                  lpdwDisposition);
    if (result == ERROR_SUCCESS)
        Attach(key);
    return result;
}

LONG CRegKey::Open(HKEY hKeyParent, LPCWSTR lpszKeyName, REGSAM samDesired) noexcept
{
    HKEY key = nullptr;
    LONG result = RegOpenKeyExW(hKeyParent, lpszKeyName, 0, samDesired, &key);
    if (result == ERROR_SUCCESS)
        Attach(key);
    return result;
}

LONG CRegKey::Close() noexcept
{
    // Detaching first leaves m_hKey null even if RegCloseKey fails; an empty object closes nothing
    // and reports success.
    HKEY key = Detach();
    return key ? RegCloseKey(key) : ERROR_SUCCESS;
}

void CRegKey::Attach(HKEY hKey) noexcept
{
    // The result of closing the previous handle is dropped; the new handle is stored regardless.
    Close();
    m_hKey = hKey;
}

HKEY CRegKey::Detach() noexcept
{
    HKEY key = m_hKey;
    m_hKey = nullptr;
    return key;
}

LONG CRegKey::QueryDWORDValue(LPCWSTR pszValueName, DWORD& dwValue) noexcept
{
    DWORD type = REG_NONE;
    DWORD value = 0;
    DWORD size = sizeof value;
    LONG result = RegQueryValueExW(m_hKey, pszValueName, nullptr, &type, reinterpret_cast<LPBYTE>(&value), &size);
    // ERROR_MORE_DATA means the stored data is longer than 4 bytes, and a smaller size or another
    // type is also rejected. dwValue is only written on full success.
    if (result == ERROR_MORE_DATA || (result == ERROR_SUCCESS && (type != REG_DWORD || size != sizeof value)))
        return ERROR_INVALID_DATA;
    if (result == ERROR_SUCCESS)
        dwValue = value;
    return result;
}

LONG CRegKey::QueryStringValue(LPCWSTR pszValueName, LPWSTR pszValue, ULONG* pnChars) noexcept
{
    if (!pnChars)
        return ERROR_INVALID_PARAMETER;
    DWORD type = REG_NONE;
    // The size is counted in bytes from the caller's character count: 10 characters make 20 bytes.
    DWORD size = *pnChars * sizeof(WCHAR);
    LONG result = RegQueryValueExW(m_hKey, pszValueName, nullptr, &type, reinterpret_cast<LPBYTE>(pszValue), &size);
    if (result != ERROR_SUCCESS && result != ERROR_MORE_DATA)
        return result;
    // A value of another type returns here, before *pnChars is touched.
    if (type != REG_SZ && type != REG_EXPAND_SZ)
        return ERROR_INVALID_DATA;
    *pnChars = (size + 1) / sizeof(WCHAR);
    // Only a whole, terminated string is handed out.
    if (result == ERROR_SUCCESS && pszValue && (size % 2 != 0 || size < 2 || pszValue[size / 2 - 1] != 0))
        return ERROR_INVALID_DATA;
    return result;
}

LONG CRegKey::QueryBinaryValue(LPCWSTR pszValueName, void* pValue, ULONG* pnBytes) noexcept
{
    if (!pnBytes)
        return ERROR_INVALID_PARAMETER;
    DWORD type = REG_NONE;
    DWORD size = *pnBytes;
    LONG result = RegQueryValueExW(m_hKey, pszValueName, nullptr, &type, static_cast<LPBYTE>(pValue), &size);
    *pnBytes = size;
    if ((result == ERROR_SUCCESS || result == ERROR_MORE_DATA) && type != REG_BINARY)
        return ERROR_INVALID_DATA;
    return result;
}

LONG CRegKey::SetDWORDValue(LPCWSTR pszValueName, DWORD dwValue) noexcept
{
    // The 4 bytes are passed in host byte order.
    return RegSetValueExW(m_hKey, pszValueName, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&dwValue),
                          sizeof dwValue);
}

LONG CRegKey::SetStringValue(LPCWSTR pszValueName, LPCWSTR pszValue, DWORD dwType) noexcept
{
    if (!pszValue)
        return ERROR_INVALID_PARAMETER;
    // The byte count includes the terminator: "abc" gives (3 + 1) * 2 = 8. dwType is passed on
    // unchecked.
    auto size = static_cast<DWORD>((platform::base::WideLength(pszValue) + 1) * sizeof(WCHAR));
    return RegSetValueExW(m_hKey, pszValueName, 0, dwType, reinterpret_cast<const BYTE*>(pszValue), size);
}

LONG CRegKey::SetBinaryValue(LPCWSTR pszValueName, const void* pValue, ULONG nBytes) noexcept
{
    return RegSetValueExW(m_hKey, pszValueName, 0, REG_BINARY, static_cast<const BYTE*>(pValue), nBytes);
}

LONG CRegKey::DeleteSubKey(LPCWSTR lpszSubKey) noexcept { return RegDeleteKeyW(m_hKey, lpszSubKey); }

LONG CRegKey::RecurseDeleteKey(LPCWSTR lpszKey) noexcept { return RegDeleteTreeW(m_hKey, lpszKey); }

LONG CRegKey::DeleteValue(LPCWSTR lpszValue) noexcept { return RegDeleteValueW(m_hKey, lpszValue); }
