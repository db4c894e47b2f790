// TVQ_ReportDevice: the per-source report reader. It wraps the open device, queues the
// host's commands and sends them between reports, and takes one report per call out of
// the device's receive ring with the framing function chosen for the device's kind.
//
// Read modes: in data mode a framing call reads at most one report and switches to
// command mode when commands are queued; in command mode the next framing call sends
// one queued command (the command function) instead and returns no report.
//
// Ownership: the source holds the reader by std::shared_ptr, and the reader holds its
// device by std::shared_ptr. A report read running without the export lock keeps its
// own reference to the reader, so closing the connection on another thread can never
// free the reader or the device under it. The device's FHRReportDevice points back to
// the reader, as its command queue (ICommandQueue), without owning it; the reader
// clears it when it goes.
//
// Threads: SendCommand and GetPendingCmdsCount run on host threads under the export
// lock; the framing and command functions run on the reading host thread without it.
// The command queue has its own lock (FCmdLock), held across "queue empty? then write
// at once" in SendCommand and across take-and-write in the command functions, so a
// direct write never overtakes a queued command. Flags written by one side and read by
// the other are atomics; the remaining fields belong to the reading thread.
//
// Framing functions are member functions bound through member-function pointers
// (TVQ_GetReport, TVQ_ProcessCommand); they may replace themselves at run time (only
// on the reading thread). Each starts with the command-mode step: in rxCommand the
// result is that of ProcessCommand.
#pragma once
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>

#include "core/VQ_DllCommon.h"
#include "devices/VQ_BaseDevice.h"
#include "devices/VQ_CommandQueue.h"
#include "devices/VQ_StoredForm.h"
#include "platform/Lock.h"
#include "platform/RecursiveLock.h"

namespace vq {

struct TTransmitReport;

enum TReadModes : uint8_t { rxCommand = 0, rxData = 1 };

// The framings' escape byte and the byte that may never stand unescaped in a frame.
constexpr uint8_t CFrameEscape = 0xBC;
constexpr uint8_t CFrameIllegal = 0xBE;
// The version command a host sends: 0x01 or 0x81 alone.
inline bool IsVersionCommand(std::string_view cmd) {
    return cmd.size() == 1 && (uint8_t(cmd[0]) == 0x01 || uint8_t(cmd[0]) == 0x81);
}

// The device's identity as its version reports give it. Each version parser that takes
// a report first resets it; a field that does not convert keeps its reset value.
struct TVersionIdentity {
    std::string Date;
    std::string FPGAVersion;
    std::string FWText;
    uint16_t Feature = 0; // model and feature bits
    std::string HardFeatureText;
    std::string FWVersionText;
    int32_t Major = -1;
    int32_t Minor = -1;
    int32_t FirmwareVersion = -1;
    std::string IP;
    std::string VersionString;
    int32_t SerialNumber = -1;
    uint8_t UserID = 255;
};

// Device-time and FPGA time check state of the reading thread.
struct TDeviceTimeState {
    bool ZUBMeasIntervalEnd = false; // ESP: the FPGA time marks the end of a measurement interval
    int32_t LastFPGATime = -1; // -1: no reference yet
    uint8_t LastModeRate = 255; // 255: none yet
    int32_t FPGAoffset = 0;
    bool RefClockError = false;
    int64_t FirstHeaderTick = 0; // monotonic ms; 0: none yet
    int64_t LastTimestampTick = 0;
    int64_t LastMeasurementTick = 0;
    bool CounterZeroSeen = false;
    bool HeartbeatReported = false;
    int32_t MeasSinceTimestamp = 0; // measurements since the last time stamp
    uint32_t Counter100ms = 0; // the device's 100 ms counter
};

class TVQ_ReportDevice final : public ICommandQueue {
public:
    using TVQ_GetReport = TVQ_Result (TVQ_ReportDevice::*)(std::string& data);
    using TVQ_ProcessCommand = TVQ_Result (TVQ_ReportDevice::*)(std::string& errorMsg);

    // Builds the reader for an open device; framing and command functions from the
    // device kind's row (VQ_DeviceKinds).
    explicit TVQ_ReportDevice(std::shared_ptr<TVQ_BaseDevice> device);
    static std::shared_ptr<TVQ_ReportDevice> Create(std::shared_ptr<TVQ_BaseDevice> device);
    ~TVQ_ReportDevice();
    TVQ_ReportDevice(const TVQ_ReportDevice&) = delete;
    TVQ_ReportDevice& operator=(const TVQ_ReportDevice&) = delete;

    TVQ_BaseDevice& Device() const { return *FDevice; }
    const std::shared_ptr<TVQ_BaseDevice>& DevicePtr() const { return FDevice; }

