// Cost of one log line: LogWriteLn into an open file (format, both locks, one write)
// against snprintf of the same line into a buffer, measured in the same run so that
// the ratio does not depend on the machine.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "core/LogUnit.h"
#include "platform/Thread.h"

using namespace vq;

namespace {

// A typical line of a source log: object, operation and a hex dump.
constexpr const char* CMsg = "TSourceItem[1].SendCommand: 0A1B2C3D4E5F60718293A4B5C6D7E8F9";

class TBenchDir {
public:
    TBenchDir() {
        std::string t = (std::filesystem::temp_directory_path() / "vq_bench_log_XXXXXX").string();
        if (mkdtemp(t.data())) FPath = t;
    }
    ~TBenchDir() {
        std::error_code ec;
        if (!FPath.empty()) std::filesystem::remove_all(FPath, ec);
    }
    const std::string& Path() const { return FPath; }

private:
    std::string FPath;
};

void BM_LogWriteLn_File(benchmark::State& state) {
    TBenchDir dir;
    if (dir.Path().empty()) {
        state.SkipWithError("no temporary folder");
        return;
    }
    int32_t idx = CreateLogger();
    // The default 20 MiB overwrite limit keeps the file bounded however long the run;
    // its rare rollovers are part of the cost of a line.
    LogSetLimit(idx, logOverwrite, 0);
    LogOpen(idx, dir.Path() + "/bench_log.txt");
    if (!LogIsOpen(idx)) {
        state.SkipWithError("log file not opened");
        return;
    }
    for (auto _ : state) LogWriteLn(idx, CMsg);
    state.SetItemsProcessed(state.iterations());
    LogOpen(idx, "");
}
BENCHMARK(BM_LogWriteLn_File);

void BM_Snprintf_SameLine(benchmark::State& state) {
    char buf[256];
    unsigned tid = vq::platform::CurrentThreadId();
    int h = 12, m = 34, s = 56, ms = 789;
    for (auto _ : state) {
        benchmark::DoNotOptimize(h);
        int n = snprintf(buf, sizeof buf, "%02d:%02d:%02d.%03d %08X %s\r\n", h, m, s, ms, tid, CMsg);
        benchmark::DoNotOptimize(n);
        benchmark::DoNotOptimize(buf);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Snprintf_SameLine);

// A line to a logger without file and ring: what a caller pays when logging is off.
void BM_LogWriteLn_Closed(benchmark::State& state) {
    int32_t idx = CreateLogger();
    for (auto _ : state) LogWriteLn(idx, CMsg);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LogWriteLn_Closed);

} // namespace

BENCHMARK_MAIN();
