// The libusb device classes on the real libusb, against counters on an emulated USB bus.
// Without the emulation only the device-free cases run and the program exits with 77.
#include "transports/VQ_LibUsbClasses.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "HostLib.h"
#include "LogCapture.h"
#include "UsbEmulation.h"
#include "UsbUnitMain.h"
#include "core/App_Tools.h"

using namespace vq;
using vqtest::ColdfireCdcRecord;
using vqtest::EmulatedUsbDevice;
using vqtest::EspCdcRecord;
using vqtest::HidBootloaderRecord;
using vqtest::HidCounterRecord;
using vqtest::LogCapture;
using vqtest::UsbDeviceRecord;
using vqtest::UsbEmulation;
using vqtest::WaitUntil;

namespace {

// The bytes follow (i * 7 + seed) mod 256, so each seed gives its own repeatable pattern, and a
// mix-up between transfers shows. Bytes(3, 1) is 01 08 0F.
std::string Bytes(size_t n, int seed) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s.push_back(char((i * 7 + size_t(seed)) & 0xFF));
    return s;
}

std::string AllByteValues() {
    std::string s;
    // All 256 values appear once each, so a write that drops or changes any byte, including 00 and
    // FF, fails the comparison.
    for (int i = 0; i < 256; ++i) s.push_back(char(i));
    return s;
}

// n must not be negative; callers pass a count that has already been checked, or max(n, 0).
std::string Text(const uint8_t* p, int32_t n) { return std::string(reinterpret_cast<const char*>(p), size_t(n)); }

// Transfers whose time-out is not under test get one that no loaded machine reaches.
void GenerousTimeouts(TVQ_LibUsbBase& usb) {
    // With no time per byte and 20000 ms added, every transfer gets 20 s whatever its size,
    // following the rule tested in TimeoutsFollowTheByteRule.
    usb.SetReadTimeouts(0, 20000);
    usb.SetWriteTimeouts(0, 20000);
}

// The base class on its own: the error recorder and the time-out rule.
struct TBaseProbe : TVQ_LibUsbBase {
    using TVQ_LibUsbBase::TVQ_LibUsbBase;
};

// Tests on the emulated bus: every device plugged in by a test is gone after it.
class UsbBus : public testing::Test {
protected:
    // Tests on the bus are skipped, not failed, when the process runs without emulation.
    void SetUp() override {
        if (!UsbEmulation::Active()) GTEST_SKIP() << "no USB emulation in this process";
    }
    void TearDown() override {
        UsbEmulation::RemoveAll();
        // Every object still holding libusb's context would keep this count above zero, so a leak
        // in any test shows here.
        EXPECT_EQ(LibUsbContextUsers(), 0) << "a test left a libusb object behind";
    }
    LogCapture Log;
};

} // namespace

// ---- Without a device

TEST(LibUsbBase, CheckResultKeepsTheCodeItsNameAndLogsOnlyFailures) {
    struct Case {
        int32_t code;
        const char* name;
        int32_t systemCode;
        bool logged;
    };
    const Case cases[] = {
        {0, "", 0, false},
        {-7, "LIBUSB_ERROR_TIMEOUT", 7, true},
        {-4, "LIBUSB_ERROR_NO_DEVICE", 4, true},
        {-1, "LIBUSB_ERROR_IO", 1, true},
        {12, "", 0, false}, // a transferred count is no failure
    };
    for (const auto& c : cases) {
        LogCapture log;
        TBaseProbe base(log.Index());
        // An earlier failure of -9 comes first, so the second call must replace it and not keep
        // the old code.
        base.CheckResult(-9, "earlier: ");
        base.CheckResult(c.code, "Op: ");
        // LastError keeps the code as given, even a positive count. Only a negative code gets a
        // name, a system code (its negative, so -7 gives 7) and a log line made of the prefix and
        // the name.
        EXPECT_EQ(base.LastError(), c.code);
        EXPECT_EQ(base.LastErrorText(), c.name) << c.code;
        EXPECT_EQ(base.GetSystemErrorCode(), c.systemCode) << c.code;
        EXPECT_EQ(log.Contains(std::string("Op: ") + c.name), c.logged) << c.code;
    }
}

// The time-out is the multiplier times the bytes plus the constant. A result of zero or less
// becomes 1 ms, and a result above 32 bits is held at INT32_MAX. Read and write follow the same
// rule.
TEST(LibUsbBase, TimeoutsFollowTheByteRuleAndNeverMeanForever) {
    struct Case {
        int32_t multiplier, constant;
        int64_t bytes;
        uint32_t ms;
    };
    const Case cases[] = {
        {0, 1, 64, 1}, // read default
        {20, 0, 5, 100}, // write default
        {0, 200, 1024, 200}, // CDC read as a source opens it
        {40, 0, 3, 120}, // CDC write as a source opens it
        {0, 0, 10, 1}, // 0 would make libusb wait for ever
        {-5, 0, 10, 1}, // negative
        {20, 0, 0, 1}, // empty write
        {100000, 100000, 1 << 30, INT32_MAX}, // beyond 32 bits
    };
    TBaseProbe base(-1);
    // These are the defaults before any setter runs: 0 * 64 + 1 gives 1 for a read, and 20 * 5 + 0
    // gives 100 for a write.
    EXPECT_EQ(base.ReadTimeout(64), 1u);
    EXPECT_EQ(base.WriteTimeout(5), 100u);
    for (const auto& c : cases) {
        base.SetReadTimeouts(c.multiplier, c.constant);
        base.SetWriteTimeouts(c.multiplier, c.constant);
        EXPECT_EQ(base.ReadTimeout(c.bytes), c.ms) << c.multiplier << " " << c.constant << " " << c.bytes;
        EXPECT_EQ(base.WriteTimeout(c.bytes), c.ms) << c.multiplier << " " << c.constant << " " << c.bytes;
    }
}

TEST(LibUsbErrors, NamesMessagesAndStoredNumbers) {
    EXPECT_EQ(LibUsbErrorName(-7), "LIBUSB_ERROR_TIMEOUT");
    const ELibUsb e("Open", -3);
    // what() is the operation, ": " and the libusb error name, and Code keeps the number.
    EXPECT_STREQ(e.what(), "Open: LIBUSB_ERROR_ACCESS");
    EXPECT_EQ(e.Code(), -3);
    // A failed CDC read stores an I/O error and a vanished device as 6.
    const std::pair<int32_t, int32_t> numbers[] = {{1, 6}, {4, 6}, {7, 7}, {9, 9}, {0, 0}};
    // 1 and 4 both become 6, and every other number passes through unchanged.
    for (auto [in, out] : numbers) EXPECT_EQ(UsbReadErrorNumber(in), out) << in;
    const std::string v = LibUsbVersionText();
    // The version text is expected to have four parts separated by dots.
    EXPECT_EQ(std::count(v.begin(), v.end(), '.'), 3) << v;
}

