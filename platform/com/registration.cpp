/*
 * Writes and removes the HKEY_CLASSES_ROOT entries that describe a COM class server, its AppID and
 * its type library. Small helpers create or open a key and set its REG_SZ default, read back a
 * default or named string, and delete a subtree while treating an absent key as success. Each
 * Register function chains its writes, stops at the first failure and turns it into an HRESULT.
 * The unregister functions mostly keep going past failures and report the first one. They delete
 * ProgIDs and executable AppID keys only while those are unreadable or still name the GUID being
 * removed.
 */
#include "platform/com/registration.h"

#include "platform/base/text.h"
#include "platform/registry/registry.h"

#include <cstdio>

namespace platform::com {

namespace {

// Text form of a GUID from FormatGuidW, used for every key name and value here that holds a GUID.
std::u16string Braced(const GUID& guid) { return platform::base::FormatGuidW(guid); }

// Creates (or opens) HKCR\path and sets its default value when text is given.
LONG SetKey(const std::u16string& path, const std::u16string* text, HKEY* opened = nullptr)
{
    HKEY key = nullptr;
    // KEY_ALL_ACCESS because the open key may be handed back to the caller for further SetValue
    // calls.
    LONG result = RegCreateKeyExW(HKEY_CLASSES_ROOT, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr);
    if (result != ERROR_SUCCESS)
        return result;
    // A null text creates the key only and leaves its default unset. The byte count includes the
    // terminating null: for u"abc" it is (3 + 1) * 2 = 8.
    if (text)
        result = RegSetValueExW(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(text->c_str()),
                                static_cast<DWORD>((text->size() + 1) * sizeof(char16_t)));
    // The handle goes back only on full success and is closed here on any failure, so the caller
    // owns and must close *opened only when ERROR_SUCCESS is returned.
    if (opened && result == ERROR_SUCCESS)
        *opened = key;
    else
        RegCloseKey(key);
    return result;
}

// Sets a named REG_SZ value on an already open key, with the same null-inclusive byte count as
// SetKey.
LONG SetValue(HKEY key, const char16_t* name, const std::u16string& text)
{
    return RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                          static_cast<DWORD>((text.size() + 1) * sizeof(char16_t)));
}

// A missing key, a non-string value, a value too long for the buffer or any other failure all
// yield an empty string, which callers read as naming nothing.
std::u16string ReadDefault(const std::u16string& path, const char16_t* value = nullptr)
{
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CLASSES_ROOT, path.c_str(), 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS)
        return {};
    char16_t buffer[512] = {};
    // One char16_t is held back so the zero-filled buffer always ends in a null, even if the
    // stored string lacks one; at most 511 characters are read.
    DWORD size = sizeof buffer - sizeof(char16_t);
    DWORD type = 0;
    std::u16string text;
    if (RegQueryValueExW(key, value, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size) == ERROR_SUCCESS &&
        type == REG_SZ)
        text = buffer;
    RegCloseKey(key);
    return text;
}

LONG DeleteTree(const std::u16string& path)
{
    LONG result = RegDeleteTreeW(HKEY_CLASSES_ROOT, path.c_str());
    // An already missing key counts as success, so unregistering twice does not fail.
    return result == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : result;
}

HRESULT FromRegistry(LONG result) { return result == ERROR_SUCCESS ? S_OK : HRESULT_FROM_WIN32(result); }

// Quotes are added only when the path contains a space: "/opt/a b/srv" is stored quoted,
// "/opt/srv" bare.
std::u16string QuotedPath(const std::filesystem::path& path)
{
    std::u16string text = platform::base::Utf8ToUtf16(path.string());
    if (text.find(u' ') != std::u16string::npos)
        return u"\"" + text + u"\"";
    return text;
}

// Writes the description as the ProgID's default, then its CLSID subkey and, when current is
// given, CurVer. It stops at the first failure.
LONG RegisterProgId(const std::u16string& progId, const ClassRegistrationInfo& info, const std::u16string* current)
{
    LONG result = SetKey(progId, &info.description);
    std::u16string clsid = Braced(info.clsid);
    if (result == ERROR_SUCCESS)
        result = SetKey(progId + u"\\CLSID", &clsid);
    if (result == ERROR_SUCCESS && current)
        result = SetKey(progId + u"\\CurVer", current);
    return result;
}

} // namespace

HRESULT RegisterClassServer(const ClassRegistrationInfo& info)
{
    std::u16string classKey = u"CLSID\\" + Braced(info.clsid);
    HKEY key = nullptr;
    // The class key stays open so the optional AppID value can be set on it.
    LONG result = SetKey(classKey, &info.description, &key);
    if (result != ERROR_SUCCESS)
        return FromRegistry(result);
    if (info.appId)
        result = SetValue(key, u"AppID", Braced(*info.appId));
    // Closed whatever the AppID write returned; every later step runs only while result is still
    // ERROR_SUCCESS.
    RegCloseKey(key);
    std::u16string server = QuotedPath(info.serverPath);
    // A local server gets LocalServer32 only; an in-process one gets InprocServer32 with its
    // ThreadingModel value.
    if (result == ERROR_SUCCESS && info.kind == ServerKind::Local) {
        result = SetKey(classKey + u"\\LocalServer32", &server);
    } else if (result == ERROR_SUCCESS) {
        HKEY inproc = nullptr;
        result = SetKey(classKey + u"\\InprocServer32", &server, &inproc);
        if (result == ERROR_SUCCESS) {
            result = SetValue(inproc, u"ThreadingModel", info.threadingModel);
            RegCloseKey(inproc);
        }
    }
    if (result == ERROR_SUCCESS && !info.progId.empty())
        result = SetKey(classKey + u"\\ProgID", &info.progId);
    if (result == ERROR_SUCCESS && !info.versionIndependentProgId.empty())
        result = SetKey(classKey + u"\\VersionIndependentProgID", &info.versionIndependentProgId);
    if (result == ERROR_SUCCESS && info.typeLibrary) {
        std::u16string library = Braced(*info.typeLibrary);
        result = SetKey(classKey + u"\\TypeLib", &library);
    }
    if (result == ERROR_SUCCESS && info.programmable)
        result = SetKey(classKey + u"\\Programmable", nullptr);
    if (result == ERROR_SUCCESS && !info.progId.empty())
        result = RegisterProgId(info.progId, info, nullptr);
    if (result == ERROR_SUCCESS && !info.versionIndependentProgId.empty())
        result = RegisterProgId(info.versionIndependentProgId, info, info.progId.empty() ? nullptr : &info.progId);
    return FromRegistry(result);
}

