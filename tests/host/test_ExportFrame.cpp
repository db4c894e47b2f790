// The export frame as a host sees it: loading, the source list, Source-ID checks with
// their neutral answers, the text rules and unloading.
#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <dlfcn.h>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "HostLib.h"
#include "vq_version.h"

using vqtest::HostLib;
using vqtest::ReadFile;
using vqtest::TempDir;

namespace {

constexpr const char* kVersion = VQ_VERSION_TEXT;

// A caller buffer with guard bytes behind its 1024 usable bytes.
struct GuardedBuffer {
    static constexpr size_t kSize = 1024;
    static constexpr size_t kGuard = 64;
    std::vector<char> bytes = std::vector<char>(kSize + kGuard, '#');
    char* data() { return bytes.data(); }
    bool GuardIntact() const {
        for (size_t i = kSize; i < bytes.size(); ++i)
            if (bytes[i] != '#') return false;
        return true;
    }
    std::string Text() const { return std::string(bytes.data(), strnlen(bytes.data(), kSize)); }
    void Set(const std::string& s) {
        std::fill(bytes.begin(), bytes.end(), '#');
        std::memcpy(bytes.data(), s.c_str(), std::min(s.size() + 1, kSize));
    }
};

} // namespace

TEST(ExportFrame, BothLibrariesResolveAll69Exports) {
    for (const char* path : {VQ_LIB_PATH, VQ_LIB_CDECL_PATH}) {
        HostLib lib(path);
        ASSERT_TRUE(lib.Loaded()) << lib.Error();
        EXPECT_EQ(lib.Missing(), 0) << path;
        const char* v = lib.Multi_GetDLLVersion();
        ASSERT_NE(v, nullptr);
        EXPECT_STREQ(v, kVersion);
        EXPECT_EQ(v[std::strlen(kVersion)], '\0');
    }
}

TEST(ExportFrame, FreshLoadHoldsOnlySourceZeroAndCountsUp) {
    for (int round = 0; round < 2; ++round) { // a second load starts from scratch again
        HostLib lib;
        ASSERT_TRUE(lib.Loaded()) << lib.Error();
        EXPECT_EQ(lib.CreateMultiSource(), 1);
        EXPECT_EQ(lib.CreateMultiSource(), 2);
        EXPECT_EQ(lib.CreateMultiSource(), 3);
    }
}

