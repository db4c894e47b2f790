#include "api/VQ_ReportRecording.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/App_Files.h"
#include "core/LogUnit.h"

namespace vq {

TVQ_ReportRecording::TVQ_ReportRecording(int32_t logIndex, std::string logPrefix)
    : FLogIndex(logIndex), FLogPrefix(std::move(logPrefix)) {}

TVQ_ReportRecording::~TVQ_ReportRecording() {
    vq::platform::TLockGuard lock(FLock);
    CloseLocked();
}

bool TVQ_ReportRecording::Start(const std::string& fileName) {
    vq::platform::TLockGuard lock(FLock);
    CloseLocked();
    // Emptied only once this recording holds it alone: a file that another writer holds
    // is never cut, and a link in place of the file is refused.
    std::string why;
    const int fd = OpenExclusiveWrite(fileName, TFileCreation::MayExist, why);
    if (fd < 0) {
        LogError(FLogIndex, "SaveReportData to " + fileName + " failed: " + why);
        return false;
    }
    FFile = fd;
    FFileName = fileName;
    LogWriteLn(FLogIndex, "SaveReportData to " + fileName);
    return true;
}

bool TVQ_ReportRecording::Stop() {
    vq::platform::TLockGuard lock(FLock);
    if (FFile < 0) return false;
    LogWriteLn(FLogIndex, "StopSaveReportData");
    CloseLocked();
    return true;
}

bool TVQ_ReportRecording::IsRecording() const {
    vq::platform::TLockGuard lock(FLock);
    return FFile >= 0;
}

void TVQ_ReportRecording::Write(std::string_view line) {
    vq::platform::TLockGuard lock(FLock);
    if (FFile < 0) return;
    // CR and LF inside a line would split it in the recording.
    std::string& buf = FLineBuffer;
    buf.assign(line);
    for (char& c : buf)
        if (c == '\r' || c == '\n') c = ' ';
    buf += "\r\n";
    size_t done = 0;
    while (done < buf.size()) {
        const ssize_t n = ::write(FFile, buf.data() + done, buf.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            LogError(FLogIndex, FLogPrefix + ".WriteReportData failed, recording stopped: " + FFileName + ": " +
                                    std::strerror(errno));
            CloseLocked();
            return;
        }
        done += size_t(n);
    }
}

void TVQ_ReportRecording::CloseLocked() {
    if (FFile >= 0) ::close(FFile);
    FFile = -1;
    FFileName.clear();
}

} // namespace vq
