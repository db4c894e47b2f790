// The test flavour of the library: a CONNECT waits for the scripted counter's answer (and
// the opening for its data connection back) as long as the environment variable
// VQ_TEST_CONNECT_ANSWER_MS says (a counter on a busy machine may answer after the
// device's own 100 ms, and connect back after its second). Only the test flavour links
// this file.
#include <cstdlib>

#include "network/VQ_NetworkDeviceTesting.h"

int vq::testing::FlavourConnectAnswerMs() {
    const char* ms = std::getenv("VQ_TEST_CONNECT_ANSWER_MS");
    return ms ? std::atoi(ms) : 0;
}
