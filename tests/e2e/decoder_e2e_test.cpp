// The decoder from end to end, each program in its own process: packet files
// made by qvcast are fed by qvfeed into QVDEC, which COM starts as a local
// server; this test process is a client of QVDEC's cache manager, told of
// every arrival, and reads the cache through it as the cache access library
// does.

#include "e2e_support.h"

#include "decoder/qvpacket.h"
#include "platform/base/root.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <random>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Reads the whole file as bytes; a file that cannot be opened gives an empty string.
std::string ReadAll(const fs::path& path)
{
    std::ifstream file(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

// Renders a recordset value as text. NULL, and any value that cannot be converted to a string,
// both give "null", which is how the expected rows spell empty columns.
std::string Text(const VARIANT& value)
{
    CComVariant text;
    if (value.vt == VT_NULL || FAILED(VariantChangeType(&text, &value, 0, VT_BSTR)))
        return "null";
    return platform::base::BstrToUtf8(text.bstrVal);
}

// Registers QVDEC, activates its cache manager as a local server, subscribes an EventRecorder to
// the manager's events and opens the database. Each test then feeds packet files through qvfeed
// and checks the result through Select and through the files on disk.
class DecoderEndToEnd : public ::testing::Test {
protected:
    fs::path root = platform::testing::TestRoot();
    fs::path work = root / "work";
    // The sample test checks that every file it finds under root lies in this folder, so the
    // folder is expected to resolve inside the test's root.
    fs::path cache = platform::base::CommonAppDataFolder() / "Corvanta" / "Varnick" / "3.0" / "cache";
    CComPtr<IPellcoveAccessMng> manager;
    // Kept as a raw pointer so the tests can read its recorded events; its lifetime follows the
    // COM references taken on it in SetUp.
    CComObject<e2e::EventRecorder>* recorder = nullptr;
    CComPtr<IConnectionPoint> events;
    // The cookie from Advise, which Unadvise needs.
    DWORD cookie = 0;
    // QVDEC's process id. It is set to 0 once the process is known to have ended, so TearDown
    // cannot kill a number the system has since reused.
    int decoderPid = 0;

    void SetUp() override
    {
        // The programs started from here inherit the bounds of their waits.
        setenv("VARNICK_COM_CALL_TIMEOUT_MS", "30000", 1);
        setenv("VARNICK_COM_ACTIVATION_TIMEOUT_MS", "30000", 1);
        // Applies the same 30 s bounds to this process's own COM calls; the environment variables
        // reach only children started later.
        platform::com::SetCallSettings({30000, 30000});
        fs::create_directories(work);
        // QVDEC must register itself and exit with 0 before its classes can be activated below.
        ASSERT_EQ(e2e::Run({e2e::Program("QVDEC"), "-RegServer"}), 0);
        // A single-threaded apartment, so calls and events from other processes arrive through
        // this thread's queue, which ServeUntil pumps.
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);

        // The manager's client starts QVDEC and listens to it.
        ASSERT_EQ(manager.CoCreateInstance(CLSID_PellcoveAccessMng, nullptr, CLSCTX_LOCAL_SERVER), S_OK);
        // ServerOf reads the entry the class's server published. A nonzero pid different from this
        // process's shows the manager runs in a separate QVDEC.
        decoderPid = e2e::ServerOf(CLSID_PellcoveAccessMng);
        ASSERT_NE(decoderPid, 0);
        ASSERT_NE(decoderPid, getpid());
        CComQIPtr<IConnectionPointContainer> container(manager.p);
        ASSERT_TRUE(container);
        ASSERT_EQ(container->FindConnectionPoint(DIID_IPellcoveAccessMngEvents, &events), S_OK);
        ASSERT_EQ(CComObject<e2e::EventRecorder>::CreateInstance(&recorder), S_OK);
        // The recorder is advised through its IPellcoveAccessMngEvents interface; sink holds a
        // reference to it across the Advise call.
        CComPtr<IUnknown> sink(static_cast<IPellcoveAccessMngEvents*>(recorder));
        ASSERT_EQ(events->Advise(sink, &cookie), S_OK);
        // The database is opened before any test feeds packets, and Select relies on it.
        ASSERT_EQ(manager->OpenDatabase(0), S_OK);
    }

    // The connection point and the manager are released before CoUninitialize, so no COM reference
    // outlives the apartment.
    void TearDown() override
    {
        events.Release();
        manager.Release();
        CoUninitialize();
        // QVDEC is not this process's child: nothing of it may outlive the test.
        if (e2e::Lives(decoderPid))
            kill(decoderPid, SIGKILL);
    }

    // Writes the manifest text into work and casts it, returning the path of the .qv file.
    fs::path Cast(const std::string& name, const std::string& manifest, const std::vector<std::string>& options = {})
    {
        const fs::path manifestPath = work / (name + ".manifest");
        std::ofstream(manifestPath) << manifest;
        return CastManifest(name, manifestPath, options);
    }

    // Runs qvcast on a manifest and passes any extra options after the output path. A nonzero exit
    // is recorded as a failure, but the path is returned even then.
    fs::path CastManifest(const std::string& name, const fs::path& manifest, const std::vector<std::string>& options = {})
    {
        const fs::path output = work / (name + ".qv");
        std::vector<std::string> command = {e2e::Program("qvcast"), manifest.string(), "-o", output.string()};
        command.insert(command.end(), options.begin(), options.end());
        EXPECT_EQ(e2e::Run(command), 0);
        return output;
    }

    // qvfeed in its own process; this thread serves the events meanwhile.
    int Feed(const std::vector<fs::path>& files)
    {
        // All the files go to one qvfeed run, in the given order.
        std::vector<std::string> command = {e2e::Program("qvfeed")};
        for (const fs::path& file : files)
            command.push_back(file.string());
        // Run pumps this thread's queue while qvfeed runs, so the events QVDEC sends meanwhile
        // reach the recorder.
        return e2e::Run(command);
    }

    // Rows through the manager, each row its columns joined by "|", in the query's order.
    std::vector<std::string> Select(const std::u16string& sql, std::initializer_list<const char16_t*> columns)
    {
        _Recordset* raw = nullptr;
        LONG lResult = -1;
        CComBSTR query(sql.c_str());
        EXPECT_EQ(manager->Select(query, &raw, &lResult), S_OK);
        // raw is handed over to the smart pointer with Adopt.
        _RecordsetPtr rows = _RecordsetPtr::Adopt(raw);
        std::vector<std::string> lines;
        // A null recordset yields no rows; a failed Select has already been recorded as a failure
        // by the EXPECT above.
        if (!rows)
            return lines;
        // lResult is expected to be 1 whenever a recordset comes back.
        EXPECT_EQ(lResult, 1);
        VARIANT_BOOL atEnd = VARIANT_TRUE;
        // Reads rows until EOF reports true or the EOF query itself fails.
        while (SUCCEEDED(rows->get_EOF(&atEnd)) && atEnd == VARIANT_FALSE) {
            std::string line;
            for (const char16_t* column : columns) {
                CComVariant value;
                CComVariant index(column);
                rows->get_Collect(index, &value);
                // For example, the columns Serial and Name with values 7 and /a.html give the line
                // "7|/a.html".
                line += (line.empty() ? "" : "|") + Text(value);
            }
            lines.push_back(line);
            rows->raw_MoveNext();
        }
        return lines;
    }

    // Pumps events and polls the Main table until it holds at least count rows, for up to 60 s;
    // returns false on timeout.
    bool WaitForContents(std::size_t count)
    {
        return e2e::ServeUntil([&] { return Select(u"select Serial from [Main]", {u"Serial"}).size() >= count; }, 60s);
    }

    // The last release ends QVDEC by itself.
    void ReleaseAndExpectTheDecoderToEnd()
    {
        // Unadvises first so QVDEC keeps no reference to the recorder, then drops both proxies;
        // QVDEC ends when its last object is released.
        events->Unadvise(cookie);
        events.Release();
        manager.Release();
        // EndsWithin keeps pumping this thread's queue while it waits.
        if (e2e::EndsWithin(decoderPid, 30s))
            decoderPid = 0;  // its number may be given to another process now
        else
            ADD_FAILURE() << "QVDEC did not end after the last release";
    }
};

TEST_F(DecoderEndToEnd, TheSampleBroadcastArrivesAndClientsAreToldOfIt)
{
    const fs::path site = platform::testing::SourceFolder() / "samples" / "site";
    // The sample site's own manifest is cast unchanged, and its files are compared byte for byte
    // below.
    const fs::path sample = CastManifest("sample", site / "sample.manifest");
    // Names that would leave the cache folder are refused; the unit after them still arrives.
    const fs::path hostile = Cast("hostile", "channel 0x1a\n"
                                             "unit\ntext escaped\nname /../../escape.html\nmime text/html\n"
                                             "unit\ntext escaped too\nname /news/../../../up.html\nmime text/html\n"
                                             "unit\ntext still fine\nname /later/fine.html\nmime text/html\n");
    // Both files go through one qvfeed run, the sample first.
    ASSERT_EQ(Feed({sample, hostile}), 0);
    // Six rows are expected: the five sample files plus /later/fine.html. The two escaping units
    // add none.
    ASSERT_TRUE(WaitForContents(6));
    // Waits until exactly one Glimmet event and exactly one Live event have arrived.
    ASSERT_TRUE(e2e::ServeUntil([&] { return recorder->CountOf("ReceiveGlimmet") == 1 && recorder->CountOf("Live") == 1; }));

    // Channel 0x1a appears as 26. Group 3 is /later, made by the hostile file's surviving unit; it
    // has type 0 and no event text, category or link.
    EXPECT_EQ(Select(u"select GroupID, GroupName, Channel, Type, Message, Category, Link from [Group] order by GroupID",
                     {u"GroupID", u"GroupName", u"Channel", u"Type", u"Message", u"Category", u"Link"}),
              (std::vector<std::string>{"1|/news|26|1|夕方のニュース|ニュース|/news/index.html",
                                        "2|/sports|26|2|サッカー決勝|スポーツ|/sports/index.html",
                                        "3|/later|26|0|null|null|null"}));
    const std::vector<std::string> contents =
        Select(u"select Name, GroupID, Mime, Length, Anchor, Live from [Main] order by Name",
               {u"Name", u"GroupID", u"Mime", u"Length", u"Anchor", u"Live"});
    // Expected lengths come from the sizes of the site files, so the check follows any change to
    // the sample.
    const auto size = [&](const char* file) { return std::to_string(fs::file_size(site / file)); };
    // /later/fine.html has length 10, the length of "still fine". Live reads -1 only for
    // /news/index.html, the page the Live event names.
    EXPECT_EQ(contents, (std::vector<std::string>{
                            "/later/fine.html|3|text/html|10|null|0",
                            "/news/index.html|1|text/html|" + size("news/index.html") + "|夕方のニュース|-1",
                            "/news/pictures/tokyo.jpg|1|image/jpeg|" + size("news/pictures/tokyo.jpg") + "|東京の夕景|0",
                            "/news/weather.html|1|text/html|" + size("news/weather.html") + "|あすの天気|0",
                            "/sports/goal.jpg|2|application/x-glimmet|" + size("sports/goal.jpg") + "|決勝ゴール|0",
                            "/sports/index.html|2|text/html|" + size("sports/index.html") + "|スポーツ|0"}));
    // The keywords of the Glimmet item, found by joining Keyword to Main on Serial and sorted.
    EXPECT_EQ(Select(u"select Keyword from [Keyword], [Main] where [Keyword].Serial = [Main].Serial and "
                     u"Name = '/sports/goal.jpg' order by Keyword",
                     {u"Keyword"}),
              (std::vector<std::string>{"ゴール", "サッカー"}));

    // What the client was told: both event descriptions, the Glimmet item, the live page.
    const std::vector<std::string> glimmet = Select(u"select Serial from [Main] where Name = '/sports/goal.jpg'", {u"Serial"});
    // There must be exactly one row, so glimmet[0] is that item's Serial, which ReceiveGlimmet
    // must carry as its last value.
    ASSERT_EQ(glimmet.size(), 1u);
    const std::vector<std::string>& told = recorder->events;
    // Lines follow EventRecorder's format: the name, a space, then the values joined by commas.
    // Here that is pellcove 0, IP 0, channel 26 and event 1.
    EXPECT_NE(std::find(told.begin(), told.end(), "ReceiveEvent 0,0,26,1"), told.end());
    EXPECT_NE(std::find(told.begin(), told.end(), "ReceiveEvent 0,0,26,2"), told.end());
    EXPECT_NE(std::find(told.begin(), told.end(), "ReceiveGlimmet 0,0,26,2," + glimmet[0]), told.end());
    // The URL's host carries the channel 1a, and the path points into the cache's 1a folder.
    EXPECT_NE(std::find(told.begin(), told.end(),
                        "Live 0,26 http://pellcove-1a/news/index.html " + (cache / "1a/news/index.html").string()),
              told.end());

    // The files are in the cache folder, byte for byte.
    for (const char* file : {"news/index.html", "news/weather.html", "news/pictures/tokyo.jpg", "sports/index.html",
                             "sports/goal.jpg"})
        EXPECT_EQ(ReadAll(cache / "1a" / file), ReadAll(site / file)) << file;
    // The hostile file's surviving unit holds the text "still fine".
    EXPECT_EQ(ReadAll(cache / "1a/later/fine.html"), "still fine");

    // Nothing is written outside the cache folder but the root's own folders.
    ReleaseAndExpectTheDecoderToEnd();
    std::vector<std::string> cacheFiles;
    // Walks the whole root. The registry, run, log and work folders are skipped with
    // disable_recursion_pending, so nothing inside them is listed.
    for (auto entry = fs::recursive_directory_iterator(root); entry != fs::recursive_directory_iterator(); ++entry) {
        const fs::path relative = fs::relative(entry->path(), root);
        // top is the first component of the path relative to root; for root/work/sample.qv it is
        // "work".
        const std::string top = relative.begin()->string();
        if (entry->is_directory() && (top == "registry" || top == "run" || top == "log" || top == "work")) {
            entry.disable_recursion_pending();
            continue;
        }
        if (entry->is_directory())
            continue;
        const fs::path inCache = fs::relative(entry->path(), cache);
        // A file outside the cache relates to it through a leading "..", which fails here.
        // Returning an empty path also fails.
        ASSERT_FALSE(inCache.empty() || *inCache.begin() == "..") << "outside the cache: " << relative;
        cacheFiles.push_back(inCache.string());
    }
    std::sort(cacheFiles.begin(), cacheFiles.end());
    // Only the six delivered files and the database are expected; escape.html and up.html must not
    // appear anywhere.
    EXPECT_EQ(cacheFiles, (std::vector<std::string>{"1a/later/fine.html", "1a/news/index.html",
                                                    "1a/news/pictures/tokyo.jpg", "1a/news/weather.html",
                                                    "1a/sports/goal.jpg", "1a/sports/index.html", "varnick3.mdb"}));
}

TEST_F(DecoderEndToEnd, InterleavedPacketsOfTwoDevicesDecodeAsTwoStreams)
{
    // Two long units in small scrambled segments, one on each device.
    std::string pageA(3000, 'a');
    std::string pageB(2500, 'b');
    // Marks every 50th byte of page A, so its content is not a plain run of 'a'.
    for (std::size_t i = 0; i < pageA.size(); i += 50)
        pageA[i] = static_cast<char>('0' + i % 10);
    // Segments of 100 bytes, with scrambling and continuity on. Both units use the same name, so
    // only their device and channel keep them apart.
    const auto manifest = [](const std::string& text) {
        return "segment-size 100\nscramble yes\ncontinuity yes\nunit\ntext " + text +
               "\nname /stream/page.html\nmime text/html\n";
    };
    std::optional<std::vector<decoder::CPacketBlock>> a =
        decoder::ReadPacketFile(Cast("a", manifest(pageA), {"--device", "0", "--channel", "0x1a"}));
    std::optional<std::vector<decoder::CPacketBlock>> b =
        decoder::ReadPacketFile(Cast("b", manifest(pageB), {"--device", "1", "--channel", "0x1b"}));
    ASSERT_TRUE(a && b);
    // More than 20 packets each, so the interleaving really alternates between the two streams for
    // many segments.
    ASSERT_GT(a->size(), 20u);
    ASSERT_GT(b->size(), 20u);
    std::vector<decoder::CPacketBlock> interleaved;
    // Alternates a0, b0, a1, b1 and so on; once the shorter list runs out, only the longer one's
    // packets follow.
    for (std::size_t i = 0; i < std::max(a->size(), b->size()); ++i) {
        if (i < a->size())
            interleaved.push_back((*a)[i]);
        if (i < b->size())
            interleaved.push_back((*b)[i]);
    }
    const fs::path mixed = work / "mixed.qv";
    // Written as one file, so a single qvfeed run sees the two streams mixed.
    ASSERT_TRUE(decoder::WritePacketFile(mixed, interleaved));

    ASSERT_EQ(Feed({mixed}), 0);
    ASSERT_TRUE(WaitForContents(2));
    // 0x1a and 0x1b show as channels 26 and 27, with lengths 3000 and 2500.
    EXPECT_EQ(Select(u"select Channel, Name, Length from [Main] order by Channel", {u"Channel", u"Name", u"Length"}),
              (std::vector<std::string>{"26|/stream/page.html|3000", "27|/stream/page.html|2500"}));
    // Each page must match byte for byte in its own channel's folder.
    EXPECT_EQ(ReadAll(cache / "1a/stream/page.html"), pageA);
    EXPECT_EQ(ReadAll(cache / "1b/stream/page.html"), pageB);
    ReleaseAndExpectTheDecoderToEnd();
}

TEST_F(DecoderEndToEnd, RandomBytesInPacketsNeverStopTheDecoderFromTakingLaterUnits)
{
    // A fixed seed, so every run builds the same noise.
    std::mt19937 random(20240611);
    std::vector<decoder::CPacketBlock> packets;
    // 600 packets, each with 0 to 399 random bytes.
    for (int i = 0; i < 600; ++i) {
        std::vector<BYTE> data(random() % 400);
        for (BYTE& byte : data)
            byte = static_cast<BYTE>(random());
        // Mostly segment-like starts, on a few devices and channels.
        if (data.size() > 2 && i % 3 == 0)
            data[1] = static_cast<BYTE>(data[1] | 0x80);
        decoder::tagQVPACKET header{};
        // The identifier is random() % 3 shifted left by 24, ORed with random() % 4; for example,
        // 2 and 3 give 0x2000003.
        header.ullIdentifier = (ULONGLONG{random() % 3} << 24) | (random() % 4);
        // Every 50th packet (i = 0, 50, 100, …) gets a random type; all the others are typed QV00.
        header.dwType = i % 50 == 0 ? static_cast<DWORD>(random()) : decoder::kPacketTypeQV00;
        packets.emplace_back(header, data);
    }
    const fs::path noise = work / "noise.qv";
    ASSERT_TRUE(decoder::WritePacketFile(noise, packets));
    const fs::path good = Cast("good", "channel 0x1a\nunit\ntext after the noise\nname /good/page.html\nmime text/html\n"
                                       "keyword 良い\n");

    // The noise goes first and the good unit after it, in the same qvfeed run.
    ASSERT_EQ(Feed({noise, good}), 0);
    ASSERT_TRUE(e2e::ServeUntil([&] {
        return !Select(u"select Serial from [Main] where Name = '/good/page.html'", {u"Serial"}).empty();
    }));
    EXPECT_EQ(ReadAll(cache / "1a/good/page.html"), "after the noise");
    // The process serving CLSID_PellcoveRec must still be the manager's process from SetUp.
    EXPECT_EQ(e2e::ServerOf(CLSID_PellcoveRec), decoderPid);  // the same QVDEC all along
    ReleaseAndExpectTheDecoderToEnd();
}

} // namespace
