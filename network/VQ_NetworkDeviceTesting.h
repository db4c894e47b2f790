// Test-only settings of the network device. Library code never calls these; without them
// the device uses management port 1024 (or the port in the environment variable
// VQ_NETWORK_MANAGEMENT_PORT, read when a device is created), its own CONNECT answer
// time and the monotonic clock.
#pragma once
#include <cstdint>
#include <functional>

namespace vq::testing {

// The management port of devices created from now on; 0 restores the default.
void SetNetworkManagementPort(uint16_t port);

// How long a CONNECT waits for the first bytes of the counter's answer, in ms (a scripted
// counter on a busy machine may answer after the device's own 100 ms); 0 restores 100 ms.
// A time longer than a second is also how long the opening waits for the counter's data
// connection back (its own second each of four tries).
void SetNetworkConnectAnswerMs(int ms);

// The CONNECT answer time of the test flavour of the library, which host tests load
// (tests/flavour): 0 in the deliverables, where nothing replaces this weak default.
int FlavourConnectAnswerMs();

// The millisecond clock of the receive watch and the daily reconnect; empty restores
// the monotonic clock.
void SetNetworkClock(std::function<uint64_t()> clockMs);

} // namespace vq::testing
