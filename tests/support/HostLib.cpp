/*
 * Loads the library and resolves its exports, creates a fresh temporary folder per test, reads and
 * writes whole files, and opens a connection through a writable buffer.
 */
#include "HostLib.h"

#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>
#include <fstream>
#include <random>
#include <sstream>
#include <unistd.h>

namespace vqtest {

HostLib::HostLib(const std::string& path, int flags) {
    // Flags 0 select RTLD_NOW | RTLD_LOCAL, so all symbols bind at load and stay out of the global
    // namespace.
    FHandle = dlopen(path.c_str(), flags != 0 ? flags : RTLD_NOW | RTLD_LOCAL);
    if (!FHandle) {
        // On failure the handle stays null, Loaded() is false and every export pointer stays null.
        const char* e = dlerror();
        FError = e ? e : "dlopen failed";
        return;
    }
// Each entry of the export list assigns the member of the same name from dlsym by its exact symbol
// name; an unresolved entry stays null and raises Missing().
#define X(fn)                                                                                                          \
    fn = reinterpret_cast<decltype(fn)>(dlsym(FHandle, #fn));                                                          \
    if (!fn) ++FMissing;
#include "vq_exports.inc"
#undef X
}

HostLib::~HostLib() {
    if (FHandle) dlclose(FHandle);
}

TempDir::TempDir() {
    std::filesystem::path base;
    // A set, non-empty VQ_TEST_TMP picks the base folder; otherwise the system's temporary
    // directory is used.
    if (const char* t = std::getenv("VQ_TEST_TMP"); t && *t) base = t;
    else base = std::filesystem::temp_directory_path();
    std::filesystem::create_directories(base);
    std::random_device rd;
    // Random names (process id plus a number below 1000000) are tried until create_directory makes
    // a new folder, so an existing name just leads to another try.
    for (;;) {
        auto p = base / ("t" + std::to_string(getpid()) + "_" + std::to_string(rd() % 1000000));
        std::error_code ec;
        if (std::filesystem::create_directory(p, ec)) {
            FPath = p;
            break;
        }
    }
}

TempDir::~TempDir() {
    std::error_code ec;
    // The error_code form ignores removal failures instead of throwing from a destructor.
    std::filesystem::remove_all(FPath, ec);
}

std::string ReadFile(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::string WriteFile(const TempDir& dir, const std::string& name, const std::string& bytes) {
    const std::string path = dir.Str() + "/" + name;
    // The temporary stream is flushed and closed at the end of this statement, so the file is
    // complete on return; write failures are not reported.
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
}

int32_t OpenConnection(HostLib& lib, int32_t id, const std::string& conn, bool blocking, std::string* text) {
    char buf[1024];
    // conn is cut to 1023 bytes plus its terminator; after the call the buffer's contents are
    // copied into text.
    std::snprintf(buf, sizeof buf, "%s", conn.c_str());
    const int32_t r = lib.Multi_OpenConnection(id, buf, blocking ? 1 : 0);
    if (text) *text = buf;
    return r;
}

} // namespace vqtest
