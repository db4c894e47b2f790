// The device choice: which device a connection string names. One row per form of the
// connection string, tried in this order: "TCP:" (TCP device), "ARCHIVE:" (TCP device
// reading an archive span), "DemoData" (simulator), a local device name, an existing
// file (file replay), "HOST:/" (network device, name resolved), an IPv4 address with
// an empty or valid port (network device). Each row has a match function, which also
// checks and takes apart the port and baud texts, and a make function, which creates
// the device. This is the only unit that names the concrete device classes; a new
// transport adds its row here and its kind's row in devices/VQ_DeviceKinds.
//
// Threads: called by the source's opening and closing on a host thread under the
// export lock. The rows hold no state; the local-device lookup takes the local-device
// lock of transports/VQ_LocalDevice.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/VQ_DllCommon.h"

namespace vq {

class TVQ_BaseDevice;
class TVQ_Event;

// What the source knows when it opens: its identity and logs, the event its devices
// share, and the parts of the split connection string.
struct TDeviceRequest {
    int32_t LogIndex = -1;
    int32_t Index = 0;
    TVQ_Event* ReceiveEvent = nullptr;
    bool ResetEventFlag = false;
    std::string LogPrefix; // begins the choice's log lines
    std::string Port;
    std::string Baud;
    bool HasHostPrefix = false;
    bool LoopForEver = false;
};

struct TDeviceChoice {
    std::string_view Form; // the row that matched; empty when none did
    std::shared_ptr<TVQ_BaseDevice> Device; // made, not opened yet; nullptr on failure
    TVQ_Result Result = VQ_No_Err; // the failure when there is no device
    std::string ErrorText; // the opening's error text on failure
    // The connection string failed its checks: the opening ends at once.
    bool EndAtOnce = false;
};

// Tries the rows in order; the first that matches makes the device or gives the
// failure. A name that no row takes fails with VQ_DeviceNotFound and the local-device
// lookup's text.
TDeviceChoice ChooseDevice(const TDeviceRequest& request);
// A device the source closed for good: out of the local-device in-use list.
void ReleaseDevice(const TVQ_BaseDevice* device);
// Application data through a live TCP device's receiver: false (nothing sent) when the
// device is no live TCP device; else the reply or failure text in data and the result.
bool SendDeviceAppData(TVQ_BaseDevice& device, std::string& data, TVQ_Result& result);

} // namespace vq
