/*
 * Emulates USB counters on umockdev's test bed for libusb in the same program: each
 * EmulatedUsbDevice is a udev record plus an ioctl handler on its /dev node that answers usbfs
 * requests, while test threads push IN data, read what went OUT and set faults through the public
 * methods. Both sides meet in Impl under its pthread mutex: submitted URBs wait in per-endpoint
 * queues, FillIn fills them from queued data, and finished ones wait in Done until their handle
 * reaps them; each change broadcasts Changed for the Wait methods and wakes sleeping polls.
 * UsbEmulation::Start must succeed before Add, and Stop removes every device before it drops the
 * test bed. The replacement poll() at the end lets libusb's loop sleep on emulated nodes until a
 * device has something to reap. Without VQ_HAVE_UMOCKDEV only the record builders and the
 * test-side state remain, and Start returns false.
 */
#include "UsbEmulation.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>

#include <pthread.h>

#if VQ_HAVE_UMOCKDEV
#include <atomic>
#include <cerrno>
#include <dlfcn.h>
#include <linux/usbdevice_fs.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <umockdev.h>
#include <unistd.h>
#endif

namespace vqtest {

namespace {

// Appends v low byte first, the byte order of USB descriptor fields: 0x0610 gives 0x10 then 0x06.
void Le16(std::string& s, uint16_t v) {
    s.push_back(char(v & 0xFF));
    s.push_back(char(v >> 8));
}

// Device descriptor, then the one configuration with its interfaces and endpoints.
std::string Descriptors(const UsbDeviceRecord& r) {
    // A string field names index 1, 2 or 3 only when its string is set; an empty one gives index
    // 0, so the descriptor names no string for it.
    auto index = [](const std::string& s, uint8_t i) { return s.empty() ? uint8_t(0) : i; };
    std::string d;
    // Device descriptor fields in the USB standard order: length, type, USB version, class with
    // subclass and protocol 0, endpoint zero's packet size, IDs, release, string indexes and the
    // configuration count.
    d += char(18);
    d += char(1);
    Le16(d, 0x0200);
    d += char(r.DeviceClass);
    d += char(0);
    d += char(0);
    d += char(64);
    Le16(d, r.VID);
    Le16(d, r.PID);
    Le16(d, r.BcdDevice);
    d += char(index(r.Manufacturer, 1));
    d += char(index(r.Product, 2));
    d += char(index(r.Serialnumber, 3));
    d += char(1);

    // Each interface descriptor is followed by its class descriptors as given and then its
    // endpoint descriptors; alternate setting and interface string are always 0.
    std::string body;
    for (const auto& i : r.Interfaces) {
        body += char(9);
        body += char(4);
        body += char(i.Number);
        body += char(0);
        body += char(i.Endpoints.size());
        body += char(i.Class);
        body += char(i.SubClass);
        body += char(i.Protocol);
        body += char(0);
        body += i.ClassDescriptors;
        for (const auto& e : i.Endpoints) {
            body += char(7);
            body += char(5);
            body += char(e.Address);
            body += char(e.Attributes);
            Le16(body, e.MaxPacketSize);
            body += char(e.Interval);
        }
    }
    std::string c;
    c += char(9);
    c += char(2);
    // The total length covers this 9-byte header and the body: the CDC record's interfaces give
    // 9+19+7 and 9+14, so 9+58 = 67.
    Le16(c, uint16_t(9 + body.size()));
    c += char(r.Interfaces.size());
    c += char(1);
    c += char(0);
    c += char(0x80);
    c += char(50);
    // The device descriptor's 18 bytes come first; Control splits the string at that offset to
    // answer device and configuration requests.
    return d + c + body;
}

// Upper-case hex, two digits per byte, as the udev record's H: line takes the descriptors: bytes
// 0x12 0x01 give "1201".
std::string Hex(const std::string& s) {
    static const char digits[] = "0123456789ABCDEF";
    std::string h;
    for (unsigned char c : s) {
        h += digits[c >> 4];
        h += digits[c & 0x0F];
    }
    return h;
}

// The communication interface of every CDC record: interface 0 with one interrupt IN endpoint at
// 0x81, bound to cdc_acm until a handle detaches it.
UsbInterfaceLayout CdcCommInterface() {
    UsbInterfaceLayout i;
    i.Number = 0;
    i.Class = 2;
    i.SubClass = 2;
    i.Protocol = 1;
    // Header, call management, ACM and union functional descriptors.
    i.ClassDescriptors = std::string("\x05\x24\x00\x10\x01"
                                     "\x05\x24\x01\x00\x01"
                                     "\x04\x24\x02\x02"
                                     "\x05\x24\x06\x00\x01",
                                     19);
    i.Endpoints = {{0x81, 3, 8, 16}};
    i.KernelDriver = "cdc_acm";
    return i;
}

// A CDC device: the communication interface, then data interface 1 with bulk IN 0x82 and a bulk
// OUT whose address is 0x02 for PID 0x0612 or 0x4001 and 0x03 for any other PID.
UsbDeviceRecord CdcRecord(uint16_t vid, uint16_t pid, const std::string& serial, const std::string& product) {
    UsbDeviceRecord r;
    r.VID = vid;
    r.PID = pid;
    r.DeviceClass = 2;
    r.Manufacturer = "Counter Maker";
    r.Product = product;
    r.Serialnumber = serial;
    UsbInterfaceLayout data;
    data.Number = 1;
    data.Class = 0x0A;
    const uint8_t out = (pid == 0x0612 || pid == 0x4001) ? 0x02 : 0x03;
    data.Endpoints = {{0x82, 2, 64, 0}, {out, 2, 64, 0}};
    data.KernelDriver = "cdc_acm";
    r.Interfaces = {CdcCommInterface(), data};
    return r;
}

// A HID device with a single interface and one interrupt IN endpoint at 0x81, bound to usbhid
// until a handle detaches it.
UsbDeviceRecord HidRecord(uint16_t vid, uint16_t pid, const std::string& serial, const std::string& product) {
    UsbDeviceRecord r;
    r.VID = vid;
    r.PID = pid;
    r.Manufacturer = "Counter Maker";
    r.Product = product;
    r.Serialnumber = serial;
    UsbInterfaceLayout hid;
    hid.Number = 0;
    hid.Class = 3;
    // HID 1.11, one report descriptor of 34 bytes.
    hid.ClassDescriptors = std::string("\x09\x21\x11\x01\x00\x01\x22\x22\x00", 9);
    hid.Endpoints = {{0x81, 3, 64, 1}};
    hid.KernelDriver = "usbhid";
    r.Interfaces = {hid};
    return r;
}

} // namespace

UsbDeviceRecord ColdfireCdcRecord(const std::string& serial) {
    return CdcRecord(0x16D0, 0x0610, serial, "Frequency Counter CDC");
}

UsbDeviceRecord EspCdcRecord(const std::string& serial, uint16_t vid, uint16_t pid) {
    return CdcRecord(vid, pid, serial, "Frequency Counter ESP");
}

UsbDeviceRecord HidCounterRecord(const std::string& serial, uint16_t pid) {
    return HidRecord(0xC1CA, pid, serial, pid == 0x0004 ? "Counter Loader" : "Frequency Counter HID");
}

UsbDeviceRecord HidBootloaderRecord(const std::string& serial) {
    return HidRecord(0x16D0, 0x0611, serial, "Counter Bootloader");
}

// ---- Device state shared by the handler and the test threads

namespace {

// Scoped lock for a raw pthread mutex, so Impl's Mutex is held the same way by the handler and the
// test side and can be waited on with the monotonic condition Changed; copying is deleted so one
// lock never unlocks twice.
class PMutexLock {
public:
    explicit PMutexLock(pthread_mutex_t& m) : FMutex(m) { pthread_mutex_lock(&FMutex); }
    ~PMutexLock() { pthread_mutex_unlock(&FMutex); }
    PMutexLock(const PMutexLock&) = delete;
    PMutexLock& operator=(const PMutexLock&) = delete;

private:
    pthread_mutex_t& FMutex;
};

// An absolute CLOCK_MONOTONIC time ms from now, the clock Impl gives Changed, with nanoseconds
// carried: at 5.9 s and ms 1500, seconds become 6 and nanoseconds 1.4e9, carried to 7 s and 0.4e9.
timespec DeadlineIn(int ms) {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    t.tv_sec += ms / 1000;
    t.tv_nsec += long(ms % 1000) * 1000000L;
    if (t.tv_nsec >= 1000000000L) {
        t.tv_sec += 1;
        t.tv_nsec -= 1000000000L;
    }
    return t;
}

// One queued piece of IN data. Packet data ends a transfer by the short-packet rule in FillIn;
// Status ends it with UrbStatus after copying Data; Inflated ends it with actual_length set to
// Reported, whatever was copied.
struct InItem {
    enum Kind { Packet, Status, Inflated } What = Packet;
    std::string Data;
    int UrbStatus = 0;
    int Reported = 0;
};

} // namespace

#if VQ_HAVE_UMOCKDEV
// Defined with the process-wide emulation below; the SETCONFIGURATION handler needs the test bed
// before that point.
UMockdevTestbed* TheTestbed();

// ---- Polls that sleep
//
// The emulated /dev node is a regular file, on which poll() returns at once: libusb's event
// loop would ask for finished transfers without pause and keep a core busy for as long as a
// device is open. The poll() at the end of this file, which takes the C library's place in
// the programs on the emulated bus, lets such a poll sleep until a device may have a
// transfer to hand back, one of the call's other descriptors is ready, or its time-out ends.
namespace {

// A device, as a sleeping poll asks it.
class PolledDevice {
public:
    // Takes the device's lock.
    virtual bool TransferToReapNow() = 0;

protected:
    // Protected and not virtual: the device list only asks devices and never deletes through this
    // base.
    ~PolledDevice() = default;
};

struct PollWake {
    // Read by poll() on every call; while false every poll goes straight to the next poll.
    std::atomic<bool> Running{false}; // an emulation is started
    // The devices, to ask whether one has a transfer to hand back. Taken before a device's
    // own lock.
    pthread_mutex_t DevicesLock = PTHREAD_MUTEX_INITIALIZER;
    std::vector<PolledDevice*> Devices;
    // The eventfds of the polls asleep now. Taken inside a device's own lock, never around
    // another lock.
    pthread_mutex_t SleepersLock = PTHREAD_MUTEX_INITIALIZER;
    std::vector<int> Sleepers;
};

// Never destroyed: threads may poll while the process ends.
PollWake& Wake() {
    static PollWake* w = new PollWake;
    return *w;
}

// A device's state changed so that a transfer may be ready to hand back: every sleeping poll
// looks again.
void WakeSleepingPolls() {
    // Called from Finish and the push methods with the device Mutex held, so SleepersLock is taken
    // inside it, as PollWake requires.
    PollWake& w = Wake();
    PMutexLock g(w.SleepersLock);
    const uint64_t one = 1;
    // Adds one to each sleeper's eventfd; the counter is non-blocking and the result ignored, so a
    // wake never blocks the caller and several wakes sum into one readable count.
    for (int fd : w.Sleepers) (void)!write(fd, &one, sizeof one);
}

} // namespace
#endif

#if VQ_HAVE_UMOCKDEV
namespace {

// Set when GObject drops a handler's last data, at the very end of its finalization.
struct HandlerGone {
    std::mutex Lock;
    std::condition_variable Done;
    bool Gone = false;
};

// Handlers made by Add and not yet finalized; UsbEmulation::HandlersAlive reports it.
std::atomic<int> GHandlersAlive{0};

// The destroy notifier Add sets on the handler's data: at finalization it drops the count, sets
// Gone under the lock so the destructor's wait cannot miss it, wakes that wait and frees the heap
// copy of the shared pointer that kept HandlerGone alive.
void TellHandlerGone(gpointer data) {
    auto* gone = static_cast<std::shared_ptr<HandlerGone>*>(data);
    GHandlersAlive.fetch_sub(1);
    {
        std::lock_guard<std::mutex> g((*gone)->Lock);
        (*gone)->Gone = true;
    }
    (*gone)->Done.notify_all();
    delete gone;
}

} // namespace
#endif

struct EmulatedUsbDevice::Impl
#if VQ_HAVE_UMOCKDEV
    final : PolledDevice
#endif
{
    // Set in Add before the device is shared and never changed after, so Record() reads it without
    // the lock.
    UsbDeviceRecord Record;
    // Only bus 1: nothing changes it.
    int BusNum = 1;
    int DevNum = 0;
    // From Add's NextPort, never reused, so each device has its own sysfs path.
    int Port = 0;
    bool IsPlugged = false;

    // Guards every field below; the ioctl handler in umockdev's thread and the test threads both
    // take it.
    mutable pthread_mutex_t Mutex;
    // Broadcast on each change one of the Wait methods may be waiting for.
    mutable pthread_cond_t Changed;

    bool Gone = false; // unplugged: requests fail with ENODEV
    // Open file handles of the node, each with the plug generation it was opened in. A
    // handle of an earlier generation was opened before an unplug and stays dead. Keyed by
    // the handle's address, which a new handle may reuse: its arrival overwrites the entry.
    std::map<const void*, uint64_t> Clients;
    uint64_t Generation = 0; // counts unplugs
    // Data pushed by the test, per IN endpoint, not yet copied into a transfer.
    std::map<uint8_t, std::deque<InItem>> InQueue;
    // Each accepted OUT transfer's buffer, per endpoint, in order; kept across replugs.
    std::map<uint8_t, std::vector<std::string>> OutData;
    // Endpoints whose new OUT transfers park in BlockedOut instead of completing.
    std::set<uint8_t> OutBlocked;
    // Control requests that are not device-to-host, with their data; kept across replugs.
    std::vector<UsbControlRecord> ControlLog;
    // Interface number to the kernel driver bound to it; refilled from Record on each plug.
    std::map<uint8_t, std::string> KernelDrivers;
    std::map<uint8_t, const void*> ClaimedBy;
    // Interfaces the test marks as held by another program: claims, CONNECT and DISCONNECT_CLAIM
    // on them get EBUSY.
    std::set<uint8_t> ClaimedOutside;
    bool ClassStall = false;
    bool StringStall = false;
    // Most data bytes a recorded control request keeps; a negative value keeps all the room.
    int ControlOutLimit = -1;
    int SetConfigurations = 0;
    int Resets = 0;
    // Counts every reap request, those that find nothing included.
    int Reaps = 0;

#if VQ_HAVE_UMOCKDEV
    // A submitted URB: U points at the usbdevfs_urb inside Data, where Finish writes status and
    // actual length before the reap.
    struct Urb {
        UMockdevIoctlData* Data = nullptr; // owned reference
        usbdevfs_urb* U = nullptr;
        const void* Client = nullptr;
        // Bytes copied into the transfer's buffer so far.
        int Filled = 0;
    };
    // Made and attached to the node by Add; the destructor detaches and drops it.
    UMockdevIoctlBase* Handler = nullptr;
    std::shared_ptr<HandlerGone> Finalized = std::make_shared<HandlerGone>(); // set once Handler is finalized
    // IN transfers submitted and not yet complete, per endpoint, in submit order; FillIn completes
    // them from the front.
    std::map<uint8_t, std::deque<Urb>> InFlightIn;
    // OUT transfers held back while their endpoint is blocked.
    std::deque<Urb> BlockedOut;
    // Finished transfers of all handles, each waiting for its own handle's reap.
    std::deque<Urb> Done;
    // Handles of an earlier plug generation that were already told ENODEV with nothing left
    // to reap: their polls need not wake for them again.
    std::set<const void*> DeadTold;
#endif

    // The condition uses the monotonic clock so DeadlineIn's deadlines are read on the same clock;
    // the device then joins the list that sleeping polls ask, under DevicesLock.
    Impl() {
        pthread_mutex_init(&Mutex, nullptr);
        pthread_condattr_t a;
        pthread_condattr_init(&a);
        pthread_condattr_setclock(&a, CLOCK_MONOTONIC);
        pthread_cond_init(&Changed, &a);
        pthread_condattr_destroy(&a);
#if VQ_HAVE_UMOCKDEV
        PMutexLock g(Wake().DevicesLock);
        Wake().Devices.push_back(this);
#endif
    }
    // Leaving the list under DevicesLock first means a poll asking this device finishes before
    // removal and no later poll finds it; then the URB references are released.
    ~Impl() {
#if VQ_HAVE_UMOCKDEV
        {
            PMutexLock g(Wake().DevicesLock);
            auto& all = Wake().Devices;
            all.erase(std::remove(all.begin(), all.end(), this), all.end());
        }
#endif
        DropUrbs();
        pthread_cond_destroy(&Changed);
        pthread_mutex_destroy(&Mutex);
    }

    // Port 3 gives ".../usb1/1-3".
    std::string SysPath() const { return "/sys/devices/pci0000:00/0000:00:14.0/usb1/1-" + std::to_string(Port); }
    std::string Node() const {
        char b[64];
        // Three-digit numbers as usbfs names its nodes: bus 1, address 5 give
        // "/dev/bus/usb/001/005".
        std::snprintf(b, sizeof b, "/dev/bus/usb/%03d/%03d", BusNum, DevNum);
        return b;
    }
    // The device as a umockdev record: P the sysfs path without "/sys", N the node, E properties,
    // A sysfs attributes and H the binary descriptors file in hex.
    std::string Udev() const {
        char num[32];
        std::snprintf(num, sizeof num, "%03d/%03d", BusNum, DevNum);
        std::string s;
        s += "P: " + SysPath().substr(4) + "\n";
        s += std::string("N: bus/usb/") + num + "\n";
        s += "E: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\n";
        // BUSNUM and DEVNUM are the two halves of num: "001/005" gives "001" and "005".
        s += "E: BUSNUM=" + std::string(num, 3) + "\nE: DEVNUM=" + std::string(num + 4, 3) + "\n";
        s += "E: DEVNAME=" + Node() + "\n";
        // Attribute values end in an escaped newline, the way sysfs values end and as
        // SETCONFIGURATION writes them.
        s += "A: busnum=" + std::to_string(BusNum) + "\\n\n";
        s += "A: devnum=" + std::to_string(DevNum) + "\\n\n";
        s += "A: speed=" + std::to_string(Record.Speed) + "\\n\n";
        s += "A: bConfigurationValue=" + std::to_string(Record.ActiveConfiguration) + "\\n\n";
        s += "H: descriptors=" + Hex(Descriptors(Record)) + "\n";
        return s;
    }

    // Fresh device state after plugging in (caller holds Mutex or owns the object alone).
    void ResetState() {
        // Only transfer, queue, claim and driver state is reset: OutData, ControlLog, the
        // counters, the stall settings, Clients and Generation survive a replug, so tests still
        // see what was sent before it.
        DropUrbs();
        Gone = false;
        InQueue.clear();
        OutBlocked.clear();
        ClaimedBy.clear();
        ClaimedOutside.clear();
        KernelDrivers.clear();
        // Interfaces with a driver in the record start bound to it, as after enumeration.
        for (const auto& i : Record.Interfaces)
            if (!i.KernelDriver.empty()) KernelDrivers[i.Number] = i.KernelDriver;
    }

    uint16_t MaxPacket(uint8_t ep) const {
        for (const auto& i : Record.Interfaces)
            for (const auto& e : i.Endpoints)
                if (e.Address == ep) return e.MaxPacketSize;
        // An endpoint the record lacks is taken as 64 bytes per packet.
        return 64;
    }
    bool HasInterface(unsigned n) const {
        for (const auto& i : Record.Interfaces)
            if (i.Number == n) return true;
        return false;
    }

    void DropUrbs() {
#if VQ_HAVE_UMOCKDEV
        // Each queued Urb holds one reference to its ioctl data; all are dropped here.
        for (auto& [ep, q] : InFlightIn)
            for (auto& u : q) g_object_unref(u.Data);
        InFlightIn.clear();
        for (auto& u : BlockedOut) g_object_unref(u.Data);
        BlockedOut.clear();
        for (auto& u : Done) g_object_unref(u.Data);
        Done.clear();
#endif
    }

#if VQ_HAVE_UMOCKDEV
    // Caller holds Mutex. Sets the status and length the client reads when it reaps, queues the
    // URB for its handle, and wakes sleeping polls so libusb reaps it.
    void Finish(Urb u, int status) {
        u.U->status = status;
        u.U->actual_length = u.Filled;
        Done.push_back(u);
        WakeSleepingPolls();
    }

    // Whether a poll on a node of this device must end now (caller holds Mutex): a finished
    // transfer waits to be reaped, or a handle from before an unplug has yet to learn that
    // the device is gone.
    bool TransferToReap() {
        // Filling first lets data pushed since the last look complete waiting transfers, which
        // then count as ready.
        FillIn();
        if (!Done.empty()) return true;
        for (const auto& [client, generation] : Clients)
            if ((Gone || generation != Generation) && !DeadTold.count(client)) return true;
        return false;
    }
    bool TransferToReapNow() override {
        PMutexLock g(Mutex);
        return TransferToReap();
    }

    // Moves queued device data into the waiting IN transfers, packet by packet.
    void FillIn() {
        // The endpoint's InQueue entry is made at the first look if absent.
        for (auto& [ep, q] : InFlightIn) {
            auto& items = InQueue[ep];
            const size_t mps = MaxPacket(ep);
            // One queued item per pass; a transfer can take several items before it completes, and
            // items stay queued while no transfer waits.
            while (!q.empty() && !items.empty()) {
                Urb& u = q.front();
                InItem it = std::move(items.front());
                items.pop_front();
                auto* buf = static_cast<uint8_t*>(u.U->buffer);
                const size_t space = size_t(u.U->buffer_length - u.Filled);
                const size_t n = std::min(space, it.Data.size());
                if (n) std::memcpy(buf + u.Filled, it.Data.data(), n);
                u.Filled += int(n);
                bool complete = false;
                int status = 0;
                if (it.What == InItem::Status) {
                    complete = true;
                    status = it.UrbStatus;
                } else if (it.What == InItem::Inflated) {
                    complete = true;
                    u.Filled = it.Reported;
                } else if (it.Data.size() > space) {
                    complete = true;
                    status = -EOVERFLOW;
                } else if (it.Data.size() < mps || u.Filled == u.U->buffer_length) {
                    complete = true;
                }
                if (complete) {
                    Finish(u, status);
                    q.pop_front();
                }
            }
        }
    }

    // Length byte, type 3, then each character widened to two bytes with a zero high byte: "ab"
    // gives 6 bytes.
    static std::string StringDescriptor(const std::string& s) {
        std::string d;
        d += char(2 + 2 * s.size());
        d += char(3);
        for (char c : s) {
            d += c;
            d += char(0);
        }
        return d;
    }

    // A control transfer: answers the standard descriptor requests, records the rest.
    int Control(usbdevfs_urb* u, int& length) {
        auto* b = static_cast<uint8_t*>(u->buffer);
        // The 8-byte setup packet sits at the start of the buffer with the data stage after it; a
        // shorter buffer fails the transfer with -EINVAL.
        if (!b || u->buffer_length < 8) return -EINVAL;
        UsbControlRecord c;
        c.RequestType = b[0];
        c.Request = b[1];
        c.Value = uint16_t(b[2] | b[3] << 8);
        c.Index = uint16_t(b[4] | b[5] << 8);
        c.Length = uint16_t(b[6] | b[7] << 8);
        // Data bytes the request may move: the smaller of wLength and what the buffer holds past
        // the setup packet; wLength 7 in a 15-byte buffer gives 7.
        const int room = std::min<int>(c.Length, u->buffer_length - 8);
        length = 0;
        // Device-to-host requests: only the standard GET_DESCRIPTOR for device, configuration and
        // string types is answered; every other one stalls with -EPIPE, and none is recorded.
        if (c.RequestType & 0x80) {
            std::string answer;
            if (c.RequestType == 0x80 && c.Request == 6) {
                const int type = c.Value >> 8, index = c.Value & 0xFF;
                const std::string all = Descriptors(Record);
                // Device type gets the first 18 bytes of Descriptors, configuration type the rest,
                // with all interfaces and endpoints.
                if (type == 1) answer = all.substr(0, 18);
                else if (type == 2) answer = all.substr(18);
                else if (type == 3) {
                    if (StringStall) return -EPIPE;
                    // Index 0 gets a fixed 4-byte answer; indexes 1 to 3 get the record's strings
                    // when set.
                    if (index == 0) answer = std::string("\x04\x03\x09\x04", 4);
                    else if (index == 1 && !Record.Manufacturer.empty()) answer = StringDescriptor(Record.Manufacturer);
                    else if (index == 2 && !Record.Product.empty()) answer = StringDescriptor(Record.Product);
                    else if (index == 3 && !Record.Serialnumber.empty()) answer = StringDescriptor(Record.Serialnumber);
                    else return -EPIPE;
                } else return -EPIPE;
            } else {
                return -EPIPE;
            }
            // The answer is cut to room, so a host that reads only a descriptor's first bytes gets
            // just those.
            length = std::min<int>(room, int(answer.size()));
            std::memcpy(b + 8, answer.data(), size_t(length));
            return 0;
        }
        // Host-to-device class requests stall while ClassStall is set; standard and vendor
        // requests are recorded regardless.
        if ((c.RequestType & 0x60) == 0x20 && ClassStall) return -EPIPE;
        // Room 7 with ControlOutLimit 3 records and reports 3 bytes.
        length = ControlOutLimit >= 0 ? std::min(room, ControlOutLimit) : room;
        c.Data.assign(reinterpret_cast<const char*>(b + 8), size_t(length));
        ControlLog.push_back(std::move(c));
        pthread_cond_broadcast(&Changed);
        return 0;
    }

    // Answers the ioctl call itself: the result and errno the client's ioctl sees.
    void Complete(UMockdevIoctlClient* client, long result, int error) {
        umockdev_ioctl_client_complete(client, result, error);
    }

    // The usbfs requests libusb sends. Runs in umockdev's worker thread.
    gboolean OnIoctl(UMockdevIoctlClient* client) {
        const unsigned long request = umockdev_ioctl_client_get_request(client);
        UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
        PMutexLock g(Mutex);
        // A handle is dead once the device is gone or when it was opened in an earlier plug
        // generation; an unknown handle is live unless Gone.
        const auto known = Clients.find(client);
        const bool dead = Gone || (known != Clients.end() && known->second != Generation);

        // Reaping works on dead handles too, so transfers finished by an unplug can still be
        // collected; neither reap kind blocks: with nothing finished for this handle it gets
        // EAGAIN, or ENODEV when dead.
        if (request == USBDEVFS_REAPURBNDELAY || request == USBDEVFS_REAPURB) {
            ++Reaps;
            FillIn();
            auto it = std::find_if(Done.begin(), Done.end(), [&](const Urb& u) { return u.Client == client; });
            if (it == Done.end()) {
                if (dead) DeadTold.insert(client);
                Complete(client, -1, dead ? ENODEV : EAGAIN);
                return TRUE;
            }
            Urb u = *it;
            Done.erase(it);
            // The reap's argument is where the client wants its URB's address; setting it to
            // u.Data hands back the client's own address for that URB.
            UMockdevIoctlData* p = umockdev_ioctl_data_resolve(arg, 0, sizeof(void*), nullptr);
            umockdev_ioctl_data_set_ptr(p, 0, u.Data);
            g_object_unref(p);
            // Drops the reference Done held: the URB leaves the device's queues.
            g_object_unref(u.Data);
            Complete(client, 0, 0);
            pthread_cond_broadcast(&Changed);
            return TRUE;
        }
        if (request == USBDEVFS_GET_CAPABILITIES) {
            UMockdevIoctlData* d = umockdev_ioctl_data_resolve(arg, 0, sizeof(uint32_t), nullptr);
            // REAP_AFTER_DISCONNECT is what the reap branch above keeps true for dead handles.
            const uint32_t caps = USBDEVFS_CAP_BULK_CONTINUATION | USBDEVFS_CAP_NO_PACKET_SIZE_LIM |
                                  USBDEVFS_CAP_ZERO_PACKET | USBDEVFS_CAP_REAP_AFTER_DISCONNECT;
            std::memcpy(d->data, &caps, sizeof caps);
            g_object_unref(d);
            Complete(client, 0, 0);
            return TRUE;
        }
        // Every other request fails with ENODEV on a dead handle.
        if (dead) {
            Complete(client, -1, ENODEV);
            return TRUE;
        }

        switch (request) {
            case USBDEVFS_SUBMITURB: {
                UMockdevIoctlData* ud = umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_urb), nullptr);
                auto* u = reinterpret_cast<usbdevfs_urb*>(ud->data);
                // Resolving the buffer brings the client's transfer data into reach of this
                // process; the reference the call returns is dropped at once.
                if (u->buffer_length > 0)
                    g_object_unref(umockdev_ioctl_data_resolve(ud, offsetof(usbdevfs_urb, buffer),
                                                               size_t(u->buffer_length), nullptr));
                // Read again after the resolve, so u->buffer is the address that Control, FillIn
                // and the OUT copy use.
                u = reinterpret_cast<usbdevfs_urb*>(ud->data);
                Urb urb{ud, u, client, 0};
                const bool in = (u->endpoint & 0x80) != 0;
                // Control transfers finish at once; their error, if any, arrives as the URB status
                // at reap while the submit itself succeeds.
                if (u->type == USBDEVFS_URB_TYPE_CONTROL) {
                    int length = 0;
                    const int status = Control(u, length);
                    urb.Filled = length;
                    Finish(urb, status);
                } else if (u->type == USBDEVFS_URB_TYPE_ISO) {
                    g_object_unref(ud);
                    Complete(client, -1, EINVAL);
                    return TRUE;
                } else if (in) {
                    InFlightIn[u->endpoint].push_back(urb);
                    pthread_cond_broadcast(&Changed);
                    // Queued data may complete it at once.
                    WakeSleepingPolls();
                } else if (OutBlocked.count(u->endpoint)) {
                    BlockedOut.push_back(urb);
                } else {
                    // Accepted OUT data is recorded whole and the transfer finishes with its full
                    // length; a negative length records nothing.
                    OutData[u->endpoint].emplace_back(static_cast<const char*>(u->buffer),
                                                      size_t(std::max(0, u->buffer_length)));
                    urb.Filled = u->buffer_length;
                    Finish(urb, 0);
                    pthread_cond_broadcast(&Changed);
                }
                // Each kept submit succeeds; the transfer's own result comes with its reap.
                Complete(client, 0, 0);
                return TRUE;
            }
            case USBDEVFS_DISCARDURB: {
                void* target = nullptr;
                // The argument is the client's URB address, compared with the client_addr of each
                // queued URB of this handle.
                if (arg->data_len >= int(sizeof(void*))) std::memcpy(&target, arg->data, sizeof target);
                auto match = [&](const Urb& u) {
                    return u.Client == client && reinterpret_cast<void*>(u.Data->client_addr) == target;
                };
                // Only waiting IN and parked OUT transfers can be discarded; they finish with
                // -ENOENT and are reaped like any other.
                for (auto& [ep, q] : InFlightIn)
                    for (auto it = q.begin(); it != q.end(); ++it)
                        if (match(*it)) {
                            Urb u = *it;
                            q.erase(it);
                            Finish(u, -ENOENT);
                            Complete(client, 0, 0);
                            return TRUE;
                        }
                for (auto it = BlockedOut.begin(); it != BlockedOut.end(); ++it)
                    if (match(*it)) {
                        Urb u = *it;
                        BlockedOut.erase(it);
                        Finish(u, -ENOENT);
                        Complete(client, 0, 0);
                        return TRUE;
                    }
                // A URB already finished, or not this handle's, gives EINVAL.
                Complete(client, -1, EINVAL);
                return TRUE;
            }
            case USBDEVFS_CLAIMINTERFACE:
            case USBDEVFS_RELEASEINTERFACE: {
                UMockdevIoctlData* d = umockdev_ioctl_data_resolve(arg, 0, sizeof(unsigned), nullptr);
                unsigned n = 0;
                std::memcpy(&n, d->data, sizeof n);
                g_object_unref(d);
                // Interface numbers the record does not have give ENOENT.
                if (n > 255 || !HasInterface(n)) {
                    Complete(client, -1, ENOENT);
                    return TRUE;
                }
                const uint8_t i = uint8_t(n);
                auto holder = ClaimedBy.find(i);
                // Only the holder may release; anyone else, or an unclaimed interface, gets
                // EINVAL.
                if (request == USBDEVFS_RELEASEINTERFACE) {
                    if (holder == ClaimedBy.end() || holder->second != client) {
                        Complete(client, -1, EINVAL);
                        return TRUE;
                    }
                    ClaimedBy.erase(holder);
                } else if (holder != ClaimedBy.end() && holder->second == client) {
                    // already ours
                } else if (KernelDrivers.count(i) || ClaimedOutside.count(i) || holder != ClaimedBy.end()) {
                    Complete(client, -1, EBUSY);
                    return TRUE;
                } else {
                    ClaimedBy[i] = client;
                }
                pthread_cond_broadcast(&Changed);
                Complete(client, 0, 0);
                return TRUE;
            }
            case USBDEVFS_GETDRIVER: {
                UMockdevIoctlData* d = umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_getdriver), nullptr);
                auto* gd = reinterpret_cast<usbdevfs_getdriver*>(d->data);
                std::string name;
                const uint8_t i = uint8_t(gd->interface);
                // The kernel driver's name, else "usbfs" for a claim from here or outside, else
                // ENODATA for a free interface.
                if (auto k = KernelDrivers.find(i); k != KernelDrivers.end()) name = k->second;
                else if (ClaimedBy.count(i) || ClaimedOutside.count(i)) name = "usbfs";
                if (name.empty()) {
                    g_object_unref(d);
                    Complete(client, -1, ENODATA);
                    return TRUE;
                }
                std::snprintf(gd->driver, sizeof gd->driver, "%s", name.c_str());
                g_object_unref(d);
                Complete(client, 0, 0);
                return TRUE;
            }
            case USBDEVFS_IOCTL: {
                UMockdevIoctlData* d = umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_ioctl), nullptr);
                const auto* io = reinterpret_cast<const usbdevfs_ioctl*>(d->data);
                const uint8_t i = uint8_t(io->ifno);
                const unsigned code = unsigned(io->ioctl_code);
                g_object_unref(d);
                // Unbinds the kernel driver; ENODATA when none is bound.
                if (code == USBDEVFS_DISCONNECT) {
                    if (!KernelDrivers.erase(i)) {
                        Complete(client, -1, ENODATA);
                        return TRUE;
                    }
                    pthread_cond_broadcast(&Changed);
                    Complete(client, 0, 0);
                    return TRUE;
                }
                // Rebinds the record's driver unless the interface is claimed; the result is 1
                // when a driver was bound and 0 when the record names none.
                if (code == USBDEVFS_CONNECT) {
                    if (ClaimedBy.count(i) || ClaimedOutside.count(i)) {
                        Complete(client, -1, EBUSY);
                        return TRUE;
                    }
                    std::string driver;
                    for (const auto& layout : Record.Interfaces)
                        if (layout.Number == i) driver = layout.KernelDriver;
                    if (driver.empty()) {
                        Complete(client, 0, 0); // no driver wants it
                        return TRUE;
                    }
                    KernelDrivers[i] = driver;
                    pthread_cond_broadcast(&Changed);
                    Complete(client, 1, 0);
                    return TRUE;
                }
                Complete(client, -1, ENOTTY);
                return TRUE;
            }
            // Unbinds any kernel driver and claims in one step; EBUSY only when another program or
            // another handle holds the interface.
            case USBDEVFS_DISCONNECT_CLAIM: {
                UMockdevIoctlData* d = umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_disconnect_claim), nullptr);
                const auto* dc = reinterpret_cast<const usbdevfs_disconnect_claim*>(d->data);
                const uint8_t i = uint8_t(dc->interface);
                g_object_unref(d);
                if (ClaimedOutside.count(i) || (ClaimedBy.count(i) && ClaimedBy[i] != client)) {
                    Complete(client, -1, EBUSY);
                    return TRUE;
                }
                KernelDrivers.erase(i);
                ClaimedBy[i] = client;
                pthread_cond_broadcast(&Changed);
                Complete(client, 0, 0);
                return TRUE;
            }
            case USBDEVFS_SETCONFIGURATION: {
                UMockdevIoctlData* d = umockdev_ioctl_data_resolve(arg, 0, sizeof(int), nullptr);
                int value = 0;
                std::memcpy(&value, d->data, sizeof value);
                g_object_unref(d);
                // Counted for every request, also one that repeats the current value.
                ++SetConfigurations;
                // The kernel shows the new configuration in sysfs at once.
                umockdev_testbed_set_attribute(TheTestbed(), SysPath().c_str(), "bConfigurationValue",
                                               (std::to_string(value) + "\n").c_str());
                Complete(client, 0, 0);
                return TRUE;
            }
            case USBDEVFS_RESET:
                // A reset only counts; claims, drivers and queues stay as they are.
                ++Resets;
                Complete(client, 0, 0);
                return TRUE;
            case USBDEVFS_CLEAR_HALT:
            case USBDEVFS_SETINTERFACE:
            // Accepted without any change of state.
            case USBDEVFS_RESETEP: Complete(client, 0, 0); return TRUE;
            default:
                std::fprintf(stderr, "UsbEmulation: unhandled usbfs request 0x%lx\n", request);
                Complete(client, -1, ENOTTY);
                return TRUE;
        }
    }

    // A handle opening the node takes the current generation, replacing an entry left at a reused
    // address, and is not yet told it is dead.
    void OnClientCame(UMockdevIoctlClient* client) {
        PMutexLock g(Mutex);
        Clients[client] = Generation;
        DeadTold.erase(client);
    }

    // A handle closing the node takes its claims and its URBs in every queue with it, releasing
    // their references.
    void OnClientGone(UMockdevIoctlClient* client) {
        PMutexLock g(Mutex);
        Clients.erase(client);
        DeadTold.erase(client);
        for (auto it = ClaimedBy.begin(); it != ClaimedBy.end();)
            it = it->second == client ? ClaimedBy.erase(it) : std::next(it);
        auto drop = [&](std::deque<Urb>& q) {
            for (auto it = q.begin(); it != q.end();) {
                if (it->Client == client) {
                    g_object_unref(it->Data);
                    it = q.erase(it);
                } else {
                    ++it;
                }
            }
        };
        for (auto& [ep, q] : InFlightIn) drop(q);
        drop(BlockedOut);
        drop(Done);
        pthread_cond_broadcast(&Changed);
    }

    // Signal callbacks connected in Add with the Impl as user data; the destructor disconnects
    // them by that pointer before the Impl goes.
    static gboolean IoctlThunk(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self) {
        return static_cast<Impl*>(self)->OnIoctl(client);
    }
    static void ConnectedThunk(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self) {
        static_cast<Impl*>(self)->OnClientCame(client);
    }
    static void VanishedThunk(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self) {
        static_cast<Impl*>(self)->OnClientGone(client);
    }
