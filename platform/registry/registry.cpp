/*
 * Implements the Win32 registry calls over hive files kept in the current root's registry folder.
 * An HKEY is either one of the three predefined keys, resolved fresh on each call, or a number
 * mapped to an OpenKey holding the hive, the key's path from the hive root and the granted rights.
 * Each public call takes the Registry mutex, resolves the handle, refreshes the hive and walks the
 * path to the Key. Changes go through Hive::Modify, whose callback walks again from the root it is
 * given and reports through `changed` whether anything differs. The A and W entry points share
 * templates on the character type; string data is stored as UTF-16 with terminators and converted
 * to CP932 for the A callers.
 */
#include "platform/registry/registry.h"

#include "platform/base/root.h"
#include "platform/base/text.h"
#include "platform/registry/hive.h"
#include "platform/registry/names.h"

#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <type_traits>
#include <unordered_map>

// Gives HKEY a complete pointee type; handles from Registry::Add are plain numbers cast to HKEY
// and are never dereferenced.
struct HKEY__ {
    char unused;
};

namespace platform::registry {

HKEY__ g_classesRoot{};
HKEY__ g_currentUser{};
HKEY__ g_localMachine{};

namespace {

// Standard and generic access bits by their Win32 values, used by GrantedAccess to expand a
// request and then strip the generic bits.
constexpr REGSAM kDelete = 0x00010000;
constexpr REGSAM kWriteDac = 0x00040000;
constexpr REGSAM kWriteOwner = 0x00080000;
constexpr REGSAM kMaximumAllowed = 0x02000000;
constexpr REGSAM kGenericAll = 0x10000000;
constexpr REGSAM kGenericExecute = 0x20000000;
constexpr REGSAM kGenericWrite = 0x40000000;
constexpr REGSAM kGenericRead = 0x80000000;
// A granted mask holding any of these bits needs a writable hive; OpenKeyLocked and
// CreateKeyLocked refuse such a handle with ERROR_ACCESS_DENIED otherwise.
constexpr REGSAM kWriteRights =
    KEY_SET_VALUE | KEY_CREATE_SUB_KEY | KEY_CREATE_LINK | kDelete | kWriteDac | kWriteOwner;
// Longest key name in UTF-16 units; SplitPath refuses a longer component with
// ERROR_INVALID_PARAMETER.
constexpr std::size_t kMaxKeyNameLength = 255;

// HKEY_CLASSES_ROOT has no file of its own: Resolve maps it into the HKLM hive under
// Software\Classes.
constexpr const char* kLocalMachineFile = "HKLM.hive";
constexpr const char* kCurrentUserFile = "HKCU.hive";

using Path = std::vector<std::u16string>;

// What an HKEY stands for: a key of a hive, by its path from the root.
struct OpenKey {
    // Shared with the Registry's hive cache, so a hive stays loaded while any handle on it is
    // open.
    std::shared_ptr<Hive> hive;
    // Names as stored in the hive (key->name()), not as the caller spelled them.
    Path path;
    REGSAM access = 0;
    // True only for the three root handles; it changes the missing-key error and makes
    // CreateKeyLocked create the root's own path.
    bool predefined = false;
};

// The open handles and the loaded hives of this process. Every call holds
// the mutex while it runs, so the hives' trees are only touched by one
// thread at a time.
class Registry {
public:
    // Function-local static, built on first use; its construction is thread-safe by the language
    // rules.
    static Registry& Instance()
    {
        static Registry registry;
        return registry;
    }

    std::mutex& mutex() { return m_mutex; }

    // Fills `key` with a copy, so callers never hold a pointer into m_open. For example,
    // HKEY_CLASSES_ROOT gives the HKLM hive with path {Software, Classes} and full access.
    bool Resolve(HKEY handle, OpenKey& key)
    {
        if (handle == HKEY_LOCAL_MACHINE || handle == HKEY_CURRENT_USER || handle == HKEY_CLASSES_ROOT) {
            key.hive = HiveNamed(handle == HKEY_CURRENT_USER ? kCurrentUserFile : kLocalMachineFile);
            key.path = handle == HKEY_CLASSES_ROOT ? Path{u"Software", u"Classes"} : Path{};
            key.access = KEY_ALL_ACCESS;
            key.predefined = true;
            return true;
        }
        auto found = m_open.find(reinterpret_cast<std::uintptr_t>(handle));
        if (found == m_open.end())
            return false;
        key = found->second;
        return true;
    }

    // Called with the mutex held, like every member here.
    HKEY Add(OpenKey key)
    {
        // Handle numbers are never reused, so a stale handle cannot reach
        // a key opened later.
        std::uintptr_t number = m_next++;
        m_open.emplace(number, std::move(key));
        return reinterpret_cast<HKEY>(number);
    }

