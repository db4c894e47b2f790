// The main of the white-box tests on the emulated USB bus: the emulation starts before
// libusb does for the first time in this process, libusb ends before the emulation, and a
// process without the emulation whose tests all passed exits with 77 (skipped).
#pragma once
#include <gtest/gtest.h>

#include <cstdio>

#include "UsbEmulation.h"
#include "transports/VQ_LibUsbClasses.h"

namespace vqtest {

inline int RunOnEmulatedBus(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    const bool emulated = UsbEmulation::Start();
    if (!emulated) std::fprintf(stderr, "USB emulation not available: device tests skipped\n");
    const int rc = RUN_ALL_TESTS();
    vq::LibUsbFinalize();
    UsbEmulation::Stop();
    return rc == 0 && !emulated ? 77 : rc;
}

} // namespace vqtest
