#pragma once
// What a server's RegServer writes into HKCR, and UnregServer removes: its
// classes (CLSID with LocalServer32 or InprocServer32, ProgIDs), its AppID
// and its type library.

#include "platform/base/guid.h"
#include "platform/base/wintypes.h"

#include <filesystem>
#include <optional>
#include <string>

namespace platform::com {

enum class ServerKind { Local, InProcess };

struct ClassRegistrationInfo {
    CLSID clsid{};
    std::u16string description;               // CLSID\{...} and the ProgIDs' default values
    std::u16string progId;                    // "Varnick.PellcoveRec.1", or empty
    std::u16string versionIndependentProgId;  // "Varnick.PellcoveRec", or empty
    ServerKind kind = ServerKind::Local;
    std::filesystem::path serverPath;         // absolute: the program or the library
    std::u16string threadingModel = u"Apartment";  // for InprocServer32
    std::optional<GUID> appId;
    std::optional<GUID> typeLibrary;
    bool programmable = false;
};

struct AppIdRegistrationInfo {
    GUID appId{};
    std::u16string name;            // AppID\{...} default value
    std::u16string executableName;  // AppID\<name> with AppID = {...}; empty for none
};

struct TypeLibraryRegistrationInfo {
    GUID libraryId{};
    WORD majorVersion = 1;
    WORD minorVersion = 0;
    std::u16string name;
    std::filesystem::path path;  // the binary that describes it
};

// Each answers S_OK or the first registry failure as an HRESULT.
HRESULT RegisterClassServer(const ClassRegistrationInfo& info);
// Removes the class; a ProgID is removed only while it still names this class.
HRESULT UnregisterClassServer(const ClassRegistrationInfo& info);
HRESULT RegisterAppId(const AppIdRegistrationInfo& info);
HRESULT UnregisterAppId(const AppIdRegistrationInfo& info);
HRESULT RegisterTypeLibrary(const TypeLibraryRegistrationInfo& info);
HRESULT UnregisterTypeLibrary(const TypeLibraryRegistrationInfo& info);

// The absolute path of the running program, as RegServer records it.
std::filesystem::path CurrentProgramPath();

} // namespace platform::com
