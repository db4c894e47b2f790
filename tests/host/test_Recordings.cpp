// Recordings as a host makes them: the report-lines file of a source, its replay through
// the file device, failures to create or write it, and the raw-byte recording, which only
// devices on a line offer.
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <string_view>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "FrameEncoder.h"
#include "HostLib.h"
#include "RecordingSource.h"

using vqtest::HostLib;
using vqtest::ReadFile;
namespace fs = std::filesystem;
using namespace vqtest::recording;

namespace {

// A recorded USB stream with messages, time stamps and measurements of three modes. At
// gate index 9 one measurement falls between the whole seconds, also when the
// recording's lines are replayed (where the 100 ms stamps are no stamps any more), so
// neither reading adds a data-rate message.
std::string MixedStream() {
    return Frame(0x7001, "VERSION ZUB: 123US CF 2024-01-01 / FPGA7 / 1234ABCD / x") + Measurement(0x0900) +
           Frame(0x7016, BE32(36000)) + Frame(0x7EFF, "ab\r\ncd\rx\ny") + Frame(0x7002, std::string("\x12\x34", 2)) +
           Frame(0x7ADC, std::string(200, 'z')) + Frame(0x7016, BE32(36005)) + Measurement(0x4900) +
           Frame(0x7015, BE32(3601)) + Measurement(0x2900);
}
constexpr size_t kMixedLines = 10;
constexpr size_t kCrLfLine = 3;

// The local time as the recording names carry it, addMs from now. (The library rounds
// its time to whole milliseconds, so its stamp may be up to half a millisecond ahead.)
std::string StampNow(int addMs = 0) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    const std::time_t t = std::time_t((int64_t(now.tv_sec) * 1000 + now.tv_nsec / 1000000 + addMs) / 1000);
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y%m%d_%H%M%S", &tm);
    return buf;
}

// What a recording holds for the lines a host received: each line with CR and LF made
// blanks, ended by CR LF.
std::string Recorded(const std::vector<std::string>& lines) {
    std::string s;
    for (std::string l : lines) {
        for (char& c : l)
            if (c == '\r' || c == '\n') c = ' ';
        s += l + "\r\n";
    }
    return s;
}

class Recordings : public vqtest::RecordingSource {
protected:
    Recordings() : RecordingSource("rec") {}
    void TearDown() override {
        lib.Multi_StopSaveReportData(1);
        RecordingSource::TearDown();
    }

    // The lines of a recording up to its end (result 7), which is not among them.
    std::vector<std::string> ReadToEnd() {
        std::vector<std::string> lines;
        for (int i = 0; i < 10000; ++i) {
            const Read r = Next();
            if (r.result == 7) return lines;
            EXPECT_EQ(r.result, 1) << r.line;
            lines.push_back(r.line);
        }
        ADD_FAILURE() << "the recording did not end";
        return lines;
    }

    // The report-lines recordings in the output folder named with name.
    std::vector<fs::path> RecordingsNamed(const std::string& name) const {
        const std::regex pattern("[0-9]{8}_[0-9]{6}_" + name + "_VQ_ReportData\\.txt");
        std::vector<fs::path> found;
        for (const auto& e : fs::directory_iterator(dir.Path()))
            if (std::regex_match(e.path().filename().string(), pattern)) found.push_back(e.path());
        return found;
    }

    fs::path OnlyRecording(const std::string& name) const {
        const std::vector<fs::path> found = RecordingsNamed(name);
        EXPECT_EQ(found.size(), 1u) << name;
        return found.empty() ? fs::path() : found.front();
    }
};

} // namespace

TEST_F(Recordings, RecordingHoldsEveryDecodedLineAndReplaysToTheSameLines) {
    ASSERT_EQ(Open(WriteFile("mixed.bin", MixedStream())), 1);
    const std::string before = StampNow();
    ASSERT_EQ(lib.Multi_StartSaveReportData(1, "mixed"), 1);
    const std::string after = StampNow(1);
    const std::vector<std::string> lines = ReadToEnd();
    ASSERT_EQ(lines.size(), kMixedLines);
    EXPECT_EQ(lib.Multi_StopSaveReportData(1), 1);
    EXPECT_EQ(lib.Multi_StopSaveReportData(1), 0);

    // The host's line keeps its CR and LF; the recording has blanks in their place.
    EXPECT_EQ(lines[kCrLfLine], "7EFF: ab\r\ncd\rx\ny");
    const fs::path file = OnlyRecording("mixed");
    const std::string stamp = file.filename().string().substr(0, 15);
    EXPECT_GE(stamp, before);
    EXPECT_LE(stamp, after);
    EXPECT_EQ(ReadFile(file), Recorded(lines));
    const std::string log = Log();
    EXPECT_NE(log.find("SaveReportData to " + file.string() + "\r\n"), std::string::npos);
    EXPECT_NE(log.find("StopSaveReportData\r\n"), std::string::npos);

    // Replayed through the file device, the recording gives its lines back one by one.
    ASSERT_EQ(Open(file.string()), 1);
    EXPECT_EQ(lib.Multi_IsFileDevice(1), 1);
    std::vector<std::string> expected = lines;
    expected[kCrLfLine] = "7EFF: ab  cd x y";
    EXPECT_EQ(ReadToEnd(), expected);
}

