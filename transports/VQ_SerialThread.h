// The receive/command thread of a serial device whose peer is an ESP processor: in turn
// it writes the next queued command and reads one transmit-report frame with the
// device's frame reading.
//
// Threads: AddCommand and PendingCount are called by host threads; the queue is guarded
// by the thread's own lock (FCmdLock), never held while the port is read or written. The
// owner stops the thread by its terminate flag and a cancel of the port's running read,
// then joins it, and releases the port only after that. A silent line under repair
// sleeps in one poll on its port; AddCommand wakes it, so a command goes out at once.
#pragma once
#include <cstdint>
#include <deque>
#include <string>

#include "platform/Lock.h"
#include "platform/Thread.h"

namespace vq {

class TVQ_SerialDevice;

class TVQ_SerialThread : public platform::TThread {
public:
    explicit TVQ_SerialThread(TVQ_SerialDevice& owner);
    ~TVQ_SerialThread() override;
    // Queues one command in the form that goes on the line (length byte first).
    void AddCommand(const std::string& command) VQ_EXCLUDES(FCmdLock);
    size_t PendingCount() const VQ_EXCLUDES(FCmdLock);

protected:
    void Execute() override;

private:
    void SendNextCommand() VQ_EXCLUDES(FCmdLock);

    TVQ_SerialDevice& FOwner;
    const int32_t FLogIndex;
    mutable platform::TMutex FCmdLock;
    std::deque<std::string> FCmdQueue VQ_GUARDED_BY(FCmdLock);
};

} // namespace vq