    // False for an unknown or already closed handle, which RegCloseKey reports as
    // ERROR_INVALID_HANDLE.
    bool Remove(HKEY handle) { return m_open.erase(reinterpret_cast<std::uintptr_t>(handle)) != 0; }

private:
    // The hive of that name in the registry folder of the current root. A
    // hive of another root (a test's earlier root) that no handle refers
    // to any more is let go.
    std::shared_ptr<Hive> HiveNamed(const char* fileName)
    {
        // The folder is read on each call, so a change of root takes effect at the next resolve of
        // a predefined key.
        std::filesystem::path folder = base::RegistryFolder();
        std::filesystem::path file = folder / fileName;
        auto found = m_hives.find(file);
        if (found != m_hives.end())
            return found->second;
        // Runs only on a cache miss; use_count() of 1 means only this map holds the hive. Hives of
        // the current folder are kept even when unused.
        std::erase_if(m_hives, [&](const auto& entry) {
            return entry.first.parent_path() != folder && entry.second.use_count() == 1;
        });
        return m_hives.emplace(file, std::make_shared<Hive>(file)).first->second;
    }

    std::mutex m_mutex;
    // Handle number to open key; erased only by Remove.
    std::unordered_map<std::uintptr_t, OpenKey> m_open;
    // Far below any object's address, so never one of the predefined keys.
    std::uintptr_t m_next = 0x10;
    // Keyed by full file path, so two roots' hives of the same name stay apart.
    std::map<std::filesystem::path, std::shared_ptr<Hive>> m_hives;
};

// ---------------------------------------------------------------- helpers

std::optional<std::u16string> Argument(LPCSTR text)
{
    // Null stays nullopt so callers can tell a null argument from an empty one.
    if (!text)
        return std::nullopt;
    return base::Cp932ToUtf16(text);
}

std::optional<std::u16string> Argument(LPCWSTR text)
{
    if (!text)
        return std::nullopt;
    return std::u16string(text);
}

// True for the "A" instantiations.
template <class Char>
constexpr bool kAnsi = std::is_same_v<Char, char>;

// A name in the caller's width; for the "A" functions lengths are CP932 bytes and can differ from
// the UTF-16 count.
template <class Char>
std::basic_string<Char> NameFor(std::u16string_view name)
{
    if constexpr (kAnsi<Char>)
        return base::Utf16ToCp932(name);
    else
        return std::u16string(name);
}

bool IsStringType(DWORD type) { return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ; }

// The data as it is kept: UTF-16 strings with their terminators.
template <class Char>
std::vector<BYTE> StoredData(DWORD type, const BYTE* data, DWORD size)
{
    // Non-string types, and "W" string data of an odd byte count, are stored byte for byte.
    if (!IsStringType(type) || (!kAnsi<Char> && size % 2 != 0))
        return std::vector<BYTE>(data, data + size);
    std::u16string units = kAnsi<Char>
        ? base::Cp932ToUtf16(std::string_view(reinterpret_cast<const char*>(data), size))
        : UnitsOf(data, size);
    // Adds a missing terminator: W data "ab" in 4 bytes becomes a, b, NUL, stored as 6 bytes.
    if (units.empty() || units.back() != 0)
        units += u'\0';
    // REG_MULTI_SZ needs a second terminator: a, NUL becomes a, NUL, NUL. A lone NUL stays one
    // unit.
    if (type == REG_MULTI_SZ && units.size() >= 2 && units[units.size() - 2] != 0)
        units += u'\0';
    return DataOf(units);
}

// The data as the caller sees it: CP932 strings for the "A" functions.
template <class Char>
std::vector<BYTE> CallerData(const Value& value)
{
    // W callers and non-string types get the stored bytes unchanged.
    if (!kAnsi<Char> || !IsStringType(value.type))
        return value.data;
    // The size an A caller sees is that of the converted text, so it can differ from what a W
    // caller sees for the same value.
    std::string text = base::Utf16ToCp932(UnitsOf(value.data.data(), value.data.size()));
    return std::vector<BYTE>(text.begin(), text.end());
}

// Copies data the way RegQueryValueEx hands it out.
LONG CopyData(const std::vector<BYTE>& bytes, LPBYTE data, LPDWORD size)
{
    // With no size pointer nothing is copied; the callers reject a data buffer without one before
    // reaching here.
    if (!size)
        return ERROR_SUCCESS;
    auto needed = static_cast<DWORD>(bytes.size());
    // Too small: only the needed size is reported and the buffer is left untouched.
    if (data && *size < needed) {
        *size = needed;
        return ERROR_MORE_DATA;
    }
    // A null data pointer is a size query and succeeds with the needed size.
    if (data && needed)
        std::memcpy(data, bytes.data(), needed);
    *size = needed;
    return ERROR_SUCCESS;
}

// Copies a name into a buffer of `size` characters that must also hold the
// terminator; on success `size` becomes the length.
template <class Char>
LONG CopyName(const std::basic_string<Char>& name, Char* buffer, DWORD& size)
{
    // The size must leave room for the terminator: a 5-character name needs at least 6. On failure
    // `size` keeps its value.
    if (size <= name.size())
        return ERROR_MORE_DATA;
    std::copy(name.begin(), name.end(), buffer);
    buffer[name.size()] = 0;
    size = static_cast<DWORD>(name.size());
    return ERROR_SUCCESS;
}

// Keys have no class here, so an empty class is reported.
template <class Char>
void ClearClass(Char* buffer, LPDWORD size)
{
    if (!size)
        return;
    if (buffer && *size > 0)
        buffer[0] = 0;
    *size = 0;
}

// Writes the 64-bit time as little-endian bytes through memcpy, so the output pointer needs no
// alignment.
void StoreFileTime(void* out, std::uint64_t time)
{
    if (!out)
        return;
    BYTE bytes[8];
    for (int i = 0; i < 8; ++i)
        bytes[i] = static_cast<BYTE>(time >> (8 * i));
    std::memcpy(out, bytes, sizeof bytes);
}

// Appends to `path` rather than replacing it, which CreateKeyLocked relies on to prefix the root's
// own path. Example: "A\B\" adds {A, B}. Both "\A" and "A\\B" give ERROR_BAD_PATHNAME. Empty text
// adds nothing.
LONG SplitPath(std::u16string_view text, Path& path)
{
    if (text.empty())
        return ERROR_SUCCESS;
    if (text.front() == u'\\')
        return ERROR_BAD_PATHNAME;
    if (text.back() == u'\\')
        text.remove_suffix(1);
    for (std::size_t start = 0;;) {
        std::size_t separator = text.find(u'\\', start);
        // On the last component separator is npos, and substr then takes the rest of the text.
        std::u16string_view name = text.substr(start, separator - start);
        if (name.empty())
            return ERROR_BAD_PATHNAME;
        if (name.size() > kMaxKeyNameLength)
            return ERROR_INVALID_PARAMETER;
        path.emplace_back(name);
        if (separator == std::u16string_view::npos)
            return ERROR_SUCCESS;
        start = separator + 1;
    }
}

// Null as soon as any component is missing.
Key* Walk(Key& root, const Path& path)
{
    Key* key = &root;
    for (const std::u16string& name : path) {
        key = key->FindSubkey(name);
        if (!key)
            return nullptr;
    }
    return key;
}

// A missing path under a predefined key reads as not found; an opened key that has since gone
// reads as deleted.
LONG MissingKeyError(const OpenKey& key) { return key.predefined ? ERROR_FILE_NOT_FOUND : ERROR_KEY_DELETED; }

// Brings the key's hive up to date and finds the key.
LONG Locate(const OpenKey& key, Key*& found)
{
    // Refreshing first lets changes that another process made to the file show up before the walk.
    if (LONG result = key.hive->Refresh(); result != ERROR_SUCCESS)
        return result;
    found = Walk(key.hive->root(), key.path);
    return found ? ERROR_SUCCESS : MissingKeyError(key);
}

// WOW64 flags are dropped and generic rights become key rights. GENERIC_READ|KEY_SET_VALUE gives
// KEY_READ|KEY_SET_VALUE. MAXIMUM_ALLOWED gives KEY_ALL_ACCESS on a writable hive and KEY_READ
// otherwise, so it never fails for lack of write access.
REGSAM GrantedAccess(REGSAM desired, bool writable)
{
    desired &= ~(KEY_WOW64_64KEY | KEY_WOW64_32KEY);
    if (desired & (kGenericRead | kGenericExecute))
        desired |= KEY_READ;
    if (desired & kGenericWrite)
        desired |= KEY_WRITE;
    if (desired & kGenericAll)
        desired |= KEY_ALL_ACCESS;
    if (desired & kMaximumAllowed)
        desired |= writable ? KEY_ALL_ACCESS : KEY_READ;
    return desired & ~(kGenericRead | kGenericExecute | kGenericWrite | kGenericAll | kMaximumAllowed);
}

// Only such a request makes OpenKeyLocked check whether the hive is writable.
bool AsksToWrite(REGSAM desired)
{
    return (desired & (kWriteRights | kGenericWrite | kGenericAll | kMaximumAllowed)) != 0;
}

// Everything below runs with the registry's mutex held.

LONG OpenKeyLocked(HKEY parent, const std::optional<std::u16string>& subKey, REGSAM desired, PHKEY result)
{
    // The base key must exist even when no subkey is given.
    OpenKey base;
    if (!Registry::Instance().Resolve(parent, base))
        return ERROR_INVALID_HANDLE;
    Key* key = nullptr;
    if (LONG error = Locate(base, key); error != ERROR_SUCCESS)
        return error;
    Path relative;
    // A null or empty subkey opens a new handle on the base key itself.
    if (LONG error = SplitPath(subKey.value_or(std::u16string()), relative); error != ERROR_SUCCESS)
        return error;
    // Never predefined, even on a root, so a key removed later reports ERROR_KEY_DELETED.
    OpenKey opened{base.hive, base.path, 0, false};
    for (const std::u16string& name : relative) {
        key = key->FindSubkey(name);
        if (!key)
            return ERROR_FILE_NOT_FOUND;
        opened.path.push_back(key->name());
    }
    bool writable = AsksToWrite(desired) && base.hive->CheckWritable() == ERROR_SUCCESS;
    opened.access = GrantedAccess(desired, writable);
    // Checked after the walk, so a missing subkey reports ERROR_FILE_NOT_FOUND before any access
    // error.
    if ((opened.access & kWriteRights) && !writable)
        return ERROR_ACCESS_DENIED;
    *result = Registry::Instance().Add(std::move(opened));
    return ERROR_SUCCESS;
}

LONG CreateKeyLocked(HKEY parent, const std::u16string& subKey, REGSAM desired, PHKEY result,
                     LPDWORD disposition)
{
    OpenKey base;
    if (!Registry::Instance().Resolve(parent, base))
        return ERROR_INVALID_HANDLE;
    // The hive is refreshed directly because a predefined root's path may not exist yet.
    if (LONG error = base.hive->Refresh(); error != ERROR_SUCCESS)
        return error;
    // Below a predefined key (HKEY_CLASSES_ROOT) the keys of its own path
    // are created as needed too.
    Path existing = base.predefined ? Path{} : base.path;
    // For HKEY_CLASSES_ROOT and "Foo": existing is {} and wanted becomes {Software, Classes, Foo}.
    Path wanted = base.predefined ? base.path : Path{};
    if (LONG error = SplitPath(subKey, wanted); error != ERROR_SUCCESS)
        return error;
    Key* key = Walk(base.hive->root(), existing);
    if (!key)
        return MissingKeyError(base);

    // Unlike OpenKeyLocked, writability is checked whatever the request.
    bool writable = base.hive->CheckWritable() == ERROR_SUCCESS;
    OpenKey opened{base.hive, existing, GrantedAccess(desired, writable), false};
    if ((opened.access & kWriteRights) && !writable)
        return ERROR_ACCESS_DENIED;

    // A first pass without changes, so opening keys that all exist never writes the hive.
    bool allThere = true;
    for (const std::u16string& name : wanted) {
        key = key->FindSubkey(name);
        if (!key) {
            allThere = false;
            break;
        }
        opened.path.push_back(key->name());
    }
    bool created = false;
    if (!allThere) {
        // Creating needs KEY_CREATE_SUB_KEY on the parent handle; predefined roots always have it.
        if (!(base.access & KEY_CREATE_SUB_KEY) || !writable)
            return ERROR_ACCESS_DENIED;
        // The callback walks again from the root it is given and rebuilds opened.path instead of
        // reusing `key` from the first pass.
        LONG error = base.hive->Modify([&](Key& root, bool& changed) {
            Key* walk = Walk(root, existing);
            if (!walk)
                return MissingKeyError(base);
            opened.path = existing;
            for (const std::u16string& name : wanted) {
                Key* next = walk->FindSubkey(name);
                if (!next) {
                    next = &walk->AddSubkey(name);
                    changed = true;
                }
                opened.path.push_back(next->name());
                walk = next;
            }
            // True when this call added at least one key, which decides the disposition.
            created = changed;
            return ERROR_SUCCESS;
        });
        if (error != ERROR_SUCCESS)
            return error;
    }
    if (disposition)
        *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
    *result = Registry::Instance().Add(std::move(opened));
    return ERROR_SUCCESS;
}

// Resolves the handle, checks its rights and finds its key.
LONG Prepare(HKEY handle, REGSAM needed, OpenKey& open, Key*& key)
{
    // `needed` of 0 skips the rights check, leaving it to the caller.
    if (!Registry::Instance().Resolve(handle, open))
        return ERROR_INVALID_HANDLE;
    if ((open.access & needed) != needed)
        return ERROR_ACCESS_DENIED;
    return Locate(open, key);
}

// Runs `body` under the registry's lock on the handle's key, once the
// handle is known to hold the `needed` rights and its key is found.
template <class Body>
LONG WithKey(HKEY handle, REGSAM needed, const Body& body)
{
    // The lock is held across `body`, including any Modify it starts.
    std::lock_guard lock(Registry::Instance().mutex());
    OpenKey open;
    Key* key = nullptr;
    if (LONG error = Prepare(handle, needed, open, key); error != ERROR_SUCCESS)
        return error;
    return body(open, key);
}

// Walks the path again inside Modify; a key gone by then gives the missing-key error.
LONG ChangeKey(const OpenKey& open, const std::function<LONG(Key&, bool&)>& change)
{
    return open.hive->Modify([&](Key& root, bool& changed) {
        Key* key = Walk(root, open.path);
        return key ? change(*key, changed) : MissingKeyError(open);
    });
}

// ------------------------------------------------------ shared A/W bodies

template <class Char>
LONG CreateKeyEx(HKEY hKey, const Char* lpSubKey, DWORD Reserved, DWORD /*dwOptions*/, REGSAM samDesired,
                 PHKEY phkResult, LPDWORD lpdwDisposition)
{
    // The result is cleared first, so every failure after this leaves it null.
    if (!phkResult)
        return ERROR_INVALID_PARAMETER;
    *phkResult = nullptr;
    if (!lpSubKey || Reserved != 0)
        return ERROR_INVALID_PARAMETER;
    // Converted before taking the lock; a null subkey was refused just above.
    std::u16string subKey = *Argument(lpSubKey);
    std::lock_guard lock(Registry::Instance().mutex());
    return CreateKeyLocked(hKey, subKey, samDesired, phkResult, lpdwDisposition);
}

template <class Char>
LONG OpenKeyEx(HKEY hKey, const Char* lpSubKey, REGSAM samDesired, PHKEY phkResult)
{
    if (!phkResult)
        return ERROR_INVALID_PARAMETER;
    *phkResult = nullptr;
    std::optional<std::u16string> subKey = Argument(lpSubKey);
    std::lock_guard lock(Registry::Instance().mutex());
    return OpenKeyLocked(hKey, subKey, samDesired, phkResult);
}

LONG DeleteKey(HKEY hKey, const std::optional<std::u16string>& subKey, bool wholeTree)
{
    // No rights are required up front; the key-emptying branch checks KEY_SET_VALUE itself.
    return WithKey(hKey, 0, [&](const OpenKey& open, Key* key) {
        if (!subKey) {  // RegDeleteTree with no subkey: empty the key itself
            if (!(open.access & KEY_SET_VALUE))
                return ERROR_ACCESS_DENIED;
            return ChangeKey(open, [](Key& target, bool& changed) {
                changed = target.Clear();
                return ERROR_SUCCESS;
            });
        }
        Path relative;
        if (LONG error = SplitPath(*subKey, relative); error != ERROR_SUCCESS)
            return error;
        // An empty subkey on a root handle would delete the root itself.
        if (relative.empty() && open.predefined)
            return ERROR_ACCESS_DENIED;
        Path target = open.path;
        for (const std::u16string& name : relative) {
            key = key->FindSubkey(name);
            if (!key)
                return ERROR_FILE_NOT_FOUND;
            target.push_back(key->name());
        }
        // An opened handle on a hive's root with an empty subkey also ends here.
        if (target.empty())
            return ERROR_ACCESS_DENIED;  // the hive's root
        // RegDeleteKey refuses a key that has subkeys; the check is repeated inside Modify against
        // the tree it walks.
        if (!wholeTree && !key->subkeys().empty())
            return ERROR_ACCESS_DENIED;
        // The parent path and last name are split off so the callback can remove the key from its
        // parent.
        std::u16string name = target.back();
        target.pop_back();
        return open.hive->Modify([&](Key& root, bool& changed) {
            Key* parent = Walk(root, target);
            Key* doomed = parent ? parent->FindSubkey(name) : nullptr;
            if (!doomed)
                return ERROR_FILE_NOT_FOUND;
            if (!wholeTree && !doomed->subkeys().empty())
                return ERROR_ACCESS_DENIED;
            changed = parent->RemoveSubkey(name);
            return ERROR_SUCCESS;
        });
    });
}

template <class Char>
LONG SetValueEx(HKEY hKey, const Char* lpValueName, DWORD dwType, const BYTE* lpData, DWORD cbData)
{
    // Null data with a zero size stores an empty value.
    if (!lpData && cbData != 0)
        return ERROR_INVALID_PARAMETER;
    // A null name is the key's default value, stored under the empty name.
    std::u16string name = Argument(lpValueName).value_or(std::u16string());
    std::vector<BYTE> data = StoredData<Char>(dwType, lpData, cbData);
    return WithKey(hKey, KEY_SET_VALUE, [&](const OpenKey& open, Key*) {
        return ChangeKey(open, [&](Key& target, bool& changed) {
            // SetValue's result becomes `changed` for Modify.
            changed = target.SetValue(name, dwType, std::move(data));
            return ERROR_SUCCESS;
        });
    });
}

template <class Char>
LONG QueryValueEx(HKEY hKey, const Char* lpValueName, LPDWORD lpReserved, LPDWORD lpType, LPBYTE lpData,
                  LPDWORD lpcbData)
{
    // A data buffer without a size pointer is refused here, so CopyData never sees one.
    if (lpReserved || (lpData && !lpcbData))
        return ERROR_INVALID_PARAMETER;
    std::u16string name = Argument(lpValueName).value_or(std::u16string());
    return WithKey(hKey, KEY_QUERY_VALUE, [&](const OpenKey&, Key* key) {
        const Value* value = key->FindValue(name);
        if (!value)
            return ERROR_FILE_NOT_FOUND;
        if (lpType)
            *lpType = value->type;
        return CopyData(CallerData<Char>(*value), lpData, lpcbData);
    });
}

template <class Char>
LONG DeleteValue(HKEY hKey, const Char* lpValueName)
{
    std::u16string name = Argument(lpValueName).value_or(std::u16string());
    return WithKey(hKey, KEY_SET_VALUE, [&](const OpenKey& open, Key* key) {
        // Checked before Modify, so a missing value starts no write.
        if (!key->FindValue(name))
            return ERROR_FILE_NOT_FOUND;
        return ChangeKey(open, [&](Key& target, bool& changed) {
            changed = target.RemoveValue(name);
            return changed ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
        });
    });
}

template <class Char>
LONG EnumKeyEx(HKEY hKey, DWORD dwIndex, Char* lpName, LPDWORD lpcchName, LPDWORD lpReserved, Char* lpClass,
               LPDWORD lpcchClass, void* lpftLastWriteTime)
{
    if (!lpName || !lpcchName || lpReserved)
        return ERROR_INVALID_PARAMETER;
    return WithKey(hKey, KEY_ENUMERATE_SUB_KEYS, [&](const OpenKey& open, Key* key) {
        // Indexes subkeys in their stored order.
        if (dwIndex >= key->subkeys().size())
            return ERROR_NO_MORE_ITEMS;
        if (LONG error = CopyName(NameFor<Char>(key->subkeys()[dwIndex]->name()), lpName, *lpcchName);
            error != ERROR_SUCCESS)
            return error;
        ClearClass(lpClass, lpcchClass);
        // The hive's last write time, the same for every key in it.
        StoreFileTime(lpftLastWriteTime, open.hive->LastWriteFileTime());
        return ERROR_SUCCESS;
    });
}

template <class Char>
LONG EnumValue(HKEY hKey, DWORD dwIndex, Char* lpValueName, LPDWORD lpcchValueName, LPDWORD lpReserved,
               LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData)
{
    if (!lpValueName || !lpcchValueName || lpReserved || (lpData && !lpcbData))
        return ERROR_INVALID_PARAMETER;
    return WithKey(hKey, KEY_QUERY_VALUE, [&](const OpenKey&, Key* key) {
        if (dwIndex >= key->values().size())
            return ERROR_NO_MORE_ITEMS;
        const Value& value = key->values()[dwIndex];
        // A too-small name buffer fails before any data is copied.
        if (LONG error = CopyName(NameFor<Char>(value.name), lpValueName, *lpcchValueName); error != ERROR_SUCCESS)
            return error;
        if (lpType)
            *lpType = value.type;
        return CopyData(CallerData<Char>(value), lpData, lpcbData);
    });
}

template <class Char>
LONG QueryInfoKey(HKEY hKey, Char* lpClass, LPDWORD lpcchClass, LPDWORD lpReserved, LPDWORD lpcSubKeys,
                  LPDWORD lpcbMaxSubKeyLen, LPDWORD lpcbMaxClassLen, LPDWORD lpcValues,
                  LPDWORD lpcbMaxValueNameLen, LPDWORD lpcbMaxValueLen, LPDWORD lpcbSecurityDescriptor,
                  void* lpftLastWriteTime)
{
    if (lpReserved)
        return ERROR_INVALID_PARAMETER;
    // Requires KEY_QUERY_VALUE, not KEY_ENUMERATE_SUB_KEYS.
    return WithKey(hKey, KEY_QUERY_VALUE, [&](const OpenKey& open, Key* key) {
        DWORD longestSubkey = 0;
        for (const std::unique_ptr<Key>& subkey : key->subkeys())
            longestSubkey = std::max(longestSubkey, static_cast<DWORD>(NameFor<Char>(subkey->name()).size()));
        DWORD longestName = 0;
        DWORD largestData = 0;
        for (const Value& value : key->values()) {
            longestName = std::max(longestName, static_cast<DWORD>(NameFor<Char>(value.name).size()));
            // Sizes as the caller would receive them, so A and W can differ for string values.
            largestData = std::max(largestData, static_cast<DWORD>(CallerData<Char>(value).size()));
        }
        ClearClass(lpClass, lpcchClass);
        auto store = [](LPDWORD out, std::size_t number) {
            if (out)
                *out = static_cast<DWORD>(number);
        };
        store(lpcSubKeys, key->subkeys().size());
        store(lpcbMaxSubKeyLen, longestSubkey);
        store(lpcbMaxClassLen, 0);
        store(lpcValues, key->values().size());
        store(lpcbMaxValueNameLen, longestName);
        store(lpcbMaxValueLen, largestData);
        store(lpcbSecurityDescriptor, 0);
        StoreFileTime(lpftLastWriteTime, open.hive->LastWriteFileTime());
        return ERROR_SUCCESS;
    });
}

} // namespace
} // namespace platform::registry

