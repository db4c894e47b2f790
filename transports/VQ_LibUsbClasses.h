// The libusb layer of the USB transports: finds the maker's USB devices by vendor id,
// product id and serial-number string, opens them, and moves bytes through libusb-1.0:
// bulk transfers for CDC devices, one asynchronous interrupt transfer and class control
// transfers for HID devices. Nothing above this unit sees a libusb type.
//
// All objects work in one process-wide libusb context. It is created by the first user
// and counted: every listed device entry and every open device holds it. LibUsbFinalize
// (at unload) ends libusb only when no entry or device holds it any more; otherwise the
// last one to go ends it.
//
// Every libusb result of an open device passes through CheckResult, which keeps the last
// code and its name and logs failures by log index.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Lock.h"

namespace vq {

// A libusb failure while listing, opening, configuring or claiming a device. The message is
// the operation's name, ": " and the libusb error name ("Open: LIBUSB_ERROR_ACCESS");
// Code() is the libusb error code.
class ELibUsb : public std::runtime_error {
public:
    ELibUsb(std::string_view operation, int32_t code);
    int32_t Code() const noexcept { return FCode; }

private:
    int32_t FCode;
};

// Operating-system error numbers of the USB layer, as device errors show them. A libusb
// failure is the negated libusb code (GetSystemErrorCode).
constexpr int32_t CUsbErrOpenFailed = 6;
constexpr int32_t CUsbErrBadFormat = 74;
constexpr int32_t CUsbErrTimeout = 110;
constexpr int32_t CUsbErrException = 574;
// The number a failed CDC read is stored as: an I/O error (1) and a vanished device (4)
// both become CUsbErrOpenFailed; every other number stays.
int32_t UsbReadErrorNumber(int32_t systemCode);

// libusb's name of an error code ("LIBUSB_ERROR_TIMEOUT"); never throws.
std::string LibUsbErrorName(int32_t code);
// The four numbers of the libusb version joined by "." (major.minor.micro.nano).
std::string LibUsbVersionText();

// Ends libusb at unload once nothing holds the context; later users start it again.
void LibUsbFinalize();
// Entries and devices holding the context, and whether libusb is initialised (for checks).
int32_t LibUsbContextUsers();
bool LibUsbContextActive();

struct TVQ_UsbStrings {
    std::string Serialnumber;
    std::string Product;
    std::string Manufacturer;
};

struct TVQ_LibUsbContextRef;

// One attached device as libusb listed it; keeps the device and the context referenced.
// Copies share the reference. Thread-safe for reading.
class TVQ_LibUsbDeviceEntry {
public:
    uint16_t VID() const noexcept { return FVID; }
    uint16_t PID() const noexcept { return FPID; }
    uint8_t BusNumber() const noexcept { return FBus; }
    uint8_t Address() const noexcept { return FAddress; }
    // Reads the serial-number, product and manufacturer strings as ASCII through a handle
    // opened for this read and closed again; a descriptor index of 0 gives an empty string
    // without opening. Throws ELibUsb: "Open: ..." or "GetString: ...".
    TVQ_UsbStrings ReadStrings() const;
    // The same for the serial-number string alone.
    std::string ReadSerialnumber() const;

private:
    friend std::vector<TVQ_LibUsbDeviceEntry> LibUsbFindDevices(uint16_t vid, uint16_t pid);
    friend class TVQ_LibUsbDevice;
    struct TRef;
    std::shared_ptr<TRef> FRef;
    uint16_t FVID = 0, FPID = 0;
    uint8_t FBus = 0, FAddress = 0;
    uint8_t FISerial = 0, FIProduct = 0, FIManufacturer = 0;
};

// The attached devices whose device descriptor carries vid and pid, in libusb's list order.
// Takes the context (starting libusb when needed). Throws ELibUsb when libusb cannot start
// ("Init: ...") or list ("GetDeviceList: ...").
std::vector<TVQ_LibUsbDeviceEntry> LibUsbFindDevices(uint16_t vid, uint16_t pid);

// Logger, last libusb result and the time-out rule shared by the device classes.
// Used by one thread at a time.
class TVQ_LibUsbBase {
public:
    explicit TVQ_LibUsbBase(int32_t logger);

