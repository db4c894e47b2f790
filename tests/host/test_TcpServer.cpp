// The TCP server as a host drives it through the exports: start and stop, live lines of
// the simulator to several receivers, log data, application data with and without the
// host's callback, the archive exports and what the archive keeps of a recording, and
// hostile peers on other loopback addresses (their share of the management port and of
// the data connections).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "FakeNetworkPrograms.h"
#include "HostLib.h"
#include "RecordingSource.h"
#include "ScriptedReceiver.h"

using vqtest::HostLib;
using vqtest::MgmtConnection;
using vqtest::ReadFile;
using vqtest::Request;
using vqtest::ScriptedReceiver;
using vqtest::TempDir;
using vqtest::WaitUntil;

namespace {

class TcpServerHost : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(lib.Loaded()) << lib.Error();
        id = lib.CreateMultiSource();
        ASSERT_GE(id, 1);
        ASSERT_EQ(lib.Multi_SetOutputPath(id, dir.Str().c_str()), nullptr);
        ASSERT_EQ(lib.Multi_Debug(id, 1, "tcp"), nullptr);
        ASSERT_EQ(SetupArchive(dir.Str() + "/archive/"), "");
    }
    void TearDown() override {
        lib.Multi_CloseConnection(id);
        lib.Multi_StopTcpServer(id);
    }

    // The export answers nil for no text.
    std::string ServerError(int32_t source) {
        const char* text = lib.Multi_GetTcpServerError(source);
        return text ? text : "";
    }
    std::string Log() const { return ReadFile(dir.Path() / "VQ_DLL_LOG_tcp.txt"); }
    std::string SetupArchive(const std::string& path) {
        char buf[1024];
        std::snprintf(buf, sizeof buf, "%s", path.c_str());
        // The answer text comes back in the buffer when the path was refused.
        return lib.Multi_SetupArchive(id, buf) == 1 ? std::string() : std::string(buf);
    }
    uint16_t Start() {
        uint16_t p = 0;
        EXPECT_EQ(lib.Multi_StartTcpServer(id, &p), 1) << ServerError(id);
        EXPECT_NE(p, 0);
        port = p;
        return p;
    }
    std::string Req(const ScriptedReceiver& r, const std::string& word, const std::string& data = "") {
        return Request(r.Address(), port, word + " " + r.EndPoint() + (data.empty() ? "" : " " + data));
    }
    std::string Read(int32_t* result = nullptr) {
        char buf[1024];
        const int32_t r = lib.Multi_GetReport(id, buf);
        if (result) *result = r;
        return buf;
    }

    TempDir dir;
    HostLib lib;
    int32_t id = 0;
    uint16_t port = 0;
};

TEST_F(TcpServerHost, StartStopAndErrors) {
    EXPECT_EQ(lib.Multi_StopTcpServer(id), 1) << "no server: nothing to stop";
    EXPECT_EQ(ServerError(id), "");
    EXPECT_EQ(lib.Multi_SetTcpAppDataCallback(id, nullptr, nullptr), 4) << "no server yet";
    const uint16_t p = Start();
    // A second source cannot take the same port.
    const int32_t other = lib.CreateMultiSource();
    char path[1024];
    std::snprintf(path, sizeof path, "%s/a2/", dir.Str().c_str());
    ASSERT_EQ(lib.Multi_SetupArchive(other, path), 1);
    uint16_t same = p;
    EXPECT_EQ(lib.Multi_StartTcpServer(other, &same), 0);
    EXPECT_NE(ServerError(other).find(std::to_string(p)), std::string::npos);
    EXPECT_EQ(lib.Multi_StopTcpServer(id), 1);
    EXPECT_EQ(lib.Multi_StartTcpServer(other, &same), 1) << ServerError(other);
    EXPECT_EQ(same, p);
    EXPECT_EQ(lib.Multi_StopTcpServer(other), 1);
}

// A stop forgets the port: a start with 0 after it listens on a new free port (the old one,
// taken meanwhile by another program, is not asked for; the archive, named after the port,
// follows it); a start with the port of the first start comes back to that port.
TEST_F(TcpServerHost, StartWithZeroAfterAStopTakesANewPortAndTheFirstPortComesBack) {
    const uint16_t first = Start();
    uint16_t again = 0;
    EXPECT_EQ(lib.Multi_StartTcpServer(id, &again), 1) << "already running";
    EXPECT_EQ(again, first) << "0 while it runs: the port it listens on";
    ASSERT_EQ(lib.Multi_StopTcpServer(id), 1);
    // The old port, taken on every address while the server is stopped.
    const int taker = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(taker, 0);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_port = htons(first);
    ASSERT_EQ(::bind(taker, reinterpret_cast<sockaddr*>(&any), sizeof any), 0) << std::strerror(errno);
    ASSERT_EQ(::listen(taker, 1), 0);
    uint16_t fresh = 0;
    EXPECT_EQ(lib.Multi_StartTcpServer(id, &fresh), 1) << ServerError(id);
    EXPECT_NE(fresh, 0);
    EXPECT_NE(fresh, first);
    EXPECT_EQ(lib.Multi_StopTcpServer(id), 1);
    ::close(taker);
    uint16_t back = first;
    EXPECT_EQ(lib.Multi_StartTcpServer(id, &back), 1) << ServerError(id);
    EXPECT_EQ(back, first);
    port = back;
    const std::string log = ReadFile(dir.Path() / "VQ_DLL_LOG_tcp.txt");
    EXPECT_NE(log.find("TCP-Server started on port: " + std::to_string(fresh)), std::string::npos);
}

// The descriptors this process holds, each as "number -> what it is".
std::set<std::string> Descriptors() {
    std::set<std::string> r;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        const std::filesystem::path target = std::filesystem::read_symlink(e.path(), ec);
        if (!ec) r.insert(e.path().filename().string() + " -> " + target.string());
    }
    return r;
}

std::string Kept(const std::set<std::string>& before, const std::set<std::string>& after) {
    std::string text;
    for (const std::string& d : after)
        if (!before.count(d)) text += d + "; ";
    return text;
}