#endif

    // Waits on Changed until pred holds, pred running under Mutex; the deadline is set before
    // locking, and at a time-out pred's last answer is returned, so a change right at the deadline
    // still counts.
    template <class Pred> bool WaitFor(int timeoutMs, Pred pred) const {
        const timespec deadline = DeadlineIn(timeoutMs);
        PMutexLock g(Mutex);
        while (!pred()) {
            if (pthread_cond_timedwait(&Changed, &Mutex, &deadline) == ETIMEDOUT) return pred();
        }
        return true;
    }
};

// ---- The process-wide emulation

struct Emulation {
#if VQ_HAVE_UMOCKDEV
    // Made by Start and dropped by Stop.
    UMockdevTestbed* Testbed = nullptr;
#endif
    bool Started = false;
    // Guards Started, Devices and NextPort, not the devices' own state.
    std::mutex Lock;
    std::vector<std::unique_ptr<EmulatedUsbDevice>> Devices;
    // Only grows, so a removed device's port is never given again.
    int NextPort = 1;
};

Emulation& Emu() {
    static Emulation e;
    return e;
}

#if VQ_HAVE_UMOCKDEV
UMockdevTestbed* TheTestbed() { return Emu().Testbed; }
#endif

EmulatedUsbDevice::EmulatedUsbDevice(std::unique_ptr<Impl> impl) : FImpl(std::move(impl)) {}

