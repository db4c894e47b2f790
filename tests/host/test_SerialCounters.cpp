// Serial counters as a host reaches them: the test flavour of the library enumerates a
// folder of by-path links to pseudo-terminals (VQ_TEST_SERIAL_ROOT), the host picks a
// port from Multi_EnumerateDevices and opens it by that name, and a counter played on
// the master end answers. Each report carries its sequence number, so a lost or doubled
// report shows in the lines.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ArchiveRoundTrip.h"
#include "EspCounterModel.h"
#include "EspStreamCases.h"
#include "FrameEncoder.h"
#include "HardFeatureCases.h"
#include "HostLib.h"
#include "Pty.h"

using vqtest::HostLib;
using vqtest::Pty;
using vqtest::TempDir;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

std::string Seq(size_t k) { return "n=" + std::to_string(k); }
// The Coldfire messages end in the four bytes that a serial frame sends escaped.
const std::string kEscaped("\xBC\xBD\xBE\xBF", 4);
std::string SeqLine(size_t k) { return "7EFF: " + Seq(k) + kEscaped; }

std::vector<std::string> SeqLines(size_t from, size_t to) {
    std::vector<std::string> lines;
    for (size_t k = from; k < to; ++k) lines.push_back(SeqLine(k));
    return lines;
}
// The lines of the same messages from an ESP counter: the ID, then the text.
std::vector<std::string> EspLines(size_t from, size_t to) {
    std::vector<std::string> lines;
    for (size_t k = from; k < to; ++k) lines.push_back("7EFF" + Seq(k));
    return lines;
}

// A test root with a port the way udev lays it out: a by-path link to "../../ttyUSBn",
// and ttyUSBn a link to the pseudo-terminal that plays the counter. A new pair goes
// behind the same names when the counter is plugged in again.
class SerialRoot {
public:
    SerialRoot() {
        fs::create_directories(FDir.Path() / "dev/serial/by-path");
        ::setenv("VQ_TEST_SERIAL_ROOT", FDir.Str().c_str(), 1);
    }
    ~SerialRoot() { ::unsetenv("VQ_TEST_SERIAL_ROOT"); }
    // Adds ttyUSB<n> for slave; the port's name as the enumeration shows it.
    std::string Add(int n, const std::string& slave) {
        const std::string tty = "ttyUSB" + std::to_string(n);
        Point(n, slave);
        if (fs::is_symlink(FDir.Path() / "dev" / tty) &&
            fs::exists(FDir.Path() / "dev/serial/by-path" /
                           ("pci-0000:00:14.0-usb-0:" + std::to_string(n) + ":1.0-port0"),
                       FIgnored))
            return (FDir.Path() / "dev" / tty).string();
        fs::create_symlink("../../" + tty, FDir.Path() / "dev/serial/by-path" /
                                               ("pci-0000:00:14.0-usb-0:" + std::to_string(n) + ":1.0-port0"));
        return (FDir.Path() / "dev" / tty).string();
    }
    void Point(int n, const std::string& slave) {
        const fs::path tty = FDir.Path() / "dev" / ("ttyUSB" + std::to_string(n));
        fs::remove(tty);
        fs::create_symlink(slave, tty);
    }
    const TempDir& Dir() const { return FDir; }

private:
    TempDir FDir;
    std::error_code FIgnored;
};

