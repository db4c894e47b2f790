/*
 * A bounded line queue under one lock: Push drops lines beyond CCapacity and marks an overflow,
 * and Take hands out the oldest line, reporting a marked overflow once along with it.
 */
#include "api/VQ_TcpLogRing.h"

namespace vq {

bool TVQ_TcpLogRing::Push(const std::string& line) {
    vq::platform::TLockGuard lock(FLock);
    if (FLines.size() >= CCapacity) {
        FOverflow = true;
        return false;
    }
    FLines.push_back(line);
    return true;
}

TVQ_Result TVQ_TcpLogRing::Take(std::string& line) {
    line.clear();
    vq::platform::TLockGuard lock(FLock);
    if (FLines.empty()) {
        // An empty queue clears the overflow mark without reporting it, so that overflow is lost.
        FOverflow = false;
        return VQ_No_Err;
    }
    line = std::move(FLines.front());
    FLines.pop_front();
    if (FOverflow) {
        FOverflow = false;
        return VQ_Err_ReceiveBufferOverflow;
    }
    return VQ_No_Err;
}

void TVQ_TcpLogRing::Clear() {
    vq::platform::TLockGuard lock(FLock);
    FLines.clear();
    FOverflow = false;
}

size_t TVQ_TcpLogRing::Count() {
    vq::platform::TLockGuard g(FLock);
    return FLines.size();
}

} // namespace vq