EmulatedUsbDevice::~EmulatedUsbDevice() {
#if VQ_HAVE_UMOCKDEV
    // Only devices with a handler, which Add makes.
    if (FImpl->Handler) {
        // Detaching first stops new requests for the node; disconnecting the signals then keeps
        // umockdev's thread from calling into this Impl after it is freed.
        if (Emu().Testbed) umockdev_testbed_detach_ioctl(Emu().Testbed, FImpl->Node().c_str(), nullptr);
        g_signal_handlers_disconnect_by_data(FImpl->Handler, FImpl.get());
        // umockdev's thread finalizes the handler once it is done with it. Under ThreadSanitizer
        // that finalization makes a (suppressed) report, whose module lookup takes the dynamic
        // loader's lock: if this thread went on to unload the library meanwhile, holding that
        // lock while it frees memory (which waits for the report to end), the two would wait
        // for each other for ever. So the removal waits, bounded, until the handler is gone.
        const std::shared_ptr<HandlerGone> gone = FImpl->Finalized;
        g_object_unref(FImpl->Handler);
        std::unique_lock<std::mutex> g(gone->Lock);
        // Waits up to 10 s; when that runs out the destructor goes on anyway.
        gone->Done.wait_for(g, std::chrono::seconds(10), [&] { return gone->Gone; });
    }
#endif
}