// A counter on a pseudo-terminal master, run by a thread of the test. The line can be
// unplugged (the master closed) and plugged in again (a new pair). The counter holds the
// slave end open in raw mode itself, so what it sends before the library has opened the
// port waits there unchanged, as on a real line.
class Counter {
public:
    virtual ~Counter() {
        Stop();
        Unplug();
        if (FHeld >= 0) ::close(FHeld);
    }
    void Start() {
        FThread = std::thread([this] { Run(); });
    }
    void Stop() {
        FStop.store(true);
        if (FThread.joinable()) FThread.join();
    }
    // The master closes; the slave end stays held until the next Plug, so that the old
    // number is not given to another test's pseudo-terminal while the library may still
    // open the old name.
    void Unplug() {
        std::lock_guard<std::mutex> g(FLock);
        FPty.reset();
    }
    void Plug(std::unique_ptr<Pty> pty) {
        std::lock_guard<std::mutex> g(FLock);
        if (FHeld >= 0) ::close(FHeld);
        FHeld = ::open(pty->Slave().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        termios tio{};
        if (FHeld >= 0 && ::tcgetattr(FHeld, &tio) == 0) {
            ::cfmakeraw(&tio);
            ::tcsetattr(FHeld, TCSANOW, &tio);
        }
        FPty = std::move(pty);
        Plugged();
    }

protected:
    virtual void Step(Pty& pty) = 0; // one pass, under FLock
    virtual void Plugged() {}
    // The length-prefixed commands the host has written so far and that are whole; a
    // started one waits in pending.
    static std::vector<std::string> TakeCommands(Pty& pty, std::string& pending) {
        while (pty.Readable(0)) {
            const std::string b = pty.Receive(1, 10);
            if (b.empty()) break;
            pending += b;
        }
        std::vector<std::string> commands;
        while (!pending.empty() && pending.size() >= size_t(1 + uint8_t(pending[0]))) {
            commands.push_back(pending.substr(1, uint8_t(pending[0])));
            pending.erase(0, 1 + commands.back().size());
        }
        return commands;
    }

    std::mutex FLock;
    std::unique_ptr<Pty> FPty; // under FLock
    int FHeld = -1; // the slave end, under FLock

private:
    void Run() {
        while (!FStop.load()) {
            {
                std::lock_guard<std::mutex> g(FLock);
                if (FPty) Step(*FPty);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    std::atomic<bool> FStop{false};
    std::thread FThread;
};

// A Coldfire counter: it starts with the refusal that ends the open command, sends its
// next frame when the reader acknowledges (0xBF, 0xBD), the same frame again when it
// refuses (0xBE), and echoes every other byte (a command). A frame may go out broken
// the first time. It holds back the frame at HoldAt until plugged in again, and then
// sends it at once.
class ColdfireCounter : public Counter {
public:
    ColdfireCounter(size_t count, size_t holdAt = SIZE_MAX, size_t brokenAt = SIZE_MAX)
        : FCount(count), FHoldAt(holdAt), FBrokenAt(brokenAt) {}
    // A counter that sends frames[k] as its frame k (never held back or broken).
    explicit ColdfireCounter(std::vector<std::string> frames)
        : FCount(frames.size()), FHoldAt(SIZE_MAX), FBrokenAt(SIZE_MAX), FFrames(std::move(frames)) {}
    ~ColdfireCounter() override { Stop(); }
    static std::string Frame(size_t k) {
        return vqtest::EncodeSerialReportFrame({.Id = 0x7EFF, .Payload = Seq(k) + kEscaped, .End = 0xBF});
    }
    bool Holding() {
        std::lock_guard<std::mutex> g(FLock);
        return FNext == FHoldAt && !FSent;
    }
    // Sends the frame held back at HoldAt.
    void Release() {
        std::lock_guard<std::mutex> g(FLock);
        FHoldAt = SIZE_MAX;
        if (FPty && FStarted && !FSent) Send(*FPty);
    }
    std::string Received() {
        std::lock_guard<std::mutex> g(FLock);
        return FReceived;
    }

protected:
    void Plugged() override {
        if (!FStarted) return;
        FHoldAt = SIZE_MAX;
        Send(*FPty);
    }
    void Step(Pty& pty) override {
        const std::string b = pty.Receive(1, 20);
        if (b.empty()) return;
        const uint8_t c = uint8_t(b[0]);
        if (c == 0xBE && !FStarted) { // the open command
            FStarted = true;
            Send(pty);
            return;
        }
        if (!FStarted) return;
        FReceived += b;
        if (c == 0xBE) {
            Send(pty);
        } else if (c == 0xBF || c == 0xBD) {
            if (FSent) ++FNext;
            FSent = false;
            if (FNext != FHoldAt) Send(pty);
        } else {
            pty.Send(b);
        }
    }

private:
    void Send(Pty& pty) {
        if (FNext >= FCount) return;
        std::string f = FFrames.empty() ? Frame(FNext) : FFrames[FNext];
        if (FNext == FBrokenAt) {
            f = vqtest::EncodeSerialReportFrame(
                {.Id = 0x7EFF, .Payload = Seq(FNext) + kEscaped, .CheckSum = 0x55, .End = 0xBF});
            FBrokenAt = SIZE_MAX;
        }
        pty.Send(f);
        FSent = true;
    }
    const size_t FCount;
    size_t FHoldAt;
    size_t FBrokenAt;
    const std::vector<std::string> FFrames;
    size_t FNext = 0;
    bool FSent = false;
    bool FStarted = false;
    std::string FReceived;
};

// An ESP counter: it streams transmit-report frames without end, each a message carrying
// its sequence number at its buffer position (one value each, so frame k sits at
// 0x100 + 6 k), with garbage before the first and in the middle; it answers the resume
// command by going back to the frame at that address. Told to hold, it stops before its
// next frame; unplugged there, it comes back two frames further on, as if it had gone on
// measuring, and waits there for the resume command.
class EspCounter : public Counter {
public:
    ~EspCounter() override { Stop(); }
    static uint32_t Ptr(size_t k) { return uint32_t(0x100 + 6 * k) & 0x1FFFF; }
    // The frame that is held back.
    size_t HoldNow() {
        std::lock_guard<std::mutex> g(FLock);
        FHoldAt = FNext;
        return FHoldAt;
    }
    std::string Commands() {
        std::lock_guard<std::mutex> g(FLock);
        return FCommands;
    }

protected:
    void Plugged() override {
        if (FHoldAt == SIZE_MAX) return;
        FNext = FHoldAt + 2;
        FHoldAt = SIZE_MAX;
        FWaitResume = true;
    }
    void Step(Pty& pty) override {
        while (pty.Readable(0)) {
            const std::string b = pty.Receive(1, 10);
            if (b.empty()) break;
            FCommands += b;
            FPending += b;
        }
        // Length-prefixed commands; the resume command is 0x04 0x73 and the address.
        while (!FPending.empty() && FPending.size() >= size_t(1 + uint8_t(FPending[0]))) {
            const std::string cmd = FPending.substr(1, uint8_t(FPending[0]));
            FPending.erase(0, 1 + cmd.size());
            if (cmd.size() == 6 && cmd[0] == '\x04' && cmd[1] == '\x73') {
                uint32_t addr = 0;
                for (int i = 2; i < 6; ++i) addr = addr << 8 | uint8_t(cmd[size_t(i)]);
                FNext = (addr - 0x100) / 6;
                FWaitResume = FResumeSent = false;
            }
        }
        if (FNext == FHoldAt || FResumeSent) return;
        if (Clock::now() - FLastSend < std::chrono::milliseconds(10)) return;
        const std::string payload = vqtest::PrefixedText(Seq(FNext));
        std::string out =
            vqtest::EncodeTransmitFrame({.Type = 'p', .Info = 0x7EFF, .BufferPtr = Ptr(FNext), .Payload = payload});
        if (FNext == 0) out = std::string("\x11\x22", 2) + out;
        if (FNext == 50) out = std::string("garbage") + out;
        pty.Send(out);
        FResumeSent = FWaitResume; // one frame, then the resume command is awaited
        if (!FWaitResume) ++FNext;
        FLastSend = Clock::now();
    }

private:
    size_t FHoldAt = SIZE_MAX;
    size_t FNext = 0;
    bool FWaitResume = false;
    bool FResumeSent = false;
    Clock::time_point FLastSend;
    std::string FPending;
    std::string FCommands;
};

// An ESP counter that sends one stream once it is plugged in (its version, then its
// data), and takes whatever the host writes.
class EspStreamCounter : public Counter {
public:
    explicit EspStreamCounter(std::string stream) : FStream(std::move(stream)) {}
    ~EspStreamCounter() override { Stop(); }

protected:
    void Step(Pty& pty) override {
        TakeCommands(pty, FPending);
        if (FSent) return;
        pty.Send(FStream);
        FSent = true;
    }

private:
    const std::string FStream;
    std::string FPending;
    bool FSent = false;
};

// An ESP counter with a ring of numbered message frames (frame k at Ptr(k); one value, or
// two when told, so that every frame is a multiple of 16 bytes), played from a script of
// what goes on the line: junk before a frame, a start inside a frame, the answer to the
// hardware-feature request in its ring, an unplug inside a frame or right behind the
// answer, and a counter that comes back restarted (its ring begun again elsewhere and
// the resume address unknown to it), streaming on, or after a short burst sending only
// debug frames or nothing until told to stream again. It answers the resume command by
// going back to the frame at that address, unless it restarted.
enum class Restarted {
    Streams, // data frames without end
    ThenDebug, // a burst of data frames, then only debug frames
    ThenSilent, // a burst of data frames, then nothing
};

struct RingCase {
    const char* Name;
    size_t Junk = 0; // bytes of junk before every fourth frame
    size_t StartInside = 0; // the line starts this many bytes into frame 0
    bool TwoValues = false;
    bool Debug = false; // a debug frame ('~') behind every third frame
    size_t UnplugAt = SIZE_MAX; // unplugged inside this frame
    size_t CutShort = 4; // the bytes of that frame that never go out
    size_t JunkWhenBack = 0; // bytes of line noise the line brings first when it is back
    bool UnplugBehindAnswer = false; // unplugged right behind the hardware-feature answer
    bool Restarts = false; // back after the unplug with its ring begun again
    vqtest::EspStreamCase Cut = {}; // a row of the shared cut cases, for every fourth frame
    Restarted Then = Restarted::Streams;
};

// A restarted counter's frames at its own pace: the frames it sends in the resume command's
// time (1000 ms) are the most a failed resume may cost.
constexpr int kRestartedPaceMs = 20;
constexpr size_t kRestartedBurst = 5;

class RingCounter : public Counter {
public:
    explicit RingCounter(const RingCase& c) : FCase(c) {}
    ~RingCounter() override { Stop(); }
    // Where frame k sits: every frame takes 2 * (values + 2) words; the answer one more.
    uint32_t Ptr(size_t k) const {
        const uint32_t size = FCase.TwoValues ? 8 : 6;
        uint32_t p = FBase + size * uint32_t(k);
        if (FAnswerAt != SIZE_MAX && k > FAnswerAt) p += 6;
        return p & 0x1FFFF;
    }
    std::string Frame(size_t k) const {
        std::string payload = vqtest::PrefixedText(Seq(k));
        if (FCase.TwoValues) payload.resize(16, '\0');
        return vqtest::EspCaseFrame(
            FCase.Cut,
            vqtest::EncodeTransmitFrame({.Type = 'p', .Info = 0x7EFF, .BufferPtr = Ptr(k), .Payload = payload}));
    }
    std::string Answer() const {
        return vqtest::EncodeTransmitFrame({.Type = 'x',
                                            .Info = uint16_t((5 << 8) | 'i'),
                                            .BufferPtr = Ptr(FAnswerAt + 1) - 6,
                                            .Payload = std::string("\x04\x78\x56\x34\x12", 5)});
    }
    // True once the counter has stopped sending as the case says (the test then pulls the
    // line out with Replug); the frames before Cut() were sent whole.
    bool Unplugged() {
        std::lock_guard<std::mutex> g(FLock);
        return FGone;
    }
    size_t Cut() {
        std::lock_guard<std::mutex> g(FLock);
        return FCut;
    }
    size_t ResumeCommands() {
        std::lock_guard<std::mutex> g(FLock);
        return FResumes;
    }
    // The frame a restarted counter was about to send when the first resume command came.
    size_t FirstResumeAt() {
        std::lock_guard<std::mutex> g(FLock);
        return FResumeAt;
    }
    // A restarted counter that went quiet (debug frames only, or nothing) streams again.
    void StreamAgain() {
        std::lock_guard<std::mutex> g(FLock);
        FQuiet = false;
    }

protected:
    void Plugged() override {
        if (!FGone) return;
        FGone = false;
        FNext = FCut + 3; // it went on measuring while unplugged
        if (FCase.Restarts) {
            // A ring begun again, below where it was: nothing is where the host asks.
            FBase = 0x11 - 6 * uint32_t(FNext); // odd: never the even address asked for
            FAnswerAt = SIZE_MAX;
            FPaceMs = kRestartedPaceMs;
            FBurstLeft = FCase.Then == Restarted::Streams ? SIZE_MAX : kRestartedBurst;
        } else {
            FWaitResume = true; // one frame, then it waits for the resume command
        }
        FJunkDue = FCase.JunkWhenBack != 0;
    }
    void Step(Pty& pty) override {
        while (pty.Readable(0)) {
            const std::string b = pty.Receive(1, 10);
            if (b.empty()) break;
            FPending += b;
        }
        while (!FPending.empty() && FPending.size() >= size_t(1 + uint8_t(FPending[0]))) {
            const std::string cmd = FPending.substr(1, uint8_t(FPending[0]));
            FPending.erase(0, 1 + cmd.size());
            if (cmd == std::string("\x85\x45\x69\x05", 4) && FAnswerAt == SIZE_MAX && !FCase.Restarts) {
                FAnswerAt = FNext == 0 ? 0 : FNext - 1; // the answer goes in behind the last frame sent
                FAnswerDue = true;
            }
            if (cmd.size() == 6 && cmd[0] == '\x04' && cmd[1] == '\x73') {
                if (FResumes++ == 0) FResumeAt = FNext;
                if (FCase.Restarts) continue; // it never knew that address
                FWaitResume = FResumeAwaited = false;
                uint32_t addr = 0;
                for (int i = 2; i < 6; ++i) addr = addr << 8 | uint8_t(cmd[size_t(i)]);
                for (size_t k = 0; k < FNext + 8; ++k) {
                    if (Ptr(k) == addr) FNext = k;
                    if (FAnswerAt != SIZE_MAX && k == FAnswerAt + 1 && Ptr(k) - 6 == addr) {
                        FNext = k;
                        FAnswerDue = true;
                    }
                }
            }
        }
        if (FGone || FResumeAwaited || Clock::now() - FLastSend < std::chrono::milliseconds(FPaceMs)) return;
        FLastSend = Clock::now();
        if (FBurstLeft == 0 && FQuiet) {
            if (FCase.Then == Restarted::ThenDebug)
                pty.Send(vqtest::EncodeTransmitFrame({.Type = '~', .BufferPtr = 0, .Payload = std::string(8, 'd')}));
            return;
        }
        std::string out;
        if (FAnswerDue) {
            FAnswerDue = false;
            pty.Send(Answer());
            if (FCase.UnplugBehindAnswer && !FUnplugDone) GoOff(FNext);
            return;
        }
        if (FJunkDue) {
            FJunkDue = false;
            out += std::string(FCase.JunkWhenBack, '\x55');
        }
        if (FCase.Junk && FNext % 4 == 2) out += std::string(FCase.Junk, '\x55');
        if (FNext % 4 == 2) out += vqtest::EspBytesBefore(FCase.Cut);
        uint32_t at = Ptr(FNext);
        std::string f =
            vqtest::EspCaseFrames(FCase.Cut, FNext, at, FNext % 4 == 2, [&](uint32_t) { return Frame(FNext); });
        if (FNext == 0 && FCase.StartInside) f.erase(0, FCase.StartInside);
        if (FNext == FCase.UnplugAt && !FUnplugDone) {
            // The host's hardware-feature request comes at the opening; on a busy machine it
            // may come after the frames before the cut. The counter waits for it, so that its
            // answer goes out before the cut, as the case means, and not at the address the
            // host will ask to resume from.
            if (FAnswerAt == SIZE_MAX && !FCase.Restarts) return;
            pty.Send(out + f.substr(0, f.size() - FCase.CutShort)); // its header and part of its values
            // The test pulls it out once the host has read every frame before this one:
            // the line ends inside the frame, whose bytes the host's read has taken while
            // it waits for the rest. Pulled out on a timer instead, frames still unread
            // on a busy machine would go with the line.
            GoOff(FNext);
            return;
        }
        out += f;
        if (FCase.Debug && FNext % 3 == 1)
            out += vqtest::EncodeTransmitFrame({.Type = '~', .BufferPtr = 0, .Payload = std::string(8, 'd')});
        pty.Send(out);
        ++FNext;
        if (FBurstLeft != SIZE_MAX && FBurstLeft > 0) --FBurstLeft;
        FResumeAwaited = FWaitResume;
    }

private:
    void GoOff(size_t cut) {
        FUnplugDone = FGone = true;
        FCut = cut;
    }
    const RingCase FCase;
    uint32_t FBase = 0x100;
    size_t FNext = 0;
    size_t FAnswerAt = SIZE_MAX;
    bool FAnswerDue = false;
    bool FGone = false;
    bool FUnplugDone = false;
    size_t FCut = 0;
    size_t FResumes = 0;
    size_t FResumeAt = SIZE_MAX;
    size_t FBurstLeft = SIZE_MAX; // data frames before a restarted counter goes quiet
    bool FQuiet = true; // a quiet restarted counter has not been told to stream again
    bool FWaitResume = false;
    bool FResumeAwaited = false;
    bool FJunkDue = false;
    int FPaceMs = 5;
    Clock::time_point FLastSend;
    std::string FPending;
};

// The counter model of tests/support on a line: it takes the length-prefixed commands and
// sends what the model sends, at its own pace.
class ModelCounter : public Counter {
public:
    ModelCounter(const vqtest::EspSchedule& s, size_t holdAt) : FModel(s, holdAt) {}
    ~ModelCounter() override { Stop(); }
    template <class F> auto With(F f) {
        std::lock_guard<std::mutex> g(FLock);
        return f(FModel);
    }

protected:
    void Plugged() override {
        if (FPlugs++ > 0) FModel.Plug(vqtest::EspCounterModel::Clock::now());
    }
    void Step(Pty& pty) override {
        const auto now = vqtest::EspCounterModel::Clock::now();
        for (const std::string& c : TakeCommands(pty, FPending)) FModel.Command(c, now);
        const std::string out = FModel.Poll(now);
        if (!out.empty()) pty.Send(out);
    }

private:
    vqtest::EspCounterModel FModel;
    size_t FPlugs = 0;
    std::string FPending;
};

struct Report {
    int32_t Result;
    std::string Line;
};

class SerialCounters : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(lib.Loaded()) << lib.Error();
        ASSERT_EQ(lib.CreateMultiSource(), 1);
        ASSERT_EQ(lib.CreateMultiSource(), 2);
        ASSERT_EQ(lib.Multi_SetOutputPath(1, out.Str().c_str()), nullptr);
        ASSERT_EQ(lib.Multi_Debug(1, 1, "ser"), nullptr);
    }
    std::string Log() const { return vqtest::ReadFile(out.Path() / "VQ_DLL_LOG_ser.txt"); }
    bool Logged(const std::string& text) const { return Log().find(text) != std::string::npos; }
    // Reads on (the reads notice the lost port and open it again) until text is logged,
    // behind the log's first from bytes.
    bool ReadUntilLogged(const std::string& text, size_t from = 0) {
        return vqtest::WaitUntil([&] {
            Next();
            return Log().find(text, from) != std::string::npos;
        });
    }
    // Lists a port, plays the counter on it and opens connection 1 by the listed name.
    void Connect(Counter& counter) {
        auto pty = std::make_unique<Pty>();
        ASSERT_TRUE(pty->Ok());
        const std::string name = root.Add(0, pty->Slave());
        ASSERT_NE(Enumerate(1).find(name), std::string::npos);
        counter.Plug(std::move(pty));
        counter.Start();
        ASSERT_EQ(vqtest::OpenConnection(lib, 1, name, true), 1) << Log();
    }
    // Unplugs the counter, reads on until the port is let go, and plugs the counter in
    // again behind the same names.
    void Replug(Counter& counter) {
        const size_t mark = Log().size();
        counter.Unplug();
        ASSERT_TRUE(ReadUntilLogged("TVQ_SerialDevice.SerialReadAnsi close handle", mark));
        auto again = std::make_unique<Pty>();
        ASSERT_TRUE(again->Ok());
        root.Point(0, again->Slave());
        counter.Plug(std::move(again));
    }
    void TearDown() override {
        lib.Multi_CloseConnection(1);
        lib.Multi_CloseConnection(2);
    }

    std::string Enumerate(uint8_t flags, int32_t* bits = nullptr) {
        char list[1024];
        std::memset(list, '#', sizeof list);
        const int32_t r = lib.Multi_EnumerateDevices(list, flags);
        if (bits) *bits = r;
        return std::string(list, strnlen(list, sizeof list));
    }
    std::string ErrorText() {
        const char* t = lib.Multi_GetEnumerateDevicesErrorMsg();
        return t ? t : "(nil)";
    }

    Report Next(int32_t id = 1) {
        char line[1024];
        const int32_t r = lib.Multi_GetReport(id, line);
        return {r, std::string(line, strnlen(line, sizeof line))};
    }
    // The report lines until want lines came or the deadline passed; empty lines and
    // results without a line are left out.
    std::vector<std::string> Lines(size_t want, int timeoutMs = 20000, int32_t id = 1) {
        std::vector<std::string> lines;
        const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
        while (lines.size() < want && Clock::now() < end) {
            const Report r = Next(id);
            if (!r.Line.empty() && r.Line.rfind("7EFF", 0) == 0) lines.push_back(r.Line);
        }
        return lines;
    }

    // Plays one stream case on connection 1 and checks what the host reads (see
    // EspStreamCases).
    void RunRingCase(const RingCase& c, RingCounter& counter) {
        const std::string lostText = "Data lost! Data transfer restarted";
        const std::string interruptedText = "Data transfer interrupted. Please check connection cable";
        ASSERT_NO_FATAL_FAILURE(Connect(counter));
        const size_t first = c.StartInside ? 1 : 0;
        const bool unplugs = c.UnplugAt != SIZE_MAX || c.UnplugBehindAnswer;
        std::vector<std::string> lines;
        std::vector<Report> others;
        auto readUntil = [&](auto done, int ms = 20000) {
            return vqtest::WaitUntil(
                [&] {
                    const Report r = Next();
                    if (vqtest::IsEspCaseLine(r.Line)) lines.push_back(r.Line);
                    else if (r.Result != 1 && !r.Line.empty()) others.push_back(r);
                    return done();
                },
                ms);
        };
        if (!unplugs) {
            ASSERT_TRUE(readUntil([&] { return lines.size() >= 30; })) << Log();
            // Every fourth frame from frame 2 on is lost when the case cuts it.
            std::vector<std::string> expected;
            for (size_t k = first; expected.size() < lines.size(); ++k)
                for (const std::string& l : vqtest::EspCaseLines(c.Cut, k, k % 4 == 2)) expected.push_back(l);
            expected.resize(lines.size());
            EXPECT_EQ(lines, expected);
        } else {
            ASSERT_TRUE(vqtest::WaitUntil([&] { return counter.Unplugged(); }));
            const size_t cut = counter.Cut();
            ASSERT_TRUE(readUntil([&] { return lines.size() >= cut; })) << testing::PrintToString(lines);
            ASSERT_NO_FATAL_FAILURE(Replug(counter));
            const size_t before = others.size();
            auto told = [&](const std::string& text, size_t from) {
                return std::any_of(others.begin() + long(from), others.end(),
                                   [&](const Report& r) { return r.Line == text; });
            };
            // Told while the counter is quiet. (A reading thread kept from running for the
            // resume command's time may see it end on a frame of the burst, which then
            // arrives: the checks below allow for that.)
            if (c.Restarts && c.Then != Restarted::Streams) {
                ASSERT_TRUE(readUntil([&] { return told(lostText, before); })) << Log();
            }
            if (c.Then == Restarted::ThenSilent) {
                // The silence goes on: the host is told of it as well, after the loss.
                const size_t after = others.size();
                ASSERT_TRUE(readUntil([&] { return told(interruptedText, after); })) << Log();
            } else {
                counter.StreamAgain();
                ASSERT_TRUE(readUntil([&] { return lines.size() >= cut + 10; })) << Log();
            }
            if (!c.Restarts) {
                EXPECT_EQ(lines, EspLines(0, lines.size()));
                EXPECT_EQ(counter.ResumeCommands(), 1u);
                EXPECT_TRUE(Logged("resumption address reached"));
            } else {
                // What came before the unplug, then a gap, then the stream from where the
                // counter is, without a hole.
                ASSERT_GE(lines.size(), cut);
                EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + long(cut)), EspLines(0, cut));
                if (lines.size() > cut) { // not silent
                    const std::string next = lines[cut].substr(6);
                    const size_t from = std::stoul(next);
                    EXPECT_GT(from, cut);
                    EXPECT_EQ(std::vector<std::string>(lines.begin() + long(cut), lines.end()),
                              EspLines(from, from + lines.size() - cut));
                    if (c.Then == Restarted::Streams) {
                        // Counted from the first resume command on the counter's own pace,
                        // so neither side's scheduling can stretch it; the cap of 7000 ms
                        // would cost about 350.
                        const size_t window = 1000 / kRestartedPaceMs;
                        ASSERT_NE(counter.FirstResumeAt(), SIZE_MAX);
                        EXPECT_LE(from, counter.FirstResumeAt() + window + window / 2);
                    }
                }
            }
            size_t lost = 0;
            for (const Report& r : others) lost += r.Line == lostText;
            EXPECT_EQ(lost, c.Restarts ? 1u : 0u);
        }
    }

