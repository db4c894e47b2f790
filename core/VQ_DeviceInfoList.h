// The process-wide list of devices met so far, one entry per serial number, so that
// what one connection learned about a device (peer type, hardware-feature word) stays
// known to later ones.
//
// Threads: the export layer merges under the export lock; the report reader merges on
// the unlocked reading thread. Every operation of the list takes the list's own lock,
// so merges from several threads are serialised. Entries are never removed while the
// list lives; readers get copies.
#pragma once
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/VQ_CommonTypes.h"
#include "platform/Lock.h"

namespace vq {

// One device's description. A plain value.
class TVQ_DeviceInfo {
public:
    uint32_t HardFeature32 = 0;
    int32_t ListIndex = 0; // position in the list, set when added or found
    std::string Name;
    std::array<double, 24> Values{}; // one value per channel 1..24
    TVQ_PeerType PeerType = ptUnknown;
    int32_t Id = -1; // serial number, -1 = none
};

class TVQ_DeviceInfoList {
public:
    TVQ_DeviceInfoList() = default;
    TVQ_DeviceInfoList(const TVQ_DeviceInfoList&) = delete;
    TVQ_DeviceInfoList& operator=(const TVQ_DeviceInfoList&) = delete;

    // Adds info as a new entry when no entry has its Id (the list takes it over), or
    // merges it into the entry with that Id, which only takes what it lacks (a zero
    // feature word, an empty name, zero values, an unknown peer type); the merged info
    // is freed. Result: the entry's index; -1 for no info or Id -1 (info freed).
    int32_t AddOrMerge(std::unique_ptr<TVQ_DeviceInfo> info);
    // The same with the caller keeping its record: a new entry is a copy.
    int32_t AddOrMerge(const TVQ_DeviceInfo& info);
    // A copy of the first entry with this Id (its ListIndex refreshed); false when none.
    bool FindById(int32_t id, TVQ_DeviceInfo& info);
    int32_t Count();
    // A copy of the entry at index; false when out of range.
    bool GetItem(int32_t index, TVQ_DeviceInfo& info);
    void Clear();

private:
    int32_t IndexOfLocked(int32_t id) const VQ_REQUIRES(FLock);
    int32_t MergeLocked(const TVQ_DeviceInfo& info, std::unique_ptr<TVQ_DeviceInfo>* owned) VQ_REQUIRES(FLock);

    vq::platform::TMutex FLock;
    std::vector<std::unique_ptr<TVQ_DeviceInfo>> FItems VQ_GUARDED_BY(FLock);
};

// The process-wide list. The export layer sets it when the library loads and takes it
// away (SetProcessDeviceInfoList(nullptr), then frees it) at unload; the report reader
// merges into it only while it is set.
TVQ_DeviceInfoList* ProcessDeviceInfoList();
void SetProcessDeviceInfoList(TVQ_DeviceInfoList* list);

} // namespace vq
