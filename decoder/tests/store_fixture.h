#pragma once
// Support for the content store and manager tests: a client that records the
// events it is told, the receive box pointed at a test folder, and a
// broadcast source that turns content made by the broadcast side into
// decoded records, as the decoder hands them to delivery.

#include "cachedb/boxfolders.h"
#include "cachedb/cacheutil.h"
#include "cachedb/storage.h"
#include "decoder/packetdecoder.h"
#include "decoder/pellcoveevents.h"
#include "platform/ado/tests/cache_fixture.h"
#include "platform/base/text.h"
#include "platform/kernel/threads.h"
#include "platform/registry/regkey.h"
#include "tools/qvcast/encoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace decoder::testing {

// Records every event as a line of text; fails the events named in failOn.
class RecordingSink final : public IPellcoveEventSink {
public:
    std::vector<std::string> events;
    std::string failOn;
    std::function<void()> during;  // runs inside every event

    HRESULT OnReceiveEvent(LONG lPellcove, LONG lIP, LONG lChannel, ULONG ulEvent) override
    {
        return Record("ReceiveEvent", Join(lPellcove, lIP, lChannel, ulEvent));
    }
    HRESULT OnReceiveGlimmet(LONG lPellcove, LONG lIP, LONG lChannel, ULONG ulEvent, ULONG ulGlimmet) override
    {
        return Record("ReceiveGlimmet", Join(lPellcove, lIP, lChannel, ulEvent, ulGlimmet));
    }
    HRESULT OnDeleteEvent(LONG lPellcove, ULONG ulEvent) override
    {
        return Record("DeleteEvent", Join(lPellcove, ulEvent));
    }
    HRESULT OnDeleteGlimmet(LONG lPellcove, ULONG ulGlimmet) override
    {
        return Record("DeleteGlimmet", Join(lPellcove, ulGlimmet));
    }
    HRESULT OnLive(LONG lIP, LONG lChannel, BSTR bstrUrl, BSTR bstrPath) override
    {
        return Record("Live", Join(lIP, lChannel) + " " + platform::base::BstrToUtf8(bstrUrl) + " " +
                                  platform::base::BstrToUtf8(bstrPath));
    }
    HRESULT OnNotice(LONG lEventKind, LONG lParam1, LONG lParam2) override
    {
        return Record("Notice", Join(lEventKind, lParam1, lParam2));
    }

private:
    template <class... Values>
    static std::string Join(Values... values)
    {
        std::string text;
        ((text += (text.empty() ? "" : ",") + std::to_string(values)), ...);
        return text;
    }
    HRESULT Record(const std::string& name, const std::string& arguments)
    {
        events.push_back(name + " " + arguments);
        if (during)
            during();
        return name == failOn ? E_FAIL : S_OK;
    }
};

inline void SetCachePath(const std::filesystem::path& folder)
{
    CRegKey key;
    ASSERT_EQ(key.Create(HKEY_LOCAL_MACHINE, cachedb::kPellcoveKey), ERROR_SUCCESS);
    ASSERT_EQ(key.SetStringValue(u"CachePath", platform::base::Utf8ToUtf16(folder.string()).c_str()), ERROR_SUCCESS);
}

inline std::string ReadAll(const std::filesystem::path& path)
{
    std::ifstream file(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

// The names of the temporary content files directly in a folder, sorted.
inline std::vector<std::string> TemporaryFiles(const std::filesystem::path& folder)
{
    std::vector<std::string> names;
    for (const std::filesystem::directory_entry& entry : std::filesystem::directory_iterator(folder))
        if (entry.path().extension() == ".tmp")
            names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// A query's rows as text (platform::ado::testing::RowsText), or "failed".
inline std::string Rows(cachedb::CStorage& db, const std::string& sql,
                        const std::vector<const char16_t*>& columns = {})
{
    _RecordsetPtr rows = db.Select(sql);
    return rows ? platform::ado::testing::RowsText(rows, columns) : "failed";
}

inline std::vector<BYTE> Bytes(std::string_view text) { return std::vector<BYTE>(text.begin(), text.end()); }

// Content made by the broadcast side, cut into segment packets and decoded
// by a device decoder into records whose files lie in the given folder.
class BroadcastSource {
public:
    explicit BroadcastSource(std::function<std::string()> folder)
    {
        m_environment.temporaryFolder = std::move(folder);
        m_environment.deliver = [this](std::unique_ptr<CContent> content) { m_delivered.push_back(std::move(content)); };
        m_environment.loadPlugins = [] { return std::vector<CUnitPlugin>{}; };
        m_environment.now = [] { return cachedb::OleNow(); };
        m_environment.tickCount = [] { return GetTickCount(); };
    }

    // Every packet of the unit, scrambled, as the packet sink would hand them on.
    static std::vector<CPacketBlock> Packets(const qvcast::ContentUnitSpec& spec, DWORD ip, DWORD channel,
                                             BYTE device = 0)
    {
        qvcast::CSegmentEncoder encoder(qvcast::MakeIdentifier(ip, device, channel));
        std::vector<CPacketBlock> packets;
        encoder.AddUnit(qvcast::EncodeContentUnit(spec), {200, true, false, 0}, packets);
        return packets;
    }

    std::unique_ptr<CContent> Decode(const qvcast::ContentUnitSpec& spec, DWORD ip = 0, DWORD channel = 0x1a)
    {
        for (CPacketBlock& packet : Packets(spec, ip, channel))
            m_decoder.PutSegment(packet.packet());
        if (m_delivered.size() != 1)
            return nullptr;
        std::unique_ptr<CContent> content = std::move(m_delivered.front());
        m_delivered.clear();
        return content;
    }

private:
    DecoderEnvironment m_environment;
    std::vector<std::unique_ptr<CContent>> m_delivered;
    CPacketDecoder m_decoder{m_environment};
};

inline qvcast::ContentUnitSpec Page(const std::string& name, std::string_view bytes = "<html>page</html>",
                                    std::vector<std::string> keywords = {})
{
    qvcast::ContentUnitSpec spec;
    spec.name = name;
    spec.mime = "text/html";
    spec.title = "見出し";
    spec.bytes = Bytes(bytes);
    spec.keywords = std::move(keywords);
    return spec;
}

} // namespace decoder::testing