    // Plays one schedule of the counter model on connection 1: the frames before the hold
    // read, the cable pulled between two frames and plugged in again, the counter run until
    // it is well on, then what the host read checked against what the counter sent.
    void RunModelSchedule(ModelCounter& counter, size_t hold) {
        using M = vqtest::EspCounterModel;
        ASSERT_NO_FATAL_FAILURE(Connect(counter));
        std::vector<std::string> read;
        size_t frames = 0;
        size_t newest = 0; // the newest frame the host read
        auto readOnce = [&] {
            const Report r = Next();
            if (r.Line.rfind("7EFF", 0) == 0) {
                ++frames;
                newest = std::max<size_t>(newest, std::stoul(r.Line.substr(6)));
            }
            if (!r.Line.empty() && (r.Line.rfind("7EFF", 0) == 0 || r.Result != 1)) read.push_back(r.Line);
        };
        ASSERT_TRUE(vqtest::WaitUntil([&] {
            readOnce();
            return frames >= hold;
        })) << Log();
        ASSERT_TRUE(counter.With([](M& m) { return m.Holding(); }));
        counter.With([](M& m) {
            m.Unplug();
            return 0;
        });
        ASSERT_NO_FATAL_FAILURE(Replug(counter));
        ASSERT_TRUE(vqtest::WaitUntil(
            [&] {
                readOnce();
                // The host reads the stream well past the pull, and the counter sends its
                // newest frame.
                return counter.With([&](M& m) { return newest >= m.Cut() + 60 && m.AtFront(); });
            },
            40000))
            << Log();
        const size_t last = counter.With([](M& m) {
            m.Finish();
            return m.LastSent();
        });
        EXPECT_TRUE(vqtest::WaitUntil([&] {
            readOnce();
            return !read.empty() && read.back() == M::Line(last);
        })) << testing::PrintToString(read);
        const std::string wrong = counter.With([&](M& m) { return vqtest::EspCheckSource(m, 1, read); });
        EXPECT_EQ(wrong, "") << testing::PrintToString(read) << Log();
    }

