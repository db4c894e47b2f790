// Test-only setting of the wall clock. Library code never calls these; without them the
// wall clock is the system's.
#pragma once
#include <cstdint>

namespace vq::testing {

// From now on the wall clock reads `wallUs` (microseconds since 1970-01-01 UTC) and stands
// still there: every time text of the library shows that moment.
void SetWallClockUs(int64_t wallUs);

// The system's wall clock again.
void ResetWallClock();

} // namespace vq::testing
