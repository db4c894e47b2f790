// TVQ_TcpDevice: reads another instance's TCP server as if it were a counter. It owns one
// TVQ_TcpReceiver, whose callback writes what arrives into the receive ring; the report
// reader takes it out with the TCP framing (live kind VQ_TCP_Device: 0x01, the length in
// decimal digits, 0x02, the line) or the archive framing (VQ_TCP_Archive: the stored
// lines as they come). The device sends no commands; it only receives.
//
// Live devices get made-up serial numbers from a process-wide counter (0x12000000 + 1,
// + 2, ...); archive devices keep -1.
//
// Threads: open, close, the link check (CheckDeviceClosed, from the report read) and
// SendAppData on host threads; the callback on the receiver's connection threads. The
// receiver is freed (its threads joined) before the base class frees the rings.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "devices/VQ_BaseDevice.h"
#include "network/VQ_TcpReceiver.h"

namespace vq {

class TVQ_TcpDevice final : public TVQ_BaseDevice {
public:
    // Live reception of every report line of host:port.
    TVQ_TcpDevice(int32_t logIndex, int32_t index, TVQ_Event* receiveEvent, bool resetEventWhenEmpty,
                  const std::string& host, uint16_t port);
    // Archive reception from `from` to `to` (0: no end).
    static std::shared_ptr<TVQ_TcpDevice> CreateTcpArchive(int32_t logIndex, int32_t index, TVQ_Event* receiveEvent,
                                                           bool resetEventWhenEmpty, const std::string& host,
                                                           uint16_t port, double from, double to);
    ~TVQ_TcpDevice() override;

    std::string ToString() override;
    void SetLowLevelLog(bool value) override;
    bool CheckDeviceClosed() override;
    bool ClosePort() override;
    bool OpenPort(std::string& errorText) override;
    bool DeviceWrite(std::string_view data) override;

    TVQ_Result SendAppData(std::string& data);
    TVQ_TcpReceiver& Receiver() { return *FReceiver; }
    double ArchiveFrom() const { return FArchiveFrom; }
    double ArchiveTo() const { return FArchiveTo; }

private:
    TVQ_TcpDevice(int32_t logIndex, int32_t index, TVQ_Event* receiveEvent, bool resetEventWhenEmpty,
                  const std::string& host, uint16_t port, TVQ_DeviceType type, double from, double to);
    void ReceiverCallBack(const std::string& data);

    double FArchiveFrom = 0;
    double FArchiveTo = 0;
    std::unique_ptr<TVQ_TcpReceiver> FReceiver;
    // The number of the receiver's result the callback told the host when the data
    // connection was lost (the server closed it, or a socket error ended it); 0: none. The
    // link check that closes the device for that same result later tells it no second
    // time; a later result (another failure) it tells. An opening forgets it.
    std::atomic<uint64_t> FLossTold{0};
};

} // namespace vq
