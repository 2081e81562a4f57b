#include "decoder/pellcovedb.h"

#include "cachedb/boxfolders.h"
#include "cachedb/cacheutil.h"
#include "cachedb/debuglog.h"
#include "cachedb/folders.h"
#include "cachedb/recordvalues.h"
#include "platform/base/debug.h"
#include "platform/base/text.h"
#include "platform/registry/names.h"
#include "platform/registry/profile.h"
#include "platform/registry/regkey.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <set>
#include <unistd.h>

namespace decoder {

namespace fs = std::filesystem;
using namespace cachedb;

namespace {

constexpr const char* kSource = "PellcoveDB";
constexpr std::size_t kEventDescriptionBytes = 4096;
constexpr std::size_t kEventFieldBytes = 127;

bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b)
{
    // Lengths must match. Only A to Z fold, so "Text/HTML" equals "text/html" while every other
    // byte compares exactly.
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        return lower(x) == lower(y);
    });
}

// At most limit bytes of a CP932 text, never half a double-byte character.
std::string_view CutCp932(std::string_view text, std::size_t limit)
{
    std::size_t end = 0;
    while (end < text.size()) {
        // A lead byte that is the very last byte counts as one byte. E.g. with limit 3 and a
        // double-byte character at bytes 2 and 3, only the first two bytes are returned.
        std::size_t width =
            platform::registry::IsCp932LeadByte(static_cast<unsigned char>(text[end])) && end + 1 < text.size() ? 2 : 1;
        if (end + width > limit)
            break;
        end += width;
    }
    return text.substr(0, end);
}

std::string_view WithoutLeadingBlanks(std::string_view text)
{
    std::size_t first = text.find_first_not_of(' ');
    // Only spaces are stripped; an all-space or empty text gives an empty view.
    return first == std::string_view::npos ? std::string_view() : text.substr(first);
}

std::vector<std::string_view> SplitFields(std::string_view text)
{
    std::vector<std::string_view> fields;
    // Always yields at least one field, and empty fields are kept: "a,,b" gives "a", "", "b", and
    // "" gives one empty field. The views point into text, which must outlive them.
    for (;;) {
        std::size_t comma = text.find(',');
        fields.push_back(text.substr(0, comma));
        if (comma == std::string_view::npos)
            return fields;
        text.remove_prefix(comma + 1);
    }
}