void EmulatedUsbDevice::PushIn(uint8_t endpoint, const std::string& chunk) {
    PMutexLock g(FImpl->Mutex);
    // Splits the chunk into max-packet pieces so transfers see packet boundaries as on the bus:
    // 150 bytes on a 64-byte endpoint queue 64, 64 and 22, and the 22 ends a transfer; an exact
    // multiple of the packet size ends none by itself, and an empty chunk queues nothing.
    const size_t mps = FImpl->MaxPacket(endpoint);
    auto& q = FImpl->InQueue[endpoint];
    for (size_t at = 0; at < chunk.size(); at += mps) q.push_back({InItem::Packet, chunk.substr(at, mps), 0, 0});
#if VQ_HAVE_UMOCKDEV
    // A waiting transfer takes the data when the woken poll has FillIn run.
    WakeSleepingPolls();
#endif
}

void EmulatedUsbDevice::PushZeroLengthPacket(uint8_t endpoint) {
    PMutexLock g(FImpl->Mutex);
    // A packet with no data, which ends a transfer that took only whole packets.
    FImpl->InQueue[endpoint].push_back({InItem::Packet, {}, 0, 0});
#if VQ_HAVE_UMOCKDEV
    WakeSleepingPolls();
#endif
}

void EmulatedUsbDevice::InjectInStatus(uint8_t endpoint, int urbStatus, const std::string& data) {
    PMutexLock g(FImpl->Mutex);
    // Queued behind earlier data; the transfer that takes it ends with urbStatus after its data is
    // copied.
    FImpl->InQueue[endpoint].push_back({InItem::Status, data, urbStatus, 0});
#if VQ_HAVE_UMOCKDEV
    WakeSleepingPolls();
#endif
}

