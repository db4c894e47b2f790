// Test harness: an emulated USB bus on which the real libusb finds and drives the maker's
// counters. Built on umockdev: its testbed supplies sysfs and the /dev nodes, and a usbfs
// ioctl handler per device plays the device (URB queue, descriptors, kernel-driver state).
//
// One emulation per process. Start() must run before the first libusb_init of the process
// (in main, before any test); it answers false when the process does not run inside the
// umockdev preload (or the harness was built without umockdev, as for armhf): the tests that
// need a device then skip. Stop() removes every device and ends the testbed; the library's
// libusb context must be ended before it.
//
// Thread-safe: every device call may come from any test thread; the handler runs in
// umockdev's worker thread. Device state lives under one pthread mutex per device.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vqtest {

struct UsbEndpointLayout {
    uint8_t Address = 0; // bit 7 set: IN
    uint8_t Attributes = 2; // 2 bulk, 3 interrupt
    uint16_t MaxPacketSize = 64;
    uint8_t Interval = 0;
};

struct UsbInterfaceLayout {
    uint8_t Number = 0;
    uint8_t Class = 0xFF, SubClass = 0, Protocol = 0;
    std::string ClassDescriptors; // raw bytes placed between the interface and its endpoints
    std::vector<UsbEndpointLayout> Endpoints;
    std::string KernelDriver; // driver bound when the device is plugged; empty: none
};

// What one device looks like on the bus. Empty strings get descriptor index 0.
struct UsbDeviceRecord {
    uint16_t VID = 0, PID = 0;
    uint16_t BcdDevice = 0x0100;
    uint8_t DeviceClass = 0;
    std::string Manufacturer, Product, Serialnumber;
    std::vector<UsbInterfaceLayout> Interfaces;
    uint8_t ActiveConfiguration = 1; // sysfs bConfigurationValue; 0: unconfigured
    int Speed = 12; // Mbit/s as sysfs gives it
};

// The maker's counters: CDC with a communication interface 0 (interrupt IN 0x81) and a
// data interface 1 (bulk IN 0x82, bulk OUT 0x02 for ESP product ids, else 0x03), bound to
// cdc_acm; HID with interface 0 (interrupt IN 0x81, 64 bytes), bound to usbhid.
UsbDeviceRecord ColdfireCdcRecord(const std::string& serial); // 16D0:0610
UsbDeviceRecord EspCdcRecord(const std::string& serial, uint16_t vid = 0x16D0, uint16_t pid = 0x0612);
UsbDeviceRecord HidCounterRecord(const std::string& serial, uint16_t pid = 0x0003); // C1CA:0003 / 0004
UsbDeviceRecord HidBootloaderRecord(const std::string& serial); // 16D0:0611

// One control transfer as the device saw it.
struct UsbControlRecord {
    uint8_t RequestType = 0, Request = 0;
    uint16_t Value = 0, Index = 0, Length = 0;
    std::string Data; // OUT: the data stage as sent
};

// URB status values (negative errno, as usbfs reports them) for InjectInStatus.
constexpr int CUrbStall = -32; // -EPIPE
constexpr int CUrbOverflow = -75; // -EOVERFLOW
constexpr int CUrbProtocol = -71; // -EPROTO

class UsbEmulation;

// The device side of one emulated device. Owned by the emulation; valid until removed.
class EmulatedUsbDevice {
public:
    ~EmulatedUsbDevice();
    EmulatedUsbDevice(const EmulatedUsbDevice&) = delete;
    EmulatedUsbDevice& operator=(const EmulatedUsbDevice&) = delete;

    // IN data: the chunk is cut into packets of the endpoint's size. A transfer ends with a
    // short packet, a zero-length packet or a full buffer, as on a real bus.
    void PushIn(uint8_t endpoint, const std::string& chunk);
    void PushZeroLengthPacket(uint8_t endpoint);
    // The next IN transfer of the endpoint ends with this URB status, carrying data (cut to
    // the transfer's buffer) in front.
    void InjectInStatus(uint8_t endpoint, int urbStatus, const std::string& data = {});
    // The next IN transfer completes with data but reports reportedLength bytes, as a faulty
    // host controller or driver might.
    void InjectInflatedLength(uint8_t endpoint, const std::string& data, int reportedLength);
    // Bytes queued and not yet taken by a transfer.
    size_t PendingIn(uint8_t endpoint) const;
    // Drops what is queued and not yet taken (a device that starts its stream afresh).
    void DropIn(uint8_t endpoint);

    // OUT transfers as written, one entry per transfer.
    std::vector<std::string> Out(uint8_t endpoint) const;
    // Waits until at least count OUT transfers reached the endpoint.
    bool WaitOut(uint8_t endpoint, size_t count, int timeoutMs = 10000) const;
    // false: OUT transfers stay pending (the device does not take data) until cancelled.
    void SetOutAccepting(uint8_t endpoint, bool accepting);

    std::vector<UsbControlRecord> Controls() const;
    bool WaitControls(size_t count, int timeoutMs = 10000) const;
    // Class requests stall (SET_REPORT, GET_REPORT and the like).
    void SetClassRequestsStall(bool stall);
    // A control OUT takes at most this many data bytes (-1: all).
    void SetControlOutLimit(int bytes);
    // String descriptor requests stall.
    void SetStringsStall(bool stall);

    // Interface state.
    std::string KernelDriver(uint8_t interface) const;
    void SetKernelDriver(uint8_t interface, const std::string& driver);
    // Another program holds the interface through usbfs: claims fail with EBUSY.
    void SetClaimedElsewhere(uint8_t interface, bool claimed);
    bool ClaimedByHost(uint8_t interface) const;
    int SetConfigurationCount() const;
    int ResetCount() const;
    // IN transfers waiting inside the device.
    int InFlight(uint8_t endpoint) const;
    // How often the host asked for finished transfers (usbfs reaps), answered or not.
    int ReapRequests() const;
    bool WaitInFlight(uint8_t endpoint, int count, int timeoutMs = 10000) const;

    // Unplug: every request fails with ENODEV, running transfers end with ESHUTDOWN, the
    // device leaves sysfs with a "remove" event. Replug: back with fresh state (the record's
    // kernel drivers, empty queues), at the same address or, when newAddress is given, at that
    // one.
    void Unplug();
    void Replug(int newAddress = 0);
    bool Plugged() const;

    int Bus() const;
    int Address() const;
    const UsbDeviceRecord& Record() const;

private:
    friend class UsbEmulation;
    struct Impl;
    explicit EmulatedUsbDevice(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> FImpl;
};

class UsbEmulation {
public:
    // Creates the testbed. False when the process is not in the mock environment.
    static bool Start();
    // Removes every device and ends the testbed.
    static void Stop();
    static bool Active();

    // Plugs a device in at the next free address (or at address when given) of bus 1.
    static EmulatedUsbDevice& Add(const UsbDeviceRecord& record, int address = 0);
    // Unplugs and forgets the device; returns once umockdev is done with it too.
    static void Remove(EmulatedUsbDevice& device);
    static void RemoveAll();
    // Devices whose request handler umockdev has not yet finalized (added and not removed,
    // or removed and still in umockdev's hands).
    static int HandlersAlive();
};

} // namespace vqtest
