#include "transports/VQ_LocalDevice.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <span>
#include <system_error>
#include <vector>

#include <sys/eventfd.h>
#include <unistd.h>

#include "core/LogUnit.h"
#include "devices/VQ_BaseDevice.h"
#include "devices/VQ_DeviceKinds.h"
#include "platform/Clock.h"
#include "platform/DirectoryWatch.h"
#include "platform/Lock.h"
#include "platform/NeverDestroyed.h"
#include "transports/VQ_LibUsbClasses.h"
#include "transports/VQ_SerialDevice.h"
#include "transports/VQ_UsbDevice.h"
#include "transports/VQ_UsbThread.h"

namespace vq {

// Replaced only by test executables (see the header); weak so that their definition wins.
__attribute__((weak)) std::string SerialEnumerationRoot() { return std::string(); }

std::vector<std::string> EnumSerialDevices_Linux(std::string& errorText) {
    namespace fs = std::filesystem;
    errorText.clear();
    std::vector<std::string> result;
    const std::string root = SerialEnumerationRoot();
    std::error_code ec;
    if (fs::is_directory(root + "/dev/serial/", ec)) {
        const std::string dirName = "/dev/serial/" + std::string("by-path/");
        const std::string dir = root + dirName;
        if (!fs::is_directory(dir, ec)) {
            errorText = "Directory does not exist: " + dir;
        } else {
            fs::directory_iterator it(dir, ec), end;
            for (; !ec && it != end; it.increment(ec)) {
                std::error_code typeEc;
                if (it->is_directory(typeEc)) continue;
                const std::string name = it->path().filename().string();
                std::error_code linkEc;
                fs::path target = fs::read_symlink(it->path(), linkEc);
                if (linkEc || target.empty()) {
                    const int code = linkEc ? linkEc.value() : EINVAL;
                    errorText = "Reading link from file " + dir + name + " failed(" + std::to_string(code) +
                                ")=" + std::strerror(code);
                    continue;
                }
                if (target.is_relative()) target = (fs::path(dir) / target).lexically_normal();
                result.push_back(target.string());
            }
        }
    }
    for (const char* tty : {"/dev/ttyS0", "/dev/ttyS1"}) {
        const std::string path = root + tty;
        if (fs::exists(path, ec)) result.push_back(path);
    }
    return result;
}

namespace {

// One scan's watch of the folders and its end, handed to the silent lines that sleep on
// it (TSerialListingWake). The watch is read (Changed) only under the listing lock while
// the scan is the newest; a line that still holds an older one only polls its descriptors.
struct TWatchedScan : TSerialListingWake {
    platform::TDirectoryWatch Watch;
    int EndFd = -1; // eventfd, set once when a later scan replaces this one