// Every per-source export with id -1 or the number of sources answers as for an
// invalid Source-ID: 10, a "not found" text, or its neutral value.
TEST(ExportFrame, InvalidSourceIdAnswersEveryExport) {
    HostLib lib;
    ASSERT_TRUE(lib.Loaded()) << lib.Error();
    ASSERT_EQ(lib.CreateMultiSource(), 1); // sources 0 and 1 exist
    for (int32_t id : {-1, 2, 1000000}) {
        SCOPED_TRACE("id " + std::to_string(id));
        const std::string notFound = "Source-ID " + std::to_string(id) + " not found";
        GuardedBuffer buf;
        struct CodeCase {
            const char* name;
            std::function<int32_t()> call;
        };
        const std::vector<CodeCase> codes = {
            {"SetCommandLimit", [&] { return lib.Multi_SetCommandLimit(id, 3); }},
            {"SetDecimalSeparator", [&] { return lib.Multi_SetDecimalSeparator(id, ','); }},
            {"SetQOR", [&] { return lib.Multi_SetQOR(id, 1); }},
            {"SetSend7016", [&] { return lib.Multi_SetSend7016(id, 1); }},
            {"SetQORCalibrationData", [&] { return lib.Multi_SetQORCalibrationData(id, "1"); }},
            {"SetCalibFactorFloatToInt", [&] { return lib.Multi_SetCalibFactorFloatToInt(id, 5); }},
            {"ReadFHRData", [&] { return lib.Multi_ReadFHRData(id); }},
            {"SetFHRData", [&] { return lib.Multi_SetFHRData(id, ""); }},
            {"DebugFlags", [&] { return lib.Multi_DebugFlags(id, 1, 1); }},
            {"DebugDeleteNoError", [&] { return lib.Multi_DebugDeleteNoError(id, 1); }},
            {"DebugLogLimit", [&] { return lib.Multi_DebugLogLimit(id, 1, 100); }},
            {"StartSaveBinaryData", [&] { return lib.Multi_StartSaveBinaryData(id, "x"); }},
            {"StopSaveBinaryData", [&] { return lib.Multi_StopSaveBinaryData(id); }},
            {"StartSaveReportData", [&] { return lib.Multi_StartSaveReportData(id, "x"); }},
            {"StopSaveReportData", [&] { return lib.Multi_StopSaveReportData(id); }},
            {"EnableArchive", [&] { return lib.Multi_EnableArchive(id, 1); }},
            {"StartTcpServer",
             [&] {
                 uint16_t port = 0;
                 return lib.Multi_StartTcpServer(id, &port);
             }},
            {"StopTcpServer", [&] { return lib.Multi_StopTcpServer(id); }},
            {"SetTcpAppDataCallback", [&] { return lib.Multi_SetTcpAppDataCallback(id, nullptr, nullptr); }},
            {"ConfigSimulatorChannel", [&] { return lib.Multi_ConfigSimulatorChannel(id, 1, 1.0, 0.0); }},
        };
        for (const auto& c : codes) EXPECT_EQ(c.call(), 10) << c.name;

        // Codes with the "not found" text in the caller's buffer.
        struct BufferCase {
            const char* name;
            std::function<int32_t(char*)> call;
        };
        const std::vector<BufferCase> buffers = {
            {"OpenConnectionEx", [&](char* b) { return lib.Multi_OpenConnectionEx(id, b, 1, 0); }},
            {"OpenConnection", [&](char* b) { return lib.Multi_OpenConnection(id, b, 1); }},
            {"OpenConnectionTool", [&](char* b) { return lib.Multi_OpenConnectionTool(id, b, 1); }},
            {"RemoteLogin", [&](char* b) { return lib.Multi_RemoteLogin(id, 1, b); }},
            {"GetReport", [&](char* b) { return lib.Multi_GetReport(id, b); }},
            {"GetReportEx",
             [&](char* b) {
                 int64_t ms = 77;
                 int32_t r = lib.Multi_GetReportEx(id, b, &ms);
                 EXPECT_EQ(ms, 77); // untouched on an early ending
                 return r;
             }},
            {"GetToolsData", [&](char* b) { return lib.Multi_GetToolsData(id, b); }},
            {"SendCommand", [&](char* b) { return lib.Multi_SendCommand(id, b, 1); }},
            {"SetupArchive", [&](char* b) { return lib.Multi_SetupArchive(id, b); }},
            {"OpenTcpLog", [&](char* b) { return lib.Multi_OpenTcpLog(id, b, "FREQLOG"); }},
            {"OpenTcpLogTime", [&](char* b) { return lib.Multi_OpenTcpLogTime(id, b, "FREQLOG", "hh"); }},
            {"OpenTcpLogType", [&](char* b) { return lib.Multi_OpenTcpLogType(id, b, 1, nullptr); }},
            {"GetTcpLog", [&](char* b) { return lib.Multi_GetTcpLog(id, b); }},
            {"TcpAppData", [&](char* b) { return lib.Multi_TcpAppData(id, b); }},
        };
        for (const auto& c : buffers) {
            buf.Set("127.0.0.1:5000");
            EXPECT_EQ(c.call(buf.data()), 10) << c.name;
            EXPECT_EQ(buf.Text(), notFound) << c.name;
            EXPECT_TRUE(buf.GuardIntact()) << c.name;
        }

        // Text results (rule R) carry the "not found" text.
        struct TextCase {
            const char* name;
            std::function<const char*()> call;
        };
        const std::vector<TextCase> texts = {
            {"Debug", [&] { return lib.Multi_Debug(id, 1, "n"); }},
            {"DebugStream", [&] { return lib.Multi_DebugStream(id, 1, "n"); }},
            {"DebugGetFilename", [&] { return lib.Multi_DebugGetFilename(id); }},
            {"GetOutputPath", [&] { return lib.Multi_GetOutputPath(id); }},
            {"SetOutputPath", [&] { return lib.Multi_SetOutputPath(id, "/tmp"); }},
            {"GetTcpServerError", [&] { return lib.Multi_GetTcpServerError(id); }},
        };
        for (const auto& c : texts) {
            const char* r = c.call();
            ASSERT_NE(r, nullptr) << c.name;
            EXPECT_EQ(std::string(r), notFound) << c.name;
        }

        // Getters keep their neutral values.
        EXPECT_EQ(lib.Multi_GetActualDevice(id), nullptr);
        EXPECT_EQ(lib.Multi_GetUserID(id), 255);
        EXPECT_EQ(lib.Multi_GetSerialNumber(id), -1);
        EXPECT_EQ(lib.Multi_GetFirmwareVersion(id), -1);
        EXPECT_EQ(lib.Multi_GetHardFeature(id), 0);
        EXPECT_EQ(lib.Multi_HasFRam(id), 0);
        EXPECT_EQ(lib.Multi_GetDeviceStartState(id), 0);
        EXPECT_EQ(lib.Multi_IsFileDevice(id), 0);
        EXPECT_EQ(lib.Multi_IsSerialDevice(id), 0);
        EXPECT_EQ(lib.Multi_GetBufferAmount(id), 0);
        EXPECT_EQ(lib.Multi_GetTransmitBufferAmount(id), 0);
        EXPECT_EQ(lib.Multi_GetPendingCmdsCount(id), 0);
        EXPECT_EQ(lib.Multi_GetCalibFactorFloatToInt(id), 0);
        int32_t a = 5, b = 6;
        EXPECT_EQ(lib.Multi_GetBufferAmounts(id, &a, &b), 0);
        EXPECT_EQ(a, 0);
        EXPECT_EQ(b, 0);

        // Procedures do nothing and return.
        lib.Multi_CloseConnection(id);
        lib.Multi_TcpReportLog(id, "x", 1);
        lib.Multi_TcpClearLogData(id, 1, 2, 3);
        lib.Multi_TcpSaveLogData(id, "x", 1, 2, 3);
        lib.Multi_CloseTcpLog(id);
    }
    // The sources are still there and nothing was added.
    EXPECT_EQ(lib.CreateMultiSource(), 2);
}

