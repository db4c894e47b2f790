// Instructions per report on the report path, counted by valgrind's callgrind, so the
// figure repeats on a loaded machine where times do not.
//
// A binary recording of USB-framed 24-channel frequency reports (UsbReportRecording.h)
// is replayed through Multi_GetReport of the built library, loaded with dlopen as a host
// would. The floor, in the same run and written apart from the library: the same 24
// values of each report, computed beforehand, formatted alone with
// std::to_chars(fixed, 12 decimals) into one line buffer. Heap allocations on the
// library path are counted with a replaced operator new.
//
// Run without valgrind, the program starts itself again under
// `valgrind --tool=callgrind --collect-atstart=no`; the child counts only inside the two
// measured loops (CALLGRIND_TOGGLE_COLLECT) and dumps each loop's count
// (CALLGRIND_DUMP_STATS_AT), which the parent reads back.
//
// Usage: bench_ReportInstructions [measured reports (default 5000)] [library path]
//        [--keep: leave the callgrind files for callgrind_annotate and name them]
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <new>
#include <string>
#include <vector>

#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#define VQ_HAVE_CALLGRIND 1
#else
#define RUNNING_ON_VALGRIND 0
#define CALLGRIND_TOGGLE_COLLECT
#define CALLGRIND_DUMP_STATS_AT(x)
#endif

#include "UsbReportRecording.h"
#include "vq_multisource.h"

extern char** environ;

using namespace vqbench;

