// Contents stored per second through the content store: a 4 KB page with two
// keywords, each under a new name, into a cache that stays below its limit.
// BM_Put stores records whose temporary file is already written, as delivery
// hands them on; BM_DecodeAndPut also decodes each from its segment packets.

#include "cachedb/boxfolders.h"
#include "cachedb/cacheutil.h"
#include "cachedb/folders.h"
#include "decoder/packetdecoder.h"
#include "decoder/pellcovedb.h"
#include "platform/base/text.h"
#include "platform/kernel/threads.h"
#include "platform/registry/regkey.h"
#include "tools/qvcast/encoder.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kContentBytes = 4096;

// A fresh root folder (registry, cache) for one benchmark run.
class TemporaryRoot {
public:
    // Points VARNICK_ROOT at the new folder and writes CachePath as <root>/cache. That path begins
    // with '/' and is longer than three characters, so GetCacheDirectory accepts it as the receive
    // box folder.
    TemporaryRoot()
    {
        std::string pattern = (fs::temp_directory_path() / "varnick-store-bench-XXXXXX").string();
        if (!mkdtemp(pattern.data()))
            throw std::runtime_error("cannot create a temporary folder");
        m_path = pattern;
        // The variable is overwritten (last argument 1) and is not restored by the destructor.
        setenv("VARNICK_ROOT", m_path.c_str(), 1);
        CRegKey key;
        key.Create(HKEY_LOCAL_MACHINE, cachedb::kPellcoveKey);
        key.SetStringValue(u"CachePath", platform::base::Utf8ToUtf16((m_path / "cache").string()).c_str());
        key.SetDWORDValue(u"MaximumCacheSize", 100000);
    }
    ~TemporaryRoot()
    {
        std::error_code ignored;
        fs::remove_all(m_path, ignored);
    }
    TemporaryRoot(const TemporaryRoot&) = delete;
    TemporaryRoot& operator=(const TemporaryRoot&) = delete;

private:
    fs::path m_path;
};

// Builds a page spec: for example, number 7 gives "/news/page7.html" with 4096 'x' bytes and two
// keywords.
qvcast::ContentUnitSpec Page(std::size_t number)
{
    qvcast::ContentUnitSpec spec;
    spec.name = "/news/page" + std::to_string(number) + ".html";
    spec.mime = "text/html";
    spec.title = "今日のニュース";
    spec.keywords = {"ニュース", "天気"};
    spec.bytes.assign(kContentBytes, 'x');
    return spec;
}

void BM_Put(benchmark::State& state)
{
    TemporaryRoot root;
    // The cache is opened once, and every iteration stores into the same cache. db is declared
    // after root, so it is destroyed before the folder is removed.
    decoder::CPellcoveDB db;
    if (!db.OpenCache()) {
        state.SkipWithError("cannot open the cache");
        return;
    }
    const std::string bytes(kContentBytes, 'x');
    std::size_t number = 0;
    for (auto _ : state) {
        state.PauseTiming();
        decoder::CContent content;
        // fileName uses number before the increment on the next line, so both names share it:
        // number 0 gives "0.tmp" and "/news/page0.html".
        content.fileName = db.folder() + std::to_string(number) + ".tmp";
        content.Name = "/news/page" + std::to_string(number++) + ".html";
        content.GroupPath = "/news";
        content.m_strMime = "text/html";
        content.Channel = 0x1a;
        content.Title = "今日のニュース";
        content.Keywords = {"ニュース", "天気"};
        content.tmCur = content.tmTouched = content.Received = cachedb::OleNow();
        content.Length = kContentBytes;
        // O_EXCL fails if the file already exists; number grows by one each iteration, so every
        // name is new.
        int fd = ::open(content.fileName.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
        cachedb::WriteAll(fd, bytes.data(), bytes.size());
        ::close(fd);
        // Only Put is timed; building the record and writing its temporary file are paused.
        state.ResumeTiming();
        if (!db.Put(content))
            state.SkipWithError("a content was not stored");
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
    db.CloseCache();
}
BENCHMARK(BM_Put)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_DecodeAndPut(benchmark::State& state)
{
    TemporaryRoot root;
    decoder::CPellcoveDB db;
    if (!db.OpenCache()) {
        state.SkipWithError("cannot open the cache");
        return;
    }
    // Receives the content the decoder hands to the deliver callback.
    std::unique_ptr<decoder::CContent> decoded;
    decoder::DecoderEnvironment environment;
    environment.temporaryFolder = [&db] { return db.folder(); };
    environment.deliver = [&decoded](std::unique_ptr<decoder::CContent> content) { decoded = std::move(content); };
    // Loads no plug-ins.
    environment.loadPlugins = [] { return std::vector<decoder::CUnitPlugin>{}; };
    environment.now = [] { return cachedb::OleNow(); };
    environment.tickCount = [] { return GetTickCount(); };
    decoder::CPacketDecoder decoder(environment);
    // The third argument, 0x1a, is the same value BM_Put sets as Channel.
    qvcast::CSegmentEncoder encoder(qvcast::MakeIdentifier(0, 0, 0x1a));
    std::size_t number = 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::vector<decoder::CPacketBlock> packets;
        // Each page is encoded into packets while timing is paused, so only decoding and Put are
        // measured.
        encoder.AddUnit(qvcast::EncodeContentUnit(Page(number++)), {256, true, true, 0}, packets);
        state.ResumeTiming();
        for (decoder::CPacketBlock& packet : packets)
            decoder.PutSegment(packet.packet());
        // If no content was delivered after all packets, decoded is still null and the iteration
        // is reported as an error.
        if (!decoded || !db.Put(*decoded))
            state.SkipWithError("a content was not stored");
        // Reset so the next iteration's check sees only content delivered during that iteration.
        decoded.reset();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
    db.CloseCache();
}
BENCHMARK(BM_DecodeAndPut)->Unit(benchmark::kMicrosecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