// ---- Enumeration

TEST_F(UsbBus, FindsEachCounterByItsIdsWithItsStrings) {
    struct Case {
        UsbDeviceRecord record;
    };
    // Three CDC layouts and three HID devices are plugged in. The two HID counters share a VID and
    // differ in PID.
    const Case cases[] = {
        {ColdfireCdcRecord("0000A1B2_Lab")},        {EspCdcRecord("0000C3D4", 0x16D0, 0x0612)},
        {EspCdcRecord("0000E5F6", 0x303A, 0x4001)}, {HidCounterRecord("00001234", 0x0003)},
        {HidCounterRecord("00005678", 0x0004)},     {HidBootloaderRecord("00009ABC")},
    };
    std::vector<EmulatedUsbDevice*> plugged;
    for (const auto& c : cases) plugged.push_back(&UsbEmulation::Add(c.record));
    UsbDeviceRecord stranger = ColdfireCdcRecord("other");
    stranger.VID = 0x1234;
    // A device with the same layout but a foreign VID must not turn up in any search below.
    UsbEmulation::Add(stranger);

    for (size_t i = 0; i < std::size(cases); ++i) {
        const UsbDeviceRecord& r = cases[i].record;
        // Each pair of ids must find exactly one entry, at the bus address of the device plugged
        // for it.
        const auto found = LibUsbFindDevices(r.VID, r.PID);
        ASSERT_EQ(found.size(), 1u) << r.Serialnumber;
        EXPECT_EQ(found[0].VID(), r.VID);
        EXPECT_EQ(found[0].PID(), r.PID);
        EXPECT_EQ(found[0].Address(), plugged[i]->Address());
        const TVQ_UsbStrings s = found[0].ReadStrings();
        EXPECT_EQ(s.Serialnumber, r.Serialnumber);
        EXPECT_EQ(s.Product, r.Product);
        EXPECT_EQ(s.Manufacturer, r.Manufacturer);
        // ReadSerialnumber must agree with the serial number inside ReadStrings.
        EXPECT_EQ(found[0].ReadSerialnumber(), r.Serialnumber);
    }
    // A PID that no plugged device carries gives an empty list, not an exception.
    EXPECT_TRUE(LibUsbFindDevices(0x16D0, 0x0613).empty());
}

TEST_F(UsbBus, StringsWithoutDescriptorAreEmptyAndUnreadableOnesRaise) {
    // With no string descriptors the strings come back empty, and no exception is raised.
    UsbDeviceRecord bare = ColdfireCdcRecord("");
    bare.Product.clear();
    bare.Manufacturer.clear();
    UsbEmulation::Add(bare);
    auto found = LibUsbFindDevices(0x16D0, 0x0610);
    ASSERT_EQ(found.size(), 1u);
    const TVQ_UsbStrings s = found[0].ReadStrings();
    EXPECT_EQ(s.Serialnumber + s.Product + s.Manufacturer, "");
    // The bare device is removed so that the stalling device below is the only one the search
    // finds.
    UsbEmulation::RemoveAll();

    auto& dev = UsbEmulation::Add(HidCounterRecord("00001234"));
    // The device stalls its string requests. ReadStrings raises an ELibUsb named after GetString,
    // with LIBUSB_ERROR_PIPE (-9).
    dev.SetStringsStall(true);
    found = LibUsbFindDevices(0xC1CA, 0x0003);
    ASSERT_EQ(found.size(), 1u);
    try {
        found[0].ReadStrings();
        FAIL() << "strings read from a device that stalls them";
    } catch (const ELibUsb& e) {
        EXPECT_STREQ(e.what(), "GetString: LIBUSB_ERROR_PIPE");
        EXPECT_EQ(e.Code(), -9);
    }
}

// ---- Opening

TEST_F(UsbBus, OpensTheDeviceWithTheSerialNumberAmongEqualIds) {
    auto& a = UsbEmulation::Add(ColdfireCdcRecord("0000AAAA"));
    auto& b = UsbEmulation::Add(ColdfireCdcRecord("0000BBBB"));
    // Both devices carry the same ids, so only the serial number tells them apart.
    TVQ_LibUsbDeviceCDC cdc(Log.Index(), 0x16D0, 0x0610, "0000BBBB");
    GenerousTimeouts(cdc);
    int32_t written = 0;
    ASSERT_TRUE(cdc.Write(std::string_view("\x85\x10", 2), written));
    // Only the device with the matching serial gets the bytes on OUT 0x03 and has interface 1
    // claimed.
    EXPECT_EQ(b.Out(0x03), std::vector<std::string>{std::string("\x85\x10", 2)});
    EXPECT_TRUE(a.Out(0x03).empty());
    EXPECT_TRUE(b.ClaimedByHost(1));
    EXPECT_FALSE(a.ClaimedByHost(1));
}

TEST_F(UsbBus, RefusesAMissingOrAmbiguousDevice) {
    struct Case {
        const char* name;
        std::vector<std::string> plugged;
        bool stringsStall;
        const char* message;
        const char* logLine;
    };
    // A device that is missing, holds another serial, has an unreadable serial, or appears twice
    // with this serial is refused. All four end in a plain std::runtime_error, and the log says
    // why.
    const Case cases[] = {
        {"none",
         {},
         false,
         "LibUsb: VQ_USB device not found.",
         "TVQ_LibUsbDevice.Create (16D0, 0610, 0000AAAA) device not found"},
        {"other serial", {"0000AAAB"}, false, "LibUsb: VQ_USB device not found.", "device not found"},
        {"serial unreadable", {"0000AAAA"}, true, "LibUsb: VQ_USB device not found.", "device not found"},
        {"twice",
         {"0000AAAA", "0000AAAA"},
         false,
         "LibUsb: More than one VQ_USB device found.",
         "TVQ_LibUsbDevice.Create (16D0, 0610, 0000AAAA) more than one device found: 2"},
    };
    for (const auto& c : cases) {
        LogCapture log;
        for (const auto& serial : c.plugged)
            UsbEmulation::Add(ColdfireCdcRecord(serial)).SetStringsStall(c.stringsStall);
        try {
            TVQ_LibUsbDeviceCDC cdc(log.Index(), 0x16D0, 0x0610, "0000AAAA");
            ADD_FAILURE() << c.name << ": opened";
        } catch (const ELibUsb& e) {
            ADD_FAILURE() << c.name << ": libusb failure " << e.what();
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), c.message) << c.name;
        }
        EXPECT_TRUE(log.Contains(c.logLine)) << c.name << "\n" << log.Text();
        // A refused open must not write the "Created" line.
        EXPECT_FALSE(log.Contains("Created")) << c.name;
        UsbEmulation::RemoveAll();
    }
}