    SerialRoot root;
    TempDir out;
    HostLib lib{VQ_LIB_TEST_FLAVOUR_PATH};
};

} // namespace

// The flags choose what is listed; the error bits and texts tell what failed.
TEST_F(SerialCounters, EnumerationListsThePortsBehindTheLinks) {
    Pty a, b;
    ASSERT_TRUE(a.Ok() && b.Ok());
    const std::string nameA = root.Add(0, a.Slave());
    const std::string nameB = root.Add(1, b.Slave());
    int32_t bits = -1;
    std::string list = Enumerate(1, &bits);
    EXPECT_EQ(bits, 0);
    std::set<std::string> names;
    for (size_t at = 0; at <= list.size();) {
        const size_t comma = std::min(list.find(',', at), list.size());
        names.insert(list.substr(at, comma - at));
        at = comma + 1;
    }
    EXPECT_EQ(names, (std::set<std::string>{nameA, nameB})) << list;
    EXPECT_EQ(ErrorText(), "(nil)");
    EXPECT_EQ(Enumerate(0, &bits), "");
    EXPECT_EQ(bits, 0);
    EXPECT_EQ(Enumerate(4, &bits), "");
    EXPECT_EQ(bits, 4);
    EXPECT_EQ(ErrorText(), "CAN devices not supported");
    EXPECT_EQ(Enumerate(5, &bits), list);
    EXPECT_EQ(bits, 4);

    // A serial folder without its by-path folder is a failed serial enumeration; only
    // flag bit 0 makes it an error bit.
    fs::remove_all(root.Dir().Path() / "dev/serial/by-path");
    const std::string missing = "Directory does not exist: " + root.Dir().Str() + "/dev/serial/by-path/";
    EXPECT_EQ(Enumerate(1, &bits), "");
    EXPECT_EQ(bits, 1);
    EXPECT_EQ(ErrorText(), missing);
    Enumerate(0, &bits);
    EXPECT_EQ(bits, 0);
    EXPECT_EQ(ErrorText(), missing);

    // Opening a name that is not listed.
    char conn[1024] = "/dev/ttyNoCounter";
    EXPECT_EQ(lib.Multi_OpenConnection(1, conn, 0), 0);
}

// The deliverable has no such redirection: the same environment leaves its enumeration
// on the real "/".
TEST_F(SerialCounters, TheDeliverableIgnoresTheTestRoot) {
    Pty a;
    ASSERT_TRUE(a.Ok());
    const std::string name = root.Add(0, a.Slave());
    ASSERT_NE(Enumerate(1).find(name), std::string::npos);
    HostLib production;
    ASSERT_TRUE(production.Loaded()) << production.Error();
    char list[1024] = "";
    production.Multi_EnumerateDevices(list, 1);
    EXPECT_EQ(std::string(list).find(root.Dir().Str()), std::string::npos) << list;
}

