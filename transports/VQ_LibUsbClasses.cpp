/*
 * Wraps libusb-1.0 for the USB transports: a counted process-wide context, a listing of attached
 * devices, and open CDC and HID devices. LibUsbFindDevices takes a context hold and returns
 * entries that each keep a device reference and that hold. TVQ_LibUsbDevice picks the one entry
 * whose serial string matches, opens it, and moves the hold into its handle, so libusb cannot end
 * while any entry or handle lives. CDC devices run blocking bulk transfers. HID devices reuse one
 * asynchronous interrupt transfer, and the reading thread pumps libusb events until its completion
 * flag is set.
 */
#include "transports/VQ_LibUsbClasses.h"

#include <libusb.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstring>

#include "core/App_Tools.h"
#include "core/LogUnit.h"

namespace vq {

// ---- Errors and names

namespace {

std::string ErrorName(int32_t code) {
    // libusb_error_name can give null; the guard turns that into an empty string rather than
    // constructing std::string from a null pointer.
    const char* name = libusb_error_name(code);
    return name ? std::string(name) : std::string();
}

std::string Hex4(uint16_t v) { return IntToHex(v, 4); }

std::string IdText(uint16_t vid, uint16_t pid, const std::string& serial) {
    return Hex4(vid) + ", " + Hex4(pid) + ", " + serial;
}

// Sizes above INT_MAX are cut to INT_MAX, because libusb takes transfer lengths as int; a 3 GiB
// span becomes a 2^31-1 byte request.
int32_t ClampLength(size_t n) { return int32_t(std::min<size_t>(n, size_t(INT_MAX))); }

} // namespace

ELibUsb::ELibUsb(std::string_view operation, int32_t code)
    : std::runtime_error(std::string(operation) + ": " + ErrorName(code)), FCode(code) {}

int32_t UsbReadErrorNumber(int32_t systemCode) {
    // The argument is already a negated libusb code, so -LIBUSB_ERROR_IO is 1 and
    // -LIBUSB_ERROR_NO_DEVICE is 4; both map to CUsbErrOpenFailed (6), and any other number, 110
    // for example, passes through unchanged.
    return systemCode == -LIBUSB_ERROR_IO || systemCode == -LIBUSB_ERROR_NO_DEVICE ? CUsbErrOpenFailed : systemCode;
}

std::string LibUsbErrorName(int32_t code) {
    // The catch keeps the no-throw promise even when building the string fails to allocate.
    try {
        return ErrorName(code);
    } catch (...) {
        return {};
    }
}

std::string LibUsbVersionText() {
    const libusb_version* v = libusb_get_version();
    return std::to_string(v->major) + "." + std::to_string(v->minor) + "." + std::to_string(v->micro) + "." +
           std::to_string(v->nano);
}

// ---- The process-wide context

namespace {

struct TContextState {
    platform::TMutex Lock;
    // Null until the first TVQ_LibUsbContextRef starts libusb, and null again after libusb_exit;
    // every read or write happens under Lock.
    libusb_context* Ctx VQ_GUARDED_BY(Lock) = nullptr;
    // Counts live TVQ_LibUsbContextRef objects, not entries or devices directly: all entries of
    // one listing share a single ref through shared_ptr.
    int32_t Users VQ_GUARDED_BY(Lock) = 0;
    // Set by LibUsbFinalize while holders remain, so the last holder's destructor ends libusb; a
    // new holder clears it and keeps the context alive.
    bool Finalizing VQ_GUARDED_BY(Lock) = false;
};

// Constant-initialised, so it exists before any dynamic initialisation and costs no
// allocation; its std::mutex needs no destruction work, so late holders stay safe.
constinit TContextState GContextState;

TContextState& ContextState() { return GContextState; }

// Ends libusb at unload (process exit or dlclose), once nothing holds it.
struct TContextFinalizer {
    // Runs during static destruction; if entries or devices still exist then, this only marks the
    // context as finalizing.
    ~TContextFinalizer() { LibUsbFinalize(); }
} GContextFinalizer;

} // namespace

// One hold on the context; libusb starts with the first hold.
struct TVQ_LibUsbContextRef {
    libusb_context* Ctx = nullptr;