    TWatchedScan() = default;
    TWatchedScan(const TWatchedScan&) = delete;
    TWatchedScan& operator=(const TWatchedScan&) = delete;
    ~TWatchedScan() {
        if (EndFd >= 0) ::close(EndFd);
    }
    // False when the chain is not covered or the end descriptor cannot be had.
    bool Start(const std::vector<std::string>& chain, uint64_t generation) {
        if (!Watch.Start(chain)) return false;
        EndFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (EndFd < 0) return false;
        Generation = generation;
        Fds[0] = Watch.Handle();
        Fds[1] = EndFd;
        return true;
    }
    void End() const {
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(EndFd, &one, sizeof one); // never taken: stays set
    }
};

// The serial ports as one scan found them, shared by every silent serial line that asks
// whether its port is still there. The scan is read again only when the folders it reads
// changed (a watch on "/dev", "/dev/serial" and "/dev/serial/by-path": a link or a port
// that comes or goes is seen by the next question); where that watch cannot be set up,
// one scan answers every line for CListingMaxAgeMs.
struct TSerialListing {
    platform::TMutex Lock; // the serial-listing lock: a leaf, only file-system calls while held
    std::string Root VQ_GUARDED_BY(Lock); // the enumeration root the scan ran under
    uint64_t StampMs VQ_GUARDED_BY(Lock) = 0; // when it ran; 0: never
    uint64_t Generation VQ_GUARDED_BY(Lock) = 0; // counts the scans
    std::vector<std::string> Paths VQ_GUARDED_BY(Lock);
    std::shared_ptr<TWatchedScan> Scan VQ_GUARDED_BY(Lock); // null: not watched
};
constexpr uint64_t CListingMaxAgeMs = 500;

TSerialListing& SerialListing() { return platform::NeverDestroyed<TSerialListing>(); }

// Whether the listing must be read again: never read, another root, a change seen by the
// watch, or (without a watch) older than CListingMaxAgeMs.
bool ListingStale(TSerialListing& l, const std::string& root, uint64_t now) VQ_REQUIRES(l.Lock) {
    if (l.StampMs == 0 || l.Root != root) return true;
    if (l.Scan) return l.Scan->Watch.Changed();
    return now - l.StampMs >= CListingMaxAgeMs;
}

// Ends the newest scan's watch: the lines asleep on it wake and ask again.
void EndScan(TSerialListing& l) VQ_REQUIRES(l.Lock) {
    if (l.Scan) l.Scan->End();
    l.Scan.reset();
}

} // namespace

bool IsSerialPortListed(const std::string& path, uint64_t* generation) {
    const std::string root = SerialEnumerationRoot();
    TSerialListing& l = SerialListing();
    platform::TSpinLockGuard g(l.Lock); // silent lines that fell silent together ask together
    const uint64_t now = platform::MonotonicMs();
    if (ListingStale(l, root, now)) {
        EndScan(l);
        // The watch starts before the scan: a change while it runs is seen next time.
        auto scan = std::make_shared<TWatchedScan>();
        if (scan->Start({root + "/dev", root + "/dev/serial", root + "/dev/serial/by-path"}, l.Generation + 1))
            l.Scan = std::move(scan);
        std::string error;
        l.Paths = EnumSerialDevices_Linux(error);
        l.Root = root;
        l.StampMs = now | 1;
        ++l.Generation;
    }
    if (generation) *generation = l.Generation;
    return std::find(l.Paths.begin(), l.Paths.end(), path) != l.Paths.end();
}

std::shared_ptr<const TSerialListingWake> SerialListingWake() {
    TSerialListing& l = SerialListing();
    platform::TSpinLockGuard g(l.Lock);
    return l.Scan;
}

std::vector<std::string> EnumSerialDevices(std::string& errorText) {
    errorText.clear();
    return EnumSerialDevices_Linux(errorText);
}

// ---- USB ------------------------------------------------------------------------------------

namespace {

struct TUsbKind {
    uint16_t VID, PID;
    const char* Name;
};

constexpr TUsbKind CCdcKinds[] = {{0x16D0, 0x0610, "Coldfire"}, {0x16D0, 0x0612, "ESP"}, {0x303A, 0x4001, "Espressif"}};
constexpr TUsbKind CHidKinds[] = {{0xC1CA, 0x0003, ""}, {0xC1CA, 0x0004, ""}, {0x16D0, 0x0611, ""}};

void AppendText(std::string& text, const std::string& more) {
    if (!text.empty()) text += "; ";
    text += more;
}

// Takes the libusb context once and logs the libusb version with the caller's prefix.
void TakeContext(int32_t logIndex, const char* prefix) {
    static std::once_flag once;
    std::call_once(once, [&] {
        LibUsbFindDevices(0, 0); // starts libusb; throws when it cannot
        LogWriteLn(logIndex, std::string(prefix) + "LibUsb version: " + LibUsbVersionText());
    });
}

TVQ_LocalDeviceList EnumUsbKinds(int32_t logIndex, std::string& errorText, bool cdc) {
    errorText.clear();
    const char* prefix = cdc ? "VQ_EnumCDCDevices_Linux " : "VQ_EnumHIDDevices_Linux ";
    TakeContext(logIndex, prefix);
    TVQ_LocalDeviceList result;
    for (const TUsbKind& kind : cdc ? std::span<const TUsbKind>(CCdcKinds) : std::span<const TUsbKind>(CHidKinds)) {
        std::vector<TVQ_LibUsbDeviceEntry> entries;
        try {
            entries = LibUsbFindDevices(kind.VID, kind.PID);
        } catch (const std::exception& e) {
            const std::string text =
                std::string(cdc ? "VQ_EnumCDCDevices_Linux" : "VQ_EnumHIDDevices_Linux") + " FindDevices failed";
            if (cdc) AppendText(errorText, text);
            else errorText = text;
            LogException(logIndex, text, e);
            continue;
        }
        if (entries.empty()) {
            if (cdc)
                LogWriteLn(logIndex, std::string("VQ_EnumCDCDevices_Linux: no ") + kind.Name + " CDC devices found");
            continue;
        }
        for (const TVQ_LibUsbDeviceEntry& entry : entries) {
            try {
                const TVQ_UsbStrings strings = entry.ReadStrings();
                result.push_back(std::make_shared<TVQ_UsbDevice>(
                    logIndex, -1, nullptr, false, cdc ? VQ_CDC : VQ_HID, std::string(), kind.VID, kind.PID,
                    strings.Serialnumber, strings.Product, strings.Manufacturer));
            } catch (const ELibUsb& e) {
                const std::string message = e.what();
                if (message.find("GetString") != std::string::npos) {
                    LogError(logIndex, std::string(prefix) + "ignore ELibUsb: " + message);
                    continue;
                }
                const std::string text = cdc && e.Code() == -3
                                             ? std::string("Access to USB device denied. Please check membership in "
                                                           "group root")
                                             : std::string(prefix) + "Exception(ELibUsb) " + message;
                LogError(logIndex, text);
                AppendText(errorText, text);
            } catch (const std::exception& e) {
                const std::string text = std::string(prefix) + "Exception(" + ExceptionClassName(e) + ") " + e.what();
                LogError(logIndex, text);
                AppendText(errorText, text);
            }
        }
    }
    return result;
}

} // namespace

TVQ_LocalDeviceList VQ_EnumCDCDevices(int32_t logIndex, std::string& errorText) {
    return EnumUsbKinds(logIndex, errorText, true);
}

TVQ_LocalDeviceList VQ_EnumHIDDevices(int32_t logIndex, std::string& errorText) {
    return EnumUsbKinds(logIndex, errorText, false);
}

TVQ_LocalDeviceList VQ_EnumUsbDevices_Linux(int32_t logIndex, std::string& errorText) {
    errorText.clear();
    TakeContext(logIndex, "VQ_EnumUsbDevices_Linux ");
    TVQ_LocalDeviceList result;
    try {
        result = VQ_EnumHIDDevices(logIndex, errorText);
    } catch (const std::exception& e) {
        LogException(logIndex, "VQ_EnumHIDDevices failed", e);
        result.clear();
        errorText = e.what();
    }
    if (!errorText.empty()) errorText = "HID: " + errorText;
    std::string cdcText;
    TVQ_LocalDeviceList cdcList;
    try {
        cdcList = VQ_EnumCDCDevices(logIndex, cdcText);
    } catch (const std::exception& e) {
        LogException(logIndex, "VQ_EnumCDCDevices failed", e);
        cdcList.clear();
        cdcText = e.what();
    }
    if (errorText.empty()) errorText = cdcText;
    else if (!cdcText.empty()) errorText += "; CDC: " + cdcText;
    for (auto& d : cdcList) result.push_back(std::move(d));
    return result;
}

namespace {

using TDeviceList = std::vector<std::shared_ptr<TVQ_BaseDevice>>;

struct TLocalDevices {
    platform::TMutex Lock; // the local-device lock
    bool Enumerated VQ_GUARDED_BY(Lock) = false;
    TDeviceList Found VQ_GUARDED_BY(Lock); // the last enumeration's devices
    TDeviceList InUse VQ_GUARDED_BY(Lock); // vanished devices that still held data
    std::string ErrorText VQ_GUARDED_BY(Lock);
};

// Built in static storage and never destroyed: the export layer empties it when the
// library unloads, and where the units are linked into a program that runs after the
// program's static destructors. Emptied, it holds no heap block.
TLocalDevices& State() { return platform::NeverDestroyed<TLocalDevices>(); }

void AppendErrorLocked(TLocalDevices& s, const std::string& text) VQ_REQUIRES(s.Lock) {
    if (s.ErrorText.empty()) s.ErrorText = text;
    else s.ErrorText += "; " + text;
}

std::string DeviceName(const TVQ_BaseDevice& d) {
    if (const auto* serial = dynamic_cast<const TVQ_SerialDevice*>(&d)) return serial->GetDeviceName();
    if (const auto* usb = dynamic_cast<const TVQ_UsbDevice*>(&d)) return usb->GetDeviceName();
    return d.PortPath();
}

int IndexOfDevice(const TDeviceList& list, const TVQ_BaseDevice* device) {
    for (size_t i = 0; i < list.size(); ++i)
        if (list[i]->IsSameDevice(device)) return int(i);
    return -1;
}

int32_t EnumerateLocked(TLocalDevices& s, uint8_t flags, std::string& listText, TDeviceList& dropped)
    VQ_REQUIRES(s.Lock) {
    listText.clear();
    int32_t errorBits = 0;
    // Devices that are open elsewhere or still hold received data are kept.
    TDeviceList kept;
    for (auto& d : s.Found)
        if (d && d->IsConnected()) kept.push_back(d);
    dropped.swap(s.Found);
    s.Found.clear();

    std::string serialError;
    const std::vector<std::string> paths = EnumSerialDevices(serialError);
    if (!serialError.empty()) {
        LogError(0, "Enumerate Serial Ports failed: " + serialError);
        AppendErrorLocked(s, serialError);
        if (flags & 1) errorBits |= 1;
    }
    for (const std::string& path : paths) {
        auto d = TVQ_SerialDevice::CreateWithPath(0, -1, nullptr, false, path, 115200);
        LogWriteLn(0, "Multi_EnumerateDevices.Add " + d->ToString());
        s.Found.push_back(std::move(d));
    }
    std::string usbError;
    TVQ_LocalDeviceList usb;
    try {
        usb = VQ_EnumUsbDevices_Linux(0, usbError);
    } catch (const std::exception& e) {
        // libusb could not start: no USB device is listed.
        LogException(0, "VQ_EnumUsbDevices_Linux failed", e);
        usbError = e.what();
    }
    if ((flags & 2) && !usbError.empty()) {
        LogError(0, "Enumerate USB Ports failed: " + usbError);
        AppendErrorLocked(s, usbError);
        errorBits |= 2;
    }
    for (auto& d : usb) {
        LogWriteLn(0, "Multi_EnumerateDevices.Add " + d->ToString());
        s.Found.push_back(std::move(d));
    }

    for (auto& d : s.Found) {
        const bool serial = DeviceKind(d->DeviceType()).IsSerialPort;
        if ((serial && (flags & 1)) || (!serial && (flags & 2))) {
            if (!listText.empty()) listText += ',';
            listText += DeviceName(*d);
        }
    }
    if (flags & 4) {
        AppendErrorLocked(s, "CAN devices not supported");
        errorBits |= 4;
    }
    // A kept device takes the place of its newly found equal; one that is closed but
    // still holds data goes to the in-use list.
    for (auto it = kept.rbegin(); it != kept.rend(); ++it) {
        const int i = IndexOfDevice(s.Found, it->get());
        if (i >= 0) {
            dropped.push_back(std::move(s.Found[size_t(i)]));
            s.Found[size_t(i)] = *it;
        } else if (!(*it)->PortIsOpened() && (*it)->GetBufferAmount() > 0 &&
                   std::find(s.InUse.begin(), s.InUse.end(), *it) == s.InUse.end()) {
            s.InUse.push_back(*it);
        }
    }
    s.Enumerated = true;
    return errorBits;
}

} // namespace

int32_t EnumerateLocalDevices(uint8_t flags, std::string& listText) {
    TLocalDevices& s = State();
    TDeviceList dropped; // freed after the lock is left
    platform::TLockGuard g(s.Lock);
    return EnumerateLocked(s, flags, listText, dropped);
}

std::string EnumerateErrorText() {
    TLocalDevices& s = State();
    platform::TLockGuard g(s.Lock);
    return s.ErrorText;
}

void ClearEnumerateErrorText() {
    TLocalDevices& s = State();
    platform::TLockGuard g(s.Lock);
    s.ErrorText.clear();
}

void AppendEnumerateError(const std::string& text) {
    TLocalDevices& s = State();
    platform::TLockGuard g(s.Lock);
    AppendErrorLocked(s, text);
}

std::shared_ptr<TVQ_BaseDevice> FindLocalDevice(const std::string& name, std::string& errorText) {
    errorText.clear();
    TLocalDevices& s = State();
    TDeviceList dropped;
    platform::TLockGuard g(s.Lock);
    if (!s.Enumerated) {
        std::string unused;
        EnumerateLocked(s, 0xFF, unused, dropped);
    }
    if (s.Found.empty()) {
        errorText = "No VQ Devices found";
        return nullptr;
    }
    for (auto& d : s.Found)
        if (DeviceName(*d) == name) return d;
    errorText = "VQ Device " + name + " not found";
    return nullptr;
}

void RemoveFromInUseList(const TVQ_BaseDevice* device) {
    if (!device) return;
    TLocalDevices& s = State();
    std::shared_ptr<TVQ_BaseDevice> removed; // freed after the lock is left
    platform::TLockGuard g(s.Lock);
    for (auto it = s.InUse.begin(); it != s.InUse.end(); ++it) {
        if (it->get() == device) {
            removed = std::move(*it);
            s.InUse.erase(it);
            return;
        }
    }
}

void ClearLocalDevices() {
    TLocalDevices& s = State();
    TDeviceList found, inUse;
    {
        platform::TLockGuard g(s.Lock);
        found.swap(s.Found);
        inUse.swap(s.InUse);
        s.Enumerated = false;
        std::string().swap(s.ErrorText);
    }
    found.clear();
    inUse.clear();
    {
        // The shared serial listing gives its blocks and its watch back too (its storage stays).
        TSerialListing& l = SerialListing();
        platform::TLockGuard g(l.Lock);
        std::vector<std::string>().swap(l.Paths);
        std::string().swap(l.Root);
        l.StampMs = 0;
        EndScan(l);
    }
    // libusb ends here only when no USB thread and no open device hold it any more.
    if (UsbThreadListCount() == 0) LibUsbFinalize();
}

} // namespace vq
