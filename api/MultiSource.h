// What the export layer offers the sources (all under the export lock).
#pragma once
#include <memory>
#include <string>

namespace vq {

class TVQ_BaseDevice;

// The enumerated local device with this name (nullptr and errorText when none);
// enumerates once by itself when no enumeration ran yet.
std::shared_ptr<TVQ_BaseDevice> FindLocalDevice(const std::string& name, std::string& errorText);
// Takes a device out of the list of vanished devices that still held data.
void RemoveFromInUseList(const TVQ_BaseDevice* device);

} // namespace vq
