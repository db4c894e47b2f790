// TVQ_DeviceIdentity: what a device has told about itself: the user slot asked for and
// the one it assigned, serial number, firmware and ESP firmware versions, FPGA version
// and family, hardware-feature words, start state and the text of its user slots. A
// member of TVQ_BaseDevice, which forwards its identity operations here.
//
// Threads: the setters are called by the report reader and decoders (reading host
// thread), by transport threads (USB, serial, network readers) and by host threads
// under the export lock. FLock serialises the setters, so that a compound change (a
// feature word and its low half, a firmware number and the flag derived from it, a
// text and the type derived from it) is made whole, and guards the texts. The
// scalars are atomics as well, so that the report path reads them without locking.
// FLock is taken after the device's FHR and flash locks and before the log locks.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/VQ_CommonTypes.h"
#include "core/VQ_DeviceInfoList.h"
#include "platform/Lock.h"

namespace vq {

enum TVQ_DeviceStartState : uint8_t { ds_unknown = 0, ds_ColdStart = 1, ds_WarmStart = 2 };

// "unknown", "ColdStart", "WarmStart"; empty for any other value.
std::string_view StartStateToStr(uint8_t state);

class TVQ_DeviceIdentity {
public:
    // logIndex: the log every line of the identity goes to (the device's).
    explicit TVQ_DeviceIdentity(int32_t logIndex) : FLogIndex(logIndex) {}
    TVQ_DeviceIdentity(const TVQ_DeviceIdentity&) = delete;
    TVQ_DeviceIdentity& operator=(const TVQ_DeviceIdentity&) = delete;

    // The slot asked for in the connection string: 1 to 4 are kept, anything else is 255.
    void SetUserID(uint8_t id);
    uint8_t UserID() const { return FUserID.load(std::memory_order_acquire); }
    // The slot the device assigned (255 = none). Logs old and new on every call.
    void SetCFUserID(uint8_t id);
    uint8_t CFUserID() const { return FCFUserID.load(std::memory_order_acquire); }

    // On a change: logs (8 hex digits each), stores and marks the number as set. A -1 (a
    // version report without a serial number) never replaces a known serial number.
    void SetSerialNumberValue(int32_t value);
    // Stores without a log line (numbers the library makes up, the flash read-back);
    // markSet also marks the number as set.
    void StoreSerialNumber(int32_t value, bool markSet);
    int32_t SerialNumberValue() const { return FSerialNumberValue.load(std::memory_order_acquire); }
    bool SerialNumberSet() const { return FSerialNumberSet.load(std::memory_order_acquire); }
    void ClearSerialNumberSet() { FSerialNumberSet.store(false, std::memory_order_release); }

    void SetHardFeature(uint16_t value);
    // Also carries the low 16 bits over into HardFeature when they differ.
    void SetHardFeature32(uint32_t value);
    uint16_t HardFeature() const { return FHardFeature.load(std::memory_order_acquire); }
    uint32_t HardFeature32() const { return FHardFeature32.load(std::memory_order_acquire); }

    // Stores the firmware number; for an ESP peer FlagVersion := (version >= 114).
    void SetFirmwareVersionNumber(int32_t value, TVQ_PeerType peer);
    int32_t FirmwareVersion() const { return FFirmwareVersion.load(std::memory_order_acquire); }
    // ESP peer with firmware 114 or later.
    bool FlagVersion() const { return FFlagVersion.load(std::memory_order_acquire); }
    void SetESPFirmwareVersion(int32_t major, int32_t minor);
    int32_t ESPFirmwareMajor() const { return FESPFirmwareMajor.load(std::memory_order_acquire); }
    int32_t ESPFirmwareMinor() const { return FESPFirmwareMinor.load(std::memory_order_acquire); }

    // FPGA version text "YYMMDD.CC": stores it and derives the FPGA family. An empty
    // text leaves the family; "FFFFFF.FF", a malformed or an implausible date gives
    // ft_unknown.
    void SetFPGAVersion(std::string_view text, TVQ_PeerType peer);
    std::string FPGAVersion() const;
    TVQ_FPGAType FPGAType() const { return FFPGAType.load(std::memory_order_acquire); }

    // Stores the state; logs first when it changes.
    void SetDeviceStartState(TVQ_DeviceStartState state);
    TVQ_DeviceStartState DeviceStartState() const { return FDeviceStartState.load(std::memory_order_acquire); }

    // The device's four user slots (16 bytes, 4 per slot) as "Connected: ..."; any other
    // length clears the text.
    void SetUserConnected(std::string_view data);
    std::string ConnectedUsers() const;

    // A new description (Id, PeerType, HardFeature32) for the process-wide device list;
    // nullptr while the serial number is unknown (-1).
    std::unique_ptr<TVQ_DeviceInfo> CreateDeviceInfo(TVQ_PeerType peer) const;

private:
    const int32_t FLogIndex;
    mutable vq::platform::TMutex FLock;
    std::atomic<uint8_t> FUserID{255};
    std::atomic<uint8_t> FCFUserID{255};
    std::atomic<int32_t> FSerialNumberValue{-1};
    std::atomic<bool> FSerialNumberSet{false};
    std::atomic<uint16_t> FHardFeature{0};
    std::atomic<uint32_t> FHardFeature32{0};
    std::atomic<int32_t> FFirmwareVersion{0};
    std::atomic<bool> FFlagVersion{false};
    std::atomic<int32_t> FESPFirmwareMajor{-1};
    std::atomic<int32_t> FESPFirmwareMinor{-1};
    std::atomic<TVQ_FPGAType> FFPGAType{ft_unknown};
    std::atomic<TVQ_DeviceStartState> FDeviceStartState{ds_unknown};
    std::string FFPGAVersion VQ_GUARDED_BY(FLock);
    std::string FConnectedUsers VQ_GUARDED_BY(FLock);
};

} // namespace vq