HRESULT UnregisterClassServer(const ClassRegistrationInfo& info)
{
    std::u16string clsid = Braced(info.clsid);
    LONG result = ERROR_SUCCESS;
    for (const std::u16string* progId : {&info.progId, &info.versionIndependentProgId}) {
        if (progId->empty())
            continue;
        std::u16string named = ReadDefault(*progId + u"\\CLSID");
        // A ProgID whose CLSID now names another class is left in place; one with no readable
        // CLSID is removed.
        if (named.empty() || platform::base::ParseGuid(named) == info.clsid) {
            LONG deleted = DeleteTree(*progId);
            // Later deletions still run after a failure; only the first failure is reported.
            if (result == ERROR_SUCCESS)
                result = deleted;
        }
    }
    // The class key is deleted whatever happened to the ProgIDs.
    LONG deleted = DeleteTree(u"CLSID\\" + clsid);
    if (result == ERROR_SUCCESS)
        result = deleted;
    return FromRegistry(result);
}

HRESULT RegisterAppId(const AppIdRegistrationInfo& info)
{
    std::u16string appId = Braced(info.appId);
    LONG result = SetKey(u"AppID\\" + appId, &info.name);
    if (result == ERROR_SUCCESS && !info.executableName.empty()) {
        HKEY key = nullptr;
        // The executable's key carries no default, only an AppID value pointing back at the GUID's
        // key.
        result = SetKey(u"AppID\\" + info.executableName, nullptr, &key);
        if (result == ERROR_SUCCESS) {
            result = SetValue(key, u"AppID", appId);
            RegCloseKey(key);
        }
    }
    return FromRegistry(result);
}

HRESULT UnregisterAppId(const AppIdRegistrationInfo& info)
{
    // The GUID's own key is removed unconditionally; the executable's key only while its AppID
    // value is unreadable or still names this AppID.
    LONG result = DeleteTree(u"AppID\\" + Braced(info.appId));
    if (!info.executableName.empty()) {
        std::u16string named = ReadDefault(u"AppID\\" + info.executableName, u"AppID");
        if (named.empty() || platform::base::ParseGuid(named) == info.appId) {
            LONG deleted = DeleteTree(u"AppID\\" + info.executableName);
            if (result == ERROR_SUCCESS)
                result = deleted;
        }
    }
    return FromRegistry(result);
}

HRESULT RegisterTypeLibrary(const TypeLibraryRegistrationInfo& info)
{
    char version[16];
    // Two WORDs print as at most "65535.65535", 11 characters, so the 16-byte buffer always holds
    // them; version 1.0 gives key TypeLib\{...}\1.0.
    std::snprintf(version, sizeof version, "%u.%u", info.majorVersion, info.minorVersion);
    std::u16string versionKey = u"TypeLib\\" + Braced(info.libraryId) + u"\\" + platform::base::Utf8ToUtf16(version);
    std::u16string path = platform::base::Utf8ToUtf16(info.path.string());
    std::u16string folder = platform::base::Utf8ToUtf16(info.path.parent_path().string());
    std::u16string flags = u"0";
    LONG result = SetKey(versionKey, &info.name);
    if (result == ERROR_SUCCESS)
        result = SetKey(versionKey + u"\\0\\linux64", &path);
    if (result == ERROR_SUCCESS)
        result = SetKey(versionKey + u"\\FLAGS", &flags);
    if (result == ERROR_SUCCESS)
        result = SetKey(versionKey + u"\\HELPDIR", &folder);
    return FromRegistry(result);
}

HRESULT UnregisterTypeLibrary(const TypeLibraryRegistrationInfo& info)
{
    char version[16];
    std::snprintf(version, sizeof version, "%u.%u", info.majorVersion, info.minorVersion);
    std::u16string libraryKey = u"TypeLib\\" + Braced(info.libraryId);
    // Only this version's deletion decides the returned HRESULT.
    LONG result = DeleteTree(libraryKey + u"\\" + platform::base::Utf8ToUtf16(version));
    // The library's key goes with its last version.
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CLASSES_ROOT, libraryKey.c_str(), 0, KEY_READ, &key) == ERROR_SUCCESS) {
        DWORD subkeys = 0;
        RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, nullptr, nullptr, nullptr,
                         nullptr, nullptr);
        RegCloseKey(key);
        // The library key's own deletion result is ignored.
        if (subkeys == 0)
            DeleteTree(libraryKey);
    }
    return FromRegistry(result);
}

std::filesystem::path CurrentProgramPath()
{
    std::error_code error;
    // An empty path means /proc/self/exe could not be read.
    std::filesystem::path path = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::filesystem::path() : path;
}

} // namespace platform::com