    // FLastError := code; a negative code also sets the error text to its libusb name and
    // logs text + that name through LogError; any other code clears the text.
    void CheckResult(int32_t code, std::string_view text);
    // The negated libusb code of the last failure, 0 when the last result was no failure.
    int32_t GetSystemErrorCode() const noexcept { return FLastError < 0 ? -FLastError : 0; }
    int32_t LastError() const noexcept { return FLastError; }
    const std::string& LastErrorText() const noexcept { return FLastErrorText; }

    // n × multiplier + constant ms for a transfer of n bytes, kept within 1 ms .. 2^31-1 ms
    // (libusb takes 0 as "wait for ever").
    uint32_t ReadTimeout(int64_t n) const noexcept;
    uint32_t WriteTimeout(int64_t n) const noexcept;
    void SetReadTimeouts(int32_t multiplier, int32_t constant) noexcept;
    void SetWriteTimeouts(int32_t multiplier, int32_t constant) noexcept;
    int32_t ReadTimeoutMultiplier() const noexcept { return FReadTimeoutMultiplier; }
    int32_t ReadTimeoutConstant() const noexcept { return FReadTimeoutConstant; }
    int32_t WriteTimeoutMultiplier() const noexcept { return FWriteTimeoutMultiplier; }
    int32_t WriteTimeoutConstant() const noexcept { return FWriteTimeoutConstant; }

    int32_t Logger() const noexcept { return FLogger; }
    uint16_t VID() const noexcept { return FVID; }
    uint16_t PID() const noexcept { return FPID; }
    const std::string& Serialnumber() const noexcept { return FSerialnumber; }

protected:
    ~TVQ_LibUsbBase() = default;
    void SetIds(uint16_t vid, uint16_t pid, std::string serial);
    // Sets FLastError without logging (a read time-out is no failure).
    void SetLastErrorQuiet(int32_t code);
    void SetDefaultTimeouts() noexcept;

private:
    int32_t FLogger;
    int32_t FLastError = 0;
    std::string FLastErrorText;
    uint16_t FVID = 0;
    uint16_t FPID = 0;
    std::string FSerialnumber;
    int32_t FReadTimeoutMultiplier = 0;
    int32_t FReadTimeoutConstant = 1;
    int32_t FWriteTimeoutMultiplier = 20;
    int32_t FWriteTimeoutConstant = 0;
};

// One open device: the libusb handle (owned) and a hold on the context.
class TVQ_LibUsbDevice : public TVQ_LibUsbBase {
public:
    TVQ_LibUsbDevice(const TVQ_LibUsbDevice&) = delete;
    TVQ_LibUsbDevice& operator=(const TVQ_LibUsbDevice&) = delete;

    // libusb_reset_device; throws ELibUsb "Reset: ..." on failure.
    void Reset();
    uint8_t ClaimedInterface() const noexcept { return FInterface; }

protected:
    // Opens the one attached device with vid, pid and exactly this serial-number string.
    // Throws std::runtime_error when there is none or more than one, ELibUsb when libusb
    // fails.
    TVQ_LibUsbDevice(int32_t logger, uint16_t vid, uint16_t pid, const std::string& serial);
    ~TVQ_LibUsbDevice();

    // Finds interface number (alternate setting 0) in the active configuration, checks that
    // it has the endpoints given (address and transfer type), and claims it. When the claim
    // is refused as busy and a kernel driver holds the interface, that driver is detached
    // and the claim repeated. Throws ELibUsb.
    struct TEndpointWant {
        uint8_t Address;
        uint8_t TransferType; // 2 bulk, 3 interrupt
    };
    void ClaimInterface(uint8_t number, std::initializer_list<TEndpointWant> endpoints);
    // Releases the claimed interface and gives it back to a kernel driver we detached.
    // Throws ELibUsb when the release fails.
    void ReleaseInterface();
    bool InterfaceClaimed() const noexcept { return FClaimed; }

    struct THandle;
    std::unique_ptr<THandle> FHandle;

private:
    uint8_t FInterface = 0;
    bool FClaimed = false;
    bool FDetachedDriver = false;
};

// A CDC device: interface 1 claimed, bulk IN 0x82, bulk OUT 0x02 (ESP product ids 0x0612
// and 0x4001) or 0x03. Owned and used by the receive/command thread of the device.
class TVQ_LibUsbDeviceCDC : public TVQ_LibUsbDevice {
public:
    // Opens, sets configuration 1 when another one is active, claims interface 1. Throws.
    TVQ_LibUsbDeviceCDC(int32_t logger, uint16_t vid, uint16_t pid, const std::string& serial);
    // Resets the device, releases the interface and closes it, logging every failure.
    ~TVQ_LibUsbDeviceCDC();