TEST(ExportFrame, SendCommandLengthIsCheckedBeforeTheSourceId) {
    HostLib lib;
    ASSERT_TRUE(lib.Loaded()) << lib.Error();
    struct Case {
        int32_t id;
        int32_t len;
        int32_t result;
        std::string text;
    };
    const std::vector<Case> cases = {
        {0, 0, 11, "Invalid command length = 0, valid: 1..127"},
        {-5, 128, 11, "Invalid command length = 128, valid: 1..127"},
        {0, -1, 11, "Invalid command length = -1, valid: 1..127"},
        {-5, 127, 10, "Source-ID -5 not found"},
    };
    for (const auto& c : cases) {
        GuardedBuffer buf;
        buf.Set(std::string(127, '\x01'));
        EXPECT_EQ(lib.Multi_SendCommand(c.id, buf.data(), c.len), c.result) << c.len;
        EXPECT_EQ(buf.Text(), c.text);
        EXPECT_TRUE(buf.GuardIntact());
    }
}

TEST(ExportFrame, OpenTcpLogTypeRejectsUnknownTypesWithoutSourceCheck) {
    HostLib lib;
    ASSERT_TRUE(lib.Loaded()) << lib.Error();
    for (int32_t id : {0, -3}) {
        for (int32_t type : {8, -1}) {
            GuardedBuffer buf;
            buf.Set("1.2.3.4:5");
            EXPECT_EQ(lib.Multi_OpenTcpLogType(id, buf.data(), type, nullptr), 0);
            EXPECT_EQ(buf.Text(), "Invalid LogType " + std::to_string(type));
        }
    }
}