// Coldfire: every frame is acknowledged, a broken one refused and sent again, a command
// goes out byte by byte against its echoes with the acknowledge held back until the
// whole command came back; every report arrives once, in order.
TEST_F(SerialCounters, ColdfireFramesAcknowledgesAndEchoedCommands) {
    ColdfireCounter counter(20, SIZE_MAX, 3);
    ASSERT_NO_FATAL_FAILURE(Connect(counter));
    EXPECT_EQ(lib.Multi_IsSerialDevice(1), 1);
    EXPECT_EQ(Lines(5), SeqLines(0, 5));
    char cmd[1024] = "\x03\x02";
    ASSERT_EQ(lib.Multi_SendCommand(1, cmd, 2), 1) << cmd;
    EXPECT_EQ(Lines(15), SeqLines(5, 20));
    // The refusal of the broken frame; the command's bytes each once, each followed by
    // the counter's echo, then the held-back acknowledge.
    const std::string got = counter.Received();
    EXPECT_NE(got.find("\xBE"), std::string::npos);
    EXPECT_NE(got.find(std::string("\x03\x02\xBF", 3)), std::string::npos);
    EXPECT_EQ(std::count(got.begin(), got.end(), '\x03'), 1);
}

// A Coldfire counter unplugged between two reports and plugged in again behind the same
// link: the reads report the interruption, the port opens again, reading goes on with
// nothing lost or doubled.
TEST_F(SerialCounters, ColdfireUnplugAndReplug) {
    ColdfireCounter counter(12, 6);
    ASSERT_NO_FATAL_FAILURE(Connect(counter));
    std::vector<std::string> lines = Lines(6);
    ASSERT_TRUE(vqtest::WaitUntil([&] { return counter.Holding(); }));
    ASSERT_NO_FATAL_FAILURE(Replug(counter));
    const std::vector<std::string> rest = Lines(6);
    lines.insert(lines.end(), rest.begin(), rest.end());
    EXPECT_EQ(lines, SeqLines(0, 12));
    EXPECT_TRUE(Logged("TVQ_SerialDevice.CheckDeviceClosed ReOpen ok"));
    EXPECT_TRUE(Logged("TVQ_SerialDevice.ResetErrorDataTransferInterrupted"));
}

// ESP: frames found past garbage, read by the serial thread; unplugged and plugged in
// again, the counter comes back ahead, is asked to resume at the first frame not
// received, and every report arrives once, in order.
TEST_F(SerialCounters, EspResynchronisesAndResumesAfterReplug) {
    EspCounter counter;
    ASSERT_NO_FATAL_FAILURE(Connect(counter));
    std::vector<std::string> lines = Lines(60); // past the garbage before frame 50
    const size_t held = counter.HoldNow();
    ASSERT_GE(held, 60u);
    const std::vector<std::string> before = Lines(held - lines.size());
    lines.insert(lines.end(), before.begin(), before.end());
    ASSERT_EQ(lines, EspLines(0, held));
    ASSERT_NO_FATAL_FAILURE(Replug(counter));
    const std::vector<std::string> rest = Lines(20);
    lines.insert(lines.end(), rest.begin(), rest.end());
    EXPECT_EQ(lines, EspLines(0, held + 20));
    EXPECT_NE(counter.Commands().find(std::string("\x06\x04\x73", 3)), std::string::npos);
    EXPECT_TRUE(Logged("TVQ_SerialDevice.CheckDeviceClosed ReOpen ok -> start thread"));
    EXPECT_TRUE(Logged("resumption address reached"));
}

// ESP: a line that falls silent sleeps between the checks of its port, and still
// (a) takes a command at once: the command wakes the sleep and goes out before the sleep
// would have ended (no empty read between queueing and writing it);
// (b) notices the unplug, by the port's hang-up or by its link leaving the by-path
// folder, and recovers when plugged in again: every report once, in order.
TEST_F(SerialCounters, EspSilentLineTakesCommandsAndNoticesUnplug) {
    for (const bool linkRemoved : {false, true}) {
        SCOPED_TRACE(linkRemoved ? "link removed" : "master closed");
        // Each case on a source of its own, with a log of its own.
        const int32_t id = linkRemoved ? 2 : 1;
        const std::string logName = linkRemoved ? "VQ_DLL_LOG_ser2.txt" : "VQ_DLL_LOG_ser.txt";
        if (linkRemoved) {
            ASSERT_EQ(lib.Multi_SetOutputPath(2, out.Str().c_str()), nullptr);
            ASSERT_EQ(lib.Multi_Debug(2, 1, "ser2"), nullptr);
        }
        EspCounter counter;
        auto pty = std::make_unique<Pty>();
        ASSERT_TRUE(pty->Ok());
        const std::string name = root.Add(0, pty->Slave());
        ASSERT_NE(Enumerate(1).find(name), std::string::npos);
        counter.Plug(std::move(pty));
        counter.Start();
        ASSERT_EQ(vqtest::OpenConnection(lib, id, name, true), 1);
        std::vector<std::string> lines = Lines(10, 20000, id);
        const size_t held = counter.HoldNow();
        const std::vector<std::string> before = Lines(held - lines.size(), 20000, id);
        lines.insert(lines.end(), before.begin(), before.end());
        ASSERT_EQ(lines, EspLines(0, held));
        auto log = [&] { return vqtest::ReadFile(out.Path() / logName); };
        const std::string check = "TVQ_SerialDevice.SerialReadAnsi timeout check port";
        const std::string empty = "TVQ_SerialDevice.SerialReadAnsi too less bytes";
        // Silent and under repair: the port has been checked.
        ASSERT_TRUE(vqtest::WaitUntil(
            [&] {
                Next(id);
                return log().find(check) != std::string::npos;
            },
            20000));
        // Three commands, each as soon as the one before has gone out: none waits for an
        // empty read to end (a read of the line's time-out would have logged one).
        const struct {
            char Byte;
            const char* Hex;
        } commands[] = {{'\x0A', "010A"}, {'\x0F', "010F"}, {'\x8A', "018A"}};
        for (const auto& c : commands) {
            const std::string sent = log();
            char cmd[1024] = {c.Byte, 0};
            ASSERT_EQ(lib.Multi_SendCommand(id, cmd, 1), 1) << cmd;
            const std::string onLine = std::string("\x01", 1) + c.Byte;
            ASSERT_TRUE(vqtest::WaitUntil([&] { return counter.Commands().find(onLine) != std::string::npos; }));
            const std::string hex = c.Hex;
            ASSERT_TRUE(vqtest::WaitUntil([&] { return log().find("SendNextCommand: " + hex) != std::string::npos; }));
            const std::string l = log();
            const size_t queued = l.find("AddCommand " + hex, sent.size());
            const size_t written = l.find("SendNextCommand: " + hex, sent.size());
            ASSERT_NE(queued, std::string::npos);
            ASSERT_LT(queued, written);
            const std::string between = l.substr(queued, written - queued);
            EXPECT_EQ(between.find(empty), std::string::npos) << "command " << hex << " waited:\n" << between;
        }
        // Unplugged while silent.
        const fs::path link = root.Dir().Path() / "dev/serial/by-path/pci-0000:00:14.0-usb-0:0:1.0-port0";
        if (linkRemoved) {
            fs::remove(link);
            ASSERT_TRUE(vqtest::WaitUntil(
                [&] {
                    Next(id);
                    return log().find("TVQ_SerialDevice.SerialReadAnsi unknown port") != std::string::npos;
                },
                20000));
        } else {
            counter.Unplug();
        }
        ASSERT_TRUE(vqtest::WaitUntil(
            [&] {
                Next(id);
                return log().find("TVQ_SerialDevice.SerialReadAnsi close handle") != std::string::npos;
            },
            20000));
        auto again = std::make_unique<Pty>();
        ASSERT_TRUE(again->Ok());
        root.Add(0, again->Slave());
        counter.Plug(std::move(again));
        const std::vector<std::string> rest = Lines(20, 20000, id);
        lines.insert(lines.end(), rest.begin(), rest.end());
        EXPECT_EQ(lines, EspLines(0, held + 20));
        EXPECT_NE(log().find("resumption address reached"), std::string::npos);
        lib.Multi_CloseConnection(id);
    }
}

// The timed look of a silent line for its port pushed far beyond the test's deadline: a
// silent ESP line still notices at once that its link left the by-path folder (it sleeps
// on the listing's folder watch), lets the port go and recovers behind a new link.
class SerialCountersWithoutTimedLook : public SerialCounters {
protected:
    SerialCountersWithoutTimedLook() { ::setenv("VQ_TEST_PORT_CHECK_MS", "3600000", 1); }
    ~SerialCountersWithoutTimedLook() override { ::unsetenv("VQ_TEST_PORT_CHECK_MS"); }
};

