// qvfeed: the media source of the decoder for tests and sample broadcasts.
// It creates the decoder's packet sink by its class (COM starts QVDEC when it
// is not running), connects it, sends every packet of the files in order,
// keeps the connection a while longer when asked, disconnects and releases
// it. With --show it is also a client of the decoder's cache manager: it
// prints the events the manager tells and, before it disconnects, what the
// cache holds.

#include "cachedb/cacheutil.h"
#include "decoder/qvpacket.h"
#include "pellcove.h"
#include "platform/base/text.h"
#include "platform/com/atlcom.h"
#include "platform/com/connpoint.h"
#include "platform/kernel/kernel.h"

#include <cstdio>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr const char* kUsage = R"(usage: qvfeed [--hold SECONDS] [--show] FILE...

Acts as the decoder's media source: creates its packet sink
(Varnick.PellcoveRec; COM starts QVDEC when it is not running), connects it,
sends every packet of the packet files in order, keeps the connection
SECONDS longer, disconnects and releases it.

Options:
      --hold SECONDS   keep the connection this long after the last packet
                       (default 0), so contents due later still arrive
      --show           also be a client of the decoder's cache manager
                       (Varnick.PellcoveAccessMng): print the events it tells
                       while feeding and, before disconnecting, the groups and
                       contents the cache holds
  -h, --help           show this text
)";

// Formats an HRESULT as "0x" and eight uppercase hex digits; a value of 5 gives "0x00000005". The
// 16-byte buffer holds those ten characters and the terminator.
std::string Hex(HRESULT hr)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(hr));
    return text;
}

// Adds a short phrase for the handful of codes listed; any other code is shown as its hex value
// alone.
std::string Explain(HRESULT hr)
{
    std::string meaning;
    if (hr == REGDB_E_CLASSNOTREG)
        meaning = "the class is not registered (run QVDEC -RegServer)";
    else if (hr == CO_E_SERVER_EXEC_FAILURE)
        meaning = "QVDEC could not be started or did not register its classes in time";
    else if (hr == RPC_E_DISCONNECTED || hr == RPC_S_SERVER_UNAVAILABLE)
        meaning = "the decoder has gone or stopped answering";
    else if (hr == E_POINTER)
        meaning = "a missing pointer";
    else if (hr == E_FAIL)
        meaning = "the call failed";
    return Hex(hr) + (meaning.empty() ? "" : " (" + meaning + ")");
}

// Prints the failure to stderr and returns 1, so callers can write return Fail(...) and hand that
// on as the exit code.
int Fail(const std::string& what, HRESULT hr)
{
    std::cerr << "qvfeed: " << what << ": " << Explain(hr) << "\n";
    return 1;
}

// NULL, EMPTY or an unconvertible VARIANT gives an empty string. Other types are converted to BSTR
// first, so a numeric column of 42 prints "42".
std::string Text(const VARIANT& value)
{
    CComVariant text;
    if (value.vt == VT_NULL || value.vt == VT_EMPTY || FAILED(VariantChangeType(&text, &value, 0, VT_BSTR)))
        return {};
    return platform::base::BstrToUtf8(text.bstrVal);
}

// Converts through a double and truncates toward zero (3.9 gives 3). NULL, EMPTY or a failed
// conversion gives 0, which ShowCache reads as "not live" and as group or serial 0.
long long Number(const VARIANT& value)
{
    CComVariant number;
    if (value.vt == VT_NULL || value.vt == VT_EMPTY || FAILED(VariantChangeType(&number, &value, 0, VT_R8)))
        return 0;
    return static_cast<long long>(number.dblVal);
}

// Narrows both values to DWORD and leaves the text to the cache library's display formatting.
std::string Channel(long long ip, long long channel)
{
    return cachedb::FormatChannelText(static_cast<DWORD>(ip), static_cast<DWORD>(channel),
                                      cachedb::ChannelTextMode::Display);
}