TEST(ExportFrame, SimpleSettingsOfAValidSource) {
    HostLib lib;
    ASSERT_TRUE(lib.Loaded()) << lib.Error();
    EXPECT_EQ(lib.Multi_GetCalibFactorFloatToInt(0), 1000);
    EXPECT_EQ(lib.Multi_SetCalibFactorFloatToInt(0, 0), 0);
    EXPECT_EQ(lib.Multi_SetCalibFactorFloatToInt(0, -4), 0);
    EXPECT_EQ(lib.Multi_GetCalibFactorFloatToInt(0), 1000);
    EXPECT_EQ(lib.Multi_SetCalibFactorFloatToInt(0, 250), 1);
    EXPECT_EQ(lib.Multi_GetCalibFactorFloatToInt(0), 250);
    EXPECT_EQ(lib.Multi_StopTcpServer(0), 1); // never started
    EXPECT_EQ(lib.Multi_SetCommandLimit(0, 4), 1);
    EXPECT_EQ(lib.Multi_SetDecimalSeparator(0, ';'), 1);
    EXPECT_EQ(lib.Multi_SetQOR(0, 7), 1);
    int32_t a = 9, b = 9;
    EXPECT_EQ(lib.Multi_GetBufferAmounts(0, &a, &b), 1);
    EXPECT_EQ(a, 0);
    EXPECT_EQ(b, 0);
    // Without a connection the device getters keep their neutral values.
    EXPECT_EQ(lib.Multi_GetActualDevice(0), nullptr);
    EXPECT_EQ(lib.Multi_GetUserID(0), 255);
    EXPECT_EQ(lib.Multi_GetSerialNumber(0), -1);
    EXPECT_EQ(lib.Multi_GetFirmwareVersion(0), -1);
    // Capability-checked settings answer 10 without a connection.
    EXPECT_EQ(lib.Multi_SetQORCalibrationData(0, "1"), 10);
    EXPECT_EQ(lib.Multi_ReadFHRData(0), 10);
    EXPECT_EQ(lib.Multi_SetFHRData(0, ""), 10);
}

TEST(ExportFrame, NullOutputPointersAreNotWrittenThrough) {
    HostLib lib;
    ASSERT_TRUE(lib.Loaded()) << lib.Error();
    EXPECT_EQ(lib.Multi_GetReport(5, nullptr), 10);
    EXPECT_EQ(lib.Multi_GetReportEx(0, nullptr, nullptr), 1); // no connection: an empty line
    EXPECT_EQ(lib.Multi_GetBufferAmounts(0, nullptr, nullptr), 1);
    EXPECT_EQ(lib.Multi_SendCommand(0, nullptr, 0), 11);
    EXPECT_EQ(lib.Multi_StartTcpServer(0, nullptr), 0);
    EXPECT_EQ(lib.Multi_OpenConnection(0, nullptr, 1), 0);
    EXPECT_EQ(lib.Multi_EnumerateDevices(nullptr, 3), 0);
    // The host information is the machine's own; whatever it is, nothing is written.
    const int32_t hostResult = lib.Multi_GetHostAndIPs(nullptr, nullptr, nullptr);
    EXPECT_TRUE(hostResult == 0 || hostResult == 1 || hostResult == 6) << hostResult;
    lib.Multi_DebugDefault(nullptr);
    lib.Multi_TcpReportLog(0, nullptr, 1);
}

