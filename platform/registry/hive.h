#pragma once
// One hive file and the tree it holds, kept up to date with the file that
// other processes change.

#include "platform/registry/hive_format.h"
#include "platform/registry/locked_file.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace platform::registry {

class Hive {
public:
    explicit Hive(std::filesystem::path file);

    const std::filesystem::path& file() const { return m_file; }

    // Reloads the file when it is not the version last read. ERROR_BADDB
    // while the file in place cannot be parsed.
    LONG Refresh();
    // The tree, valid after Refresh or Modify answered ERROR_SUCCESS.
    Key& root() { return *m_root; }

    // ERROR_SUCCESS when the hive may be changed (see CheckMayWrite).
    LONG CheckWritable() const { return CheckMayWrite(m_file); }

    // Takes the file lock, brings the tree up to the file in place, lets
    // `change` edit it and, when it reports a change, writes the hive.
    using Change = std::function<LONG(Key& root, bool& changed)>;
    LONG Modify(const Change& change);

    // Syncs the file in place to disk.
    LONG Flush();

    // When the file was last changed, as a FILETIME count (100 ns since 1601).
    std::uint64_t LastWriteFileTime() const;

private:
    LONG Load(UniqueFd fd, const FileIdentity& identity, std::string_view contents);

    std::filesystem::path m_file;
    std::unique_ptr<Key> m_root;
    FileIdentity m_loaded;   // the version m_root reflects
    UniqueFd m_pinned;       // open on that version
    bool m_current = false;  // m_loaded is meaningful
    std::string m_damage;    // why m_loaded could not be parsed
};

} // namespace platform::registry
