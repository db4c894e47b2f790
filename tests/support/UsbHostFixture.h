// Test helper: what the host tests on the emulated USB bus share: the built library loaded,
// sources opened with their library log in a temporary folder, every connection closed and
// every emulated device removed after each test, and the main that starts the emulation
// before the library loads (exit 77 without it). Header-only.
#pragma once
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "HostLib.h"
#include "UsbEmulation.h"

namespace vqtest {

class UsbHostTest : public testing::Test {
protected:
    explicit UsbHostTest(std::string logName = "usb") : FLogName(std::move(logName)) {}
    void SetUp() override {
        if (!UsbEmulation::Active()) GTEST_SKIP() << "no USB emulation in this process";
        ASSERT_TRUE(Lib.Loaded()) << Lib.Error();
        // An emulated counter sends only what a test pushes, so on a busy machine it may stay
        // silent while a test opens its sources for longer than a counter's thread allows
        // (five read time-outs): the test flavour allows twenty times as long. Set once, before
        // the first source opens (the library's threads read the environment).
        ::setenv("VQ_TEST_USB_SILENCE_SCALE", "20", 0);
    }
    void TearDown() override {
        for (int32_t id = 0; id < 8; ++id) Lib.Multi_CloseConnection(id);
        UsbEmulation::RemoveAll();
        // A failed test shows what the library logged and what the last opening said.
        if (HasFailure()) {
            for (int32_t id = 0; id < 8; ++id)
                if (const std::string log = Log(id); !log.empty())
                    std::printf("-- library log of source %d:\n%s\n", int(id), log.c_str());
            if (!OpenText.empty()) std::printf("-- the last opening said: %s\n", OpenText.c_str());
        }
    }
    // A new source opened on conn, its library log in Dir: its id, or -100 - the result of
    // the opening. OpenText holds what the connection buffer said.
    int32_t Open(const std::string& conn, std::string* text = nullptr) {
        const int32_t id = Lib.CreateMultiSource();
        Lib.Multi_SetOutputPath(id, Dir.Str().c_str());
        Lib.Multi_Debug(id, 1, (FLogName + std::to_string(id)).c_str());
        OpenText.clear();
        const int32_t r = OpenConnection(Lib, id, conn, false, &OpenText);
        if (text) *text = OpenText;
        return r == 1 ? id : -r - 100;
    }
    // The source's library log so far.
    std::string Log(int32_t id) const {
        return ReadFile((Dir.Path() / ("VQ_DLL_LOG_" + FLogName + std::to_string(id) + ".txt")).string());
    }
    TempDir Dir;
    HostLib Lib{VQ_LIB_TEST_FLAVOUR_PATH};
    std::string OpenText;

private:
    std::string FLogName;
};

inline int RunUsbHostTests(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    const bool emulated = UsbEmulation::Start();
    const int rc = RUN_ALL_TESTS();
    UsbEmulation::Stop();
    return emulated ? rc : 77;
}

} // namespace vqtest