    // The whole check-and-init runs under the lock, so two threads taking their first hold
    // together cannot both call libusb_init.
    TVQ_LibUsbContextRef() {
        TContextState& s = ContextState();
        platform::TLockGuard g(s.Lock);
        if (!s.Ctx) {
            libusb_context* c = nullptr;
            const int r = libusb_init(&c);
            // Users is not incremented on failure, so a failed init leaves the state exactly as it
            // was and the next caller tries again.
            if (r < 0) throw ELibUsb("Init", r);
            s.Ctx = c;
        }
        // Re-taking the context after a finalize request cancels that request; otherwise the next
        // release would end libusb under a live user.
        s.Finalizing = false;
        ++s.Users;
        Ctx = s.Ctx;
    }
    ~TVQ_LibUsbContextRef() {
        TContextState& s = ContextState();
        platform::TLockGuard g(s.Lock);
        // libusb_exit happens only when both conditions hold; with Finalizing false the context
        // stays initialised at zero users, ready for reuse without a new libusb_init.
        if (--s.Users == 0 && s.Finalizing) {
            libusb_exit(s.Ctx);
            s.Ctx = nullptr;
            s.Finalizing = false;
        }
    }
    TVQ_LibUsbContextRef(const TVQ_LibUsbContextRef&) = delete;
    TVQ_LibUsbContextRef& operator=(const TVQ_LibUsbContextRef&) = delete;
};

void LibUsbFinalize() {
    TContextState& s = ContextState();
    platform::TLockGuard g(s.Lock);
    // Nothing to end when libusb was never started or was already ended, so repeated calls do
    // nothing.
    if (!s.Ctx) return;
    if (s.Users == 0) {
        libusb_exit(s.Ctx);
        s.Ctx = nullptr;
        s.Finalizing = false;
    } else {
        s.Finalizing = true;
    }
}

int32_t LibUsbContextUsers() {
    TContextState& s = ContextState();
    platform::TLockGuard g(s.Lock);
    return s.Users;
}

bool LibUsbContextActive() {
    TContextState& s = ContextState();
    platform::TLockGuard g(s.Lock);
    return s.Ctx != nullptr;
}

// ---- Listing devices

struct TVQ_LibUsbDeviceEntry::TRef {
    std::shared_ptr<TVQ_LibUsbContextRef> Context; // declared first: released last
    libusb_device* Dev = nullptr;