void EmulatedUsbDevice::InjectInflatedLength(uint8_t endpoint, const std::string& data, int reportedLength) {
    PMutexLock g(FImpl->Mutex);
    // The transfer that takes it reports reportedLength as its actual length, whatever was copied.
    FImpl->InQueue[endpoint].push_back({InItem::Inflated, data, 0, reportedLength});
#if VQ_HAVE_UMOCKDEV
    WakeSleepingPolls();
#endif
}

size_t EmulatedUsbDevice::PendingIn(uint8_t endpoint) const {
    PMutexLock g(FImpl->Mutex);
    // Bytes still queued and not yet taken by a transfer; Status and Inflated items count their
    // data too.
    size_t n = 0;
    if (auto it = FImpl->InQueue.find(endpoint); it != FImpl->InQueue.end())
        for (const auto& item : it->second) n += item.Data.size();
    return n;
}

void EmulatedUsbDevice::DropIn(uint8_t endpoint) {
    PMutexLock g(FImpl->Mutex);
    // Discards queued data only; transfers already filled keep what they took.
    FImpl->InQueue.erase(endpoint);
}

std::vector<std::string> EmulatedUsbDevice::Out(uint8_t endpoint) const {
    PMutexLock g(FImpl->Mutex);
    auto it = FImpl->OutData.find(endpoint);
    // Returned as a copy, so the test can read it while the handler adds more.
    return it == FImpl->OutData.end() ? std::vector<std::string>{} : it->second;
}