TEST_F(UsbBus, CdcSetsConfigurationOneOnlyWhenAnotherIsActive) {
    // Active configuration (0: unconfigured) and the configuration requests expected.
    const std::pair<uint8_t, int> cases[] = {{1, 0}, {0, 1}, {2, 1}};
    for (auto [active, sets] : cases) {
        UsbDeviceRecord r = ColdfireCdcRecord("0000AAAA");
        r.ActiveConfiguration = active;
        auto& dev = UsbEmulation::Add(r);
        try {
            TVQ_LibUsbDeviceCDC cdc(Log.Index(), 0x16D0, 0x0610, "0000AAAA");
            EXPECT_EQ(dev.SetConfigurationCount(), sets) << int(active);
        } catch (const std::exception& e) {
            ADD_FAILURE() << int(active) << ": " << e.what();
        }
        UsbEmulation::RemoveAll();
    }
}

TEST_F(UsbBus, CdcClaimTakesTheInterfaceFromTheKernelDriverAndGivesItBack) {
    auto& dev = UsbEmulation::Add(ColdfireCdcRecord("0000AAAA"));
    // Before opening, the kernel driver cdc_acm holds interface 1.
    ASSERT_EQ(dev.KernelDriver(1), "cdc_acm");
    {
        // Opening detaches cdc_acm and claims interface 1, with no reset yet. Closing at the end
        // of the block gives the claim back, reattaches cdc_acm and resets the device once.
        TVQ_LibUsbDeviceCDC cdc(Log.Index(), 0x16D0, 0x0610, "0000AAAA");
        EXPECT_EQ(cdc.ClaimedInterface(), 1);
        EXPECT_EQ(dev.KernelDriver(1), "");
        EXPECT_TRUE(dev.ClaimedByHost(1));
        EXPECT_EQ(dev.ResetCount(), 0);
    }
    EXPECT_FALSE(dev.ClaimedByHost(1));
    EXPECT_EQ(dev.KernelDriver(1), "cdc_acm");
    EXPECT_EQ(dev.ResetCount(), 1);
    const std::string text = Log.Text();
    const char* order[] = {"TVQ_LibUsbDeviceCDC.Create: VID=16D0, PID=0610, Serialnumber=0000AAAA",
                           "LTVQ_LibUsbDeviceCDC.Created: Serialnumber=0000AAAA",
                           "LibUsb Destroy VQ_CDC VID=16D0, PID=0610, Serialnumber=0000AAAA",
                           "LibUsb Destroy -> reset"};
    size_t at = 0;
    // Each line is searched from where the one before it was found, so the lines must appear in
    // this order.
    for (const char* line : order) {
        const size_t p = text.find(line, at);
        ASSERT_NE(p, std::string::npos) << line << "\n" << text;
        at = p;
    }
    EXPECT_FALSE(Log.Contains("ERROR")) << text;
}

TEST_F(UsbBus, CdcOpeningFailsOnABusyInterfaceOrAMissingPart) {
    struct Case {
        const char* name;
        UsbDeviceRecord record;
        bool claimedElsewhere;
        bool openedTwice;
        const char* message;
        int32_t code;
    };
    UsbDeviceRecord noDataInterface = ColdfireCdcRecord("0000AAAA");
    // With the last interface gone, the data interface is missing and the interface search fails.
    noDataInterface.Interfaces.pop_back();
    // An ESP layout (OUT 0x02) under the Coldfire product id, which writes to 0x03.
    UsbDeviceRecord wrongOut = EspCdcRecord("0000AAAA");
    wrongOut.PID = 0x0610;
    // A claim held by another program and a second opening by this process both end in
    // LIBUSB_ERROR_BUSY. A missing interface or OUT endpoint ends in LIBUSB_ERROR_NOT_FOUND (-5).
    const Case cases[] = {
        {"claimed by another program", ColdfireCdcRecord("0000AAAA"), true, false, "ClaimInterface: LIBUSB_ERROR_BUSY",
         -6},
        {"opened twice", ColdfireCdcRecord("0000AAAA"), false, true, "ClaimInterface: LIBUSB_ERROR_BUSY", -6},
        {"no data interface", noDataInterface, false, false, "FindInterface: LIBUSB_ERROR_NOT_FOUND", -5},
        {"no OUT endpoint 0x03", wrongOut, false, false, "FindEndpoint: LIBUSB_ERROR_NOT_FOUND", -5},
    };
    for (const auto& c : cases) {
        auto& dev = UsbEmulation::Add(c.record);
        if (c.claimedElsewhere) {
            // The kernel driver is taken away so that the only thing blocking the claim is the
            // other program holding it.
            dev.SetKernelDriver(1, "");
            dev.SetClaimedElsewhere(1, true);
        }
        std::unique_ptr<TVQ_LibUsbDeviceCDC> first;
        // The first opening stays alive through the attempt, so the second one finds the interface
        // already claimed.
        if (c.openedTwice) first = std::make_unique<TVQ_LibUsbDeviceCDC>(Log.Index(), 0x16D0, 0x0610, "0000AAAA");
        try {
            TVQ_LibUsbDeviceCDC cdc(Log.Index(), 0x16D0, 0x0610, "0000AAAA");
            ADD_FAILURE() << c.name << ": opened";
        } catch (const ELibUsb& e) {
            EXPECT_STREQ(e.what(), c.message) << c.name;
            EXPECT_EQ(e.Code(), c.code) << c.name;
        }
        if (c.openedTwice) {
            EXPECT_TRUE(dev.ClaimedByHost(1)) << "the first opening keeps its claim";
            // Releasing the first opening drops its claim, so the check below holds for every
            // case.
            first.reset();
        }
        // A failed opening must leave no claim behind, whatever step it failed at.
        EXPECT_FALSE(dev.ClaimedByHost(1)) << c.name;
        UsbEmulation::RemoveAll();
    }
}

// ---- CDC transfers

