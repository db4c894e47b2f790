// TVQ_ReportRecording: a source's recording of its report lines into a text file, one
// line per report ended by CR LF (CR and LF inside a line become blanks), so that the
// file device can replay it.
//
// Threads: Start and Stop run on host threads under the export lock; Write runs on the
// reading host thread without it. The open file, its name and the line buffer sit
// behind the recording's lock (FLock), which is taken after the export lock and
// before the log locks.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/Lock.h"

namespace vq {

class TVQ_ReportRecording {
public:
    // logIndex and logPrefix: the owning source's library log and line prefix.
    TVQ_ReportRecording(int32_t logIndex, std::string logPrefix);
    // Closes the file without a log line.
    ~TVQ_ReportRecording();
    TVQ_ReportRecording(const TVQ_ReportRecording&) = delete;
    TVQ_ReportRecording& operator=(const TVQ_ReportRecording&) = delete;

    // Closes a running recording, then creates or empties fileName (kept exclusively by
    // this recording, never through a symbolic link) and records into it. False (error
    // line) when the file cannot be opened or another writer holds it.
    bool Start(const std::string& fileName);
    // Closes a running recording: false when none runs.
    bool Stop();
    // Appends one line when a recording runs. A failed write logs an error line and
    // stops the recording. The line buffer keeps its capacity: no allocation per line
    // once it has grown.
    void Write(std::string_view line);
    bool IsRecording() const;

private:
    void CloseLocked() VQ_REQUIRES(FLock);

    const int32_t FLogIndex;
    const std::string FLogPrefix;
    mutable vq::platform::TMutex FLock;
    int FFile VQ_GUARDED_BY(FLock) = -1;
    std::string FFileName VQ_GUARDED_BY(FLock);
    std::string FLineBuffer VQ_GUARDED_BY(FLock);
};

} // namespace vq