// Only the decoders write into a recording: lines replayed from a report-lines file and
// the data-rate messages that the source keeps for the next read stay out of it.
TEST_F(Recordings, LinesThatNoDecoderMadeStayOutOfTheRecording) {
    ASSERT_EQ(lib.Multi_StartSaveReportData(1, "text"), 1);
    ASSERT_EQ(Open(WriteFile("lines_VQ_ReportData.txt", "7000;\r\n7015; 3\r\n2900; 1,5\r\n")), 1);
    EXPECT_EQ(ReadToEnd(), (std::vector<std::string>{"7000;", "7015; 3", "2900; 1,5"}));
    EXPECT_EQ(lib.Multi_StopSaveReportData(1), 1);
    EXPECT_EQ(ReadFile(OnlyRecording("text")), "");

    // Gate index 1: 50 measurements per 100 ms stamp. 48 before a whole second give a
    // kept message, 47 before another stamp a message in place of the stamp's line.
    const std::string stream = Measurements(0x2100, 3, true) + Frame(0x7016, BE32(1)) + Measurements(0x2100, 50, true) +
                               Frame(0x7016, BE32(2)) + Measurements(0x2100, 48, true) + Frame(0x7016, BE32(10)) +
                               Measurements(0x2100, 47, true) + Frame(0x7016, BE32(11));
    ASSERT_EQ(Open(WriteFile("rate.bin", stream)), 1);
    ASSERT_EQ(lib.Multi_StartSaveReportData(1, "rate"), 1);
    const std::vector<std::string> lines = ReadToEnd();
    EXPECT_EQ(lib.Multi_StopSaveReportData(1), 1);
    const std::string kept = "7F22: Measurement missing: expected 50, found 48";
    const std::string inPlace = "7F22: Measurement missing: expected 50, found 47";
    std::vector<std::string> decoded;
    int keptSeen = 0;
    for (const std::string& l : lines) {
        if (l == kept) ++keptSeen;
        else decoded.push_back(l);
    }
    EXPECT_EQ(keptSeen, 1);
    EXPECT_EQ(decoded.back(), inPlace);
    EXPECT_EQ(ReadFile(OnlyRecording("rate")), Recorded(decoded));
}

TEST_F(Recordings, StartingAgainSwitchesToANewFile) {
    ASSERT_EQ(Open(WriteFile("switch.bin", MixedStream())), 1);
    ASSERT_EQ(lib.Multi_StartSaveReportData(1, "one"), 1);
    std::vector<std::string> first;
    for (int i = 0; i < 4; ++i) first.push_back(Next().line);
    ASSERT_EQ(lib.Multi_StartSaveReportData(1, "two"), 1);
    const std::vector<std::string> rest = ReadToEnd();
    ASSERT_FALSE(rest.empty());
    EXPECT_EQ(lib.Multi_StopSaveReportData(1), 1);
    EXPECT_EQ(ReadFile(OnlyRecording("one")), Recorded(first));
    EXPECT_EQ(ReadFile(OnlyRecording("two")), Recorded(rest));
    // Recording needs no connection; an unknown source answers 10.
    EXPECT_EQ(lib.Multi_StartSaveReportData(1, "idle"), 1);
    EXPECT_EQ(lib.Multi_StopSaveReportData(1), 1);
    EXPECT_EQ(ReadFile(OnlyRecording("idle")), "");
    EXPECT_EQ(lib.Multi_StartSaveReportData(2, "x"), 10);
    EXPECT_EQ(lib.Multi_StopSaveReportData(2), 10);
}