TEST_F(UsbBus, CdcWritesByteExactToTheOutEndpointOfTheProduct) {
    // PID 0x0610 writes to OUT 0x03 and the two other layouts write to 0x02. All three read from
    // IN 0x82.
    const std::pair<UsbDeviceRecord, uint8_t> cases[] = {
        {ColdfireCdcRecord("0000AAAA"), 0x03},
        {EspCdcRecord("0000AAAA", 0x16D0, 0x0612), 0x02},
        {EspCdcRecord("0000AAAA", 0x303A, 0x4001), 0x02},
    };
    const std::string data = AllByteValues();
    for (const auto& [record, out] : cases) {
        auto& dev = UsbEmulation::Add(record);
        {
            TVQ_LibUsbDeviceCDC cdc(Log.Index(), record.VID, record.PID, "0000AAAA");
            GenerousTimeouts(cdc);
            EXPECT_EQ(cdc.OutEndpoint(), out);
            EXPECT_EQ(cdc.InEndpoint(), 0x82);
            int32_t written = 0;
            EXPECT_TRUE(cdc.Write(data, written));
            EXPECT_EQ(written, 256);
            EXPECT_EQ(cdc.LastError(), 0);
        }
        // All 256 bytes arrive as one transfer, byte for byte.
        EXPECT_EQ(dev.Out(out), std::vector<std::string>{data}) << std::hex << record.PID;
        UsbEmulation::RemoveAll();
    }
}

TEST_F(UsbBus, CdcReadsFollowPacketBoundariesAndTimeOutQuietly) {
    struct Case {
        const char* name;
        std::string pushed;
        bool zeroLengthPacket;
        std::vector<size_t> reads; // buffer size of each read
        std::vector<int32_t> transferred; // bytes of each read
        std::vector<int32_t> lastError; // 0 or -7 (time-out) after each read
    };
    // These rows assume 64-byte packets. A read ends with a short packet, a full buffer, a
    // zero-length packet or the time-out. Reading 100 bytes through 64-byte buffers gives 64 and
    // then 36, while one 512-byte buffer takes all 100 because 36 is a short packet. A time-out
    // leaves the bytes already read and sets -7.
    const Case cases[] = {
        {"short packet ends the read", Bytes(3, 1), false, {64}, {3}, {0}},
        {"chunk over two reads", Bytes(100, 2), false, {64, 64}, {64, 36}, {0, 0}},
        {"chunk in one large read", Bytes(100, 3), false, {512}, {100}, {0}},
        {"full packets ended by a zero-length packet", Bytes(128, 4), true, {512}, {128}, {0}},
        {"full packet then silence", Bytes(64, 5), false, {512}, {64}, {-7}},
        {"nothing", "", false, {64}, {0}, {-7}},
    };
    for (const auto& c : cases) {
        LogCapture log;
        auto& dev = UsbEmulation::Add(ColdfireCdcRecord("0000AAAA"));
        {
            TVQ_LibUsbDeviceCDC cdc(log.Index(), 0x16D0, 0x0610, "0000AAAA");
            // The time-out is a fixed 200 ms, so rows ending in silence finish quickly.
            cdc.SetReadTimeouts(0, 200);
            dev.PushIn(0x82, c.pushed);
            if (c.zeroLengthPacket) dev.PushZeroLengthPacket(0x82);
            std::string got;
            for (size_t i = 0; i < c.reads.size(); ++i) {
                std::vector<uint8_t> buf(c.reads[i]);
                int32_t n = -1;
                // Read returns true even when it times out, and LastErrorText stays empty. A
                // time-out is a normal end here, not a failure.
                EXPECT_TRUE(cdc.Read(buf, n)) << c.name;
                EXPECT_EQ(n, c.transferred[i]) << c.name << " read " << i;
                EXPECT_EQ(cdc.LastError(), c.lastError[i]) << c.name << " read " << i;
                EXPECT_EQ(cdc.LastErrorText(), "") << c.name;
                // max(n, 0) keeps a failed read with a negative count from building a string of
                // invalid length.
                got += Text(buf.data(), std::max(n, 0));
            }
            EXPECT_EQ(got, c.pushed) << c.name;
        }
        // No "READ" error line appears for any row, including the time-outs.
        EXPECT_FALSE(log.Contains("READ")) << c.name << "\n" << log.Text();
        UsbEmulation::RemoveAll();
    }
}

// The emulated node is a regular file, on which poll() never waits; the harness's own poll
// lets libusb's event loop sleep until a transfer can be reaped. Without it a read waiting
// for data asks for finished transfers thousands of times and keeps a core busy.
TEST_F(UsbBus, AReadWaitingForDataLeavesTheEmulatedBusAsleep) {
    auto& dev = UsbEmulation::Add(ColdfireCdcRecord("0000AAAA"));
    TVQ_LibUsbDeviceCDC cdc(Log.Index(), 0x16D0, 0x0610, "0000AAAA");
    cdc.SetReadTimeouts(0, 500);
    // Only the reap requests made during this wait are counted, starting from this baseline.
    const int before = dev.ReapRequests();
    std::vector<uint8_t> buf(64);
    int32_t n = -1;
    EXPECT_TRUE(cdc.Read(buf, n));
    EXPECT_EQ(n, 0);
    EXPECT_EQ(cdc.LastError(), -7);
    // During 500 ms of waiting, fewer than 50 reaps were asked for, so the loop slept instead of
    // spinning.
    EXPECT_LT(dev.ReapRequests() - before, 50);
    // Data pushed while a read waits still wakes it.
    cdc.SetReadTimeouts(0, 20000);
    // The pusher waits until the read's transfer is in flight, so the data arrives during the wait
    // and not before it.
    auto pusher = std::async(std::launch::async, [&] {
        EXPECT_TRUE(dev.WaitInFlight(0x82, 1));
        dev.PushIn(0x82, Bytes(3, 1));
    });
    EXPECT_TRUE(cdc.Read(buf, n));
    pusher.get();
    EXPECT_EQ(Text(buf.data(), n), Bytes(3, 1));
}

TEST_F(UsbBus, CdcReadNeverReportsMoreThanItsBuffer) {
    // A count from below larger than the transfer (libusb passes it on unchecked).
    auto& dev = UsbEmulation::Add(ColdfireCdcRecord("0000AAAA"));
    TVQ_LibUsbDeviceCDC cdc(Log.Index(), 0x16D0, 0x0610, "0000AAAA");
    GenerousTimeouts(cdc);
    // The device reports 5000 bytes for a three-byte transfer.
    dev.InjectInflatedLength(0x82, "abc", 5000);
    uint8_t buf[64];
    int32_t n = -1;
    EXPECT_TRUE(cdc.Read(buf, n));
    // The count is held to the 64-byte buffer, so a caller can never index past it.
    EXPECT_EQ(n, 64);
}

