/*
 * Unit tests for the shared core types. TVQ_Event is checked for timed waits, consumed sets, reset
 * and waking several waiters; the multi-waiter test reads Linux /proc task state to be sure every
 * waiter is blocked before the set. The callback wrappers are checked when bound to member
 * functions and when wrapped around a host C handler with a 1024-byte answer buffer. The FHR
 * settings are checked for text parsing and formatting, Update's ratio, the 512-byte block layout
 * and conversion from the host record. Phase splitting, normalization and fixed-width formatting
 * are covered, along with enum texts and 32-bit wrapping tick differences.
 */
#include "core/VQ_CommonTypes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <limits>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "HostLib.h"
#include "api/VQ_HostRecords.h"
#include "platform/Thread.h"

using namespace vq;

using vq::TFHRSetting;
using vq::platform::TFunctionThread;
using vq::platform::TThread;

namespace {

// Truncates to whole milliseconds, which is why the timeout checks accept one millisecond less
// than the wait.
int64_t ElapsedMs(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count();
}

// The scheduler state letter of one of our threads ('S' while it sleeps in a wait).
char ThreadState(uint32_t tid) {
    // The stat line reads "pid (name) state ...". Searching for the last ')' keeps a name that
    // itself contains ')' from shifting the field. The state letter sits two characters past it,
    // and '?' comes back when the file cannot be read or the line is too short.
    std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string stat;
    std::getline(f, stat);
    size_t paren = stat.rfind(')');
    return paren != std::string::npos && paren + 2 < stat.size() ? stat[paren + 2] : '?';
}

// A thread blocked in WaitFor. Sleeping ('S') seen twice a few polls apart: a waiter
// only ever blocks briefly on the event's mutex, so that is the wait itself.
bool AllSleeping(const std::vector<std::unique_ptr<TFunctionThread>>& threads) {
    // A zero ThreadId counts as not sleeping, so the check keeps failing until every thread has
    // reported its id. The second round, 5 ms later, rules out a thread caught in a brief sleep
    // outside the wait.
    for (int round = 0; round < 2; ++round) {
        for (const auto& t : threads)
            if (t->ThreadId() == 0 || ThreadState(t->ThreadId()) != 'S') return false;
        if (round == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

} // namespace

// ---- TVQ_Event

TEST(VQEvent, TimedWaitWithoutSetTimesOutAfterTheTime) {
    // The name argument is optional, as the other tests construct the event without one.
    TVQ_Event e("BaseReceiveEvent");
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(e.WaitFor(200), wrTimeout);
    int64_t elapsed = ElapsedMs(start);
    EXPECT_GE(elapsed, 199);
    EXPECT_LT(elapsed, 5000);
    // A timeout leaves LastError at 0.
    EXPECT_EQ(e.LastError, 0);
}

// A set that arrives before any wait is kept until one wait returns wrSignaled, and that wait
// consumes it, so the next wait times out.
TEST(VQEvent, ASetBeforeTheWaitIsConsumedByExactlyOneWait) {
    TVQ_Event e;
    e.SetEvent();
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(e.WaitFor(5000), wrSignaled);
    EXPECT_LT(ElapsedMs(start), 1000);
    start = std::chrono::steady_clock::now();
    EXPECT_EQ(e.WaitFor(100), wrTimeout);
    EXPECT_GE(ElapsedMs(start), 99);
}

// Two sets in a row leave a single pending signal, not a count: one zero-time wait consumes it and
// the second times out.
TEST(VQEvent, ResetClearsAPendingSet) {
    TVQ_Event e;
    e.SetEvent();
    e.ResetEvent();
    EXPECT_EQ(e.WaitFor(20), wrTimeout);
    e.SetEvent();
    e.SetEvent();
    EXPECT_EQ(e.WaitFor(0), wrSignaled);
    EXPECT_EQ(e.WaitFor(0), wrTimeout);
}

TEST(VQEvent, OneSetWakesEveryWaiter) {
    TVQ_Event e;
    constexpr int CWaiters = 4;
    std::atomic<int> signalled{0}, finished{0};
    std::vector<std::unique_ptr<TFunctionThread>> threads;
    for (int i = 0; i < CWaiters; ++i) {
        threads.push_back(std::make_unique<TFunctionThread>([&](TThread&) {
            if (e.WaitFor(30000) == wrSignaled) ++signalled;
            ++finished;
        }));
        ASSERT_TRUE(threads.back()->Start());
    }
    // Waiting until all four threads are blocked ensures the set is tested against waiters already
    // inside WaitFor. A thread arriving after the set could otherwise find it consumed and time
    // out.
    ASSERT_TRUE(vqtest::WaitUntil([&] { return AllSleeping(threads); }));
    auto start = std::chrono::steady_clock::now();
    e.SetEvent();
    ASSERT_TRUE(vqtest::WaitUntil([&] { return finished.load() == CWaiters; }));
    EXPECT_EQ(signalled.load(), CWaiters);
    EXPECT_LT(ElapsedMs(start), 10000);
    // Joining before the event and counters go out of scope matters because the thread lambdas
    // capture them by reference.
    for (auto& t : threads) t->WaitFor();
    // The set was consumed by the wake-up: nothing is pending.
    EXPECT_EQ(e.WaitFor(0), wrTimeout);
}

// ---- Callbacks

namespace {

struct TListener {
    std::string Text;
    int32_t Value = 0;
    void OnText(const std::string& t) { Text += t; }
    void OnViewText(std::string_view t) { Text += "view:" + std::string(t); }
    void OnInt(int32_t v) { Value = v; }
    // Writes the response even when it returns false for "no", and throws for "throw", so the
    // tests can tell a refused call from a failed one.
    bool OnAppData(const std::string& command, std::string& response) {
        if (command == "throw") throw std::runtime_error("handler failed");
        response = "re:" + command;
        return command != "no";
    }
};

// Records what the host-style handler received and controls what it writes back and returns.
struct THostContext {
    std::string LastCommand;
    int32_t LastSize = 0;
    const char* Answer = "";
    bool FillWholeBuffer = false;
    uint8_t Result = 1;
};

// Stands in for a host C callback. Without FillWholeBuffer it copies at most size - 1 bytes and
// leaves the last byte unwritten; with FillWholeBuffer it writes all size bytes and no NUL, to
// test that the wrapper stops at the buffer end.
uint8_t HostHandler(void* context, const char* command, char* response, int32_t size) {
    auto* c = static_cast<THostContext*>(context);
    c->LastCommand = command;
    c->LastSize = size;
    if (c->FillWholeBuffer) {
        memset(response, 'x', size_t(size));
    } else {
        strncpy(response, c->Answer, size_t(size) - 1);
    }
    return c->Result;
}

} // namespace

// The embedded NUL in "de\0f" survives, so the text reaches the bound method with its length and
// is not cut at the NUL; TVQ_OnText also binds a method that takes a string_view.
// Default-constructed callbacks test false, and calling them does nothing.
TEST(VQCallbacks, TextAndIntCallMethodsOfTheirObject) {
    TListener l;
    TVQ_OnText onText = TVQ_OnText::Bind<&TListener::OnText>(&l);
    ASSERT_TRUE(bool(onText));
    onText("abc");
    TVQ_OnText onView = TVQ_OnText::Bind<&TListener::OnViewText>(&l);
    onView(std::string("de\0f", 4));
    EXPECT_EQ(l.Text, std::string("abcview:de\0f", 12));
    TVQ_OnInt onInt = TVQ_OnInt::Bind<&TListener::OnInt>(&l);
    onInt(-7);
    EXPECT_EQ(l.Value, -7);

    TVQ_OnText none;
    TVQ_OnInt noneInt;
    EXPECT_FALSE(bool(none));
    EXPECT_FALSE(bool(noneInt));
    none("ignored");
    noneInt(1);
}

// The wrapper hands the handler a 1024-byte buffer and replaces the previous response with what
// was written. Any non-zero result, such as 7, counts as handled, and 0 counts as not handled.
TEST(VQCallbacks, AppDataFromTheHost) {
    THostContext ctx;
    ctx.Answer = "OK answer";
    TVQ_OnAppData h = AppDataFromHost(&HostHandler, &ctx);
    ASSERT_TRUE(h.Assigned());
    std::string response = "stale";
    EXPECT_TRUE(h.Invoke("GET x", response));
    EXPECT_EQ(response, "OK answer");
    EXPECT_EQ(ctx.LastCommand, "GET x");
    EXPECT_EQ(ctx.LastSize, 1024);

    ctx.Result = 0;
    ctx.Answer = "";
    EXPECT_FALSE(h.Invoke("other", response));
    EXPECT_EQ(response, "");

    // A handler that fills the whole buffer without a NUL: the answer stops at its end.
    ctx.Result = 7;
    ctx.FillWholeBuffer = true;
    EXPECT_TRUE(h.Invoke("big", response));
    EXPECT_EQ(response, std::string(1024, 'x'));
}

// An unassigned handler, including one made from a null host function, returns false and empties
// the response. A bound handler that returns false keeps the answer it wrote; one that throws
// yields false and an empty response.
TEST(VQCallbacks, AppDataEmptyAndOwnHandlers) {
    std::string response = "stale";
    TVQ_OnAppData none;
    EXPECT_FALSE(none.Assigned());
    EXPECT_FALSE(none.Invoke("x", response));
    EXPECT_EQ(response, "");
    TVQ_OnAppData nullHost = AppDataFromHost(nullptr, &response);
    EXPECT_FALSE(nullHost.Assigned());
    EXPECT_FALSE(nullHost.Invoke("x", response));

    TListener l;
    TVQ_OnAppData own = TVQ_OnAppData::Bind<&TListener::OnAppData>(&l);
    ASSERT_TRUE(own.Assigned());
    EXPECT_TRUE(own.Invoke("cmd", response));
    EXPECT_EQ(response, "re:cmd");
    EXPECT_FALSE(own.Invoke("no", response));
    EXPECT_EQ(response, "re:no");
    // A handler that throws counts as not handled, with no answer.
    EXPECT_FALSE(own.Invoke("throw", response));
    EXPECT_EQ(response, "");
}

// ---- Calibration

TEST(VQCalibration, ClearSetsAllChannelsToZero) {
    // The array holds 24 channels, and clearing overwrites each one, the last included.
    TCalibrationData data;
    data.fill(3.5);
    data[23] = -1;
    ClearCalibrationData(data);
    for (double v : data) EXPECT_EQ(v, 0.0);
    EXPECT_EQ(data.size(), 24u);
}

// ---- FHR settings

TEST(VQFHRSetting, InitialState) {
    // Init resets A and B to 0, Ratio to 1 and Enabled to false, whatever they held before.
    TFHRSetting s{5, 6, 7, true};
    s.Init();
    EXPECT_EQ(s.A, 0);
    EXPECT_EQ(s.B, 0);
    EXPECT_EQ(s.Ratio, 1.0);
    EXPECT_FALSE(s.Enabled);
}

// The cases show several rules. Fields are A;B;Enabled, and either ',' or '.' is accepted as the
// decimal separator. Spaces around numbers are allowed, and fields after the third are ignored.
// Enabled is true unless the third field trims to "0", but it is false when A or B is zero.
// Overflowing values such as 1e999 are rejected. A missing third field fails without error text.
TEST(VQFHRSetting, FromStr) {
    struct Case {
        std::string text;
        char sep;
        bool ok;
        double a, b;
        bool enabled;
        std::string error;
    };
    const Case cases[] = {
        {"1,5;0,5;0", '.', true, 1.5, 0.5, false, ""},
        {"1.5;0.5;1", ',', true, 1.5, 0.5, true, ""},
        {"0;5;1", '.', true, 0, 5, false, ""},
        {"5;0;1", '.', true, 5, 0, false, ""},
        {"1;2;1", '.', true, 1, 2, true, ""},
        {"1;2; ", '.', true, 1, 2, true, ""},
        {"1;2;;", '.', true, 1, 2, true, ""},
        {"1;2; 0 ", '.', true, 1, 2, false, ""},
        {"1;2;no", '.', true, 1, 2, true, ""},
        {"1;2;1;extra", '.', true, 1, 2, true, ""},
        {" -1.25 ;3e2;1", '.', true, -1.25, 300, true, ""},
        {"1;2", '.', false, 0, 0, false, ""},
        {"1;2;", '.', true, 1, 2, true, ""},
        {"", '.', false, 0, 0, false, ""},
        {"abc;1;1", '.', false, 0, 0, false, "'abc' is not a valid floating point value"},
        {"1;x;1", '.', false, 0, 0, false, "'x' is not a valid floating point value"},
        {"1;;1", '.', false, 0, 0, false, "'' is not a valid floating point value"},
        {"1e999;1;1", '.', false, 0, 0, false, "'1e999' is not a valid floating point value"},
        // The first separator after the first character becomes the format's.
        {"1,5.5;1;1", '.', false, 0, 0, false, "'1.5.5' is not a valid floating point value"},
    };
    // Starting from all nines proves FromStr overwrites A, B and Enabled on success and failure
    // alike, and that it sets Ratio to 1 without computing it.
    for (const Case& c : cases) {
        TFHRSetting s{9, 9, 9, true};
        std::string error;
        EXPECT_EQ(s.FromStr(c.text, TFormatSettings{c.sep, ','}, &error), c.ok) << c.text;
        EXPECT_EQ(s.A, c.a) << c.text;
        EXPECT_EQ(s.B, c.b) << c.text;
        EXPECT_EQ(s.Enabled, c.enabled) << c.text;
        EXPECT_EQ(s.Ratio, 1.0) << c.text;
        EXPECT_EQ(error, c.error) << c.text;
    }
}

// Numbers print with twelve decimals except an exact zero, including -0, which prints as "0";
// 1e-13 still prints its decimals. Update sets Ratio to 1e7 / (A - B), here 1e7 / 9.5. A zero A
// leaves Ratio at 1, and A equal to B gives infinity.
TEST(VQFHRSetting, ToStrAndUpdate) {
    TFHRSetting s{12.5, 3, 1.0, true};
    EXPECT_EQ(s.ToStr(DefaultFormatSettings()), "12.500000000000;3.000000000000;1");
    EXPECT_EQ(s.ToStr(TFormatSettings{',', '.'}), "12,500000000000;3,000000000000;1");
    s.Update();
    EXPECT_DOUBLE_EQ(s.Ratio, 1e7 / 9.5);
    TFHRSetting zero{0, -2.5, 5, false};
    EXPECT_EQ(zero.ToStr(DefaultFormatSettings()), "0;-2.500000000000;0");
    zero.Update();
    EXPECT_EQ(zero.Ratio, 1.0);
    TFHRSetting same{4, 4, 1, true};
    same.Update();
    EXPECT_TRUE(std::isinf(same.Ratio));
    EXPECT_EQ(vq::FHRNumberToStr(-0.0, DefaultFormatSettings()), "0");
    EXPECT_EQ(vq::FHRNumberToStr(1e-13, DefaultFormatSettings()), "0.000000000000");
    EXPECT_EQ(vq::FHRNumberToStr(1e20, DefaultFormatSettings()), "100000000000000000000.000000000000");
}

// Entries beyond the 24th are dropped without an error. Count stays 0 until Update counts the
// enabled entries, 24 here since every A and B is non-zero.
TEST(VQFHRSettings, FromStrTakesAtMost24Entries) {
    std::string text;
    for (int i = 1; i <= 30; ++i) {
        if (i > 1) text += "/";
        text += std::to_string(i) + ";0.5;1";
    }
    vq::TFHRSettings s;
    s.ErrorText = "old";
    ASSERT_TRUE(s.FromStr(text));
    EXPECT_EQ(s.ErrorText, "");
    for (int i = 0; i < 24; ++i) {
        EXPECT_EQ(s.Entries[size_t(i)].A, i + 1);
        EXPECT_TRUE(s.Entries[size_t(i)].Enabled);
    }
    EXPECT_EQ(s.Count, 0); // FromStr leaves counting to Update
    s.Update();
    EXPECT_EQ(s.Count, 24);
}

// Entries the text does not reach are reset to zero. A part with too few fields, an empty part
// between slashes or a trailing slash gives "Format error". A bad number keeps the parser's
// message, leaves entries parsed before it in place and zeroes the later ones. Empty text succeeds
// and clears every entry.
TEST(VQFHRSettings, FromStrFailuresAndMissingEntries) {
    vq::TFHRSettings s;
    ASSERT_TRUE(s.FromStr("1;2;1/3;4;0"));
    EXPECT_EQ(s.Entries[1].A, 3);
    EXPECT_FALSE(s.Entries[1].Enabled);
    EXPECT_EQ(s.Entries[2].A, 0);
    s.Update();
    EXPECT_EQ(s.Count, 1);

    ASSERT_FALSE(s.FromStr("1;2;1/bad"));
    EXPECT_EQ(s.ErrorText, "Format error");
    ASSERT_FALSE(s.FromStr("1;2;1/x;1;1"));
    EXPECT_EQ(s.ErrorText, "'x' is not a valid floating point value");
    EXPECT_EQ(s.Entries[0].A, 1); // parsed before the failure
    EXPECT_EQ(s.Entries[1].A, 0);
    ASSERT_FALSE(s.FromStr("1;2;1//3;4;1"));
    EXPECT_EQ(s.ErrorText, "Format error");
    ASSERT_FALSE(s.FromStr("1;2;1/"));
    EXPECT_EQ(s.ErrorText, "Format error");

    s.Entries[5].A = 7;
    ASSERT_TRUE(s.FromStr(""));
    EXPECT_EQ(s.ErrorText, "");
    EXPECT_EQ(s.Entries[5].A, 0);
}

// Clear resets only the entries and Reserved; ErrorText, Count and the format survive.
TEST(VQFHRSettings, ClearKeepsErrorCountAndFormat) {
    vq::TFHRSettings s;
    s.ErrorText = "e";
    s.Count = 3;
    s.FormatSettings.DecimalSeparator = ',';
    s.Reserved = true;
    s.Entries[3] = TFHRSetting{1, 2, 3, true};
    s.Clear();
    EXPECT_EQ(s.ErrorText, "e");
    EXPECT_EQ(s.Count, 3);
    EXPECT_EQ(s.FormatSettings.DecimalSeparator, ',');
    EXPECT_FALSE(s.Reserved);
    EXPECT_EQ(s.Entries[3].A, 0);
    EXPECT_EQ(s.Entries[3].Ratio, 1.0);
}

// The default output is 24 "0;0;0" entries joined by '/'. Entry 0's A - B is 0.5, so Update after
// reading it back gives a Ratio of 1e7 / 0.5 = 2e7.
TEST(VQFHRSettings, ToStrRoundTrips) {
    vq::TFHRSettings s;
    EXPECT_EQ(s.ToStr(), "0;0;0/0;0;0/0;0;0/0;0;0/0;0;0/0;0;0/0;0;0/0;0;0/0;0;0/0;0;0/0;0;0/0;0;0/"
                         "0;0;0/0;0;0/0;0;0/0;0;0/0;0;0/0;0;0/0;0;0/0;0;0/0;0;0/0;0;0/0;0;0/0;0;0");
    s.FormatSettings.DecimalSeparator = ',';
    s.Entries[0] = TFHRSetting{10000000.25, 9999999.75, 1, true};
    s.Entries[23] = TFHRSetting{-1.5, 2, 1, false};
    std::string text = s.ToStr();
    EXPECT_EQ(std::count(text.begin(), text.end(), '/'), 23);
    EXPECT_EQ(text.substr(0, text.find('/')), "10000000,250000000000;9999999,750000000000;1");
    vq::TFHRSettings back;
    back.FormatSettings.DecimalSeparator = ',';
    ASSERT_TRUE(back.FromStr(text));
    EXPECT_EQ(back.Entries[0].A, 10000000.25);
    EXPECT_EQ(back.Entries[0].B, 9999999.75);
    EXPECT_TRUE(back.Entries[0].Enabled);
    EXPECT_EQ(back.Entries[23].A, -1.5);
    EXPECT_FALSE(back.Entries[23].Enabled);
    back.Update();
    EXPECT_EQ(back.Count, 1);
    EXPECT_DOUBLE_EQ(back.Entries[0].Ratio, 2e7);
}

// Four 128-byte blocks, each starting with its number 1 to 4. Six 17-byte entries follow in each
// block: A and B as little-endian doubles and then an Enabled byte. That fills 1 + 6 * 17 = 103
// bytes, and the rest of the block must be zero. Entry 7 is switched on against the even-index
// pattern, to show the byte follows Enabled itself.
TEST(VQFHRSettings, ToBytesBlockLayout) {
    vq::TFHRSettings s;
    for (int i = 0; i < 24; ++i) s.Entries[size_t(i)] = TFHRSetting{100.0 + i, -double(i), 1, i % 2 == 0};
    s.Entries[7].Enabled = true;
    std::array<uint8_t, 512> bytes = s.ToBytes();
    for (int k = 0; k < 4; ++k) {
        const uint8_t* block = bytes.data() + 128 * k;
        EXPECT_EQ(block[0], k + 1);
        for (int j = 0; j < 6; ++j) {
            const TFHRSetting& e = s.Entries[size_t(6 * k + j)];
            const uint8_t* p = block + 1 + 17 * j;
            uint64_t a = 0, b = 0;
            for (int n = 7; n >= 0; --n) {
                a = (a << 8) | p[n];
                b = (b << 8) | p[8 + n];
            }
            EXPECT_EQ(std::bit_cast<double>(a), e.A);
            EXPECT_EQ(std::bit_cast<double>(b), e.B);
            EXPECT_EQ(p[16], e.Enabled ? 1 : 0);
        }
        for (int n = 103; n < 128; ++n) EXPECT_EQ(block[n], 0) << k << ":" << n;
    }
    // Entry 7 (index 6) opens block 2: 100.0 + 6 = 106.0 = 0x405A800000000000.
    EXPECT_EQ(bytes[128 + 1 + 6], 0x5A);
    EXPECT_EQ(bytes[128 + 1 + 7], 0x40);
}

// The host record is 976 bytes. A, B and Ratio are copied as they are, with Ratio not recomputed.
// Any non-zero enabled value, 2 included, counts as enabled, and Count becomes the number of
// enabled entries (2), not the host's 99. Reserved is cleared, a null ErrorText becomes "", and
// the format is the default.
TEST(VQHostRecords, FHRSettingsFromTheHostRecord) {
    static_assert(sizeof(::TFHRSettings) == 976);
    ::TFHRSettings host;
    memset(&host, 0, sizeof(host));
    host.ErrorText = nullptr;
    host.Count = 99;
    host.Reserved = 1;
    host.Entries[0] = TVQ_FHRSetting{2.5, 1.5, 1e7, 1, {}};
    host.Entries[23] = TVQ_FHRSetting{8, 4, 2.5e6, 2, {}};
    host.Entries[5] = TVQ_FHRSetting{3, 1, 0, 0, {}};
    vq::TFHRSettings s = FHRSettingsFromHost(host);
    EXPECT_EQ(s.Entries[0].A, 2.5);
    EXPECT_EQ(s.Entries[0].B, 1.5);
    EXPECT_EQ(s.Entries[0].Ratio, 1e7);
    EXPECT_TRUE(s.Entries[0].Enabled);
    EXPECT_TRUE(s.Entries[23].Enabled);
    EXPECT_FALSE(s.Entries[5].Enabled);
    EXPECT_EQ(s.Count, 2);
    EXPECT_FALSE(s.Reserved);
    EXPECT_EQ(s.ErrorText, "");
    EXPECT_EQ(s.FormatSettings.DecimalSeparator, '.');
    std::array<uint8_t, 512> bytes = s.ToBytes();
    EXPECT_EQ(bytes[1 + 16], 1);
}

// ---- Phase

TEST(VQPhase, FromDouble) {
    // The whole part is truncated toward zero, and the fraction keeps the sign of the input. -2^63
    // is accepted exactly, while 2^63 and above, NaN and infinity are refused. A refusal sets both
    // parts to 0, not to the starting 5 and 0.5.
    struct Case {
        double x;
        bool ok;
        int64_t whole;
        double fraction;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const Case cases[] = {
        {3.75, true, 3, 0.75},
        {-3.75, true, -3, -0.75},
        {0.25, true, 0, 0.25},
        {-9223372036854775808.0, true, std::numeric_limits<int64_t>::min(), 0},
        {9223372036854775808.0, false, 0, 0},
        {1e19, false, 0, 0},
        {nan, false, 0, 0},
        {-inf, false, 0, 0},
    };
    for (const Case& c : cases) {
        Phase p{5, 0.5};
        EXPECT_EQ(p.FromDouble(c.x), c.ok) << c.x;
        EXPECT_EQ(p.Whole, c.whole) << c.x;
        EXPECT_EQ(p.Fraction, c.fraction) << c.x;
    }
}

// The result is the truncated sum, with a fraction of the same sign and below one in size. For
// example, 5 and -0.3 sum to 4.7, giving 4 and 0.7. The whole part saturates at the int64 limits,
// a NaN fraction becomes 0 with the whole part kept, and minus infinity gives the minimum.
TEST(VQPhase, Normalize) {
    const int64_t max = std::numeric_limits<int64_t>::max();
    const int64_t min = std::numeric_limits<int64_t>::min();
    struct Case {
        int64_t whole;
        double fraction;
        int64_t nWhole;
        double nFraction;
    };
    const Case cases[] = {
        {-5, 0.3, -4, -0.7},
        {5, -0.3, 4, 0.7},
        {0, -0.5, 0, -0.5},
        {0, 0.5, 0, 0.5},
        {1, -1.5, 0, -0.5},
        {-1, 1.5, 0, 0.5},
        {2, 3.25, 5, 0.25},
        {-2, -3.25, -5, -0.25},
        {3, -3.5, 0, -0.5},
        {-3, 4.5, 1, 0.5},
        {0, 0, 0, 0},
        // Whole fractions move into the whole part completely.
        {-5, 2.0, -3, 0},
        {5, -2.0, 3, 0},
        // A fraction too small to survive the sign change leaves the whole part alone.
        {1, -1e-20, 1, 0},
        {-1, 1e-20, -1, 0},
        // Nothing overflows.
        {max, 5.0, max, 0},
        {min, -5.5, min, -0.5},
        {0, 1e30, max, 0},
        {7, std::numeric_limits<double>::quiet_NaN(), 7, 0},
        {7, -std::numeric_limits<double>::infinity(), min, 0},
    };
    for (const Case& c : cases) {
        Phase p = Phase::Normalize(c.whole, c.fraction);
        EXPECT_EQ(p.Whole, c.nWhole) << c.whole << " " << c.fraction;
        EXPECT_DOUBLE_EQ(p.Fraction, c.nFraction) << c.whole << " " << c.fraction;
        EXPECT_LT(std::fabs(p.Fraction), 1.0);
    }
}

// The value is normalized, rounded to the given digits with carry, and right-aligned in a
// 26-character field. For example, 20 spaces plus "-0.500" is 26 characters. A negative fraction
// keeps the minus sign even when the whole part is 0. Text too long for the field is cut at the
// right.
TEST(VQPhase, ToStr) {
    const TFormatSettings& dot = DefaultFormatSettings();
    struct Case {
        Phase value;
        int digits;
        std::string text;
    };
    const Case cases[] = {
        {{0, -0.5}, 3, std::string(20, ' ') + "-0.500"},
        {{0, 0.5}, 3, std::string(21, ' ') + "0.500"},
        {{12, 0.25}, 3, std::string(20, ' ') + "12.250"},
        {{-4, -0.7}, 3, std::string(20, ' ') + "-4.700"},
        {{-5, 0.3}, 3, std::string(20, ' ') + "-4.700"},
        {{7, 0.99999}, 8, std::string(16, ' ') + "7.99999000"},
        {{123456789, 0.123456789}, 8, std::string(8, ' ') + "123456789.12345679"},
        {{0, -0.0001}, 3, std::string(20, ' ') + "-0.000"},
        {{3, 0.4}, 0, std::string(24, ' ') + "3"},
        // A fraction that rounds to a whole unit carries into the whole part.
        {{0, 0.9996}, 3, std::string(21, ' ') + "1.000"},
        {{0, -0.9996}, 3, std::string(20, ' ') + "-1.000"},
        {{-2, -0.9996}, 3, std::string(20, ' ') + "-3.000"},
        {{41, 0.999999999}, 8, std::string(15, ' ') + "42.00000000"},
        {{3, 0.6}, 0, std::string(24, ' ') + "4"},
        // Longer than 26 characters: cut.
        {{std::numeric_limits<int64_t>::min(), -0.5}, 8, "-9223372036854775808.50000"},
        {{std::numeric_limits<int64_t>::max(), 0.25}, 8, "9223372036854775807.250000"},
    };
    for (const Case& c : cases) {
        std::string text = Phase::ToStr(c.value, c.digits, dot);
        EXPECT_EQ(text, c.text) << c.value.Whole << " " << c.value.Fraction << " " << c.digits;
        EXPECT_LE(text.size(), 26u);
    }
    // The decimal separator comes from the format settings passed in.
    EXPECT_EQ(Phase::ToStr({5, 0.25}, 3, TFormatSettings{',', '.'}), std::string(21, ' ') + "5,250");
    // Digit counts beyond the field are held to it.
    EXPECT_EQ(Phase::ToStr({1, 0.75}, -3, dot), std::string(24, ' ') + "2");
    // The digit count is held to the range the field allows: -3 acts as 0, and 40 still yields
    // exactly 26 characters.
    EXPECT_EQ(Phase::ToStr({0, -0.5}, 40, dot).size(), 26u);
    EXPECT_EQ(Phase::ToStr({0, std::nan("")}, 3, dot), std::string(21, ' ') + "0.000");
}

// The whole part comes first as 8 bytes and the fraction follows at offset 8, for 16 bytes in all.
TEST(VQPhase, IsTheSixteenByteRecord) {
    EXPECT_EQ(sizeof(Phase), 16u);
    EXPECT_EQ(offsetof(Phase, Fraction), 8u);
}

// ---- Peer and FPGA types

TEST(VQTypes, Texts) {
    // Values outside the named ones map to an empty string, and both enums are one byte wide.
    EXPECT_EQ(FPGATypeToStr(ft_unknown), "unknown");
    EXPECT_EQ(FPGATypeToStr(ft_Altera), "Altera");
    EXPECT_EQ(FPGATypeToStr(ft_MicroSemi), "MicroSemi");
    EXPECT_EQ(FPGATypeToStr(TVQ_FPGAType(3)), "");
    EXPECT_EQ(FPGATypeToStr(TVQ_FPGAType(255)), "");
    EXPECT_EQ(PeerTypeToStr(ptUnknown), "unknown");
    EXPECT_EQ(PeerTypeToStr(ptColdfire), "Coldfire");
    EXPECT_EQ(PeerTypeToStr(ptESP), "ESP");
    EXPECT_EQ(PeerTypeToStr(TVQ_PeerType(3)), "");
    EXPECT_EQ(sizeof(TVQ_FPGAType), 1u);
    EXPECT_EQ(sizeof(TVQ_PeerType), 1u);
}

// ---- Ticks

TEST(VQTicks, TickDiffAcrossA32BitWrap) {
    // The difference is taken modulo 2^32. For example, 10 to 5 gives 2^32 - 5 = 4294967291, and 1
    // to 2^32 gives 0xFFFFFFFF.
    struct Case {
        uint64_t start, stop, diff;
    };
    const Case cases[] = {
        {10, 5, 4294967291u}, {5, 10, 5}, {0, 0, 0}, {0xFFFFFFF0u, 0x10, 0x20}, {1, 0x100000000ull, 0xFFFFFFFFu},
    };
    for (const Case& c : cases) EXPECT_EQ(TickDiffMs(c.start, c.stop), c.diff) << c.start << " " << c.stop;
}

TEST(VQTicks, MonotonicMilliseconds) {
    uint64_t a = GetTickMs();
    uint64_t b = GetTickMs();
    EXPECT_GE(b, a);
    EXPECT_LT(MsSinceTick(a), 10000u);
    // The polled wait must reach 20 ms by MsSinceTick, and GetTickMs must agree on the same
    // reference.
    ASSERT_TRUE(vqtest::WaitUntil([&] { return MsSinceTick(a) >= 20; }));
    EXPECT_GE(GetTickMs() - a, 20u);
}