// Prints what the cache manager tells its clients.
class CEventPrinter : public CComObjectRootEx<CComSingleThreadModel>,
                      public IDispEventImpl<IPellcoveAccessMngEvents> {
public:
    using InterfaceMap = platform::com::InterfaceMap<IPellcoveAccessMngEvents,
                                                     platform::com::InterfaceEntry<IDispatch, IPellcoveAccessMngEvents>>;

    // Each handler formats one line from its arguments and returns S_OK through Print. The box
    // number printed is lPellcove as received.
    HRESULT OnReceiveEvent(LONG lPellcove, LONG lIP, LONG lChannel, ULONG ulEvent) override
    {
        return Print("event described: group " + std::to_string(ulEvent) + " on channel " + Channel(lIP, lChannel) +
                     " (box " + std::to_string(lPellcove) + ")");
    }
    HRESULT OnReceiveGlimmet(LONG lPellcove, LONG lIP, LONG lChannel, ULONG ulEvent, ULONG ulGlimmet) override
    {
        return Print("Glimmet item: serial " + std::to_string(ulGlimmet) + " in group " + std::to_string(ulEvent) +
                     " on channel " + Channel(lIP, lChannel) + " (box " + std::to_string(lPellcove) + ")");
    }
    HRESULT OnDeleteEvent(LONG lPellcove, ULONG ulEvent) override
    {
        return Print("group deleted: " + std::to_string(ulEvent) + " (box " + std::to_string(lPellcove) + ")");
    }
    HRESULT OnDeleteGlimmet(LONG lPellcove, ULONG ulGlimmet) override
    {
        return Print("Glimmet item deleted: serial " + std::to_string(ulGlimmet) + " (box " +
                     std::to_string(lPellcove) + ")");
    }
    HRESULT OnLive(LONG lIP, LONG lChannel, BSTR bstrUrl, BSTR bstrPath) override
    {
        return Print("live on channel " + Channel(lIP, lChannel) + ": " + platform::base::BstrToUtf8(bstrUrl) +
                     "\n             file " + platform::base::BstrToUtf8(bstrPath));
    }
    HRESULT OnNotice(LONG lEventKind, LONG lParam1, LONG lParam2) override
    {
        return Print("notice " + std::to_string(lEventKind) + " (" + std::to_string(lParam1) + ", " +
                     std::to_string(lParam2) + ")");
    }

private:
    // std::endl flushes, so each event shows at once even when stdout is a pipe.
    static HRESULT Print(const std::string& line)
    {
        std::cout << "  [event] " << line << std::endl;
        return S_OK;
    }
};

// Serves this thread's queue (the events of the manager) for a while.
void ServeFor(DWORD milliseconds)
{
    // The deadline is fixed once; each pass waits only for the time that is left.
    const ULONGLONG deadline = GetTickCount64() + milliseconds;
    for (;;) {
        MSG msg{};
        // Dispatches everything already queued before checking the deadline, so even a wait of 0
        // ms delivers the events queued so far.
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE))
            DispatchMessageW(&msg);
        const ULONGLONG now = GetTickCount64();
        if (now >= deadline)
            return;
        // Waits on no handles and wakes for any new input message or when the remaining time runs
        // out, then loops to dispatch it.
        MsgWaitForMultipleObjects(0, nullptr, FALSE, static_cast<DWORD>(deadline - now), QS_ALLINPUT);
    }
}

// Runs a query through the manager; no rows gives an empty recordset pointer.
HRESULT SelectRows(IPellcoveAccessMng* manager, const char16_t* sql, _RecordsetPtr& rows)
{
    // The recordset is adopted whatever hr is, so a null raw pointer leaves rows empty and
    // ForEachRow then does nothing. lResult is not used.
    CComBSTR text(sql);
    _Recordset* raw = nullptr;
    LONG lResult = 0;
    HRESULT hr = manager->Select(text, &raw, &lResult);
    rows = _RecordsetPtr::Adopt(raw);
    return hr;
}

template <class EachRow>
void ForEachRow(_RecordsetPtr& rows, EachRow each)
{
    // Stops at EOF, when the EOF query itself fails, or when MoveNext fails.
    if (!rows)
        return;
    VARIANT_BOOL atEnd = VARIANT_TRUE;
    while (SUCCEEDED(rows->get_EOF(&atEnd)) && atEnd == VARIANT_FALSE) {
        each(*rows);
        if (FAILED(rows->raw_MoveNext()))
            break;
    }
}

// The result of get_Collect is ignored. An unknown column leaves value EMPTY, which Text turns
// into "" and Number into 0.
CComVariant Field(_Recordset& rows, const char16_t* name)
{
    CComVariant value;
    CComVariant index(name);
    rows.get_Collect(index, &value);
    return value;
}

