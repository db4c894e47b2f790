#include "api/VQ_TcpLogRing.h"

namespace vq {

bool TVQ_TcpLogRing::Push(const std::string& line) {
    std::lock_guard<std::mutex> lock(FLock);
    if (FLines.size() >= CCapacity) {
        FOverflow = true;
        return false;
    }
    FLines.push_back(line);
    return true;
}

TVQ_Result TVQ_TcpLogRing::Take(std::string& line) {
    line.clear();
    std::lock_guard<std::mutex> lock(FLock);
    if (FLines.empty()) {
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
    std::lock_guard<std::mutex> lock(FLock);
    FLines.clear();
    FOverflow = false;
}

size_t TVQ_TcpLogRing::Count() {
    std::lock_guard<std::mutex> g(FLock);
    return FLines.size();
}

} // namespace vq
