// The termios serial port on pseudo-terminal pairs: the slave is the port, the test
// plays the far end on the master.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <string>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "HostLib.h"
#include "Pty.h"
#include "platform/SerialPort.h"

using namespace vq::platform;

namespace {

using vqtest::Pty;

// A port opened and configured on a fresh pair.
struct Fixture {
    Fixture() {
        EXPECT_TRUE(Pair.Ok());
        EXPECT_TRUE(Port.Open(Pair.Slave())) << Port.LastErrorText();
        EXPECT_TRUE(Port.ConfigureLine(115200)) << Port.LastErrorText();
    }
    Pty Pair;
    TSerialPort Port;
};

std::string ReadAll(TSerialPort& port, size_t n, int timeoutMs, TSerialStatus& status) {
    std::string buf(n, '\0');
    size_t got = 0;
    status = port.Read(reinterpret_cast<uint8_t*>(buf.data()), n, timeoutMs, got);
    buf.resize(got);
    return buf;
}

TSerialStatus WriteStr(TSerialPort& port, std::string_view s, size_t* written = nullptr) {
    size_t w = 0;
    const TSerialStatus st = port.Write(reinterpret_cast<const uint8_t*>(s.data()), s.size(), w);
    if (written) *written = w;
    return st;
}

double ThreadCpuMs() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) * 1000.0 + double(ts.tv_nsec) / 1e6;
}

} // namespace