// The groups and contents of the receive box, as a client of the manager reads them.
int ShowCache(IPellcoveAccessMng* manager)
{
    // Opens the database, runs the three queries, and closes the database before any row is read.
    // Every path after a successful open closes it again.
    HRESULT hr = manager->OpenDatabase(0);
    if (FAILED(hr))
        return Fail("OpenDatabase", hr);
    _RecordsetPtr groups;
    _RecordsetPtr contents;
    _RecordsetPtr keywords;
    // The || chain stops at the first failing query, and hr keeps that query's error for the
    // message.
    if (FAILED(hr = SelectRows(manager,
                               u"select GroupID, GroupName, IP, Channel, Type, Message, Category, Link "
                               u"from [Group] order by GroupID;",
                               groups)) ||
        FAILED(hr = SelectRows(manager,
                               u"select Serial, GroupID, Name, Mime, Length, Anchor, Live from [Main] "
                               u"order by GroupID, Serial;",
                               contents)) ||
        FAILED(hr = SelectRows(manager, u"select Serial, Keyword from [Keyword] order by Serial;", keywords))) {
        manager->CloseDatabase();
        return Fail("Select", hr);
    }
    manager->CloseDatabase();

    // Keywords are read first so each content line can list them, and contents before groups so
    // each group line can be followed by its contents.
    std::map<long long, std::vector<std::string>> keywordsOf;
    ForEachRow(keywords, [&](_Recordset& row) {
        keywordsOf[Number(Field(row, u"Serial"))].push_back(Text(Field(row, u"Keyword")));
    });
    std::map<long long, std::vector<std::string>> contentsOf;
    std::size_t contentCount = 0;
    ForEachRow(contents, [&](_Recordset& row) {
        const long long serial = Number(Field(row, u"Serial"));
        std::ostringstream line;
        line << "      #" << serial << "  " << Text(Field(row, u"Name")) << "  " << Text(Field(row, u"Mime")) << "  "
             << Number(Field(row, u"Length")) << " bytes";
        if (std::string title = Text(Field(row, u"Anchor")); !title.empty())
            line << "  \"" << title << "\"";
        if (Number(Field(row, u"Live")) != 0)
            line << "  live";
        // A serial with keywords "a" and "b" gets the suffix "  keywords: a, b", because the first
        // keyword takes a space and later ones take ", ".
        if (auto found = keywordsOf.find(serial); found != keywordsOf.end()) {
            line << "  keywords:";
            for (std::size_t i = 0; i < found->second.size(); ++i)
                line << (i ? ", " : " ") << found->second[i];
        }
        // Lines are bucketed by GroupID. A content whose group has no row in [Group] is counted in
        // contentCount but printed under no group.
        contentsOf[Number(Field(row, u"GroupID"))].push_back(line.str());
        ++contentCount;
    });

    std::vector<std::string> groupLines;
    std::size_t groupCount = 0;
    ForEachRow(groups, [&](_Recordset& row) {
        ++groupCount;
        const long long id = Number(Field(row, u"GroupID"));
        std::ostringstream line;
        line << "  group " << id << "  " << Text(Field(row, u"GroupName")) << "  channel "
             << Channel(Number(Field(row, u"IP")), Number(Field(row, u"Channel")));
        const long long type = Number(Field(row, u"Type"));
        // Only types 1 and 2 get the Message, Category and Link columns, and empty values are left
        // out.
        if (type == 1 || type == 2) {
            line << "  event (type " << type << ")";
            for (const char16_t* column : {u"Message", u"Category", u"Link"})
                if (std::string value = Text(Field(row, column)); !value.empty())
                    line << "  " << platform::base::Utf16ToUtf8(column) << ": " << value;
        }
        groupLines.push_back(line.str());
        for (const std::string& content : contentsOf[id])
            groupLines.push_back(content);
    });
    std::cout << "The cache holds " << groupCount << " groups and " << contentCount << " contents:\n";
    for (const std::string& line : groupLines)
        std::cout << line << "\n";
    return 0;
}

struct Options {
    DWORD holdSeconds = 0;
    bool show = false;
    std::vector<std::string> files;
};

// Returns the options, or nullopt with exitCode set: 0 after help, 2 for a usage error. Help is
// answered at once, even if later arguments are wrong.
std::optional<Options> ParseArguments(int argc, char** argv, int& exitCode)
{
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument == "-h" || argument == "--help") {
            std::cout << kUsage;
            exitCode = 0;
            return std::nullopt;
        }
        if (argument == "--hold") {
            std::optional<unsigned long> seconds;
            // --hold takes the next argument. "10s" is rejected because only two of its three
            // characters parse. "-5" parses to a wrapped value far above 86400 and is rejected
            // too. The 86400 cap keeps holdSeconds * 1000 within a DWORD.
            if (i + 1 < argc) {
                try {
                    std::size_t used = 0;
                    const std::string value = argv[++i];
                    unsigned long parsed = std::stoul(value, &used);
                    if (used == value.size() && parsed <= 86400)
                        seconds = parsed;
                } catch (const std::exception&) {
                }
            }
            if (!seconds) {
                std::cerr << "qvfeed: --hold needs a number of seconds from 0 to 86400\n";
                exitCode = 2;
                return std::nullopt;
            }
            options.holdSeconds = static_cast<DWORD>(*seconds);
        } else if (argument == "--show") {
            options.show = true;
        } else if (!argument.empty() && argument[0] == '-') {
            std::cerr << "qvfeed: unknown option " << argument << "\nTry 'qvfeed --help'.\n";
            exitCode = 2;
            return std::nullopt;
        } else {
            options.files.push_back(argument);
        }
    }
    if (options.files.empty()) {
        std::cerr << "qvfeed: no packet file given\nTry 'qvfeed --help'.\n";
        exitCode = 2;
        return std::nullopt;
    }
    return options;
}