    // One step of reading through the current framing function: VQ_No_Err with one
    // binary report string or text line in data (or data empty: no complete report yet,
    // or a command was sent), VQ_Err_BadFormat with an error text, or a device error
    // with the device's text.
    TVQ_Result GetReport(std::string& data) { return (this->*FGetReport)(data); }
    // Sends the oldest queued command through the current command function.
    TVQ_Result ProcessCommand(std::string& errorMsg) { return (this->*FProcessCommand)(errorMsg); }
    TVQ_GetReport GetReportFunction() const { return FGetReport; }
    TVQ_ProcessCommand ProcessCommandFunction() const { return FProcessCommand; }
    // For framing functions that hand over to another one (reading thread only).
    void SetGetReportFunction(TVQ_GetReport f) { FGetReport = f; }
    void SetProcessCommandFunction(TVQ_ProcessCommand f) { FProcessCommand = f; }
    // The device type has framing and command functions at all (not 6, 7, 11, 12).
    bool HasFraming() const { return FHasFraming; }

    // Queues cmd or writes it at once (device allows direct writes, queue empty, no
    // command delay). A failed direct write replaces cmd by the error text.
    TVQ_Result SendCommand(std::string& cmd) override;
    // Queued commands plus those the device's transport still holds.
    int32_t GetPendingCmdsCount();
    // Device time back to 0.
    void ReSync();
    // CmdBufferCleared, then cleared.
    bool TakeCmdBufferCleared() { return CmdBufferCleared.exchange(false); }
    // The device's error, taken over and cleared in the device; errorMsg unchanged
    // when there is none.
    TVQ_Result CheckDeviceError(std::string& errorMsg);
    // VQ_Err_DataTransferInterrupted when that is the device's error, else VQ_WriteError.
    TVQ_Result WriteErrorResult();

    // ---- Command queue access for framing and command functions.

    // Holds the queue's lock while it lives: take-and-write as one step. Its members
    // skip the analysis: the guard holds FCmdLock from its construction to its end, but
    // the analysis cannot tie a guard handed out by LockCmdList to the lock it holds.
    class TCmdQueueGuard {
    public:
        explicit TCmdQueueGuard(TVQ_ReportDevice& r) : FReader(r), FLock(r.FCmdLock) {}
        bool Empty() const VQ_NO_THREAD_SAFETY_ANALYSIS { return FReader.FCmdList.empty(); }
        size_t Count() const VQ_NO_THREAD_SAFETY_ANALYSIS { return FReader.FCmdList.size(); }
        // The oldest command into cmd (its capacity reused); false when none.
        bool TakeFirst(std::string& cmd) VQ_NO_THREAD_SAFETY_ANALYSIS;
        void PushFront(std::string cmd) VQ_NO_THREAD_SAFETY_ANALYSIS { FReader.FCmdList.push_front(std::move(cmd)); }

    private:
        TVQ_ReportDevice& FReader;
        vq::platform::TLockGuard<vq::platform::TRecursiveLock> FLock;
    };
    TCmdQueueGuard LockCmdList() { return TCmdQueueGuard(*this); }
    bool HasQueuedCommands();
    int32_t QueuedCommandCount();
    // After a read attempt: command mode when commands wait.
    void SwitchToCommandModeIfQueued();

    // ---- Framing functions (TVQ_GetReport).
    TVQ_Result SerialGetReport(std::string& data);
    TVQ_Result USBGetReport(std::string& data);
    TVQ_Result GetESPReport(std::string& data);
    TVQ_Result FileGetBinReport(std::string& data);
    TVQ_Result FileGetTextReport(std::string& data);
    TVQ_Result TCPGetReport(std::string& data);
    TVQ_Result ArchiveGetReport(std::string& data);
    TVQ_Result DemoGetReport(std::string& data);
    // Device types without framing (6, 7, 11, 12): an error result and text.
    TVQ_Result NoFramingGetReport(std::string& data);

    // ---- Command functions (TVQ_ProcessCommand).
    TVQ_Result BaseProcessCommand(std::string& errorMsg);
    TVQ_Result FileProcessCommand(std::string& errorMsg);
    TVQ_Result DemoProcessCommand(std::string& errorMsg);
    TVQ_Result ProcessCommandSerial(std::string& errorMsg);
    TVQ_Result NoProcessCommand(std::string& errorMsg);

    // ---- Fields. Reading-thread state unless marked atomic.

