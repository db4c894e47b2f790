#include "devices/VQ_RawRecording.h"

#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "core/App_Files.h"
#include "core/LogUnit.h"
#include "platform/SystemError.h"

namespace vq {

namespace {

using platform::ErrnoText;

} // namespace

TVQ_RawRecording::~TVQ_RawRecording() {
    vq::platform::TLockGuard g(FLock);
    CloseLocked();
}

bool TVQ_RawRecording::Start(const std::string& fileName) {
    vq::platform::TLockGuard g(FLock);
    CloseLocked();
    // Emptied only once this recording holds it alone: a file that another writer holds
    // is never cut, and a link in place of the file is refused.
    std::string why;
    const int fd = OpenExclusiveWrite(fileName, TFileCreation::MayExist, why);
    if (fd < 0) {
        LogError(FLogIndex, "TVQ_BaseDevice.SaveBinaryData to " + fileName + " failed: " + why);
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
    vq::platform::TLockGuard g(FLock);
    if (FFile < 0) return false;
    LogWriteLn(FLogIndex, "TVQ_BaseDevice.StopSaveBinaryData");
    CloseLocked();
    return true;
}

void TVQ_RawRecording::Release() {
    vq::platform::TLockGuard g(FLock);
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
        vq::platform::TLockGuard g(FLock);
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