// count is a number of OUT transfers, not bytes.
bool EmulatedUsbDevice::WaitOut(uint8_t endpoint, size_t count, int timeoutMs) const {
    return FImpl->WaitFor(timeoutMs, [&] {
        auto it = FImpl->OutData.find(endpoint);
        return it != FImpl->OutData.end() && it->second.size() >= count;
    });
}

// Affects new submits only: transfers already parked stay in BlockedOut until discarded, their
// handle closes or the device is unplugged.
void EmulatedUsbDevice::SetOutAccepting(uint8_t endpoint, bool accepting) {
    PMutexLock g(FImpl->Mutex);
    if (accepting) FImpl->OutBlocked.erase(endpoint);
    else FImpl->OutBlocked.insert(endpoint);
}

std::vector<UsbControlRecord> EmulatedUsbDevice::Controls() const {
    PMutexLock g(FImpl->Mutex);
    return FImpl->ControlLog;
}

// Counts recorded requests only, not the answered descriptor requests.
bool EmulatedUsbDevice::WaitControls(size_t count, int timeoutMs) const {
    return FImpl->WaitFor(timeoutMs, [&] { return FImpl->ControlLog.size() >= count; });
}

void EmulatedUsbDevice::SetClassRequestsStall(bool stall) {
    PMutexLock g(FImpl->Mutex);
    FImpl->ClassStall = stall;
}

// A negative value lifts the limit.
void EmulatedUsbDevice::SetControlOutLimit(int bytes) {
    PMutexLock g(FImpl->Mutex);
    FImpl->ControlOutLimit = bytes;
}

void EmulatedUsbDevice::SetStringsStall(bool stall) {
    PMutexLock g(FImpl->Mutex);
    FImpl->StringStall = stall;
}

std::string EmulatedUsbDevice::KernelDriver(uint8_t interface) const {
    PMutexLock g(FImpl->Mutex);
    auto it = FImpl->KernelDrivers.find(interface);
    // Empty when no kernel driver is bound.
    return it == FImpl->KernelDrivers.end() ? std::string() : it->second;
}

void EmulatedUsbDevice::SetKernelDriver(uint8_t interface, const std::string& driver) {
    PMutexLock g(FImpl->Mutex);
    // An empty name unbinds.
    if (driver.empty()) FImpl->KernelDrivers.erase(interface);
    else FImpl->KernelDrivers[interface] = driver;
}

void EmulatedUsbDevice::SetClaimedElsewhere(uint8_t interface, bool claimed) {
    PMutexLock g(FImpl->Mutex);
    if (claimed) FImpl->ClaimedOutside.insert(interface);
    else FImpl->ClaimedOutside.erase(interface);
}

bool EmulatedUsbDevice::ClaimedByHost(uint8_t interface) const {
    PMutexLock g(FImpl->Mutex);
    // Any handle of this program counts; a claim marked from outside does not.
    return FImpl->ClaimedBy.count(interface) != 0;
}

int EmulatedUsbDevice::SetConfigurationCount() const {
    PMutexLock g(FImpl->Mutex);
    return FImpl->SetConfigurations;
}

int EmulatedUsbDevice::ResetCount() const {
    PMutexLock g(FImpl->Mutex);
    return FImpl->Resets;
}

int EmulatedUsbDevice::InFlight(uint8_t endpoint) const {
    PMutexLock g(FImpl->Mutex);
#if VQ_HAVE_UMOCKDEV
    auto it = FImpl->InFlightIn.find(endpoint);
    return it == FImpl->InFlightIn.end() ? 0 : int(it->second.size());
#else
    // Without umockdev no transfer is ever submitted.
    return 0;
#endif
}

