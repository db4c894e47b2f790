#include "network/TCPThread.h"

#include <algorithm>
#include <iterator>

#include "core/LogUnit.h"

namespace vq {

TTCPThread::TTCPThread(int32_t logIndex, TTCPThreadMethod method, std::string_view nameSuffix)
    : FName(std::string("TTCPThread").append(nameSuffix)), FLogIndex(logIndex), FMethod(std::move(method)) {
    LogWriteLn(FLogIndex, FName + ".Created");
}

void TTCPThread::Execute() {
    LogWriteLn(FLogIndex, FName + ".Execute");
    // An exception from the method ends the thread here, without the last lines; the
    // thread class takes it.
    if (FMethod()) {
        LogWriteLn(FLogIndex, FName + ".Execute -> ok");
    } else {
        LogError(FLogIndex, FName + ".Execute failed");
    }
    Terminate();
    LogWriteLn(FLogIndex, FName + ".Execute END");
}

TTCPThreadOwner::~TTCPThreadOwner() {
    {
        platform::TLockGuard g(FLock);
        FClosed = true;
    }
    WaitAll();
}

std::vector<std::unique_ptr<TTCPThread>> TTCPThreadOwner::TakeJoinable(bool finishedOnly) {
    const uint32_t self = platform::CurrentThreadId();
    std::vector<std::unique_ptr<TTCPThread>> taken;
    platform::TLockGuard g(FLock);
    auto keep = [&](const std::unique_ptr<TTCPThread>& t) {
        return t->ThreadId() == self || (finishedOnly && !t->Finished());
    };
    auto it = std::stable_partition(FThreads.begin(), FThreads.end(), keep);
    std::move(it, FThreads.end(), std::back_inserter(taken));
    FThreads.erase(it, FThreads.end());
    return taken;
}

bool TTCPThreadOwner::Run(int32_t logIndex, TTCPThreadMethod method, std::string_view nameSuffix) {
    if (!method) return false;
    // Finished workers are joined (at once) before a new one is added.
    for (auto& t : TakeJoinable(true)) t->WaitFor();
    platform::TLockGuard g(FLock);
    if (FClosed) return false;
    auto worker = std::make_unique<TTCPThread>(logIndex, std::move(method), nameSuffix);
    if (!worker->Start()) {
        LogError(logIndex, worker->Name() + ".Start failed");
        return false;
    }
    FThreads.push_back(std::move(worker));
    return true;
}

void TTCPThreadOwner::WaitAll() {
    // Workers may start workers of the same owner; join until none is left.
    for (;;) {
        auto taken = TakeJoinable(false);
        if (taken.empty()) return;
        for (auto& t : taken) t->WaitFor();
    }
}

size_t TTCPThreadOwner::Running() const {
    platform::TLockGuard g(FLock);
    return size_t(std::count_if(FThreads.begin(), FThreads.end(), [](const auto& t) { return !t->Finished(); }));
}

} // namespace vq
