// The test flavour of the library: a CDC counter's thread waits out as many times its own
// number of silent read time-outs as the environment variable VQ_TEST_USB_SILENCE_SCALE
// says. Only the test flavour links this file.
#include <cstdlib>

#include "transports/VQ_UsbThreadTesting.h"

int vq::testing::FlavourUsbSilenceScale() {
    const char* scale = std::getenv("VQ_TEST_USB_SILENCE_SCALE");
    return scale ? std::atoi(scale) : 0;
}
