#include "devices/VQ_RawRecording.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "core/LogUnit.h"

namespace vq {

namespace {

std::string ErrnoText(int err) { return std::generic_category().message(err); }

} // namespace

TVQ_RawRecording::~TVQ_RawRecording() {
    std::lock_guard<std::mutex> g(FLock);
    CloseLocked();
}

bool TVQ_RawRecording::Start(const std::string& fileName) {
    std::lock_guard<std::mutex> g(FLock);
    CloseLocked();
    // Created when missing and emptied only once this recording holds it alone, so a
    // file that another recording is writing is never cut.
    const int fd = ::open(fileName.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        LogError(FLogIndex, "TVQ_BaseDevice.SaveBinaryData to " + fileName + " failed: " + ErrnoText(errno));
        return false;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
        ::close(fd);
        LogError(FLogIndex, "TVQ_BaseDevice.SaveBinaryData to " + fileName + " failed: file in use");
        return false;
    }
    struct stat st {};
    // Only a regular file has a size to cut (a device or a pipe is written as it is).
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::ftruncate(fd, 0) != 0) {
        const int err = errno;
        ::close(fd);
        LogError(FLogIndex, "TVQ_BaseDevice.SaveBinaryData to " + fileName + " failed: " + ErrnoText(err));
        return false;
    }
    FFile = fd;
    FFileName = fileName;
    const bool raw = fileName.find("Raw") != std::string::npos;
    FSaveRawData.store(raw);
    FRecording.store(true);
    LogWriteLn(FLogIndex, "TVQ_BaseDevice.SaveBinaryData to " + fileName + ", SaveRawData=" + (raw ? "True" : "False"));
    return true;
}

bool TVQ_RawRecording::Stop() {
    std::lock_guard<std::mutex> g(FLock);
    if (FFile < 0) return false;
    LogWriteLn(FLogIndex, "TVQ_BaseDevice.StopSaveBinaryData");
    CloseLocked();
    return true;
}

void TVQ_RawRecording::Release() {
    std::lock_guard<std::mutex> g(FLock);
    CloseLocked();
}

void TVQ_RawRecording::CloseLocked() {
    FRecording.store(false);
    if (FFile < 0) return;
    ::close(FFile);
    FFile = -1;
    FFileName.clear();
}

void TVQ_RawRecording::Write(std::string_view bytes) noexcept {
    if (bytes.empty() || !FRecording.load(std::memory_order_acquire)) return;
    try {
        std::lock_guard<std::mutex> g(FLock);
        if (FFile < 0) return;
        const char* p = bytes.data();
        size_t left = bytes.size();
        while (left > 0) {
            const ssize_t n = ::write(FFile, p, left);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                // The transport must keep reading: the recording is given up instead.
                const int err = n < 0 ? errno : EIO;
                const std::string fileName = FFileName;
                CloseLocked();
                LogError(FLogIndex, "TVQ_BaseDevice.WriteBinaryData to " + fileName + " failed: " + ErrnoText(err) +
                                        ", recording stopped");
                return;
            }
            p += n;
            left -= size_t(n);
        }
    } catch (...) {
        // Only the log layer can throw here; a transport thread must not die of it.
    }
}

} // namespace vq
