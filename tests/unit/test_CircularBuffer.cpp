// White-box tests of the receive/tools byte ring.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Bytes.h"
#include "HostLib.h"
#include "LogCapture.h"
#include "core/CircularBuffer.h"
#include "platform/Clock.h"
#include "platform/Thread.h"

using namespace vq;

namespace {

// Ring capacity in bytes, taken from the library constant; every fill, wrap and overflow size
// below is derived from it, so the tests follow any change to it.
constexpr uint32_t CSize = CCircularBufferSize;

// "12 34 BF" -> the three bytes; lets the tables show frames as a device sends them.
constexpr auto& Hex = vqtest::FromHex;

// Byte i is (i*7 + seed) masked to 7 bits, so every byte is below 0x80 and never equals a frame
// end such as BF or BD. For example, seed 3 gives 03 0A 11 18. Different seeds make a chunk differ
// from filler written earlier.
std::string Pattern(size_t n, unsigned seed = 0) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = char((i * 7 + seed) & 0x7F); // no frame ends
    return s;
}

// Polls with a zero timeout, so it reports the event's current state without blocking the test.
bool Signaled(TVQ_Event& e) { return e.WaitFor(0) == wrSignaled; }

// A buffer whose logger writes into a fresh folder, so tests can see which lines the
// buffer logged.
class RingTest : public ::testing::Test {
protected:
    // Log and Event are declared before Buf, so both exist before the buffer is built and are
    // destroyed after it; Buf keeps the address of Event. With a third argument of false,
    // RingPlainTest sees ThreadSafe() return false.
    RingTest() { Buf = std::make_unique<TCircularBuffer>(Log.Index(), &Event, true); }

    // Every line logged since the previous call.
    std::string TakeLog() {
        // FMark counts the characters already handed out, so each call returns only the lines
        // added since the previous one.
        std::string text = Log.Since(FMark);
        FMark += text.size();
        return text;
    }

    // Puts the ring's read and write positions at offset with the buffer empty.
    void MoveTo(uint32_t offset) {
        // Offset 0 is where a new ring starts, so nothing needs to move. Otherwise, writing offset
        // filler bytes and skipping them moves both positions forward by offset and leaves the
        // count at 0. Offset must be at most CSize or the write assertion fails. Resetting the
        // event drops the signal from the filler write, so later checks see only the test's own
        // steps.
        if (offset == 0) return;
        ASSERT_TRUE(Buf->WriteString(std::string(offset, 'x')));
        ASSERT_TRUE(Buf->Skip(offset));
        Event.ResetEvent();
    }

    // Peeks the whole stored count without consuming it, so a check can compare the contents and
    // still read them afterwards.
    std::string Contents() { return Buf->PeekAnsiString(Buf->GetCount()); }

    vqtest::LogCapture Log;
    TVQ_Event Event;
    std::unique_ptr<TCircularBuffer> Buf;

private:
    // Total length of log text already returned by TakeLog.
    size_t FMark = 0;
};

// Taking the clock before and after the write proves that LastWriteTime is stamped during the
// write. Before any write it is 0.
TEST_F(RingTest, FillsToExactlyTheRingSizeAndRefusesOneByteMoreWithoutChange) {
    EXPECT_EQ(Buf->LastWriteTime(), 0.0);
    const std::string full = Pattern(CSize);
    const double before = vq::platform::LocalNowDateTime();
    ASSERT_TRUE(Buf->WriteString(full));
    const double after = vq::platform::LocalNowDateTime();
    const double written = Buf->LastWriteTime();
    EXPECT_GE(written, before);
    EXPECT_LE(written, after);
    EXPECT_EQ(Buf->GetCount(), CSize);
    EXPECT_EQ(Buf->GetFreeSpace(), 0u);
    EXPECT_EQ(Buf->GetPeak(), CSize);
    EXPECT_TRUE(Signaled(Event));

    // One byte beyond a full ring is refused by both write forms, and the count, timestamp and
    // contents keep their values.
    EXPECT_FALSE(Buf->WriteString("y"));
    EXPECT_FALSE(Buf->InsertAnsiString("y"));
    EXPECT_EQ(Buf->GetCount(), CSize);
    EXPECT_EQ(Buf->LastWriteTime(), written);
    EXPECT_FALSE(Signaled(Event));
    EXPECT_EQ(Contents(), full);
}

// A chunk written across the end of the ring comes back in order, through every
// read form.
class RingWrapTest : public RingTest, public ::testing::WithParamInterface<std::pair<uint32_t, uint32_t>> {};