namespace registry = platform::registry;

// The class and security arguments are not used.
LONG RegCreateKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD Reserved, LPSTR, DWORD dwOptions, REGSAM samDesired,
                     const void*, PHKEY phkResult, LPDWORD lpdwDisposition)
{
    return registry::CreateKeyEx(hKey, lpSubKey, Reserved, dwOptions, samDesired, phkResult, lpdwDisposition);
}

LONG RegCreateKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD Reserved, LPWSTR, DWORD dwOptions, REGSAM samDesired,
                     const void*, PHKEY phkResult, LPDWORD lpdwDisposition)
{
    return registry::CreateKeyEx(hKey, lpSubKey, Reserved, dwOptions, samDesired, phkResult, lpdwDisposition);
}

LONG RegCreateKeyA(HKEY hKey, LPCSTR lpSubKey, PHKEY phkResult)
{
    // A null subkey becomes empty, and MAXIMUM_ALLOWED lets an existing key open even on a
    // read-only hive.
    return registry::CreateKeyEx(hKey, lpSubKey ? lpSubKey : "", 0, 0, registry::kMaximumAllowed, phkResult,
                                 nullptr);
}

LONG RegCreateKeyW(HKEY hKey, LPCWSTR lpSubKey, PHKEY phkResult)
{
    return registry::CreateKeyEx(hKey, lpSubKey ? lpSubKey : u"", 0, 0, registry::kMaximumAllowed, phkResult,
                                 nullptr);
}