TEST(SerialPort, OpensAndSetsARawLine) {
    Fixture f;
    ASSERT_TRUE(f.Port.IsOpen());
    EXPECT_TRUE(f.Port.SetReceiveBufferSize(1024));
    EXPECT_EQ(f.Port.ReceiveBufferSize(), 1024);
    EXPECT_FALSE(f.Port.SetReceiveBufferSize(0));
    EXPECT_TRUE(f.Port.SetRtsToggle(false));
    EXPECT_FALSE(f.Port.SetRtsToggle(true));
    EXPECT_EQ(f.Port.LastError(), ENOTSUP);
    EXPECT_EQ(f.Port.WriteTimeoutMs(), 1000);

    termios tio{};
    ASSERT_EQ(tcgetattr(f.Port.Handle(), &tio), 0);
    EXPECT_EQ(cfgetospeed(&tio), speed_t(B115200));
    EXPECT_EQ(cfgetispeed(&tio), speed_t(B115200));
    EXPECT_EQ(tio.c_cflag & CSIZE, tcflag_t(CS8));
    EXPECT_EQ(tio.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
    EXPECT_EQ(tio.c_iflag & (IXON | IXOFF | IXANY | ICRNL), 0u);
    EXPECT_EQ(tio.c_lflag & (ICANON | ECHO), 0u);
    EXPECT_EQ(tio.c_oflag & OPOST, 0u);
    const int flags = fcntl(f.Port.Handle(), F_GETFL);
    EXPECT_TRUE(flags & O_NONBLOCK);
    EXPECT_TRUE(fcntl(f.Port.Handle(), F_GETFD) & FD_CLOEXEC);

    // Raw both ways: bytes that a cooked line would change pass unchanged.
    const std::string bytes("\r\n\x03\x11\x13\xBC\xFF\0", 8);
    ASSERT_TRUE(f.Pair.Send(bytes));
    TSerialStatus st;
    EXPECT_EQ(ReadAll(f.Port, bytes.size(), 5000, st), bytes);
    EXPECT_EQ(st, TSerialStatus::Ok);
    EXPECT_EQ(WriteStr(f.Port, bytes), TSerialStatus::Ok);
    EXPECT_EQ(f.Pair.Receive(bytes.size()), bytes);
}

TEST(SerialPort, StandardBaudRatesOnlyAreTaken) {
    const struct {
        int32_t Baud;
        speed_t Code; // 0: refused
    } cases[] = {
        {50, B50},           {9600, B9600}, {57600, B57600}, {115200, B115200}, {230400, B230400}, {921600, B921600},
        {4000000, B4000000}, {0, 0},        {-9600, 0},      {14400, 0},        {115201, 0},       {5000000, 0},
    };
    Fixture f;
    for (const auto& c : cases) {
        EXPECT_EQ(IsSupportedBaudRate(c.Baud), c.Code != 0) << c.Baud;
        const bool ok = f.Port.ConfigureLine(c.Baud);
        ASSERT_EQ(ok, c.Code != 0) << c.Baud;
        termios tio{};
        ASSERT_EQ(tcgetattr(f.Port.Handle(), &tio), 0);
        if (ok) {
#if defined(__arm__)
            // The ARM build's tests run under qemu-user, whose termios translation drops
            // the extended rates (CBAUDEX) on the way back.
            if ((c.Code & CBAUDEX) != 0) continue;
#endif
            EXPECT_EQ(cfgetospeed(&tio), c.Code) << c.Baud;
        } else {
            EXPECT_EQ(f.Port.LastError(), EINVAL);
            EXPECT_EQ(f.Port.LastErrorText(), "unsupported baud rate " + std::to_string(c.Baud));
        }
    }
}

TEST(SerialPort, OpenFailuresAreClear) {
    vqtest::TempDir dir;
    const std::string file = (dir.Path() / "not_a_tty").string();
    std::ofstream(file) << "x";
    const struct {
        std::string Path;
        int Error;
    } cases[] = {{(dir.Path() / "missing").string(), ENOENT}, {file, ENOTTY}};
    for (const auto& c : cases) {
        TSerialPort port;
        EXPECT_FALSE(port.Open(c.Path)) << c.Path;
        EXPECT_EQ(port.LastError(), c.Error) << c.Path;
        EXPECT_EQ(port.Handle(), -1);
        EXPECT_FALSE(port.LastErrorText().empty());
    }
    TSerialPort closed;
    uint8_t b = 0;
    EXPECT_EQ(closed.ReadByte(b, 0), TSerialStatus::NotOpen);
    EXPECT_EQ(closed.WriteByte(1), TSerialStatus::NotOpen);
    EXPECT_FALSE(closed.Drain());
    EXPECT_FALSE(closed.ConfigureLine(9600));
}

TEST(SerialPort, SecondOpenerIsRefusedUntilRelease) {
    Fixture f;
    TSerialPort second;
    EXPECT_FALSE(second.Open(f.Pair.Slave()));
    EXPECT_EQ(second.LastError(), EBUSY);
    EXPECT_EQ(second.LastErrorText(), "port is in use by another opener");
    // The first opener still has the line.
    ASSERT_TRUE(f.Pair.Send("a"));
    uint8_t b = 0;
    EXPECT_EQ(f.Port.ReadByte(b, 5000), TSerialStatus::Ok);
    EXPECT_EQ(b, 'a');

    f.Port.Release();
    EXPECT_FALSE(f.Port.IsOpen());
    ASSERT_TRUE(second.Open(f.Pair.Slave())) << second.LastErrorText();
    EXPECT_FALSE(f.Port.Open(f.Pair.Slave()));
    EXPECT_EQ(f.Port.LastError(), EBUSY);
}

TEST(SerialPort, ReadWaitsUpToItsTimeOutAndGivesWhatCame) {
    Fixture f;
    uint8_t b = 0;
    EXPECT_EQ(f.Port.ReadByte(b, 30), TSerialStatus::Timeout);
    EXPECT_EQ(f.Port.ReadByte(b, 0), TSerialStatus::Timeout);

    ASSERT_TRUE(f.Pair.Send("abcd"));
    TSerialStatus st;
    EXPECT_EQ(ReadAll(f.Port, 10, 50, st), "abcd");
    EXPECT_EQ(st, TSerialStatus::Timeout);

    ASSERT_TRUE(f.Pair.Send("0123456789XY"));
    EXPECT_EQ(ReadAll(f.Port, 10, 5000, st), "0123456789");
    EXPECT_EQ(st, TSerialStatus::Ok);
    // Time-out 0: what the port holds now, without waiting.
    EXPECT_EQ(ReadAll(f.Port, 5, 0, st), "XY");
    EXPECT_EQ(st, TSerialStatus::Timeout);
}

TEST(SerialPort, ReadOfNCollectsPiecesArrivingWhileItWaits) {
    Fixture f;
    std::atomic<bool> done{false};
    std::string got;
    TSerialStatus st = TSerialStatus::SystemError;
    std::thread reader([&] {
        got = ReadAll(f.Port, 9, 20000, st);
        done = true;
    });
    for (const char* piece : {"abc", "def", "ghi"}) ASSERT_TRUE(f.Pair.Send(piece));
    ASSERT_TRUE(vqtest::WaitUntil([&] { return done.load(); }, 20000));
    reader.join();
    EXPECT_EQ(st, TSerialStatus::Ok);
    EXPECT_EQ(got, "abcdefghi");
}

std::string ReadSome(TSerialPort& port, size_t n, int timeoutMs, TSerialStatus& status) {
    std::string buf(n, '\0');
    size_t got = 0;
    status = port.ReadAvailable(reinterpret_cast<uint8_t*>(buf.data()), n, timeoutMs, got);
    buf.resize(got);
    return buf;
}

TEST(SerialPort, ReadAvailableTakesWhatThePortHoldsInOneCall) {
    Fixture f;
    TSerialStatus st;
    // A silent port: the time-out passes, nothing comes.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(ReadSome(f.Port, 64, 50, st), "");
    EXPECT_EQ(st, TSerialStatus::Timeout);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(45));
    EXPECT_EQ(ReadSome(f.Port, 64, 0, st), "");
    EXPECT_EQ(st, TSerialStatus::Timeout);

    // All that waits comes at once, without waiting for count bytes.
    const std::string block(300, 'q');
    ASSERT_TRUE(f.Pair.Send(block));
    ASSERT_TRUE(vqtest::WaitUntil([&] {
        int n = 0;
        return ::ioctl(f.Port.Handle(), FIONREAD, &n) == 0 && n == 300;
    }));
    EXPECT_EQ(ReadSome(f.Port, 4096, 60000, st), block);
    EXPECT_EQ(st, TSerialStatus::Ok);
    // At most count bytes; the rest stays for the next read, also with time-out 0.
    ASSERT_TRUE(f.Pair.Send("abcdefgh"));
    ASSERT_TRUE(vqtest::WaitUntil([&] {
        int n = 0;
        return ::ioctl(f.Port.Handle(), FIONREAD, &n) == 0 && n == 8;
    }));
    EXPECT_EQ(ReadSome(f.Port, 5, 60000, st), "abcde");
    EXPECT_EQ(ReadSome(f.Port, 5, 0, st), "fgh");
    EXPECT_EQ(st, TSerialStatus::Ok);
}