// The ring is first moved so the chunk starts at offset. Seed 3 makes the chunk differ from the
// 'x' filler that MoveTo left behind. Three peek forms check the data without consuming it, then
// two read forms consume it.
TEST_P(RingWrapTest, ChunkAcrossTheRingEndReadsBackInOrder) {
    const auto [offset, length] = GetParam();
    MoveTo(offset);
    const std::string chunk = Pattern(length, 3);
    ASSERT_TRUE(Buf->WriteString(chunk));
    EXPECT_EQ(Buf->GetCount(), length);
    EXPECT_EQ(Buf->PeekAnsiString(length), chunk);

    std::vector<uint8_t> out(length);
    ASSERT_TRUE(Buf->Peek(out.data(), length));
    EXPECT_EQ(std::string(out.begin(), out.end()), chunk);
    uint8_t first = 0;
    ASSERT_TRUE(Buf->PeekChar(first));
    EXPECT_EQ(first, uint8_t(chunk[0]));

    // Read in two halves: one form each.
    const uint32_t half = length / 2;
    // For length 128, half is 64: the string read takes bytes 0..63 and the pointer read takes
    // 64..127. For length 2, each form reads one byte.
    EXPECT_EQ(Buf->ReadAnsiString(half), chunk.substr(0, half));
    // Zeroing the buffer first keeps bytes left over from the Peek above from passing for a
    // correct Read.
    std::fill(out.begin(), out.end(), 0);
    ASSERT_TRUE(Buf->Read(out.data(), length - half));
    EXPECT_EQ(std::string(out.begin(), out.begin() + (length - half)), chunk.substr(half));
    EXPECT_EQ(Buf->GetCount(), 0u);
}

// The pairs cover these cases. (0,128) never wraps. CSize-1 wraps after one byte, CSize-64 wraps
// in the middle, and CSize-127 leaves one byte after the end. CSize-128 ends exactly at the ring
// end. (CSize-5, 2) stays before the end. (1, CSize) and (CSize/2, CSize) fill the whole ring from
// a shifted start.
INSTANTIATE_TEST_SUITE_P(Offsets, RingWrapTest,
                         ::testing::Values(std::pair{0u, 128u}, std::pair{CSize - 1, 128u}, std::pair{CSize - 64, 128u},
                                           std::pair{CSize - 127, 128u}, std::pair{CSize - 128, 128u},
                                           std::pair{CSize - 5, 2u}, std::pair{1u, CSize},
                                           std::pair{CSize / 2, CSize}));

// Skipping more than is stored fails and changes nothing. Skipping everything empties the buffer
// and resets the peak to 0. A partial skip keeps the peak at its high mark. A skip of 0 succeeds
// even on an empty buffer.
TEST_F(RingTest, SkipDropsOnlyWhatIsStored) {
    struct Case {
        uint32_t stored, skip;
        bool ok;
        uint32_t count, peak;
    };
    const Case cases[] = {
        {10, 11, false, 10, 10}, {10, 10, true, 0, 0}, {10, 4, true, 6, 10},
        {10, 0, true, 10, 10},   {0, 0, true, 0, 0},   {0, 1, false, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "stored " << c.stored << " skip " << c.skip);
        // Clear on a filled buffer sets the BufferCleared flag, which blocks peeks.
        // CheckBufferCleared consumes the flag so Contents can read this case's bytes.
        Buf->Clear();
        Buf->CheckBufferCleared();
        // An empty WriteString is refused, so a case with nothing stored writes nothing.
        if (c.stored) {
            ASSERT_TRUE(Buf->WriteString(Pattern(c.stored)));
        }
        EXPECT_EQ(Buf->Skip(c.skip), c.ok);
        uint32_t count = 0, peak = 0;
        Buf->GetCounts(count, peak);
        EXPECT_EQ(count, c.count);
        EXPECT_EQ(peak, c.peak);
        if (c.ok) {
            // After the skip, the remaining bytes are the tail of the pattern: with 10 stored and
            // 4 skipped, bytes 4..9.
            EXPECT_EQ(Contents(), Pattern(c.stored).substr(c.skip));
        }
    }
}

// Trace: writing 10 and then 20 gives a peak of 30. Reading 25 leaves 5, and writing 3 more gives
// a count of 8 with the peak still 30. Skipping 8 empties the buffer and resets the peak to 0, and
// writing 4 sets it to 4.
TEST_F(RingTest, PeakHoldsTheHighestCountUntilTheBufferEmpties) {
    ASSERT_TRUE(Buf->WriteString(Pattern(10)));
    ASSERT_TRUE(Buf->WriteString(Pattern(20)));
    EXPECT_EQ(Buf->GetPeak(), 30u);
    ASSERT_EQ(Buf->ReadAnsiString(25).size(), 25u);
    ASSERT_TRUE(Buf->WriteString(Pattern(3)));
    EXPECT_EQ(Buf->GetCount(), 8u);
    EXPECT_EQ(Buf->GetPeak(), 30u);
    ASSERT_TRUE(Buf->Skip(8));
    EXPECT_EQ(Buf->GetPeak(), 0u);
    ASSERT_TRUE(Buf->WriteString(Pattern(4)));
    EXPECT_EQ(Buf->GetPeak(), 4u);
}

