// The test flavour of the library: its serial enumeration takes the folder named by the
// environment variable VQ_TEST_SERIAL_ROOT as "/", so host tests can put by-path links
// to pseudo-terminals in front of the real enumeration and device choice. Only the test
// flavour links this file; the deliverables keep the library's own empty root.
#include <cstdlib>
#include <string>

#include "transports/VQ_LocalDevice.h"

std::string vq::SerialEnumerationRoot() {
    const char* root = std::getenv("VQ_TEST_SERIAL_ROOT");
    return root ? std::string(root) : std::string();
}
