#pragma once
// CStorage: the cache database, shared by the decoder and the cache access
// library. It makes and opens "varnick3.mdb" in a box folder, allocates group
// and content identifiers, inserts, updates and deletes the rows of the
// tables Group, Main, CacheSize and Keyword, deletes content files, keeps the
// used size of the cache within its limit, and calls overridable hooks after
// arrivals and deletions.
//
// Texts are UTF-8; paths are POSIX paths. Texts that came from broadcasts or
// clients (names, titles, keywords, event texts) are bound to the statements
// as parameters and never become SQL; numbers and dates are written into the
// statement texts. Names are joined to the cache folder only through
// GetGroupPath, which refuses any name that would leave it.
//
// One object is used from one thread. Database errors are logged (source
// "DBStrage") and reported as false; they never escape the class.

#include "cachedb/folders.h"
#include "platform/ado/ado.h"

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

namespace cachedb {

inline constexpr const char* kDatabaseFileName = "varnick3.mdb";

// Group Type values.
inline constexpr LONG kGroupTypeContent = 0;   // made for an ordinary content
inline constexpr LONG kGroupTypeSnapshot = 3;  // GroupName names the picture file

// The defined sizes of the text columns, in characters.
inline constexpr std::size_t kGroupNameColumn = 200;
inline constexpr std::size_t kGroupTextColumn = 128;  // Message, Category, Link
inline constexpr std::size_t kNameColumn = 255;       // Name, Anchor
inline constexpr std::size_t kMimeColumn = 32;
inline constexpr std::size_t kKeywordColumn = 128;

struct GroupRecord {
    LONG GroupID = 0;
    std::string GroupName;
    DWORD IP = 0;
    DWORD Channel = 0;
    LONG Type = 0;
    bool Lock = false;
    bool AutoLock = false;
    std::string Message;
    std::string Category;
    std::string Link;
    DATE Received = 0;
    DATE Touched = 0;
    LONG SnapCount = 0;
    bool DeleteOnExport = false;
    DATE Export = 0;
};

struct MainRecord {
    LONG GroupID = 0;
    LONG Serial = 0;
    DWORD IP = 0;
    DWORD Channel = 0;
    std::string Name;
    bool Live = false;
    std::string Mime;
    std::string Anchor;
    DATE Cue = 0;
    DATE Touched = 0;
    DATE Expired = 0;
    std::int64_t Length = 0;
};

// The first characters of a UTF-8 text, as a column of that size keeps it.
std::string CutToCharacters(std::string_view text, std::size_t characters);

// The limit the disk leaves for the cache, in MB: the free space above a
// reserve of 5 % of the disk (at most 2048 MB), plus what the cache already
// holds; only what it holds when the reserve is not free.
std::int64_t FreeSpaceForCache(std::int64_t freeMB, std::int64_t totalMB, std::int64_t cacheFolderMB);

class CStorage {
public:
    CStorage();
    // Closes nothing: an open connection goes with its reference.
    virtual ~CStorage();
    CStorage(const CStorage&) = delete;
    CStorage& operator=(const CStorage&) = delete;

    // Called by OpenDB before it connects.
    virtual bool InitializeCheck() { return true; }
    // Hooks after deletions and arrivals; the cache access library keeps these.
    virtual bool OnDeleteEvent(LONG lGroupID);
    virtual bool OnDeleteGlimmet(LONG lGroupID, LONG lSerial);
    virtual bool OnReceiveEvent(DWORD dwIP, DWORD dwChannel, LONG lGroupID);
    virtual bool OnReceiveGlimmet(DWORD dwIP, DWORD dwChannel, LONG lGroupID, LONG lSerial);

    // Opens "varnick3.mdb" in the folder (an absolute path), making it with
    // its four tables when it does not exist. Fails when already open.
    bool OpenDB(std::string_view folder);
    // Forgets the folder and closes the connection; false when none was open.
    bool CloseDatabase();
    // Makes a new database file with the tables Group, CacheSize, Main and
    // Keyword; a file left half made is removed again.
    bool CreateDb(const std::string& path);

    bool IsOpen() const { return m_bOpen; }
    // The open folder with a trailing "/"; empty while closed.
    const std::string& folder() const { return m_strFolder; }
    const std::string& databasePath() const { return m_strDatabasePath; }

