// Test-only setting of the TCP server. Library code never calls this but the server's
// constructor; without it an archive connection may take nothing for CArchiveSendTimeoutMs.
#pragma once

namespace vq::testing {

// How long an archive connection of a server created from now on may take nothing before
// the server gives it up, in ms, in the test flavour of the library, which host tests load
// (tests/flavour): 0 in the deliverables, where nothing replaces this weak default.
int FlavourArchiveSendTimeoutMs();

} // namespace vq::testing
