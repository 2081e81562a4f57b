#pragma once
// The one root folder under which the system keeps everything outside its
// build: $VARNICK_ROOT, else $XDG_DATA_HOME/varnick, else ~/.local/share/varnick.
// The environment is read on every call, so a test that points VARNICK_ROOT
// elsewhere is seen at once. Each accessor creates its folder when missing.
//
// None of these throws. When a folder cannot be created (no permission, a
// file in the way) the path is still returned and the caller's own use of it
// fails with the file system's error; a relative VARNICK_ROOT is made
// absolute against the current folder.

#include <filesystem>

namespace platform::base {

std::filesystem::path RootFolder();
std::filesystem::path RegistryFolder();     // registry/: the hives
std::filesystem::path InstallFolder();      // install/: the install folder (InstallPath)
std::filesystem::path CommonAppDataFolder();// appdata/: common application data
std::filesystem::path UserAppDataFolder();  // home/AppData: the user's application data
std::filesystem::path DocumentsFolder();    // home/Documents
std::filesystem::path PicturesFolder();     // home/Pictures
std::filesystem::path VideosFolder();       // home/Videos
std::filesystem::path TempFolder();         // tmp/: GetTempPath
std::filesystem::path RunFolder();          // run/: sockets and named kernel objects
std::filesystem::path LogFolder();          // log/: event log of services
std::filesystem::path WinIniPath();         // win.ini in the root (the file is not created)

} // namespace platform::base
