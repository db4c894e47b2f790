/*
 * Decodes 16-bit counter header words through TVQHeader and checks every decoded field against a
 * table, then the static text and interval lookups. Each HeaderWord case builds one header from
 * its word and compares flags, mode, gate index, interval, band, scale, reference frequency and
 * PPI control. InputFields checks the raw input codes of one broadband word. Texts checks the
 * string tables at their ends and just past them.
 */
#include "devices/VQ_Header.h"

#include <gtest/gtest.h>

using namespace vq;

namespace {

// One table row: the raw word, then the value expected for each decoded field, in the order given
// by the comment inside the value list.
struct HeaderCase {
    uint16_t Word;
    bool LostData, ModeValid, GateValid;
    int Mode, GateIndex, IntervalMs;
    const char* Band;
    double Scale;
    int RefMHz, PPIControl;
};

class HeaderWord : public ::testing::TestWithParam<HeaderCase> {};

} // namespace

TEST_P(HeaderWord, Decodes) {
    const HeaderCase& c = GetParam();
    TVQHeader h(c.Word);
    EXPECT_EQ(h.LostData, c.LostData);
    EXPECT_EQ(h.ModeValid, c.ModeValid);
    EXPECT_EQ(h.GateValid, c.GateValid);
    EXPECT_EQ(h.Mode, c.Mode);
    EXPECT_EQ(h.GateIndex, c.GateIndex);
    EXPECT_EQ(h.IntervalMs, c.IntervalMs);
    EXPECT_EQ(h.Band, c.Band);
    EXPECT_EQ(h.Scale, c.Scale);
    EXPECT_EQ(h.RefFrequencyMHz, c.RefMHz);
    EXPECT_EQ(h.PPIControl, c.PPIControl);
    // Bit 15 is masked off here, so 0x8904 must give Header 0x0904. The rows with bit 15 set are
    // the ones that expect LostData.
    EXPECT_EQ(h.Header, c.Word & 0x7FFF);
}

// Broadband rows expect scale 1.0, reference 0 and PPI control 0. Gate 20 (word 0x0702) still maps
// to 5000000 ms, although Texts shows its name is empty.
INSTANTIATE_TEST_SUITE_P(Words, HeaderWord,
                         ::testing::Values(
                             // word, lost, modeValid, gateValid, mode, gate, interval, band, scale, ref, ppi
                             HeaderCase{0x0900, false, true, true, 0, 9, 1000, "NB", 1000.0, 10, 0},
                             HeaderCase{0x0102, false, true, true, 0, 14, 50000, "NB", 1000.0, 10, 0},
                             HeaderCase{0x0702, false, true, false, 0, 20, 5000000, "NB", 1000.0, 10, 0},
                             HeaderCase{0x0002, false, true, false, 0, 13, 20000, "NB", 1000.0, 10, 0},
                             HeaderCase{0xFFFF, true, false, false, 7, 28, 2000000000, "BB", 1.0, 0, 0},
                             HeaderCase{0x8904, true, true, true, 0, 9, 1000, "BB", 1.0, 0, 0},
                             HeaderCase{0x2DE1, false, true, true, 2, 13, 20000, "NB", 100000.0, 5, 3},
                             HeaderCase{0x7000, false, false, true, 7, 0, 1, "NB", 1000.0, 10, 0},
                             HeaderCase{0x0E00, false, true, false, 0, 14, 50000, "NB", 1000.0, 10, 0}));

TEST(Header, InputFields) {
    TVQHeader h(0x0B7D); // gate 11, PPI 1, trim 3 (bits 4-5), switch 3, broadband, scale high
    EXPECT_EQ(h.PPIControlCode, 1);
    EXPECT_EQ(h.TrimCode, 3);
    EXPECT_TRUE(h.Switch4);
    EXPECT_TRUE(h.Switch3);
    EXPECT_TRUE(h.ScaleHigh);
    EXPECT_EQ(h.Band, "BB");
    EXPECT_EQ(h.PPIControl, 0); // broadband clears it
    EXPECT_EQ(h.Scale, 1.0);
    EXPECT_EQ(h.BandLongText(), "Broadband");
}

TEST(Header, Texts) {
    EXPECT_EQ(TVQHeader::ModeToStr(0), "Phase");
    EXPECT_EQ(TVQHeader::ModeToStr(3), "Frequency Avg.");
    EXPECT_EQ(TVQHeader::ModeToStr(6), "Raw Data");
    EXPECT_EQ(TVQHeader::ModeToStr(7), "");
    EXPECT_EQ(TVQHeader::GateIndexToStr(0), "1ms");
    EXPECT_EQ(TVQHeader::GateIndexToStr(9), "1s");
    EXPECT_EQ(TVQHeader::GateIndexToStr(19), "2000s");
    EXPECT_EQ(TVQHeader::GateIndexToStr(20), "");
    EXPECT_EQ(TVQHeader::GateIndexToStr(-1), "");
    EXPECT_EQ(TVQHeader::PPIControlToStr(1), "control PPI");
    EXPECT_EQ(TVQHeader::TrimToStr(1), "Auto");
    EXPECT_EQ(TVQHeader::SwitchToStr(true), "ON");
    // The interval series matches the gate names.
    EXPECT_EQ(TVQHeader::GateIndexToIntervalMs(19), 2000000);
    EXPECT_EQ(TVQHeader::GateIndexToIntervalMs(13), 20000);
}