    TRef(std::shared_ptr<TVQ_LibUsbContextRef> ctx, libusb_device* dev)
        : Context(std::move(ctx)), Dev(libusb_ref_device(dev)) {}
    ~TRef() { libusb_unref_device(Dev); }
    TRef(const TRef&) = delete;
    TRef& operator=(const TRef&) = delete;
};

namespace {

// A handle opened for a short job and closed again.
class TScopedHandle {
public:
    explicit TScopedHandle(libusb_device* dev) {
        const int r = libusb_open(dev, &FHandle);
        // When the open fails, the destructor does not run, so libusb_close never sees the null
        // handle.
        if (r < 0) throw ELibUsb("Open", r);
    }
    ~TScopedHandle() { libusb_close(FHandle); }
    TScopedHandle(const TScopedHandle&) = delete;
    TScopedHandle& operator=(const TScopedHandle&) = delete;
    libusb_device_handle* Get() const { return FHandle; }

private:
    libusb_device_handle* FHandle = nullptr;
};

std::string ReadString(libusb_device_handle* h, uint8_t index) {
    // Descriptor index 0 means the device has no such string; returning empty avoids a request
    // libusb would reject.
    if (index == 0) return {};
    unsigned char buf[256];
    const int r = libusb_get_string_descriptor_ascii(h, index, buf, sizeof buf);
    if (r < 0) throw ELibUsb("GetString", r);
    // libusb returns the byte count written; the min keeps it within 255 of the 256-byte buffer
    // whatever libusb reports.
    return std::string(reinterpret_cast<const char*>(buf), std::min<size_t>(size_t(r), sizeof buf - 1));
}

} // namespace

TVQ_UsbStrings TVQ_LibUsbDeviceEntry::ReadStrings() const {
    TVQ_UsbStrings s;
    // With all three indexes 0 there is nothing to read, so no handle is opened; otherwise the one
    // handle serves all three reads and is closed on return or throw.
    if (FISerial == 0 && FIProduct == 0 && FIManufacturer == 0) return s;
    TScopedHandle h(FRef->Dev);
    s.Serialnumber = ReadString(h.Get(), FISerial);
    s.Product = ReadString(h.Get(), FIProduct);
    s.Manufacturer = ReadString(h.Get(), FIManufacturer);
    return s;
}

std::string TVQ_LibUsbDeviceEntry::ReadSerialnumber() const {
    if (FISerial == 0) return {};
    TScopedHandle h(FRef->Dev);
    return ReadString(h.Get(), FISerial);
}

std::vector<TVQ_LibUsbDeviceEntry> LibUsbFindDevices(uint16_t vid, uint16_t pid) {
    // Made shared so every matching entry's TRef can hold the same context ref; if nothing
    // matches, the ref dies on return and the user count drops again.
    auto ctx = std::make_shared<TVQ_LibUsbContextRef>();
    libusb_device** list = nullptr;
    const ssize_t n = libusb_get_device_list(ctx->Ctx, &list);
    if (n < 0) throw ELibUsb("GetDeviceList", int32_t(n));
    struct TListGuard {
        libusb_device** L;
        // The second argument 1 unrefs every listed device; devices kept in entries survive
        // through the reference each TRef took.
        ~TListGuard() { libusb_free_device_list(L, 1); }
    } guard{list};

    std::vector<TVQ_LibUsbDeviceEntry> found;
    for (ssize_t i = 0; i < n; ++i) {
        libusb_device_descriptor d{};
        // A device whose descriptor cannot be read is skipped rather than failing the whole
        // listing.
        if (libusb_get_device_descriptor(list[i], &d) != 0) continue;
        if (d.idVendor != vid || d.idProduct != pid) continue;
        TVQ_LibUsbDeviceEntry e;
        e.FRef = std::make_shared<TVQ_LibUsbDeviceEntry::TRef>(ctx, list[i]);
        e.FVID = d.idVendor;
        e.FPID = d.idProduct;
        e.FBus = libusb_get_bus_number(list[i]);
        e.FAddress = libusb_get_device_address(list[i]);
        e.FISerial = d.iSerialNumber;
        e.FIProduct = d.iProduct;
        e.FIManufacturer = d.iManufacturer;
        found.push_back(std::move(e));
    }
    return found;
}

// ---- Base: last result and time-outs

TVQ_LibUsbBase::TVQ_LibUsbBase(int32_t logger) : FLogger(logger) {}

void TVQ_LibUsbBase::CheckResult(int32_t code, std::string_view text) {
    // Success codes are stored too, so LastError always reflects the latest call, positive byte
    // counts included.
    FLastError = code;
    if (code < 0) {
        FLastErrorText = ErrorName(code);
        std::string line(text);
        // The caller's text is a prefix such as "LibUsbDeviceCDC.READ: ", and the libusb name is
        // appended to it.
        line += FLastErrorText;
        LogError(FLogger, line);
    } else {
        FLastErrorText.clear();
    }
}

void TVQ_LibUsbBase::SetLastErrorQuiet(int32_t code) {
    FLastError = code;
    FLastErrorText.clear();
}

namespace {

uint32_t TimeoutMs(int64_t n, int32_t multiplier, int32_t constant) {
    // Negative n counts as 0. Example: a 100-byte write with multiplier 20 and constant 0 gives
    // 2000 ms; a read with the defaults 0 and 1 gives 1 ms for any length.
    const int64_t ms = std::max<int64_t>(n, 0) * multiplier + constant;
    // A result of 0 or less becomes 1 ms, since libusb would treat 0 as no time-out at all;
    // overflow above INT32_MAX is capped there.
    return uint32_t(std::clamp<int64_t>(ms, 1, INT32_MAX));
}

} // namespace

uint32_t TVQ_LibUsbBase::ReadTimeout(int64_t n) const noexcept {
    return TimeoutMs(n, FReadTimeoutMultiplier, FReadTimeoutConstant);
}

uint32_t TVQ_LibUsbBase::WriteTimeout(int64_t n) const noexcept {
    return TimeoutMs(n, FWriteTimeoutMultiplier, FWriteTimeoutConstant);
}

void TVQ_LibUsbBase::SetReadTimeouts(int32_t multiplier, int32_t constant) noexcept {
    FReadTimeoutMultiplier = multiplier;
    FReadTimeoutConstant = constant;
}

void TVQ_LibUsbBase::SetWriteTimeouts(int32_t multiplier, int32_t constant) noexcept {
    FWriteTimeoutMultiplier = multiplier;
    FWriteTimeoutConstant = constant;
}

void TVQ_LibUsbBase::SetDefaultTimeouts() noexcept {
    // Reads poll for 1 ms regardless of length; writes allow 20 ms per byte with no constant part.
    SetReadTimeouts(0, 1);
    SetWriteTimeouts(20, 0);
}

void TVQ_LibUsbBase::SetIds(uint16_t vid, uint16_t pid, std::string serial) {
    FVID = vid;
    FPID = pid;
    FSerialnumber = std::move(serial);
}

// ---- An open device

struct TVQ_LibUsbDevice::THandle {
    std::shared_ptr<TVQ_LibUsbContextRef> Context; // declared first: released last
    libusb_device_handle* H = nullptr;

