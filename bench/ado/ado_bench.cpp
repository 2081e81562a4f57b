// The cache database as the decoder fills it and a client reads it: 10,000
// Main rows with two keywords each stored in one transaction, then read back
// through a recordset, field by field. Rates are in Main rows a second.

#include "platform/ado/tests/cache_fixture.h"
#include "platform/base/text.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace {

using namespace platform::ado;
using namespace platform::ado::testing;

// Each store pass writes this many Main rows and two Keyword rows for each, so 30,000 inserts.
// Both rate counters multiply the iteration count by this value, so their rates are in Main rows.
constexpr LONG MainRows = 10000;

// Owns a unique folder under the system temporary directory. mkdtemp replaces the trailing six X's
// in place and fails if no unique name can be made, so the constructor throws rather than leaving
// an empty path. Copying is deleted so that only one object ever removes the folder.
class TemporaryFolder {
public:
    TemporaryFolder()
    {
        // mkdtemp writes the generated name into its argument, so the pattern must live in a
        // mutable buffer, here the string's own storage.
        std::string pattern = (std::filesystem::temp_directory_path() / "varnick-ado-bench-XXXXXX").string();
        if (!mkdtemp(pattern.data()))
            throw std::runtime_error("cannot create a temporary folder");
        m_path = pattern;
    }
    ~TemporaryFolder()
    {
        std::error_code ignored;
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::filesystem::remove_all(m_path, ignored);
    }
    TemporaryFolder(const TemporaryFolder&) = delete;
    TemporaryFolder& operator=(const TemporaryFolder&) = delete;

    const std::filesystem::path& path() const { return m_path; }

private:
    std::filesystem::path m_path;
};

// Touched is set to this value, Expired to one day later (Cue + 1), and each row's Cue to serial /
// 86400 days later, which is one second per serial.
const DATE Cue = 37716.25;

// Stores the rows with bound parameters, as the system's own statements do.
void StoreBound(_Connection* connection)
{
    const char16_t* insertMain =
        u"insert into [Main] (GroupID, Serial, IP, Channel, Name, Live, Mime, Anchor, Length, Expired, Touched, "
        u"Cue) values (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
    const char16_t* insertKeyword = u"insert into [Keyword] (Serial, Keyword) values (?, ?)";
    // A single transaction wraps all 30,000 inserts, so the commit at the end makes every row
    // visible at once.
    connection->BeginTrans();
    for (LONG serial = 1; serial <= MainRows; ++serial) {
        // For example, serial 42 gives "/news/page42.html".
        const std::u16string name = u"/news/page" + platform::base::Utf8ToUtf16(std::to_string(serial)) + u".html";
        // GroupID is serial / 10 + 1, so serials 1–9 get group 1, 10–19 get group 2, and so on.
        // The Cue argument for serial 90 is Cue + 90/86400, which is 90 seconds after Touched.
        connection->Execute(insertMain, {CComVariant(serial / 10 + 1), CComVariant(serial), CComVariant(0.0), CComVariant(65548.0),
                                         CComVariant(CComBSTR(name)), CComVariant(false), CComVariant(u"text/html"), CComVariant(u"見出しの文字列"),
                                         CComVariant(4096), CComVariant(Cue + 1, VT_DATE), CComVariant(Cue, VT_DATE),
                                         CComVariant(Cue + serial / 86400.0, VT_DATE)});
        connection->Execute(insertKeyword, {CComVariant(serial), CComVariant(u"news")});
        connection->Execute(insertKeyword, {CComVariant(serial), CComVariant(u"sports")});
    }
    connection->CommitTrans();
}

// Stores the rows with the literal SQL texts the cache code builds.
void StoreLiteral(_Connection* connection)
{
    connection->BeginTrans();
    // Both statements must fit in 512 bytes; snprintf truncates anything longer.
    char sql[512];
    for (LONG serial = 1; serial <= MainRows; ++serial) {
        // Minutes and seconds of Cue come from the serial: serial 125 gives 125 / 60 % 60 = 2 and
        // 125 % 60 = 5, so the value is '2003/04/05 06:02:05'.
        std::snprintf(sql, sizeof sql,
                      "insert into [Main] ( GroupID, Serial, IP, Channel, Name, Live, Mime, Anchor, Length, Expired, "
                      "Touched, Cue) \n values('%d', %d, 0, 65548, '/news/page%d.html', '0', 'text/html', "
                      "'見出しの文字列', '4096', '2003/04/06 06:00:00', '2003/04/05 06:00:00', "
                      "'2003/04/05 06:%02d:%02d');",
                      serial / 10 + 1, serial, serial, serial / 60 % 60, serial % 60);
        // Each statement is built in UTF-8, including the Japanese anchor text, and converted to
        // UTF-16 before it is executed.
        connection->Execute(platform::base::Utf8ToUtf16(sql).c_str());
        for (const char* keyword : {"news", "sports"}) {
            std::snprintf(sql, sizeof sql, "insert into [Keyword] (Serial, Keyword) values  (%d, '%s' )", serial,
                          keyword);
            connection->Execute(platform::base::Utf8ToUtf16(sql).c_str());
        }
    }
    connection->CommitTrans();
}

// The store function is a template argument, so both stores run under the same timing loop and
// report as two separately named benchmarks.
template <void (*Store)(_Connection*)>
void BM_StoreMainRowsWithTwoKeywords(benchmark::State& state)
{
    for (auto _ : state) {
        // Creating the folder and database is paused, so the timed part begins when Store is
        // called.
        state.PauseTiming();
        TemporaryFolder folder;
        _ConnectionPtr connection = OpenConnection(CreateCacheDatabase(folder.path()));
        state.ResumeTiming();
        Store(connection);
    }
    // kIsRate divides the count by elapsed time, which turns total Main rows into Main rows per
    // second.
    state.counters["main_rows_per_second"] =
        benchmark::Counter(static_cast<double>(state.iterations() * MainRows), benchmark::Counter::kIsRate);
}
BENCHMARK_TEMPLATE(BM_StoreMainRowsWithTwoKeywords, StoreBound)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_TEMPLATE(BM_StoreMainRowsWithTwoKeywords, StoreLiteral)->Unit(benchmark::kMillisecond)->UseRealTime();

// The database is filled once with StoreBound before timing starts; each iteration then reruns the
// same select over the same 10,000 rows.
void BM_ReadMainRowsThroughARecordset(benchmark::State& state)
{
    TemporaryFolder folder;
    _ConnectionPtr connection = OpenConnection(CreateCacheDatabase(folder.path()));
    StoreBound(connection);
    const char16_t* const fields[] = {u"GroupID", u"Serial", u"IP",     u"Channel", u"Name",    u"Live",
                                      u"Mime",    u"Anchor", u"Length", u"Expired", u"Touched", u"Cue"};
    for (auto _ : state) {
        _RecordsetPtr rows = connection->Execute(u"select * from [Main] order by Serial;");
        LONG read = 0;
        // Every field of every row is fetched, and DoNotOptimize keeps the compiler from dropping
        // a fetch whose result is unused.
        while (!rows->GetEndOfFile()) {
            for (const char16_t* field : fields)
                benchmark::DoNotOptimize(rows->GetCollect(field));
            rows->MoveNext();
            ++read;
        }
        // A short read marks the run as an error instead of reporting a rate for rows that never
        // came back.
        if (read != MainRows)
            state.SkipWithError("not every row came back");
    }
    state.counters["main_rows_per_second"] =
        benchmark::Counter(static_cast<double>(state.iterations() * MainRows), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ReadMainRowsThroughARecordset)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
