// Test-only setting of the USB thread. Library code never calls this.
#pragma once

namespace vq::testing {

// How many times longer a CDC counter may stay silent before its thread ends, in the test
// flavour of the library, which the host tests load (tests/flavour): 0 in the
// deliverables, where nothing replaces this weak default. On a busy machine an emulated
// counter that only sends when a test pushes data may stay silent for longer than the
// thread's five (ESP: thirty) read time-outs while the test opens its sources.
int FlavourUsbSilenceScale();

// Called by a recovery once the reopening succeeded (the new thread reads), before the
// resume is asked for. Nothing in the deliverables; a test may define it to let the thread
// read first.
void UsbReopenedForRecovery();

// Called by a recovery once its resume command is queued, before the recovery ends.
// Nothing in the deliverables; a test may define it to let the counter answer first.
void UsbResumeAskedForRecovery();

} // namespace vq::testing