// Up to 4096 bytes of a file as a NUL-terminated text; nothing when the file
// cannot be opened or read.
std::optional<std::string> ReadDescriptionText(const std::string& path)
{
    // O_NOFOLLOW makes the open fail when the last path part is a symbolic link.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return std::nullopt;
    std::string text(kEventDescriptionBytes, '\0');
    std::size_t got = 0;
    // Reads until end of file or 4096 bytes, retrying calls cut short by a signal. Any other read
    // error is logged and gives nothing.
    while (got < text.size()) {
        ssize_t n = ::read(fd, text.data() + got, text.size() - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            ::close(fd);
            cachedb::LogError("ファイル読み出し失敗" + path, kSource, __LINE__);
            return std::nullopt;
        }
        if (n == 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    text.resize(got);
    // Everything from the first NUL on is dropped; with no NUL, find gives npos and the size
    // stays.
    text.resize(std::min(text.size(), text.find('\0')));
    return text;
}

CComBSTR Bstr(const std::string& utf8) { return CComBSTR::FromUtf8(utf8); }

} // namespace

CPellcoveDB::CPellcoveDB(IPellcoveEventSink* events) : m_events(events) {}

void CPellcoveDB::SetFilesInDelivery(std::function<std::vector<std::string>()> filesInDelivery)
{
    m_filesInDelivery = std::move(filesInDelivery);
}

// ---- Hooks ----

bool CPellcoveDB::OnDeleteEvent(LONG lGroupID)
{
    if (m_events)
        m_events->OnDeleteEvent(kReceiveBox, static_cast<ULONG>(lGroupID));
    return true;
}

bool CPellcoveDB::OnDeleteGlimmet(LONG, LONG lSerial)
{
    if (m_events)
        m_events->OnDeleteGlimmet(kReceiveBox, static_cast<ULONG>(lSerial));
    return true;
}

bool CPellcoveDB::OnReceiveEvent(DWORD dwIP, DWORD dwChannel, LONG lGroupID)
{
    if (m_events)
        m_events->OnReceiveEvent(kReceiveBox, static_cast<LONG>(dwIP), static_cast<LONG>(dwChannel),
                                 static_cast<ULONG>(lGroupID));
    return true;
}

bool CPellcoveDB::OnReceiveGlimmet(DWORD dwIP, DWORD dwChannel, LONG lGroupID, LONG lSerial)
{
    if (m_events)
        m_events->OnReceiveGlimmet(kReceiveBox, static_cast<LONG>(dwIP), static_cast<LONG>(dwChannel),
                                   static_cast<ULONG>(lGroupID), static_cast<ULONG>(lSerial));
    return true;
}

bool CPellcoveDB::ReadVersionUpFlag()
{
    DWORD value = 0;
    CRegKey key;
    // True only when the key opens, the value reads and it is nonzero; any failure clears the
    // flag.
    m_bVersionUp = key.Open(HKEY_LOCAL_MACHINE, kPellcoveKey, KEY_READ) == ERROR_SUCCESS &&
                   key.QueryDWORDValue(u"VersionUp", value) == ERROR_SUCCESS && value != 0;
    // Reading the flag also sweeps stale temporary files, so OpenCache does both.
    DeleteTempFiles();
    return m_bVersionUp;
}

bool CPellcoveDB::OnLive(DWORD dwIP, DWORD dwChannel, const std::string& url, const std::string& path)
{
    if (m_events)
        m_events->OnLive(static_cast<LONG>(dwIP), static_cast<LONG>(dwChannel), Bstr(url), Bstr(path));
    return true;
}

// ---- Opening and closing the receive box ----

bool CPellcoveDB::OpenCache()
{
    if (IsOpen())
        return true;
    std::string folder;
    // Returns false before anything else happens when the folder cannot be found or created, or
    // the database cannot open.
    if (FAILED(GetCacheDirectory(kReceiveBox, folder)) || !CreateDirectoryChain(folder, false) || !OpenDB(folder))
        return false;
    ReadVersionUpFlag();
    CheckCacheCapacity(true);

    _RecordsetPtr sizeRow = Select("select * from [CacheSize] ;\n");
    const LONG storedBytes = HasCurrentRow(sizeRow) ? LongField(sizeRow, u"Length") : 0;
    // Stored bytes become whole units by integer division, e.g. 10000 bytes with 4096-byte blocks
    // is 2 units.
    m_usedUnits = storedBytes / static_cast<LONG>(m_blockSize);
    if (storedBytes == INT_MAX)
        RecountUsedSize();  // the cache outgrew the column: count its contents
    // With no units counted, CompressCache is called with the limit before the count is written
    // back.
    if (m_usedUnits < 1)
        CompressCache(m_limitUnits, true, false);

    if (BeginTrans()) {
        // The column holds a LONG, so the byte count saturates at INT_MAX; this is why a stored
        // INT_MAX causes a recount above. E.g. 3 units of 4096 bytes store 12288.
        const std::int64_t bytes = std::min<std::int64_t>(m_usedUnits * m_blockSize, INT_MAX);
        // Deleting and then inserting leaves a single row. A failed step or a failed commit rolls
        // back and keeps the old row.
        if (Execute("delete from [CacheSize];") &&
            Execute("insert into [CacheSize] (Length) values (" + std::to_string(bytes) + ");")) {
            if (!Commit())
                Rollback();
        } else {
            Rollback();
        }
    }
    CRegKey status;
    // capacity is the used units times the kilobytes per unit, clamped to the DWORD range: 2 units
    // of 4 KB write 8.
    if (status.Create(HKEY_CURRENT_USER, kPellcoveStatusKey) == ERROR_SUCCESS)
        status.SetDWORDValue(u"capacity", static_cast<DWORD>(std::clamp<double>(
                                              static_cast<double>(m_usedUnits) * m_unitKilobytes, 0, UINT_MAX)));
    return true;
}

bool CPellcoveDB::CloseCache()
{
    // Only an open cache is saved and expired; the status flush and the database close run either
    // way.
    if (IsOpen()) {
        if (m_usedUnits > 0) {
            SaveUsedSize();
        } else {
            CompressCache(m_limitUnits, true, false);
        }
        CopyrightExpire();
        DeleteTempFiles();
    }
    WriteStatus(true);
    return CloseDatabase();
}

// ---- Storing ----

void CPellcoveDB::DeleteTemporaryFile(const CContent& content)
{
    // A file that is already gone is not an error, and an empty name is skipped.
    if (!content.fileName.empty() && ::unlink(content.fileName.c_str()) != 0 && errno != ENOENT)
        LogError("DeleteFile失敗 in CPellcoveDB::Put\n", kSource, __LINE__);
}

bool CPellcoveDB::Put(CContent& content)
{
    if (!IsOpen())
        return false;
    const bool eventDescription = EqualsIgnoringAsciiCase(content.m_strMime, kMimeEventDescription);
    const bool glimmet = EqualsIgnoringAsciiCase(content.m_strMime, kMimeGlimmet);
    // Names come from broadcasts; one that would leave the cache folder is never stored.
    if (!IsSafeRelativeName(content.Name) || !IsSafeRelativeName(content.GroupPath)) {
        LogError("DB更新に失敗しました。 Name=" + content.Name, kSource, __LINE__);
        DeleteTemporaryFile(content);
        return false;
    }

    // CompressCache runs before every store, outside the transaction.
    CompressCache(m_limitUnits, false, false);
    LONG serial = 0;
    // If BeginTrans fails, nothing is stored. Event descriptions become group rows; other content
    // becomes a main row.
    bool stored = BeginTrans() && (eventDescription ? ReadEventDescription(content) : PutNormal(content, serial));
    if (stored) {
        // Units are counted before Commit and taken back if it fails, so the count covers only
        // committed rows.
        m_usedUnits += UnitsOf(content.Length);
        if (!Commit()) {
            SubtractUsedUnits(UnitsOf(content.Length));
            stored = false;
        }
    }
    // Any failure rolls back and also deletes the temporary file.
    if (!stored) {
        LogError("DB更新に失敗しました。", kSource, __LINE__);
        Rollback();
        DeleteTemporaryFile(content);
        return false;
    }
    RunVersionUp(content);

    // An event description's file is only read: it is deleted rather than moved, and no status
    // write follows.
    if (eventDescription) {
        OnReceiveEvent(content.IP, content.Channel, content.GroupID);
        DeleteTemporaryFile(content);
        return true;
    }
    MoveIntoCache(content);
    // serial is the one PutNormal stored, which is reused when a same-named row was replaced.
    if (glimmet)
        OnReceiveGlimmet(content.IP, content.Channel, content.GroupID, serial);
    if (content.Live)
        AnnounceLive(content, glimmet);
    WriteStatus(false);
    return true;
}

void CPellcoveDB::MoveIntoCache(const CContent& content)
{
    // An empty target is logged and the temporary file is deleted. A failed first move is retried
    // once after unlinking whatever holds the target.
    const std::string target = GetGroupPath(content.Name, content.IP, content.Channel);
    if (!target.empty()) {
        CreateDirectoryChain(target, true);
        if (MoveFileTo(content.fileName, target))
            return;
        ::unlink(target.c_str());
        if (MoveFileTo(content.fileName, target))
            return;
    }
    LogError("MoveFile失敗 file=" + content.fileName + "\n", kSource, __LINE__);
    DeleteTemporaryFile(content);
}

void CPellcoveDB::AnnounceLive(const CContent& content, bool glimmet)
{
    std::string relative = content.Name;
    // For a glimmet, the title, when present, replaces the name in both the path and the URL.
    if (glimmet) {
        LogError("_tcsicmp(pContent->m_strMime, MIME_GLIMMET) で一致！！\n ", kSource, __LINE__);
        LogError("グリメットにライブ通知が設定されています ch=" + std::to_string(content.Channel) +
                     " glimmet = " + content.Name,
                 kSource, __LINE__);
        OutputDebugStringW(u"\n\nグリメットにライブ通知が設定されています\n\n");
        if (!content.Title.empty())
            relative = content.Title;
    }
    const std::string path = GetGroupPath(relative, content.IP, content.Channel);
    if (path.empty()) {
        LogError("ライブ通知の名前が不正です name=" + relative, kSource, __LINE__);
        return;
    }
    // E.g. relative "a/b.html" gives the prefix, the channel's folder text, then "/a/b.html". A
    // leading slash in relative is not doubled.
    const std::string url = std::string(LiveUrlPrefix) +
                            FormatChannelText(content.IP, content.Channel, ChannelTextMode::Folder) +
                            (relative.starts_with('/') ? "" : "/") + relative;
    OnLive(content.IP, content.Channel, url, path);
}

void CPellcoveDB::WriteStatus(bool force)
{
    // A forced call only flushes a write left pending; with nothing pending it returns.
    if (force && !m_bStatusPending)
        return;
    if (!force) {
        SYSTEMTIME now{};
        GetLocalTime(&now);
        char lasttime[64];
        std::snprintf(lasttime, sizeof lasttime, "%04d年%02d月%02d日 %02d:%02d:%02d", now.wYear, now.wMonth,
                      now.wDay, now.wHour, now.wMinute, now.wSecond);
        m_strLastTime = lasttime;
        m_bStatusPending = true;
        // The time text changes in one-second steps, so Puts within the same second write the
        // registry once. The newer capacity stays pending until the next second or a forced call.
        if (m_strLastTime == m_strWrittenLastTime)
            return;
    }
    CRegKey status;
    if (status.Create(HKEY_CURRENT_USER, kPellcoveStatusKey) != ERROR_SUCCESS)
        return;
    status.SetStringValue(u"lasttime", platform::base::Utf8ToUtf16(m_strLastTime).c_str());
    status.SetDWORDValue(u"capacity", static_cast<DWORD>(std::clamp<double>(
                                          static_cast<double>(m_usedUnits) * m_unitKilobytes, 0, UINT_MAX)));
    m_strWrittenLastTime = m_strLastTime;
    m_bStatusPending = false;
}

bool CPellcoveDB::PutNormal(CContent& content, LONG& lSerial)
{
    // Both names are required; either failure makes Put roll back.
    if (content.Name.empty()) {
        LogError("ERROR: CPellcoveDB::PutNormal Content has no name\n", kSource, __LINE__);
        return false;
    }
    if (content.GroupPath.empty()) {
        LogError("ERROR: CPellcoveDB::PutNormal Content has no group name\n", kSource, __LINE__);
        return false;
    }
    LONG groupID = 0;
    if (!FindGroupID(content.GroupPath, content.IP, content.Channel, groupID))
        return false;
    // FindGroupID reports a missing group as 0. A new content group is then inserted, and its ID
    // is taken from the record.
    if (groupID == 0) {
        GroupRecord group;
        group.GroupName = content.GroupPath;
        group.IP = content.IP;
        group.Channel = content.Channel;
        group.Type = kGroupTypeContent;
        group.Received = content.Received;  // the column is required, and capacity control orders by it
        if (!InsertGroup(group))
            return false;
        groupID = group.GroupID;
    }
    content.GroupID = groupID;

    // A row with the same name (cut to the column width), IP and channel is replaced.
    _RecordsetPtr duplicate =
        Select("select * from [Main] where Name = ? and IP = " + std::to_string(content.IP) +
                   " and Channel = " + std::to_string(content.Channel) + " ;",
               {CComVariant(CComBSTR::FromUtf8(CutToCharacters(content.Name, kNameColumn)))});
    if (!duplicate)
        return false;
    LONG serial = 0;
    // Replacing takes back the old row's units, unlinks its file and deletes the row, but keeps
    // its serial.
    if (HasCurrentRow(duplicate)) {
        const MainRecord previous = GetMainRecord(duplicate);
        SubtractUsedUnits(UnitsOf(previous.Length));
        const std::string stored = GetGroupPath(previous.Name, previous.IP, previous.Channel);
        if (!stored.empty())
            ::unlink(stored.c_str());
        if (!DeleteMain(previous.Serial))
            return false;
        serial = previous.Serial;
    } else if ((serial = NewSerial()) == 0) {
        return false;
    }

    MainRecord main;
    main.GroupID = groupID;
    main.Serial = serial;
    main.IP = content.IP;
    main.Channel = content.Channel;
    main.Name = content.Name;
    main.Live = content.Live != 0;
    main.Mime = CutToCharacters(content.m_strMime, kMimeColumn);
    main.Anchor = content.Title;
    main.Length = content.Length;
    main.Expired = content.tmExpired;
    main.Touched = content.tmTouched;
    main.Cue = content.tmCur;
    if (!InsertMain(main))
        return false;
    // One failed keyword fails the whole store, which Put then rolls back.
    for (const std::string& keyword : content.Keywords)
        if (!InsertKeyword(serial, keyword))
            return false;
    lSerial = serial;
    return true;
}

bool CPellcoveDB::ReadEventDescription(CContent& content)
{
    const std::optional<std::string> text = ReadDescriptionText(content.fileName);
    if (!text)
        return false;
    // The fields are type, message, category and an optional link, separated by commas.
    // SplitFields yields at least one field, so fields[0] always exists.
    const std::vector<std::string_view> fields = SplitFields(*text);
    auto field = [&fields](std::size_t index) {
        if (index >= fields.size())
            return std::string();
        // Each field is cut to 127 bytes on a character boundary, stripped of leading spaces and
        // converted to UTF-8; a missing field is empty.
        return platform::base::Cp932ToUtf8(WithoutLeadingBlanks(CutCp932(fields[index], kEventFieldBytes)));
    };

    GroupRecord group;
    group.GroupName = content.GroupPath;
    group.IP = content.IP;
    group.Channel = content.Channel;
    const long type = std::strtol(std::string(fields[0]).c_str(), nullptr, 10);
    // Only 1 and 2 are kept: "2" gives 2, while "3" or "x" gives 1.
    group.Type = type == 1 || type == 2 ? static_cast<LONG>(type) : 1;
    group.Message = field(1);
    group.Category = field(2);
    // With three fields or fewer, the content's title is the link.
    group.Link = fields.size() > 3 ? field(3) : content.Title;
    group.Received = content.Received;
    group.Touched = content.tmTouched > 0 ? content.tmTouched : OleNow();

    LONG groupID = 0;
    if (!FindGroupID(group.GroupName, group.IP, group.Channel, groupID))
        return false;
    // A known group is updated with the new text rather than duplicated.
    if (groupID == 0) {
        if (!InsertGroup(group))
            return false;
    } else {
        group.GroupID = groupID;
        if (!UpdateGroup(group))
            return false;
    }
    content.GroupID = group.GroupID;
    // With an expiry or keywords, the description also gets a main row through PutNormal.
    if (content.tmExpired != 0 || !content.Keywords.empty()) {
        LONG serial = 0;
        return PutNormal(content, serial);
    }
    return true;
}

void CPellcoveDB::RunVersionUp(const CContent& content)
{
    if (!m_bVersionUp || content.Name.find(kVersionUpMarker) == std::string::npos)
        return;
    const std::size_t slash = content.Name.find('/');
    // The version is the part of the name after its first slash, or the whole name when there is
    // no slash.
    const std::string version = slash == std::string::npos ? content.Name : content.Name.substr(slash + 1);
    char16_t installed[MAX_PATH] = {};
    GetProfileStringW(u"vup", u"vup", u"", installed, MAX_PATH);
    if (platform::base::Utf16ToUtf8(installed) == version)
        return;
    // A program received over the air is never started; whoever installs
    // versions finds the file here.
    LogError("バージョンアップファイルを受信しました（起動はしません） version=" + version +
                 " file=" + GetGroupPath(content.Name, content.IP, content.Channel),
             kSource, __LINE__);
}

void CPellcoveDB::DeleteTempFiles()
{
    if (folder().empty())
        return;
    // Paths are normalized on both sides, so spellings such as "a//b.tmp" and "a/b.tmp" match.
    std::set<std::string> keep;
    if (m_filesInDelivery)
        for (const std::string& name : m_filesInDelivery())
            keep.insert(fs::path(name).lexically_normal().string());
    std::error_code error;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder(), error)) {
        std::error_code statusError;
        // symlink_status keeps symbolic links out. Only regular ".tmp" files are removed, and
        // errors are swallowed through the error codes.
        if (!fs::is_regular_file(entry.symlink_status(statusError)) || entry.path().extension() != ".tmp")
            continue;
        if (!keep.contains(entry.path().lexically_normal().string()))
            fs::remove(entry.path(), statusError);
    }
}

