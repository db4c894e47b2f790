// The reference held to the library: each row calls an export in a given state, as a host
// would, and checks the result and the text it gives; the same row names the reference
// block that documents the call (the export's comment in include/vq_multisource.h, an entry
// of README.md or CHANGES.md) and the words of that block that say so. A change of the
// library that makes a block untrue fails the row's call; a change of a block that no
// longer says what the library does fails the row's words.
//
// Besides the table: an "ARCHIVE:" source whose data connection the server gives up (the
// test flavour of the library gives the server a short archive send limit).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "ArchiveRoundTrip.h"
#include "HostLib.h"
#include "LoopbackListener.h"
#include "vq_version.h"

using vqtest::HostLib;
using vqtest::OpenConnection;
using vqtest::ReadFile;
using vqtest::TempDir;
using vqtest::WaitUntil;

namespace {

// ---- reference blocks

// Runs of blanks, line ends and a comment's leading " * " become one blank.
std::string Flat(const std::string& text) {
    std::string out;
    bool blank = false;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '\n') {
            size_t j = i + 1;
            while (j < text.size() && text[j] == ' ') ++j;
            if (j < text.size() && text[j] == '*' && (j + 1 >= text.size() || text[j + 1] != '/')) i = j;
            blank = true;
            continue;
        }
        if (c == ' ' || c == '\t' || c == '\r') {
            blank = true;
            continue;
        }
        if (blank && !out.empty()) out += ' ';
        blank = false;
        out += c;
    }
    return out;
}

std::string SourceFile(const std::string& name) { return ReadFile(std::filesystem::path(VQ_SOURCE_ROOT) / name); }

// The reference comment of an export in the public header ("/** <name>: ... */").
std::string HeaderBlock(const std::string& name) {
    const std::string header = SourceFile("include/vq_multisource.h");
    const size_t at = header.find("/** " + name + ":");
    if (at == std::string::npos) return std::string();
    return Flat(header.substr(at, header.find("*/", at) - at));
}

// The item of a Markdown file that holds `anchor`: a bullet, a table row or a paragraph.
std::string MarkdownBlock(const std::string& file, const std::string& anchor) {
    const std::string text = SourceFile(file);
    std::vector<std::string> items(1);
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(pos, end - pos);
        if (line.empty() || line.rfind("- ", 0) == 0 || line.rfind("| ", 0) == 0 || line.rfind("#", 0) == 0)
            items.emplace_back();
        items.back() += line + "\n";
        pos = end + 1;
    }
    for (const std::string& item : items) {
        const std::string flat = Flat(item);
        if (flat.find(anchor) != std::string::npos) return flat;
    }
    return std::string();
}

// Where a row's words stand: the header comment of an export, or the Markdown item of a
// file that holds an anchor.
struct TBlock {
    std::string File; // empty: the public header
    std::string Name; // the export, or the anchor
    std::string Text() const { return File.empty() ? HeaderBlock(Name) : MarkdownBlock(File, Name); }
    std::string Where() const { return (File.empty() ? "include/vq_multisource.h, " : File + ", ") + Name; }
};

TBlock Header(const char* name) { return TBlock{std::string(), name}; }
TBlock Readme(const char* anchor) { return TBlock{"README.md", anchor}; }
TBlock Changes(const char* anchor) { return TBlock{"CHANGES.md", anchor}; }

// Expects the block to say each of the words.
void ExpectSays(const TBlock& block, const std::vector<std::string>& says) {
    const std::string text = block.Text();
    ASSERT_FALSE(text.empty()) << "no block " << block.Where();
    for (const std::string& s : says)
        EXPECT_NE(text.find(s), std::string::npos)
            << block.Where() << " does not say: " << s << "\n  it says: " << text;
}

// ---- the state the rows run in

// What a call gave: its result and its text (NULL: "(null)").
struct TOutcome {
    int64_t Result = 0;
    std::string Text;
};

const std::string CNull = "(null)";

std::string Text(const char* text) { return text ? std::string(text) : CNull; }

// Whether a connection to 127.0.0.1:port is taken.
bool Listening(uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(port);
    peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&peer), sizeof peer) == 0;
    ::close(fd);
    return ok;
}

