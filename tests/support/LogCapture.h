// Test helper: a logger of the log layer whose lines go to a file in a fresh temporary
// folder, so a test can check what a unit logged; its exception dumps go to that folder
// too. Header-only.
#pragma once
#include <string>
#include <string_view>

#include "HostLib.h"
#include "core/LogUnit.h"

using namespace vq;

namespace vqtest {

class LogCapture {
public:
    LogCapture() {
        LogUnitInitialize();
        FIndex = CreateLogger();
        FFile = (FDir.Path() / "capture.log").string();
        LogOpen(FIndex, FFile);
        LogSetPath(FIndex, FDir.Str());
    }
    ~LogCapture() { LogOpen(FIndex, ""); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    int32_t Index() const { return FIndex; }
    // Everything written so far (header lines included).
    std::string Text() const { return ReadFile(FFile); }
    bool Contains(std::string_view s) const { return Text().find(s) != std::string::npos; }
    size_t CountOf(std::string_view s) const {
        const std::string t = Text();
        size_t n = 0;
        for (size_t p = t.find(s); p != std::string::npos; p = t.find(s, p + s.size())) ++n;
        return n;
    }
    // Text written from now on is what Since(mark) returns.
    size_t Mark() const { return Text().size(); }
    std::string Since(size_t mark) const {
        const std::string t = Text();
        return mark < t.size() ? t.substr(mark) : std::string();
    }

private:
    TempDir FDir;
    int32_t FIndex = -1;
    std::string FFile;
};

} // namespace vqtest