TEST_F(UsbBus, CdcWriteTimeoutIsTrueButLogged) {
    auto& dev = UsbEmulation::Add(ColdfireCdcRecord("0000AAAA"));
    TVQ_LibUsbDeviceCDC cdc(Log.Index(), 0x16D0, 0x0610, "0000AAAA");
    // The device stops accepting on OUT 0x03, so the write can end only through its time-out.
    dev.SetOutAccepting(0x03, false);
    // With no time per byte and none added the rule gives 0 ms, which libusb would read as
    // "no limit"; the write must still end.
    cdc.SetWriteTimeouts(0, 0);
    auto pending = std::async(std::launch::async, [&] {
        int32_t written = -1;
        const bool ok = cdc.Write(std::string_view("\xBE\x00", 2), written);
        return std::make_pair(ok, written);
    });
    // If the write does not end within 10 s, unplugging ends it, so the test fails instead of
    // hanging the run.
    if (pending.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        dev.Unplug(); // ends the transfer so the test can report
        pending.wait();
        FAIL() << "write without a time-out did not end";
    }
    const auto [ok, written] = pending.get();
    // A write time-out still returns true, with 0 bytes written and -7 recorded. Unlike a read
    // time-out, it is logged as an error.
    EXPECT_TRUE(ok);
    EXPECT_EQ(written, 0);
    EXPECT_EQ(cdc.LastError(), -7);
    EXPECT_EQ(cdc.GetSystemErrorCode(), 7);
    EXPECT_TRUE(Log.Contains("ERROR: LibUsbDeviceCDC.WRITE: LIBUSB_ERROR_TIMEOUT")) << Log.Text();
}

TEST_F(UsbBus, CdcReadFailuresAreRecordedAndLogged) {
    struct Case {
        const char* name;
        int urbStatus; // 0: the device is unplugged while the read waits
        int32_t lastError;
        const char* line;
        int32_t storedNumber;
    };
    // Stall, protocol error and unplug give -9, -1 and -4. The stored numbers show the rule of
    // UsbReadErrorNumber: the system code 9 stays 9, while 1 and 4 both become 6.
    const Case cases[] = {
        {"stall", vqtest::CUrbStall, -9, "LibUsbDeviceCDC.READ: LIBUSB_ERROR_PIPE", 9},
        {"protocol error", vqtest::CUrbProtocol, -1, "LibUsbDeviceCDC.READ: LIBUSB_ERROR_IO", 6},
        {"unplugged", 0, -4, "LibUsbDeviceCDC.READ: LIBUSB_ERROR_NO_DEVICE", 6},
    };
    for (const auto& c : cases) {
        LogCapture log;
        auto& dev = UsbEmulation::Add(ColdfireCdcRecord("0000AAAA"));
        {
            TVQ_LibUsbDeviceCDC cdc(log.Index(), 0x16D0, 0x0610, "0000AAAA");
            // The 60 s time-out is far longer than the test, so the read can only end through the
            // injected failure.
            cdc.SetReadTimeouts(0, 60000);
            auto pending = std::async(std::launch::async, [&] {
                uint8_t buf[64];
                int32_t n = -1;
                return std::make_pair(cdc.Read(buf, n), n);
            });
            // The failure is injected only once the read's transfer is in flight, so it hits a
            // read that is actually waiting.
            ASSERT_TRUE(dev.WaitInFlight(0x82, 1)) << c.name;
            if (c.urbStatus) dev.InjectInStatus(0x82, c.urbStatus);
            else dev.Unplug();
            ASSERT_EQ(pending.wait_for(std::chrono::seconds(30)), std::future_status::ready) << c.name;
            const auto [ok, n] = pending.get();
            // A failed read returns false and reports 0 bytes.
            EXPECT_FALSE(ok) << c.name;
            EXPECT_EQ(n, 0) << c.name;
            EXPECT_EQ(cdc.LastError(), c.lastError) << c.name;
            EXPECT_EQ(UsbReadErrorNumber(cdc.GetSystemErrorCode()), c.storedNumber) << c.name;
            EXPECT_TRUE(log.Contains(c.line)) << c.name << "\n" << log.Text();
        }
        if (!c.urbStatus) {
            // The destructor still runs its steps on a vanished device and logs what failed.
            EXPECT_TRUE(log.Contains("LibUsb Destroy reset failed")) << log.Text();
        }
        UsbEmulation::RemoveAll();
    }
}

TEST_F(UsbBus, UnpluggedDeviceFailsAndOpensAgainAfterReplug) {
    // The device comes back either at its old address (0) or at address 77.
    const int newAddresses[] = {0, 77}; // 0: the same address
    for (int address : newAddresses) {
        auto& dev = UsbEmulation::Add(ColdfireCdcRecord("0000AAAA"));
        {
            TVQ_LibUsbDeviceCDC cdc(Log.Index(), 0x16D0, 0x0610, "0000AAAA");
            dev.Unplug();
            int32_t written = -1;
            // Once unplugged, the open handle's write fails with -4, and a new opening throws
            // because the device cannot be found.
            EXPECT_FALSE(cdc.Write(std::string_view("\x01", 1), written));
            EXPECT_EQ(cdc.LastError(), -4);
            EXPECT_THROW(TVQ_LibUsbDeviceCDC(Log.Index(), 0x16D0, 0x0610, "0000AAAA"), std::runtime_error);
            dev.Replug(address);
            // The handle from before the unplug stays dead, as on a real bus.
            EXPECT_FALSE(cdc.Write(std::string_view("\x01", 1), written));
        }
        // The device comes back on its own time, as on a real bus: open once it is there.
        std::unique_ptr<TVQ_LibUsbDeviceCDC> opened;
        // The constructor is retried until it stops throwing, because the device reappears on the
        // bus only after some delay.
        ASSERT_TRUE(WaitUntil([&] {
            try {
                opened = std::make_unique<TVQ_LibUsbDeviceCDC>(Log.Index(), 0x16D0, 0x0610, "0000AAAA");
                return true;
            } catch (const std::runtime_error&) {
                return false;
            }
        }));
        TVQ_LibUsbDeviceCDC& again = *opened;
        GenerousTimeouts(again);
        if (address) {
            EXPECT_EQ(dev.Address(), address);
        }
        const std::string reply = Bytes(40, 9);
        // The new handle must work in both directions: 40 bytes in, and a command out on 0x03.
        dev.PushIn(0x82, reply);
        uint8_t buf[64];
        int32_t n = 0;
        EXPECT_TRUE(again.Read(buf, n));
        EXPECT_EQ(Text(buf, n), reply);
        int32_t written = 0;
        EXPECT_TRUE(again.Write(std::string_view("\x85\x60", 2), written));
        EXPECT_EQ(dev.Out(0x03), std::vector<std::string>{std::string("\x85\x60", 2)});
        UsbEmulation::RemoveAll();
    }
}