LONG RegOpenKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD, REGSAM samDesired, PHKEY phkResult)
{
    return registry::OpenKeyEx(hKey, lpSubKey, samDesired, phkResult);
}

LONG RegOpenKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD, REGSAM samDesired, PHKEY phkResult)
{
    return registry::OpenKeyEx(hKey, lpSubKey, samDesired, phkResult);
}

LONG RegOpenKeyA(HKEY hKey, LPCSTR lpSubKey, PHKEY phkResult)
{
    // MAXIMUM_ALLOWED gives a read-only handle when the hive cannot be written.
    return registry::OpenKeyEx(hKey, lpSubKey, registry::kMaximumAllowed, phkResult);
}

LONG RegOpenKeyW(HKEY hKey, LPCWSTR lpSubKey, PHKEY phkResult)
{
    return registry::OpenKeyEx(hKey, lpSubKey, registry::kMaximumAllowed, phkResult);
}

LONG RegCloseKey(HKEY hKey)
{
    // Predefined handles are never in the handle map; closing them does nothing.
    if (hKey == HKEY_LOCAL_MACHINE || hKey == HKEY_CURRENT_USER || hKey == HKEY_CLASSES_ROOT)
        return ERROR_SUCCESS;
    std::lock_guard lock(registry::Registry::Instance().mutex());
    return registry::Registry::Instance().Remove(hKey) ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}

