#pragma once
// Modules loaded at run time and their entries bound by name.
//
// The system binds C entries by their decorated names ("_Connect@12"). An ELF
// symbol cannot carry "@", so a module lists its decorated entries in a table
// that the loader looks up first:
//
//     VARNICK_EXPORT_TABLE(
//         VARNICK_EXPORT("_Connect@12", Connect),
//         VARNICK_EXPORT("_Disconnect@0", Disconnect))
//
// at namespace scope in one source file of the module. GetProcAddress answers
// the table's entry for a name; a name the table lacks is looked up as a plain
// exported symbol of that module (dlsym), so "InitTvrcMsg" finds an extern "C"
// function of that name. Only the module's own table and symbols count, not
// those of libraries it depends on.

#include "platform/base/wintypes.h"

struct HINSTANCE__;
using HINSTANCE = HINSTANCE__*;
using HMODULE = HINSTANCE;
// Any entry, to be cast to its real type. Declared as taking and answering
// nothing (not INT_PTR) because that is the one function pointer type that
// converts to and from every other without a -Wcast-function-type warning.
using FARPROC = void (*)();

namespace platform::kernel {

struct ExportEntry {
    const char* name;   // the decorated name; null ends the table
    FARPROC address;
};

} // namespace platform::kernel

// The table's symbol name, looked up in every module.
#define VARNICK_EXPORT_TABLE_SYMBOL "VarnickExportTable"

#define VARNICK_EXPORT(decoratedName, function) \
    ::platform::kernel::ExportEntry { decoratedName, reinterpret_cast<FARPROC>(&(function)) }

#define VARNICK_EXPORT_TABLE(...)                                                      \
    extern "C" __attribute__((visibility("default"), used))                            \
    const ::platform::kernel::ExportEntry VarnickExportTable[] = {__VA_ARGS__,         \
                                                                  {nullptr, nullptr}};

// A path with a "/" is loaded from there; a bare file name is searched as the
// system's loader does. The same module loaded twice answers the same handle;
// each LoadLibrary needs its FreeLibrary. Null with ERROR_MOD_NOT_FOUND when
// the module cannot be loaded.
HMODULE LoadLibraryA(LPCSTR lpLibFileName);  // CP932 path
HMODULE LoadLibraryW(LPCWSTR lpLibFileName);
BOOL FreeLibrary(HMODULE hLibModule);
// Null with ERROR_PROC_NOT_FOUND for a name the module does not export,
// ERROR_INVALID_HANDLE for a handle that names no loaded module.
FARPROC GetProcAddress(HMODULE hModule, LPCSTR lpProcName);
