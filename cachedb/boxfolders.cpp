/*
 * Resolves the folder for the receive box or the saved box. It first reads the stored setting:
 * CachePath under HKLM for receive, ArchivePath under HKCU for saved. That setting is returned if
 * it is absolute, longer than three characters and at most 1024. Otherwise a default is built
 * under the common or per-user application data folder, falling back to HKLM's InstallPath. The
 * default is written back to the same value before being returned. QueryString reads a registry
 * string, growing its buffer as needed.
 */
#include "cachedb/boxfolders.h"

#include "cachedb/debuglog.h"
#include "cachedb/folders.h"
#include "platform/base/root.h"
#include "platform/base/text.h"
#include "platform/registry/regkey.h"

#include <optional>
#include <vector>

namespace cachedb {

namespace {

// Passed to every LogError call in this file as its source tag.
constexpr const char* kSource = "DBStrage";
// The longest box folder accepted, leaving room below it for channel folders
// and content names within what the file system takes.
constexpr std::size_t kMaxFolderLength = 1024;

std::optional<std::string> QueryString(CRegKey& key, const char16_t* valueName)
{
    std::vector<char16_t> buffer(256);
    for (;;) {
        ULONG chars = static_cast<ULONG>(buffer.size());
        LONG result = key.QueryStringValue(valueName, buffer.data(), &chars);
        // With ERROR_MORE_DATA, chars holds the needed length. The buffer grows only if that
        // length is larger than the current buffer and under 65536; otherwise the call falls
        // through and returns nullopt. For example, a 300-character value resizes the buffer to
        // 300 and retries.
        if (result == ERROR_MORE_DATA && chars > buffer.size() && chars < 65536) {
            buffer.resize(chars);
            continue;
        }
        if (result != ERROR_SUCCESS)
            return std::nullopt;
        // Converts up to the first NUL in the buffer.
        return platform::base::Utf16ToUtf8(buffer.data());
    }
}

// More than 3 characters, as the stored settings were always checked, and
// absolute: a relative folder would depend on where the program was started.
bool IsUsableFolderSetting(const std::string& value)
{
    // "/ab" has size 3 and is rejected; "/abc" is accepted.
    return value.size() > 3 && value.front() == '/';
}

} // namespace

HRESULT GetCacheDirectory(LONG box, std::string& folder)
{
    // Any other box value returns at once, and folder is left untouched; folder is assigned only
    // on the S_OK paths.
    if (box != kReceiveBox && box != kSavedBox)
        return E_INVALIDARG;
    const bool receive = box == kReceiveBox;
    const HKEY root = receive ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER;
    const char16_t* keyName = receive ? kPellcoveKey : kProductKey;
    const char16_t* valueName = receive ? u"CachePath" : u"ArchivePath";

    {
        CRegKey key;
        if (key.Open(root, keyName, KEY_READ) == ERROR_SUCCESS) {
            if (std::optional<std::string> value = QueryString(key, valueName)) {
                // A stored value that fails these checks is logged and then overwritten by the
                // default below. A missing key or value falls through to the default without
                // logging.
                if (IsUsableFolderSetting(*value) && value->size() <= kMaxFolderLength) {
                    folder = WithPathSeparator(*value);
                    return S_OK;
                }
                LogError(receive ? "HKLM\\Software\\CORVANTA\\Varnick\\3.0 [CachePath]に不正なパスが設定されていました。"
                                   "デフォルトパスを再設定します\n"
                                 : "HKCU\\Software\\CORVANTA\\Varnick\\3.0 [ArchivePath]に不正なパスが設定されていました。"
                                   "デフォルトパスを再設定します\n",
                         kSource, __LINE__);
            }
        }
    }

    std::string path;
    const std::filesystem::path appData =
        receive ? platform::base::CommonAppDataFolder() : platform::base::UserAppDataFolder();
    // An application data path of two characters or fewer counts as unusable; only the receive box
    // logs it.
    if (appData.native().size() <= 2) {
        if (receive)
            LogError("CSIDL_COMMON_APPDATA取得パスが無効でした", kSource, __LINE__);
    } else {
        // For example, the receive box gives <common app data>/Corvanta/Varnick/3.0/cache.
        path = (appData / "Corvanta" / "Varnick" / "3.0" / (receive ? "cache" : "archive")).string();
        if (path.size() > kMaxFolderLength) {
            LogError(receive ? std::string("キャッシュフォルダのパスが長すぎました[CSIDL_COMMON_APPDATA]")
                             : "アーカイブフォルダのパスが長すぎました path=" + path,
                     kSource, __LINE__);
            // Clearing the path sends control to the InstallPath fallback.
            path.clear();
        }
    }

    if (path.empty()) {
        CRegKey install;
        if (install.Open(HKEY_LOCAL_MACHINE, kProductKey, KEY_READ) != ERROR_SUCCESS) {
            LogError("HKLM\\Software\\CORVANTA\\Varnick\\3.0 レジストリキーオープンに失敗", kSource, __LINE__);
            return E_ACCESSDENIED;
        }
        std::optional<std::string> installPath = QueryString(install, u"InstallPath");
        // This check needs at least three characters and a leading '/', so "/ab" passes here even
        // though it would be rejected as a stored setting.
        if (!installPath || installPath->size() < 3 || installPath->front() != '/') {
            LogError("InstallPathの値が不正でした。path=" + installPath.value_or(""), kSource, __LINE__);
            return E_FAIL;
        }
        path = WithPathSeparator(*installPath) + (receive ? "cache" : "archive");
        if (path.size() > kMaxFolderLength) {
            LogError("キャッシュフォルダのパスが長すぎました", kSource, __LINE__);
            return E_FAIL;
        }
    }

    CRegKey key;
    // Create opens the key, or makes it if absent, so the default can be saved for later calls.
    if (key.Create(root, keyName) != ERROR_SUCCESS) {
        LogError(receive ? "HKLM\\Software\\CORVANTA\\Varnick\\3.0\\Pellcove レジストリキーの作成に失敗"
                         : "HKEY_CURRENT_USER\\Software\\CORVANTA\\Varnick\\3.0 レジストリキーの作成に失敗",
                 kSource, __LINE__);
        return E_ACCESSDENIED;
    }
    // The path is stored without a separator; only the returned folder passes through
    // WithPathSeparator.
    if (key.SetStringValue(valueName, platform::base::Utf8ToUtf16(path).c_str()) != ERROR_SUCCESS)
        return E_FAIL;
    folder = WithPathSeparator(path);
    return S_OK;
}

} // namespace cachedb