LONG RegDeleteKeyA(HKEY hKey, LPCSTR lpSubKey)
{
    // RegDeleteKey needs a subkey, whereas a null subkey for RegDeleteTree empties the key itself.
    if (!lpSubKey)
        return ERROR_INVALID_PARAMETER;
    return registry::DeleteKey(hKey, registry::Argument(lpSubKey), false);
}

LONG RegDeleteKeyW(HKEY hKey, LPCWSTR lpSubKey)
{
    if (!lpSubKey)
        return ERROR_INVALID_PARAMETER;
    return registry::DeleteKey(hKey, registry::Argument(lpSubKey), false);
}

LONG RegDeleteTreeA(HKEY hKey, LPCSTR lpSubKey)
{
    return registry::DeleteKey(hKey, registry::Argument(lpSubKey), true);
}

LONG RegDeleteTreeW(HKEY hKey, LPCWSTR lpSubKey)
{
    return registry::DeleteKey(hKey, registry::Argument(lpSubKey), true);
}

LONG RegSetValueExA(HKEY hKey, LPCSTR lpValueName, DWORD, DWORD dwType, const BYTE* lpData, DWORD cbData)
{
    return registry::SetValueEx(hKey, lpValueName, dwType, lpData, cbData);
}

LONG RegSetValueExW(HKEY hKey, LPCWSTR lpValueName, DWORD, DWORD dwType, const BYTE* lpData, DWORD cbData)
{
    return registry::SetValueEx(hKey, lpValueName, dwType, lpData, cbData);
}