TEST_F(Recordings, FolderThatIsGoneRefusesTheRecording) {
    const fs::path gone = dir.Path() / "gone";
    ASSERT_EQ(lib.Multi_SetOutputPath(1, gone.string().c_str()), nullptr);
    ASSERT_TRUE(fs::exists(gone));
    fs::remove_all(gone);
    ASSERT_EQ(Open(WriteFile("gone.bin", MixedStream())), 1);
    EXPECT_EQ(lib.Multi_StartSaveReportData(1, "lost"), 7);
    EXPECT_EQ(lib.Multi_StopSaveReportData(1), 0);
    EXPECT_FALSE(fs::exists(gone));
    const std::string log = Log();
    EXPECT_NE(log.find("ERROR: SaveReportData to " + gone.string() + "/"), std::string::npos) << log;
    // The source reads on.
    EXPECT_EQ(ReadToEnd().size(), kMixedLines);
}

// A recording larger than 2 GiB (here its first lines, then a hole up to past 2 GiB) opens
// and replays from its start, also where file positions would not fit 32 bits.
TEST_F(Recordings, RecordingLargerThanTwoGibibytesReplays) {
    const std::string file = WriteFile("large.bin", MixedStream());
    ASSERT_EQ(Open(file), 1);
    const std::vector<std::string> expected = ReadToEnd();
    ASSERT_EQ(expected.size(), kMixedLines);
    lib.Multi_CloseConnection(1);

    fs::resize_file(file, (uint64_t(1) << 31) + 4096);
    ASSERT_EQ(Open(file), 1) << Log();
    std::vector<std::string> lines;
    for (int i = 0; i < 1000 && lines.size() < kMixedLines; ++i) {
        const Read r = Next();
        ASSERT_EQ(r.result, 1) << r.line;
        if (!r.line.empty()) lines.push_back(r.line);
    }
    EXPECT_EQ(lines, expected);
}

// A recording that stops right after a frame's checksum byte (the look for the next
// frame's end byte finds the end of the file) ends once with the file's end, blocking
// reads on and off; its lines come first.
TEST_F(Recordings, RecordingEndingAfterAChecksumEndsOnce) {
    const std::string bytes("\x00\x04\x70\x03\x89\xBF\x00\x06\x7D\x1A\x12\x34\x1D", 13);
    const std::string file = WriteFile("cut.bin", bytes);
    for (const bool blocking : {false, true}) {
        SCOPED_TRACE(blocking ? "blocking" : "not blocking");
        lib.Multi_CloseConnection(1);
        ASSERT_EQ(vqtest::OpenConnection(lib, 1, file, blocking), 1);
        std::vector<std::string> lines;
        Read end{-1, ""};
        for (int i = 0; i < 50 && end.result == -1; ++i) {
            const Read r = Next();
            if (r.result == 1 && !r.line.empty()) lines.push_back(r.line);
            else if (r.result != 1) end = r;
        }
        EXPECT_EQ(end.result, 7);
        EXPECT_EQ(end.line, "File " + file + " EOF reached");
        EXPECT_EQ(lines, (std::vector<std::string>{"7003; Block done", "7D1A; $1234"}));
        // The end is told once.
        for (int i = 0; i < 5; ++i) {
            const Read r = Next();
            EXPECT_EQ(r.line.find("EOF reached"), std::string::npos) << r.result << " " << r.line;
        }
    }
}

// Two sources writing into one folder start recordings of one name in the same second:
// the second is refused and the first one's file stays whole.
TEST_F(Recordings, SecondWriterOfARecordingIsRefused) {
    ASSERT_EQ(lib.CreateMultiSource(), 2);
    ASSERT_EQ(lib.Multi_SetOutputPath(2, dir.Str().c_str()), nullptr);
    ASSERT_EQ(lib.Multi_Debug(2, 1, "rec2"), nullptr);
    const std::string stream = WriteFile("same.bin", MixedStream());
    bool sameSecond = false;
    for (int attempt = 0; attempt < 5 && !sameSecond; ++attempt) {
        lib.Multi_StopSaveReportData(1);
        lib.Multi_StopSaveReportData(2);
        for (const fs::path& p : RecordingsNamed("same")) fs::remove(p);
        lib.Multi_CloseConnection(1);
        ASSERT_EQ(Open(stream), 1);
        const std::string before = StampNow(-1);
        ASSERT_EQ(lib.Multi_StartSaveReportData(1, "same"), 1);
        std::vector<std::string> lines;
        for (int i = 0; i < 4; ++i) lines.push_back(Next().line);
        const int32_t second = lib.Multi_StartSaveReportData(2, "same");
        if (StampNow(1) != before) continue; // a second passed: the names differ
        sameSecond = true;
        EXPECT_EQ(second, 7);
        EXPECT_EQ(lib.Multi_StopSaveReportData(2), 0);
        const std::vector<std::string> rest = ReadToEnd();
        lines.insert(lines.end(), rest.begin(), rest.end());
        EXPECT_EQ(lib.Multi_StopSaveReportData(1), 1);
        EXPECT_EQ(ReadFile(OnlyRecording("same")), Recorded(lines));
        const std::string log2 = ReadFile(dir.Path() / "VQ_DLL_LOG_rec2.txt");
        EXPECT_NE(log2.find("failed: the file is in use by another writer"), std::string::npos) << log2;
    }
    EXPECT_TRUE(sameSecond) << "no two starts within one second";
    lib.Multi_StopSaveReportData(2);
}

