/*
 * Gives each library opened with dlopen a small integer id to use as its HMODULE, and keeps the
 * ids in one table under one lock. LoadLibraryA and LoadLibraryW convert their paths to UTF-8 and
 * hand them to Load. Load reuses the id of a library that dlopen already holds and raises its
 * count. FreeLibrary drops the entry when that count reaches zero. GetProcAddress searches the
 * module's export table first and then a plain symbol, and accepts a result only when dladdr1
 * places it in that library's own link map.
 */
#include "platform/kernel/module.h"

#include "platform/base/text.h"
#include "platform/kernel/objects.h"

#include <dlfcn.h>
#include <link.h>

#include <cstring>
#include <map>
#include <mutex>
#include <string>

namespace platform::kernel {

namespace {

// `loads` counts the LoadLibrary calls not yet matched by FreeLibrary; each of those calls also
// holds one dlopen reference, which FreeLibrary gives back with dlclose.
struct LoadedModule {
    void* library;  // from dlopen
    unsigned loads;
};

// Module handles are ids of this table, never reused while the process
// lives, so a stale or made-up handle is refused rather than followed.
struct ModuleTable {
    std::mutex lock;
    std::map<std::uintptr_t, LoadedModule> modules;
    // Reverse index: dlopen answers a library that is already open with the same pointer, so a
    // second load finds its existing id here.
    std::map<void*, std::uintptr_t> idOfLibrary;
    // Ids step by 4 from here (0x10000, 0x10004, ...). nextId only grows, so an id is never handed
    // out twice.
    std::uintptr_t nextId = 0x10000;
};

ModuleTable& TheModuleTable()
{
    static NoDestructor<ModuleTable> table;
    return table.get();
}

// Whether `address` lies in the library itself, not in one it depends on.
bool BelongsTo(void* library, const void* address)
{
    link_map* libraryMap = nullptr;
    // Equal link maps mean the same ELF object: dlinfo gives the library's map, and dladdr1 with
    // RTLD_DL_LINKMAP gives the map of whatever object contains `address`.
    if (dlinfo(library, RTLD_DI_LINKMAP, &libraryMap) != 0 || !libraryMap)
        return false;
    Dl_info info = {};
    link_map* addressMap = nullptr;
    if (dladdr1(address, &info, reinterpret_cast<void**>(&addressMap), RTLD_DL_LINKMAP) == 0)
        return false;
    return addressMap == libraryMap;
}

HMODULE Load(const std::string& path)
{
    // A null argument also arrives here as an empty string; it fails without calling dlopen.
    if (path.empty()) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    // RTLD_NOW resolves every undefined symbol now, so a missing dependency fails the load instead
    // of a later call; RTLD_LOCAL keeps this library's symbols out of the global namespace.
    void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    ModuleTable& table = TheModuleTable();
    std::lock_guard guard(table.lock);
    auto known = table.idOfLibrary.find(library);
    if (known != table.idOfLibrary.end()) {
        ++table.modules[known->second].loads;  // dlopen counted this load too
        return reinterpret_cast<HMODULE>(known->second);
    }
    const std::uintptr_t id = table.nextId;
    table.nextId += 4;
    table.modules.emplace(id, LoadedModule{library, 1});
    table.idOfLibrary.emplace(library, id);
    return reinterpret_cast<HMODULE>(id);
}

} // namespace

} // namespace platform::kernel

using namespace platform::kernel;

HMODULE LoadLibraryA(LPCSTR lpLibFileName)
{
    // A null name becomes an empty string, which Load refuses with ERROR_MOD_NOT_FOUND.
    return Load(lpLibFileName ? platform::base::Cp932ToUtf8(lpLibFileName) : std::string());
}

HMODULE LoadLibraryW(LPCWSTR lpLibFileName)
{
    return Load(lpLibFileName ? platform::base::Utf16ToUtf8(lpLibFileName) : std::string());
}

BOOL FreeLibrary(HMODULE hLibModule)
{
    ModuleTable& table = TheModuleTable();
    std::lock_guard guard(table.lock);
    // Null, made-up values and ids that were already fully freed are all missing from the table
    // and get ERROR_INVALID_HANDLE.
    auto module = table.modules.find(reinterpret_cast<std::uintptr_t>(hLibModule));
    if (module == table.modules.end()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    void* library = module->second.library;
    // The entry is removed only when the last LoadLibrary is matched, but dlclose still runs on
    // every call, returning the reference that that load took.
    if (--module->second.loads == 0) {
        table.idOfLibrary.erase(library);
        table.modules.erase(module);
    }
    dlclose(library);
    return TRUE;
}

FARPROC GetProcAddress(HMODULE hModule, LPCSTR lpProcName)
{
    // Names below 0x10000 are ordinals, which no module here exports.
    if (reinterpret_cast<std::uintptr_t>(lpProcName) < 0x10000) {
        SetLastError(ERROR_PROC_NOT_FOUND);
        return nullptr;
    }
    ModuleTable& table = TheModuleTable();
    std::lock_guard guard(table.lock);
    auto module = table.modules.find(reinterpret_cast<std::uintptr_t>(hModule));
    if (module == table.modules.end()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    void* library = module->second.library;
    // dlsym on a library handle also searches its dependencies, so without BelongsTo a
    // dependency's table could answer for this module.
    if (void* symbol = dlsym(library, VARNICK_EXPORT_TABLE_SYMBOL); symbol && BelongsTo(library, symbol)) {
        // The table ends at the entry whose name is null.
        for (auto* entry = static_cast<const ExportEntry*>(symbol); entry->name; ++entry)
            if (std::strcmp(entry->name, lpProcName) == 0)
                return entry->address;
    }
    // A name the table lacks falls back to an exported symbol of the same name, again only if it
    // is the module's own.
    if (void* symbol = dlsym(library, lpProcName); symbol && BelongsTo(library, symbol))
        return reinterpret_cast<FARPROC>(symbol);
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
}