// A port nothing listens on now, below the system's range of ports for outgoing connections
// (so no connection of another program takes it before the server does).
uint16_t FreePort() {
    int low = 32768;
    if (std::FILE* f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
        if (std::fscanf(f, "%d", &low) != 1) low = 32768;
        std::fclose(f);
    }
    const int span = std::max(low - 10000, 1000);
    for (int k = 0; k < span; ++k) {
        const uint16_t port = uint16_t(10000 + (int(::getpid()) * 7 + k) % span);
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in me{};
        me.sin_family = AF_INET;
        me.sin_port = htons(port);
        me.sin_addr.s_addr = htonl(INADDR_ANY); // where the server listens
        const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&me), sizeof me) == 0;
        ::close(fd);
        if (free) return port;
    }
    return 0;
}

// A fresh library and a folder for its files; `id` is the first source, made by the
// first row.
class ReferenceTable : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(lib.Loaded()) << lib.Error(); }
    void TearDown() override {
        for (int32_t s : {id, archived}) {
            if (s <= 0) continue;
            lib.Multi_CloseConnection(s);
            lib.Multi_StopTcpServer(s);
        }
    }

    std::string ArchiveBase() const { return dir.Str() + "/archive"; }

    // A 1024-byte buffer call: its result and what the buffer holds afterwards.
    template <class F> static TOutcome Buffer(const std::string& in, F&& call) {
        char buf[1024] = {};
        std::snprintf(buf, sizeof buf, "%s", in.c_str());
        const int64_t r = call(buf);
        return TOutcome{r, buf};
    }

    // The management log of a library loaded with `variable` set to `value`, switched on
    // after the load: its error line about the setting, if any ("" when none).
    TOutcome RefusedSetting(const char* variable, const char* value) {
        ::setenv(variable, value, 1);
        HostLib other{VQ_LIB_CDECL_PATH};
        ::unsetenv(variable);
        if (!other.Loaded()) return TOutcome{-1, other.Error()};
        TempDir logs;
        if (other.Multi_SetOutputPath(0, logs.Str().c_str()) != nullptr) return TOutcome{-1, "no output path"};
        if (other.Multi_Debug(0, 1, "management") != nullptr) return TOutcome{-1, "no management log"};
        other.Multi_DebugDefault("switched on");
        const std::string log = ReadFile(logs.Path() / "VQ_DLL_LOG_management.txt");
        other.Multi_Debug(0, 0, nullptr);
        const size_t at = log.find(std::string(variable) + " refused");
        if (at == std::string::npos) return TOutcome{0, ""};
        return TOutcome{1, log.substr(at, log.find_first_of("\r\n", at) - at)};
    }

    // A report-line recording with lines of 300 and 600 bytes, read live by a source whose
    // archive is on and then back through "ARCHIVE:" of a second library instance: 1 when
    // the archive gave back every line the source delivered, whole.
    TOutcome LongLinesArchived() {
        archived = lib.CreateMultiSource();
        char base[1024];
        std::snprintf(base, sizeof base, "%s/long/", dir.Str().c_str());
        if (lib.Multi_SetupArchive(archived, base) != 1 || lib.Multi_EnableArchive(archived, 1) != 1)
            return TOutcome{-1, "no archive"};
        uint16_t port = 0;
        const std::time_t from = std::time(nullptr);
        if (lib.Multi_StartTcpServer(archived, &port) != 1) return TOutcome{-1, "no server"};
        auto line = [](size_t length) {
            std::string l = "0900;";
            while (l.size() < length) l += "        1235.25000000000;";
            return l.substr(0, length);
        };
        const std::vector<std::string> sent = {"7015; 1", line(300), "7015; 2", line(600), "7015; 3"};
        std::string file;
        for (const std::string& l : sent) file += l + "\r\n";
        if (OpenConnection(lib, archived, vqtest::WriteFile(dir, "20240326_100000_long_VQ_ReportData.txt", file)) != 1)
            return TOutcome{-1, "recording not opened"};
        std::vector<std::string> live;
        int32_t result = 1;
        if (!WaitUntil(
                [&] {
                    const std::string l = vqtest::archive::ReadLine(lib, archived, &result);
                    if (!l.empty() && result == 1) live.push_back(l);
                    return result == 7;
                },
                60000))
            return TOutcome{-1, "the recording does not end"};
        for (const std::string& l : {sent[1], sent[3]})
            if (std::find(live.begin(), live.end(), l) == live.end()) return TOutcome{-1, "a long line was not read"};
        HostLib reader{VQ_LIB_CDECL_PATH};
        const int32_t readerId = reader.CreateMultiSource();
        std::vector<std::string> back;
        vqtest::archive::ReadBack(lib, archived, port, reader, readerId, from, back);
        reader.Multi_CloseConnection(readerId);
        const std::vector<std::string> kept = vqtest::archive::Kept(live);
        return TOutcome{back == kept ? 1 : 0, std::to_string(back.size()) + " of " + std::to_string(kept.size())};
    }

    // Source `id`'s server started on a free port, then started with another one: 1 when
    // the old port stopped listening, the new one listens and the archive lies in the new
    // port's folder; the text is the port the call gave back.
    TOutcome ServerMoved() {
        char base[1024];
        std::snprintf(base, sizeof base, "%s/", ArchiveBase().c_str());
        if (lib.Multi_SetupArchive(id, base) != 1 || lib.Multi_EnableArchive(id, 1) != 1)
            return TOutcome{-1, "no archive"};
        uint16_t first = 0;
        if (lib.Multi_StartTcpServer(id, &first) != 1 || !Listening(first)) return TOutcome{-1, "not started"};
        uint16_t second = FreePort();
        const uint16_t asked = second;
        const int32_t r = lib.Multi_StartTcpServer(id, &second);
        std::string how;
        if (second != asked) how += " gave back another port;";
        if (Listening(first)) how += " the old port listens;";
        if (!Listening(second)) how += " the new port does not listen;";
        if (!std::filesystem::is_directory(ArchiveBase() + "/" + std::to_string(second)))
            how += " no archive folder of the new port;";
        return TOutcome{r, how.empty() ? "moved" : how};
    }

    // After ServerMoved: a move to a port another program holds fails with the server's
    // error text, and the port it listened on is given up (the server is made anew).
    TOutcome ServerMoveToATakenPort() {
        uint16_t taken = 0;
        const int holder = vqtest::ListenOnLoopback(taken, 1);
        if (holder < 0) return TOutcome{-1, "no port to hold"};
        uint16_t before = 0;
        if (lib.Multi_StartTcpServer(id, &before) != 1 || !Listening(before)) {
            ::close(holder);
            return TOutcome{-1, "not running"};
        }
        uint16_t asked = taken;
        const int32_t r = lib.Multi_StartTcpServer(id, &asked);
        const char* error = lib.Multi_GetTcpServerError(id);
        std::string how = Listening(before) ? "the old port listens" : "the old port is given up";
        if (error == nullptr || *error == 0) how += "; no error text";
        ::close(holder);
        uint16_t again = before;
        if (lib.Multi_StartTcpServer(id, &again) != 1 || !Listening(again)) how += "; no start again";
        return TOutcome{r, how};
    }

    TempDir dir;
    HostLib lib;
    int32_t id = 0; // made by the first row
    int32_t archived = 0;
};

