/*
 * Works out the system's root folder from the environment on each call and builds the fixed
 * sub-folders beneath it, creating each one before returning it. RootPathFromEnvironment picks the
 * base path and Ensured creates it while ignoring errors. Every public accessor goes through
 * Ensured, either by itself or through RootFolder, so no path is ever cached.
 */
#include "platform/base/root.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <system_error>
#include <vector>

namespace platform::base {
namespace {

namespace fs = std::filesystem;

// An empty variable counts as unset, so HOME= or VARNICK_ROOT= falls through to the next choice.
const char* NonEmptyEnv(const char* name)
{
    const char* value = std::getenv(name);
    return value && *value ? value : nullptr;
}

fs::path HomeFolder()
{
    if (const char* home = NonEmptyEnv("HOME"))
        return home;
    // The password database is consulted only when HOME is unset or empty. A failed lookup, or an
    // entry with no home directory, falls back to the temporary directory.
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
        found->pw_dir && *found->pw_dir)
        return found->pw_dir;
    return fs::temp_directory_path();
}

fs::path Absolute(const fs::path& path)
{
    std::error_code error;
    fs::path absolute = fs::absolute(path, error);
    // When the current folder cannot be read, the relative path is returned exactly as given.
    return error ? path : absolute;
}

fs::path RootPathFromEnvironment()
{
    if (const char* root = NonEmptyEnv("VARNICK_ROOT"))
        return Absolute(root);
    // XDG asks that a relative XDG_DATA_HOME be ignored.
    if (const char* dataHome = NonEmptyEnv("XDG_DATA_HOME"); dataHome && *dataHome == '/')
        return fs::path(dataHome) / "varnick";
    return HomeFolder() / ".local" / "share" / "varnick";
}

fs::path Ensured(fs::path folder)
{
    std::error_code ignored;  // a failure shows when the caller uses the folder
    fs::create_directories(folder, ignored);
    return folder;
}

// The environment is read again here, so a changed VARNICK_ROOT moves every sub-folder at once.
// create_directories also creates the root and any missing parents.
fs::path UnderRoot(const fs::path& relative) { return Ensured(RootPathFromEnvironment() / relative); }

} // namespace

fs::path RootFolder() { return Ensured(RootPathFromEnvironment()); }
fs::path RegistryFolder() { return UnderRoot("registry"); }
fs::path InstallFolder() { return UnderRoot("install"); }
fs::path CommonAppDataFolder() { return UnderRoot("appdata"); }
fs::path UserAppDataFolder() { return UnderRoot(fs::path("home") / "AppData"); }
fs::path DocumentsFolder() { return UnderRoot(fs::path("home") / "Documents"); }
fs::path PicturesFolder() { return UnderRoot(fs::path("home") / "Pictures"); }
fs::path VideosFolder() { return UnderRoot(fs::path("home") / "Videos"); }
fs::path TempFolder() { return UnderRoot("tmp"); }
fs::path RunFolder() { return UnderRoot("run"); }
fs::path LogFolder() { return UnderRoot("log"); }
fs::path WinIniPath() { return RootFolder() / "win.ini"; }

} // namespace platform::base
