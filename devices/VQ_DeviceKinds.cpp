/*
 * Each device kind is one row of a constant table indexed by its device type. A row names only the
 * properties it sets, and every field it leaves out keeps the default written in TVQ_DeviceKind,
 * which is false, nullptr or rlBinary. A compile-time check makes sure that row i describes type
 * i, so a lookup can index the table directly without searching. DeviceKind returns the row for a
 * type, or a neutral row when the value is out of range. DeviceTypeToString uses the same bounds
 * test and falls back to the VQ_Serial name.
 */
#include "devices/VQ_DeviceKinds.h"

#include <array>

#include "devices/VQ_Report.h"
#include "devices/VQ_ReportProcessing.h"

namespace vq {

namespace {

using R = TVQ_ReportDevice;

// Properties not named in a row are false.
constexpr std::array<TVQ_DeviceKind, CDeviceTypeCount> CKinds = {{
    {.Type = VQ_Serial,
     .Name = "VQ_Serial",
     .Framing = &R::SerialGetReport,
     .Command = &R::ProcessCommandSerial,
     .RecordsRaw = true,
     .TakesHostIO = true,
     .TakesUserID = true,
     .ChecksUserSlots = true,
     .IsSerialPort = true,
     .WritesSettings = true},
    {.Type = VQ_HID,
     .Name = "VQ_HID",
     .Framing = &R::USBGetReport,
     .EspFraming = &R::GetESPReport,
     .Command = &R::BaseProcessCommand,
     .IgnoreFirstFormatError = true,
     .RecordsRaw = true,
     .TakesHostIO = true,
     .TakesUserID = true,
     .ChecksUserSlots = true,
     .WritesSettings = true,
     .WritesCalibration = true,
     .RetriesWhenNotConnected = true},
    {.Type = VQ_CDC,
     .Name = "VQ_CDC",
     .Framing = &R::USBGetReport,
     .EspFraming = &R::GetESPReport,
     .Command = &R::BaseProcessCommand,
     .IgnoreFirstFormatError = true,
     .RecordsRaw = true,
     .ReadsFlash = true,
     .TakesHostIO = true,
     .TakesUserID = true,
     .ChecksUserSlots = true,
     .WritesSettings = true,
     .WritesCalibration = true,
     .RetriesWhenNotConnected = true},
    {.Type = VQ_Remote,
     .Name = "VQ_Remote",
     .Framing = &R::USBGetReport,
     .EspFraming = &R::GetESPReport,
     .Command = &R::BaseProcessCommand,
     .IgnoreFirstFormatError = true,
     .RecordsRaw = true,
     .ReadsFlash = true,
     .TakesHostIO = true,
     .TakesUserID = true,
     .IsNetwork = true,
     .WritesSettings = true,
     .WritesCalibration = true},
    {.Type = VQ_BinFile,
     .Name = "VQ_BinFile",
     .Framing = &R::FileGetBinReport,
     .Command = &R::FileProcessCommand,
     .IsFile = true,
     .ReplaysRecording = true,
     .TakesHostIO = true,
     .WritesSettings = true,
     .WritesCalibration = true},
    {.Type = VQ_TxtFile,
     .Name = "VQ_TxtFile",
     .Framing = &R::FileGetTextReport,
     .Command = &R::FileProcessCommand,
     .IsFile = true,
     .ReplaysRecording = true,
     .TakesHostIO = true,
     .WritesSettings = true,
     .WritesCalibration = true,
     .LineForm = rlText},
    // A raw recording has no framing: it is replayed only into a reader that refuses.
    {.Type = VQ_RawFile,
     .Name = "VQ_RawFile",
     .IsFile = true,
     .TakesHostIO = true,
     .WritesSettings = true,
     .WritesCalibration = true},
    {.Type = VQ_CAN_Velkor,
     .Name = "VQ_CAN_Velkor",
     .RecordsRaw = true,
     .TakesHostIO = true,
     .TakesUserID = true,
     .WritesSettings = true,
     .WritesCalibration = true},
    {.Type = VQ_TCP_Device,
     .Name = "VQ_TCP_Device",
     .Framing = &R::TCPGetReport,
     .Command = &R::BaseProcessCommand,
     .TakesHostIO = true,
     .TakesUserID = true,
     .WritesSettings = true,
     .WritesCalibration = true,
     .LiveTcpClient = true,
     .LineForm = rlTcpText},
    {.Type = VQ_TCP_Archive,
     .Name = "VQ_TCP_Archive",
     .Framing = &R::ArchiveGetReport,
     .Command = &R::BaseProcessCommand,
     .TakesHostIO = true,
     .TakesUserID = true,
     .WritesSettings = true,
     .WritesCalibration = true,
     .LineForm = rlStored},
    // The simulator keeps its own pace and settings.
    {.Type = VQ_Simul,
     .Name = "VQ_Simul",
     .Framing = &R::DemoGetReport,
     .Command = &R::DemoProcessCommand,
     .Decoder = &ProcessDemoReport},
    {.Type = VQ_FPGAUSB,
     .Name = "VQ_FPGAUSB",
     .TakesHostIO = true,
     .TakesUserID = true,
     .WritesSettings = true,
     .WritesCalibration = true,
     .Decoder = &ProcessFPGAReport},
    {.Type = VQ_FPGANet,
     .Name = "VQ_FPGANet",
     .TakesHostIO = true,
     .TakesUserID = true,
     .WritesSettings = true,
     .WritesCalibration = true,
     .Decoder = &ProcessFPGAReport},
}};

// This row is value-initialised, so it has an empty name, no framing, command or decoder, every
// flag false and LineForm rlBinary. Its Type reads VQ_Serial, which is the struct default, so only
// the empty name tells it apart from the real serial row.
constexpr TVQ_DeviceKind CNoKind{};

// This runs at compile time. If a row is missing, the array's last entry is default-built with
// Type 0 at index 12 and the check fails. If two rows are swapped, for example HID and CDC, then
// CKinds[1].Type is 2 and the check also fails.
constexpr bool RowsInTypeOrder() {
    for (size_t i = 0; i < CKinds.size(); ++i)
        if (CKinds[i].Type != i) return false;
    return true;
}
// A table that breaks the one-row-per-type order stops the build, instead of making DeviceKind
// return the wrong row at run time.
static_assert(RowsInTypeOrder(), "one row per device type, in type order");

} // namespace

// The result refers to static storage and stays valid for the whole program. For example, 13 or
// 255 gives CNoKind, whose framing and command are nullptr, so callers must test them before
// calling through them.
const TVQ_DeviceKind& DeviceKind(uint8_t deviceType) {
    return deviceType < CKinds.size() ? CKinds[deviceType] : CNoKind;
}

// For example, 7 gives "VQ_CAN_Velkor" and 200 gives "VQ_Serial". The view points at a string
// literal, so it never dangles.
std::string_view DeviceTypeToString(uint8_t deviceType) {
    return deviceType < CKinds.size() ? CKinds[deviceType].Name : CKinds[VQ_Serial].Name;
}

} // namespace vq