// A link planted at a recording's name (the names are predictable) is refused with its
// reason; the link's target stays as it is.
TEST_F(Recordings, SymbolicLinkAtTheRecordingsNameIsRefused) {
    const fs::path target = dir.Path() / "target.txt";
    { std::ofstream(target) << "not yours"; }
    // Links for this second and the next ones, so that the start meets one of them.
    for (int s = 0; s <= 3; ++s) {
        const fs::path link = dir.Path() / (StampNow(1000 * s) + "_planted_VQ_ReportData.txt");
        if (!fs::is_symlink(link)) fs::create_symlink(target, link);
    }
    ASSERT_EQ(Open(WriteFile("planted.bin", MixedStream())), 1);
    EXPECT_EQ(lib.Multi_StartSaveReportData(1, "planted"), 7);
    EXPECT_EQ(lib.Multi_StopSaveReportData(1), 0);
    EXPECT_EQ(ReadToEnd().size(), kMixedLines);
    EXPECT_EQ(ReadFile(target), "not yours");
    const std::string log = Log();
    EXPECT_NE(log.find("failed: a symbolic link is in place of the file"), std::string::npos) << log;
}

// A write that fails (here: beyond a file size limit, in a child process) ends the
// recording with one error line; the reads go on and deliver every line.
TEST_F(Recordings, FailedWriteStopsTheRecordingAndReadsGoOn) {
    constexpr rlim_t kLimit = 16384;
    std::string stream = Frame(0x7001, "VERSION ZUB: 123US CF 2024-01-01");
    for (int i = 0; i < 40; ++i) stream += Frame(0x7ADC, std::string(255, char('A' + i % 26)));
    const std::string path = WriteFile("big.bin", stream);
    const fs::path out = dir.Path() / "child";
    fs::create_directories(out);

    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Child: its own library, a file size limit, and the answers into the pipe.
        close(pipeFds[0]);
        signal(SIGXFSZ, SIG_IGN);
        rlimit lim{};
        getrlimit(RLIMIT_FSIZE, &lim);
        lim.rlim_cur = kLimit;
        setrlimit(RLIMIT_FSIZE, &lim);
        std::string answers;
        {
            HostLib child_lib;
            const int32_t id = child_lib.CreateMultiSource();
            child_lib.Multi_SetOutputPath(id, out.string().c_str());
            child_lib.Multi_Debug(id, 1, "child");
            char conn[1024];
            std::snprintf(conn, sizeof conn, "%s", path.c_str());
            answers += std::to_string(child_lib.Multi_OpenConnection(id, conn, 0)) + "\n";
            answers += std::to_string(child_lib.Multi_StartSaveReportData(id, "big")) + "\n";
            for (int i = 0; i < 100; ++i) {
                char line[1024];
                int64_t ms = 0;
                const int32_t r = child_lib.Multi_GetReportEx(id, line, &ms);
                answers += std::to_string(r) + "\t" + line + "\n";
                if (r != 1) break;
            }
            answers += std::to_string(child_lib.Multi_StopSaveReportData(id)) + "\n";
            child_lib.Multi_CloseConnection(id);
        }
        const char* p = answers.data();
        size_t left = answers.size();
        while (left > 0) {
            const ssize_t n = write(pipeFds[1], p, left);
            if (n <= 0) _exit(2);
            p += n;
            left -= size_t(n);
        }
        _exit(0);
    }
    close(pipeFds[1]);
    std::string answers;
    char chunk[4096];
    for (ssize_t n; (n = read(pipeFds[0], chunk, sizeof chunk)) > 0;) answers.append(chunk, size_t(n));
    close(pipeFds[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);

    std::vector<std::string> rows;
    for (size_t p = 0, e; (e = answers.find('\n', p)) != std::string::npos; p = e + 1)
        rows.push_back(answers.substr(p, e - p));
    ASSERT_EQ(rows.size(), 2u + 41u + 1u + 1u) << answers;
    EXPECT_EQ(rows[0], "1");
    EXPECT_EQ(rows[1], "1");
    std::vector<std::string> lines;
    for (size_t i = 2; i < 2 + 41; ++i) {
        ASSERT_EQ(rows[i].rfind("1\t", 0), 0u) << rows[i];
        lines.push_back(rows[i].substr(2));
    }
    EXPECT_EQ(rows[2 + 41].rfind("7\tFile ", 0), 0u) << "the reads went on to the end";
    EXPECT_EQ(rows.back(), "0") << "the recording had stopped";

    // The file holds what fitted, the log one error line.
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(out))
        if (e.path().filename().string().find("_big_VQ_ReportData.txt") != std::string::npos) files.push_back(e.path());
    ASSERT_EQ(files.size(), 1u);
    const std::string recorded = ReadFile(files[0]);
    const std::string full = Recorded(lines);
    ASSERT_GT(full.size(), kLimit);
    EXPECT_EQ(recorded, full.substr(0, kLimit));
    const std::string log = ReadFile(out / "VQ_DLL_LOG_child.txt");
    ASSERT_LT(log.size(), kLimit) << "the log itself must stay below the limit";
    size_t errors = 0;
    for (size_t p = 0; (p = log.find("WriteReportData", p)) != std::string::npos; ++p) ++errors;
    EXPECT_EQ(errors, 1u) << log;
    // The child loaded the library that this process had loaded already: its source is
    // not necessarily number 1.
    EXPECT_TRUE(std::regex_search(log, std::regex("\r\n.{22}ERROR: TSourceItem\\[[0-9]+\\]\\.WriteReportData failed")))
        << log;
    EXPECT_EQ(log.find("StopSaveReportData"), std::string::npos);
}

