// The test flavour of the library: a TCP server gives up an archive connection that took
// nothing for as many ms as the environment variable VQ_TEST_ARCHIVE_SEND_MS says (unset:
// the server's own limit). Only the test flavour links this file.
#include <cstdlib>

#include "network/VQ_TcpServerTesting.h"

int vq::testing::FlavourArchiveSendTimeoutMs() {
    const char* ms = std::getenv("VQ_TEST_ARCHIVE_SEND_MS");
    return ms ? std::atoi(ms) : 0;
}
