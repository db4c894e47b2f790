/*
 * Resets and queries the report decoders' state; ResetPhaseData also runs the data and time-stamp
 * reset.
 */
#include "devices/VQ_DecodeContext.h"

#include "devices/VQ_Header.h"

namespace vq {

void TDecodeState::ResetPhaseData() {
    PhaseWhole.fill(0);
    LastValue.fill(0);
    LastExp.fill(0);
    LastFlags.fill(0);
    LastESPValue.fill(0);
    LastDataID = CNoDataID;
    HeaderID = CNoDataID;
    ResetDataTimestampChecks();
}

void TDecodeState::ResetDataTimestampChecks() {
    FirstTimestampReceived = false;
    timestampCounter = 0;
    FirstDataReceived = false;
    dataCounter = 0;
    FirstCheckFlag = true;
}

bool TDecodeState::IsDataOrTimestampReport() const {
    return CurrentID == 0x7015 || CurrentID == 0x7016 || CurrentID == 0x7114 || CurrentID == 0x7115 ||
           CurrentID < 0x7000;
}

// The gate index is HeaderID bits 8 to 11, so a header of 0x0300 asks for gate 3. While HeaderID
// is CNoDataID these bits give gate 0.
int32_t TDecodeState::GetMeasIntervalMs() const { return MeasIntervalMsOfGate((HeaderID >> 8) & 0xF); }

} // namespace vq