TEST(ExportFrame, ConnectionTextsAreCutToTheBuffer) {
    HostLib lib;
    ASSERT_TRUE(lib.Loaded()) << lib.Error();
    // A malformed connection string of 1020 bytes comes back inside a longer error text.
    GuardedBuffer buf;
    buf.Set("ARCHIVE:1.2.3.4:" + std::string(1004, '5'));
    EXPECT_EQ(lib.Multi_OpenConnection(0, buf.data(), 1), 0);
    const std::string text = buf.Text();
    EXPECT_EQ(text.size(), 1023u);
    EXPECT_EQ(text.rfind("TCP-Archive StartTime missing: ARCHIVE:1.2.3.4:555", 0), 0u);
    EXPECT_EQ(buf.bytes[1023], '\0');
    EXPECT_TRUE(buf.GuardIntact());
}

TEST(ExportFrame, ResultBufferTextsAreCutTo1023Bytes) {
    HostLib lib;
    ASSERT_TRUE(lib.Loaded()) << lib.Error();
    // The invalid-path answer repeats the path: with a long path (that still fits the
    // 1023 bytes of a text argument) it exceeds the buffer.
    std::string path = "/proc/" + std::string(1016, 'p');
    const char* r = lib.Multi_SetOutputPath(0, path.c_str());
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(std::strlen(r), 1023u);
    EXPECT_EQ(std::string(r).rfind("Invalid path: ", 0), 0u);
}

TEST(ExportFrame, OutputPathAndEmptyResultTexts) {
    HostLib lib;
    ASSERT_TRUE(lib.Loaded()) << lib.Error();
    TempDir dir;
    const char* p = lib.Multi_GetOutputPath(0);
    ASSERT_NE(p, nullptr);
    EXPECT_FALSE(std::string(p).empty());
    EXPECT_EQ(std::string(p).back(), '/');
    // A writable folder is taken (one trailing slash removed, one appended): nil answer.
    EXPECT_EQ(lib.Multi_SetOutputPath(0, (dir.Str() + "/").c_str()), nullptr);
    EXPECT_EQ(std::string(lib.Multi_GetOutputPath(0)), dir.Str() + "/");
    // A missing folder is created with its parents; nothing else is left in it.
    const std::string nested = dir.Str() + "/a/b";
    EXPECT_EQ(lib.Multi_SetOutputPath(0, nested.c_str()), nullptr);
    EXPECT_TRUE(std::filesystem::is_directory(nested));
    EXPECT_TRUE(std::filesystem::is_empty(nested));
    // Empty and root-only paths are refused and keep the old path.
    for (const char* bad : {"", "/"}) {
        const char* r = lib.Multi_SetOutputPath(0, bad);
        ASSERT_NE(r, nullptr) << bad;
        EXPECT_EQ(std::string(r).rfind("Invalid path: ", 0), 0u) << bad;
    }
    EXPECT_EQ(std::string(lib.Multi_GetOutputPath(0)), nested + "/");
    // Without a log file the file name is empty: nil.
    EXPECT_EQ(lib.Multi_DebugGetFilename(0), nullptr);
    // A clean enumeration has no error text: nil.
    char list[1024];
    EXPECT_EQ(lib.Multi_EnumerateDevices(list, 3), 0);
    EXPECT_EQ(lib.Multi_GetEnumerateDevicesErrorMsg(), nullptr);
    EXPECT_EQ(lib.Multi_EnumerateDevices(list, 5), 4);
    ASSERT_NE(lib.Multi_GetEnumerateDevicesErrorMsg(), nullptr);
    EXPECT_STREQ(lib.Multi_GetEnumerateDevicesErrorMsg(), "CAN devices not supported");
}