// A stop gives back every descriptor the server took: after it served a data client (its
// sender's wait and wake among them), and after its start failed.
TEST_F(TcpServerHost, StopGivesBackEveryDescriptor) {
    // A port taken on every address, for the failed start.
    const int taker = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    socklen_t len = sizeof addr;
    ASSERT_EQ(::bind(taker, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(taker, 1), 0);
    ASSERT_EQ(::getsockname(taker, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    const uint16_t taken = ntohs(addr.sin_port);
    for (const bool fails : {false, true}) {
        SCOPED_TRACE(fails ? "start failed" : "served a data client");
        const std::set<std::string> before = Descriptors();
        {
            ScriptedReceiver r;
            uint16_t p = fails ? taken : 0;
            ASSERT_EQ(lib.Multi_StartTcpServer(id, &p), fails ? 0 : 1) << ServerError(id);
            if (!fails) {
                port = p;
                ASSERT_EQ(Req(r, "CONNECT"), "OK");
                ASSERT_TRUE(r.WaitLines(1)) << "the sender wrote the authentication line";
            }
            EXPECT_EQ(lib.Multi_StopTcpServer(id), 1);
        }
        EXPECT_EQ(Kept(before, Descriptors()), "");
    }
    ::close(taker);
}

TEST_F(TcpServerHost, LiveLinesOfTheSimulatorReachEveryReceiver) {
    Start();
    std::vector<std::unique_ptr<ScriptedReceiver>> receivers;
    for (const char* a : {"127.0.0.1", "127.0.0.2", "127.0.0.3"}) {
        receivers.push_back(std::make_unique<ScriptedReceiver>(a));
        ASSERT_EQ(Req(*receivers.back(), "CONNECT"), "OK");
    }
    char conn[1024] = "DemoData";
    ASSERT_EQ(lib.Multi_OpenConnection(id, conn, 0), 1) << conn;
    // Read until every receiver has five live lines.
    std::vector<std::string> lines;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    auto enough = [&] {
        for (const auto& r : receivers)
            if (r->Lines().size() < 6) return false;
        return true;
    };
    while (!enough() && std::chrono::steady_clock::now() < end) {
        const std::string l = Read();
        if (l.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        else lines.push_back(l);
    }
    lib.Multi_CloseConnection(id);
    ASSERT_TRUE(enough());
    // The receivers got the same lines, the authentication line first (compared up to
    // the shortest, as the last lines may still be on their way).
    size_t n = SIZE_MAX;
    for (const auto& r : receivers) n = std::min(n, r->Lines().size());
    std::vector<std::string> first = receivers[0]->Lines();
    first.resize(n);
    EXPECT_EQ(first[0], "VQ-TCP-SERVER-AUTH");
    for (const auto& r : receivers) {
        std::vector<std::string> got = r->Lines();
        got.resize(n);
        EXPECT_EQ(got, first) << r->Address();
    }
    first.erase(first.begin());
    // Every live line is a line the host read, in the same order.
    size_t at = 0;
    for (const std::string& l : first) {
        while (at < lines.size() && lines[at] != l) ++at;
        ASSERT_LT(at, lines.size()) << "not read by the host: " << l;
        ++at;
    }
}

TEST_F(TcpServerHost, LogDataGoesToItsMode) {
    Start();
    ScriptedReceiver r;
    EXPECT_EQ(Req(r, "CONNECT", "MODE=USERLOG2"), "ERR mode not available: MODE=USERLOG2");
    lib.Multi_TcpReportLog(id, "u0", 7);
    ASSERT_EQ(Req(r, "CONNECT", "MODE=USERLOG2"), "OK");
    lib.Multi_TcpSaveLogData(id, "kept", 7, 1, 2);
    lib.Multi_TcpReportLog(id, "u1", 7);
    lib.Multi_TcpReportLog(id, "other type", 6);
    ScriptedReceiver late("127.0.0.2");
    ASSERT_EQ(Req(late, "CONNECT", "MODE=USERLOG2"), "OK");
    lib.Multi_TcpReportLog(id, "u2", 7);
    ASSERT_TRUE(r.WaitLines(3));
    ASSERT_TRUE(late.WaitLines(3));
    const std::string auth = "VQ-TCP-SERVER-AUTH";
    EXPECT_EQ(r.Lines(), (std::vector<std::string>{auth, "u1", "u2"}));
    EXPECT_EQ(late.Lines(), (std::vector<std::string>{auth, "kept", "u2"}));
}

TEST_F(TcpServerHost, AppDataIsReadAsReportLinesWithoutACallback) {
    Start();
    ScriptedReceiver r;
    ASSERT_EQ(Req(r, "CONNECT"), "OK");
    EXPECT_EQ(Req(r, "APPDATA", "first"), "OK");
    EXPECT_EQ(Req(r, "APPDATA", "second"), "OK");
    int32_t result = 0;
    EXPECT_EQ(Read(&result), "7F40; first") << "no connection is open";
    EXPECT_EQ(result, 1);
    EXPECT_EQ(Read(), "7F40; second");
    EXPECT_EQ(Read(), "");
    EXPECT_NE(Log().find("TSourceItem[" + std::to_string(id) + "].GetReport AppData 7F40; first"), std::string::npos);
}

struct HostHandler {
    std::atomic<int> Calls{0};
    static uint8_t Call(void* context, const char* command, char* response, int32_t size) {
        auto* self = static_cast<HostHandler*>(context);
        ++self->Calls;
        if (std::strcmp(command, "queue me") == 0) return 0;
        std::snprintf(response, size_t(size), "host got %s", command);
        return 1;
    }
};

TEST_F(TcpServerHost, AppDataCallbackAnswersTheReceiver) {
    Start();
    HostHandler h;
    ASSERT_EQ(lib.Multi_SetTcpAppDataCallback(id, &HostHandler::Call, &h), 1);
    ScriptedReceiver r;
    ASSERT_EQ(Req(r, "CONNECT"), "OK");
    EXPECT_EQ(Req(r, "APPDATA", "ping"), "host got ping");
    EXPECT_EQ(Req(r, "APPDATA", "queue me"), "OK");
    EXPECT_EQ(Read(), "7F40; queue me");
    ASSERT_EQ(lib.Multi_SetTcpAppDataCallback(id, nullptr, nullptr), 1);
    EXPECT_EQ(Req(r, "APPDATA", "ping"), "OK");
    EXPECT_EQ(h.Calls.load(), 2);
    EXPECT_EQ(Read(), "7F40; ping");
}

TEST_F(TcpServerHost, ArchiveExportsAndRequests) {
    lib.Multi_EnableArchive(id, 1);
    Start();
    EXPECT_EQ(SetupArchive(dir.Str() + "/other/"),
              "Can't change archiv path. Archiv path in use: " + dir.Str() + "/archive/");
    ScriptedReceiver r;
    EXPECT_EQ(Req(r, "ARCHIVE", "20240326_140000"), "ERR no archive data");
    EXPECT_EQ(Req(r, "ARCHIVE", "2024-03-26"), "ERR bad format (StartTime): 2024-03-26");
    EXPECT_EQ(Req(r, "GETDATA", "20240326_140000"), "ERR no archive data");
    EXPECT_EQ(lib.Multi_StopTcpServer(id), 1);
    EXPECT_EQ(SetupArchive(dir.Str() + "/other/"), "");
}

// The data of every record in a store's archive folder, back to back, its hour files in
// the order of their names.
std::string ArchivedData(const std::filesystem::path& folder) {
    std::vector<std::filesystem::path> files;
    for (const auto& e : std::filesystem::directory_iterator(folder)) files.push_back(e.path());
    std::sort(files.begin(), files.end());
    std::string data;
    for (const auto& f : files) {
        const std::string bytes = ReadFile(f);
        for (size_t at = 0; at + 20 <= bytes.size();) {
            uint32_t n;
            std::memcpy(&n, bytes.data() + at + 16, 4);
            data += bytes.substr(at + 20, n);
            at += 20 + n;
        }
    }
    return data;
}

TEST_F(TcpServerHost, ReportTooLongForTheArchiveIsSkippedAndTheOthersKept) {
    using namespace vqtest::recording;
    lib.Multi_EnableArchive(id, 1);
    const uint16_t p = Start();
    // A report of 256 bytes between two short ones.
    const std::string stream = Measurement(0x2900, 1) + Frame(0x2900, std::string(254, 'x')) + Measurement(0x2900, 2);
    ASSERT_EQ(vqtest::OpenConnection(lib, id, vqtest::WriteFile(dir, "long.bin", stream)), 1);
    int32_t result = 0;
    ASSERT_TRUE(WaitUntil(
        [&] {
            Read(&result);
            return result == 7;
        },
        20000))
        << "the end of the recording";
    // Stopping writes what the store holds.
    ASSERT_EQ(lib.Multi_StopTcpServer(id), 1);
    const std::string report("\x29\x00\x10\x00\x00\x00\x00\x00", 8);
    EXPECT_EQ(ArchivedData(dir.Path() / "archive" / std::to_string(p) / "MeasuringData_Archive"),
              "\x09" + report + "\x01" + "\x09" + report + "\x02");
    EXPECT_NE(Log().find(".ArchiveReport: report of 256 bytes too long for the archive, skipped: 2900"),
              std::string::npos);
}

// A port nobody listens on now.
uint16_t FreePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    (void)::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    (void)::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

// A link planted in place of the store's state file: dangling, or to a file that holds
// a state. Followed, the second would be read as the store's state (its minute file of an
// hour long past archived and deleted) and the link replaced by a state file.
struct TPlantedLinkCase {
    const char* Name;
    bool TargetExists;
};

class TcpServerPlantedLink : public TcpServerHost, public ::testing::WithParamInterface<TPlantedLinkCase> {};

TEST_P(TcpServerPlantedLink, PlantedLinkInPlaceOfTheStoreStateIsNotFollowed) {
    namespace fs = std::filesystem;
    const TPlantedLinkCase& c = GetParam();
    // The archive folder is a link the host chose: that one is followed.
    fs::create_directories(dir.Path() / "real");
    fs::create_directory_symlink(dir.Path() / "real", dir.Path() / "linked");
    ASSERT_EQ(SetupArchive(dir.Str() + "/linked/"), "");
    // The store's folder is named by the port, so the port is chosen first; another test
    // may take it before the server binds it, so a port in use is tried again.
    const fs::path target = dir.Path() / "planted-target.ini";
    fs::path current, minute, archive;
    std::string state;
    uint16_t p = 0;
    for (int attempt = 0; attempt < 20; ++attempt) {
        p = FreePort();
        const std::string root = dir.Str() + "/linked/" + std::to_string(p) + "/";
        current = dir.Path() / "real" / std::to_string(p) / "MeasuringData_Current";
        minute = current / "20240326_100100.dat";
        archive = dir.Path() / "real" / std::to_string(p) / "MeasuringData_Archive" / "20240326_100000.dat";
        fs::create_directories(current);
        fs::create_directories(archive.parent_path());
        if (c.TargetExists) {
            std::ofstream(minute, std::ios::binary) << std::string(20, '\0'); // one empty record
            state = "ArchivFileName=" + root + "MeasuringData_Archive/20240326_100000.dat\nArchivListCount=1\n" +
                    "CurrentFile1=" + root + "MeasuringData_Current/20240326_100100.dat\n";
            std::ofstream(target, std::ios::binary) << state;
        }
        fs::create_symlink(target, current / "StoreData.ini");
        if (lib.Multi_StartTcpServer(id, &p) == 1) break;
        ASSERT_NE(ServerError(id).find("in use"), std::string::npos) << ServerError(id);
        fs::remove(current / "StoreData.ini");
        p = 0;
    }
    ASSERT_NE(p, 0) << ServerError(id);
    port = p;
    auto targetUntouched = [&] {
        if (!c.TargetExists) EXPECT_FALSE(fs::exists(target)) << "the store created the planted link's target";
        else EXPECT_EQ(ReadFile(target), state);
    };
    targetUntouched();
    EXPECT_TRUE(fs::is_symlink(current / "StoreData.ini")) << "the link was replaced";
    EXPECT_NE(Log().find("StoreData.ini: a symbolic link, not followed"), std::string::npos);
    if (c.TargetExists) {
        EXPECT_TRUE(fs::exists(minute)) << "the target was read as the store's state";
        EXPECT_FALSE(fs::exists(archive));
    }
    ASSERT_EQ(lib.Multi_StopTcpServer(id), 1);
    targetUntouched();

    // Without the planted link the state file is made through the host's folder link.
    fs::remove(current / "StoreData.ini");
    ASSERT_EQ(lib.Multi_StartTcpServer(id, &p), 1) << ServerError(id);
    EXPECT_TRUE(fs::is_regular_file(current / "StoreData.ini"));
}

INSTANTIATE_TEST_SUITE_P(Targets, TcpServerPlantedLink,
                         ::testing::Values(TPlantedLinkCase{"Dangling", false}, TPlantedLinkCase{"ToAStateFile", true}),
                         [](const auto& info) { return std::string(info.param.Name); });

TEST_F(TcpServerHost, HostilePeerIsRefusedAndCapped) {
    Start();
    ScriptedReceiver victim("127.0.0.1");
    ASSERT_EQ(Req(victim, "CONNECT"), "OK");
    // From 127.0.0.9: requests on the victim's behalf are refused.
    EXPECT_EQ(Request("127.0.0.9", port, "DISCONN " + victim.EndPoint()), "ERR address not allowed: 127.0.0.1");
    EXPECT_EQ(Request("127.0.0.9", port, "APPDATA " + victim.EndPoint() + " x"), "ERR address not allowed: 127.0.0.1");
    EXPECT_EQ(Read(), "");
    // A flood of connections: those over the cap are closed, the server still answers.
    std::vector<std::unique_ptr<MgmtConnection>> flood;
    for (int i = 0; i < 40; ++i) flood.push_back(std::make_unique<MgmtConnection>("127.0.0.9", port));
    size_t answered = 0;
    size_t closed = 0;
    for (auto& c : flood) {
        c->Send("TRYBABY 127.0.0.9:1\r\n");
        const std::string reply = c->ReadLine();
        if (reply == "Unknown client: 127.0.0.9:1") ++answered;
        else if (reply == "<closed>") ++closed;
    }
    EXPECT_LE(answered, 32u);
    EXPECT_GE(closed, 8u);
    EXPECT_EQ(answered + closed, 40u);
    flood.clear();
    EXPECT_TRUE(WaitUntil([&] { return Request("127.0.0.1", port, "TRYBABY " + victim.EndPoint()) == "OK"; }, 20000));
    EXPECT_EQ(Req(victim, "DISCONN"), "OK");
}

TEST_F(TcpServerHost, OnePeerAddressNeverLocksOutAnother) {
    Start();
    // 40 connections from one address that never send a line.
    std::vector<std::unique_ptr<MgmtConnection>> hog;
    for (int i = 0; i < 40; ++i) hog.push_back(std::make_unique<MgmtConnection>("127.0.0.9", port));
    // While they are open, a peer on another address is served.
    ScriptedReceiver other("127.0.0.1");
    EXPECT_EQ(Req(other, "CONNECT"), "OK");
    EXPECT_EQ(Req(other, "TRYBABY"), "OK");
    // Every one of them is closed: those over the address's share at once, the rest
    // when no whole line came in time.
    for (auto& c : hog) EXPECT_TRUE(c->WaitClosed(60000));
    EXPECT_NE(Log().find("TCP-Server.ServerExecute: empty request, Timeout=True"), std::string::npos);
    // A line begun and never ended counts as no line.
    MgmtConnection slow("127.0.0.9", port);
    ASSERT_TRUE(slow.Send("TRYBABY 127.0.0.9:1"));
    EXPECT_TRUE(slow.WaitClosed(60000));
    EXPECT_EQ(Req(other, "DISCONN"), "OK");
}

// A data port on an address that takes no connection: its one place in the queue is
// taken, so further connects to it hang until their time-out.
class SilentDataPort {
public:
    explicit SilentDataPort(const std::string& address) {
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        ::inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
        socklen_t len = sizeof sa;
        if (FListen < 0 || ::bind(FListen, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
            ::listen(FListen, 0) != 0 || ::getsockname(FListen, reinterpret_cast<sockaddr*>(&sa), &len) != 0 ||
            FFiller < 0 || ::connect(FFiller, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0)
            return;
        Target = address + ":" + std::to_string(ntohs(sa.sin_port));
    }
    ~SilentDataPort() {
        ::close(FFiller);
        ::close(FListen);
    }
    SilentDataPort(const SilentDataPort&) = delete;
    SilentDataPort& operator=(const SilentDataPort&) = delete;

    std::string Target; // "ip:port"; empty when it could not be set up

private:
    int FListen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int FFiller = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
};

TEST_F(TcpServerHost, AFewPeerAddressesNeverLockOutAnother) {
    // Strangers hold every place of the management port: 8 from each of 4 addresses, and
    // 2 from each of 16 addresses. Each sends a request first, so the server has them all.
    // (Held connections beside slow data connects of the same addresses, which now hold
    // places of those addresses while they run: StrangersRunningSlowDataConnectsLockOutNoOtherPeer.)
    struct Case {
        int Addresses;
        int PerAddress;
    };
    for (const Case c : {Case{4, 8}, Case{16, 2}}) {
        SCOPED_TRACE(std::to_string(c.Addresses) + " addresses");
        Start();
        struct Stranger {
            std::unique_ptr<MgmtConnection> Conn;
            std::string From;
            std::chrono::steady_clock::time_point Asked;
        };
        // The server closes a connection that sends no line for 5 s, and filling the places
        // may take longer on a loaded machine: a stranger asks again once 2 s have passed.
        const auto ask = [](Stranger& s) {
            s.Asked = std::chrono::steady_clock::now();
            return s.Conn->Send("TRYBABY " + s.From + ":1\r\n") &&
                   s.Conn->ReadLine() == "Unknown client: " + s.From + ":1";
        };
        std::vector<Stranger> strangers;
        const auto keepAsking = [&] {
            for (Stranger& s : strangers)
                if (std::chrono::steady_clock::now() - s.Asked > std::chrono::seconds(2)) {
                    ASSERT_TRUE(ask(s)) << s.From;
                }
        };
        for (int a = 1; a <= c.Addresses; ++a) {
            const std::string from = "127.0.1." + std::to_string(a);
            for (int i = 0; i < c.PerAddress; ++i) {
                strangers.push_back({std::make_unique<MgmtConnection>(from, port), from, {}});
                ASSERT_TRUE(ask(strangers.back()));
                ASSERT_NO_FATAL_FAILURE(keepAsking());
            }
        }
        ASSERT_NO_FATAL_FAILURE(keepAsking());
        for (Stranger& s : strangers) ASSERT_FALSE(s.Conn->WaitClosed(1)) << "a stranger is gone before the test";
        // Every request from another address is answered, each on a connection of its own.
        ScriptedReceiver other("127.0.0.1");
        EXPECT_EQ(Req(other, "TRYBABY"), "Unknown client: " + other.EndPoint());
        EXPECT_EQ(Req(other, "CONNECT"), "OK");
        EXPECT_EQ(Req(other, "TRYBABY"), "OK");
        EXPECT_EQ(Req(other, "DISCONN"), "OK");
        EXPECT_TRUE(strangers.front().Conn->WaitClosed(60000)) << "the longest-held of the address with the most";
        ASSERT_EQ(lib.Multi_StopTcpServer(id), 1);
    }
}

// Strangers that keep slow data connects running, as long as they live (at most two
// minutes): from each of their addresses Slow connections each send a CONNECT for a data
// port of that address that never accepts and half-close at once; one the server has
// answered or closed is replaced (no sooner than 500 ms after the last one of its place
// was opened). The first Holding addresses also hold Held connections, each asking again
// every 2 s (the server closes one silent for 5 s) and replaced when closed. One thread.
// Their sockets allow the reuse of their address: the many ports they leave waiting after
// their close never keep a server of another test (which allows it too) off its port.
class StrangerLoad {
public:
    StrangerLoad(uint16_t port, int addresses, int slow, int holding, int held) : FPort(port) {
        for (int a = 1; a <= addresses; ++a) {
            const std::string from = "127.0.1." + std::to_string(a);
            FSilent.push_back(std::make_unique<SilentDataPort>(from));
            if (FSilent.back()->Target.empty()) return;
            for (int i = 0; i < slow; ++i) FSlots.push_back({-1, from, "CONNECT " + FSilent.back()->Target, true});
            if (a <= holding)
                for (int i = 0; i < held; ++i) FSlots.push_back({-1, from, "TRYBABY " + from + ":1", false});
        }
        FThread = std::thread([this] { Run(); });
    }
    ~StrangerLoad() {
        FStop.store(true);
        if (FThread.joinable()) FThread.join();
        for (Slot& s : FSlots) Drop(s);
    }
    StrangerLoad(const StrangerLoad&) = delete;
    StrangerLoad& operator=(const StrangerLoad&) = delete;

    bool Running() const { return FThread.joinable(); }
    // Slow connects the server has answered so far (their data connect ended).
    uint64_t Answered() const { return FAnswered.load(); }
    // Slow connects the server has answered or closed so far.
    uint64_t Ended() const { return FEnded.load(); }

private:
    using Clock = std::chrono::steady_clock;
    struct Slot {
        int Fd;
        std::string From;
        std::string Line;
        bool Slow;
        Clock::time_point Opened{};
        Clock::time_point Asked{};
    };

    static void Drop(Slot& s) {
        if (s.Fd >= 0) ::close(s.Fd);
        s.Fd = -1;
    }
    static bool SendLine(int fd, const std::string& line) {
        const std::string bytes = line + "\r\n";
        return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == ssize_t(bytes.size());
    }
    bool Open(Slot& s) {
        s.Fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int on = 1;
        sockaddr_in local{};
        local.sin_family = AF_INET;
        ::inet_pton(AF_INET, s.From.c_str(), &local.sin_addr);
        sockaddr_in server{};
        server.sin_family = AF_INET;
        server.sin_port = htons(FPort);
        ::inet_pton(AF_INET, "127.0.0.1", &server.sin_addr);
        return s.Fd >= 0 && ::setsockopt(s.Fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0 &&
               ::bind(s.Fd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0 &&
               ::connect(s.Fd, reinterpret_cast<sockaddr*>(&server), sizeof server) == 0 && SendLine(s.Fd, s.Line) &&
               (!s.Slow || ::shutdown(s.Fd, SHUT_WR) == 0);
    }

    void Run() {
        const auto end = Clock::now() + std::chrono::minutes(2);
        std::vector<pollfd> polls;
        while (!FStop.load() && Clock::now() < end) {
            const auto now = Clock::now();
            for (Slot& s : FSlots) {
                if (s.Fd < 0 && now - s.Opened >= std::chrono::milliseconds(500)) {
                    s.Opened = now;
                    s.Asked = now;
                    if (!Open(s)) Drop(s);
                } else if (s.Fd >= 0 && !s.Slow && now - s.Asked >= std::chrono::seconds(2)) {
                    s.Asked = now;
                    if (!SendLine(s.Fd, s.Line)) Drop(s);
                }
            }
            polls.clear();
            for (const Slot& s : FSlots) polls.push_back({s.Fd, POLLIN, 0});
            if (::poll(polls.data(), polls.size(), 100) <= 0) continue;
            for (size_t i = 0; i < FSlots.size(); ++i) {
                Slot& s = FSlots[i];
                if (polls[i].revents == 0 || s.Fd < 0) continue;
                char buf[4096];
                const ssize_t n = ::recv(s.Fd, buf, sizeof buf, MSG_DONTWAIT);
                if (n > 0 && !s.Slow) continue; // a held one's answer
                if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
                if (s.Slow) {
                    if (n > 0) FAnswered.fetch_add(1);
                    FEnded.fetch_add(1);
                }
                Drop(s);
            }
        }
    }

    const uint16_t FPort;
    std::vector<std::unique_ptr<SilentDataPort>> FSilent;
    std::vector<Slot> FSlots;
    std::atomic<bool> FStop{false};
    std::atomic<uint64_t> FAnswered{0};
    std::atomic<uint64_t> FEnded{0};
    std::thread FThread;
};

// Strangers keep slow data connects running (each holds a server thread for the data
// connect of 3 s, though its peer half-closed at once), some of them beside connections
// held on the same addresses. A peer from another address is answered every time and gets
// its data connections, and another instance opens its "TCP:" source every time.
TEST_F(TcpServerHost, StrangersRunningSlowDataConnectsLockOutNoOtherPeer) {
    struct Case {
        int Addresses;
        int SlowConnects; // per address
        int Holding; // addresses that also hold 8 connections
    };
    HostLib b{VQ_LIB_CDECL_PATH};
    ASSERT_TRUE(b.Loaded()) << b.Error();
    const int32_t sb = b.CreateMultiSource();
    ASSERT_EQ(b.Multi_SetOutputPath(sb, dir.Str().c_str()), nullptr);
    for (const Case c : {Case{4, 8, 4}, Case{8, 16, 4}, Case{12, 16, 4}, Case{8, 16, 0}}) {
        SCOPED_TRACE(std::to_string(c.Addresses) + " addresses, " + std::to_string(c.SlowConnects) +
                     " slow connects each, " + std::to_string(c.Holding) + " holding");
        Start();
        {
            StrangerLoad load(port, c.Addresses, c.SlowConnects, c.Holding, 8);
            ASSERT_TRUE(load.Running());
            // Going: every slow place has been answered, refused or cut short twice on
            // average, so each address has filled its share. (How many connects run their
            // whole time depends on how fast newcomers cut them short: no measure of it.)
            const uint64_t places = uint64_t(c.Addresses) * uint64_t(c.SlowConnects);
            ASSERT_TRUE(WaitUntil([&] { return load.Ended() >= 2 * places; }, 60000))
                << load.Answered() << " answered, " << load.Ended() << " ended";
            ScriptedReceiver other("127.0.0.1");
            for (int i = 0; i < 5; ++i) {
                SCOPED_TRACE("round " + std::to_string(i));
                EXPECT_EQ(Req(other, "TRYBABY"), "Unknown client: " + other.EndPoint());
                EXPECT_EQ(Req(other, "CONNECT"), "OK");
                EXPECT_EQ(Req(other, "TRYBABY"), "OK");
                EXPECT_EQ(Req(other, "DISCONN"), "OK");
                std::string text;
                EXPECT_EQ(vqtest::OpenConnection(b, sb, "TCP:127.0.0.1:" + std::to_string(port), false, &text), 1)
                    << text;
                b.Multi_CloseConnection(sb);
            }
            // The strangers went on meanwhile.
            const uint64_t ended = load.Ended();
            EXPECT_TRUE(WaitUntil([&] { return load.Ended() > ended; }, 60000));
        }
        ASSERT_EQ(lib.Multi_StopTcpServer(id), 1);
    }
}

// A host callback that holds every application-data request until released.
struct HoldingHandler {
    std::mutex Lock;
    std::condition_variable Wake;
    int Calls = 0;
    int Inside = 0;
    bool Released = false;

    static uint8_t Call(void* context, const char* command, char* response, int32_t size) {
        auto* self = static_cast<HoldingHandler*>(context);
        std::unique_lock<std::mutex> g(self->Lock);
        ++self->Calls;
        ++self->Inside;
        self->Wake.notify_all();
        self->Wake.wait_for(g, std::chrono::seconds(60), [self] { return self->Released; });
        std::snprintf(response, size_t(size), "done %s", command);
        --self->Inside;
        self->Wake.notify_all();
        return 1;
    }
    bool WaitCalls(int count) {
        std::unique_lock<std::mutex> g(Lock);
        return Wake.wait_for(g, std::chrono::seconds(30), [&] { return Calls >= count; });
    }
    void Release() {
        std::lock_guard<std::mutex> g(Lock);
        Released = true;
        Wake.notify_all();
    }
    ~HoldingHandler() {
        Release();
        std::unique_lock<std::mutex> g(Lock);
        Wake.wait_for(g, std::chrono::seconds(30), [&] { return Inside == 0; });
    }
};

TEST_F(TcpServerHost, RequestsWhosePeerHasGoneDoNotCountAgainstItsAddress) {
    Start();
    HoldingHandler h;
    ASSERT_EQ(lib.Multi_SetTcpAppDataCallback(id, &HoldingHandler::Call, &h), 1);
    ScriptedReceiver r("127.0.0.2");
    ASSERT_EQ(Req(r, "CONNECT"), "OK");
    // A full share of requests whose peers sent their line and half-closed; the host
    // holds them all.
    std::vector<std::unique_ptr<MgmtConnection>> gone;
    for (int i = 0; i < 8; ++i) {
        gone.push_back(std::make_unique<MgmtConnection>("127.0.0.2", port));
        ASSERT_TRUE(gone.back()->Send("APPDATA " + r.EndPoint() + " " + std::to_string(i) + "\r\n"));
        ASSERT_TRUE(gone.back()->HalfClose());
    }
    ASSERT_TRUE(h.WaitCalls(8));
    EXPECT_EQ(Req(r, "TRYBABY"), "OK");
    // The half-closed peers still get their answers.
    h.Release();
    for (int i = 0; i < 8; ++i) EXPECT_EQ(gone[size_t(i)]->ReadLine(), "done " + std::to_string(i));
    lib.Multi_StopTcpServer(id);
}

TEST_F(TcpServerHost, ServedReceiversKeepTheirStreamsWhenEveryAddressHoldsOne) {
    Start();
    lib.Multi_TcpReportLog(id, "before", 7);
    ScriptedReceiver served("127.0.0.1");
    ASSERT_EQ(Req(served, "CONNECT", "MODE=USERLOG2"), "OK");
    // 63 more addresses with one receiver each fill the 64 data connections.
    std::vector<std::unique_ptr<ScriptedReceiver>> others;
    for (int i = 1; i <= 63; ++i) {
        others.push_back(std::make_unique<ScriptedReceiver>("127.0.2." + std::to_string(i)));
        ASSERT_EQ(Req(*others.back(), "CONNECT"), "OK") << i;
    }
    // A newcomer from one more address, asking again and again, is refused; one from an
    // address already served as well.
    const std::string refused = "ERR Connect to data server failed: too many data connections";
    ScriptedReceiver newcomer("127.0.3.1");
    for (int i = 0; i < 3; ++i) EXPECT_EQ(Req(newcomer, "CONNECT"), refused) << i;
    ScriptedReceiver second("127.0.2.1");
    EXPECT_EQ(Req(second, "CONNECT"), refused);
    lib.Multi_TcpReportLog(id, "after", 7);
    ASSERT_TRUE(served.WaitLines(2));
    EXPECT_EQ(served.Lines(), (std::vector<std::string>{"VQ-TCP-SERVER-AUTH", "after"}));
    EXPECT_EQ(served.Ended(), 0u);
    for (const auto& o : others) EXPECT_EQ(o->Ended(), 0u) << o->Address();
    EXPECT_EQ(Req(served, "TRYBABY"), "OK");
}

TEST_F(TcpServerHost, DataClientSlotsServeEveryReceiverThatAsks) {
    Start();
    auto served = [&](const ScriptedReceiver& r) { return Req(r, "TRYBABY") == "OK"; };
    // Nine receivers on one address: the ninth is served and the first, the oldest, goes.
    std::vector<std::unique_ptr<ScriptedReceiver>> same;
    for (int i = 0; i < 9; ++i) {
        same.push_back(std::make_unique<ScriptedReceiver>("127.0.7.1"));
        ASSERT_EQ(Req(*same.back(), "CONNECT"), "OK") << i;
    }
    EXPECT_TRUE(WaitUntil([&] { return same[0]->Ended() == 1; }));
    EXPECT_FALSE(served(*same[0]));
    for (int i = 1; i < 9; ++i) EXPECT_TRUE(served(*same[i])) << i;
    // Asking again for the same data port replaces that connection: still eight.
    ASSERT_EQ(Req(*same[8], "CONNECT"), "OK");
    EXPECT_TRUE(WaitUntil([&] { return same[8]->Ended() == 1 && same[8]->Accepted() == 2; }));
    for (int i = 1; i < 9; ++i) EXPECT_TRUE(served(*same[i])) << i;
    // Another address is served as well, and so is the first receiver asking once more.
    ScriptedReceiver other("127.0.7.2");
    EXPECT_EQ(Req(other, "CONNECT"), "OK");
    EXPECT_EQ(Req(*same[0], "CONNECT"), "OK");
    EXPECT_TRUE(served(*same[0]));
    EXPECT_FALSE(served(*same[1])) << "the oldest of the full address gave way";
    EXPECT_TRUE(served(other));
}

} // namespace

namespace {

// The authentication line is read from the environment when the library loads.
struct TAuthCase {
    const char* Setting; // nullptr: not set
    std::string Sent;
};

class TcpServerAuthSetting : public ::testing::TestWithParam<TAuthCase> {};

TEST_P(TcpServerAuthSetting, DataConnectionStartsWithTheConfiguredLine) {
    const TAuthCase& c = GetParam();
    if (c.Setting) ::setenv("VQ_TCP_AUTH", c.Setting, 1);
    else ::unsetenv("VQ_TCP_AUTH");
    TempDir dir;
    {
        HostLib lib;
        ::unsetenv("VQ_TCP_AUTH");
        ASSERT_TRUE(lib.Loaded()) << lib.Error();
        const int32_t id = lib.CreateMultiSource();
        ASSERT_EQ(lib.Multi_SetOutputPath(id, dir.Str().c_str()), nullptr);
        ASSERT_EQ(lib.Multi_Debug(id, 1, "tcp"), nullptr);
        char archive[1024];
        std::snprintf(archive, sizeof archive, "%s/archive/", dir.Str().c_str());
        ASSERT_EQ(lib.Multi_SetupArchive(id, archive), 1);
        uint16_t port = 0;
        ASSERT_EQ(lib.Multi_StartTcpServer(id, &port), 1);
        ScriptedReceiver r;
        lib.Multi_TcpReportLog(id, "u0", 7);
        ASSERT_EQ(Request(r.Address(), port, "CONNECT " + r.EndPoint() + " MODE=USERLOG2"), "OK");
        lib.Multi_TcpReportLog(id, "u1", 7);
        ASSERT_TRUE(r.WaitLines(2));
        EXPECT_EQ(r.Lines(), (std::vector<std::string>{c.Sent, "u1"}));
        lib.Multi_StopTcpServer(id);
        const std::string log = ReadFile(dir.Path() / "VQ_DLL_LOG_tcp.txt");
        EXPECT_EQ(log.find(c.Sent), std::string::npos) << "the line is never logged";
    }
}

INSTANTIATE_TEST_SUITE_P(Settings, TcpServerAuthSetting,
                         ::testing::Values(TAuthCase{nullptr, "VQ-TCP-SERVER-AUTH"},
                                           TAuthCase{"ABCDEFGHIJKLMNOPQR", "ABCDEFGHIJKLMNOPQR"},
                                           TAuthCase{"TOO-SHORT", "VQ-TCP-SERVER-AUTH"}));

} // namespace

namespace {

// A connection from `from` to `to`:port; true when it was taken.
bool Reaches(const std::string& from, const std::string& to, uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in me{};
    me.sin_family = AF_INET;
    ::inet_pton(AF_INET, from.c_str(), &me.sin_addr);
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(port);
    ::inet_pton(AF_INET, to.c_str(), &peer.sin_addr);
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&me), sizeof me) == 0 &&
                    ::connect(fd, reinterpret_cast<sockaddr*>(&peer), sizeof peer) == 0;
    ::close(fd);
    return ok;
}

// The bind address is read from the environment when the library loads: with 127.0.0.1
// the management port and a receiver's data server listen on that address only.
TEST(TcpBindSetting, ServersListenOnlyOnTheChosenAddress) {
    for (const char* setting : {"127.0.0.1", ""}) {
        SCOPED_TRACE(setting);
        ::setenv("VQ_TCP_BIND", setting, 1);
        TempDir dir;
        HostLib a;
        HostLib b{VQ_LIB_CDECL_PATH};
        ::unsetenv("VQ_TCP_BIND");
        ASSERT_TRUE(a.Loaded()) << a.Error();
        ASSERT_TRUE(b.Loaded()) << b.Error();
        const int32_t sa = a.CreateMultiSource();
        const int32_t sb = b.CreateMultiSource();
        ASSERT_EQ(a.Multi_SetOutputPath(sa, dir.Str().c_str()), nullptr);
        ASSERT_EQ(b.Multi_SetOutputPath(sb, dir.Str().c_str()), nullptr);
        ASSERT_EQ(b.Multi_Debug(sb, 1, "B"), nullptr);
        char archive[1024];
        std::snprintf(archive, sizeof archive, "%s/archive/", dir.Str().c_str());
        ASSERT_EQ(a.Multi_SetupArchive(sa, archive), 1);
        uint16_t port = 0;
        ASSERT_EQ(a.Multi_StartTcpServer(sa, &port), 1);
        char ip[1024];
        std::snprintf(ip, sizeof ip, "127.0.0.1:%u", port);
        a.Multi_TcpReportLog(sa, "x", 7);
        ASSERT_EQ(b.Multi_OpenTcpLog(sb, ip, "USERLOG2"), 1) << ip;
        const std::string log = ReadFile(dir.Path() / "VQ_DLL_LOG_B.txt");
        const size_t at = log.find("TcpReceiver.Server started on port: ");
        ASSERT_NE(at, std::string::npos);
        const uint16_t dataPort = uint16_t(std::stoi(log.substr(at + 36)));
        const bool wide = std::string(setting).empty();
        EXPECT_TRUE(Reaches("127.0.0.1", "127.0.0.1", port));
        EXPECT_EQ(Reaches("127.0.0.2", "127.0.0.2", port), wide);
        EXPECT_TRUE(Reaches("127.0.0.1", "127.0.0.1", dataPort));
        EXPECT_EQ(Reaches("127.0.0.2", "127.0.0.2", dataPort), wide);
        b.Multi_CloseTcpLog(sb);
        a.Multi_StopTcpServer(sa);
    }
}

// A start that fails on the chosen address says why: an address that is none of this
// machine's (the bind fails; nothing is sent anywhere), or a port another listener holds.
TEST(TcpBindSetting, AStartThatFailsOnTheChosenAddressSaysWhy) {
    if (ReadFile("/proc/sys/net/ipv4/ip_nonlocal_bind").rfind("1", 0) == 0)
        GTEST_SKIP() << "this machine lets a socket bind to any address";
    struct Case {
        const char* Setting;
        bool PortTaken; // another listener holds the port on that address
        std::string Error; // the port's number stands for "<port>"
    };
    const Case cases[] = {
        {"192.0.2.1", false,
         "Could not bind socket. Address 192.0.2.1 (VQ_TCP_BIND) is not one of this machine's addresses. (<port>): "
         "Cannot assign requested address"},
        {"127.0.0.2", true,
         "Could not bind socket. Address and port are already in use. (<port>): Address already in use"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Setting);
        // Another listener on the chosen address; its port is the one asked for.
        const int other = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        ::inet_pton(AF_INET, "127.0.0.2", &sa.sin_addr);
        socklen_t len = sizeof sa;
        ASSERT_EQ(::bind(other, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
        ASSERT_EQ(::listen(other, 1), 0);
        ASSERT_EQ(::getsockname(other, reinterpret_cast<sockaddr*>(&sa), &len), 0);
        uint16_t port = ntohs(sa.sin_port);
        if (!c.PortTaken) ::close(other);
        ::setenv("VQ_TCP_BIND", c.Setting, 1);
        TempDir dir;
        HostLib lib;
        ::unsetenv("VQ_TCP_BIND");
        ASSERT_TRUE(lib.Loaded()) << lib.Error();
        const int32_t id = lib.CreateMultiSource();
        ASSERT_EQ(lib.Multi_SetOutputPath(id, dir.Str().c_str()), nullptr);
        char archive[1024];
        std::snprintf(archive, sizeof archive, "%s/archive/", dir.Str().c_str());
        ASSERT_EQ(lib.Multi_SetupArchive(id, archive), 1);
        std::string expected = c.Error;
        expected.replace(expected.find("<port>"), 6, std::to_string(port));
        EXPECT_EQ(lib.Multi_StartTcpServer(id, &port), 0);
        const char* error = lib.Multi_GetTcpServerError(id);
        EXPECT_EQ(error ? std::string(error) : "", expected);
        if (c.PortTaken) ::close(other);
    }
}

// The data servers of a receiver ("TCP:" source, TCP log) and of a network counter's device
// say the same when the chosen address is none of this machine's: the opening fails with
// it, and the source's log tells it. Nothing is sent anywhere (the data server starts
// first).
TEST(TcpBindSetting, ADataServerThatCannotListenOnTheChosenAddressSaysWhy) {
    if (ReadFile("/proc/sys/net/ipv4/ip_nonlocal_bind").rfind("1", 0) == 0)
        GTEST_SKIP() << "this machine lets a socket bind to any address";
    const std::string why =
        "Address 192.0.2.1 (VQ_TCP_BIND) is not one of this machine's addresses. Cannot assign requested address";
    vqtest::FakeNetworkPrograms programs; // the counter's address answers ping
    programs.Fake("ping", "echo PING\necho '64 bytes from'\n");
    programs.Install(1);
    struct TRestore {
        vqtest::FakeNetworkPrograms& P;
        ~TRestore() { P.Restore(); }
    } restore{programs};
    ::setenv("VQ_TCP_BIND", "192.0.2.1", 1);
    TempDir dir;
    HostLib lib;
    ::unsetenv("VQ_TCP_BIND");
    ASSERT_TRUE(lib.Loaded()) << lib.Error();
    // An opening: its result and the text it gives back.
    auto source = [&](const char* conn) {
        return
            [&lib, conn](int32_t id, std::string& text) { return vqtest::OpenConnection(lib, id, conn, false, &text); };
    };
    auto tcpLog = [&lib](int32_t id, std::string& text) {
        char ipPort[1024] = "127.0.0.1:1";
        const int32_t r = lib.Multi_OpenTcpLog(id, ipPort, "USERLOG2");
        text = ipPort;
        return r;
    };
    struct Case {
        const char* Name;
        std::function<int32_t(int32_t, std::string&)> Open;
        std::string LogLine; // a line of the source's log
    };
    const Case cases[] = {
        {"TCP: source", source("TCP:127.0.0.1:1"), "TcpReceiver.StartServer failed (ESocket): " + why},
        {"TCP log", tcpLog, "TcpReceiver.StartServer failed (ESocket): " + why},
        {"network counter", source("127.77.0.9"), "NetworkDevice.StartServer.activate failed: " + why},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        const int32_t id = lib.CreateMultiSource();
        const std::string logName = "s" + std::to_string(++n);
        ASSERT_EQ(lib.Multi_SetOutputPath(id, dir.Str().c_str()), nullptr);
        ASSERT_EQ(lib.Multi_Debug(id, 1, logName.c_str()), nullptr);
        std::string text;
        EXPECT_NE(c.Open(id, text), 1);
        EXPECT_EQ(text, why);
        const std::string log = ReadFile(dir.Path() / ("VQ_DLL_LOG_" + logName + ".txt"));
        EXPECT_NE(log.find(c.LogLine), std::string::npos) << log;
    }
}

} // namespace
