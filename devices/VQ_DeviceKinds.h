// The device kinds as data: one row per TVQ_DeviceType with its name, the report
// reader's framing and command functions and the properties that the reader, the
// source, the recordings and the exports ask about a kind. A new transport fills its
// row here (plus its classes and its connection-string form in the device choice);
// nothing else tests device types.
//
// Threads: the table is constant; any thread may read it.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "core/VQ_DllCommon.h"

namespace vq {

class TVQ_ReportDevice;
struct TDecodeContext;

// What the framing of a kind delivers, and so how the source makes its report line.
enum TReportLineForm : uint8_t {
    rlBinary = 0, // a binary report string, turned into a line by the kind's decoder
    rlText = 1, // a report line as recorded, taken as it stands
    rlTcpText = 2, // a report line of another instance, given this source's decimal separator
    // A stored line of the archive: a binary report or a report line, as the stream's
    // form markers say (TVQ_ReportDevice::StoredForm).
    rlStored = 3,
};

// The kind of a device.
enum TVQ_DeviceType : uint8_t {
    VQ_Serial = 0,
    VQ_HID = 1,
    VQ_CDC = 2,
    VQ_Remote = 3,
    VQ_BinFile = 4,
    VQ_TxtFile = 5,
    VQ_RawFile = 6,
    VQ_CAN_Velkor = 7,
    VQ_TCP_Device = 8,
    VQ_TCP_Archive = 9,
    VQ_Simul = 10,
    VQ_FPGAUSB = 11,
    VQ_FPGANet = 12,
};
constexpr uint8_t CDeviceTypeCount = 13;

struct TVQ_DeviceKind {
    // The report reader's framing (one report per call) and command functions.
    using TFraming = TVQ_Result (TVQ_ReportDevice::*)(std::string& data);
    using TCommand = TVQ_Result (TVQ_ReportDevice::*)(std::string& errorMsg);

    TVQ_DeviceType Type = VQ_Serial;
    std::string_view Name; // "VQ_Serial" ... "VQ_FPGANet"
    // nullptr: the reader has no framing and no command function for the kind.
    TFraming Framing = nullptr;
    // Framing for an ESP peer; nullptr: Framing serves every peer.
    TFraming EspFraming = nullptr;
    TCommand Command = nullptr;
    // The reader drops the first checksum or end-byte error of the stream silently.
    bool IgnoreFirstFormatError = false;
    // A recorded file replayed (Multi_IsFileDevice, paced replay, looping checks).
    bool IsFile = false;
    // A recording replayed through the reader (binary stream or report lines): without
    // a feature word it still takes the four-byte form of command 0x10.
    bool ReplaysRecording = false;
    // The raw received bytes can be recorded (SaveBinaryData).
    bool RecordsRaw = false;
    // Flash block 1 can be read for the serial number (ReadFlash).
    bool ReadsFlash = false;
    // The opening hands the host's blocking and tool flags to the device.
    bool TakesHostIO = false;
    // The opening hands the user slot of the connection string to the device.
    bool TakesUserID = false;
    // After opening, the first reports are checked for a refused user slot.
    bool ChecksUserSlots = false;
    // Reached over the network: takes the login command, reconnects on a tool switch.
    bool IsNetwork = false;
    // A serial port (Multi_IsSerialDevice, the serial half of the enumeration).
    bool IsSerialPort = false;
    // FHR data can be read and written.
    bool WritesSettings = false;
    // Calibration data can be written.
    bool WritesCalibration = false;
    // Application data of the host is answered at the library's level (live TCP link
    // to another instance's server).
    bool LiveTcpClient = false;
    // How the framing's output becomes a report line.
    TReportLineForm LineForm = rlBinary;
    // Decoder of binary report strings; nullptr: the measurement-report decoder
    // (ProcessBinReport). A device that reports simulator data is decoded as the
    // simulator whatever its kind.
    using TDecoder = void (*)(const TDecodeContext& c, std::string_view report, std::string& line);
    TDecoder Decoder = nullptr;
    // A lost connection is answered with a "please check connector" line and read again
    // (the device recovers on the host's next read) instead of closing the port.
    bool RetriesWhenNotConnected = false;
};

// The row of a device type; a neutral row (no framing, every property false, empty
// name) for a value outside 0 to 12.
const TVQ_DeviceKind& DeviceKind(uint8_t deviceType);
// "VQ_Serial" ... "VQ_FPGANet"; "VQ_Serial" for any value outside 1 to 12.
std::string_view DeviceTypeToString(uint8_t deviceType);
// File replay kinds (binary, report text, raw recording).
inline bool IsFileType(uint8_t deviceType) { return DeviceKind(deviceType).IsFile; }

} // namespace vq