    THandle(std::shared_ptr<TVQ_LibUsbContextRef> ctx, libusb_device_handle* h) : Context(std::move(ctx)), H(h) {}
    ~THandle() { libusb_close(H); }
    THandle(const THandle&) = delete;
    THandle& operator=(const THandle&) = delete;
};

TVQ_LibUsbDevice::TVQ_LibUsbDevice(int32_t logger, uint16_t vid, uint16_t pid, const std::string& serial)
    : TVQ_LibUsbBase(logger) {
    std::vector<TVQ_LibUsbDeviceEntry> matches;
    // The temporary list lives until the loop ends; matches keeps copies, and those copies share
    // the listed entry's TRef.
    for (const auto& e : LibUsbFindDevices(vid, pid)) {
        try {
            // Each candidate is opened briefly for its serial string, so a device already claimed
            // elsewhere may still be read here.
            if (e.ReadSerialnumber() == serial) matches.push_back(e);
        } catch (const ELibUsb&) {
            // A device whose serial number cannot be read is not the one asked for.
        }
    }
    if (matches.empty()) {
        LogError(logger, "TVQ_LibUsbDevice.Create (" + IdText(vid, pid, serial) + ") device not found");
        throw std::runtime_error("LibUsb: VQ_USB device not found.");
    }
    if (matches.size() > 1) {
        LogError(logger, "TVQ_LibUsbDevice.Create (" + IdText(vid, pid, serial) +
                             ") more than one device found: " + std::to_string(matches.size()));
        throw std::runtime_error("LibUsb: More than one VQ_USB device found.");
    }
    libusb_device_handle* h = nullptr;
    const int r = libusb_open(matches.front().FRef->Dev, &h);
    if (r < 0) throw ELibUsb("Open", r);
    // The handle takes the entry's context hold, so it stays valid after matches and its TRef are
    // destroyed at the end of the constructor.
    FHandle = std::make_unique<THandle>(matches.front().FRef->Context, h);
    SetIds(vid, pid, serial);
    // Also reapplies the defaults already set in the base's field initialisers, so both paths give
    // the same values.
    SetDefaultTimeouts();
}

TVQ_LibUsbDevice::~TVQ_LibUsbDevice() {
    // Reached with the interface still claimed only when a constructor failed after the claim.
    if (FClaimed) {
        try {
            ReleaseInterface();
        } catch (...) {}
    }
}

void TVQ_LibUsbDevice::Reset() {
    const int r = libusb_reset_device(FHandle->H);
    if (r < 0) throw ELibUsb("Reset", r);
}

void TVQ_LibUsbDevice::ClaimInterface(uint8_t number, std::initializer_list<TEndpointWant> endpoints) {
    libusb_config_descriptor* cfg = nullptr;
    // The descriptor is for the configuration active now, so a subclass that changes the
    // configuration has to do so before this call.
    int r = libusb_get_active_config_descriptor(libusb_get_device(FHandle->H), &cfg);
    if (r < 0) throw ELibUsb("GetConfigDescriptor", r);
    const libusb_interface_descriptor* found = nullptr;
    // Only alternate setting 0 is accepted; the outer loop stops once it is found.
    for (int i = 0; i < cfg->bNumInterfaces && !found; ++i) {
        const libusb_interface& itf = cfg->interface[i];
        for (int a = 0; a < itf.num_altsetting; ++a)
            if (itf.altsetting[a].bInterfaceNumber == number && itf.altsetting[a].bAlternateSetting == 0) {
                found = &itf.altsetting[a];
                break;
            }
    }
    // Endpoint checks still run when the interface is missing, but endpointsOk starts false so the
    // result stays false.
    bool endpointsOk = found != nullptr;
    for (const auto& want : endpoints) {
        bool have = false;
        for (int e = 0; found && e < found->bNumEndpoints; ++e) {
            const libusb_endpoint_descriptor& ep = found->endpoint[e];
            if (ep.bEndpointAddress == want.Address &&
                (ep.bmAttributes & LIBUSB_TRANSFER_TYPE_MASK) == want.TransferType)
                have = true;
        }
        endpointsOk = endpointsOk && have;
    }
    // found points into cfg, so its state is saved before cfg is freed; both error paths throw
    // only after that free.
    const bool interfaceFound = found != nullptr;
    libusb_free_config_descriptor(cfg);
    if (!interfaceFound) throw ELibUsb("FindInterface", LIBUSB_ERROR_NOT_FOUND);
    if (!endpointsOk) throw ELibUsb("FindEndpoint", LIBUSB_ERROR_NOT_FOUND);

    r = libusb_claim_interface(FHandle->H, number);
    // Detach is tried only when the claim was refused as busy and a kernel driver is known to be
    // bound; other claim errors go straight to the throw.
    if (r == LIBUSB_ERROR_BUSY && libusb_kernel_driver_active(FHandle->H, number) == 1) {
        const int d = libusb_detach_kernel_driver(FHandle->H, number);
        if (d < 0) throw ELibUsb("DetachKernelDriver", d);
        r = libusb_claim_interface(FHandle->H, number);
        // A failed second claim re-attaches the driver so the interface is not left without one;
        // FDetachedDriver stays false.
        if (r < 0) libusb_attach_kernel_driver(FHandle->H, number);
        else FDetachedDriver = true;
    }
    if (r < 0) throw ELibUsb("ClaimInterface", r);
    FInterface = number;
    FClaimed = true;
}

void TVQ_LibUsbDevice::ReleaseInterface() {
    if (!FClaimed) return;
    // Cleared before the call, so a throwing release is not retried by the destructor.
    FClaimed = false;
    const int r = libusb_release_interface(FHandle->H, FInterface);
    if (FDetachedDriver) {
        FDetachedDriver = false;
        const int a = libusb_attach_kernel_driver(FHandle->H, FInterface);
        // NO_DEVICE and NOT_FOUND are not logged; other failures are only logged, because the
        // release result decides the throw.
        if (a < 0 && a != LIBUSB_ERROR_NO_DEVICE && a != LIBUSB_ERROR_NOT_FOUND)
            LogWriteLn(Logger(), "LibUsb kernel driver not attached again: " + ErrorName(a));
    }
    if (r < 0) throw ELibUsb("ReleaseInterface", r);
}

// ---- CDC

namespace {

// Called in the base-class initialiser, so the log line is written before the device is searched
// and opened.
int32_t LogCdcCreate(int32_t logger, uint16_t vid, uint16_t pid, const std::string& serial) {
    LogWriteLn(logger,
               "TVQ_LibUsbDeviceCDC.Create: VID=" + Hex4(vid) + ", PID=" + Hex4(pid) + ", Serialnumber=" + serial);
    return logger;
}

} // namespace

TVQ_LibUsbDeviceCDC::TVQ_LibUsbDeviceCDC(int32_t logger, uint16_t vid, uint16_t pid, const std::string& serial)
    : TVQ_LibUsbDevice(LogCdcCreate(logger, vid, pid, serial), vid, pid, serial) {
    int config = 0;
    int r = libusb_get_configuration(FHandle->H, &config);
    if (r < 0) throw ELibUsb("GetConfiguration", r);
    // Setting the configuration is skipped when configuration 1 is already active.
    if (config != 1) {
        r = libusb_set_configuration(FHandle->H, 1);
        if (r < 0) throw ELibUsb("SetConfiguration", r);
    }
    // Product ids 0x0612 and 0x4001 use OUT endpoint 0x02; every other product keeps 0x03, and IN
    // stays 0x82.
    FOutEndpoint = (pid == 0x0612 || pid == 0x4001) ? 0x02 : 0x03;
    // Both endpoints must exist as bulk endpoints on interface 1, or ClaimInterface throws and
    // construction fails.
    ClaimInterface(1, {{FInEndpoint, LIBUSB_TRANSFER_TYPE_BULK}, {FOutEndpoint, LIBUSB_TRANSFER_TYPE_BULK}});
    SetDefaultTimeouts();
    LogWriteLn(logger, "LTVQ_LibUsbDeviceCDC.Created: Serialnumber=" + serial);
}

TVQ_LibUsbDeviceCDC::~TVQ_LibUsbDeviceCDC() {
    // Each step has its own catch, so a failed reset still lets the interface be released; the
    // outer catch keeps logging failures out of the destructor.
    try {
        LogWriteLn(Logger(), "LibUsb Destroy VQ_CDC VID=" + Hex4(VID()) + ", PID=" + Hex4(PID()) +
                                 ", Serialnumber=" + Serialnumber());
        try {
            Reset();
            LogWriteLn(Logger(), "LibUsb Destroy -> reset");
        } catch (const std::exception& e) {
            LogException(Logger(), "LibUsb Destroy reset failed", e);
        }
        try {
            ReleaseInterface();
        } catch (const std::exception& e) {
            LogError(Logger(), "LibUsb Destroy VQ_CDC Exception (" + ExceptionClassName(e) + "): " + e.what());
        }
    } catch (...) {}
}

bool TVQ_LibUsbDeviceCDC::Read(std::span<uint8_t> buffer, int32_t& transferred) {
    transferred = 0;
    const int32_t len = ClampLength(buffer.size());
    int moved = 0;
    const int r = libusb_bulk_transfer(FHandle->H, FInEndpoint, buffer.data(), len, &moved, ReadTimeout(len));
    // The count comes from below us; never let it point past the caller's buffer.
    transferred = std::clamp<int32_t>(moved, 0, len);
    // Only a successful empty transfer counts; a time-out with 0 bytes leaves the flag false.
    FZeroLengthPacket = r == LIBUSB_SUCCESS && transferred == 0;
    // A time-out is stored without logging and reported as success, so a polling reader sees
    // transferred (often 0) and true.
    if (r == LIBUSB_ERROR_TIMEOUT) {
        SetLastErrorQuiet(r);
        return true;
    }
    CheckResult(r, "LibUsbDeviceCDC.READ: ");
    return r == 0;
}

bool TVQ_LibUsbDeviceCDC::Write(std::span<const uint8_t> data, int32_t& written) {
    written = 0;
    const int32_t len = ClampLength(data.size());
    int moved = 0;
    // libusb takes a non-const pointer for both directions; this OUT transfer only reads the
    // bytes.
    const int r = libusb_bulk_transfer(FHandle->H, FOutEndpoint, const_cast<uint8_t*>(data.data()), len, &moved,
                                       WriteTimeout(len));
    written = std::clamp<int32_t>(moved, 0, len);
    CheckResult(r, "LibUsbDeviceCDC.WRITE: ");
    // A time-out returns true, so the caller goes by written (possibly short); CheckResult has
    // still logged it.
    return r == 0 || r == LIBUSB_ERROR_TIMEOUT;
}

bool TVQ_LibUsbDeviceCDC::Write(std::string_view data, int32_t& written) {
    return Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()), written);
}