TEST(ExportFrame, ManagementLogSeesOptionsDebugDefaultAndUnload) {
    TempDir dir;
    const std::string logFile = dir.Str() + "/VQ_DLL_LOG_mgmt.txt";
    const std::string src1Log = dir.Str() + "/VQ_DLL_LOG_1.txt";
    {
        HostLib lib;
        ASSERT_TRUE(lib.Loaded()) << lib.Error();
        ASSERT_EQ(lib.Multi_SetOutputPath(0, dir.Str().c_str()), nullptr);
        ASSERT_EQ(lib.Multi_Debug(0, 1, "mgmt"), nullptr);
        ASSERT_EQ(lib.CreateMultiSource(), 1);
        ASSERT_EQ(lib.Multi_SetOutputPath(1, dir.Str().c_str()), nullptr);
        ASSERT_EQ(lib.Multi_Debug(1, 1, nullptr), nullptr); // nil name: the Source-ID
        const char* name = lib.Multi_DebugGetFilename(1);
        ASSERT_NE(name, nullptr);
        EXPECT_EQ(std::string(name), src1Log);
        lib.Multi_Option(12345); // unknown: no effect
        lib.Multi_Option(28697);
        lib.Multi_DebugDefault("host says hello");
        lib.Multi_DebugDefault("");
        ASSERT_EQ(lib.CreateMultiSource(), 2);
    } // unload
    const std::string mgmt = ReadFile(logFile);
    EXPECT_NE(mgmt.find("host says hello\r\n"), std::string::npos);
    EXPECT_NE(mgmt.find("TSourceItem[0].SetOpt7019=True"), std::string::npos);
    EXPECT_NE(mgmt.find("TMultiList.Destroy, count=3\r\n"), std::string::npos);
    EXPECT_NE(mgmt.find("LogUnit.finalization\r\n"), std::string::npos);
    EXPECT_LT(mgmt.find("TMultiList.Destroy"), mgmt.find("LogUnit.finalization"));
    const std::string one = ReadFile(src1Log);
    EXPECT_NE(one.find("TSourceItem[1].SetOpt7019=True"), std::string::npos);
    EXPECT_EQ(one.find("SetOpt7019=False"), std::string::npos) << "the unknown option changed nothing";
}

TEST(ExportFrame, ConcurrentHostThreadsCreateAndQuery) {
    HostLib lib;
    ASSERT_TRUE(lib.Loaded()) << lib.Error();
    std::vector<std::thread> threads;
    std::vector<std::vector<int32_t>> ids(4);
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i) {
                ids[size_t(t)].push_back(lib.CreateMultiSource());
                char line[1024];
                lib.Multi_GetReport(ids[size_t(t)].back(), line);
                lib.Multi_GetDLLVersion();
                lib.Multi_SetDecimalSeparator(ids[size_t(t)].back(), ',');
            }
        });
    }
    for (auto& th : threads) th.join();
    std::vector<int32_t> all;
    for (auto& v : ids) all.insert(all.end(), v.begin(), v.end());
    std::sort(all.begin(), all.end());
    for (size_t i = 0; i < all.size(); ++i) EXPECT_EQ(all[i], int32_t(i + 1));
}

// Both deliverables loaded into one process with RTLD_GLOBAL: every export of the second
// runs the second library's code, also the exports that forward to other exports.
TEST(ExportFrame, BothLibrariesLoadedGloballyEachRunTheirOwnCode) {
    HostLib first(VQ_LIB_PATH, RTLD_NOW | RTLD_GLOBAL);
    ASSERT_TRUE(first.Loaded()) << first.Error();
    HostLib second(VQ_LIB_CDECL_PATH, RTLD_NOW | RTLD_GLOBAL);
    ASSERT_TRUE(second.Loaded()) << second.Error();
    for (int32_t id = 1; id <= 3; ++id) ASSERT_EQ(second.CreateMultiSource(), id);

    char line[1024] = "#";
    EXPECT_EQ(second.Multi_GetReport(3, line), 1) << line;
    EXPECT_STREQ(line, "");
    EXPECT_EQ(vqtest::OpenConnection(second, 3, "DemoData"), 1);
    char conn[1024] = "DemoData";
    EXPECT_EQ(second.Multi_OpenConnectionTool(3, conn, 0), 1) << conn;
    EXPECT_NE(second.Multi_GetActualDevice(3), nullptr);
    EXPECT_GT(second.Multi_GetSerialNumber(3), 0x10000000); // a simulator
    char ipPort[1024] = "127.0.0.1:1";
    EXPECT_NE(second.Multi_OpenTcpLogType(3, ipPort, 0, nullptr), 10) << ipPort;
    EXPECT_EQ(std::string(ipPort).find("not found"), std::string::npos) << ipPort;
    second.Multi_CloseConnection(3);

    // The first library still has only its Source 0.
    EXPECT_EQ(first.Multi_GetReport(3, line), 10);
    EXPECT_STREQ(line, "Source-ID 3 not found");
    EXPECT_EQ(first.CreateMultiSource(), 1);
}

