// The local-device lists and the enumeration's error text, alone and from several
// threads at once.
#include "transports/VQ_LocalDevice.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "HostLib.h"
#include "Pty.h"
#include "api/VQ_DeviceChoice.h"
#include "devices/VQ_BaseDevice.h"
#include "transports/VQ_SerialDevice.h"

using namespace vq;
namespace fs = std::filesystem;

namespace {
// The folder this executable's enumerations treat as "/": an empty one unless a test
// builds a tree in it, so what the machine has attached never shows.
std::string GRoot;
vqtest::TempDir& EmptyRoot() {
    static auto* dir = new vqtest::TempDir();
    return *dir;
}
struct TRootScope {
    explicit TRootScope(const std::string& root) { GRoot = root; }
    ~TRootScope() { GRoot = EmptyRoot().Str(); }
};
} // namespace

// The test build's enumeration root (the library's own answer is always "/").
std::string vq::SerialEnumerationRoot() { return GRoot.empty() ? EmptyRoot().Str() : GRoot; }

TEST(LocalDevice, NothingIsFoundWithoutTransports) {
    ClearLocalDevices();
    std::string error = "old";
    EXPECT_EQ(FindLocalDevice("/dev/ttyUSB0", error), nullptr);
    EXPECT_EQ(error, "No VQ Devices found");
    // The lookup enumerated by itself, with every flag: CAN is not supported.
    EXPECT_EQ(EnumerateErrorText(), "CAN devices not supported");

    std::string list = "old";
    ClearEnumerateErrorText();
    EXPECT_EQ(EnumerateLocalDevices(3, list), 0);
    EXPECT_EQ(list, "");
    EXPECT_EQ(EnumerateErrorText(), "");
    EXPECT_EQ(EnumerateLocalDevices(7, list), 4);
    AppendEnumerateError("Buffer too small");
    EXPECT_EQ(EnumerateErrorText(), "CAN devices not supported; Buffer too small");

    RemoveFromInUseList(nullptr); // nothing to remove, no failure
    ClearLocalDevices();
    EXPECT_EQ(EnumerateErrorText(), "");
}

TEST(LocalDevice, ListsAreSafeFromSeveralThreads) {
    ClearLocalDevices();
    constexpr int CThreads = 4;
    constexpr int CRounds = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < CThreads; ++t) {
        threads.emplace_back([t] {
            std::string text;
            for (int i = 0; i < CRounds; ++i) {
                switch ((i + t) % 4) {
                    case 0: EnumerateLocalDevices(0xFF, text); break;
                    case 1: FindLocalDevice("COM" + std::to_string(i), text); break;
                    case 2: AppendEnumerateError("e"); break;
                    default: text = EnumerateErrorText(); break;
                }
            }
        });
    }
    for (auto& th : threads) th.join();
    // Every piece is there, whole: 50 own ones and 50 enumerations per thread (one more
    // when a lookup came first and enumerated by itself).
    const std::string text = EnumerateErrorText();
    size_t own = 0, can = 0, other = 0;
    for (size_t from = 0; from <= text.size();) {
        size_t to = text.find("; ", from);
        if (to == std::string::npos) to = text.size();
        const std::string piece = text.substr(from, to - from);
        if (piece == "e") ++own;
        else if (piece == "CAN devices not supported") ++can;
        else ++other;
        from = to + 2;
    }
    EXPECT_EQ(own, size_t(CThreads * CRounds / 4));
    EXPECT_GE(can, size_t(CThreads * CRounds / 4));
    EXPECT_LE(can, size_t(CThreads * CRounds / 4 + 1));
    EXPECT_EQ(other, 0u);
    ClearLocalDevices();
}

namespace {

void Touch(const fs::path& p) { std::ofstream(p) << "x"; }

std::string Join(const std::vector<std::string>& v) {
    std::string s;
    for (auto& x : v) s += (s.empty() ? "" : "|") + x;
    return s;
}

} // namespace

