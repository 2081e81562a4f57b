/*
 * Keeps one hive file's parsed Key tree together with the FileIdentity of the file version it came
 * from, so the file is reparsed only when another process has replaced or changed it. Refresh
 * compares what is at the path with m_loaded. Modify does the same under the file lock, then edits
 * the tree and writes it back. Both go through Load, which pins an open descriptor on the version
 * read and records damage. A damaged version makes every call answer ERROR_BADDB until the file
 * changes, and m_current false forces the next call to reload.
 */
#include "platform/registry/hive.h"

#include "platform/base/debug.h"
#include "platform/base/text.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace platform::registry {

Hive::Hive(std::filesystem::path file) : m_file(std::move(file)) {}

// m_loaded and m_current are set even when parsing fails, so an unchanged damaged file is not
// parsed again. Later calls answer ERROR_BADDB from m_damage.
LONG Hive::Load(UniqueFd fd, const FileIdentity& identity, std::string_view contents)
{
    m_pinned = std::move(fd);
    m_loaded = identity;
    m_current = true;
    HiveParseError error;
    std::unique_ptr<Key> root = ParseHive(contents, error);
    if (!root) {
        m_root.reset();
        m_damage = "registry: damaged hive " + m_file.string() + ":" + std::to_string(error.line) + ": " +
                   error.message + "; every call on this hive answers ERROR_BADDB until the file is mended\n";
        OutputDebugStringW(base::Utf8ToUtf16(m_damage).c_str());
        return ERROR_BADDB;
    }
    m_root = std::move(root);
    m_damage.clear();
    return ERROR_SUCCESS;
}

LONG Hive::Refresh()
{
    FileIdentity inPlace = IdentityOfPath(m_file);
    // Fast path: the same version as last read, so no reading is needed.
    if (m_current && inPlace == m_loaded)
        return m_damage.empty() ? ERROR_SUCCESS : ERROR_BADDB;
    // A missing file counts as an empty hive. Recording its absence in m_loaded lets a file
    // created later show up as a change.
    if (!inPlace.exists) {
        m_pinned.reset();
        m_loaded = inPlace;
        m_current = true;
        m_damage.clear();
        m_root = std::make_unique<Key>(std::u16string());
        return ERROR_SUCCESS;
    }
    UniqueFd fd(::open(m_file.c_str(), O_RDONLY | O_CLOEXEC));
    // Only EACCES maps to ERROR_ACCESS_DENIED; any other open failure is ERROR_CANTREAD.
    if (!fd)
        return errno == EACCES ? ERROR_ACCESS_DENIED : ERROR_CANTREAD;
    std::string contents;
    if (LONG result = ReadWholeFile(fd.get(), contents); result != ERROR_SUCCESS)
        return result;
    // The identity is taken from the open descriptor, not the path, so it describes exactly the
    // bytes that were read even if the path has changed since.
    FileIdentity identity = IdentityOfDescriptor(fd.get());
    return Load(std::move(fd), identity, contents);
}

LONG Hive::Modify(const Change& change)
{
    // A missing path is reported as a write failure.
    if (LONG result = CheckWritable(); result != ERROR_SUCCESS)
        return result == ERROR_PATH_NOT_FOUND ? ERROR_CANTWRITE : result;
    LockedFile locked;
    if (LONG result = locked.Lock(m_file); result != ERROR_SUCCESS)
        return result;
    // Only the version under our lock may be changed: never write back a
    // tree read from an older one.
    if (!m_current || locked.identity() != m_loaded) {
        std::string contents;
        if (LONG result = locked.ReadAll(contents); result != ERROR_SUCCESS)
            return result;
        // dup gives Load its own descriptor to pin, while locked keeps its own.
        if (LONG result = Load(UniqueFd(::dup(locked.descriptor())), locked.identity(), contents);
            result != ERROR_SUCCESS)
            return result;
    } else if (!m_damage.empty()) {
        return ERROR_BADDB;
    }

    bool changed = false;
    // When change fails or reports no change, nothing is written and its result is answered.
    if (LONG result = change(*m_root, changed); result != ERROR_SUCCESS || !changed)
        return result;
    UniqueFd written;
    if (LONG result = locked.Replace(SerializeHive(*m_root), written); result != ERROR_SUCCESS) {
        m_current = false;  // the tree holds a change the file does not
        return result;
    }
    // The identity of what was written becomes current, so the next Refresh does not reread it.
    m_loaded = IdentityOfDescriptor(written.get());
    m_pinned = std::move(written);
    return ERROR_SUCCESS;
}

LONG Hive::Flush()
{
    if (m_pinned && ::fsync(m_pinned.get()) != 0)
        return ERROR_CANTWRITE;
    // The containing folder is synced as well; a failure to open or sync it is not reported.
    UniqueFd folder(::open(m_file.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder)
        ::fsync(folder.get());
    return ERROR_SUCCESS;
}

std::uint64_t Hive::LastWriteFileTime() const
{
    // Example: modifiedNs 0 (the 1970 epoch) gives 11644473600 × 10^9 / 100 = 116444736000000000.
    constexpr std::uint64_t kSecondsFrom1601To1970 = 11644473600ull;
    // With no file, the answer is 0.
    if (!m_loaded.exists)
        return 0;
    return (kSecondsFrom1601To1970 * 1000000000ull + static_cast<std::uint64_t>(m_loaded.modifiedNs)) / 100;
}

} // namespace platform::registry