    // Runs a query (UTF-8 SQL for the system's own statements, UTF-16 for a
    // client's); null on failure. Parameters bind the "?" placeholders in order.
    _RecordsetPtr Select(std::string_view sql);
    _RecordsetPtr Select(std::string_view sql, std::initializer_list<CComVariant> parameters);
    _RecordsetPtr Select(std::u16string_view sql);
    bool Execute(std::string_view sql);
    bool Execute(std::string_view sql, std::span<const CComVariant> parameters);
    bool Execute(std::u16string_view sql);
    bool Execute(std::u16string_view sql, std::span<const CComVariant> parameters);

    bool BeginTrans();
    bool Commit();
    void Rollback();

    // A new identifier, or 0 when none can be given.
    LONG NewGroupID();
    LONG NewSerial();

    // Allocates the GroupID (or Serial) first when it is 0.
    bool InsertGroup(GroupRecord& group);
    bool UpdateGroup(const GroupRecord& group);
    bool InsertMain(MainRecord& main);
    bool InsertKeyword(LONG lSerial, std::string_view keyword);
    // lGroupID 0 when there is no such group; false when the query failed.
    bool FindGroupID(std::string_view groupName, DWORD dwIP, DWORD dwChannel, LONG& lGroupID);
    // The current row of a Group or Main recordset.
    static GroupRecord GetGroupData(_Recordset* recordset);
    static MainRecord GetMainRecord(_Recordset* recordset);
    // folder + channel folder text + name; empty while closed and for a name
    // that would leave the cache folder.
    std::string GetGroupPath(std::string_view relativeName, DWORD dwIP, DWORD dwChannel) const;
    // Deletes the file of every Main row of the recordset, counting the sizes
    // of the files deleted; false when one could not be deleted.
    bool DeleteContentFile(_Recordset* recordset, SizeCounter& removed);
    bool DeleteMain(LONG lSerial);
    // Deletes a group's rows, and with deleteFiles its own files (the files
    // of its Main rows, or the picture of a snapshot group) and then the
    // folders they leave empty; files of other groups, nested ones included,
    // stay. Sizes of the removed files go to the counter when one is given.
    bool DeleteGroup(LONG lGroupID, bool deleteFiles, SizeCounter* removed);

    // ---- Capacity ----
    // Reads the cache unit and the size limit (HKLM Pellcove
    // "MaximumCacheSize", 300 MB when 0 or absent), cut to what the disk
    // leaves unless skipFreeSpaceCheck. The limit in MB, or -1.
    LONG CheckCacheCapacity(bool skipFreeSpaceCheck);
    // FreeSpaceForCache for the folder's disk, in MB.
    std::int64_t GetFreeSpace(const std::string& folder);
    // Writes the used size in bytes into the CacheSize row.
    bool UpdateCacheSize(std::int64_t units);
    // UpdateCacheSize of the used size in a transaction of its own.
    bool SaveUsedSize();
    // Sums the lengths of all contents in units and stores that as the used size.
    bool RecountUsedSize();
    // Removes the oldest unlocked groups until the used size is back below
    // 95 % of the limit; false when a deletion failed (the cache then stays
    // over its limit until the next call).
    bool CompressCache(std::int64_t limitUnits, bool recount, bool countFiles);

    // Bytes as whole cache units, rounded up.
    std::int64_t UnitsOf(std::int64_t bytes) const;
    std::int64_t usedUnits() const { return m_usedUnits; }
    std::int64_t limitUnits() const { return m_limitUnits; }
    DWORD blockSize() const { return m_blockSize; }
    double unitKilobytes() const { return m_unitKilobytes; }

protected:
    // Takes units off the used size, never below 0.
    void SubtractUsedUnits(std::int64_t units);

    std::int64_t m_usedUnits = 0;   // cache units in use
    double m_unitKilobytes = 4.0;   // one unit in KB
    DWORD m_blockSize = 4096;       // one unit in bytes: the disk's cluster size
    std::int64_t m_limitUnits = 0;  // the size limit in units; 0 until read
    std::string m_strFolder;
    std::string m_strDatabasePath;
    _ConnectionPtr m_pConnection;
    bool m_bOpen = false;

private:
    LONG NewIdentifier(const char* table, const char* column, const char* exhaustedMessage);
    bool Run(std::u16string_view sql, std::span<const CComVariant> parameters, const char* context,
             _RecordsetPtr* result);
};

} // namespace cachedb
