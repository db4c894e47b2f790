// Local devices: the serial ports and USB devices attached to this machine as the last
// enumeration found them, the devices of earlier enumerations that vanished while
// they still held received data (the in-use list), and the enumeration's error text.
// Serial ports are found under "/dev/serial/by-path/" and as "/dev/ttyS0" and
// "/dev/ttyS1"; USB devices are the maker's counters found through libusb by their
// vendor and product ids (HID devices first, then CDC devices), each described by its
// serial-number, product and manufacturer strings.
//
// Threads: the enumeration export and the device choice call these on host threads
// under the export lock; the unit does not rely on that and guards its state with its
// own lock (the local-device lock). That lock is taken after the export lock and
// before a device's ring lock (a device is asked for its buffered bytes while it is
// held) and the log locks. Devices dropped from the lists are freed after the lock is
// left.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vq {

class TVQ_BaseDevice;

// The serial port paths: the targets of the links in "/dev/serial/by-path/" (a relative
// target is joined to that directory and normalised; the working directory is never
// changed), then "/dev/ttyS0" and "/dev/ttyS1" when they exist. errorText: the last
// failure, empty when none; what was found so far stays listed.
std::vector<std::string> EnumSerialDevices(std::string& errorText);
std::vector<std::string> EnumSerialDevices_Linux(std::string& errorText);
// Whether EnumSerialDevices would list path (a silent serial line asks this when it looks
// for its port). One scan answers every caller until the folders it reads change (watched
// with inotify), so many silent lines cost no scan while nothing is plugged or unplugged,
// and a port that comes or goes is seen by the next question. Where the folders cannot be
// watched, one scan answers every caller for half a second. generation (when given): the
// scan that answered, as TSerialListingWake counts them.
bool IsSerialPortListed(const std::string& path, uint64_t* generation = nullptr);
// What a silent serial line sleeps on instead of looking for its port on a timer: one per
// scan of the shared listing, while its folders are watched. Once the line found its port
// in this scan (the same Generation), a change of the folders makes one of Fds readable:
// the watch's descriptor while the change waits untaken, and the scan's own end (set for
// good once a later scan replaced it). The line then asks IsSerialPortListed again (which
// takes the waiting change) and sleeps on the newest one. Holding it keeps both open.
struct TSerialListingWake {
    uint64_t Generation = 0; // the scan (1, 2, ...)
    int Fds[2] = {-1, -1};
};
// The newest scan's; null before the first scan or where the folders cannot be watched
// (the line then looks on its timer).
std::shared_ptr<const TSerialListingWake> SerialListingWake();
// Owning lists of enumerated USB devices (TVQ_UsbDevice objects).
using TVQ_LocalDeviceList = std::vector<std::shared_ptr<TVQ_BaseDevice>>;
// All maker USB devices: HID devices first, then CDC devices. errorText: "HID: " + the
// HID errors, then "; CDC: " + the CDC errors (the CDC errors alone without prefix). A
// device whose strings cannot be read is left out quietly. Throws only when libusb cannot
// start.
TVQ_LocalDeviceList VQ_EnumUsbDevices_Linux(int32_t logIndex, std::string& errorText);
// 16D0:0610 (Coldfire), 16D0:0612 (ESP), 303A:4001 (Espressif) as VQ_CDC devices.
TVQ_LocalDeviceList VQ_EnumCDCDevices(int32_t logIndex, std::string& errorText);
// C1CA:0003, C1CA:0004, 16D0:0611 as VQ_HID devices.
TVQ_LocalDeviceList VQ_EnumHIDDevices(int32_t logIndex, std::string& errorText);

// The folder the serial enumeration treats as "/". The library's own definition is
// always empty; only a test executable linking the static library replaces it with a
// definition of its own, so a deliverable can never be pointed elsewhere.
std::string SerialEnumerationRoot();

// One enumeration pass. listText: the names of the devices the flags ask for (bit 0
// serial ports, bit 1 USB devices), joined by ','. Result: the error bits (bit 2: CAN
// devices were asked for and are not supported); their texts are appended to the
// enumeration error text. Devices of the previous pass that are open or still hold
// received data are kept alive: those no longer open go to the in-use list.
int32_t EnumerateLocalDevices(uint8_t flags, std::string& listText);
// The texts of the enumeration's errors since the last clear, joined by "; ".
std::string EnumerateErrorText();
void ClearEnumerateErrorText();
void AppendEnumerateError(const std::string& text);
// The enumerated local device with this name (nullptr and errorText when none);
// enumerates once by itself when no enumeration ran yet.
std::shared_ptr<TVQ_BaseDevice> FindLocalDevice(const std::string& name, std::string& errorText);
// Takes a device out of the in-use list.
void RemoveFromInUseList(const TVQ_BaseDevice* device);
// Drops every list and the error text (the export layer's unload); then ends libusb when
// no USB thread and no open USB device hold it.
void ClearLocalDevices();

} // namespace vq
