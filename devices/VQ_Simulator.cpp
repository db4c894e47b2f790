/*
 * Simulates a measuring counter in software by writing report frames into the device's receive
 * ring. A TVQ_SimulThread wakes on absolute deadlines of the monotonic clock, and Step decides
 * whether the period carries a time stamp, data or both. It then calls RunPeriod, which under
 * FLock writes the time stamp and, for data, the status report, any pending answers, a mode report
 * and the data report. DeviceWrite decodes commands through the TVQ_CommandInterpreter; they
 * change the settings, write the shared memory image or raise answer flags that the next data
 * period takes. StopThread detaches the thread under FLock before joining it, so a period already
 * in flight returns without writing.
 */
#include "devices/VQ_Simulator.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstring>
#include <exception>

#include "core/App_Tools.h"
#include "core/LogUnit.h"
#include "platform/Clock.h"

namespace vq {

namespace {

// ---- Process-wide state of all simulators.

vq::platform::TMutex GSimulMemoryLock;
// Five blocks of CSimulMemBlockSize (640 / 5 = 128) bytes: block 0 is written at offset 0, blocks
// 1 to 4 start at 128, 256, 384 and 512.
std::array<uint8_t, CSimulMemorySize> GSimulMemory VQ_GUARDED_BY(GSimulMemoryLock){};
std::atomic<bool> GSimulFDIEnabled{true};
// Holds the last serial number handed out; the constructor adds 1 to the value fetch_add returns,
// so the first device gets CSimulSerialBase + 1.
std::atomic<int32_t> GSimulSerialCounter{CSimulSerialBase};

constexpr std::string_view CVersionText = "VERSION Simulator: 3.0 221214";
constexpr std::string_view CResyncText = "Measurement re-synchronized";
constexpr size_t CHeaderSize = 7; // FB FB FB Fx, two id bytes, length/count

// A message frame template of 7 + n bytes with its header filled in.
std::vector<uint8_t> MessageTemplate(uint16_t id, size_t n) {
    std::vector<uint8_t> r(CHeaderSize + n, 0);
    r[0] = r[1] = r[2] = 0xFB;
    // 0xFC in the fourth byte marks an answer or status report; the data report keeps 0xFB there
    // (see BuildReportTemplates).
    r[3] = 0xFC;
    r[4] = uint8_t(id >> 8);
    r[5] = uint8_t(id);
    r[6] = uint8_t(n);
    return r;
}

// The payload length byte is the text's length, so the version report's byte 6 is the character
// count of CVersionText.
std::vector<uint8_t> TextTemplate(uint16_t id, std::string_view text) {
    std::vector<uint8_t> r = MessageTemplate(id, text.size());
    std::memcpy(r.data() + CHeaderSize, text.data(), text.size());
    return r;
}

void CopyMemoryBlock(int block, uint8_t* dst) {
    vq::platform::TLockGuard g(GSimulMemoryLock);
    // Block 2 is read from offset 2 * 128 = 256.
    std::memcpy(dst, GSimulMemory.data() + size_t(block) * CSimulMemBlockSize, CSimulMemBlockSize);
}

// Writes the IEEE bit pattern least significant byte first whatever the host's byte order.
void PutDoubleLE(uint8_t* dst, double v) {
    uint64_t bits = std::bit_cast<uint64_t>(v);
    for (int i = 0; i < 8; ++i) {
        dst[i] = uint8_t(bits);
        bits >>= 8;
    }
}

uint64_t Seed() {
    try {
        std::random_device rd;
        // Two 32-bit draws are combined to fill the 64-bit seed.
        return (uint64_t(rd()) << 32) ^ rd();
    } catch (const std::exception&) {
        // std::random_device may throw when no entropy source is available; the clock then seeds
        // the generator.
        return vq::platform::MonotonicUs();
    }
}

} // namespace

// ---- Process-wide routines.

void SetSimulFDIEnabled(bool on) { GSimulFDIEnabled.store(on, std::memory_order_release); }

bool SimulFDIEnabled() { return GSimulFDIEnabled.load(std::memory_order_acquire); }

void SetSimulatorFHR(const vq::TFHRSettings& settings) {
    // Converted before locking, so the memory lock covers only the copy into offsets 128 to 639.
    const std::array<uint8_t, 512> bytes = settings.ToBytes();
    vq::platform::TLockGuard g(GSimulMemoryLock);
    std::copy(bytes.begin(), bytes.end(), GSimulMemory.begin() + CSimulMemBlockSize);
}

std::array<uint8_t, CSimulMemorySize> SimulMemorySnapshot() {
    vq::platform::TLockGuard g(GSimulMemoryLock);
    return GSimulMemory;
}

// ---- TVQ_SimulThread

TVQ_SimulThread::TVQ_SimulThread(TVQ_SimulDevice& device) : FDevice(device) {
    // This also sets FSleepMs to 1000, which becomes the first wait.
    SetWaitMs(1000);
    FFirstWaitMs = FSleepMs;
}

TVQ_SimulThread::~TVQ_SimulThread() { Stop(); }

void TVQ_SimulThread::Stop() {
    // Terminate comes first so that the loop, once woken by the event, sees it and leaves; WaitFor
    // then joins.
    Terminate();
    FWaitEvent.Set();
    WaitFor();
}

void TVQ_SimulThread::SetWaitMs(int32_t ms) {
    if (ms < 1) ms = 1;
    int32_t waitMs, perData, perStamp;
    {
        vq::platform::TLockGuard g(FPaceLock);
        FWaitMs = ms;
        FTimestampCount = 0;
        FDataCount = 0;
        // Example: 250 ms gives DataPerTimestamp 4 and SleepMs 250; 5000 ms gives TimestampPerData
        // 5 and SleepMs 1000; 1500 ms gives TimestampPerData 1, since the division is an integer
        // one.
        if (ms >= 1000) {
            FTimestampPerData = ms / 1000;
            FSleepMs = 1000;
            FDataPerTimestamp = 0;
        } else {
            FDataPerTimestamp = 1000 / ms;
            FSleepMs = ms;
            FTimestampPerData = 0;
        }
        // The values are copied under the lock so that the log line is built after it is released.
        waitMs = FWaitMs;
        perData = FTimestampPerData;
        perStamp = FDataPerTimestamp;
    }
    // The new pacing holds already; a line that cannot be built is not worth a failure.
    try {
        LogWriteLn(FDevice.LogIndex, "TVQ_SimulThread.SetWaitMs: WaitMs=" + IntStr(waitMs) + ", TimestampPerData=" +
                                         IntStr(perData) + ", DataPerTimestamp=" + IntStr(perStamp));
    } catch (const std::exception&) {}
}

int32_t TVQ_SimulThread::WaitMs() const {
    vq::platform::TLockGuard g(FPaceLock);
    return FWaitMs;
}

int32_t TVQ_SimulThread::SleepMs() const {
    vq::platform::TLockGuard g(FPaceLock);
    return FSleepMs;
}

int32_t TVQ_SimulThread::DataPerTimestamp() const {
    vq::platform::TLockGuard g(FPaceLock);
    return FDataPerTimestamp;
}

int32_t TVQ_SimulThread::TimestampPerData() const {
    vq::platform::TLockGuard g(FPaceLock);
    return FTimestampPerData;
}

void TVQ_SimulThread::Step() {
    bool first = false, timeStamp = false, data = false;
    {
        vq::platform::TLockGuard g(FPaceLock);
        // The very first period writes only a time stamp, with no data.
        if (FFirstTimestamp) {
            FFirstTimestamp = false;
            first = true;
            timeStamp = true;
        } else if (FTimestampPerData > 0) {
            timeStamp = true;
            if (++FTimestampCount >= FTimestampPerData) {
                data = true;
                FTimestampCount = 0;
            }
        } else {
            // With DataPerTimestamp 4 the count goes 1, 2, 3, 4 over four data periods; the fifth
            // finds 4, adds a time stamp and restarts at 1, so one time stamp is written per four
            // data reports.
            if (FDataCount >= FDataPerTimestamp) {
                timeStamp = true;
                FDataCount = 0;
            }
            data = true;
            ++FDataCount;
        }
    }
    // Logged outside FPaceLock, because RunPeriod takes FLock and the lock order puts FLock before
    // the pacing lock.
    if (first) LogWriteLn(FDevice.LogIndex, "TVQ_SimulThread.Execute: first timestamp");
    FDevice.RunPeriod(*this, timeStamp, data);
}

void TVQ_SimulThread::Execute() {
    using vq::platform::MonotonicUs;
    // FFirstWaitMs was fixed in the constructor, so the first period falls one second after
    // Execute starts.
    uint64_t deadline = MonotonicUs() + uint64_t(FFirstWaitMs) * 1000;
    while (!Terminated()) {
        const uint64_t now = MonotonicUs();
        if (now < deadline) {
            (void)FWaitEvent.WaitUntilUs(deadline);
            continue; // terminated or not yet due: look again
        }
        try {
            // An exception is logged and the loop goes on, so one failing period does not end the
            // thread.
            Step();
        } catch (const std::exception& e) {
            LogException(FDevice.LogIndex, "TVQ_SimulThread.Execute", e);
        }
        // SleepMs is read afresh each time, so a new interval from SetWaitMs applies from the next
        // deadline on.
        const uint64_t periodUs = uint64_t(SleepMs()) * 1000;
        deadline += periodUs;
        const uint64_t after = MonotonicUs();
        // A whole period or more behind (a stalled machine): drop the missed periods
        // instead of writing them in a burst.
        if (after >= deadline + periodUs) deadline = after;
    }
}

// ---- TVQ_SimulDevice

TVQ_SimulDevice::TVQ_SimulDevice(int32_t logIndex, int32_t index, TVQ_Event* receiveEvent, bool resetEventWhenEmpty)
    : TVQ_BaseDevice(logIndex, index, receiveEvent, resetEventWhenEmpty), FCommandInterpreter(logIndex),
      FRandom(Seed()) {
    SetDeviceType(VQ_Simul);
    SetDemoData(true);
    Identity().StoreSerialNumber(GSimulSerialCounter.fetch_add(1) + 1, false);
    // BuildReportTemplates requires FLock, even though no other thread can reach the device yet.
    vq::platform::TLockGuard g(FLock);
    BuildReportTemplates(FActiveChannels);
}

TVQ_SimulDevice::~TVQ_SimulDevice() { ClosePort(); }

std::string TVQ_SimulDevice::ToString() { return "TVQ_SimulDevice"; }

bool TVQ_SimulDevice::CheckDeviceClosed() {
    if (PortIsOpened()) return false;
    SetDeviceError(VQ_DeviceNotConnected, "SimulDevice closed");
    LogWriteLn(LogIndex, "TVQ_SimulDevice.CheckDeviceClosed: SimulDevice closed");
    return true;
}

bool TVQ_SimulDevice::OpenPort(std::string& errorText) {
    errorText.clear();
    vq::platform::TLockGuard g(FLock);
    // An open port is left as it is: the accumulators are not reset and the interval is not
    // applied again.
    if (FThread) return true;
    ResetAccumulators();
    LogWriteLn(LogIndex, "TVQ_SimulDevice.OpenPort");
    auto thread = std::make_unique<TVQ_SimulThread>(*this);
    // FLock is held until FThread is set, so a period that comes due early blocks in RunPeriod and
    // then finds its thread registered.
    if (!thread->Start()) {
        errorText = "SimulDevice: thread not started";
        SetDeviceError(VQ_DeviceNotConnected, errorText);
        LogError(LogIndex, "TVQ_SimulDevice.OpenPort: " + errorText);
        return false;
    }
    // A new thread runs at 1000 ms; when the device's interval differs, a mode report is queued
    // for the first data period.
    FSendMode = thread->WaitMs() != FWaitMs;
    thread->SetWaitMs(FWaitMs);
    FThread = std::move(thread);
    SetPortIsOpened(true);
    return true;
}

bool TVQ_SimulDevice::ClosePort() {
    StopThread(true);
    return true;
}

void TVQ_SimulDevice::ReleaseForUnload() {
    StopThread(false);
    TVQ_BaseDevice::ReleaseForUnload();
}

void TVQ_SimulDevice::StopThread(bool logIt) {
    std::unique_ptr<TVQ_SimulThread> thread;
    {
        vq::platform::TLockGuard g(FLock);
        if (logIt && PortIsOpened()) LogWriteLn(LogIndex, "TVQ_SimulDevice.ClosePort");
        // Once FThread is empty, RunPeriod's check makes any later period of this thread return
        // without writing.
        thread = std::move(FThread);
        SetPortIsOpened(false);
    }
    // Outside FLock: the thread may be waiting for it to finish its period, which it
    // then skips (it is no longer the device's thread).
    if (thread) thread->Stop();
}

bool TVQ_SimulDevice::DeviceWrite(std::string_view data) {
    vq::platform::TLockGuard g(FLock);
    if (!FThread) {
        SetDeviceError(VQ_DeviceNotConnected, "SimulDevice closed");
        LogError(LogIndex, "TVQ_SimulDevice.DeviceWrite: no thread");
        return false;
    }
    LogWriteLn(LogIndex, "TVQ_SimulDevice.DeviceWrite " + CommandLogHex(data));
    TVQ_CommandInterpreter& ci = FCommandInterpreter;
    if (!ci.CheckCommand(data)) {
        SetDeviceError(ci.ErrorCode(), ci.ErrorText());
        LogError(LogIndex, "TVQ_SimulDevice.DeviceWrite: " + ci.ErrorText());
        return false;
    }
    // At most one of the following branches applies to a command, tried in this order.
    if (ci.TakeMemWritten()) {
        const uint16_t offset = ci.MemOffset();
        {
            vq::platform::TLockGuard m(GSimulMemoryLock);
            std::copy(ci.MemData().begin(), ci.MemData().end(), GSimulMemory.begin() + offset);
        }
        // Example: offset 0 queues the calibration block; offset 256 sets bit 1, so block 2 is
        // sent. An offset inside a block changes the memory but queues no answer.
        if (offset == 0) FSendCalib = true;
        else if (offset % CSimulMemBlockSize == 0) FFHRWritten |= uint16_t(1u << (offset / CSimulMemBlockSize - 1));
        return true;
    }
    if (ci.TakeUnsupportedSet()) {
        SetDeviceError(VQ_CmdIgnored, "Unsupported command " + CommandLogHex(data));
        return false;
    }
    if (ci.TakeIntervalSet()) {
        // A new interval changes the gate index and the pacing, and queues a mode report.
        FSendMode = true;
        FGateIndex = ci.GateIndex();
        FWaitMs = ci.WaitMs();
        FThread->SetWaitMs(FWaitMs);
        return true;
    }
    if (ci.TakeChannelsSet()) {
        // The templates first: a count is only taken once its data report fits it.
        BuildReportTemplates(ci.ChannelCount());
        FActiveChannels = ci.ChannelCount();
        return true;
    }
    if (ci.TakeModeSet()) {
        // Mode 6 is refused before FMode or FSendMode change.
        if (ci.Mode() == 6) {
            SetDeviceError(VQ_CmdIgnored, "Unsupported command mode raw data");
            return false;
        }
        FSendMode = true;
        FMode = ci.Mode();
        return true;
    }
    // The scrambler is stored without queuing a mode report; the next data report carries it.
    if (ci.TakeScramblerSet()) FScrambler = ci.Scrambler();
    return true;
}

void TVQ_SimulDevice::ConfigChannel(int32_t index, double base, double stdDev) {
    if (index < 1 || index > CSimulChannels) return;
    LogWriteLn(LogIndex, "TVQ_SimulDevice.ConfigChannel " + IntStr(index) + ", base=" + FloatToStr(base) +
                             ", stdDe=" + FloatToStr(stdDev));
    vq::platform::TLockGuard g(FLock);
    TVQ_SimulChannel& ch = FChannels[size_t(index - 1)];
    // Example: Base 10 MHz at 1000 ms adds 10000000 / 1000 * 1000 = 1e7 per report, so after 3
    // reports a new noise alone sets the phase to 3e7.
    if (base != ch.Base) {
        ch.PhaseAccum = 0;
        ch.ReportCount = 0;
    } else if (stdDev != ch.StdDev) {
        ch.PhaseAccum = double(ch.ReportCount) * (ch.Base / 1000.0 * FWaitMs);
    }
    ch.Base = base;
    ch.StdDev = stdDev;
}

TVQ_SimulChannel TVQ_SimulDevice::Channel(int32_t index) const {
    // An index out of range returns the default record without taking the lock.
    if (index < 1 || index > CSimulChannels) return TVQ_SimulChannel{};
    vq::platform::TLockGuard g(FLock);
    return FChannels[size_t(index - 1)];
}

int32_t TVQ_SimulDevice::ActiveChannels() const {
    vq::platform::TLockGuard g(FLock);
    return FActiveChannels;
}

uint8_t TVQ_SimulDevice::Mode() const {
    vq::platform::TLockGuard g(FLock);
    return FMode;
}

uint8_t TVQ_SimulDevice::GateIndex() const {
    vq::platform::TLockGuard g(FLock);
    return FGateIndex;
}

int32_t TVQ_SimulDevice::WaitMs() const {
    vq::platform::TLockGuard g(FLock);
    return FWaitMs;
}

uint8_t TVQ_SimulDevice::Scrambler() const {
    vq::platform::TLockGuard g(FLock);
    return FScrambler;
}

// ---- Generation (under FLock)

void TVQ_SimulDevice::BuildReportTemplates(int32_t channels) {
    // All built aside first, then swapped in: a failure leaves every template as it was.
    std::vector<uint8_t> data(CHeaderSize + 8 * size_t(std::clamp(channels, 1, CSimulChannels)), 0);
    // Bytes 4 to 6 are filled by each GenerateData; 4 channels give 7 + 32 = 39 bytes.
    std::fill_n(data.begin(), 4, uint8_t(0xFB));
    std::vector<uint8_t> fdi = MessageTemplate(0x7100, 9);
    // The 9-byte payload is a space followed by the 8 hex digits that GenerateFDI writes from byte
    // 8.
    fdi[CHeaderSize] = ' ';
    std::vector<uint8_t> version = TextTemplate(0x7001, CVersionText);
    std::vector<uint8_t> resync = TextTemplate(0x7F51, CResyncText);
    std::vector<uint8_t> mode = MessageTemplate(0x7020, 2);
    std::vector<uint8_t> calib = MessageTemplate(0x7901, CSimulMemBlockSize);
    std::vector<uint8_t> fhr = MessageTemplate(0x7902, CSimulMemBlockSize);
    // Its 4 payload bytes, 7 to 10, hold the time-stamp counter, high byte first.
    std::vector<uint8_t> stamp = MessageTemplate(0x7015, 4);
    FDataReport.swap(data);
    FFDIReport.swap(fdi);
    FVersionReport.swap(version);
    FResyncReport.swap(resync);
    FModeReport.swap(mode);
    FCalibReport.swap(calib);
    FFHRReport.swap(fhr);
    FTimeStampReport.swap(stamp);
}

void TVQ_SimulDevice::ResetAccumulators() {
    for (TVQ_SimulChannel& ch : FChannels) {
        ch.PhaseAccum = 0;
        ch.ReportCount = 0;
    }
}

double TVQ_SimulDevice::ChannelNoise(int32_t k) {
    // Drawn as N(0, 1) and scaled, so that a noise of 0, a negative or a non-finite one
    // stays defined (the distribution itself needs a positive deviation).
    return FChannels[size_t(k - 1)].StdDev * FNormal(FRandom);
}

void TVQ_SimulDevice::WriteReport(const std::vector<uint8_t>& report, std::string_view logText) {
    // The hex dump is built only when low-level logging is on.
    if (LowLevelLog())
        LogWriteLn(LogIndex, std::string(logText) + StrToHex(std::string_view(
                                                        reinterpret_cast<const char*>(report.data()), report.size())));
    // A full ring refuses the report whole; the simulator goes on regardless.
    (void)ReceiveBuffer().Write(report.data(), report.size());
}

void TVQ_SimulDevice::RunPeriod(const TVQ_SimulThread& caller, bool timeStamp, bool data) {
    // FLock is held for the whole period, so a command cannot change the settings between the time
    // stamp and the data.
    vq::platform::TLockGuard g(FLock);
    if (FThread.get() != &caller) return; // closed meanwhile
    if (timeStamp) GenerateTimeStamp();
    if (data) GenerateData();
}

void TVQ_SimulDevice::GenerateTimeStamp() {
    // The increment comes first, so the first time stamp carries 1.
    ++FTimeStampCounter;
    const uint32_t n = uint32_t(FTimeStampCounter);
    FTimeStampReport[7] = uint8_t(n >> 24);
    FTimeStampReport[8] = uint8_t(n >> 16);
    FTimeStampReport[9] = uint8_t(n >> 8);
    FTimeStampReport[10] = uint8_t(n);
    WriteReport(FTimeStampReport, "TVQ_SimulDevice.GenerateTimeStamp ");
}

void TVQ_SimulDevice::GenerateFDI() {
    ++FFDICounter;
    // Bit 0 flips on every call, bit 2 on every second and bit 5 on every fifth; from 0xFFFFFFFF,
    // call 1 gives FFFFFFFE and call 2 gives FFFFFFFB.
    FFDIWord ^= 1u << 0;
    if (FFDICounter % 2 == 0) FFDIWord ^= 1u << 2;
    if (FFDICounter % 5 == 0) FFDIWord ^= 1u << 5;
    const std::string hex = IntToHex(FFDIWord, 8);
    std::copy_n(hex.begin(), 8, FFDIReport.begin() + 8);
    WriteReport(FFDIReport, "TVQ_SimulDevice.GenerateFDI ");
}

void TVQ_SimulDevice::GenerateData() {
    constexpr std::string_view logText = "TVQ_SimulDevice.GenerateData ";
    TVQ_CommandInterpreter& ci = FCommandInterpreter;
    // Example: gate 9 in mode 0 gives 0x09, in mode 2 gives 0x29; scrambler 1 gives 0x10.
    const uint8_t header = uint8_t(FGateIndex + 16 * FMode);
    const uint8_t scrambler = uint8_t(16 * FScrambler);

    if (SimulFDIEnabled()) GenerateFDI();
    if (ci.TakeVersionRequested()) WriteReport(FVersionReport, logText);
    if (ci.TakeResyncRequested()) WriteReport(FResyncReport, logText);
    const bool calibRequested = ci.TakeCalibRequested();
    // Sent when asked for or when a command wrote offset 0.
    if (calibRequested || FSendCalib) {
        CopyMemoryBlock(0, FCalibReport.data() + CHeaderSize);
        WriteReport(FCalibReport, logText);
        FSendCalib = false;
    }
    const bool fhrRequested = ci.TakeFHRRequested();
    if (fhrRequested || FFHRWritten != 0) {
        int block;
        if (FFHRWritten != 0) {
            // A written block goes first; a read request of the same period is dropped.
            const int bit = std::countr_zero(unsigned(FFHRWritten));
            FFHRWritten = uint16_t(FFHRWritten & ~(1u << bit));
            block = bit + 1;
        } else {
            const uint8_t asked = ci.FHRBlock();
            // A request for block 2, 3 or 4 is honoured; any other value sends block 1.
            block = asked >= 2 && asked <= 4 ? asked : 1;
        }
        CopyMemoryBlock(block, FFHRReport.data() + CHeaderSize);
        WriteReport(FFHRReport, logText);
    }
    if (FSendMode) {
        FModeReport[7] = header;
        FModeReport[8] = scrambler;
        WriteReport(FModeReport, logText);
        FSendMode = false;
        // The accumulators are reset after the mode report, so the phase restarts under the new
        // settings.
        ResetAccumulators();
    }

    FDataReport[4] = header;
    FDataReport[5] = scrambler;
    // FActiveChannels is at most the template's channel count, since DeviceWrite builds the
    // templates before it stores a new count.
    FDataReport[6] = uint8_t(FActiveChannels);
    for (int32_t k = 1; k <= FActiveChannels; ++k) {
        TVQ_SimulChannel& ch = FChannels[size_t(k - 1)];
        double v;
        switch (FMode) {
            case 0:
            case 1:
                // Modes 0 and 1 accumulate phase: Base 1e7 at 100 ms adds about 1e6 per report.
                // Modes 2 and 3 send (Base + noise) / 1000, for example 10000. Other modes send 0
                // for channel 1 and pure noise for the rest.
                ch.PhaseAccum += (ch.Base + ChannelNoise(k)) / 1000.0 * FWaitMs;
                v = ch.PhaseAccum;
                ++ch.ReportCount;
                break;
            case 2:
            case 3: v = (ch.Base + ChannelNoise(k)) / 1000.0; break;
            default: v = k == 1 ? 0.0 : ChannelNoise(k); break;
        }
        // Value k starts at byte 7 + 8 * (k - 1).
        PutDoubleLE(FDataReport.data() + CHeaderSize + 8 * size_t(k - 1), v);
    }
    WriteReport(FDataReport, logText);
}

} // namespace vq
