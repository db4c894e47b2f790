/*
 * Holds the process-wide device-info list behind an atomic pointer and implements the list's
 * operations. Each public method takes FLock first and then calls the Locked helpers, which expect
 * the lock to be held already. MergeLocked either appends a new entry or fills the gaps of the
 * existing entry that has the same Id, so one entry per Id builds up over many merges.
 */
#include "core/VQ_DeviceInfoList.h"

namespace vq {

namespace {
std::atomic<TVQ_DeviceInfoList*> GDeviceInfoList{nullptr};
}

// The acquire load pairs with the release store in SetProcessDeviceInfoList, so a thread that sees
// the pointer also sees the list it points to fully constructed.
TVQ_DeviceInfoList* ProcessDeviceInfoList() { return GDeviceInfoList.load(std::memory_order_acquire); }

void SetProcessDeviceInfoList(TVQ_DeviceInfoList* list) { GDeviceInfoList.store(list, std::memory_order_release); }

// Linear search in list order; the first entry with the Id wins, -1 when none has it.
int32_t TVQ_DeviceInfoList::IndexOfLocked(int32_t id) const {
    for (size_t i = 0; i < FItems.size(); ++i)
        if (FItems[i]->Id == id) return int32_t(i);
    return -1;
}

// owned: the caller's record to hand over when it becomes a new entry, or nullptr to
// append a copy.
int32_t TVQ_DeviceInfoList::MergeLocked(const TVQ_DeviceInfo& info, std::unique_ptr<TVQ_DeviceInfo>* owned) {
    // Id -1 marks a record without a serial number; such a record is never stored and the caller
    // gets -1.
    if (info.Id == -1) return -1;
    const int32_t found = IndexOfLocked(info.Id);
    if (found < 0) {
        // With owned the caller's record itself becomes the entry and *owned is left empty;
        // without it a copy is made, so the caller's record stays untouched.
        std::unique_ptr<TVQ_DeviceInfo> entry = owned ? std::move(*owned) : std::make_unique<TVQ_DeviceInfo>(info);
        entry->ListIndex = int32_t(FItems.size());
        FItems.push_back(std::move(entry));
        return int32_t(FItems.size()) - 1;
    }
    TVQ_DeviceInfo& e = *FItems[size_t(found)];
    // ListIndex is rewritten on every hit, so the stored entry always carries its current
    // position.
    e.ListIndex = found;
    // Gaps only: a field that is already non-zero, non-empty or known is never overwritten.
    // Example: a stored Name "A" stays "A" even when info brings "B".
    if (e.HardFeature32 == 0) e.HardFeature32 = info.HardFeature32;
    if (e.Name.empty()) e.Name = info.Name;
    // The same rule per channel: only channels whose stored value is exactly 0.0 take the incoming
    // value.
    for (size_t i = 0; i < e.Values.size(); ++i)
        if (e.Values[i] == 0.0) e.Values[i] = info.Values[i];
    if (e.PeerType == ptUnknown) e.PeerType = info.PeerType;
    return found;
}

int32_t TVQ_DeviceInfoList::AddOrMerge(std::unique_ptr<TVQ_DeviceInfo> info) {
    if (!info) return -1;
    vq::platform::TLockGuard g(FLock);
    // A merged or refused record is freed when info goes out of scope.
    return MergeLocked(*info, &info);
}

int32_t TVQ_DeviceInfoList::AddOrMerge(const TVQ_DeviceInfo& info) {
    vq::platform::TLockGuard g(FLock);
    return MergeLocked(info, nullptr);
}

bool TVQ_DeviceInfoList::FindById(int32_t id, TVQ_DeviceInfo& info) {
    vq::platform::TLockGuard g(FLock);
    const int32_t i = IndexOfLocked(id);
    if (i < 0) return false;
    FItems[size_t(i)]->ListIndex = i;
    info = *FItems[size_t(i)];
    return true;
}

int32_t TVQ_DeviceInfoList::Count() {
    vq::platform::TLockGuard g(FLock);
    return int32_t(FItems.size());
}

bool TVQ_DeviceInfoList::GetItem(int32_t index, TVQ_DeviceInfo& info) {
    vq::platform::TLockGuard g(FLock);
    if (index < 0 || size_t(index) >= FItems.size()) return false;
    info = *FItems[size_t(index)];
    return true;
}

void TVQ_DeviceInfoList::Clear() {
    vq::platform::TLockGuard g(FLock);
    FItems.clear();
}

} // namespace vq