LONG RegQueryValueExA(HKEY hKey, LPCSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType, LPBYTE lpData,
                      LPDWORD lpcbData)
{
    return registry::QueryValueEx(hKey, lpValueName, lpReserved, lpType, lpData, lpcbData);
}

LONG RegQueryValueExW(HKEY hKey, LPCWSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType, LPBYTE lpData,
                      LPDWORD lpcbData)
{
    return registry::QueryValueEx(hKey, lpValueName, lpReserved, lpType, lpData, lpcbData);
}

LONG RegDeleteValueA(HKEY hKey, LPCSTR lpValueName) { return registry::DeleteValue(hKey, lpValueName); }

LONG RegDeleteValueW(HKEY hKey, LPCWSTR lpValueName) { return registry::DeleteValue(hKey, lpValueName); }

LONG RegEnumKeyExA(HKEY hKey, DWORD dwIndex, LPSTR lpName, LPDWORD lpcchName, LPDWORD lpReserved, LPSTR lpClass,
                   LPDWORD lpcchClass, void* lpftLastWriteTime)
{
    return registry::EnumKeyEx(hKey, dwIndex, lpName, lpcchName, lpReserved, lpClass, lpcchClass,
                               lpftLastWriteTime);
}

LONG RegEnumKeyExW(HKEY hKey, DWORD dwIndex, LPWSTR lpName, LPDWORD lpcchName, LPDWORD lpReserved,
                   LPWSTR lpClass, LPDWORD lpcchClass, void* lpftLastWriteTime)
{
    return registry::EnumKeyEx(hKey, dwIndex, lpName, lpcchName, lpReserved, lpClass, lpcchClass,
                               lpftLastWriteTime);
}