TEST(SerialPort, ReadAvailableWaitsForTheFirstByteAndEndsOnCancel) {
    Fixture f;
    std::atomic<bool> done{false};
    std::string got;
    TSerialStatus st = TSerialStatus::SystemError;
    std::thread reader([&] {
        got = ReadSome(f.Port, 4096, 60000, st);
        done = true;
    });
    ASSERT_TRUE(f.Pair.Send("x"));
    ASSERT_TRUE(vqtest::WaitUntil([&] { return done.load(); }, 20000));
    reader.join();
    EXPECT_EQ(st, TSerialStatus::Ok);
    EXPECT_EQ(got, "x");

    done = false;
    std::thread waiting([&] {
        got = ReadSome(f.Port, 4096, 600000, st);
        done = true;
    });
    f.Port.Cancel();
    ASSERT_TRUE(vqtest::WaitUntil([&] { return done.load(); }, 20000));
    waiting.join();
    EXPECT_EQ(st, TSerialStatus::Cancelled);
    EXPECT_EQ(got, "");
}

TEST(SerialPort, ReadAvailableOnAClosedFarEndAnswersAfterItsTimeOut) {
    Fixture f;
    f.Pair.CloseMaster();
    const auto start = std::chrono::steady_clock::now();
    const double cpuStart = ThreadCpuMs();
    TSerialStatus st;
    EXPECT_EQ(ReadSome(f.Port, 4096, 300, st), "");
    EXPECT_EQ(st, TSerialStatus::DeviceGone);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(295));
    EXPECT_LT(ThreadCpuMs() - cpuStart, 100.0);
}