// ---- HID

namespace {
constexpr int CHidPacket = 64;
constexpr unsigned CHidTimeoutMs = 1000;
} // namespace

struct TVQ_LibUsbDeviceHID::TTransfer {
    libusb_transfer* T = nullptr;
    // The transfer reads into this buffer; it stays valid only while TTransfer lives, which is why
    // freeing waits for the transfer to end.
    uint8_t Buffer[CHidPacket] = {};

    ~TTransfer() {
        if (T) libusb_free_transfer(T);
    }

    // Runs on whichever thread handles libusb's events: records, nothing more.
    static void LIBUSB_CALL Completed(libusb_transfer* t) {
        auto* self = static_cast<TVQ_LibUsbDeviceHID*>(t->user_data);
        // user_data is the HID object set in libusb_fill_interrupt_transfer.
        self->read_callback(t->status, t->actual_length);
    }
};

TVQ_LibUsbDeviceHID::TVQ_LibUsbDeviceHID(int32_t logger, uint16_t vid, uint16_t pid, const std::string& serial)
    : TVQ_LibUsbDevice(logger, vid, pid, serial), FTransfer(std::make_unique<TTransfer>()) {
    FInputReportSize = 129;
    FOutputReportSize = 129;
    ClaimInterface(0, {{0x81, LIBUSB_TRANSFER_TYPE_INTERRUPT}});
    // The transfer is filled once and resubmitted by every hid_read, always into the same 64-byte
    // buffer.
    FTransfer->T = libusb_alloc_transfer(0);
    if (!FTransfer->T) throw ELibUsb("AllocTransfer", LIBUSB_ERROR_NO_MEM);
    // this is passed as user_data; the 1000 ms time-out ends a transfer that the device never
    // answers.
    libusb_fill_interrupt_transfer(FTransfer->T, FHandle->H, 0x81, FTransfer->Buffer, CHidPacket, &TTransfer::Completed,
                                   this, CHidTimeoutMs);
}

