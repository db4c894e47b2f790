// TVQ_SimulDevice: a counter that exists only in software (device kind VQ_Simul, port
// name "DemoData"). Its pacing thread, TVQ_SimulThread, writes simulator frames into
// the receive ring: a time-stamp report once per simulated second and a data report
// every measurement interval, each data period preceded by the status (FDI) report
// and by any answers due (version, re-synchronisation, calibration and FHR blocks,
// mode). Commands are decoded by TVQ_CommandInterpreter and change the simulated
// settings or queue an answer for the next period.
//
// Frames (positions from 0):
// - data report: FB FB FB FB, header high byte (gate index + 16 x mode), header low
//   byte (16 x scrambler), channel count c, then c little-endian Doubles;
// - every other report: FB FB FB FC, the report id (high byte first), payload length
//   n, n payload bytes.
//
// Process-wide state, shared by all simulator devices: the 640-byte memory image
// (calibration block at 0x7E000, FHR blocks 1 to 4 at 0x7E080..0x7E200), the status
// report switch and the serial number counter (0x10000000 + 1, + 2, ...; never
// reset).
//
// Threads:
// - The host thread (open, close, channel settings) and the report-reading thread
//   (commands) call the device; the pacing thread generates the frames.
// - FLock guards the settings, the channels and accumulators, the answer state, the
//   frame templates and the pacing thread's pointer; a period is generated whole under
//   it, so a command never changes the settings (or resizes a template) halfway
//   through a frame. The memory image has its own process-wide lock, the pacing
//   thread's interval fields their own lock (taken after FLock, never before it).
// - The interpreter's answer flags are atomics that the command side raises and the
//   generator takes.
// Lock order: the reader's command lock, FLock, the thread's pacing lock, the memory
// image lock, then the device's error lock, the rings and the log (docs/architecture.md).
//
// Pacing runs on absolute deadlines of the monotonic clock, so the rate does not drift;
// a generator that fell a whole period or more behind drops the missed periods rather
// than catching up in a burst. Closing wakes the thread at once and joins it.
#pragma once
#include <array>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "core/VQ_CommonTypes.h"
#include "devices/VQ_BaseDevice.h"
#include "devices/VQ_Commands.h"
#include "platform/Event.h"
#include "platform/Lock.h"
#include "platform/Thread.h"

namespace vq {

inline constexpr size_t CSimulMemorySize = 5 * CSimulMemBlockSize; // 640
inline constexpr int32_t CSimulChannels = 24;
inline constexpr int32_t CSimulSerialBase = 0x10000000;

// ---- Process-wide simulator state.

// Status report (FDI) at the start of each data period; initially on. Any thread.
void SetSimulFDIEnabled(bool on);
bool SimulFDIEnabled();
// Copies the 512-byte FHR form of the settings into memory blocks 1 to 4; no report
// is sent. Any thread.
void SetSimulatorFHR(const vq::TFHRSettings& settings);
// A consistent copy of the memory image.
std::array<uint8_t, CSimulMemorySize> SimulMemorySnapshot();

class TVQ_SimulDevice;

// The pacing thread of one open simulator. Created by OpenPort, started by it, stopped
// and joined by ClosePort (or its own destructor).
class TVQ_SimulThread : public vq::platform::TThread {
public:
    // Interval 1000 ms and the first time stamp pending; not started yet. Its first
    // wait is always one second from Start.
    explicit TVQ_SimulThread(TVQ_SimulDevice& device);
    ~TVQ_SimulThread() override;

    // New data period in ms (an interval of the gate table; values below 1 count as
    // 1). Restarts the time-stamp/data counting and logs the new division. Any thread.
    void SetWaitMs(int32_t ms);
    int32_t WaitMs() const;
    int32_t SleepMs() const;
    int32_t DataPerTimestamp() const; // below 1000 ms: data reports per time stamp
    int32_t TimestampPerData() const; // from 1000 ms on: time stamps per data report
    // Terminates, wakes the wait and joins. Idempotent; not from the thread itself.
    void Stop();

protected:
    void Execute() override;

private:
    // One loop's decision: what this period writes.
    void Step();

    TVQ_SimulDevice& FDevice;
    mutable vq::platform::TMutex FPaceLock;
    int32_t FWaitMs VQ_GUARDED_BY(FPaceLock) = 0;
    int32_t FSleepMs VQ_GUARDED_BY(FPaceLock) = 0;
    int32_t FDataPerTimestamp VQ_GUARDED_BY(FPaceLock) = 0;
    int32_t FTimestampPerData VQ_GUARDED_BY(FPaceLock) = 0;
    bool FFirstTimestamp VQ_GUARDED_BY(FPaceLock) = true;
    int32_t FDataCount VQ_GUARDED_BY(FPaceLock) = 0;
    int32_t FTimestampCount VQ_GUARDED_BY(FPaceLock) = 0;
    int32_t FFirstWaitMs = 1000; // set by the constructor, before the thread starts
    // Manual reset ("SimulWaitEvent"); set only by Stop, to cut the wait short.
    vq::platform::TEvent FWaitEvent{true, false};
};

// One simulated channel.
struct TVQ_SimulChannel {
    double Base = 10000000.0; // signal, Hz
    double StdDev = 0.001; // noise
    double PhaseAccum = 0; // accumulated phase (modes 0 and 1)
    int64_t ReportCount = 0; // data reports made in modes 0 and 1 since the last restart
};

class TVQ_SimulDevice : public TVQ_BaseDevice, public TVQ_ChannelConfig {
public:
    TVQ_SimulDevice(int32_t logIndex, int32_t index, TVQ_Event* receiveEvent, bool resetEventWhenEmpty);
    // Closes the port (stops and joins the pacing thread) first.
    ~TVQ_SimulDevice() override;