TEST(LocalDevice, SerialPortsAreFoundUnderTheRoot) {
    struct TCase {
        const char* Name;
        bool SerialDir, ByPath, PlainFile, TtyS0, TtyS1;
        std::string Expected; // "R" stands for the root
        std::string Error;
    };
    const TCase cases[] = {
        {"no serial folder", false, false, false, true, true, "R/dev/ttyS0|R/dev/ttyS1", ""},
        {"only ttyS1", false, false, false, false, true, "R/dev/ttyS1", ""},
        {"no by-path folder", true, false, false, true, false, "R/dev/ttyS0",
         "Directory does not exist: R/dev/serial/by-path/"},
        {"links", true, true, false, false, false, "/dev/ttyUSB0|R/dev/ttyACM0", ""},
        {"plain file among links", true, true, true, false, false, "/dev/ttyUSB0|R/dev/ttyACM0",
         "Reading link from file R/dev/serial/by-path/plain failed(22)=Invalid argument"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        vqtest::TempDir root;
        const std::string R = root.Str();
        fs::create_directories(root.Path() / "dev");
        if (c.SerialDir) fs::create_directories(root.Path() / "dev/serial");
        const fs::path byPath = root.Path() / "dev/serial/by-path";
        if (c.ByPath) {
            fs::create_directories(byPath / "subfolder");
            // One absolute target, one relative one that climbs out of the folder.
            fs::create_symlink("/dev/ttyUSB0", byPath / "a-absolute");
            fs::create_symlink("../../ttyACM0", byPath / "b-relative");
        }
        if (c.PlainFile) Touch(byPath / "plain");
        if (c.TtyS0) Touch(root.Path() / "dev/ttyS0");
        if (c.TtyS1) Touch(root.Path() / "dev/ttyS1");
        TRootScope scope(R);
        const fs::path cwd = fs::current_path();
        std::string error = "old";
        std::vector<std::string> found = EnumSerialDevices(error);
        std::sort(found.begin(), found.end()); // directory order is the file system's
        std::string expected = c.Expected, expectedError = c.Error;
        for (std::string* t : {&expected, &expectedError})
            for (size_t at; (at = t->find("R/")) != std::string::npos;) t->replace(at, 1, R);
        std::vector<std::string> wanted;
        for (size_t from = 0; !expected.empty();) {
            const size_t bar = expected.find('|', from);
            wanted.push_back(expected.substr(from, bar - from));
            if (bar == std::string::npos) break;
            from = bar + 1;
        }
        std::sort(wanted.begin(), wanted.end()); // the root's own name decides where its entries sort
        EXPECT_EQ(Join(found), Join(wanted));
        EXPECT_EQ(error, expectedError);
        // The single-port question gives the enumeration's answer.
        for (const std::string& w : wanted) EXPECT_TRUE(IsSerialPortListed(w)) << w;
        for (const fs::path& p : {fs::path("/dev/ttyUSB1"), root.Path() / "dev/ttyS0", byPath / "plain",
                                  byPath / "subfolder", byPath / "a-absolute"}) {
            if (std::find(wanted.begin(), wanted.end(), p.string()) == wanted.end()) {
                EXPECT_FALSE(IsSerialPortListed(p.string())) << p;
            }
        }
        EXPECT_EQ(fs::current_path(), cwd); // the working directory is never changed
    }
}

// The shared listing that silent serial lines ask is read again as soon as a link or a
// port comes or goes (the folders are watched), not only after its half second; where the
// folders cannot be watched it still follows them within that time.
TEST(LocalDevice, SerialListingFollowsLinksAtOnce) {
    vqtest::TempDir root;
    const fs::path byPath = root.Path() / "dev/serial/by-path";
    fs::create_directories(byPath);
    fs::create_symlink("/dev/ttyUSB7", byPath / "a");
    TRootScope scope(root.Str());
    ASSERT_TRUE(IsSerialPortListed("/dev/ttyUSB7"));
    const struct {
        const char* Name;
        std::function<void()> Act;
        const char* Listed;
        const char* Gone;
    } steps[] = {
        {"link removed", [&] { fs::remove(byPath / "a"); }, nullptr, "/dev/ttyUSB7"},
        {"link added", [&] { fs::create_symlink("/dev/ttyUSB8", byPath / "b"); }, "/dev/ttyUSB8", "/dev/ttyUSB7"},
        {"link pointed elsewhere",
         [&] {
             fs::create_symlink("/dev/ttyUSB9", byPath / "b.new");
             fs::rename(byPath / "b.new", byPath / "b");
         },
         "/dev/ttyUSB9", "/dev/ttyUSB8"},
        {"folder removed", [&] { fs::remove_all(root.Path() / "dev/serial"); }, nullptr, "/dev/ttyUSB9"},
        {"folder and link back",
         [&] {
             fs::create_directories(byPath);
             fs::create_symlink("/dev/ttyUSB9", byPath / "c");
         },
         "/dev/ttyUSB9", nullptr},
        {"port node added", [&] { Touch(root.Path() / "dev/ttyS1"); }, "/dev/ttyS1", nullptr},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.Name);
        s.Act();
        if (s.Listed) {
            const std::string p = std::string(s.Listed) == "/dev/ttyS1" ? root.Str() + s.Listed : s.Listed;
            EXPECT_TRUE(IsSerialPortListed(p)) << p;
        }
        if (s.Gone) {
            EXPECT_FALSE(IsSerialPortListed(s.Gone)) << s.Gone;
        }
    }
    // Without a "dev" folder there is nothing to watch: the listing is read again on time.
    vqtest::TempDir bare;
    TRootScope bareScope(bare.Str());
    const std::string tty = bare.Str() + "/dev/ttyS0";
    EXPECT_FALSE(IsSerialPortListed(tty));
    fs::create_directories(bare.Path() / "dev");
    Touch(tty);
    EXPECT_TRUE(vqtest::WaitUntil([&] { return IsSerialPortListed(tty); }, 20000));
    ClearLocalDevices();
}