namespace {

// A path name of exactly `size` bytes below dir: folders of at most 100 characters.
std::string PathOfSize(const std::string& dir, size_t size) {
    std::string p = dir;
    while (p.size() < size) {
        const size_t room = size - p.size() - 1; // after the "/"
        p += '/';
        p += std::string(room > 100 && room - 100 < 2 ? room - 2 : std::min<size_t>(room, 100), 'd');
    }
    return p;
}

// Every file below dir (folders are not counted).
std::vector<std::string> FilesBelow(const std::filesystem::path& dir) {
    std::vector<std::string> r;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir))
        if (!e.is_directory()) r.push_back(e.path().string());
    return r;
}

} // namespace

// Texts that name what to open or create are refused whole when they do not fit the
// 1024-byte bound (1023 bytes and the NUL); none is cut and then used.
// The archive folder and the FHR data: a text longer than 1023 bytes is refused whole, even
// when its first 1023 bytes alone would be taken.
TEST(ExportFrame, ArchiveFolderAndFHRDataThatDoNotFitAreRefused) {
    HostLib lib;
    ASSERT_TRUE(lib.Loaded()) << lib.Error();
    ASSERT_EQ(lib.CreateMultiSource(), 1);
    TempDir dir;
    ASSERT_EQ(lib.Multi_SetOutputPath(1, dir.Str().c_str()), nullptr);
    ASSERT_EQ(lib.Multi_Debug(1, 1, "fit"), nullptr);

    // A folder whose first 1023 bytes are a folder name of their own.
    const std::string folder = PathOfSize(dir.Str() + "/archive", 1100);
    std::vector<char> buf(folder.begin(), folder.end());
    buf.resize(folder.size() + 1024, '\0');
    EXPECT_EQ(lib.Multi_SetupArchive(1, buf.data()), 0);
    EXPECT_EQ(std::string(buf.data()).rfind("Invalid path: more than 1023 bytes: ", 0), 0u) << buf.data();
    std::vector<char> cut(folder.begin(), folder.begin() + 1023);
    cut.resize(2048, '\0');
    EXPECT_EQ(lib.Multi_SetupArchive(1, cut.data()), 1) << "the first 1023 bytes alone are a folder to take";

    // FHR data never reaches the device when it does not fit.
    ASSERT_EQ(vqtest::OpenConnection(lib, 1, "DemoData"), 1);
    const std::string data(1100, '1');
    EXPECT_NE(lib.Multi_SetFHRData(1, data.c_str()), 1);
    const std::string log = vqtest::ReadFile(dir.Path() / "VQ_DLL_LOG_fit.txt");
    EXPECT_NE(log.find("Multi_SetFHRData: data of more than 1023 bytes: "), std::string::npos);
    EXPECT_EQ(log.find("SetFHRDataString"), std::string::npos) << "the cut text reached the device";
    lib.Multi_CloseConnection(1);
}