struct TRow {
    const char* Name;
    TBlock Block;
    std::vector<std::string> Says; // words of the block
    std::function<TOutcome()> Call;
    int64_t Result;
    std::string Text; // the whole text, or its beginning when Prefix
    bool Prefix = false;
};

TEST_F(ReferenceTable, EachBlockSaysWhatItsExportDoes) {
    constexpr int32_t CBad = 99; // no such source
    const std::string bad = "Source-ID 99 not found";
    const std::vector<TRow> rows = {
        {"CreateMultiSource: the first call returns 1",
         Header("CreateMultiSource"),
         {"Source 0 exists from the load on, so the first call returns 1"},
         [&] {
             return TOutcome{id = lib.CreateMultiSource(), ""};
         },
         1,
         ""},
        {"Multi_GetDLLVersion: the version text",
         Header("Multi_GetDLLVersion"),
         {"\"<major>.<minor>.<patch> <yy-mm-dd>\""},
         [&] {
             return TOutcome{1, Text(lib.Multi_GetDLLVersion())};
         },
         1,
         VQ_VERSION_TEXT},
        {"Multi_OpenConnectionEx: an invalid Source-ID",
         Header("Multi_OpenConnectionEx"),
         {"10 invalid Source-ID (\"Source-ID <id> not found\" in `conn`)"},
         [&] { return Buffer("DemoData", [&](char* b) { return lib.Multi_OpenConnectionEx(CBad, b, 0, 0); }); },
         10,
         bad},
        {"Multi_OpenConnectionEx: an archive without its start",
         Header("Multi_OpenConnectionEx"),
         {"0 failed, the reason in `conn`", "\"TCP-Archive StartTime missing: <string>\""},
         [&] {
             return Buffer("ARCHIVE:127.0.0.1:1", [&](char* b) { return lib.Multi_OpenConnectionEx(id, b, 0, 0); });
         },
         0,
         "TCP-Archive StartTime missing: ",
         true},
        {"Multi_OpenConnection: the simulator opens",
         Header("Multi_OpenConnectionEx"),
         {"\"DemoData\" the built-in simulator", "Result: 1 opened"},
         [&] {
             TOutcome o = Buffer("DemoData", [&](char* b) { return lib.Multi_OpenConnection(id, b, 0); });
             lib.Multi_CloseConnection(id);
             return o;
         },
         1,
         "DemoData"},
        {"Multi_SendCommand: a length of 0, before the Source-ID",
         Header("Multi_SendCommand"),
         {"11 refused, or a length outside 1..127 (\"Invalid command length = <len>, valid: 1..127\", checked before "
          "the Source-ID)"},
         [&] { return Buffer("\x01", [&](char* b) { return lib.Multi_SendCommand(CBad, b, 0); }); },
         11,
         "Invalid command length = 0, valid: 1..127"},
        {"Multi_SendCommand: no connection",
         Header("Multi_SendCommand"),
         {"\"No connection, Command ignored\""},
         [&] { return Buffer("\x01", [&](char* b) { return lib.Multi_SendCommand(id, b, 1); }); },
         11,
         "No connection, Command ignored",
         true},
        {"Multi_GetToolsData: no connection",
         Header("Multi_GetToolsData"),
         {"7 no connection (\"No connection\")"},
         [&] { return Buffer("", [&](char* b) { return lib.Multi_GetToolsData(id, b); }); },
         7,
         "No connection"},
        {"Multi_GetReport: an invalid Source-ID",
         Header("Multi_GetReportEx"),
         {"10 invalid Source-ID (\"Source-ID <id> not found\" in `line`)"},
         [&] { return Buffer("", [&](char* b) { return lib.Multi_GetReport(CBad, b); }); },
         10,
         bad},
        {"Multi_GetUserID: an invalid Source-ID",
         Header("Multi_GetUserID"),
         {"255 when the counter gave none, when closed, or for an invalid Source-ID"},
         [&] {
             return TOutcome{lib.Multi_GetUserID(CBad), ""};
         },
         255,
         ""},
        {"Multi_GetSerialNumber: closed",
         Header("Multi_GetSerialNumber"),
         {"-1 when unknown, closed, or for an invalid Source-ID"},
         [&] {
             return TOutcome{lib.Multi_GetSerialNumber(id), ""};
         },
         -1,
         ""},
        {"Multi_GetBufferAmounts: an invalid Source-ID",
         Header("Multi_GetBufferAmounts"),
         {"0 for an invalid one"},
         [&] {
             int32_t a = 5, b = 5;
             const int64_t r = lib.Multi_GetBufferAmounts(CBad, &a, &b);
             return TOutcome{r, std::to_string(a) + "," + std::to_string(b)};
         },
         0,
         "0,0"},
        {"Multi_Debug: an invalid Source-ID",
         Header("Multi_Debug"),
         {"\"Source-ID <id> not found\""},
         [&] {
             return TOutcome{1, Text(lib.Multi_Debug(CBad, 1, "x"))};
         },
         1,
         bad},
        {"Multi_DebugGetFilename: never switched on",
         Header("Multi_DebugGetFilename"),
         {"NULL while the log was never switched on"},
         [&] {
             return TOutcome{1, Text(lib.Multi_DebugGetFilename(id))};
         },
         1,
         CNull},
        {"Multi_SetOutputPath: \"/\" is refused",
         Header("Multi_SetOutputPath"),
         {"one trailing \"/\" or \"\\\" is removed", "(\"Invalid path: <path>\"; the empty path and \"/\" are refused"},
         [&] {
             return TOutcome{1, Text(lib.Multi_SetOutputPath(id, "/"))};
         },
         1,
         "Invalid path: "},
        {"Multi_StopSaveReportData: nothing was recording",
         Header("Multi_StopSaveReportData"),
         {"0 nothing was recording"},
         [&] {
             return TOutcome{lib.Multi_StopSaveReportData(id), ""};
         },
         0,
         ""},
        {"Multi_StartSaveBinaryData: no connection",
         Header("Multi_StartSaveBinaryData"),
         {"7 no connection"},
         [&] {
             return TOutcome{lib.Multi_StartSaveBinaryData(id, "x"), ""};
         },
         7,
         ""},
        {"Multi_StartTcpServer: NULL",
         Header("Multi_StartTcpServer"),
         {"NULL is refused (result 0)"},
         [&] {
             return TOutcome{lib.Multi_StartTcpServer(id, nullptr), ""};
         },
         0,
         ""},
        {"Multi_SetTcpAppDataCallback: no server yet",
         Header("Multi_SetTcpAppDataCallback"),
         {"4 the source has no TCP server yet"},
         [&] {
             return TOutcome{lib.Multi_SetTcpAppDataCallback(id, nullptr, nullptr), ""};
         },
         4,
         ""},
        {"Multi_GetTcpServerError: no server",
         Header("Multi_GetTcpServerError"),
         {"NULL without error or server"},
         [&] {
             return TOutcome{1, Text(lib.Multi_GetTcpServerError(id))};
         },
         1,
         CNull},
        {"Multi_TcpAppData: no server connection",
         Header("Multi_TcpAppData"),
         {"(\"No TCP-Server connection\" when there is neither)", "4 no server connection"},
         [&] { return Buffer("hello", [&](char* b) { return lib.Multi_TcpAppData(id, b); }); },
         4,
         "No TCP-Server connection"},
        {"Multi_OpenTcpLogType: another type, before the Source-ID",
         Header("Multi_OpenTcpLogType"),
         {"Another type gives 0 with \"Invalid LogType <type>\" in `ipPort`, without looking at the Source-ID"},
         [&] { return Buffer("127.0.0.1:1", [&](char* b) { return lib.Multi_OpenTcpLogType(CBad, b, 9, nullptr); }); },
         0,
         "Invalid LogType 9"},
        {"Multi_ConfigSimulatorChannel: not the simulator",
         Header("Multi_ConfigSimulatorChannel"),
         {"0 the source's connection is not the simulator"},
         [&] {
             return TOutcome{lib.Multi_ConfigSimulatorChannel(id, 1, 5.0, 0.0), ""};
         },
         0,
         ""},
        {"Multi_SetCalibFactorFloatToInt: a factor below 1, before the Source-ID",
         Header("Multi_SetCalibFactorFloatToInt"),
         {"0 for a factor below 1 (nothing changes; checked first, without the lock)"},
         [&] {
             return TOutcome{lib.Multi_SetCalibFactorFloatToInt(CBad, 0), ""};
         },
         0,
         ""},
        {"Multi_GetCalibFactorFloatToInt: the default",
         Header("Multi_GetCalibFactorFloatToInt"),
         {"(default 1000)"},
         [&] {
             return TOutcome{lib.Multi_GetCalibFactorFloatToInt(id), ""};
         },
         1000,
         ""},
        {"Multi_RemoteLogin: no connection",
         Header("Multi_RemoteLogin"),
         {"11 refused (for example \"No connection, Command ignored: ...\" without a connection)"},
         [&] { return Buffer("", [&](char* b) { return lib.Multi_RemoteLogin(id, 1, b); }); },
         11,
         "No connection, Command ignored: ",
         true},
        {"Multi_SetQORCalibrationData: no connection",
         Header("Multi_SetQORCalibrationData"),
         {"10 no connection or invalid Source-ID"},
         [&] {
             return TOutcome{lib.Multi_SetQORCalibrationData(id, "1"), ""};
         },
         10,
         ""},
        {"Multi_EnumerateDevices: CAN devices",
         Header("Multi_EnumerateDevices"),
         {"bit 2 CAN devices were asked for"},
         [&] {
             char list[1024];
             const int64_t r = lib.Multi_EnumerateDevices(list, 4);
             return TOutcome{r, Text(lib.Multi_GetEnumerateDevicesErrorMsg())};
         },
         4,
         "CAN devices not supported"},
        {"Multi_GetEnumerateDevicesErrorMsg: CAN devices",
         Header("Multi_GetEnumerateDevicesErrorMsg"),
         {"\"CAN devices not supported; Buffer too small\""},
         [&] {
             return TOutcome{1, Text(lib.Multi_GetEnumerateDevicesErrorMsg())};
         },
         1,
         "CAN devices not supported"},
        {"Multi_EnableArchive: report lines of any length are archived whole",
         Header("Multi_EnableArchive"),
         {"Report lines (of a report-line recording or a \"TCP:\" source) are kept whole at any length",
          "a binary report (of a counter, the simulator or a recording of received bytes) of more than 255 bytes is "
          "skipped"},
         [&] { return LongLinesArchived(); },
         1,
         "5 of 5"},
        {"Multi_StartTcpServer: another port moves the running server",
         Header("Multi_StartTcpServer"),
         {"While the server runs, a start with another port (not 0) moves it: the old port stops listening, the "
          "server listens on the new one and its archive is \"<base>/<new port>/\" from then on",
          "Result: 1 started (or already running, or moved)"},
         [&] { return ServerMoved(); },
         1,
         "moved"},
        {"Multi_StartTcpServer: a move to a port in use fails and the old port is given up",
         Header("Multi_StartTcpServer"),
         {"A move to a port in use fails (result 0) and the old port is given up too: start again with a free "
          "port"},
         [&] { return ServerMoveToATakenPort(); },
         0,
         "the old port is given up"},
        {"VQ_TCP_BIND: a refused value reaches the management log",
         Readme("| `VQ_TCP_BIND`"),
         {"A value that is no IPv4 address is refused and `127.0.0.1` is used; the error line \"VQ_TCP_BIND refused "
          "(no IPv4 address): the servers listen on 127.0.0.1\" goes into the management log each time the host "
          "switches it on"},
         [&] { return RefusedSetting("VQ_TCP_BIND", "notanaddress"); },
         1,
         "VQ_TCP_BIND refused (no IPv4 address): the servers listen on 127.0.0.1"},
        {"VQ_TCP_AUTH: a refused value reaches the management log",
         Readme("| `VQ_TCP_AUTH`"),
         {"another value is refused and the default is used; the error line \"VQ_TCP_AUTH refused (not 18 printable "
          "characters): the built-in line is used\" goes into the management log each time the host switches it on"},
         [&] { return RefusedSetting("VQ_TCP_AUTH", "TOO-SHORT"); },
         1,
         "VQ_TCP_AUTH refused (not 18 printable characters): the built-in line is used"},
    };
    for (const TRow& row : rows) {
        SCOPED_TRACE(row.Name);
        ExpectSays(row.Block, row.Says);
        const TOutcome o = row.Call();
        EXPECT_EQ(o.Result, row.Result);
        if (row.Prefix) EXPECT_EQ(o.Text.substr(0, row.Text.size()), row.Text);
        else EXPECT_EQ(o.Text, row.Text);
    }
}

} // namespace

