// Test harness: loads a built deliverable with dlopen, as a host would, and resolves
// all 69 exports through their public prototypes.
#pragma once
#include <filesystem>
#include <string>

#include "vq_multisource.h"

namespace vqtest {

class HostLib {
public:
    // Loads the library at path (default: libvq_linux_arm32.so of this build) with the
    // dlopen flags given (default: RTLD_NOW | RTLD_LOCAL).
    explicit HostLib(const std::string& path = VQ_LIB_PATH, int flags = 0);
    ~HostLib();
    HostLib(const HostLib&) = delete;
    HostLib& operator=(const HostLib&) = delete;

    bool Loaded() const { return FHandle != nullptr; }
    const std::string& Error() const { return FError; }
    // Number of exports that dlsym could not resolve.
    int Missing() const { return FMissing; }
    void* Handle() const { return FHandle; }

#define X(name) decltype(&::name) name = nullptr;
#include "vq_exports.inc"
#undef X

private:
    void* FHandle = nullptr;
    std::string FError;
    int FMissing = 0;
};

// A fresh temporary folder for one test, removed again when it goes out of scope.
class TempDir {
public:
    TempDir();
    ~TempDir();
    const std::filesystem::path& Path() const { return FPath; }
    std::string Str() const { return FPath.string(); }

private:
    std::filesystem::path FPath;
};

// Reads a whole file as bytes.
std::string ReadFile(const std::filesystem::path& p);
// Writes bytes to dir/name and returns the file's path.
std::string WriteFile(const TempDir& dir, const std::string& name, const std::string& bytes);
// Multi_OpenConnection of source id with conn in a 1024-byte buffer; text, when given,
// receives what the buffer holds afterwards.
int32_t OpenConnection(HostLib& lib, int32_t id, const std::string& conn, bool blocking = false,
                       std::string* text = nullptr);

// Waits until pred() is true or the deadline passes; returns pred().
template <class Pred> bool WaitUntil(Pred pred, int timeoutMs = 10000);

} // namespace vqtest

#include <chrono>
#include <thread>
template <class Pred> bool vqtest::WaitUntil(Pred pred, int timeoutMs) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return pred();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}