// A request larger than the stored count returns nothing and consumes nothing. A zero-length
// request succeeds with no data. Once the buffer is emptied, PeekChar fails.
TEST_F(RingTest, PeeksAndReadsNeverDeliverPartialData) {
    ASSERT_TRUE(Buf->WriteString("ABC"));
    uint8_t out[4] = {};
    EXPECT_EQ(Buf->PeekAnsiString(4), "");
    EXPECT_EQ(Buf->ReadAnsiString(4), "");
    EXPECT_FALSE(Buf->Peek(out, 4));
    EXPECT_FALSE(Buf->Read(out, 4));
    EXPECT_EQ(Buf->GetCount(), 3u);
    EXPECT_EQ(Buf->PeekAnsiString(0), "");
    EXPECT_TRUE(Buf->Peek(out, 0));
    EXPECT_EQ(Buf->ReadAnsiString(3), "ABC");
    uint8_t c = 0;
    EXPECT_FALSE(Buf->PeekChar(c));
}

// The start is 1-based: (1,4) stores ABCD, (2,2) stores BC and (4,1) stores D. A start of 0, a
// length of 0, or any range ending past the fourth character is refused. Both SIZE_MAX cases
// exercise the check where start plus length would wrap in size_t arithmetic.
TEST_F(RingTest, WriteAnsiStringTakesOnlyARangeInsideTheText) {
    struct Case {
        size_t start, length;
        bool ok;
        const char* stored;
    };
    const Case cases[] = {
        {0, 2, false, ""}, {1, 0, false, ""}, {2, 2, true, "BC"},   {4, 1, true, "D"},        {4, 2, false, ""},
        {5, 1, false, ""}, {6, 1, false, ""}, {1, 4, true, "ABCD"}, {SIZE_MAX, 1, false, ""}, {2, SIZE_MAX, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "start " << c.start << " length " << c.length);
        // Skipping the whole count always succeeds, even when the count is 0, so each case starts
        // empty.
        Buf->Skip(Buf->GetCount());
        EXPECT_EQ(Buf->WriteAnsiString("ABCD", c.start, c.length), c.ok);
        EXPECT_EQ(Contents(), c.stored);
    }
    // Both an empty text and a null pointer are refused as writes.
    EXPECT_FALSE(Buf->WriteString(""));
    EXPECT_FALSE(Buf->Write(nullptr, 3));
    EXPECT_EQ(Buf->GetCount(), 0u);
}

// Inserts land behind the last frame end in the buffer, or are held when there is none.
struct InsertCase {
    const char* name;
    uint32_t offset; // ring position of the first stored byte
    // Hex bytes written before the insert; an empty text writes nothing.
    const char* stored;
    // Calls SetNoEOL before the insert.
    bool noEOL;
    const char* text;
    // Ring contents expected after the insert.
    const char* expected;
    // Text that HeldInsert should still hold afterwards.
    const char* held;
};

// Lets gtest name a failing case instead of dumping its bytes.
void PrintTo(const InsertCase& c, std::ostream* os) { *os << c.name; }

class RingInsertTest : public RingTest, public ::testing::WithParamInterface<InsertCase> {};

TEST_P(RingInsertTest, PlacesTheTextAtTheLastFrameBoundary) {
    const InsertCase& c = GetParam();
    MoveTo(c.offset);
    if (*c.stored) {
        ASSERT_TRUE(Buf->WriteString(Hex(c.stored)));
    }
    if (c.noEOL) Buf->SetNoEOL();
    // Resetting the event here lets the last check show the insert's own effect: the event is
    // signaled exactly when the ring contents changed. A held insert leaves it unsignaled.
    Event.ResetEvent();
    EXPECT_TRUE(Buf->InsertAnsiString(Hex(c.text)));
    EXPECT_EQ(Contents(), Hex(c.expected));
    EXPECT_EQ(Buf->HeldInsert(), Hex(c.held));
    EXPECT_EQ(Buf->GetCount(), Hex(c.expected).size());
    EXPECT_EQ(Signaled(Event), Hex(c.expected) != Hex(c.stored));
}

