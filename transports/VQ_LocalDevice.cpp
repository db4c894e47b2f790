#include "transports/VQ_LocalDevice.h"

#include <mutex>
#include <vector>

#include "devices/VQ_BaseDevice.h"

namespace vq {

namespace {

using TDeviceList = std::vector<std::shared_ptr<TVQ_BaseDevice>>;

struct TLocalDevices {
    std::mutex Lock;
    bool Enumerated = false; // under Lock
    TDeviceList Found; // the last enumeration's devices, under Lock
    TDeviceList InUse; // vanished devices that still held data, under Lock
    std::string ErrorText; // under Lock
};

// Lives until the library unloads; the export layer empties it first.
TLocalDevices& State() {
    static TLocalDevices state;
    return state;
}

void AppendErrorLocked(TLocalDevices& s, const std::string& text) {
    if (s.ErrorText.empty()) s.ErrorText = text;
    else s.ErrorText += "; " + text;
}

int32_t EnumerateLocked(TLocalDevices& s, uint8_t flags, std::string& listText, TDeviceList& dropped) {
    listText.clear();
    int32_t errorBits = 0;
    // Devices that are open elsewhere or still hold received data are kept.
    TDeviceList kept;
    for (auto& d : s.Found)
        if (d && (d->PortIsOpened() || d->GetBufferAmount() > 0)) kept.push_back(d);
    dropped.swap(s.Found);
    // Serial and USB discovery join here; until then both halves find nothing.
    for (auto& d : s.Found) {
        const bool serial = DeviceKind(d->DeviceType()).IsSerialPort;
        if ((serial && (flags & 1)) || (!serial && (flags & 2))) {
            if (!listText.empty()) listText += ',';
            listText += d->PortPath();
        }
    }
    if (flags & 4) {
        AppendErrorLocked(s, "CAN devices not supported");
        errorBits |= 4;
    }
    for (auto& d : kept)
        if (!d->PortIsOpened() && d->GetBufferAmount() > 0) s.InUse.push_back(d);
    s.Enumerated = true;
    return errorBits;
}

} // namespace

int32_t EnumerateLocalDevices(uint8_t flags, std::string& listText) {
    TLocalDevices& s = State();
    TDeviceList dropped; // freed after the lock is left
    std::lock_guard<std::mutex> g(s.Lock);
    return EnumerateLocked(s, flags, listText, dropped);
}

std::string EnumerateErrorText() {
    TLocalDevices& s = State();
    std::lock_guard<std::mutex> g(s.Lock);
    return s.ErrorText;
}

void ClearEnumerateErrorText() {
    TLocalDevices& s = State();
    std::lock_guard<std::mutex> g(s.Lock);
    s.ErrorText.clear();
}

void AppendEnumerateError(const std::string& text) {
    TLocalDevices& s = State();
    std::lock_guard<std::mutex> g(s.Lock);
    AppendErrorLocked(s, text);
}

std::shared_ptr<TVQ_BaseDevice> FindLocalDevice(const std::string& name, std::string& errorText) {
    errorText.clear();
    TLocalDevices& s = State();
    TDeviceList dropped;
    std::lock_guard<std::mutex> g(s.Lock);
    if (!s.Enumerated) {
        std::string unused;
        EnumerateLocked(s, 0xFF, unused, dropped);
    }
    if (s.Found.empty()) {
        errorText = "No VQ Devices found";
        return nullptr;
    }
    for (auto& d : s.Found)
        if (d->PortPath() == name) return d;
    errorText = "VQ Device " + name + " not found";
    return nullptr;
}

void RemoveFromInUseList(const TVQ_BaseDevice* device) {
    if (!device) return;
    TLocalDevices& s = State();
    std::shared_ptr<TVQ_BaseDevice> removed; // freed after the lock is left
    std::lock_guard<std::mutex> g(s.Lock);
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
    std::lock_guard<std::mutex> g(s.Lock);
    found.swap(s.Found);
    inUse.swap(s.InUse);
    s.Enumerated = false;
    s.ErrorText.clear();
}

} // namespace vq
