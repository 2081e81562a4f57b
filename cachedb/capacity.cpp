// The size limit of the cache and the bookkeeping of the space it uses.

#include "cachedb/boxfolders.h"
#include "cachedb/debuglog.h"
#include "cachedb/recordvalues.h"
#include "cachedb/storage.h"
#include "platform/registry/regkey.h"

#include <algorithm>
#include <climits>
#include <optional>
#include <sys/statvfs.h>
#include <vector>

namespace cachedb {

namespace {

// The source name that this file passes to LogError in place of a file name.
constexpr const char* kSource = "DBStrage";
// The limit used when the registry value is missing, is zero, or the key was only just created.
constexpr std::int64_t kDefaultLimitMB = 300;
// The most free disk space, in MB, that FreeSpaceForCache ever grants the cache.
constexpr std::int64_t kMostFreeSpaceMB = 2048;
constexpr std::int64_t kBytesPerMB = 1024 * 1024;

struct DiskSpace {
    std::uint64_t clusterBytes = 0;
    std::uint64_t freeBytes = 0;
    std::uint64_t totalBytes = 0;
};

// Empty when the folder is empty or statvfs fails. The fragment size is preferred, with the block
// size used when it is zero, and free space counts only the blocks available to unprivileged
// users.
std::optional<DiskSpace> DiskSpaceOf(const std::string& folder)
{
    struct statvfs info {};
    if (folder.empty() || ::statvfs(folder.c_str(), &info) != 0)
        return std::nullopt;
    DiskSpace space;
    space.clusterBytes = info.f_frsize ? info.f_frsize : info.f_bsize;
    space.freeBytes = static_cast<std::uint64_t>(info.f_bavail) * space.clusterBytes;
    space.totalBytes = static_cast<std::uint64_t>(info.f_blocks) * space.clusterBytes;
    return space;
}

} // namespace

// Keeps 5% of the disk in reserve. Example with a 100000 MB disk, so 5000 MB reserved: 4000 MB
// free returns cacheFolderMB alone; 6000 MB free gives 1000 + cacheFolderMB; 10000 MB free returns
// 2048, whatever the cache holds.
std::int64_t FreeSpaceForCache(std::int64_t freeMB, std::int64_t totalMB, std::int64_t cacheFolderMB)
{
    const std::int64_t reserveMB = totalMB / 20;
    if (reserveMB > freeMB)
        return cacheFolderMB;
    const std::int64_t availableMB = freeMB - reserveMB;
    if (availableMB >= kMostFreeSpaceMB)
        return kMostFreeSpaceMB;
    return availableMB + cacheFolderMB;
}

// Rounds up to whole blocks, so with 4096-byte blocks 5000 bytes count as 2 units; zero or
// negative lengths count as 0. m_blockSize must be nonzero, which CheckCacheCapacity ensures.
std::int64_t CStorage::UnitsOf(std::int64_t bytes) const
{
    if (bytes <= 0)
        return 0;
    return (bytes + m_blockSize - 1) / m_blockSize;
}

// Floors at zero, so removing more than was counted never leaves a negative total.
void CStorage::SubtractUsedUnits(std::int64_t units) { m_usedUnits = std::max<std::int64_t>(0, m_usedUnits - units); }

// Sets the block size and the unit limit, then returns the limit in MB: -1 when the key cannot be
// opened or created, and possibly zero or negative (logged) when free space is short.
LONG CStorage::CheckCacheCapacity(bool skipFreeSpaceCheck)
{
    std::string folder;
    if (FAILED(GetCacheDirectory(kReceiveBox, folder)))
        folder = m_strFolder;
    const std::optional<DiskSpace> disk = DiskSpaceOf(folder);
    // Cluster sizes outside 512 bytes to 1 MiB fall back to 4 KB. m_unitKilobytes must always
    // match m_blockSize, because the unit limit below is divided by it.
    if (disk && disk->clusterBytes >= 512 && disk->clusterBytes <= (1u << 20)) {
        m_blockSize = static_cast<DWORD>(disk->clusterBytes);
        m_unitKilobytes = disk->clusterBytes / 1024.0;
    } else {
        m_blockSize = 4096;
        m_unitKilobytes = 4.0;
    }

    CRegKey key;
    DWORD disposition = 0;
    if (key.Create(HKEY_LOCAL_MACHINE, kPellcoveKey, nullptr, REG_OPTION_NON_VOLATILE, KEY_READ | KEY_WRITE, nullptr,
                   &disposition) != ERROR_SUCCESS) {
        LogError("HKLM\\Software\\CORVANTA\\Varnick\\3.0\\Pellcove レジストリキーの作成に失敗", kSource, __LINE__);
        return -1;
    }
    std::int64_t limitMB = 0;
    DWORD maximum = 0;
    // A key that has only just been created holds no value yet, so the default is used.
    if (disposition != REG_CREATED_NEW_KEY && key.QueryDWORDValue(u"MaximumCacheSize", maximum) == ERROR_SUCCESS)
        limitMB = maximum;
    if (limitMB == 0)
        limitMB = kDefaultLimitMB;
    if (!skipFreeSpaceCheck)
        limitMB = std::min(limitMB, GetFreeSpace(folder));
    if (limitMB <= 0)
        LogError("キャッシュ容量が十分に確保できません dir=" + folder, kSource, __LINE__);
    // MB to units: 300 MB with 4 KB units gives 300 * 1024 / 4 = 76800 units.
    m_limitUnits = static_cast<std::int64_t>(static_cast<double>(limitMB) * 1024.0 / m_unitKilobytes);
    return static_cast<LONG>(std::clamp<std::int64_t>(limitMB, LONG_MIN, LONG_MAX));
}

// When statvfs fails, free and total space are both 0, so FreeSpaceForCache returns only what the
// cache folder already uses.
std::int64_t CStorage::GetFreeSpace(const std::string& folder)
{
    const DiskSpace disk = DiskSpaceOf(folder).value_or(DiskSpace{});
    // With m_blockSize as its unit, the counter sums whole blocks, each file rounded up; the MB
    // figure below then rounds down.
    SizeCounter cache{0, m_blockSize};
    FolderSize(folder, cache);
    const std::int64_t cacheMB = static_cast<std::int64_t>(cache.total * m_blockSize / kBytesPerMB);
    return FreeSpaceForCache(static_cast<std::int64_t>(disk.freeBytes / kBytesPerMB),
                             static_cast<std::int64_t>(disk.totalBytes / kBytesPerMB), cacheMB);
}

bool CStorage::UpdateCacheSize(std::int64_t units)
{
    // The column holds 32 bits; a larger cache is stored as the most it
    // takes, which makes the next opening count the contents again.
    const std::int64_t bytes = std::clamp<std::int64_t>(units * m_blockSize, 0, INT_MAX);
    return Execute("update [CacheSize]  Set Length = " + std::to_string(bytes) + ";");
}

// The size row is written inside its own transaction, which is rolled back when either the update
// or the commit fails.
bool CStorage::SaveUsedSize()
{
    if (!BeginTrans())
        return false;
    if (UpdateCacheSize(m_usedUnits) && Commit())
        return true;
    Rollback();
    return false;
}

// Sums the rounded-up block count of each length in [MAIN] and stores it in both m_usedUnits and
// the size row; m_usedUnits changes only when the whole scan succeeds.
bool CStorage::RecountUsedSize()
{
    _RecordsetPtr lengths = Select("select length from [MAIN];");
    if (!lengths)
        return false;
    std::int64_t units = 0;
    try {
        for (; HasCurrentRow(lengths); lengths->MoveNext())
            units += UnitsOf(LongField(lengths, u"length"));
    } catch (const _com_error& error) {
        LogDatabaseError(error, "CStorage::CompressCache", kSource, __LINE__);
        Rollback();
        return false;
    }
    m_usedUnits = units;
    return UpdateCacheSize(units);
}

// Counts the cache, either from the database or from the files when countFiles is set, keeping the
// larger count, and returns true at once when the cache fits within the limit. Otherwise it picks
// the oldest unlocked groups until they cover the excess and deletes them in one transaction.
bool CStorage::CompressCache(std::int64_t limitUnits, bool recount, bool countFiles)
{
    std::int64_t fileUnits = 0;
    if (countFiles) {
        SizeCounter files{0, m_blockSize};
        FolderSize(m_strFolder, files);
        fileUnits = static_cast<std::int64_t>(files.total);
    }
    if (recount && !RecountUsedSize())
        return false;
    m_usedUnits = std::max(m_usedUnits, fileUnits);
    if (m_usedUnits - limitUnits <= 0)
        return true;

    // The goal is 95% of the limit: 1100 units used against a 1000-unit limit gives a target of
    // 1100 - 950 = 150 units.
    const auto target = static_cast<std::int64_t>(static_cast<double>(m_usedUnits) - 0.95 * static_cast<double>(limitUnits));
    std::vector<LONG> oldest;
    try {
        _RecordsetPtr groups = Select(" select * from [GROUP] where Lock = false order by Received;");
        if (!groups)
            return false;
        std::int64_t gathered = 0;
        // A group is added before the target is tested again, so whenever the cache is over the
        // limit at least one group is chosen while any remain.
        for (; gathered < target && HasCurrentRow(groups); groups->MoveNext()) {
            const LONG id = LongField(groups, u"GroupID");
            _RecordsetPtr contents = Select("select * from [MAIN] where GroupID = " + std::to_string(id) + ";");
            for (; HasCurrentRow(contents); contents->MoveNext())
                gathered += UnitsOf(LongField(contents, u"Length"));
            oldest.push_back(id);
        }
        // Groups are chosen before the transaction starts, so the deletions and the new size are
        // committed together or rolled back together.
        if (!BeginTrans())
            return false;
        for (LONG id : oldest) {
            SizeCounter removed{0, m_blockSize};
            if (!DeleteGroup(id, true, &removed)) {
                Rollback();
                return false;
            }
            // Subtracts what DeleteGroup reports as removed, not the estimate gathered above.
            SubtractUsedUnits(static_cast<std::int64_t>(removed.total));
        }
        if (!UpdateCacheSize(m_usedUnits) || !Commit()) {
            Rollback();
            return false;
        }
        return true;
    } catch (const _com_error& error) {
        LogDatabaseError(error, "CStorage::CompressCache", kSource, __LINE__);
        Rollback();
        return false;
    }
}

} // namespace cachedb
