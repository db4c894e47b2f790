// TVQ_TcpLogRing: the lines a source's TCP receiver brought in and the host has not
// fetched yet, at most 10000; further lines are dropped and the next fetch says so.
//
// Threads: Push runs on a receiver thread; Take and Clear on host threads under the
// export lock. Everything sits behind the ring's lock (FLock), which is taken after the
// export lock and before the log locks (the ring itself does not log).
#pragma once
#include <cstddef>
#include <deque>
#include <string>

#include "core/VQ_DllCommon.h"
#include "platform/Lock.h"

namespace vq {

class TVQ_TcpLogRing {
public:
    static constexpr size_t CCapacity = 10000;

    // False, with the line dropped and the overflow marked, when the ring is full.
    bool Push(const std::string& line);
    // The oldest line into line (empty when none). VQ_Err_ReceiveBufferOverflow when
    // lines were dropped before this one was taken, else VQ_No_Err; an empty ring
    // forgets an overflow.
    TVQ_Result Take(std::string& line);
    void Clear();
    // Lines waiting.
    size_t Count();

private:
    vq::platform::TMutex FLock;
    std::deque<std::string> FLines VQ_GUARDED_BY(FLock);
    bool FOverflow VQ_GUARDED_BY(FLock) = false;
};

} // namespace vq
