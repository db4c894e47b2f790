// ICommandQueue: where a device's own command sequences (the FHR read-back) queue their
// next command, to go out between reports like a host's command. The report reader
// implements it; the device holds it without owning it.
#pragma once
#include <string>

#include "core/VQ_DllCommon.h"

namespace vq {

class ICommandQueue {
public:
    // Queues cmd or writes it at once; a failed write replaces cmd by the error text.
    virtual TVQ_Result SendCommand(std::string& cmd) = 0;

protected:
    ~ICommandQueue() = default;
};

} // namespace vq