TEST(ExportFrame, TextsThatDoNotFitAreRefusedNotCut) {
    HostLib lib;
    ASSERT_TRUE(lib.Loaded()) << lib.Error();
    ASSERT_EQ(lib.CreateMultiSource(), 1);
    TempDir dir;
    ASSERT_EQ(lib.Multi_SetOutputPath(1, dir.Str().c_str()), nullptr);
    const std::string outputPath = dir.Str() + "/";
    auto result = [](const char* p) { return p ? std::string(p) : std::string("<nil>"); };

    // Output paths: kept with a "/" at the end, so 1022 bytes is the longest taken.
    const std::string longest = PathOfSize(dir.Str() + "/ok", 1022);
    ASSERT_EQ(longest.size(), 1022u);
    EXPECT_EQ(lib.Multi_SetOutputPath(1, longest.c_str()), nullptr);
    EXPECT_EQ(result(lib.Multi_GetOutputPath(1)), longest + "/");
    ASSERT_EQ(lib.Multi_SetOutputPath(1, dir.Str().c_str()), nullptr);
    for (size_t size : {size_t(1023), size_t(1100)}) {
        SCOPED_TRACE(size);
        const std::string path = PathOfSize(dir.Str() + "/no", size);
        EXPECT_EQ(result(lib.Multi_SetOutputPath(1, path.c_str())).rfind("Invalid path: ", 0), 0u);
        EXPECT_EQ(result(lib.Multi_GetOutputPath(1)), outputPath);
        EXPECT_FALSE(std::filesystem::exists(dir.Path() / "no"));
    }

    // A connection string whose first 1023 bytes name the simulator.
    std::string conn = "DemoData" + std::string(1100, ' ') + "X";
    std::vector<char> buf(conn.begin(), conn.end());
    buf.push_back('\0');
    EXPECT_EQ(lib.Multi_OpenConnection(1, buf.data(), 0), 0);
    EXPECT_EQ(std::string(buf.data()).rfind("Invalid connection string: ", 0), 0u) << buf.data();
    EXPECT_EQ(lib.Multi_GetActualDevice(1), nullptr);

    // A TCP log address whose first 1023 bytes are a valid address and port ("...:0001").
    std::string address = "127.0.0.1:" + std::string(1012, '0') + "1";
    ASSERT_EQ(address.size(), 1023u);
    address += "2345";
    for (bool withTime : {false, true}) {
        SCOPED_TRACE(withTime);
        std::vector<char> a(address.begin(), address.end());
        a.push_back('\0');
        a.resize(1100 + 1024, '\0');
        const int32_t r =
            withTime ? lib.Multi_OpenTcpLogTime(1, a.data(), "LIVE", "") : lib.Multi_OpenTcpLog(1, a.data(), "LIVE");
        EXPECT_EQ(r, 0);
        EXPECT_EQ(std::string(a.data()).rfind("Invalid TCP log request: ", 0), 0u) << a.data();
    }

    // A log name and a recording name whose first 1023 bytes name a file: "/" and "./"
    // repeated, so that a cut name still names one in a folder that exists.
    const std::string name = "/" + [] {
        std::string r;
        while (r.size() < 1100) r += "./";
        return r;
    }() + "n";
    std::filesystem::create_directory(dir.Path() / "VQ_DLL_LOG_");
    EXPECT_EQ(result(lib.Multi_Debug(1, 1, name.c_str())).rfind("Logfile not created: ", 0), 0u);
    EXPECT_EQ(lib.Multi_DebugGetFilename(1), nullptr);
    const std::time_t now = std::time(nullptr);
    for (std::time_t t = now - 1; t <= now + 3; ++t) {
        std::tm parts{};
        localtime_r(&t, &parts);
        char stamp[32];
        std::strftime(stamp, sizeof stamp, "%Y%m%d_%H%M%S_", &parts);
        std::filesystem::create_directory(dir.Path() / stamp);
    }
    EXPECT_EQ(lib.Multi_StartSaveReportData(1, name.c_str()), 7);
    EXPECT_EQ(lib.Multi_StopSaveReportData(1), 0);
    EXPECT_TRUE(FilesBelow(dir.Path()).empty()) << FilesBelow(dir.Path())[0];
}