TEST_F(Recordings, SimulatorLinesAreRecorded) {
    ASSERT_EQ(Open("DemoData"), 1);
    char cmd[1024] = {0x25}; // gate index 5: a report every 50 ms
    ASSERT_EQ(lib.Multi_SendCommand(1, cmd, 1), 1) << cmd;
    ASSERT_EQ(lib.Multi_StartSaveReportData(1, "sim"), 1);
    std::vector<std::string> lines;
    ASSERT_TRUE(vqtest::WaitUntil(
        [&] {
            const Read r = Next();
            EXPECT_EQ(r.result, 1) << r.line;
            if (!r.line.empty()) lines.push_back(r.line);
            return lines.size() >= 12;
        },
        20000));
    EXPECT_EQ(lib.Multi_StopSaveReportData(1), 1);
    // Data-rate messages kept by the source are not decoder lines.
    std::vector<std::string> decoded;
    for (const std::string& l : lines)
        if (l.rfind("7F22: ", 0) != 0) decoded.push_back(l);
    EXPECT_EQ(ReadFile(OnlyRecording("sim")), Recorded(decoded));
}

// Raw bytes are recorded only by devices on a line (serial, USB, network); file replay
// and the simulator refuse both calls with 7 and create no file.
TEST_F(Recordings, BinaryRecordingOnlyOnLineDevices) {
    struct Case {
        const char* name;
        std::string conn; // empty: no connection
    };
    const std::vector<Case> cases = {
        {"no connection", ""},
        {"binary file", WriteFile("b.bin", MixedStream())},
        {"report lines", WriteFile("l_VQ_ReportData.txt", "7000;\r\n")},
        {"simulator", "DemoData"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        lib.Multi_CloseConnection(1);
        if (!c.conn.empty()) {
            ASSERT_EQ(Open(c.conn), 1);
        }
        const size_t logBefore = Log().size();
        EXPECT_EQ(lib.Multi_StartSaveBinaryData(1, "raw"), 7);
        EXPECT_EQ(lib.Multi_StopSaveBinaryData(1), 7);
        if (!c.conn.empty()) {
            EXPECT_NE(Log().substr(logBefore).find("ERROR: "), std::string::npos) << "the refusal is logged";
        }
        // The source reads on.
        if (!c.conn.empty()) {
            EXPECT_EQ(Next().result, 1);
        }
    }
    for (const auto& e : fs::directory_iterator(dir.Path()))
        EXPECT_EQ(e.path().filename().string().find("VQ_BinaryData.bin"), std::string::npos) << e.path();
    EXPECT_EQ(lib.Multi_StartSaveBinaryData(2, "raw"), 10);
    EXPECT_EQ(lib.Multi_StopSaveBinaryData(2), 10);
}