namespace {

// Reads source id until it gives a result other than 1 or the deadline passes: the lines
// read (counted) and that result with its text (result 1 when the deadline passed).
TOutcome ReadToEnd(HostLib& lib, int32_t id, size_t& lines, int timeoutMs) {
    TOutcome end{1, ""};
    WaitUntil(
        [&] {
            for (;;) {
                char buf[1024];
                const int32_t r = lib.Multi_GetReport(id, buf);
                if (r != 1) {
                    end = TOutcome{r, buf};
                    return true;
                }
                if (buf[0] == '\0') return false;
                ++lines;
            }
        },
        timeoutMs);
    return end;
}

// An "ARCHIVE:" source whose host pauses until its server gives the data connection up
// (the test flavour's server gives up after 5 s without progress; the archive is larger
// than what the sockets and the source's receive buffer hold): the source gives the lines
// that reached it, then 4 with the server-down text, and is closed. CHANGES.md's entry and
// the header's archive form say so.
TEST(ReferenceArchive, AReaderTheServerGaveUpEndsWithServerDown) {
    const std::string told = "4 \"No connection to server. Please check if server is running\"";
    ExpectSays(Changes("An `ARCHIVE:` source whose host pauses"),
               {"When the server gives the connection up, it closes it; the source gives the lines that reached it "
                "and then ends with " +
                told + " (the source is closed then: later reads give 1 with an empty line)"});
    ExpectSays(Header("Multi_OpenConnectionEx"),
               {"a data connection the server gave up (nothing taken for 30 s) ends it, after the lines that reached "
                "the source, with " +
                told + " instead (the source is closed then)"});
    ExpectSays(Readme("`ARCHIVE:<address>:<port>"),
               {"ends it, after the lines that reached the source, with result 4 and \"No connection to server. Please "
                "check if server is running\" instead; the source is closed then"});

    // Read when the source's server is made, at its first start.
    ::setenv("VQ_TEST_ARCHIVE_SEND_MS", "5000", 1);
    struct TUnset {
        ~TUnset() { ::unsetenv("VQ_TEST_ARCHIVE_SEND_MS"); }
    } unset;
    TempDir dir;
    HostLib a{VQ_LIB_TEST_FLAVOUR_PATH};
    HostLib b{VQ_LIB_CDECL_PATH};
    ASSERT_TRUE(a.Loaded()) << a.Error();
    ASSERT_TRUE(b.Loaded()) << b.Error();
    const int32_t sa = a.CreateMultiSource(), sb = b.CreateMultiSource();
    ASSERT_EQ(a.Multi_SetOutputPath(sa, dir.Str().c_str()), nullptr);
    ASSERT_EQ(a.Multi_Debug(sa, 1, "A"), nullptr);
    char base[1024];
    std::snprintf(base, sizeof base, "%s/archive/", dir.Str().c_str());
    ASSERT_EQ(a.Multi_SetupArchive(sa, base), 1);
    ASSERT_EQ(a.Multi_EnableArchive(sa, 1), 1);
    const std::time_t from = std::time(nullptr);
    uint16_t port = 0;
    ASSERT_EQ(a.Multi_StartTcpServer(sa, &port), 1);
    ::unsetenv("VQ_TEST_ARCHIVE_SEND_MS");
    // 24 MB of report lines: three times what this machine's sockets and buffers were seen
    // to hold.
    std::string line = "0900;";
    while (line.size() < 600) line += "        1235.25000000000;";
    line.resize(600);
    constexpr size_t CLines = 40000;
    std::string file;
    file.reserve(CLines * (line.size() + 2));
    for (size_t i = 0; i < CLines; ++i) file += line + "\r\n";
    ASSERT_EQ(OpenConnection(a, sa, vqtest::WriteFile(dir, "20240326_100000_big_VQ_ReportData.txt", file)), 1);
    size_t live = 0;
    const TOutcome liveEnd = ReadToEnd(a, sa, live, 600000);
    ASSERT_EQ(liveEnd.Result, 7) << liveEnd.Text;
    ASSERT_EQ(live, CLines);
    a.Multi_CloseConnection(sa);
    ASSERT_EQ(a.Multi_StopTcpServer(sa), 1);
    uint16_t again = port;
    ASSERT_EQ(a.Multi_StartTcpServer(sa, &again), 1);

    const std::string conn = "ARCHIVE:127.0.0.1:" + std::to_string(port) + " " +
                             vqtest::archive::TimeText(vqtest::archive::HourStart(from)) + ";" +
                             vqtest::archive::TimeText(std::time(nullptr) + 3600);
    std::string text;
    ASSERT_EQ(OpenConnection(b, sb, conn, false, &text), 1) << text;
    // The host reads a first line (or the end, should the server give up before it reads)
    // and pauses until the server has given the connection up.
    size_t read = 0;
    TOutcome end{1, ""};
    ASSERT_TRUE(WaitUntil(
        [&] {
            char buf[1024];
            end = TOutcome{b.Multi_GetReport(sb, buf), buf};
            if (end.Result == 1 && buf[0] != '\0') ++read;
            return read > 0 || end.Result != 1;
        },
        300000));
    ASSERT_TRUE(WaitUntil(
        [&] { return ReadFile(dir.Path() / "VQ_DLL_LOG_A.txt").find("WriteLn failed") != std::string::npos; }, 300000))
        << "the server never gave the reader up";
    if (end.Result == 1) end = ReadToEnd(b, sb, read, 300000);
    EXPECT_EQ(end.Result, 4);
    EXPECT_EQ(end.Text, "No connection to server. Please check if server is running");
    EXPECT_GT(read, 0u);
    EXPECT_LT(read, CLines) << "the lines after the give-up never come";
    char buf[1024];
    EXPECT_EQ(b.Multi_GetReport(sb, buf), 1);
    EXPECT_STREQ(buf, "");
    EXPECT_EQ(b.Multi_GetActualDevice(sb), nullptr) << "the source is closed";
    b.Multi_CloseConnection(sb);
    a.Multi_StopTcpServer(sa);
}

} // namespace