TEST_F(SerialCountersWithoutTimedLook, EspSilentLineNoticesRemovedLinkByTheWatch) {
    EspCounter counter;
    ASSERT_NO_FATAL_FAILURE(Connect(counter));
    std::vector<std::string> lines = Lines(10);
    const size_t held = counter.HoldNow();
    const std::vector<std::string> before = Lines(held - lines.size());
    lines.insert(lines.end(), before.begin(), before.end());
    ASSERT_EQ(lines, EspLines(0, held));
    // Silent and under repair: the line sleeps (its first look would come in an hour).
    ASSERT_TRUE(ReadUntilLogged("TVQ_SerialDevice.SerialReadAnsi -> recover needed")) << Log();
    EXPECT_FALSE(Logged("TVQ_SerialDevice.SerialReadAnsi timeout check port"));
    fs::remove(root.Dir().Path() / "dev/serial/by-path/pci-0000:00:14.0-usb-0:0:1.0-port0");
    ASSERT_TRUE(ReadUntilLogged("TVQ_SerialDevice.SerialReadAnsi unknown port")) << Log();
    ASSERT_TRUE(ReadUntilLogged("TVQ_SerialDevice.SerialReadAnsi close handle"));
    auto again = std::make_unique<Pty>();
    ASSERT_TRUE(again->Ok());
    root.Add(0, again->Slave());
    counter.Plug(std::move(again));
    const std::vector<std::string> rest = Lines(20);
    lines.insert(lines.end(), rest.begin(), rest.end());
    EXPECT_EQ(lines, EspLines(0, held + 20));
}

namespace {

// An ESP counter whose resume command on the old line never takes: it streams frame k at
// EspCounter::Ptr(k) up to the hold, falls silent, sends one frame two places further on
// when told (the line asks for the resume then), and is pulled before the command takes.
// Back on a new line it sends one frame from where it is, then waits for the resume
// command and goes back to the address asked for at once.
class UnheardResumeCounter : public Counter {
public:
    explicit UnheardResumeCounter(size_t hold) : FHold(hold) {}
    ~UnheardResumeCounter() override { Stop(); }
    void SendAhead() {
        std::lock_guard<std::mutex> g(FLock);
        FAheadDue = true;
    }
    size_t ResumeCommands() {
        std::lock_guard<std::mutex> g(FLock);
        return FResumes;
    }
    Clock::time_point FirstResumeAt() {
        std::lock_guard<std::mutex> g(FLock);
        return FFirstResumeAt;
    }

protected:
    void Plugged() override {
        if (++FPlugs < 2) return;
        FBack = FWaitResume = true;
        FNext = FHold + 3; // it measured on while pulled
    }
    void Step(Pty& pty) override {
        for (const std::string& cmd : TakeCommands(pty, FPending)) {
            if (cmd.size() != 6 || cmd[0] != '\x04' || cmd[1] != '\x73') continue;
            if (FResumes++ == 0) FFirstResumeAt = Clock::now();
            if (!FBack) continue; // pulled before it took
            uint32_t addr = 0;
            for (int i = 2; i < 6; ++i) addr = addr << 8 | uint8_t(cmd[size_t(i)]);
            FNext = (addr - 0x100) / 6;
            FWaitResume = false;
        }
        if (Clock::now() - FLastSend < std::chrono::milliseconds(10)) return;
        if (FAheadDue) {
            FAheadDue = false;
            Send(pty, FHold + 2);
            return;
        }
        if ((!FBack && FNext == FHold) || (FWaitResume && FSentWaiting)) return;
        Send(pty, FNext);
        FSentWaiting = FWaitResume;
        if (!FWaitResume) ++FNext;
    }

private:
    void Send(Pty& pty, size_t k) {
        pty.Send(vqtest::EncodeTransmitFrame(
            {.Type = 'p', .Info = 0x7EFF, .BufferPtr = EspCounter::Ptr(k), .Payload = vqtest::PrefixedText(Seq(k))}));
        FLastSend = Clock::now();
    }
    size_t FNext = 0;
    const size_t FHold;
    int FPlugs = 0;
    bool FBack = false;
    bool FAheadDue = false;
    bool FWaitResume = false;
    bool FSentWaiting = false;
    size_t FResumes = 0;
    Clock::time_point FFirstResumeAt;
    Clock::time_point FLastSend;
    std::string FPending;
};

} // namespace

// A resume command sent on the old line, which then goes (its links leave; the line finds
// it at its look for the port) and comes back later than the command's time: the reopened
// line's first command starts the time afresh, so a counter that resumes at once is no
// restart (no "Data lost!", every frame once and in order).
TEST_F(SerialCounters, EspReopenedLineCountsTheResumeTimeAfresh) {
    const size_t hold = 20;
    UnheardResumeCounter counter(hold);
    ASSERT_NO_FATAL_FAILURE(Connect(counter));
    std::vector<std::string> lines = Lines(hold);
    ASSERT_EQ(lines, EspLines(0, hold));
    ASSERT_TRUE(ReadUntilLogged("TVQ_SerialDevice.SerialReadAnsi -> recover needed")) << Log();
    counter.SendAhead();
    ASSERT_TRUE(vqtest::WaitUntil([&] {
        Next();
        return counter.ResumeCommands() == 1;
    })) << Log();
    const size_t mark = Log().size();
    fs::remove(root.Dir().Path() / "dev/serial/by-path/pci-0000:00:14.0-usb-0:0:1.0-port0");
    fs::remove(root.Dir().Path() / "dev/ttyUSB0");
    ASSERT_TRUE(ReadUntilLogged("TVQ_SerialDevice.SerialReadAnsi close handle", mark)) << Log();
    // Gone for longer than the command's time (counted on the library's side from before
    // the counter saw the command).
    const auto back = counter.FirstResumeAt() + std::chrono::milliseconds(1500);
    ASSERT_TRUE(vqtest::WaitUntil([&] {
        Next();
        return Clock::now() >= back;
    }));
    auto again = std::make_unique<Pty>();
    ASSERT_TRUE(again->Ok());
    root.Add(0, again->Slave());
    counter.Plug(std::move(again));
    std::vector<Report> others;
    ASSERT_TRUE(vqtest::WaitUntil([&] {
        const Report r = Next();
        if (r.Line.rfind("7EFF", 0) == 0) lines.push_back(r.Line);
        else if (r.Result != 1 && !r.Line.empty()) others.push_back(r);
        return lines.size() >= hold + 10;
    })) << Log();
    EXPECT_FALSE(Logged("resumption failed, BufferPtr")) << Log();
    // Silence alone ends a resume only after the quiet limit: a machine too slow to reopen
    // the line within it may tell the loss then, and the stream goes on from the counter.
    if (Logged("resumption failed, nothing received")) return;
    EXPECT_EQ(lines, EspLines(0, hold + 10));
    for (const Report& r : others) EXPECT_NE(r.Line, "Data lost! Data transfer restarted");
    EXPECT_EQ(counter.ResumeCommands(), 2u);
}

// A counter back restarted that falls silent after a burst: the host is told of the loss
// once the first resume command has had its time, not when the line next looks for its
// port (here an hour away).
TEST_F(SerialCountersWithoutTimedLook, EspRestartedThenSilentIsToldWithoutWaitingForThePortCheck) {
    const RingCase c{
        .Name = "back restarted, then silent", .UnplugAt = 40, .Restarts = true, .Then = Restarted::ThenSilent};
    RingCounter counter(c);
    RunRingCase(c, counter);
}

// A loss that the host has not read yet is not covered by the silence after it: the line
// reads on alone (the host reads nothing) until its reads after the failed resume have
// found nothing twice, and the host's next error is still the loss.
TEST_F(SerialCounters, EspLossIsToldBeforeTheSilenceAfterIt) {
    const RingCase c{
        .Name = "back restarted, then silent", .UnplugAt = 40, .Restarts = true, .Then = Restarted::ThenSilent};
    RingCounter counter(c);
    ASSERT_NO_FATAL_FAILURE(Connect(counter));
    ASSERT_TRUE(vqtest::WaitUntil([&] { return counter.Unplugged(); }));
    ASSERT_EQ(Lines(counter.Cut()), EspLines(0, counter.Cut()));
    ASSERT_NO_FATAL_FAILURE(Replug(counter));
    ASSERT_TRUE(ReadUntilLogged("TVQ_SerialDevice.CheckDeviceClosed ReOpen ok -> start thread"));
    const std::string failed = "resumption failed";
    const std::string empty = "TVQ_SerialDevice.SerialReadAnsi too less bytes";
    ASSERT_TRUE(vqtest::WaitUntil(
        [&] {
            const std::string log = Log();
            size_t at = log.find(failed);
            int seen = 0;
            while (at != std::string::npos && seen < 2)
                if ((at = log.find(empty, at + 1)) != std::string::npos) ++seen;
            return seen == 2;
        },
        20000))
        << Log();
    Report told{1, ""};
    ASSERT_TRUE(vqtest::WaitUntil([&] {
        told = Next();
        return told.Result != 1 && !told.Line.empty();
    }));
    EXPECT_EQ(told.Line, "Data lost! Data transfer restarted");
}