TVQ_LibUsbDeviceHID::~TVQ_LibUsbDeviceHID() {
    try {
        LogWriteLn(Logger(), "LibUsb Destroy VQ_HID VID=" + Hex4(VID()) + ", PID=" + Hex4(PID()) +
                                 ", Serialnumber=" + Serialnumber());
        try {
            if (!DrainTransfer()) {
                // libusb still owns the transfer: freeing it now would leave it a dangling one.
                LogError(Logger(), "LibUsb Destroy VQ_HID: transfer still running, not freed");
                FTransfer->T = nullptr;
            }
            // The interface is released only after the drain attempt, so a transfer that completed
            // is no longer pending when the claim goes.
            ReleaseInterface();
        } catch (const std::exception& e) {
            LogError(Logger(), "LibUsb Destroy VQ_HID Exception (" + ExceptionClassName(e) + "): " + e.what());
        }
    } catch (...) {}
}

void TVQ_LibUsbDeviceHID::read_callback(int32_t status, int32_t length) {
    // Relaxed stores suffice: the release store of FCompleted publishes both to any thread that
    // acquire-loads the flag.
    FCompletionStatus.store(status, std::memory_order_relaxed);
    FCompletionLength.store(length, std::memory_order_relaxed);
    FCompleted.store(1, std::memory_order_release);
}

int* TVQ_LibUsbDeviceHID::CompletedFlag() noexcept {
    // libusb's event wait reads a plain int, so the atomic must have the same size and be
    // lock-free for this cast to hand over the same storage.
    static_assert(sizeof(std::atomic<int>) == sizeof(int) && std::atomic<int>::is_always_lock_free);
    return reinterpret_cast<int*>(&FCompleted);
}