LONG RegEnumKeyA(HKEY hKey, DWORD dwIndex, LPSTR lpName, DWORD cchName)
{
    // The length goes to a local copy, so the caller learns only the result code.
    return registry::EnumKeyEx<char>(hKey, dwIndex, lpName, &cchName, nullptr, nullptr, nullptr, nullptr);
}

LONG RegEnumKeyW(HKEY hKey, DWORD dwIndex, LPWSTR lpName, DWORD cchName)
{
    return registry::EnumKeyEx<char16_t>(hKey, dwIndex, lpName, &cchName, nullptr, nullptr, nullptr, nullptr);
}

LONG RegEnumValueA(HKEY hKey, DWORD dwIndex, LPSTR lpValueName, LPDWORD lpcchValueName, LPDWORD lpReserved,
                   LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData)
{
    return registry::EnumValue(hKey, dwIndex, lpValueName, lpcchValueName, lpReserved, lpType, lpData, lpcbData);
}

LONG RegEnumValueW(HKEY hKey, DWORD dwIndex, LPWSTR lpValueName, LPDWORD lpcchValueName, LPDWORD lpReserved,
                   LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData)
{
    return registry::EnumValue(hKey, dwIndex, lpValueName, lpcchValueName, lpReserved, lpType, lpData, lpcbData);
}

