// Core lists for the benchmarks' pinning: parsing "4-5" or "4,6-7", listing a set's cores,
// pinning every thread of this process or the calling thread to one core.
#pragma once
#include <cstdlib>
#include <dirent.h>
#include <sched.h>
#include <string>
#include <vector>

namespace vqbench {

// Cores from a list such as "4-5" or "4,6-7"; false for a malformed list.
inline bool ParseCores(const std::string& text, cpu_set_t& set) {
    CPU_ZERO(&set);
    size_t i = 0;
    bool any = false;
    while (i < text.size()) {
        char* end = nullptr;
        const long first = std::strtol(text.c_str() + i, &end, 10);
        if (end == text.c_str() + i || first < 0 || first >= CPU_SETSIZE) return false;
        i = size_t(end - text.c_str());
        long last = first;
        if (i < text.size() && text[i] == '-') {
            ++i;
            last = std::strtol(text.c_str() + i, &end, 10);
            if (end == text.c_str() + i || last < first || last >= CPU_SETSIZE) return false;
            i = size_t(end - text.c_str());
        }
        for (long c = first; c <= last; ++c) CPU_SET(int(c), &set);
        any = true;
        if (i < text.size() && text[i] != ',') return false;
        if (i < text.size()) ++i;
    }
    return any;
}

// Pins every thread of this process to the set (threads started later inherit it from the
// thread that starts them); false when the system refused it.
inline bool PinProcess(const cpu_set_t& set) {
    DIR* d = opendir("/proc/self/task");
    if (!d) return false;
    bool ok = true;
    while (const dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        if (sched_setaffinity(pid_t(std::atoi(e->d_name)), sizeof set, &set) != 0) ok = false;
    }
    closedir(d);
    return ok;
}

// The cores of a set, lowest first.
inline std::vector<int> CoresOf(const cpu_set_t& set) {
    std::vector<int> cores;
    for (int c = 0; c < CPU_SETSIZE; ++c)
        if (CPU_ISSET(c, &set)) cores.push_back(c);
    return cores;
}

// Pins the calling thread to one core (threads it starts later inherit it).
inline void PinThreadTo(int core) {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(core, &one);
    sched_setaffinity(0, sizeof one, &one);
}

} // namespace vqbench