TEST(SerialPort, WritesOneByteOrABufferAndDrains) {
    Fixture f;
    EXPECT_EQ(f.Port.WriteByte(0xBD), TSerialStatus::Ok);
    size_t written = 0;
    EXPECT_EQ(WriteStr(f.Port, "\x01\xBE", &written), TSerialStatus::Ok);
    EXPECT_EQ(written, 2u);
    EXPECT_TRUE(f.Port.Drain());
    EXPECT_EQ(f.Pair.Receive(3), "\xBD\x01\xBE");
}

TEST(SerialPort, WriteTimeOutTellsWhetherThePortTookAnything) {
    Fixture f;
    f.Port.SetWriteTimeoutMs(50);
    // Nobody reads the far end: the line fills up.
    const std::string big(4 << 20, 'x');
    size_t written = 0;
    EXPECT_EQ(WriteStr(f.Port, big, &written), TSerialStatus::Timeout);
    EXPECT_GT(written, 0u);
    EXPECT_LT(written, big.size());
    EXPECT_EQ(f.Port.WriteByte('y'), TSerialStatus::TxQueueFull);
    EXPECT_EQ(f.Port.LastError(), EAGAIN);

    // Once the far end reads, writing goes on.
    EXPECT_EQ(f.Pair.Receive(written).size(), written);
    EXPECT_EQ(f.Port.WriteByte('z'), TSerialStatus::Ok);
    EXPECT_EQ(f.Pair.Receive(1), "z");
}

TEST(SerialPort, CancelEndsABlockedReadAtOnce) {
    Fixture f;
    std::atomic<bool> done{false};
    TSerialStatus st = TSerialStatus::Ok;
    std::thread reader([&] {
        uint8_t b = 0;
        st = f.Port.ReadByte(b, 600000);
        done = true;
    });
    f.Port.Cancel();
    ASSERT_TRUE(vqtest::WaitUntil([&] { return done.load(); }, 20000));
    reader.join();
    EXPECT_EQ(st, TSerialStatus::Cancelled);
    // The cancel is used up: the next read waits for data again.
    uint8_t b = 0;
    EXPECT_EQ(f.Port.ReadByte(b, 20), TSerialStatus::Timeout);
    ASSERT_TRUE(f.Pair.Send("k"));
    EXPECT_EQ(f.Port.ReadByte(b, 5000), TSerialStatus::Ok);
    EXPECT_EQ(b, 'k');
}

// The sleep of a silent line: it ends for bytes (which it leaves to the read), for a
// wake (also one given before it began, used up once, never seen by a read), for a
// cancel, for a hang-up, and after its time-out otherwise.
TEST(SerialPort, WaitReadableEndsForBytesWakeCancelOrHangUp) {
    Fixture f;
    EXPECT_EQ(f.Port.WaitReadable(20), TSerialStatus::Timeout);
    std::atomic<bool> done{false};
    TSerialStatus st = TSerialStatus::SystemError;
    std::thread sleeper([&] {
        st = f.Port.WaitReadable(600000);
        done = true;
    });
    f.Port.Wake();
    ASSERT_TRUE(vqtest::WaitUntil([&] { return done.load(); }, 20000));
    sleeper.join();
    EXPECT_EQ(st, TSerialStatus::Woken);
    EXPECT_EQ(f.Port.WaitReadable(20), TSerialStatus::Timeout); // the wake is used up
    f.Port.Wake();
    uint8_t b = 0;
    EXPECT_EQ(f.Port.ReadByte(b, 20), TSerialStatus::Timeout); // reads never see a wake
    EXPECT_EQ(f.Port.WaitReadable(600000), TSerialStatus::Woken); // given before it began
    f.Port.Cancel();
    EXPECT_EQ(f.Port.WaitReadable(600000), TSerialStatus::Cancelled);
    ASSERT_TRUE(f.Pair.Send("y"));
    EXPECT_EQ(f.Port.WaitReadable(600000), TSerialStatus::Ok);
    TSerialStatus rs;
    EXPECT_EQ(ReadAll(f.Port, 1, 5000, rs), "y"); // the bytes stay for the read
    f.Pair.CloseMaster();
    EXPECT_EQ(f.Port.WaitReadable(600000), TSerialStatus::Ok); // a read tells it is gone
    f.Port.Release();
    EXPECT_EQ(f.Port.WaitReadable(600000), TSerialStatus::NotOpen);
}

