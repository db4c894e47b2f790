// The test flavour of the library: its serial enumeration takes the folder named by the
// environment variable VQ_TEST_SERIAL_ROOT as "/", so host tests can put by-path links
// to pseudo-terminals in front of the real enumeration and device choice. Only the test
// flavour links this file; the deliverables keep the library's own empty root. Likewise
// VQ_TEST_PORT_CHECK_MS (when set) replaces the time after which a silent serial line
// looks for its port where the listing's folders are not watched, so a test can push it
// past its own deadline.
#include <cstdlib>
#include <string>

#include "transports/VQ_LocalDevice.h"
#include "transports/VQ_SerialDevice.h"

std::string vq::SerialEnumerationRoot() {
    const char* root = std::getenv("VQ_TEST_SERIAL_ROOT");
    return root ? std::string(root) : std::string();
}

uint64_t vq::SerialPortCheckMs() {
    const char* ms = std::getenv("VQ_TEST_PORT_CHECK_MS");
    return ms ? std::strtoull(ms, nullptr, 10) : 2000;
}
