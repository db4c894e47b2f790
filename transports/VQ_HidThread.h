// THIDThread: the reading and writing thread of one HID counter connection outside tool
// mode. In its loop it first sends one pending output report, then reads one input report
// into the connection's receive ring. After a failed or empty read it suspends itself; the
// next queued command wakes it. It is created suspended and starts with the first command.
//
// Threads: WriteCommand, GetPendingCount, Resume, Hold/Release and RequestStop are called by
// host threads. FLock (recursive) guards the pending output, each report write and each
// write into the receive ring; the report read itself runs without it. FStateLock guards
// the suspend state (taken after FLock, never around a read or write). The thread is
// stopped cooperatively: terminate flag, wake, cancel of the pending transfer, join.
#pragma once
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/Lock.h"
#include "platform/RecursiveLock.h"
#include "platform/Thread.h"

namespace vq {

class TVQ_BaseDevice;

// The outcome of one report read of the connection.
enum class THidRead : uint8_t {
    hrData, // data[0] is the count, the data bytes follow
    hrDropped, // a malformed report was dropped; read on
    hrFailed, // failure or time-out without data
};

class THIDThread : public platform::TThread {
public:
    using TReadReport = std::function<THidRead(std::string& data)>;
    using TWriteReport = std::function<bool(std::string_view chunk)>;
    using TCancelRead = std::function<void()>;

    // reportSize: bytes per output report without the id (128).
    THIDThread(TVQ_BaseDevice& owner, TReadReport readReport, TWriteReport writeReport, TCancelRead cancelRead,
               int32_t reportSize);
    ~THIDThread() override;

    // Queues the command as whole output reports and wakes the thread; true.
    bool WriteCommand(std::string_view cmd);
    // Whole output reports still pending.
    int32_t GetPendingCount() const;
    // Wakes a suspended thread (starts it the first time). False while it is held.
    bool Resume();
    // Not started yet, or waiting after a failed or empty read.
    bool Suspended() const;
    // For a recovery: true when the thread is suspended; it then stays suspended (Resume is
    // refused) until Release. False when it runs.
    bool Hold();
    // Ends a hold; wakes the thread when output is pending.
    void Release();
    // Terminate flag, wake (a thread never started runs its end: the last pending report
    // goes out), cancel of the pending read. The caller then waits for BodyFinished and joins.
    void RequestStop();
    bool BodyFinished() const;

protected:
    void Execute() override;

private:
    // Sends one pending report under FLock; true when one went out.
    // (Execute calls it holding FLock: the recursive lock is entered again.)
    bool SendPendingReport(const char* line);
    void HandleData(const std::string& data);
    // Waits until resumed or terminated; returns at once when a resume came meanwhile.
    void SuspendSelf();
    void StartLocked() VQ_REQUIRES(FStateLock);

    TVQ_BaseDevice& FOwner;
    const int32_t FLogger;
    const TReadReport FReadReport;
    const TWriteReport FWriteReport;
    const TCancelRead FCancelRead;
    const int32_t FReportSize;

    mutable platform::TRecursiveLock FLock;
    std::string FPendingOutput VQ_GUARDED_BY(FLock);
    bool FIgnoreDataUntilStreamInterrupted = false; // the thread's own

    mutable platform::TMutex FStateLock;
    std::condition_variable FWake;
    bool FStarted VQ_GUARDED_BY(FStateLock) = false;
    bool FSuspended VQ_GUARDED_BY(FStateLock) = true;
    bool FResumeRequested VQ_GUARDED_BY(FStateLock) = false;
    bool FHeld VQ_GUARDED_BY(FStateLock) = false;
    std::atomic<bool> FBodyFinished{false};
};

} // namespace vq