namespace {

std::atomic<uint64_t> GAllocations{0};
constexpr size_t kWarmUp = 1000;
constexpr const char* kChildFlag = "--callgrind-child";

// The floor: the 24 values of each report formatted alone, each field behind a ';'.
__attribute__((noinline)) size_t FormatFloor(const std::vector<double>& values, size_t reports, char* line) {
    size_t sink = 0;
    for (size_t r = 0; r < reports; ++r) {
        char* p = line;
        const double* v = &values[r * kChannels];
        for (int c = 0; c < kChannels; ++c) {
            *p++ = ';';
            p = std::to_chars(p, line + 1024, v[c], std::chars_format::fixed, kPlaces).ptr;
        }
        sink += size_t(p - line);
    }
    return sink;
}

int Child(size_t measured, const char* libPath) {
    const size_t reports = kWarmUp + measured;
    const auto dir = std::filesystem::temp_directory_path() / ("vq_bench_ins_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    const std::string file = WriteRecording(dir / "bench_VQ_BinaryData.bin", reports);
    std::vector<double> values(measured * kChannels);
    for (size_t r = 0; r < measured; ++r)
        for (int c = 0; c < kChannels; ++c) values[r * kChannels + size_t(c)] = Value(kWarmUp + r, c);

    void* lib = dlopen(libPath, RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        std::fprintf(stderr, "cannot load %s: %s\n", libPath, dlerror());
        return 1;
    }
    auto create = reinterpret_cast<decltype(&CreateMultiSource)>(dlsym(lib, "CreateMultiSource"));
    auto open = reinterpret_cast<decltype(&Multi_OpenConnection)>(dlsym(lib, "Multi_OpenConnection"));
    auto get = reinterpret_cast<decltype(&Multi_GetReport)>(dlsym(lib, "Multi_GetReport"));
    auto close = reinterpret_cast<decltype(&Multi_CloseConnection)>(dlsym(lib, "Multi_CloseConnection"));
    const int32_t id = create();
    char line[1024];
    std::snprintf(line, sizeof line, "%s", file.c_str());
    if (open(id, line, 0) != 1) {
        std::fprintf(stderr, "open failed: %s\n", line);
        return 1;
    }
    size_t delivered = 0;
    while (delivered < kWarmUp)
        if (get(id, line) != 1) return 1;
        else if (line[0]) ++delivered;

    // The floor, once unmeasured to settle the caches of the to_chars code, then counted.
    char floorLine[1024];
    size_t sink = FormatFloor(values, std::min<size_t>(measured, 100), floorLine);
    CALLGRIND_TOGGLE_COLLECT;
    sink += FormatFloor(values, measured, floorLine);
    CALLGRIND_TOGGLE_COLLECT;
    CALLGRIND_DUMP_STATS_AT("floor");

    const uint64_t allocBefore = GAllocations.load();
    size_t calls = 0, lines = 0;
    std::string first, last;
    CALLGRIND_TOGGLE_COLLECT;
    while (lines < measured) {
        const int32_t r = get(id, line);
        ++calls;
        if (r != 1) break;
        if (line[0]) ++lines;
    }
    CALLGRIND_TOGGLE_COLLECT;
    CALLGRIND_DUMP_STATS_AT("library");
    const uint64_t allocations = GAllocations.load() - allocBefore;
    close(id);
    std::filesystem::remove_all(dir);
    // The check that both loops did the same work: the library's last line against the floor's.
    std::printf("lines %zu calls %zu allocations %llu sink %zu\n", lines, calls,
                static_cast<unsigned long long>(allocations), sink);
    std::printf("library last line: %.60s\n", line);
    std::printf("floor last line:   %.60s\n", floorLine);
    return lines == measured ? 0 : 1;
}

// "summary:" / "totals:" of a callgrind dump, by the client request that triggered it.
std::map<std::string, double> ReadDumps(const std::string& prefix) {
    std::map<std::string, double> counts;
    const std::filesystem::path base(prefix);
    for (const auto& entry : std::filesystem::directory_iterator(base.parent_path())) {
        const std::string name = entry.path().filename().string();
        if (name.rfind(base.filename().string(), 0) != 0) continue;
        std::ifstream in(entry.path());
        std::string row, trigger;
        double total = -1;
        while (std::getline(in, row)) {
            if (row.rfind("desc: Trigger: Client Request: ", 0) == 0) trigger = row.substr(31);
            else if (row.rfind("totals: ", 0) == 0 || (total < 0 && row.rfind("summary: ", 0) == 0))
                total = std::atof(row.c_str() + row.find(' ') + 1);
        }
        if (!trigger.empty() && total >= 0) counts[trigger] = total;
    }
    return counts;
}

} // namespace

void* operator new(size_t n) {
    GAllocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    bool child = false, keep = false;
    std::vector<std::string> plain;
    for (const auto& a : args) {
        if (a == kChildFlag) child = true;
        else if (a == "--keep") keep = true;
        else plain.push_back(a);
    }
    const size_t measured = !plain.empty() ? size_t(std::atoll(plain[0].c_str())) : 5000;
    const std::string libPath = plain.size() > 1 ? plain[1] : VQ_LIB_PATH;
    if (child) return RUNNING_ON_VALGRIND ? Child(measured, libPath.c_str()) : 1;
#ifndef VQ_HAVE_CALLGRIND
    std::fprintf(stderr, "built without valgrind/callgrind.h\n");
    return 1;
#else
    const auto dir = std::filesystem::temp_directory_path() / ("vq_callgrind_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    const std::string prefix = (dir / "report").string();
    std::vector<std::string> cmd = {
        "valgrind",      "--tool=callgrind", "--collect-atstart=no", "--quiet", "--callgrind-out-file=" + prefix,
        "/proc/self/exe"};
    cmd[5] = std::filesystem::read_symlink("/proc/self/exe").string();
    cmd.push_back(std::to_string(measured));
    cmd.push_back(libPath);
    cmd.push_back(kChildFlag);
    std::vector<char*> cargv;
    for (auto& c : cmd) cargv.push_back(c.data());
    cargv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, "valgrind", nullptr, nullptr, cargv.data(), environ) != 0) {
        std::fprintf(stderr, "cannot start valgrind\n");
        return 1;
    }
    int status = 0;
    waitpid(pid, &status, 0);
    const auto counts = ReadDumps(prefix);
    if (!keep) std::filesystem::remove_all(dir);
    else std::printf("callgrind files: %s.*\n", prefix.c_str());
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || !counts.count("floor") || !counts.count("library")) {
        std::fprintf(stderr, "the counted run failed\n");
        return 1;
    }
    const double floor = counts.at("floor") / double(measured);
    const double library = counts.at("library") / double(measured);
    std::printf("instructions per report: floor (24 x to_chars) %.0f, library (Multi_GetReport) %.0f, "
                "ratio %.3f\n",
                floor, library, library / floor);
    return 0;
#endif
}
