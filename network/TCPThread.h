// One-shot worker: runs one Boolean method of an object once on a thread of its own and
// writes its start and outcome to a log:
//   <Name>.Created           (creating thread)
//   <Name>.Execute           (worker)
//   <Name>.Execute -> ok     or the error line <Name>.Execute failed
//   <Name>.Execute END
// Name is "TTCPThread" followed by the suffix given at the start. The creator goes on at
// once and does not learn the result; the method records what it achieves in its object.
//
// Workers belong to a TTCPThreadOwner, which joins them: finished ones whenever it starts
// another, all of them when it is destroyed. No worker outlives its owner, so an object
// whose methods run on workers declares its owner as its last member (destroyed
// first) and the methods never run on a freed object. The method cannot be stopped from
// outside: the owner waits until it returns.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Lock.h"
#include "platform/Thread.h"

namespace vq {

// The work of one worker: a method of an object, no arguments, Boolean result.
using TTCPThreadMethod = std::function<bool()>;

class TTCPThread final : public platform::TThread {
public:
    TTCPThread(int32_t logIndex, TTCPThreadMethod method, std::string_view nameSuffix);
    ~TTCPThread() override { StopAndWait(); }

    const std::string& Name() const { return FName; }

protected:
    void Execute() override;

private:
    std::string FName;
    int32_t FLogIndex;
    TTCPThreadMethod FMethod;
};

class TTCPThreadOwner {
public:
    TTCPThreadOwner() = default;
    // Refuses new workers and joins every worker.
    ~TTCPThreadOwner();
    TTCPThreadOwner(const TTCPThreadOwner&) = delete;
    TTCPThreadOwner& operator=(const TTCPThreadOwner&) = delete;

    // Creates a worker that runs method once, logging its lines to logIndex. False when
    // there is no method, the owner is being destroyed, or the system could not start
    // the thread (error line <Name>.Start failed); the method does not run then.
    bool Run(int32_t logIndex, TTCPThreadMethod method, std::string_view nameSuffix = {});
    // Joins every worker started so far (not the calling one, when a worker calls it).
    void WaitAll();
    // Workers whose method has not finished yet.
    size_t Running() const;

private:
    std::vector<std::unique_ptr<TTCPThread>> TakeJoinable(bool finishedOnly);

    mutable platform::TMutex FLock;
    bool FClosed VQ_GUARDED_BY(FLock) = false;
    std::vector<std::unique_ptr<TTCPThread>> FThreads VQ_GUARDED_BY(FLock);
};

} // namespace vq