// A sleep without a time-out on the caller's own descriptors: it ends (Signalled) when one
// of them becomes readable, from another thread too, and the port's own reasons come
// first; a closed line still ends it by hang-up.
TEST(SerialPort, WaitReadableWithoutLimitEndsForTheCallersDescriptors) {
    Fixture f;
    const int own[2] = {::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC), ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)};
    ASSERT_GE(own[0], 0);
    ASSERT_GE(own[1], 0);
    const uint64_t one = 1;
    std::atomic<bool> done{false};
    TSerialStatus st = TSerialStatus::SystemError;
    std::thread sleeper([&] {
        st = f.Port.WaitReadable(-1, own);
        done = true;
    });
    ASSERT_EQ(::write(own[1], &one, sizeof one), ssize_t(sizeof one));
    ASSERT_TRUE(vqtest::WaitUntil([&] { return done.load(); }, 20000));
    sleeper.join();
    EXPECT_EQ(st, TSerialStatus::Signalled);
    EXPECT_EQ(f.Port.WaitReadable(-1, own), TSerialStatus::Signalled); // still readable: not taken
    f.Port.Wake();
    EXPECT_EQ(f.Port.WaitReadable(-1, own), TSerialStatus::Woken);
    ASSERT_TRUE(f.Pair.Send("z"));
    EXPECT_EQ(f.Port.WaitReadable(-1, own), TSerialStatus::Ok);
    uint64_t v = 0;
    ASSERT_EQ(::read(own[1], &v, sizeof v), ssize_t(sizeof v));
    TSerialStatus rs;
    EXPECT_EQ(ReadAll(f.Port, 1, 5000, rs), "z");
    f.Pair.CloseMaster();
    EXPECT_EQ(f.Port.WaitReadable(-1, own), TSerialStatus::Ok); // a read tells it is gone
    ::close(own[0]);
    ::close(own[1]);
}

// A wake nobody waited for is dropped by ClearWake, so the next wait sleeps its time; a
// wake given after the clear still ends the wait, from this thread or another.
TEST(SerialPort, ClearWakeDropsOnlyAWakeAlreadyGiven) {
    Fixture f;
    f.Port.ClearWake(); // nothing to drop: no block, no failure
    f.Port.Wake();
    f.Port.Wake();
    f.Port.ClearWake();
    EXPECT_EQ(f.Port.WaitReadable(20), TSerialStatus::Timeout);
    f.Port.ClearWake();
    f.Port.Wake();
    EXPECT_EQ(f.Port.WaitReadable(600000), TSerialStatus::Woken);
    f.Port.ClearWake();
    std::atomic<bool> done{false};
    TSerialStatus st = TSerialStatus::SystemError;
    std::thread sleeper([&] {
        st = f.Port.WaitReadable(600000);
        done = true;
    });
    f.Port.Wake();
    ASSERT_TRUE(vqtest::WaitUntil([&] { return done.load(); }, 20000));
    sleeper.join();
    EXPECT_EQ(st, TSerialStatus::Woken);
}