// With more than one frame end, the text goes behind the last one: in BD 01 BF 02 03, E1 follows
// BF, not BD. With NoEOL set, the text is appended at the end. The ring-end cases are as follows.
// CSize-3 places BF at the last ring position. CSize-2 places BF at position 0 after the wrap. In
// CSize-6, the five inserted bytes start at CSize-3 and wrap after E3.
INSTANTIATE_TEST_SUITE_P(
    Cases, RingInsertTest,
    ::testing::Values(InsertCase{"BehindFrameEndBF", 0, "12 34 BF 56 78", false, "E1 E2", "12 34 BF E1 E2 56 78", ""},
                      InsertCase{"BehindLastOfSeveral", 0, "BD 01 BF 02 03", false, "E1", "BD 01 BF E1 02 03", ""},
                      InsertCase{"FrameEndIsLastByte", 0, "12 BD", false, "E1", "12 BD E1", ""},
                      InsertCase{"EmptyBufferAppends", 0, "", false, "E1 E2", "E1 E2", ""},
                      InsertCase{"NoFrameEndIsHeld", 0, "12 34", false, "E1", "12 34", "E1"},
                      InsertCase{"NoEOLAppends", 0, "12 BF 34", true, "E1", "12 BF 34 E1", ""},
                      InsertCase{"NoEOLWithoutFrameEndAppends", 0, "12 34", true, "E1", "12 34 E1", ""},
                      InsertCase{"FrameEndBeforeRingEnd", CSize - 3, "12 34 BF 56 78 9A", false, "E1 E2 E3 E4",
                                 "12 34 BF E1 E2 E3 E4 56 78 9A", ""},
                      InsertCase{"FrameEndAfterRingEnd", CSize - 2, "12 34 BF 56 78", false, "E1 E2 E3",
                                 "12 34 BF E1 E2 E3 56 78", ""},
                      InsertCase{"TextAcrossRingEnd", CSize - 6, "12 34 BF 56 78", false, "E1 E2 E3 E4 E5",
                                 "12 34 BF E1 E2 E3 E4 E5 56 78", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// The stored data is CSize-2 bytes, leaving 2 free. The 3-byte insert is refused, and the text is
// neither stored nor held. The 2-byte insert fits exactly behind BF and fills the ring.
TEST_F(RingTest, InsertThatDoesNotFitChangesNothing) {
    const std::string stored = Pattern(CSize - 4) + Hex("BF 01");
    ASSERT_TRUE(Buf->WriteString(stored));
    EXPECT_FALSE(Buf->InsertAnsiString("abc"));
    EXPECT_EQ(Contents(), stored);
    EXPECT_EQ(Buf->HeldInsert(), "");
    EXPECT_TRUE(Buf->InsertAnsiString("ab"));
    EXPECT_EQ(Buf->GetCount(), CSize);
}

// Held insert text goes in behind the first frame end of a later write.
struct HeldCase {
    const char* name;
    const char* stored;
    // Texts inserted in order while no frame end is stored, so every one of them is held.
    std::vector<const char*> inserts;
    // Reader takes everything before the write.
    bool drain; // reader takes everything before the write
    // Hex bytes of the later write.
    const char* piece;
    const char* expected;
    const char* held;
};

void PrintTo(const HeldCase& c, std::ostream* os) { *os << c.name; }

class RingHeldTest : public RingTest, public ::testing::WithParamInterface<HeldCase> {};

// With drain set, the buffer is empty when the write arrives, and the held text goes in front of
// the piece.
TEST_P(RingHeldTest, HeldInsertGoesBehindTheFirstFrameEndOfTheWrite) {
    const HeldCase& c = GetParam();
    ASSERT_TRUE(Buf->WriteString(Hex(c.stored)));
    for (const char* t : c.inserts) ASSERT_TRUE(Buf->InsertAnsiString(Hex(t)));
    // A count equal to the stored length proves that every insert was held rather than stored.
    ASSERT_EQ(Buf->GetCount(), Hex(c.stored).size()); // all held
    if (c.drain) {
        ASSERT_TRUE(Buf->Skip(Buf->GetCount()));
    }
    EXPECT_TRUE(Buf->WriteString(Hex(c.piece)));
    EXPECT_EQ(Contents(), Hex(c.expected));
    EXPECT_EQ(Buf->HeldInsert(), Hex(c.held));
}

// Held text goes behind the first frame end of the write: in BD 01 BF, E1 follows BD. Inserts
// placed directly into the ring go behind the last frame end instead. Successive held inserts join
// in order, for example E1 then E2 E3.
INSTANTIATE_TEST_SUITE_P(
    Cases, RingHeldTest,
    ::testing::Values(HeldCase{"WriteBringsBD", "12 34", {"E1"}, false, "9A BD 11", "12 34 9A BD E1 11", ""},
                      HeldCase{"WriteEndsInBF", "12", {"E1"}, false, "9A BF", "12 9A BF E1", ""},
                      HeldCase{"FirstOfTwoFrameEnds", "12", {"E1"}, false, "BD 01 BF", "12 BD E1 01 BF", ""},
                      HeldCase{"WriteWithoutFrameEndKeepsHeld", "12 34", {"E1"}, false, "9A 11", "12 34 9A 11", "E1"},
                      HeldCase{"InsertsAccumulate", "12", {"E1", "E2 E3"}, false, "BF 44", "12 BF E1 E2 E3 44", ""},
                      HeldCase{"EmptyBufferTakesHeldFirst", "12 34", {"E1"}, true, "9A 11", "E1 9A 11", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// The stored data is CSize-5 bytes with no frame end, so "abc" is held and 5 bytes stay free.
TEST_F(RingTest, WriteWithHeldInsertThatDoesNotFitChangesNothing) {
    const std::string stored = Pattern(CSize - 5);
    ASSERT_TRUE(Buf->WriteString(stored));
    ASSERT_TRUE(Buf->InsertAnsiString("abc"));
    Event.ResetEvent();
    const double written = Buf->LastWriteTime();
    // The write of 3 bytes plus 3 held bytes needs 6. It is refused as a whole: nothing is stored,
    // the held text stays, and neither the event nor the timestamp moves.
    EXPECT_FALSE(Buf->WriteString(Hex("9A BD 11"))); // 3 + 3 held > 5 free
    EXPECT_EQ(Contents(), stored);
    EXPECT_EQ(Buf->HeldInsert(), "abc");
    EXPECT_FALSE(Signaled(Event));
    EXPECT_EQ(Buf->LastWriteTime(), written);

    // The same when the buffer is empty and held text plus piece exceed the ring.
    ASSERT_TRUE(Buf->Skip(Buf->GetCount()));
    // Empty ring: CSize-2 plus the 3 held bytes is CSize+1, one byte too many.
    EXPECT_FALSE(Buf->WriteString(Pattern(CSize - 2)));
    EXPECT_EQ(Buf->GetCount(), 0u);
    EXPECT_EQ(Buf->HeldInsert(), "abc");
    // CSize-3 plus 3 held bytes is exactly CSize. The held text goes first because the buffer is
    // empty, so the first four bytes are abc followed by pattern byte 0.
    EXPECT_TRUE(Buf->WriteString(Pattern(CSize - 3)));
    EXPECT_EQ(Buf->PeekAnsiString(4), "abc" + Pattern(1));
    EXPECT_EQ(Buf->HeldInsert(), "");
}

// NoEOL starts false, and SetNoEOL both turns it on and writes a log line.
TEST_F(RingTest, SetNoEOLIsLogged) {
    EXPECT_FALSE(Buf->NoEOL());
    Buf->SetNoEOL();
    EXPECT_TRUE(Buf->NoEOL());
    EXPECT_NE(TakeLog().find("CircularBuffer.SetNoEOL"), std::string::npos);
}

// Clear on a filled buffer sets BufferCleared. Bytes written afterwards are stored (the count is
// 3), but every peek and read form delivers nothing and logs an error. The first
// CheckBufferCleared returns true and consumes the flag. The second returns false, and after that
// reads work again.
TEST_F(RingTest, AfterClearPeeksDeliverNothingUntilTheFlagWasSeen) {
    ASSERT_TRUE(Buf->WriteString("old"));
    Buf->Clear();
    EXPECT_EQ(Buf->GetCount(), 0u);
    EXPECT_EQ(Buf->GetPeak(), 0u);
    ASSERT_TRUE(Buf->WriteString("new"));

    uint8_t c = 0, out[3] = {};
    EXPECT_FALSE(Buf->PeekChar(c));
    EXPECT_EQ(Buf->PeekAnsiString(3), "");
    EXPECT_FALSE(Buf->Peek(out, 3));
    EXPECT_EQ(Buf->ReadAnsiString(3), "");
    EXPECT_FALSE(Buf->Read(out, 3));
    EXPECT_EQ(Buf->GetCount(), 3u);

    const std::string log = TakeLog();
    EXPECT_NE(log.find("CircularBuffer.Clear: set BufferCleared"), std::string::npos);
    EXPECT_NE(log.find("ERROR: CircularBuffer.PeekChar nichts liefern, BufferCleared"), std::string::npos);
    EXPECT_NE(log.find("ERROR: CircularBuffer.PeekAnsiString nichts liefern, BufferCleared"), std::string::npos);

    EXPECT_TRUE(Buf->CheckBufferCleared());
    EXPECT_FALSE(Buf->CheckBufferCleared());
    EXPECT_EQ(Buf->ReadAnsiString(3), "new");
}

// With data stored, Clear logs the "set" line and sets the flag whether or not it was already set.
// On an empty buffer with the flag off, it logs the "without set" line and leaves the flag off. On
// an empty buffer with the flag already on, it logs no Clear line and keeps the flag.
TEST_F(RingTest, ClearLogsByStateBeforeIt) {
    struct Case {
        const char* name;
        bool stored, flagBefore;
        const char* line; // nullptr: no Clear line at all
        bool flagAfter;
    };
    const Case cases[] = {
        {"data", true, false, "CircularBuffer.Clear: set BufferCleared", true},
        {"data, flag set", true, true, "CircularBuffer.Clear: set BufferCleared", true},
        {"empty", false, false, "CircularBuffer.Clear: without set BufferCleared", false},
        {"empty, flag set", false, true, nullptr, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Consumes any flag from the previous case, so each case starts with the flag off.
        Buf->CheckBufferCleared();
        if (c.stored) {
            ASSERT_TRUE(Buf->WriteString("abc"));
        }
        if (c.flagBefore) Buf->SetReceivedDataIgnored();
        // Drops the setup's log lines, so only Clear's lines are checked.
        TakeLog();
        Buf->Clear();
        const std::string log = TakeLog();
        if (c.line) EXPECT_NE(log.find(c.line), std::string::npos) << log;
        else EXPECT_EQ(log.find("CircularBuffer.Clear"), std::string::npos) << log;
        EXPECT_EQ(Buf->BufferCleared(), c.flagAfter);
        // Empties the buffer for the next case. A flag left on by this case is consumed at the top
        // of the loop.
        Buf->Skip(Buf->GetCount());
    }
}

// Clear drops the stored bytes but not the insert text waiting for a frame end.
TEST_F(RingTest, HeldInsertSurvivesClear) {
    ASSERT_TRUE(Buf->WriteString("ab"));
    ASSERT_TRUE(Buf->InsertAnsiString("T"));
    Buf->Clear();
    EXPECT_EQ(Buf->HeldInsert(), "T");
}

// Ignoring received data sets the same flag as Clear but keeps all three bytes. The second call
// shows that the log line is written only when the flag was off.
TEST_F(RingTest, IgnoredDataKeepsTheBytesButBlocksPeeks) {
    ASSERT_TRUE(Buf->WriteString("abc"));
    Buf->SetReceivedDataIgnored();
    Buf->SetReceivedDataIgnored();
    EXPECT_EQ(Buf->GetCount(), 3u);
    EXPECT_EQ(Buf->PeekAnsiString(1), "");
    const std::string log = TakeLog();
    const std::string line = "CircularBuffer.SetReceivedDataIgnored: set BufferCleared";
    const size_t first = log.find(line);
    ASSERT_NE(first, std::string::npos);
    // Searching again from just past the first match finds any second copy of the line.
    EXPECT_EQ(log.find(line, first + 1), std::string::npos) << "logged only when the flag was not set";
    EXPECT_TRUE(Buf->CheckBufferCleared());
    EXPECT_EQ(Buf->PeekAnsiString(3), "abc");
}

// Setting the event by hand lets the test see whether a zero-length peek resets it. Such a peek
// returns empty, logs no error, leaves the event signaled and does not consume the flag.
TEST_F(RingTest, PeekOfNothingLeavesTheFlagAndLogsNothing) {
    ASSERT_TRUE(Buf->WriteString("abc"));
    Buf->SetReceivedDataIgnored();
    Event.SetEvent();
    TakeLog();
    EXPECT_EQ(Buf->PeekAnsiString(0), "");
    EXPECT_EQ(Buf->ReadAnsiString(0), "");
    EXPECT_EQ(TakeLog().find("nichts liefern"), std::string::npos);
    EXPECT_TRUE(Signaled(Event));
    EXPECT_TRUE(Buf->CheckBufferCleared());
}

// Writer sets the event; a reader's failed peek and Clear reset it only when
// ResetEventOnEmpty is on. Each case starts from the opposite of the state it expects,
// so the action's own effect shows.
TEST(RingEventTest, SetByWritesResetByFailedPeeksAndClear) {
    using Op = std::function<void(TCircularBuffer&)>;
    struct Case {
        const char* name;
        // Setup brings the buffer to the case's state; action is the single step whose effect on
        // the event is checked.
        Op setup, action;
        bool resetOnEmpty;
        // before is the event state forced just before the action; after is the expected state.
        bool before, after;
    };
    const Op none = [](TCircularBuffer&) {};
    const Op writeAB = [](TCircularBuffer& b) { ASSERT_TRUE(b.WriteString("AB")); };
    const Op writeFrame = [](TCircularBuffer& b) { ASSERT_TRUE(b.WriteString(Hex("41 BF"))); };
    const Op fill = [](TCircularBuffer& b) { ASSERT_TRUE(b.WriteString(Pattern(CSize))); };
    const Op ignored = [](TCircularBuffer& b) {
        ASSERT_TRUE(b.WriteString("AB"));
        b.SetReceivedDataIgnored();
    };
    const Case cases[] = {
        {"write sets", none, [](TCircularBuffer& b) { b.WriteString("A"); }, true, false, true},
        {"insert sets", writeFrame, [](TCircularBuffer& b) { b.InsertAnsiString("A"); }, true, false, true},
        {"refused write", fill, [](TCircularBuffer& b) { b.WriteString("A"); }, true, false, false},
        {"short peek resets", writeAB, [](TCircularBuffer& b) { b.PeekAnsiString(3); }, true, true, false},
        {"short peek, switch off", writeAB, [](TCircularBuffer& b) { b.PeekAnsiString(3); }, false, true, true},
        {"PeekChar on empty resets", none,
         [](TCircularBuffer& b) {
             uint8_t c;
             b.PeekChar(c);
         },
         true, true, false},
        {"short read resets", writeAB, [](TCircularBuffer& b) { b.ReadAnsiString(3); }, true, true, false},
        {"short pointer peek resets", writeAB,
         [](TCircularBuffer& b) {
             uint8_t d[3];
             b.Peek(d, 3);
         },
         true, true, false},
        {"peek on cleared flag resets", ignored, [](TCircularBuffer& b) { b.PeekAnsiString(1); }, true, true, false},
        {"good peek keeps", writeAB, [](TCircularBuffer& b) { b.PeekAnsiString(2); }, true, true, true},
        {"read to empty keeps", writeAB, [](TCircularBuffer& b) { b.ReadAnsiString(2); }, true, true, true},
        {"skip keeps", writeAB, [](TCircularBuffer& b) { b.Skip(2); }, true, true, true},
        {"peek of 0 keeps", ignored, [](TCircularBuffer& b) { b.PeekAnsiString(0); }, true, true, true},
        {"clear resets", writeAB, [](TCircularBuffer& b) { b.Clear(); }, true, true, false},
        {"clear, switch off", writeAB, [](TCircularBuffer& b) { b.Clear(); }, false, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TVQ_Event event;
        // A fresh buffer for every case, with logger index -1, so no state carries over.
        // ResetEventOnEmpty is on by default.
        auto b = std::make_unique<TCircularBuffer>(-1, &event, true);
        EXPECT_TRUE(b->ResetEventOnEmpty());
        b->SetResetEventOnEmpty(c.resetOnEmpty);
        c.setup(*b);
        if (c.before) event.SetEvent();
        else event.ResetEvent();
        c.action(*b);
        EXPECT_EQ(event.WaitFor(0) == wrSignaled, c.after);
    }
}

// With no lock and a null event, the buffer still stores, inserts and reads. An empty insert
// succeeds and stores nothing. E1 is placed behind BF, and a 4-byte read returns all four bytes.
// PeekChar on the emptied buffer fails, and Clear on stored data sets the flag.
TEST(RingPlainTest, WorksWithoutLockAndEvent) {
    auto b = std::make_unique<TCircularBuffer>(-1, nullptr, false);
    EXPECT_FALSE(b->ThreadSafe());
    EXPECT_TRUE(b->InsertAnsiString(std::string_view()));
    EXPECT_EQ(b->GetCount(), 0u);
    ASSERT_TRUE(b->WriteString(Hex("12 BF 34")));
    ASSERT_TRUE(b->InsertAnsiString(Hex("E1")));
    EXPECT_EQ(b->ReadAnsiString(4), Hex("12 BF E1 34"));
    uint8_t c = 0;
    EXPECT_FALSE(b->PeekChar(c));
    ASSERT_TRUE(b->WriteString("x"));
    b->Clear();
    EXPECT_TRUE(b->CheckBufferCleared());
}

// One transport thread writes frames, split into two writes, and now and then inserts
// a synthetic frame; the host thread reads frames as the report reader does: it peeks
// the header, peeks the whole frame, confirms it, and waits on the event only after a
// failed peek. Every frame must arrive intact, in order, exactly once.
TEST(RingConcurrencyTest, WriterAndReaderThreadsLoseNothing) {
    constexpr uint32_t CFrames = 60000;
    // Inserted frames follow data frames whose seq % 97 == 5, that is 5, 102, 199 and so on up to
    // 59951: 619 inserts in all.
    constexpr uint32_t CInsertEvery = 97;
    constexpr uint8_t CData = 0xA5, CInserted = 0xA6;
    TVQ_Event event;
    auto buf = std::make_unique<TCircularBuffer>(-1, &event, true);

    // Frame: marker, total length, sequence number in four 7-bit digits, payload, BF.
    // As on the wire, no byte but the last is a frame end.
    auto makeFrame = [](uint8_t marker, uint32_t seq) {
        // Length runs from 7 to 186: marker, length, four sequence digits and BF make 7, plus a
        // payload of 0..179 bytes. The length fits the 256-byte read array and stays below 0xBD,
        // so the length byte is never a frame end.
        const size_t len = 7 + (seq * 37) % 180;
        std::string f(len, '\0');
        f[0] = char(marker);
        f[1] = char(len);
        // Sequence digits go low digit first, 7 bits each, so none reaches 0x80. For example, seq
        // 200 gives 48 01 00 00.
        for (int i = 0; i < 4; ++i) f[2 + i] = char((seq >> (7 * i)) & 0x7F);
        for (size_t i = 6; i + 1 < len; ++i) f[i] = char((seq + i) & 0x7F);
        f[len - 1] = char(0xBF);
        return f;
    };

    std::atomic<bool> stop{false};
    std::atomic<uint32_t> refused{0};
    std::atomic<uint32_t> inserted{0};
    vq::platform::TFunctionThread writer([&](vq::platform::TThread& self) {
        auto stopped = [&] { return stop.load() || self.Terminated(); };
        // A refused write changes nothing, so the transport simply offers it again.
        auto retry = [&](auto&& op) {
            // Counts every refusal. That count later proves the ring was full at least once, and a
            // stop request ends the retries.
            while (!op()) {
                if (stopped()) return;
                refused.fetch_add(1);
                std::this_thread::yield();
            }
        };
        uint32_t ins = 0;
        for (uint32_t seq = 0; seq < CFrames && !stopped(); ++seq) {
            const std::string f = makeFrame(CData, seq);
            // split lies in 1..size-1, so both writes are non-empty. The 1-based start of the
            // second write, split+1, picks up exactly where the first ended. For seq 0, len is 7
            // and split is 1, giving writes of 1 and 6 bytes.
            const size_t split = 1 + seq % (f.size() - 1);
            retry([&] { return buf->WriteAnsiString(f, 1, split); });
            // The first half holds no BF, so the inserted frame lands either behind the last
            // complete frame still stored or, if held, behind the BF of the second half. In both
            // cases it sits at a frame boundary, which is why data and inserted frames are counted
            // separately.
            if (seq % CInsertEvery == 5) {
                const std::string s = makeFrame(CInserted, ins++);
                retry([&] { return buf->InsertAnsiString(s); });
            }
            retry([&] { return buf->WriteAnsiString(f, split + 1, f.size() - split); });
        }
        // Set only once the loop ends. The reader compares against it after WaitFor has joined the
        // thread.
        inserted.store(ins);
    });
    ASSERT_TRUE(writer.Start());

    // Let the ring fill up once before reading, so the run includes refused writes.
    ASSERT_TRUE(vqtest::WaitUntil([&] { return refused.load() > 0 || writer.Finished(); }, 60000));

    uint32_t nextData = 0, nextInserted = 0, timeouts = 0;
    uint8_t frame[256];
    const uint64_t deadline = vq::platform::MonotonicMs() + 120000;
    // Runs until every data frame has arrived or two minutes have passed.
    while (nextData < CFrames && vq::platform::MonotonicMs() < deadline) {
        uint8_t head[2];
        // Peeks the 2-byte header, then the whole frame whose length is in byte 2. Either failure
        // means the frame is incomplete: the failed peek resets the event, and the wait lasts
        // until the writer's next write sets it. A 10 s timeout means a write never signaled, and
        // it is counted.
        if (!buf->Peek(head, 2) || !buf->Peek(frame, head[1])) {
            if (event.WaitFor(10000) == wrTimeout) ++timeouts;
            continue;
        }
        uint32_t seq = 0;
        // Rebuilds the sequence number from its four 7-bit digits. The expected frame is then
        // regenerated from marker and seq and compared byte for byte.
        for (int i = 0; i < 4; ++i) seq |= uint32_t(frame[2 + i]) << (7 * i);
        const std::string expected = makeFrame(frame[0], seq);
        ASSERT_EQ(std::string(reinterpret_cast<char*>(frame), head[1]), expected);
        if (frame[0] == CData) {
            ASSERT_EQ(seq, nextData);
            ++nextData;
        } else {
            ASSERT_EQ(frame[0], CInserted);
            ASSERT_EQ(seq, nextInserted);
            ++nextInserted;
        }
        // Alternate the confirming forms.
        if (seq % 2) ASSERT_TRUE(buf->Skip(head[1]));
        else ASSERT_EQ(buf->ReadAnsiString(head[1]).size(), head[1]);
    }
    // Stops and joins the writer whether the loop finished or hit the deadline. The checks that
    // follow need every frame delivered exactly once, at least one refusal, no timeouts, an empty
    // ring and no held text.
    stop.store(true);
    writer.WaitFor();
    EXPECT_EQ(nextData, CFrames);
    EXPECT_EQ(nextInserted, inserted.load());
    EXPECT_GT(refused.load(), 0u);
    EXPECT_EQ(timeouts, 0u);
    EXPECT_EQ(buf->GetCount(), 0u);
    EXPECT_EQ(buf->HeldInsert(), "");
}

} // namespace