    const std::string LogPrefix; // "TVQ_ReportDevice[" + the device's Index + "]"
    const int32_t LogIndex; // the device's LogIndex
    bool missingKennung = false; // simulator framing lost its frame start
    std::atomic<bool> IgnoreNextFormatError{false};
    std::atomic<TReadModes> ReadMode{rxData};
    // Serial link state.
    int32_t ChkFound = 0;
    std::string SerialCmd;
    std::string SerialEcho;
    uint8_t ChkClaimed = 0x20;
    uint8_t LastEOL = 0xFF;
    uint8_t LastAckn = 0xFE;
    std::string SerialFrame;
    int32_t CharCount = 0;
    int32_t EscAddend = 0;
    int32_t LenFound = 0;
    uint64_t LastRxTime = 0; // monotonic ms of the last received byte or silence action; 0 = none
    std::string SerialByte; // the byte just read (capacity reused)

private:
    // Serial framing steps (VQ_ReportSerial.cpp).
    void SerialStore(uint8_t b);
    void SerialDropFrame();
    TVQ_Result SerialSilence(std::string& data);
    TVQ_Result SerialAnswerLoneEnd(uint8_t b, std::string& data);
    TVQ_Result SerialEndOfFrame(uint8_t b, std::string& data);

    // ESP framing steps (VQ_ReportESP.cpp), in the order GetESPReport takes them.
    // A report held back by an earlier call: true when one was handed out.
    bool TakeSavedESPReport(std::string& data);
    // Reads the next whole frame; false when the call ends without one (result says why).
    bool ReadESPFrame(TTransmitReport& frame, std::string& data, TVQ_Result& result);
    // A header or frame that has not fully arrived: the device's error, if any.
    TVQ_Result ESPFrameIncomplete(const TTransmitReport* header, std::string& data);
    // The rest of a frame on a closed port: true when it was dropped with a format error.
    bool DropESPTailOfClosedPort(int32_t expected, std::string& data, TVQ_Result& result);
    // Bytes that begin no frame: skipped up to the next magic, with a format error.
    TVQ_Result SkipToNextESPMagic(const TTransmitReport& frame, std::string& data);
    // Turns the frame into data as its kind asks; false when the call ends here.
    bool TakeESPFrameByKind(const TTransmitReport& frame, std::string& data, TVQ_Result& result);
    // Puts a report ahead of those saved before.
    void HoldBackReport(std::string& report);
    // The 100 ms counter: the device time, or the dropped first counter frame.
    void TakeESPCounterFrame(const TTransmitReport& frame, std::string& data, int64_t now);
    // A measurement: dropped before the version; else the FPGA time checks, the synthetic
    // time stamps and the device time. False when the call ends here.
    bool TakeESPDataFrame(const TTransmitReport& frame, std::string& data, int64_t now, TVQ_Result& result);
    // A first FPGA time t that ends no interval: the 0x7FF4 report goes first.
    void CheckESPStartTime(int32_t t, int32_t interval, std::string& data);
    // An FPGA time t out of sequence: the 0x7FF4 report goes first.
    void CheckESPTimeSequence(int32_t t, int32_t interval, std::string& data);
    // The 0x7016 time stamp that firmware below 114 does not send, at a whole 100 ms.
    TVQ_Result AddESPSyntheticTimestamp(int32_t t, std::string& data);
    // The version report: taken once and rebuilt as text; an unreadable one asks again
    // (false: the call ends here).
    bool TakeESPVersionFrame(std::string& data);
    // Messages after which the FPGA time sequence starts anew.
    void RestartESPTimeOnMessage(uint16_t id);
    // A heartbeat long after the last measurement and time stamp: the 0x7FF7 report.
    void RaiseESPHeartbeatAlarm(std::string& data, int64_t now);
    // A recovery notice of the device goes out before the report.
    void PutRecoveryNoticeFirst(std::string& data, TVQ_Result& result);

public:
    std::atomic<bool> CmdBufferCleared{false};
    bool missingBF = false;
    bool ignoreNextBF = false;
    std::atomic<bool> ReportLog{false};

    // Device time in ms of the last report (-1: none yet); any thread may read it.
    int64_t DeviceMs() const { return FDeviceMs.load(); }
    // A version report was taken since the last reset of the command path.
    bool VersionReceived() const { return FVersionReceived.load(); }
    void SetVersionReceived(bool received) { FVersionReceived.store(received); }
    // Reports held back for the next framing calls.
    size_t SavedReportCount() const { return FSavedReports.size(); }
    // How the reports this reader delivers are decoded, and so stored in the archive:
    // report lines for the text kinds, simulator reports for a device that sends
    // simulator data, ESP or Coldfire reports by the peer; an archive reader answers
    // the form its stream's last marker named (reading thread only).
    TStoredForm StoredForm() const;
    // Reports are decoded as an ESP counter's: an ESP peer, or an archive stream in the
    // ESP form.
    bool DecodesEsp() const;

    // ---- USB framing, version texts and device time (reading thread only).

    // The identity of the last version report.
    const TVersionIdentity& Identity() const { return FIdentity; }
    // Device-time and FPGA check state; changed only by the framing functions (a test
    // may move its ticks back to stand for time that passed).
    const TDeviceTimeState& DeviceTime() const { return FTime; }
    TDeviceTimeState& DeviceTime() { return FTime; }