// The raw bytes of a serial counter, recorded, replay through the file device to the
// same lines. The counter holds its second frame back until the recording runs (the
// first one is read while the connection opens).
TEST_F(SerialCounters, RawRecordingReplaysToTheSameLines) {
    ColdfireCounter counter(10, 1);
    ASSERT_NO_FATAL_FAILURE(Connect(counter));
    ASSERT_EQ(lib.Multi_StartSaveBinaryData(1, "raw"), 1);
    counter.Release();
    const std::vector<std::string> live = Lines(10);
    ASSERT_EQ(live, SeqLines(0, 10));
    ASSERT_EQ(lib.Multi_StopSaveBinaryData(1), 1);
    fs::path file;
    const std::regex pattern("[0-9]{8}_[0-9]{6}_raw_VQ_BinaryData\\.bin");
    for (const auto& e : fs::directory_iterator(out.Path()))
        if (std::regex_match(e.path().filename().string(), pattern)) file = e.path();
    ASSERT_FALSE(file.empty());
    ASSERT_EQ(vqtest::OpenConnection(lib, 2, file.string()), 1);
    EXPECT_EQ(lib.Multi_IsFileDevice(2), 1);
    EXPECT_EQ(Lines(9, 20000, 2), SeqLines(1, 10));
}

// ESP streams as the host reads them from a serial counter: junk of 0 to 40 bytes before
// frames (a started magic is kept, so junk costs only itself), a line that starts inside
// a frame, debug frames, two-value frames (a multiple of 16 bytes); an unplug inside a
// frame, 1 to 4 bytes before its end (its part is dropped with the old connection, never
// joined with the first bytes of the new one, and the counter is asked to resume at it);
// an unplug right behind the hardware-feature answer (the answer moves the resume
// address past it); and a counter that comes back restarted: once the first resume
// command's time (1000 ms) has passed, its next frame of any kind, or a read that finds
// nothing, tells the host once "Data lost! Data transfer restarted", and every data frame
// after that arrives. A restarted counter that streams on loses at most the frames it
// sent in that time after the command reached it. Every data frame arrives once and in
// order, apart from what the restart lost. The shared rows of cut frames, cut idle frames and
// headers saying 25 values cost only the frames they cut; so do frames cut short with junk
// right behind once the counter's frames of that kind have added up, while a counter that
// never sums a kind still has its frames of that kind passed on.
TEST_F(SerialCounters, EspStreamCases) {
    std::vector<RingCase> cases;
    for (size_t n = 0; n <= 40; ++n) cases.push_back({.Name = "junk", .Junk = n});
    for (size_t n : {13, 14, 15, 29, 31}) cases.push_back({.Name = "junk, two values", .Junk = n, .TwoValues = true});
    // A serial peer is told apart by a magic in its first 16 bytes: the line starts late
    // enough in frame 0 for frame 1's magic to be among them.
    for (size_t at : {12, 15, 20, 23}) cases.push_back({.Name = "starts inside a frame", .StartInside = at});
    cases.push_back({.Name = "debug frames", .Debug = true});
    // Joined with the next connection's first bytes, a frame cut 1 to 3 bytes short would be
    // completed by part of a magic, one cut 4 short by a whole magic: the reader drops such
    // a window itself.
    for (size_t n : {1, 2, 3, 4}) cases.push_back({.Name = "unplugged inside a frame", .UnplugAt = 12, .CutShort = n});
    // Back with line noise before its first frame: the part of the cut frame, joined with
    // the noise, would make a frame whose values the counter never sent (noise longer than
    // the part missing: the window ends before the next magic).
    for (size_t n : {1, 4, 16})
        cases.push_back({.Name = "unplugged inside a frame, back with noise",
                         .UnplugAt = 12,
                         .CutShort = n,
                         .JunkWhenBack = n + 4});
    cases.push_back({.Name = "unplugged behind the hardware-feature answer", .UnplugBehindAnswer = true});
    cases.push_back({.Name = "back restarted, streaming", .UnplugAt = 40, .Restarts = true});
    cases.push_back(
        {.Name = "back restarted, then debug frames", .UnplugAt = 40, .Restarts = true, .Then = Restarted::ThenDebug});
    cases.push_back(
        {.Name = "back restarted, then silent", .UnplugAt = 40, .Restarts = true, .Then = Restarted::ThenSilent});
    for (const vqtest::EspStreamCase& c : vqtest::EspCutCases()) cases.push_back({.Name = c.Name, .Cut = c});
    for (const RingCase& c : cases) {
        SCOPED_TRACE(std::string(c.Name) + " " + std::to_string(c.Junk) + "/" + std::to_string(c.StartInside) + "/" +
                     std::to_string(c.CutShort) + "/" +
                     std::to_string(c.Cut.CutShort + c.Cut.IdleCut + c.Cut.BadHeader + c.Cut.CutThenJunk) + "+" +
                     std::to_string(c.Cut.JunkBehindCut) + (c.Cut.NoSum ? " no sums" : ""));
        RingCounter counter(c);
        // One case: a failed assertion ends the case, not the table.
        RunRingCase(c, counter);
        lib.Multi_CloseConnection(1);
        counter.Stop();
    }
}

namespace {

// The counter model's schedules on a serial line (see tests/support/EspCounterModel.h): one
// user, no packets. A line keeps what the counter sent while the host reopens its port or
// reads slowly, so the library counts a resume command's time from when it finds the line
// empty; the counter's pace (20 ms a frame) leaves a reader on a busy machine room to get
// there. Each time a schedule sets keeps well clear of the library's limits (the resume
// command's 1000 ms, the quiet limit of 5000 ms plus a read's 600 ms): a counter that goes
// back too late for the resume does so 3 s after the command, and one that restarted and
// stays silent past the quiet limit does so for 12 s, so the loss is told, and read, well
// before it streams again.
struct SerialRow {
    vqtest::EspSchedule S;
    friend void PrintTo(const SerialRow& r, std::ostream* os) { *os << r.S.Name; }
};

std::vector<SerialRow> SerialSchedules() {
    std::vector<SerialRow> rows;
    for (vqtest::EspSchedule s : vqtest::EspSchedules()) {
        if (s.Slots != 1 || s.ZeroLength) continue;
        s.PaceMs = 20;
        if (s.Loses && !s.Restarts) { // the one that goes back too late
            s.Name = "streams on, resumes after 3 s";
            s.ApplyAfterMs = 3000;
        }
        rows.push_back({s});
    }
    rows.push_back({{.Name = "restarted, silent for 12 s, then streams",
                     .Waiting = vqtest::EspWhileWaiting::Silent,
                     .Restarts = true,
                     .RestartOffset = 0x401,
                     .QuietMs = 12000,
                     .Loses = true,
                     .PaceMs = 20}});
    return rows;
}

std::string ScheduleName(const ::testing::TestParamInfo<SerialRow>& info) {
    std::string name;
    for (const char* c = info.param.S.Name; *c; ++c)
        if (std::isalnum(uint8_t(*c))) name += *c;
        else if (!name.empty() && name.back() != '_') name += '_';
    while (!name.empty() && name.back() == '_') name.pop_back();
    return name;
}

class SerialCounterModel : public SerialCounters, public ::testing::WithParamInterface<SerialRow> {};

} // namespace

// A counter that resumes at once, that streams on or stays silent or sends debug frames
// before it applies the command (late, every re-sent one or only the first), and one back
// restarted behind, above or far ahead of the resume address, streaming or quiet first.
// Every frame sent after the last told loss arrives once and in order; a loss is told by
// one "Data lost!"; nothing is told where nothing was lost.
TEST_P(SerialCounterModel, EspSchedule) {
    ModelCounter counter(GetParam().S, 20);
    RunModelSchedule(counter, 20);
    lib.Multi_CloseConnection(1);
    counter.Stop();
}

INSTANTIATE_TEST_SUITE_P(EspCounterModel, SerialCounterModel, ::testing::ValuesIn(SerialSchedules()), ScheduleName);