int EmulatedUsbDevice::ReapRequests() const {
    PMutexLock g(FImpl->Mutex);
    return FImpl->Reaps;
}

bool EmulatedUsbDevice::WaitInFlight(uint8_t endpoint, int count, int timeoutMs) const {
    return FImpl->WaitFor(timeoutMs, [&] {
#if VQ_HAVE_UMOCKDEV
        auto it = FImpl->InFlightIn.find(endpoint);
        return it != FImpl->InFlightIn.end() && int(it->second.size()) >= count;
#else
        // Without umockdev the wait always runs to its time-out.
        return false;
#endif
    });
}

// A second call returns at IsPlugged. Waiting transfers finish with -ESHUTDOWN into Done so their
// handles can still reap them; then, with the lock released, the test bed gets a remove event and
// drops the record.
void EmulatedUsbDevice::Unplug() {
#if VQ_HAVE_UMOCKDEV
    {
        PMutexLock g(FImpl->Mutex);
        if (!FImpl->IsPlugged) return;
        FImpl->IsPlugged = false;
        FImpl->Gone = true;
        // Handles opened before the unplug stay dead, as their file descriptors would.
        ++FImpl->Generation;
        for (auto& [ep, q] : FImpl->InFlightIn) {
            for (auto& u : q) FImpl->Finish(u, -ESHUTDOWN);
            q.clear();
        }
        for (auto& u : FImpl->BlockedOut) FImpl->Finish(u, -ESHUTDOWN);
        FImpl->BlockedOut.clear();
        // Claims end with the unplug; kernel drivers come back from the record at the next plug.
        FImpl->ClaimedBy.clear();
        pthread_cond_broadcast(&FImpl->Changed);
        WakeSleepingPolls();
    }
    const std::string path = FImpl->SysPath();
    umockdev_testbed_uevent(Emu().Testbed, path.c_str(), "remove");
    umockdev_testbed_remove_device(Emu().Testbed, path.c_str());
#endif
}

// Unplugs first when plugged, then plugs in again with fresh state; an address of 0 or the current
// one keeps the node, any other moves the handler to the new node path.
void EmulatedUsbDevice::Replug(int newAddress) {
#if VQ_HAVE_UMOCKDEV
    if (Plugged()) Unplug();
    std::string record;
    {
        PMutexLock g(FImpl->Mutex);
        if (newAddress && newAddress != FImpl->DevNum) {
            umockdev_testbed_detach_ioctl(Emu().Testbed, FImpl->Node().c_str(), nullptr);
            FImpl->DevNum = newAddress;
            GError* err = nullptr;
            if (!umockdev_testbed_attach_ioctl(Emu().Testbed, FImpl->Node().c_str(), FImpl->Handler, &err)) {
                const std::string msg = err ? err->message : "attach_ioctl failed";
                if (err) g_error_free(err);
                // Thrown as std::runtime_error with umockdev's message.
                throw std::runtime_error(msg);
            }
        }
        // Handles from before the unplug stay dead: the generation is not reset here.
        FImpl->ResetState();
        FImpl->IsPlugged = true;
        record = FImpl->Udev();
    }
    GError* err = nullptr;
    // The record is added after the lock is released.
    if (!umockdev_testbed_add_from_string(Emu().Testbed, record.c_str(), &err)) {
        const std::string msg = err ? err->message : "add_from_string failed";
        if (err) g_error_free(err);
        throw std::runtime_error(msg);
    }
#else
    (void)newAddress;
#endif
}

bool EmulatedUsbDevice::Plugged() const {
    PMutexLock g(FImpl->Mutex);
    return FImpl->IsPlugged;
}

int EmulatedUsbDevice::Bus() const {
    PMutexLock g(FImpl->Mutex);
    return FImpl->BusNum;
}

int EmulatedUsbDevice::Address() const {
    PMutexLock g(FImpl->Mutex);
    return FImpl->DevNum;
}

const UsbDeviceRecord& EmulatedUsbDevice::Record() const { return FImpl->Record; }

#if VQ_HAVE_UMOCKDEV
namespace {

// umockdev's preload looks up the C library's function behind each of its wrappers at the
// wrapper's first call, with dlsym, which takes the loader's lock. A thread of the library
// whose first such call comes while the main thread unloads the library (dlclose holds
// that lock and waits for the library's threads to end) waits for ever: libusb's hotplug
// thread reads its first udev event with recvmsg, and that event may come only during an
// unload. The wrappers that can be called first so late are called once here (the
// directory watch of the port listing may add its first watch late as well).
void ResolveLateWrappers() {
    (void)!inotify_add_watch(-1, "/", IN_CREATE);
    // A datagram pair on which each socket wrapper is called once with real data; the watch on
    // descriptor -1 above fails but still passes through its wrapper. If the pair cannot be made
    // the socket wrappers stay unresolved.
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv) != 0) return;
    char b = 0;
    (void)!send(sv[0], &b, 1, 0);
    (void)!recv(sv[1], &b, 1, 0);
    (void)!send(sv[0], &b, 1, 0);
    // recvmsg takes the second datagram, so it returns at once.
    iovec io{&b, 1};
    msghdr m{};
    m.msg_iov = &io;
    m.msg_iovlen = 1;
    (void)!recvmsg(sv[1], &m, 0);
    close(sv[0]);
    close(sv[1]);
}

} // namespace
#endif

// Returns true once running, false when the program does not run under umockdev's preload, in
// which case no test bed is kept; a second call while started returns true at once.
bool UsbEmulation::Start() {
#if VQ_HAVE_UMOCKDEV
    Emulation& e = Emu();
    std::lock_guard<std::mutex> g(e.Lock);
    if (e.Started) return true;
    e.Testbed = umockdev_testbed_new();
    if (!umockdev_in_mock_environment()) {
        g_object_unref(e.Testbed);
        e.Testbed = nullptr;
        return false;
    }
    // Done before Running is set and before any device exists.
    ResolveLateWrappers();
    e.Started = true;
    // From here on poll() looks for emulated nodes.
    Wake().Running = true;
    return true;
#else
    return false;
#endif
}

// Devices are removed and destroyed first, while the test bed still exists for their detach; then
// the test bed is dropped and poll() goes back to passing every call on.
void UsbEmulation::Stop() {
    RemoveAll();
#if VQ_HAVE_UMOCKDEV
    Emulation& e = Emu();
    std::lock_guard<std::mutex> g(e.Lock);
    if (e.Testbed) g_object_unref(e.Testbed);
    e.Testbed = nullptr;
    e.Started = false;
    Wake().Running = false;
#endif
}

int UsbEmulation::HandlersAlive() {
#if VQ_HAVE_UMOCKDEV
    return GHandlersAlive.load();
#else
    return 0;
#endif
}

bool UsbEmulation::Active() {
    Emulation& e = Emu();
    std::lock_guard<std::mutex> g(e.Lock);
    return e.Started;
}

