// TVQ_UsbDevice without a bus: identities, names, serial numbers, sameness, and what a
// failed opening leaves behind.
#include "transports/VQ_UsbDevice.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "LogCapture.h"
#include "transports/VQ_UsbThread.h"

using namespace vq;
using vqtest::LogCapture;

namespace {

// Builds a device object that is attached to no bus; it is a CDC device from product "Counter" and
// maker "Maker" unless the caller says otherwise, and it writes to log 0 unless a LogCapture index
// is passed.
std::shared_ptr<TVQ_UsbDevice> Usb(uint16_t vid, uint16_t pid, const std::string& serial, TVQ_DeviceType type = VQ_CDC,
                                   const std::string& product = "Counter", int32_t log = 0) {
    return std::make_shared<TVQ_UsbDevice>(log, -1, nullptr, false, type, std::string(), vid, pid, serial, product,
                                           "Maker");
}

} // namespace

TEST(UsbDevice, IdentitiesGivePeerSharingAndReadTimeout) {
    struct Case {
        uint16_t vid, pid;
        TVQ_PeerType peer;
        bool multi;
        int32_t timeout;
    };
    // Product IDs 0x0612 and 0x303A are expected to give an ESP peer with shared use and a 100 ms
    // read time-out, while the other two give a Coldfire peer, no sharing and 200 ms.
    const Case cases[] = {
        {0x16D0, 0x0610, ptColdfire, false, 200},
        {0x16D0, 0x0612, ptESP, true, 100},
        {0x303A, 0x4001, ptESP, true, 100},
        {0xC1CA, 0x0003, ptColdfire, false, 200},
    };
    for (const Case& c : cases) {
        const auto d = Usb(c.vid, c.pid, "1");
        EXPECT_EQ(d->PeerType(), c.peer) << std::hex << c.pid;
        EXPECT_EQ(d->MultiUSB(), c.multi) << std::hex << c.pid;
        EXPECT_EQ(d->ReadTimeoutMs(), c.timeout) << std::hex << c.pid;
        // In these cases the first version is ignored exactly when the peer is ESP.
        EXPECT_EQ(d->IgnoreFirstVersion(), c.peer == ptESP);
    }
}

TEST(UsbDevice, NamesAndSerialNumberValues) {
    struct Case {
        const char* serial;
        uint16_t pid;
        const char* product;
        const char* name;
        int32_t value;
        bool errorLine;
    };
    // For example, "1A2B_Lab" is shown as "Lab" with value 0x1A2B, while "_Lab" has nothing before
    // the underscore and gives -1 with the error line. "V1.0", "ZUB2-7" and "FFFFFFFF" give -1
    // without it. The product is added in parentheses only for "HID Bootloader" on 0x0611.
    const Case cases[] = {
        {"1A2B_Lab", 0x0610, "Counter", "Lab", 0x1A2B, false},
        {"_Lab", 0x0610, "Counter", "USB: _Lab", -1, true},
        {"V1.0", 0x0610, "Counter", "USB: V1.0", -1, false},
        {"ZUB2-7", 0x0610, "Counter", "USB: ZUB2-7", -1, false},
        {"FFFFFFFF", 0x0610, "Counter", "USB: FFFFFFFF", -1, false},
        {"XYZ", 0x0610, "Counter", "USB: XYZ", -1, true},
        {"12", 0x0611, "HID Bootloader", "USB: 12 (HID Bootloader)", 0x12, false},
        {"12", 0x0611, "Counter", "USB: 12", 0x12, false},
    };
    for (const Case& c : cases) {
        // A fresh capture per case, so the error line found belongs to this serial only.
        LogCapture log;
        const auto d = Usb(0x16D0, c.pid, c.serial, VQ_CDC, c.product, log.Index());
        EXPECT_EQ(d->GetDeviceName(), c.name);
        EXPECT_EQ(d->GetSerialNumberValue(), c.value) << c.serial;
        EXPECT_EQ(log.Contains("UsbDevice.GetSerialNumberValue: not a LongWord: "), c.errorLine) << c.serial;
    }
}

// The device type, both IDs and the whole serial string must all match; a device is also the same
// as itself.
TEST(UsbDevice, SameDeviceMeansSameTypeIdsAndSerialString) {
    const auto a = Usb(0x16D0, 0x0610, "1A2B_Lab");
    EXPECT_TRUE(a->IsSameDevice(a.get()));
    EXPECT_TRUE(a->IsSameDevice(Usb(0x16D0, 0x0610, "1A2B_Lab").get()));
    EXPECT_FALSE(a->IsSameDevice(Usb(0x16D0, 0x0610, "1A2C_Lab").get()));
    EXPECT_FALSE(a->IsSameDevice(Usb(0x16D0, 0x0612, "1A2B_Lab").get()));
    EXPECT_FALSE(a->IsSameDevice(Usb(0x16D0, 0x0610, "1A2B_Lab", VQ_HID).get()));
    // The enumeration's copy is the same device.
    EXPECT_TRUE(a->IsSameDevice(TVQ_UsbDevice::CreateCopy(3, 1, nullptr, false, *a).get()));
}

TEST(UsbDevice, FailedOpeningLeavesNothingAttached) {
    LogCapture log;
    // No such counter on this machine's bus.
    const auto d = Usb(0x16D0, 0x0610, "DEAD_Nowhere", VQ_CDC, "Counter", log.Index());
    std::string text;
    // The serial names no device on the bus, so the opening fails, and the error text names it by
    // its part after the underscore, "Nowhere".
    EXPECT_FALSE(d->OpenPort(text));
    EXPECT_FALSE(d->PortIsOpened());
    EXPECT_EQ(d->Thread(), nullptr);
    // A failed opening leaves no USB thread registered.
    EXPECT_EQ(UsbThreadListCount(), 0);
    EXPECT_EQ(d->GetDeviceError(), VQ_System_Err);
    // Any failed libusb opening is reported with the in-use text (error number 6).
    EXPECT_EQ(text, "Error open VQ device \"Nowhere\": USB device is already in use");
    EXPECT_EQ(d->GetOSErrorCode(), 6);
    EXPECT_FALSE(d->DeviceWrite("\x01"));
    // Closing a port that never opened still reports success.
    EXPECT_TRUE(d->ClosePort());
}

TEST(UsbDevice, HidDeviceThatCannotBeOpenedIsReportedInUseAndStartsNoThread) {
    // A HID device on 0xC1CA whose serial has no underscore, so the error text uses the display
    // name "USB: 5".
    const auto d = Usb(0xC1CA, 0x0003, "5", VQ_HID);
    std::string text;
    EXPECT_FALSE(d->OpenPort(text));
    EXPECT_EQ(text, "Error open VQ device \"USB: 5\": USB device is already in use");
    EXPECT_EQ(d->GetOSErrorCode(), 6);
    // No HID thread is left behind after the failed opening.
    EXPECT_EQ(d->HidThread(), nullptr);
    EXPECT_FALSE(d->DeviceWrite("\x01"));
    EXPECT_EQ(UsbThreadListCount(), 0);
    EXPECT_TRUE(d->ClosePort());
}