LONG RegQueryInfoKeyA(HKEY hKey, LPSTR lpClass, LPDWORD lpcchClass, LPDWORD lpReserved, LPDWORD lpcSubKeys,
                      LPDWORD lpcbMaxSubKeyLen, LPDWORD lpcbMaxClassLen, LPDWORD lpcValues,
                      LPDWORD lpcbMaxValueNameLen, LPDWORD lpcbMaxValueLen, LPDWORD lpcbSecurityDescriptor,
                      void* lpftLastWriteTime)
{
    return registry::QueryInfoKey(hKey, lpClass, lpcchClass, lpReserved, lpcSubKeys, lpcbMaxSubKeyLen,
                                  lpcbMaxClassLen, lpcValues, lpcbMaxValueNameLen, lpcbMaxValueLen,
                                  lpcbSecurityDescriptor, lpftLastWriteTime);
}

LONG RegQueryInfoKeyW(HKEY hKey, LPWSTR lpClass, LPDWORD lpcchClass, LPDWORD lpReserved, LPDWORD lpcSubKeys,
                      LPDWORD lpcbMaxSubKeyLen, LPDWORD lpcbMaxClassLen, LPDWORD lpcValues,
                      LPDWORD lpcbMaxValueNameLen, LPDWORD lpcbMaxValueLen, LPDWORD lpcbSecurityDescriptor,
                      void* lpftLastWriteTime)
{
    return registry::QueryInfoKey(hKey, lpClass, lpcchClass, lpReserved, lpcSubKeys, lpcbMaxSubKeyLen,
                                  lpcbMaxClassLen, lpcValues, lpcbMaxValueNameLen, lpcbMaxValueLen,
                                  lpcbSecurityDescriptor, lpftLastWriteTime);
}

LONG RegFlushKey(HKEY hKey)
{
    // Needs no rights beyond a valid handle on a key that still exists.
    return registry::WithKey(hKey, 0, [](const registry::OpenKey& open, registry::Key*) { return open.hive->Flush(); });
}