    // "TVQ_SimulDevice".
    std::string ToString() override;
    // Open: false. Closed: VQ_DeviceNotConnected "SimulDevice closed", logged, true.
    bool CheckDeviceClosed() override;
    // Stops the pacing thread at once and joins it; always true.
    bool ClosePort() override;
    // Restarts the accumulators and starts the pacing thread. Already open: true with
    // nothing else. False only when the system refuses the thread.
    bool OpenPort(std::string& errorText) override;
    // Stops and joins the pacing thread without a line, then the base release.
    void ReleaseForUnload() override;
    // Applies one command. False when closed (VQ_DeviceNotConnected) or refused
    // (VQ_CmdIgnored with the reason); a refused command changes nothing.
    bool DeviceWrite(std::string_view data) override;

    // Sets channel index (1..24; any other index does nothing). A new base restarts the
    // channel's phase at 0; a new noise alone keeps the noise-free phase so far.
    void ConfigChannel(int32_t index, double base, double stdDev) override;
    TVQ_ChannelConfig* ChannelConfig() override { return this; }

    // ---- Snapshots of the simulated state (any thread).
    TVQ_SimulChannel Channel(int32_t index) const; // 1..24; default record otherwise
    int32_t ActiveChannels() const;
    uint8_t Mode() const;
    uint8_t GateIndex() const;
    int32_t WaitMs() const;
    uint8_t Scrambler() const;

private:
    friend class TVQ_SimulThread;

    // ---- Under FLock.
    // Builds every template for a data report of `channels` values (1..24). All or
    // nothing: when it throws, the templates are unchanged.
    void BuildReportTemplates(int32_t channels) VQ_REQUIRES(FLock);
    void ResetAccumulators() VQ_REQUIRES(FLock);
    double ChannelNoise(int32_t k) VQ_REQUIRES(FLock);
    void WriteReport(const std::vector<uint8_t>& report, std::string_view logText) VQ_REQUIRES(FLock);
    void GenerateData() VQ_REQUIRES(FLock);
    void GenerateTimeStamp() VQ_REQUIRES(FLock);
    void GenerateFDI() VQ_REQUIRES(FLock);
    // Detaches the pacing thread, then stops and joins it; logged when asked for.
    void StopThread(bool logIt);
    // Called by the pacing thread: one period, unless this thread was already detached
    // from the device by ClosePort.
    void RunPeriod(const TVQ_SimulThread& caller, bool timeStamp, bool data);

    mutable vq::platform::TMutex FLock;
    TVQ_CommandInterpreter FCommandInterpreter VQ_GUARDED_BY(FLock);
    std::array<TVQ_SimulChannel, CSimulChannels> FChannels VQ_GUARDED_BY(FLock){};
    std::unique_ptr<TVQ_SimulThread> FThread VQ_GUARDED_BY(FLock);
    int32_t FActiveChannels VQ_GUARDED_BY(FLock) = 4;
    uint8_t FMode VQ_GUARDED_BY(FLock) = 0;
    uint8_t FGateIndex VQ_GUARDED_BY(FLock) = 9;
    int32_t FWaitMs VQ_GUARDED_BY(FLock) = 1000;
    uint8_t FScrambler VQ_GUARDED_BY(FLock) = 0;
    std::vector<uint8_t> FDataReport VQ_GUARDED_BY(FLock);
    std::vector<uint8_t> FFDIReport VQ_GUARDED_BY(FLock);
    uint32_t FFDIWord VQ_GUARDED_BY(FLock) = 0xFFFFFFFF;
    int32_t FFDICounter VQ_GUARDED_BY(FLock) = 0;
    std::vector<uint8_t> FVersionReport VQ_GUARDED_BY(FLock);
    std::vector<uint8_t> FResyncReport VQ_GUARDED_BY(FLock);
    std::vector<uint8_t> FModeReport VQ_GUARDED_BY(FLock);
    std::vector<uint8_t> FCalibReport VQ_GUARDED_BY(FLock);
    std::vector<uint8_t> FFHRReport VQ_GUARDED_BY(FLock);
    bool FSendCalib VQ_GUARDED_BY(FLock) = false;
    uint16_t FFHRWritten VQ_GUARDED_BY(FLock) = 0;
    bool FSendMode VQ_GUARDED_BY(FLock) = false;
    std::vector<uint8_t> FTimeStampReport VQ_GUARDED_BY(FLock);
    int32_t FTimeStampCounter VQ_GUARDED_BY(FLock) = 0;
    std::mt19937_64 FRandom VQ_GUARDED_BY(FLock);
    std::normal_distribution<double> FNormal VQ_GUARDED_BY(FLock){0.0, 1.0};
};

} // namespace vq