// Sets up the cache manager and its event sink first, when --show is given, so the events caused
// by the feed are caught. Then it connects the packet sink, sends all packets, holds, shows the
// cache and disconnects.
int Feed(const Options& options, const std::vector<std::vector<decoder::CPacketBlock>>& files)
{
    CComPtr<IPellcoveAccessMng> manager;
    CComPtr<IConnectionPoint> events;
    DWORD cookie = 0;
    if (options.show) {
        HRESULT hr = manager.CoCreateInstance(CLSID_PellcoveAccessMng, nullptr, CLSCTX_LOCAL_SERVER);
        if (FAILED(hr))
            return Fail("cannot create the cache manager (Varnick.PellcoveAccessMng)", hr);
        CComQIPtr<IConnectionPointContainer> container(manager.p);
        CComObject<CEventPrinter>* printer = nullptr;
        // If the manager offers no connection point container, hr still holds the success of
        // CoCreateInstance, so E_NOINTERFACE is reported instead.
        if (!container || FAILED(hr = container->FindConnectionPoint(DIID_IPellcoveAccessMngEvents, &events)) ||
            FAILED(hr = CComObject<CEventPrinter>::CreateInstance(&printer)))
            return Fail("cannot reach the manager's events", FAILED(hr) ? hr : E_NOINTERFACE);
        // The printer starts with no reference. This pointer holds one until the block ends, and
        // after that only the reference the connection point takes in Advise keeps it alive.
        CComPtr<IUnknown> sink(static_cast<IPellcoveAccessMngEvents*>(printer));
        if (FAILED(hr = events->Advise(sink, &cookie)))
            return Fail("cannot advise the manager's events", hr);
    }

    CComPtr<IQVMediaData> sink;
    HRESULT hr = sink.CoCreateInstance(CLSID_PellcoveRec, nullptr, CLSCTX_LOCAL_SERVER);
    if (FAILED(hr))
        return Fail("cannot create the packet sink (Varnick.PellcoveRec)", hr);
    // The module info is passed zeroed, with no second argument.
    tagQVMODULEINFO info{};
    if (FAILED(hr = sink->Connect(&info, nullptr)))
        return Fail("Connect", hr);

    std::size_t sent = 0;
    for (std::size_t f = 0; f < files.size(); ++f) {
        for (std::size_t i = 0; i < files[f].size(); ++i) {
            // Each stored block is converted to the wire structure. The first failed send
            // disconnects and reports the packet's 1-based index and its file name.
            tagQVPACKET packet{};
            decoder::ToPacket(files[f][i].packet(), packet);
            if (FAILED(hr = sink->SendPacket(&packet))) {
                sink->Disconnect();
                return Fail("SendPacket of packet " + std::to_string(i + 1) + " of " + options.files[f], hr);
            }
            ++sent;
        }
    }
    // Printed before the hold. The call below pumps messages for holdSeconds * 1000 ms, so --hold
    // 5 gives 5000.
    std::cout << "qvfeed: sent " << sent << " packets from " << files.size() << " file"
              << (files.size() == 1 ? "" : "s") << std::endl;
    // Served meanwhile, so that the manager's events are printed as they come.
    ServeFor(options.holdSeconds * 1000);

    // The cache is read while the packet sink is still connected. Its result is the exit code
    // unless Disconnect fails.
    int result = 0;
    if (manager)
        result = ShowCache(manager);
    if (FAILED(hr = sink->Disconnect()))
        return Fail("Disconnect", hr);
    // Tear-down runs in reverse order of setup: the packet sink, then the event advice, then the
    // manager.
    sink.Release();
    if (events) {
        events->Unadvise(cookie);
        events.Release();
    }
    manager.Release();
    return result;
}

} // namespace

// Every packet file is read and parsed before COM starts, so an unreadable file exits with 1
// without starting the decoder.
int main(int argc, char** argv)
{
    int exitCode = 0;
    std::optional<Options> options = ParseArguments(argc, argv, exitCode);
    if (!options)
        return exitCode;

    std::vector<std::vector<decoder::CPacketBlock>> files;
    for (const std::string& path : options->files) {
        std::optional<std::vector<decoder::CPacketBlock>> packets = decoder::ReadPacketFile(path);
        if (!packets) {
            std::cerr << "qvfeed: cannot read " << path << " as a packet file\n";
            return 1;
        }
        files.push_back(std::move(*packets));
    }

    // In a single-threaded apartment the manager's event calls come in through this thread's
    // message queue, which is why Feed pumps messages while it holds.
    if (FAILED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) {
        std::cerr << "qvfeed: COM cannot be initialised\n";
        return 1;
    }
    int result = Feed(*options, files);
    CoUninitialize();
    return result;
}