// ---- Expiry ----

bool CPellcoveDB::CopyrightExpire()
{
    if (!IsOpen())
        return false;
    try {
        // Selects rows whose Expired lies strictly between 0 and now; 0 means no expiry.
        _RecordsetPtr expired = Select(" select * from [MAIN] where Expired < " +
                                       FormatDate(OleNow(), DateTextMode::JetLiteral) + " and  Expired > " +
                                       FormatDate(0, DateTextMode::JetLiteral) + ";");
        if (!expired)
            return false;
        if (HasCurrentRow(expired)) {
            // DeleteContentFile gets the recordset and a counter built with the block size. The
            // counter's total is taken from the used units before any row is deleted.
            SizeCounter removed{0, m_blockSize};
            DeleteContentFile(expired, removed);
            SubtractUsedUnits(static_cast<std::int64_t>(removed.total));
            // The recordset is rewound for a second pass that deletes each row in its own
            // transaction; a row that fails is skipped, not retried.
            expired->MoveFirst();
            for (; !expired->GetEndOfFile(); expired->MoveNext()) {
                const MainRecord main = GetMainRecord(expired);
                if (!BeginTrans())
                    continue;
                if (!DeleteMain(main.Serial) || !Commit()) {
                    Rollback();
                    continue;
                }
                if (EqualsIgnoringAsciiCase(main.Mime, kMimeGlimmet))
                    OnDeleteGlimmet(main.GroupID, main.Serial);
            }
        }
        // The count and the status are saved even when nothing expired.
        SaveUsedSize();
        WriteStatus(true);
        return true;
    } catch (const _com_error& error) {
        LogDatabaseError(error, "CPellcoveDB::CopyrightExpire", kSource, __LINE__);
        Rollback();
        return false;
    }
}

} // namespace decoder