// Needs Start, else throws std::logic_error; throws std::runtime_error when umockdev refuses the
// node or the record.
EmulatedUsbDevice& UsbEmulation::Add(const UsbDeviceRecord& record, int address) {
    Emulation& e = Emu();
    std::lock_guard<std::mutex> g(e.Lock);
    if (!e.Started) throw std::logic_error("USB emulation not started");
    auto impl = std::make_unique<EmulatedUsbDevice::Impl>();
    impl->Record = record;
    impl->Port = e.NextPort++;
    // Address 0 takes the lowest address from 2 up that no device uses: with 2, 3 and 5 taken it
    // gives 4.
    if (address == 0) {
        std::set<int> used;
        for (const auto& d : e.Devices) used.insert(d->Address());
        address = 2;
        while (used.count(address)) ++address;
    }
    impl->DevNum = address;
    impl->ResetState();
    // raw stays valid after the move, as the EmulatedUsbDevice owns the same Impl.
    auto* raw = impl.get();
    std::unique_ptr<EmulatedUsbDevice> dev(new EmulatedUsbDevice(std::move(impl)));
#if VQ_HAVE_UMOCKDEV
    raw->Handler = umockdev_ioctl_base_new();
    GHandlersAlive.fetch_add(1);
    // A heap copy of the shared pointer rides on the handler as its data; TellHandlerGone frees it
    // at finalization and wakes the destructor.
    g_object_set_data_full(G_OBJECT(raw->Handler), "vq-handler-gone", new std::shared_ptr<HandlerGone>(raw->Finalized),
                           &TellHandlerGone);
    g_signal_connect(raw->Handler, "handle-ioctl", G_CALLBACK(&EmulatedUsbDevice::Impl::IoctlThunk), raw);
    g_signal_connect(raw->Handler, "client-connected", G_CALLBACK(&EmulatedUsbDevice::Impl::ConnectedThunk), raw);
    g_signal_connect(raw->Handler, "client-vanished", G_CALLBACK(&EmulatedUsbDevice::Impl::VanishedThunk), raw);
    GError* err = nullptr;
    if (!umockdev_testbed_attach_ioctl(e.Testbed, raw->Node().c_str(), raw->Handler, &err)) {
        const std::string msg = err ? err->message : "attach_ioctl failed";
        if (err) g_error_free(err);
        throw std::runtime_error(msg);
    }
    // Marked plugged before the record is added, so the record's arrival finds a live device.
    raw->IsPlugged = true;
    if (!umockdev_testbed_add_from_string(e.Testbed, raw->Udev().c_str(), &err)) {
        const std::string msg = err ? err->message : "add_from_string failed";
        if (err) g_error_free(err);
        throw std::runtime_error(msg);
    }
#else
    (void)raw;
#endif
    e.Devices.push_back(std::move(dev));
    return *e.Devices.back();
}

// Unplugs even a device not in the list; the device is destroyed when gone leaves scope, after
// e.Lock is released, since its destructor may wait up to 10 s for the handler.
void UsbEmulation::Remove(EmulatedUsbDevice& device) {
    device.Unplug();
    Emulation& e = Emu();
    std::unique_ptr<EmulatedUsbDevice> gone;
    {
        std::lock_guard<std::mutex> g(e.Lock);
        auto it = std::find_if(e.Devices.begin(), e.Devices.end(), [&](const auto& d) { return d.get() == &device; });
        if (it == e.Devices.end()) return;
        gone = std::move(*it);
        e.Devices.erase(it);
    }
}

// The list is taken and emptied under the lock; each device is unplugged and then destroyed as all
// goes out of scope, outside the lock.
void UsbEmulation::RemoveAll() {
    Emulation& e = Emu();
    std::vector<std::unique_ptr<EmulatedUsbDevice>> all;
    {
        std::lock_guard<std::mutex> g(e.Lock);
        all.swap(e.Devices);
    }
    for (auto& d : all) d->Unplug();
}

} // namespace vqtest

#if VQ_HAVE_UMOCKDEV
namespace {

using PollFunction = int (*)(pollfd*, nfds_t, int);

} // namespace

// A sanitizer runtime linked into the program has its own poll(), which this one replaces:
// it is called under this name so that the sanitizer still sees the call.
extern "C" int __interceptor_poll(pollfd*, nfds_t, int) __attribute__((weak));

namespace {

// Found once: a linked sanitizer's interceptor when its weak symbol is present, otherwise the next
// poll after this one in symbol lookup order.
PollFunction NextPoll() {
    static const PollFunction next = [] {
        if (__interceptor_poll) return &__interceptor_poll;
        return reinterpret_cast<PollFunction>(dlsym(RTLD_NEXT, "poll"));
    }();
    return next;
}

// An emulated node: a regular file asked whether it takes data (libusb's "a transfer has
// finished"). Nothing else polls a regular file, on which poll() never waits.
bool IsEmulatedNode(const pollfd& p) {
    // Only an entry waiting for POLLOUT on a regular file counts; a negative descriptor is
    // skipped, as poll skips it.
    if (p.fd < 0 || !(p.events & POLLOUT)) return false;
    struct stat st {};
    return fstat(p.fd, &st) == 0 && S_ISREG(st.st_mode);
}

// Lock order DevicesLock, then each device's Mutex in TransferToReapNow, then SleepersLock if
// FillIn finishes a transfer; true as soon as one device is ready.
bool AnyTransferToReap() {
    vqtest::PollWake& w = vqtest::Wake();
    vqtest::PMutexLock g(w.DevicesLock);
    for (auto* d : w.Devices)
        if (d->TransferToReapNow()) return true;
    return false;
}

// The call with the nodes at indexes nodes[]: sleeps on the other descriptors and an
// eventfd that a device sets when a transfer may be ready; the nodes are then reported as
// ready together, and libusb reaps what there is.
// Each polling thread's eventfd, made at its first sleeping poll and kept until it ends.
struct ThreadWake {
    // When eventfd fails Fd stays -1 and SleepingPoll falls back to the plain poll.
    int Fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    ~ThreadWake() {
        if (Fd >= 0) close(Fd);
    }
};

// nodes holds ascending indexes into fds, as poll() builds them; the walk with next below relies
// on that order.
int SleepingPoll(pollfd* fds, nfds_t n, int timeout, const std::vector<nfds_t>& nodes) {
    vqtest::PollWake& w = vqtest::Wake();
    // One eventfd per thread, reused by each of its sleeping polls.
    thread_local ThreadWake own;
    const int wake = own.Fd;
    if (wake < 0) return NextPoll()(fds, n, timeout);
    {
        vqtest::PMutexLock g(w.SleepersLock);
        // Listed before the stale wake is drained and the devices are asked: a change after the
        // look writes this eventfd, so no wake is lost.
        w.Sleepers.push_back(wake);
    }
    // A wake left from an earlier call is dropped; the look below, after the eventfd is
    // listed, sees what it was for, and a change after that look sets it again.
    uint64_t stale = 0;
    (void)!read(wake, &stale, sizeof stale);
    // When a device is ready now, the inner poll only checks the other descriptors, with time-out
    // 0.
    const bool ready = AnyTransferToReap();
    std::vector<pollfd> all(fds, fds + n);
    // Nodes get descriptor -1, which poll ignores, and the eventfd takes index n.
    for (nfds_t i : nodes) all[i].fd = -1;
    all.push_back({wake, POLLIN, 0});
    const int result = NextPoll()(all.data(), n + 1, ready ? 0 : timeout);
    // errno is saved because the lock and erase below may change it.
    const int error = errno;
    {
        vqtest::PMutexLock g(w.SleepersLock);
        w.Sleepers.erase(std::remove(w.Sleepers.begin(), w.Sleepers.end(), wake), w.Sleepers.end());
    }
    if (result < 0) {
        errno = error;
        return result;
    }
    // Woken also by a wake meant for another device or handle, so libusb may then find nothing to
    // reap.
    const bool woken = ready || (all[n].revents & POLLIN);
    int count = 0;
    size_t next = 0;
    for (nfds_t i = 0; i < n; ++i) {
        if (next < nodes.size() && nodes[next] == i) {
            ++next;
            // On a wake every node reports the read and write events it asked for, masked to those
            // four bits; otherwise none.
            fds[i].revents = woken ? short(fds[i].events & (POLLIN | POLLOUT | POLLRDNORM | POLLWRNORM)) : short(0);
        } else {
            fds[i].revents = all[i].revents;
        }
        if (fds[i].revents) ++count;
    }
    // The count of ready entries among the caller's descriptors, the eventfd excluded: three
    // descriptors with a node at index 1, a wake and descriptor 0 readable give 2.
    return count;
}

} // namespace

// Takes the C library's poll's place in the program; while no emulation runs, or when a call holds
// no emulated node, the call goes on unchanged.
extern "C" int poll(pollfd* fds, nfds_t n, int timeout) {
    // Only this flag is read, and no data depends on it, so a relaxed load is enough.
    if (!vqtest::Wake().Running.load(std::memory_order_relaxed)) return NextPoll()(fds, n, timeout);
    std::vector<nfds_t> nodes;
    for (nfds_t i = 0; i < n; ++i)
        if (IsEmulatedNode(fds[i])) nodes.push_back(i);
    if (nodes.empty()) return NextPoll()(fds, n, timeout);
    return SleepingPoll(fds, n, timeout, nodes);
}
#endif
