#pragma once
// CPellcoveDB: the decoder's cache database. It stores each content record
// that falls due: an event description ("application/x-varnick") becomes or
// updates its Group row; any other content becomes a Main row with its
// keywords, its file moved from the temporary name into its group's folder.
// Arrivals and deletions are told to the manager's clients. It also opens and
// closes the receive box with its capacity bookkeeping, expires contents, and
// removes temporary files left over.

#include "cachedb/storage.h"
#include "decoder/content.h"
#include "decoder/pellcoveevents.h"

#include <functional>
#include <string>
#include <vector>

namespace decoder {

inline constexpr const char* kMimeEventDescription = "application/x-varnick";
inline constexpr const char* kMimeGlimmet = "application/x-glimmet";

// Live contents are announced under this prefix, followed directly by the
// channel's folder text and the content's name.
inline constexpr const char* LiveUrlPrefix = "http://pellcove-";

// Received contents whose Name holds this are version-up files.
inline constexpr const char* kVersionUpMarker = "corvanta5620";

class CPellcoveDB : public cachedb::CStorage {
public:
    // events: where arrivals and deletions are told (the manager's clients);
    // null tells nobody.
    explicit CPellcoveDB(IPellcoveEventSink* events = nullptr);

    // The hooks fire the matching event for the receive box.
    bool OnDeleteEvent(LONG lGroupID) override;
    bool OnDeleteGlimmet(LONG lGroupID, LONG lSerial) override;
    bool OnReceiveEvent(DWORD dwIP, DWORD dwChannel, LONG lGroupID) override;
    bool OnReceiveGlimmet(DWORD dwIP, DWORD dwChannel, LONG lGroupID, LONG lSerial) override;
    // Reads HKLM Pellcove "VersionUp" and removes leftover temporary files.
    virtual bool ReadVersionUpFlag();
    virtual bool OnLive(DWORD dwIP, DWORD dwChannel, const std::string& url, const std::string& path);

    // Opens the receive box (a no-op when open): the size limit without the
    // free-space cut, the used size from CacheSize (recounted when it is not
    // known) and the per-user "capacity".
    bool OpenCache();
    // Saves the used size, expires contents, removes leftover temporary
    // files and closes the database.
    bool CloseCache();

    // Stores a content that fell due. Its temporary file is moved into the
    // cache or deleted, except when the move and the deletion both fail.
    bool Put(CContent& content);
    bool PutNormal(CContent& content, LONG& lSerial);
    bool ReadEventDescription(CContent& content);
    // A version-up file is never started: its arrival and place are logged.
    void RunVersionUp(const CContent& content);
    // Removes the "*.tmp" files directly in the cache folder, except those of
    // records still waiting in delivery.
    void DeleteTempFiles();
    // Deletes the contents whose expiry time has passed.
    bool CopyrightExpire();

    // The temporary files of records still in delivery.
    void SetFilesInDelivery(std::function<std::vector<std::string>()> filesInDelivery);
    bool versionUp() const { return m_bVersionUp; }

private:
    void DeleteTemporaryFile(const CContent& content);
    void MoveIntoCache(const CContent& content);
    void AnnounceLive(const CContent& content, bool glimmet);
    // The per-user status ("lasttime", "capacity") is written with the first
    // content of each second; later ones in that second only mark it
    // pending, and it is written when the next second's content comes, at
    // the hourly expiry and when the cache closes. Each registry write is a
    // durable file replacement, too costly for every content.
    void WriteStatus(bool force);

    IPellcoveEventSink* m_events;
    bool m_bVersionUp = false;
    std::function<std::vector<std::string>()> m_filesInDelivery;
    std::string m_strLastTime;         // "lasttime" of the latest stored content
    std::string m_strWrittenLastTime;  // as last written
    bool m_bStatusPending = false;
};

} // namespace decoder