namespace {

// An ESP counter that answers the hardware-feature request only once it was plugged in
// again, and a tools command (0x85 0x39 ...) with the tools reply 'q' "ABC". Its ring holds
// one-value frames (frame k at Ptr(k)): numbered messages, and its replies where they went
// out. Back on the line it sends one frame and waits for the resume command, which takes
// it back to the frame asked for.
class LateAnswerCounter : public Counter {
public:
    // answerFirst: the request of the opening is answered at once, with word.
    explicit LateAnswerCounter(bool answerFirst = false, uint32_t word = 0x12345678)
        : FAnswerFirst(answerFirst), FWord(word) {}
    ~LateAnswerCounter() override { Stop(); }
    static uint32_t Ptr(size_t k) { return uint32_t(0x100 + 6 * k); }
    size_t Requests() {
        std::lock_guard<std::mutex> g(FLock);
        return FRequests;
    }

protected:
    void Plugged() override {
        if (++FPlugs < 2) return;
        FNext += 3; // it went on measuring while unplugged
        FWaitResume = true;
        FSentWaiting = false;
    }
    void Step(Pty& pty) override {
        for (const std::string& cmd : TakeCommands(pty, FPending)) {
            if (cmd == std::string("\x85\x45\x69\x05", 4)) {
                ++FRequests;
                FAnswerDue = FAnswerFirst || FPlugs >= 2;
            } else if (cmd.size() == 6 && cmd[0] == '\x04' && cmd[1] == '\x73') {
                uint32_t addr = 0;
                for (int i = 2; i < 6; ++i) addr = addr << 8 | uint8_t(cmd[size_t(i)]);
                FNext = (addr - 0x100) / 6;
                FWaitResume = false;
            } else if (cmd.size() >= 2 && cmd[0] == '\x85' && cmd[1] == '\x39') {
                FToolsDue = true;
            }
        }
        if ((FWaitResume && FSentWaiting) || Clock::now() - FLastSend < std::chrono::milliseconds(5)) return;
        FLastSend = Clock::now();
        auto at = FRing.find(FNext);
        if (at == FRing.end()) {
            vqtest::TransmitFrame f{.Type = 'p', .Info = 0x7EFF, .BufferPtr = Ptr(FNext)};
            if (FAnswerDue && !FWaitResume) {
                FAnswerDue = false;
                f.Type = 'x';
                f.Info = uint16_t((5 << 8) | 'i');
                f.Payload = vqtest::HardFeatureAnswerPayload(FWord);
            } else if (FToolsDue && !FWaitResume) {
                FToolsDue = false;
                f.Type = 'q';
                f.Info = 0;
                f.Payload = vqtest::PrefixedText("ABC");
            } else {
                f.Payload = vqtest::PrefixedText(Seq(FNext));
            }
            at = FRing.emplace(FNext, vqtest::EncodeTransmitFrame(f)).first;
        }
        pty.Send(at->second);
        ++FNext;
        FSentWaiting = FWaitResume;
    }

private:
    const bool FAnswerFirst;
    const uint32_t FWord;
    std::map<size_t, std::string> FRing;
    size_t FNext = 0;
    int FPlugs = 0;
    size_t FRequests = 0;
    bool FAnswerDue = false;
    bool FToolsDue = false;
    bool FWaitResume = false;
    bool FSentWaiting = false;
    Clock::time_point FLastSend;
    std::string FPending;
};

} // namespace

// The hardware-feature request of the opening is not answered before the line is pulled:
// the reopened port asks again, the word is there right after the replug, and a tools
// reply that comes later goes to the tools data, not into the word. An answer that came
// before the pull, also the word 0, is not asked for again.
TEST_F(SerialCounters, EspPulledBeforeTheHardwareFeatureAnswerIsAskedAgain) {
    for (const vqtest::HardFeatureCase& c : vqtest::HardFeatureCases()) {
        SCOPED_TRACE(c.Name);
        const size_t mark = Log().size();
        LateAnswerCounter counter(c.AnsweredBefore, c.Word);
        ASSERT_NO_FATAL_FAILURE(Connect(counter));
        ASSERT_TRUE(vqtest::WaitUntil([&] {
            Next();
            return counter.Requests() == 1;
        }));
        if (c.AnsweredBefore) {
            ASSERT_TRUE(ReadUntilLogged("HardFeature Received 0x" + vqtest::HardFeatureHex(c.Word), mark)) << Log();
        }
        ASSERT_EQ(Lines(5).size(), 5u) << Log();
        ASSERT_NO_FATAL_FAILURE(Replug(counter));
        ASSERT_TRUE(vqtest::WaitUntil(
            [&] {
                Next();
                return lib.Multi_GetHardFeature(1) == (c.Word & 0xFFFF);
            },
            20000))
            << Log();
        // Data behind the replug: the port was opened again and any request of the reopening
        // went out before the tools command below.
        ASSERT_EQ(Lines(1).size(), 1u) << Log();
        char cmd[] = "\x85\x39\x00\x00\x00\x10";
        ASSERT_EQ(lib.Multi_SendCommand(1, cmd, 6), 1) << cmd;
        std::string tools;
        EXPECT_TRUE(vqtest::WaitUntil([&] {
            Next();
            char data[1024];
            lib.Multi_GetToolsData(1, data);
            tools += data;
            return !tools.empty();
        })) << Log();
        EXPECT_EQ(tools, "414243");
        EXPECT_EQ(counter.Requests(), c.AnsweredBefore ? 1u : 2u);
        EXPECT_EQ(lib.Multi_GetHardFeature(1), c.Word & 0xFFFF);
        lib.Multi_CloseConnection(1);
    }
}

// What a counter on a serial line delivered comes back through the archive: the source's
// archive is on while it is read, then a source of a second library instance reads the
// span through "ARCHIVE:", and every line of an ID the archive keeps comes back as it was
// delivered. A Coldfire counter's reports, and an ESP counter's (which the archive gave
// back decoded as a Coldfire counter's until its records said how they decode).
enum class SerialPeer { Coldfire, Esp };

class SerialCountersArchive : public SerialCounters, public ::testing::WithParamInterface<SerialPeer> {};

TEST_P(SerialCountersArchive, WhatTheCounterDeliveredComesBackThroughTheArchive) {
    HostLib reader{VQ_LIB_CDECL_PATH};
    ASSERT_TRUE(reader.Loaded()) << reader.Error();
    const int32_t rid = reader.CreateMultiSource();
    ASSERT_EQ(reader.Multi_SetOutputPath(rid, out.Str().c_str()), nullptr);
    char archive[1024];
    std::snprintf(archive, sizeof archive, "%s/archive/", out.Str().c_str());
    ASSERT_EQ(lib.Multi_SetupArchive(1, archive), 1);
    ASSERT_EQ(lib.Multi_EnableArchive(1, 1), 1);
    uint16_t port = 0;
    ASSERT_EQ(lib.Multi_StartTcpServer(1, &port), 1);
    const std::time_t from = std::time(nullptr);
    std::unique_ptr<Counter> counter;
    std::string dataPrefix;
    constexpr int CSeconds = 6;
    if (GetParam() == SerialPeer::Coldfire) {
        std::vector<std::string> frames;
        for (int k = 1; k <= CSeconds; ++k) {
            frames.push_back(vqtest::EncodeSerialReportFrame({.Id = 0x7015, .Payload = std::string{0, 0, 0, char(k)}}));
            frames.push_back(vqtest::EncodeSerialReportFrame(
                {.Id = 0x2900, .Payload = std::string("\x10\x00\x00\x00\x00\x00", 6) + char(k)}));
        }
        counter = std::make_unique<ColdfireCounter>(std::move(frames));
        dataPrefix = "2900";
    } else {
        const std::string version = "HF1 / 1234ABCD 2 / FW: A-1.14 2023-05-01 / HW: 230101.05 / IP: 0A01A8C0";
        std::string stream =
            vqtest::EncodeTransmitFrame({.Type = 'p', .Info = 0x7001, .Payload = vqtest::PrefixedText(version)});
        for (int k = 0; k < CSeconds; ++k) {
            const uint16_t t = uint16_t(k * 1000 + 999);
            stream += vqtest::EncodeTransmitFrame({.Type = 'r', .Info = t, .Flags = uint32_t(10 * (k + 1))});
            stream += vqtest::EncodeTransmitFrame(
                {.Type = 0x29, .Info = t, .Payload = vqtest::DoublesLE({10001.125 + k, 2500.125 - k})});
        }
        counter = std::make_unique<EspStreamCounter>(stream);
        dataPrefix = "2900";
    }
    ASSERT_NO_FATAL_FAILURE(Connect(*counter));
    std::vector<std::string> live;
    size_t data = 0;
    ASSERT_TRUE(vqtest::WaitUntil(
        [&] {
            const Report r = Next();
            if (!r.Line.empty() && r.Result == 1) {
                live.push_back(r.Line);
                data += r.Line.rfind(dataPrefix, 0) == 0;
            }
            return data >= size_t(CSeconds);
        },
        60000))
        << ::testing::PrintToString(live);
    const std::vector<std::string> expected = vqtest::archive::Kept(live);
    std::vector<std::string> back;
    ASSERT_NO_FATAL_FAILURE(vqtest::archive::ReadBack(lib, 1, port, reader, rid, from, back));
    EXPECT_EQ(back, expected);
    reader.Multi_CloseConnection(rid);
    lib.Multi_StopTcpServer(1);
}

INSTANTIATE_TEST_SUITE_P(Peers, SerialCountersArchive, ::testing::Values(SerialPeer::Coldfire, SerialPeer::Esp),
                         [](const auto& info) {
                             return std::string(info.param == SerialPeer::Coldfire ? "Coldfire" : "Esp");
                         });