    // Version report parsers. Each that takes a report first resets the identity fields
    // above; a field that does not convert is logged and keeps its reset value.
    // The user slot: the digit behind "User" in a text that holds "VERSION" and "User".
    bool ExtractUserID(std::string_view s, uint8_t& userID);
    // Coldfire version report 0x7001: model and feature word (also given to the
    // device), firmware number, date, FPGA version, serial number and IP address. True
    // when the firmware number was read.
    bool ExtractFirmware(std::string_view s);
    // ESP version report 0x7001 (fields separated by " / "). True when the minor
    // firmware number was read.
    bool ESPExtractFirmware(std::string_view s);
    // Version line "7001VERSION..." of a recorded report-text file: model, feature word
    // (also given to the device), firmware number and date. True when the firmware
    // number was read.
    bool ExtractFirmwareVersionDateTextReport(std::string_view line);
    // Feature word with bit 1 set and bit 0 clear.
    bool IsQORonly() const;
    // Hardware-feature word tests: bits 0 and 13 both set; bit 2 set.
    static bool HasHardFeatureBits0And13(uint32_t w);
    static bool HasHardFeatureBit2(uint32_t w);
    // Device time (FDeviceMs) from a binary report string whose ID high byte is at the
    // 1-based position start: time stamps 0x7016 (100 ms) and 0x7015 (1 s) set it,
    // measurement reports after the first one behind a time stamp advance it by their
    // measurement interval. Other reports, and time stamps too short for their count,
    // change nothing.
    void CheckTimestamps(std::string_view report, int32_t start = 1);
    // The same for a line of a recorded report-text file: "7016 " + count in decimal.
    void CheckTimestampsTextReport(std::string_view line);
    // Measurement interval in ms of a report ID's gate index (that of the measurement
    // header word); -1 for an index without a table entry.
    static int32_t MeasurementIntervalMs(uint16_t id);

    // ---- File, TCP, archive, demo and ESP reading (reading thread only).

    // Peeks between minCount and maxCount bytes, as many as are there, into buf. When
    // fewer than minCount are there, the device's peek runs once (it checks the
    // connection and, in blocking mode, waits); false when still fewer are there.
    bool PeekUpTo(int32_t minCount, int32_t maxCount, std::string& buf);
    // A record is incomplete: the device's error when it has one; else, while the port
    // is open, VQ_No_Err (wait for the rest); on a closed port the buffered rest is
    // dropped and data becomes text + expected (or + the dropped bytes when expected < 0)
    // with VQ_Err_BadFormat.
    TVQ_Result TruncatedTail(std::string& data, std::string_view text, int64_t expected);

private:
    // Bytes peeked or read by these framings; its capacity stays, so reading in steady
    // state allocates nothing.
    std::string FFramingScratch;
    std::atomic<bool> FVersionReceived{false};
    std::atomic<int64_t> FDeviceMs{-1};
    std::deque<std::string> FSavedReports; // handed out first by the next framing calls
    // Archive stream: the form its last marker named; a line in pieces so far.
    TStoredForm FStreamForm = sfColdfire;
    std::string FStoredText;
    bool FStoredTextGoesOn = false;
    void LogOnce(std::string_view line);

    std::shared_ptr<TVQ_BaseDevice> FDevice;
    vq::platform::TRecursiveLock FCmdLock;
    std::deque<std::string> FCmdList VQ_GUARDED_BY(FCmdLock);
    TVQ_GetReport FGetReport = &TVQ_ReportDevice::NoFramingGetReport;
    TVQ_ProcessCommand FProcessCommand = &TVQ_ReportDevice::NoProcessCommand;
    bool FHasFraming = false;
    std::atomic<bool> FNoFramingLogged{false};

    // ---- USB framing, version texts and device time: private part.
    bool UsbDropPendingEndByte();
    bool UsbSkipToEndByte();
    TVQ_Result UsbEndWithoutFrame(std::string& data);
    size_t UsbUnescape(int32_t length, std::string& data, TVQ_Result& result);
    TVQ_Result UsbChecksumError(int32_t length, uint32_t sum, uint8_t claimed, size_t consumed, std::string& data);
    TVQ_Result UsbFormatError(std::string_view text, bool ignorable, std::string& data);
    void UsbFinishFrame(size_t consumed, std::string& data);
    void ResetIdentity();
    bool ParseColdfireModel(std::string_view text);
    void TakeDeviceTime(uint16_t id, uint32_t count, std::string_view logName);
    void CountMeasurement(uint16_t id, std::string_view logName);
    TVersionIdentity FIdentity;
    TDeviceTimeState FTime;
    // Peeks of the USB framing; their capacity stays, so a frame allocates nothing
    // once they have grown.
    std::string FUsbHead;
    std::string FUsbBlock;
    std::string FUsbSkipped;
};

} // namespace vq