    // One bulk IN transfer of at most buffer.size() bytes with time-out ReadTimeout. True on
    // success and on a time-out (transferred then holds what arrived, often 0, and nothing
    // is logged); false on failure.
    bool Read(std::span<uint8_t> buffer, int32_t& transferred);
    // True when the last Read ended with a zero-length packet: the device ended a transfer
    // whose length was a multiple of the packet size. A time-out moves 0 bytes too.
    bool ReadZeroLengthPacket() const noexcept { return FZeroLengthPacket; }
    // One bulk OUT transfer with time-out WriteTimeout; true on success and on a time-out
    // (which is logged as an error); written holds the bytes moved.
    bool Write(std::span<const uint8_t> data, int32_t& written);
    bool Write(std::string_view data, int32_t& written);

    uint8_t InEndpoint() const noexcept { return FInEndpoint; }
    uint8_t OutEndpoint() const noexcept { return FOutEndpoint; }

private:
    uint8_t FInEndpoint = 0x82;
    uint8_t FOutEndpoint = 0x03;
    bool FZeroLengthPacket = false;
};

// A HID device: interface 0 claimed, one interrupt IN transfer of 64 bytes on 0x81 reused
// for every read, output reports as SET_REPORT control transfers. Used by one thread at a
// time; CancelRead may be called from any thread while the object exists. The transfer's
// completion may run on any thread that handles libusb events (another HID or CDC reader):
// it only records status and length and sets the atomic completed flag; the reading thread
// waits for that flag and takes the bytes and the result itself.
class TVQ_LibUsbDeviceHID : public TVQ_LibUsbDevice {
public:
    TVQ_LibUsbDeviceHID(int32_t logger, uint16_t vid, uint16_t pid, const std::string& serial);
    ~TVQ_LibUsbDeviceHID();

    int32_t InputReportSize() const noexcept { return FInputReportSize; }
    int32_t OutputReportSize() const noexcept { return FOutputReportSize; }

    // One input report of count bytes: a blank standing for the report id, then the data.
    // True with the report, true with nothing (got 0) on a time-out before the first byte,
    // false on failure.
    bool Read(std::string& data, int32_t count, int32_t& got);
    // Up to count bytes from the interrupt endpoint: the count taken, or a negative libusb
    // code (-7 after a time-out).
    int32_t hid_read(std::string& data, int32_t count);
    // One output report; the first byte is the report id (0: not sent). written counts the
    // report id byte when it was dropped.
    bool Write(std::string_view buffer, int32_t& written);
    // Ends the interrupt transfer that hid_read waits for (it then reports a cancel), or,
    // when none runs, the next one.
    void CancelRead();

private:
    struct TTransfer;
    void read_callback(int32_t status, int32_t length);
    // libusb's view of FCompleted for its event wait.
    int* CompletedFlag() noexcept;
    // Reading thread, under FLock: the recorded completion into the fields below.
    void TakeCompletion() VQ_REQUIRES(FLock);
    // Cancels the transfer unless it completed, and handles events until it has ended.
    bool DrainTransfer();

    int32_t FInputReportSize = 129;
    int32_t FOutputReportSize = 129;
    std::unique_ptr<TTransfer> FTransfer;
    platform::TMutex FLock; // leaf
    std::string FReceived VQ_GUARDED_BY(FLock);
    bool FFinished VQ_GUARDED_BY(FLock) = false;
    bool FDataReceived VQ_GUARDED_BY(FLock) = false;
    bool FInFlight VQ_GUARDED_BY(FLock) = false; // submitted, completion not yet taken
    bool FCancelPending VQ_GUARDED_BY(FLock) = false;
    // Written by the completion: status and length, then the flag (release).
    std::atomic<int32_t> FCompletionStatus{0};
    std::atomic<int32_t> FCompletionLength{0};
    std::atomic<int> FCompleted{0};
};

} // namespace vq
