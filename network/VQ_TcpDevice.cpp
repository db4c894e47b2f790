/*
 * Turns a TCP receiver into a read-only device: the receiver's callback frames each arriving chunk
 * into the receive buffer, or reports an empty chunk as the receiver's last outcome. Live devices
 * wrap each chunk as 0x01, its decimal length, 0x02 and the data, while archive devices store
 * chunks unchanged. Opening and closing go to the receiver, and the link check closes a device
 * whose transfer was interrupted. FLossTold carries a result number from the callback to the link
 * check, so that one loss is reported to the host only once.
 */
#include "network/VQ_TcpDevice.h"

#include <atomic>
#include <exception>

#include "core/App_Tools.h"
#include "core/LogUnit.h"

namespace vq {

namespace {

// fetch_add(1) + 1 gives the first live device 0x12000001, the second 0x12000002, and so on,
// across all threads.
std::atomic<int32_t> GTcpSerialCounter{0x12000000};

// Used in log lines: the object's address as a decimal integer.
std::string AddressText(const void* p) { return std::to_string(reinterpret_cast<uintptr_t>(p)); }

} // namespace

TVQ_TcpDevice::TVQ_TcpDevice(int32_t logIndex, int32_t index, TVQ_Event* receiveEvent, bool resetEventWhenEmpty,
                             const std::string& host, uint16_t port)
    : TVQ_TcpDevice(logIndex, index, receiveEvent, resetEventWhenEmpty, host, port, VQ_TCP_Device, 0, 0) {}

TVQ_TcpDevice::TVQ_TcpDevice(int32_t logIndex, int32_t index, TVQ_Event* receiveEvent, bool resetEventWhenEmpty,
                             const std::string& host, uint16_t port, TVQ_DeviceType type, double from, double to)
    : TVQ_BaseDevice(logIndex, index, receiveEvent, resetEventWhenEmpty), FArchiveFrom(from), FArchiveTo(to) {
    SetDirectWrite(true);
    // The type is set before any ToString call, because ToString prints DeviceType().
    SetDeviceType(type);
    // The callback captures this. FReceiver is declared last, so it is destroyed before the other
    // members.
    FReceiver = std::make_unique<TVQ_TcpReceiver>(LogIndex, host, port,
                                                  [this](const std::string& data) { ReceiverCallBack(data); });
    FReceiver->SetLowLevelLog(LowLevelLog());
    if (type == VQ_TCP_Archive) {
        // Archive devices return here and never take a serial number from the counter.
        ReceiveBuffer().SetNoEOL();
        LogWriteLn(LogIndex, "Created TcpArchive: " + ToString() + ", Self=" + AddressText(this));
        return;
    }
    LogWriteLn(LogIndex, "Created TcpDevice: " + ToString() + ", Self=" + AddressText(this));
    Identity().StoreSerialNumber(GTcpSerialCounter.fetch_add(1) + 1, false);
}

std::shared_ptr<TVQ_TcpDevice> TVQ_TcpDevice::CreateTcpArchive(int32_t logIndex, int32_t index, TVQ_Event* receiveEvent,
                                                               bool resetEventWhenEmpty, const std::string& host,
                                                               uint16_t port, double from, double to) {
    return std::shared_ptr<TVQ_TcpDevice>(
        new TVQ_TcpDevice(logIndex, index, receiveEvent, resetEventWhenEmpty, host, port, VQ_TCP_Archive, from, to));
}

TVQ_TcpDevice::~TVQ_TcpDevice() {
    try {
        // Reset inside try so that an exception from the receiver's teardown is logged instead of
        // leaving the destructor.
        FReceiver.reset();
    } catch (const std::exception& e) {
        LogException(LogIndex, "TcpDevice.Destroy", e);
    }
}

std::string TVQ_TcpDevice::ToString() {
    return std::string(DeviceTypeToString(DeviceType())) + ": Receiver=" + (FReceiver ? FReceiver->ToString() : "nil");
}

void TVQ_TcpDevice::SetLowLevelLog(bool value) {
    TVQ_BaseDevice::SetLowLevelLog(value);
    if (FReceiver) FReceiver->SetLowLevelLog(value);
}

void TVQ_TcpDevice::ReceiverCallBack(const std::string& data) {
    // An empty chunk carries no data. It reports the receiver's last outcome, and a failure's
    // number is kept so that CheckDeviceClosed does not report it again.
    if (data.empty()) {
        const TTcpReceiverResult r = FReceiver->LastOutcome();
        SetDeviceError(r.Code, r.Text);
        if (r.Code != VQ_No_Err) {
            FLossTold.store(r.Number);
            LogError(LogIndex,
                     "TcpDevice.ReceiverCallBack (" + std::string(ResultToStr(uint8_t(r.Code))) + "): " + r.Text);
        }
        return;
    }
    std::string piece;
    if (DeviceType() == VQ_TCP_Archive) {
        piece = data;
    } else {
        // Example: "abc" becomes "\x01" "3" "\x02" "abc", 6 bytes. The reserve covers the two
        // markers and the digits.
        piece.reserve(data.size() + 12);
        piece += '\x01';
        piece += std::to_string(data.size());
        piece += '\x02';
        piece += data;
    }
    if (ReceiveBuffer().WriteString(piece)) return;
    const std::string text = "TcpDevice: Receive buffer overflow, buffer cleared";
    SetDeviceError(VQ_Err_ReceiveBufferOverflow, text);
    LogError(LogIndex, text);
    // On overflow the buffer is emptied and the current piece is written again, so the newest
    // piece survives. The second write's result is not checked.
    ReceiveBuffer().Clear();
    ReceiveBuffer().WriteString(piece);
}

bool TVQ_TcpDevice::OpenPort(std::string& errorText) {
    errorText.clear();
    if (PortIsOpened()) return true;
    LogWriteLn(LogIndex, "### Open " + ToString() + (BlockingIO() ? " (BlockingIO)" : "") + " ###");
    SetCFUserID(255);
    SetTransmitBufferAmount(0);
    // Opening forgets an earlier loss, so a stale number cannot suppress a later report.
    FLossTold.store(0);
    bool ok;
    if (DeviceType() == VQ_TCP_Archive) ok = FReceiver->OpenArchive(&ReceiveBuffer(), FArchiveFrom, FArchiveTo);
    else ok = FReceiver->OpenPort(std::string(), false, std::string());
    SetPortIsOpened(ok);
    if (!ok) {
        errorText = FReceiver->LastError();
        SetDeviceError(FReceiver->LastResult(), errorText);
        LogError(LogIndex, "### Failed Open " + ToString() + " ###");
        return false;
    }
    ClearDeviceError();
    LogWriteLn(LogIndex, "### Opened " + ToString() + " ###");
    return true;
}

bool TVQ_TcpDevice::ClosePort() {
    if (!PortIsOpened()) return true;
    LogWriteLn(LogIndex, "### Close TcpDevice " + ToString() + " ###");
    const bool ok = FReceiver->ClosePort();
    // The port counts as closed even when the receiver's close fails.
    SetPortIsOpened(false);
    if (!ok) SetDeviceError(FReceiver->LastResult(), FReceiver->LastError());
    return ok;
}

bool TVQ_TcpDevice::CheckDeviceClosed() {
    if (!PortIsOpened()) return false;
    const bool r = FReceiver->CheckDataTransferInterrupted();
    if (r) {
        // The reason is taken before closing: a request that ends meanwhile must not
        // replace it.
        const TTcpReceiverResult reason = FReceiver->LastOutcome();
        LogError(LogIndex, "TVQ_TcpDevice.CheckDeviceClosed: close connection");
        ClosePort();
        // exchange(0) clears the stored number either way. The report is skipped only when it
        // matches this same failed result.
        if (reason.Code != VQ_No_Err && FLossTold.exchange(0) == reason.Number)
            LogWriteLn(LogIndex, "TVQ_TcpDevice.CheckDeviceClosed: the host was told already: " + reason.Text);
        else SetDeviceError(reason.Code, reason.Text);
    }
    return r;
}

bool TVQ_TcpDevice::DeviceWrite(std::string_view data) {
    // Always refuses: the data is logged as hex and false is returned.
    LogError(LogIndex, "TcpDevice do not send cmd to TCP server: " + StrToHex(data));
    return false;
}

// Forwarded to the receiver without checking whether the port is open.
TVQ_Result TVQ_TcpDevice::SendAppData(std::string& data) { return FReceiver->SendAppData(data); }

} // namespace vq