TEST(SerialPort, ReleaseEndsBlockedReadsAndWrites) {
    Fixture f;
    f.Port.SetWriteTimeoutMs(600000);
    std::atomic<int> done{0};
    TSerialStatus readStatus = TSerialStatus::Ok, writeStatus = TSerialStatus::Ok;
    std::thread reader([&] {
        uint8_t b = 0;
        readStatus = f.Port.ReadByte(b, 600000);
        ++done;
    });
    std::thread writer([&] {
        writeStatus = WriteStr(f.Port, std::string(4 << 20, 'w'));
        ++done;
    });
    // The writer has started to fill the line; nobody reads it, so it ends up waiting.
    ASSERT_TRUE(f.Pair.Readable(20000));
    f.Port.Release();
    EXPECT_FALSE(f.Port.IsOpen());
    ASSERT_TRUE(vqtest::WaitUntil([&] { return done.load() == 2; }, 20000));
    reader.join();
    writer.join();
    EXPECT_EQ(readStatus, TSerialStatus::NotOpen) << SerialStatusToStr(readStatus);
    EXPECT_EQ(writeStatus, TSerialStatus::NotOpen) << SerialStatusToStr(writeStatus);
    uint8_t b = 0;
    EXPECT_EQ(f.Port.ReadByte(b, 0), TSerialStatus::NotOpen);
    f.Port.Release(); // twice is harmless
}

TEST(SerialPort, ClosedFarEndIsDeviceGoneAfterTheTimeOutWithoutSpinning) {
    Fixture f;
    f.Pair.CloseMaster();
    for (int round = 0; round < 2; ++round) {
        const auto start = std::chrono::steady_clock::now();
        const double cpuStart = ThreadCpuMs();
        uint8_t b = 0;
        EXPECT_EQ(f.Port.ReadByte(b, 300), TSerialStatus::DeviceGone);
        const auto waited =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
        // The time-out passes before the answer, and it passes asleep.
        EXPECT_GE(waited, 295);
        EXPECT_LT(ThreadCpuMs() - cpuStart, 100.0);
        EXPECT_NE(f.Port.LastError(), 0);
    }
    TSerialStatus st;
    ReadAll(f.Port, 16, 0, st);
    EXPECT_EQ(st, TSerialStatus::DeviceGone);
    EXPECT_EQ(f.Port.WriteByte(0x01), TSerialStatus::WriteError);
    EXPECT_TRUE(f.Port.LastError() == EIO || f.Port.LastError() == ENXIO || f.Port.LastError() == ENODEV);
}

TEST(SerialPort, CancelAlsoEndsTheWaitOfAGonePort) {
    Fixture f;
    f.Pair.CloseMaster();
    std::atomic<bool> done{false};
    TSerialStatus st = TSerialStatus::Ok;
    std::thread reader([&] {
        uint8_t b = 0;
        st = f.Port.ReadByte(b, 600000);
        done = true;
    });
    f.Port.Cancel();
    ASSERT_TRUE(vqtest::WaitUntil([&] { return done.load(); }, 20000));
    reader.join();
    EXPECT_TRUE(st == TSerialStatus::DeviceGone || st == TSerialStatus::Cancelled) << SerialStatusToStr(st);
}

TEST(SerialPort, WritesFromSeveralThreadsNeverInterleave) {
    Fixture f;
    f.Port.SetWriteTimeoutMs(60000);
    constexpr size_t CEach = 256 * 1024; // far more than the line holds: every write comes in pieces
    const std::string letters = "ABCD";
    std::vector<std::thread> writers;
    std::atomic<int> failures{0};
    for (char c : letters)
        writers.emplace_back([&, c] {
            if (WriteStr(f.Port, std::string(CEach, c)) != TSerialStatus::Ok) ++failures;
        });
    const std::string got = f.Pair.Receive(CEach * letters.size(), 60000);
    for (std::thread& t : writers) t.join();
    EXPECT_EQ(failures.load(), 0);
    ASSERT_EQ(got.size(), CEach * letters.size());
    std::string seen;
    for (size_t at = 0; at < got.size(); at += CEach) {
        EXPECT_EQ(got.find_first_not_of(got[at], at), at + CEach == got.size() ? std::string::npos : at + CEach)
            << "bytes of another write inside the run starting at " << at;
        seen.push_back(got[at]);
    }
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, letters);
}