void TVQ_LibUsbDeviceHID::TakeCompletion() {
    // Called once per transfer, after it has ended; clearing FInFlight lets the next hid_read
    // submit again.
    FInFlight = false;
    const int32_t status = FCompletionStatus.load(std::memory_order_relaxed);
    // The length is clamped to 0..64, so a bad value cannot read past the buffer.
    const int32_t n = std::clamp<int32_t>(FCompletionLength.load(std::memory_order_relaxed), 0, CHidPacket);
    const char* data = reinterpret_cast<const char*>(FTransfer->Buffer);
    switch (status) {
        case LIBUSB_TRANSFER_COMPLETED:
            FReceived.append(data, size_t(n));
            FDataReceived = true;
            break;
        // An overflow keeps any bytes it delivered; with 0 bytes the read ends as finished without
        // data, and the last error becomes LIBUSB_ERROR_OVERFLOW.
        case LIBUSB_TRANSFER_OVERFLOW: {
            const std::string bytes(data, size_t(n));
            LogError(Logger(),
                     "read_callback TRANSFER_OVERFLOW received(" + std::to_string(n) + ")=" + StrToHex(bytes));
            FReceived += bytes;
            if (n > 0) FDataReceived = true;
            else FFinished = true;
            CheckResult(LIBUSB_ERROR_OVERFLOW, "read_callback(LIBUSB_TRANSFER_OVERFLOW): ");
            break;
        }
        case LIBUSB_TRANSFER_ERROR:
            FFinished = true;
            CheckResult(LIBUSB_ERROR_IO, "read_callback(LIBUSB_TRANSFER_ERROR): ");
            break;
        case LIBUSB_TRANSFER_TIMED_OUT:
            FFinished = true;
            CheckResult(LIBUSB_ERROR_TIMEOUT, "read_callback(LIBUSB_TRANSFER_TIMED_OUT): ");
            break;
        // A cancel, whether from CancelRead or from DrainTransfer after an event failure, ends the
        // read with LIBUSB_ERROR_IO as its last error.
        case LIBUSB_TRANSFER_CANCELLED:
            FFinished = true;
            CheckResult(LIBUSB_ERROR_IO, "read_callback(LIBUSB_TRANSFER_CANCELLED): ");
            break;
        case LIBUSB_TRANSFER_NO_DEVICE:
            FFinished = true;
            CheckResult(LIBUSB_ERROR_NO_DEVICE, "read_callback(LIBUSB_TRANSFER_NO_DEVICE): ");
            break;
        default:
            FFinished = true;
            CheckResult(LIBUSB_ERROR_IO, "read_callback(unknown transfer code: " + std::to_string(status) + "): ");
            break;
    }
}