// ---- HID

TEST_F(UsbBus, HidOpenClaimsInterfaceZeroWithoutResetAndGivesTheDriverBack) {
    auto& dev = UsbEmulation::Add(HidCounterRecord("00001234"));
    {
        // Both report sizes are 129: the report id byte and 128 bytes of data.
        TVQ_LibUsbDeviceHID hid(Log.Index(), 0xC1CA, 0x0003, "00001234");
        EXPECT_EQ(hid.InputReportSize(), 129);
        EXPECT_EQ(hid.OutputReportSize(), 129);
        // HID claims interface 0 and detaches usbhid. Closing gives usbhid back, with no reset and
        // no configuration request, unlike CDC.
        EXPECT_EQ(hid.ClaimedInterface(), 0);
        EXPECT_EQ(dev.KernelDriver(0), "");
        EXPECT_TRUE(dev.ClaimedByHost(0));
    }
    EXPECT_EQ(dev.KernelDriver(0), "usbhid");
    EXPECT_FALSE(dev.ClaimedByHost(0));
    EXPECT_EQ(dev.ResetCount(), 0);
    EXPECT_EQ(dev.SetConfigurationCount(), 0);
    EXPECT_TRUE(Log.Contains("LibUsb Destroy VQ_HID VID=C1CA, PID=0003, Serialnumber=00001234"));
    EXPECT_FALSE(Log.Contains("ERROR")) << Log.Text();
}

TEST_F(UsbBus, HidReadsOneReportFromTwoPackets) {
    auto& dev = UsbEmulation::Add(HidCounterRecord("00001234"));
    TVQ_LibUsbDeviceHID hid(Log.Index(), 0xC1CA, 0x0003, "00001234");
    const std::string report = Bytes(128, 11);
    // The first 128 bytes make up one report. The last 64 bytes are the first packet of the next
    // one.
    dev.PushIn(0x81, report + Bytes(64, 12)); // and the first packet of the next report
    std::string data;
    int32_t got = 0;
    ASSERT_TRUE(hid.Read(data, 129, got));
    EXPECT_EQ(got, 129);
    // The read puts a blank in front of the 128 bytes in place of the report id, giving 129.
    EXPECT_EQ(data, " " + report);
    EXPECT_EQ(hid.LastError(), 0);
    // One report takes two transfers of 64 bytes each, and each one is logged.
    EXPECT_EQ(Log.CountOf("LibUsbDeviceHID.Read hid_read liefert anz=64"), 2u);
    EXPECT_TRUE(Log.Contains("LibUsbDeviceHID.Read BytesToRead=129"));
    // The log shows the start of the report in hex: 20 for the blank, then the first 8 data bytes.
    EXPECT_TRUE(Log.Contains("LibUsbDeviceHID.Read liefert: 20" + StrToHex(report.substr(0, 8))));
    // Only two packets are taken. The third stays on the device and becomes the start of the next
    // report.
    EXPECT_EQ(dev.PendingIn(0x81), 64u) << "only what a report needs is taken from the device";
    dev.PushIn(0x81, Bytes(64, 13));
    ASSERT_TRUE(hid.Read(data, 129, got));
    // The packet left over from before and the new one together make the second report.
    EXPECT_EQ(data, " " + Bytes(64, 12) + Bytes(64, 13));
}

TEST_F(UsbBus, HidReadThatTimesOutIsEmptyAndTrue) {
    UsbEmulation::Add(HidCounterRecord("00001234"));
    TVQ_LibUsbDeviceHID hid(Log.Index(), 0xC1CA, 0x0003, "00001234");
    std::string data = "old";
    int32_t got = -1;
    // A time-out returns true with 0 bytes, clears data from "old" to empty, and records -7.
    EXPECT_TRUE(hid.Read(data, 129, got));
    EXPECT_EQ(got, 0);
    EXPECT_EQ(data, "");
    EXPECT_EQ(hid.LastError(), -7);
    EXPECT_TRUE(Log.Contains("read_callback(LIBUSB_TRANSFER_TIMED_OUT): LIBUSB_ERROR_TIMEOUT"));
    EXPECT_TRUE(Log.Contains("hid_read.TransferCanceled: FLastError=-7"));
    EXPECT_TRUE(Log.Contains("LibUsbDeviceHID.Read hid_read liefert anz=-7"));
}

TEST_F(UsbBus, HidTransferEndingsAsTheCompletionSeesThem) {
    struct Case {
        const char* name;
        int urbStatus; // 0: plain data
        std::string data;
        int32_t result;
        int32_t lastError;
        std::vector<std::string> lines;
    };
    // hid_read returns the byte count, or a negative error when there are no bytes. An overflow
    // that still carries 2 bytes returns 2 but records -8. With no bytes it returns -8. A transfer
    // error and a stall both give -1, and a stall is logged as an unknown transfer code.
    const Case cases[] = {
        {"data", 0, "\x01\x02\x03", 3, 0, {}},
        {"zero-length packet", 0, "", 0, 0, {}},
        {"overflow with data",
         vqtest::CUrbOverflow,
         "\x0A\x0B",
         2,
         -8,
         {"read_callback TRANSFER_OVERFLOW received(2)=0A0B",
          "read_callback(LIBUSB_TRANSFER_OVERFLOW): LIBUSB_ERROR_OVERFLOW"}},
        {"overflow without data",
         vqtest::CUrbOverflow,
         "",
         -8,
         -8,
         {"read_callback TRANSFER_OVERFLOW received(0)=", "hid_read.TransferCanceled: FLastError=-8"}},
        {"transfer error",
         vqtest::CUrbProtocol,
         "",
         -1,
         -1,
         {"read_callback(LIBUSB_TRANSFER_ERROR): LIBUSB_ERROR_IO", "hid_read.TransferCanceled: FLastError=-1"}},
        {"stall", vqtest::CUrbStall, "", -1, -1, {"read_callback(unknown transfer code: 4): LIBUSB_ERROR_IO"}},
    };
    for (const auto& c : cases) {
        LogCapture log;
        auto& dev = UsbEmulation::Add(HidCounterRecord("00001234"));
        {
            TVQ_LibUsbDeviceHID hid(log.Index(), 0xC1CA, 0x0003, "00001234");
            // A row with a status injects it. Otherwise the row sends an empty packet or plain
            // data.
            if (c.urbStatus) dev.InjectInStatus(0x81, c.urbStatus, c.data);
            else if (c.data.empty()) dev.PushZeroLengthPacket(0x81);
            else dev.PushIn(0x81, c.data);
            std::string data;
            EXPECT_EQ(hid.hid_read(data, 64), c.result) << c.name;
            // data holds bytes only when the result is positive. An error result leaves it empty.
            EXPECT_EQ(data, c.result > 0 ? c.data : "") << c.name;
            EXPECT_EQ(hid.LastError(), c.lastError) << c.name;
            for (const auto& line : c.lines)
                EXPECT_TRUE(log.Contains(line)) << c.name << ": " << line << "\n" << log.Text();
            // The plain data and zero-length rows must log no error at all.
            if (c.lines.empty()) {
                EXPECT_FALSE(log.Contains("ERROR")) << c.name << "\n" << log.Text();
            }
        }
        UsbEmulation::RemoveAll();
    }
}