TEST(LocalDevice, EnumerationFlagsListSerialPortsAndTheirErrors) {
    vqtest::TempDir root;
    fs::create_directories(root.Path() / "dev/serial/by-path");
    fs::create_symlink("/dev/ttyUSB7", root.Path() / "dev/serial/by-path/usb");
    Touch(root.Path() / "dev/ttyS0");
    TRootScope scope(root.Str());
    const std::string both = "/dev/ttyUSB7," + root.Str() + "/dev/ttyS0";
    struct TCase {
        uint8_t Flags;
        int32_t Bits;
        std::string List;
        std::string Error;
    };
    const TCase cases[] = {
        {0, 0, "", ""}, {1, 0, both, ""}, {2, 0, "", ""}, {3, 0, both, ""}, {5, 4, both, "CAN devices not supported"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(int(c.Flags));
        ClearLocalDevices();
        std::string list = "old";
        EXPECT_EQ(EnumerateLocalDevices(c.Flags, list), c.Bits);
        EXPECT_EQ(list, c.List);
        EXPECT_EQ(EnumerateErrorText(), c.Error);
    }
    // A failing serial enumeration fills the text; only flag bit 0 makes it an error bit.
    Touch(root.Path() / "dev/serial/by-path/plain");
    const std::string failure =
        "Reading link from file " + root.Str() + "/dev/serial/by-path/plain failed(22)=Invalid argument";
    for (uint8_t flags : {uint8_t(1), uint8_t(2)}) {
        SCOPED_TRACE(int(flags));
        ClearLocalDevices();
        std::string list;
        EXPECT_EQ(EnumerateLocalDevices(flags, list), flags == 1 ? 1 : 0);
        EXPECT_EQ(EnumerateErrorText(), failure);
    }
    ClearLocalDevices();
}

TEST(LocalDevice, DeviceChoiceOpensOnlyEnumeratedSerialPorts) {
    vqtest::Pty pty;
    ASSERT_TRUE(pty.Ok());
    vqtest::TempDir root;
    fs::create_directories(root.Path() / "dev/serial/by-path");
    fs::create_symlink(pty.Slave(), root.Path() / "dev/serial/by-path/pci-0:1");
    TRootScope scope(root.Str());
    ClearLocalDevices();

    struct TCase {
        std::string Port, Baud;
        int32_t ExpectedBaud; // 0: no device
        std::string Error;
    };
    const TCase cases[] = {
        {pty.Slave(), "", 115200, ""},
        {pty.Slave(), "9600", 9600, ""},
        {pty.Slave(), "fast", 115200, ""},
        // A device path that the enumeration did not produce is never opened.
        {"/dev/tty", "115200", 0, "VQ Device /dev/tty:115200 not found"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Port + ":" + c.Baud);
        TDeviceRequest r;
        r.Port = c.Port;
        r.Baud = c.Baud;
        const TDeviceChoice choice = ChooseDevice(r);
        auto* serial = dynamic_cast<TVQ_SerialDevice*>(choice.Device.get());
        if (c.ExpectedBaud == 0) {
            EXPECT_EQ(serial, nullptr);
            EXPECT_EQ(choice.ErrorText, c.Error);
            continue;
        }
        ASSERT_NE(serial, nullptr);
        EXPECT_EQ(serial->Baud(), c.ExpectedBaud);
        EXPECT_EQ(serial->PortPath(), pty.Slave());
        // A copy, not the enumerated object itself.
        std::string error;
        EXPECT_NE(FindLocalDevice(pty.Slave(), error).get(), choice.Device.get());
    }
    ClearLocalDevices();
}

// A device of the last pass that still holds received data survives the next pass: the
// same object stays listed while its port is still there.
TEST(LocalDevice, BusyDeviceKeepsItsPlaceAcrossEnumerations) {
    vqtest::TempDir root;
    fs::create_directories(root.Path() / "dev/serial/by-path");
    Touch(root.Path() / "dev/ttyS0");
    Touch(root.Path() / "dev/ttyS1");
    TRootScope scope(root.Str());
    ClearLocalDevices();
    std::string list, error;
    ASSERT_EQ(EnumerateLocalDevices(1, list), 0);
    const std::string s0 = root.Str() + "/dev/ttyS0", s1 = root.Str() + "/dev/ttyS1";
    auto busy = FindLocalDevice(s0, error);
    auto idle = FindLocalDevice(s1, error);
    ASSERT_NE(busy, nullptr);
    ASSERT_NE(idle, nullptr);
    ASSERT_TRUE(busy->ReceiveBuffer().WriteString("data"));

    ASSERT_EQ(EnumerateLocalDevices(1, list), 0);
    EXPECT_EQ(list, s0 + "," + s1);
    EXPECT_EQ(FindLocalDevice(s0, error), busy); // kept in place of its new equal
    EXPECT_NE(FindLocalDevice(s1, error), idle); // made anew
    RemoveFromInUseList(busy.get()); // not in use: nothing changes
    EXPECT_EQ(FindLocalDevice(s0, error), busy);
    ClearLocalDevices();
}