bool TVQ_LibUsbDeviceHID::DrainTransfer() {
    {
        platform::TLockGuard g(FLock);
        if (!FInFlight) return true;
        // Cancelling runs under FLock, the same lock CancelRead and hid_read take before they
        // touch the transfer.
        if (!FCompleted.load(std::memory_order_acquire)) libusb_cancel_transfer(FTransfer->T);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    // The flag is checked before each 100 ms event wait, so a transfer that already completed
    // returns true at once.
    while (!FCompleted.load(std::memory_order_acquire)) {
        // After three seconds the transfer may still be owned by libusb; false tells callers not
        // to free or resubmit it.
        if (std::chrono::steady_clock::now() > deadline) return false;
        timeval tv{0, 100000};
        libusb_handle_events_timeout_completed(FHandle->Context->Ctx, &tv, CompletedFlag());
    }
    return true;
}

int32_t TVQ_LibUsbDeviceHID::hid_read(std::string& data, int32_t count) {
    data.clear();
    const size_t want = size_t(std::max<int32_t>(count, 0));
    {
        platform::TLockGuard g(FLock);
        // Bytes left over from an earlier transfer are served first without touching USB; count 0
        // always returns here with 0.
        if (FReceived.size() >= want) {
            data = FReceived.substr(0, want);
            FReceived.erase(0, want);
            return int32_t(want);
        }
        FFinished = false;
        FDataReceived = false;
        // The flag is reset before submit so the completion of this transfer is the one awaited.
        FCompleted.store(0, std::memory_order_relaxed);
        const int r = libusb_submit_transfer(FTransfer->T);
        if (r == 0) {
            FInFlight = true;
            // A cancel requested while nothing was in flight is applied to this transfer at once;
            // the request is consumed even if submit fails.
            if (FCancelPending) libusb_cancel_transfer(FTransfer->T);
        }
        FCancelPending = false;
        CheckResult(r, "libusb_submit_transfer: ");
        if (r < 0) return r;
    }
    bool failed = false;
    while (!FCompleted.load(std::memory_order_acquire)) {
        timeval tv{0, 250000};
        // The completed flag lets libusb return early once this transfer ends, even when another
        // thread is handling events.
        const int r = libusb_handle_events_timeout_completed(FHandle->Context->Ctx, &tv, CompletedFlag());
        if (r == 0) continue;
        platform::TLockGuard g(FLock);
        CheckResult(r, "libusb_handle_events: ");
        // These three results are logged and then cleared with CheckResult(0), and the wait goes
        // on; any other result stops waiting.
        if (r == LIBUSB_ERROR_BUSY || r == LIBUSB_ERROR_OVERFLOW || r == LIBUSB_ERROR_INTERRUPTED) {
            LogWriteLn(Logger(), "libusb_handle_events: ignore error=" + std::to_string(r));
            CheckResult(0, "");
        } else {
            failed = true;
            LogError(Logger(), "libusb_handle_events: FLastError=" + std::to_string(r));
            break;
        }
    }
    // The transfer must have ended before it is submitted again or freed.
    const bool drained = DrainTransfer();
    platform::TLockGuard g(FLock);
    if (!drained) LogError(Logger(), "hid_read: transfer did not end after cancel");
    else if (FInFlight) TakeCompletion();
    if (failed) FFinished = true;
    // Finished without data returns the stored negative code, e.g. LIBUSB_ERROR_TIMEOUT (-7) after
    // the 1000 ms time-out.
    if (FFinished && !FDataReceived) {
        LogError(Logger(), "hid_read.TransferCanceled: FLastError=" + std::to_string(LastError()));
        return LastError();
    }
    // At most want bytes are returned; the rest of the 64-byte packet stays in FReceived for the
    // next call.
    const size_t n = std::min(want, FReceived.size());
    data = FReceived.substr(0, n);
    FReceived.erase(0, n);
    return int32_t(n);
}

bool TVQ_LibUsbDeviceHID::Read(std::string& data, int32_t count, int32_t& got) {
    LogWriteLn(Logger(), "LibUsbDeviceHID.Read BytesToRead=" + std::to_string(count));
    // The leading blank stands for the report id and counts in got. Example: count 129 asks
    // hid_read for 128; two 64-byte packets make got 65, then 129, and the loop ends.
    data.assign(1, ' ');
    got = 1;
    int32_t rest = count - 1;
    bool result = false;
    for (;;) {
        std::string part;
        const int32_t n = hid_read(part, rest);
        LogWriteLn(Logger(), "LibUsbDeviceHID.Read hid_read liefert anz=" + std::to_string(n));
        if (n < 0) {
            CheckResult(n, "LibUsbDeviceHID.READ: ");
            // Only when nothing has arrived yet is the blank removed; partial data keeps it and
            // its count.
            if (got == 1) {
                got = 0;
                data.clear();
            }
            // A time-out is not a failure; any other negative code returns false.
            result = n == LIBUSB_ERROR_TIMEOUT;
            break;
        }
        if (n == 0) {
            if (got == 1) {
                got = 0;
                data.clear();
            }
            result = true;
            break;
        }
        got += n;
        data += part;
        if (got >= count) {
            CheckResult(0, "");
            result = true;
            break;
        }
        rest -= n;
    }
    LogWriteLn(Logger(), "LibUsbDeviceHID.Read liefert: " + StrToHex(data));
    return result;
}

bool TVQ_LibUsbDeviceHID::Write(std::string_view buffer, int32_t& written) {
    written = 0;
    const uint8_t reportId = buffer.empty() ? 0 : uint8_t(buffer[0]);
    // Report id 0 is stripped, so "\0abc" sends "abc"; a non-zero id stays as the first payload
    // byte.
    const std::string_view payload = reportId == 0 ? buffer.substr(std::min<size_t>(1, buffer.size())) : buffer;
    // Nothing to send (not even a report id), or more than one control transfer can carry.
    if (buffer.empty() || payload.size() > 0xFFFF) {
        CheckResult(LIBUSB_ERROR_INVALID_PARAM, "libusb_control_transfer: ");
        return false;
    }
    const int r = libusb_control_transfer(
        FHandle->H,
        uint8_t(LIBUSB_REQUEST_TYPE_CLASS) | uint8_t(LIBUSB_RECIPIENT_INTERFACE) | uint8_t(LIBUSB_ENDPOINT_OUT), 0x09,
        uint16_t(0x0200 + reportId), 0, reinterpret_cast<unsigned char*>(const_cast<char*>(payload.data())),
        uint16_t(payload.size()), CHidTimeoutMs);
    if (r > 0) {
        // The dropped id byte is added back, so "\0abc" with r = 3 gives written 4.
        written = std::min<int32_t>(r, int32_t(payload.size())) + (reportId == 0 ? 1 : 0);
        CheckResult(0, "");
        return true;
    }
    CheckResult(r, "libusb_control_transfer: ");
    return false;
}

void TVQ_LibUsbDeviceHID::CancelRead() {
    platform::TLockGuard g(FLock);
    // With no transfer in flight the request is stored and applied to the next submit in hid_read;
    // a completed transfer is not cancelled.
    if (!FInFlight) FCancelPending = true;
    else if (!FCompleted.load(std::memory_order_acquire)) libusb_cancel_transfer(FTransfer->T);
}

} // namespace vq