TEST_F(UsbBus, HidCompletionNeverTakesMoreThanItsBuffer) {
    // A completion that claims more bytes than the 64-byte transfer buffer holds.
    auto& dev = UsbEmulation::Add(HidCounterRecord("00001234"));
    TVQ_LibUsbDeviceHID hid(Log.Index(), 0xC1CA, 0x0003, "00001234");
    // The completion claims 5000 bytes for a two-byte transfer whose buffer holds 64.
    dev.InjectInflatedLength(0x81, "\x01\x02", 5000);
    std::string data;
    // Even with room for 4096, the count is held to the 64-byte transfer buffer.
    EXPECT_EQ(hid.hid_read(data, 4096), 64);
    EXPECT_EQ(data.size(), 64u);
    dev.PushIn(0x81, "\x07");
    // The next read returns just the new byte, so nothing of the claimed rest is handed out later.
    EXPECT_EQ(hid.hid_read(data, 4096), 1) << "nothing of the claimed rest is handed out later";
    EXPECT_EQ(data, "\x07");
}

TEST_F(UsbBus, HidReadEndsWhenAnotherThreadCancelsIt) {
    auto& dev = UsbEmulation::Add(HidCounterRecord("00001234"));
    TVQ_LibUsbDeviceHID hid(Log.Index(), 0xC1CA, 0x0003, "00001234");
    // Cancel while the read waits for its transfer.
    auto pending = std::async(std::launch::async, [&] {
        std::string data;
        return hid.hid_read(data, 64);
    });
    // The cancel is issued only once the transfer is in flight, so it ends a read that is actually
    // waiting.
    ASSERT_TRUE(dev.WaitInFlight(0x81, 1));
    hid.CancelRead();
    ASSERT_EQ(pending.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    // A cancel makes hid_read return -1 and is logged as CANCELLED, not as a time-out.
    EXPECT_EQ(pending.get(), -1);
    EXPECT_TRUE(Log.Contains("read_callback(LIBUSB_TRANSFER_CANCELLED): LIBUSB_ERROR_IO")) << Log.Text();
    EXPECT_FALSE(Log.Contains("TIMED_OUT")) << "cancelled, not timed out";

    // A cancel with no read running ends the next read; the one after reads again.
    const size_t mark = Log.Mark();
    hid.CancelRead();
    std::string data;
    // The cancel made while no read ran is kept and ends this read with -1.
    EXPECT_EQ(hid.hid_read(data, 64), -1);
    EXPECT_NE(Log.Since(mark).find("LIBUSB_TRANSFER_CANCELLED"), std::string::npos);
    dev.PushIn(0x81, "\x42");
    // That kept cancel is used up now, so the read after it works again and leaves no transfer in
    // flight.
    EXPECT_EQ(hid.hid_read(data, 64), 1);
    EXPECT_EQ(data, "\x42");
    EXPECT_EQ(dev.InFlight(0x81), 0);
}

TEST_F(UsbBus, HidReadEndsWithNoDeviceWhenUnplugged) {
    auto& dev = UsbEmulation::Add(HidCounterRecord("00001234"));
    TVQ_LibUsbDeviceHID hid(Log.Index(), 0xC1CA, 0x0003, "00001234");
    auto pending = std::async(std::launch::async, [&] {
        std::string data;
        int32_t got = -1;
        const bool ok = hid.Read(data, 129, got);
        return std::make_pair(ok, got);
    });
    ASSERT_TRUE(dev.WaitInFlight(0x81, 1));
    dev.Unplug();
    ASSERT_EQ(pending.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    const auto [ok, got] = pending.get();
    // An unplug during Read returns false with 0 bytes and system code 4.
    EXPECT_FALSE(ok);
    EXPECT_EQ(got, 0);
    EXPECT_EQ(hid.GetSystemErrorCode(), 4);
    EXPECT_TRUE(Log.Contains("read_callback(LIBUSB_TRANSFER_NO_DEVICE): LIBUSB_ERROR_NO_DEVICE"));
    EXPECT_TRUE(Log.Contains("LibUsbDeviceHID.READ: LIBUSB_ERROR_NO_DEVICE"));
    std::string data;
    // A later hid_read fails as soon as it tries to submit, with -4, and does not wait.
    EXPECT_EQ(hid.hid_read(data, 64), -4);
    EXPECT_TRUE(Log.Contains("libusb_submit_transfer: LIBUSB_ERROR_NO_DEVICE"));
}

TEST_F(UsbBus, HidOutputReportsGoOutAsSetReport) {
    struct Case {
        const char* name;
        std::string report;
        bool stall;
        int limit;
        bool ok;
        int32_t written;
        uint16_t value;
        std::string sent;
        const char* line;
    };
    const std::string block = Bytes(128, 21);
    // Every report goes out as one class request (type 0x21, request 0x09). Its value's low byte
    // is the report id. A leading id of 0 is not sent, but it still counts in written, so 128 data
    // bytes give 129. Any other id goes out with the data. A device that takes only 100 bytes
    // gives 101.
    const Case cases[] = {
        {"report id 0 is not sent", std::string(1, '\0') + block, false, -1, true, 129, 0x0200, block, nullptr},
        {"report id 5 goes with the data", "\x05\x85\x60", false, -1, true, 3, 0x0205, "\x05\x85\x60", nullptr},
        {"device takes part", std::string(1, '\0') + block, false, 100, true, 101, 0x0200, block.substr(0, 100),
         nullptr},
        {"stall", std::string(1, '\0') + block, true, -1, false, 0, 0, "",
         "libusb_control_transfer: LIBUSB_ERROR_PIPE"},
        {"nothing at all", "", false, -1, false, 0, 0, "", "libusb_control_transfer: LIBUSB_ERROR_INVALID_PARAM"},
    };
    for (const auto& c : cases) {
        LogCapture log;
        auto& dev = UsbEmulation::Add(HidCounterRecord("00001234"));
        // A stall or an empty report makes Write return false with 0 written. No control request
        // is recorded, and the libusb error is logged.
        dev.SetClassRequestsStall(c.stall);
        dev.SetControlOutLimit(c.limit);
        {
            TVQ_LibUsbDeviceHID hid(log.Index(), 0xC1CA, 0x0003, "00001234");
            int32_t written = -1;
            EXPECT_EQ(hid.Write(c.report, written), c.ok) << c.name;
            EXPECT_EQ(written, c.written) << c.name;
            // LastError is 0 exactly when Write succeeds.
            EXPECT_EQ(hid.LastError() == 0, c.ok) << c.name;
        }
        const auto controls = dev.Controls();
        if (c.ok) {
            ASSERT_EQ(controls.size(), 1u) << c.name;
            EXPECT_EQ(controls[0].RequestType, 0x21);
            EXPECT_EQ(controls[0].Request, 0x09);
            EXPECT_EQ(controls[0].Value, c.value) << c.name;
            // The request goes to interface 0.
            EXPECT_EQ(controls[0].Index, 0);
            EXPECT_EQ(controls[0].Data, c.sent) << c.name;
        } else {
            EXPECT_TRUE(controls.empty()) << c.name;
            EXPECT_TRUE(log.Contains(c.line)) << c.name << "\n" << log.Text();
        }
        UsbEmulation::RemoveAll();
    }
}

TEST_F(UsbBus, TwoHidDevicesReadAtTheSameTime) {
    // Each reader handles libusb events; a completion may run on the other reader's thread.
    constexpr int kReports = 12;
    auto& a = UsbEmulation::Add(HidCounterRecord("0000000A"));
    auto& b = UsbEmulation::Add(HidCounterRecord("0000000B", 0x0004));
    TVQ_LibUsbDeviceHID ha(Log.Index(), 0xC1CA, 0x0003, "0000000A");
    TVQ_LibUsbDeviceHID hb(Log.Index(), 0xC1CA, 0x0004, "0000000B");
    auto reader = [](TVQ_LibUsbDeviceHID& hid) {
        std::vector<std::string> reports;
        for (int attempt = 0; attempt < 10 * kReports && reports.size() < size_t(kReports); ++attempt) {
            std::string data;
            int32_t got = 0;
            if (hid.Read(data, 129, got) && got == 129) reports.push_back(data); // else nothing yet
        }
        return reports;
    };
    // Both readers start before any data is pushed, so both wait at the same time.
    auto ra = std::async(std::launch::async, reader, std::ref(ha));
    auto rb = std::async(std::launch::async, reader, std::ref(hb));
    for (int i = 0; i < kReports; ++i) {
        a.PushIn(0x81, Bytes(128, 100 + i));
        b.PushIn(0x81, Bytes(128, 200 + i));
    }
    ASSERT_EQ(ra.wait_for(std::chrono::seconds(120)), std::future_status::ready);
    ASSERT_EQ(rb.wait_for(std::chrono::seconds(120)), std::future_status::ready);
    const auto ga = ra.get(), gb = rb.get();
    ASSERT_EQ(ga.size(), size_t(kReports));
    ASSERT_EQ(gb.size(), size_t(kReports));
    for (int i = 0; i < kReports; ++i) {
        // Each device's reports arrive complete, in order and unmixed, even when one reader's
        // thread handles the other's completion.
        EXPECT_EQ(ga[size_t(i)], " " + Bytes(128, 100 + i)) << i;
        EXPECT_EQ(gb[size_t(i)], " " + Bytes(128, 200 + i)) << i;
    }
}

// ---- The context

TEST_F(UsbBus, LibUsbEndsAtFinalizeOnlyOnceNothingHoldsIt) {
    UsbEmulation::Add(ColdfireCdcRecord("0000AAAA"));
    {
        TVQ_LibUsbDeviceCDC cdc(Log.Index(), 0x16D0, 0x0610, "0000AAAA");
        GenerousTimeouts(cdc);
        // The open device holds the context once, and the list of found devices holds it a second
        // time.
        EXPECT_EQ(LibUsbContextUsers(), 1);
        auto entries = LibUsbFindDevices(0x16D0, 0x0610);
        EXPECT_EQ(LibUsbContextUsers(), 2);
        // Finalize while holders remain only marks the context. It stays active and the open
        // device can still write.
        LibUsbFinalize();
        EXPECT_TRUE(LibUsbContextActive()) << "ended under an open device";
        int32_t written = 0;
        EXPECT_TRUE(cdc.Write(std::string_view("\x01", 1), written));
    }
    // Leaving the block releases both holders. The last release ends the context, because Finalize
    // was called.
    EXPECT_EQ(LibUsbContextUsers(), 0);
    EXPECT_FALSE(LibUsbContextActive()) << "the last holder ends it after the finalisation";

    // The next user starts libusb again.
    EXPECT_EQ(LibUsbFindDevices(0x16D0, 0x0610).size(), 1u);
    EXPECT_TRUE(LibUsbContextActive());
    // Without a finalisation the context stays for the next user.
    EXPECT_EQ(LibUsbContextUsers(), 0);
    EXPECT_TRUE(LibUsbContextActive());
    LibUsbFinalize();
    EXPECT_FALSE(LibUsbContextActive());
}

// The harness itself: a removed device is gone from umockdev's thread too when the removal
// returns, so nothing of it runs there while a test goes on (such as unloading the library).
TEST_F(UsbBus, RemovedDeviceLeavesNothingRunningInTheEmulation) {
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        // Three rounds of plugging, using and removing show that the handler count returns to zero
        // every time, not just once.
        EmulatedUsbDevice& dev = UsbEmulation::Add(ColdfireCdcRecord("0000AAAA"));
        {
            TVQ_LibUsbDeviceCDC cdc(Log.Index(), 0x16D0, 0x0610, "0000AAAA");
            GenerousTimeouts(cdc);
            int32_t written = 0;
            EXPECT_TRUE(cdc.Write(std::string_view("\x01", 1), written));
        }
        // One handler is alive for the plugged device, even after its handle was closed.
        EXPECT_EQ(UsbEmulation::HandlersAlive(), 1);
        UsbEmulation::Remove(dev);
        // Remove returns only after the device's handler is gone.
        EXPECT_EQ(UsbEmulation::HandlersAlive(), 0);
    }
}

int main(int argc, char** argv) { return vqtest::RunOnEmulatedBus(argc, argv); }
