// The HID counters' report layout: heads, data areas and counts of input reports as a read
// delivers them (a blank for the report id in front), output reports of commands, and the
// summary of the duplicate check.
#include "transports/VQ_HidReport.h"

#include <gtest/gtest.h>

#include <string>

#include "HidReports.h"

using namespace vq;
using vqtest::HidInputReport;

namespace {

// Puts one blank in front of a report as it goes over the wire, which is how a read hands a report
// back, with that byte in place of the report id. A 128-byte wire report becomes a 129-byte read.
std::string Read(const std::string& wire) { return " " + wire; }

} // namespace

// Each row gives the kind, usb_len and both pointers that the head must yield. The rows show that
// usb_len is eight plus the number of data bytes: 8 for none, 10 for two and 126 for the full 118.
// A value of 200 counts as a long message, and a value below 8 counts as malformed, though the
// pointers are still read.
TEST(HidReport, HeadsOfReports) {
    struct Case {
        const char* name;
        std::string report;
        THidReportKind kind;
        uint8_t usbLen;
        uint32_t writePtr, readPtr;
    };
    // The last two rows are too short to hold a head at all. They come back as hkShort, with every
    // number zero.
    const Case cases[] = {
        {"two data bytes", Read(HidInputReport("\x01\x02", 0x11223344, 0x0000ABCD)), THidReportKind::hkNormal, 10,
         0x11223344, 0x0000ABCD},
        {"empty report", Read(HidInputReport("", 1, 2)), THidReportKind::hkNormal, 8, 1, 2},
        {"full report: 118 data bytes", Read(HidInputReport(std::string(118, 'x'), 0, 118)), THidReportKind::hkNormal,
         126, 0, 118},
        {"long message", Read(HidInputReport("", 0, 0, 200)), THidReportKind::hkLong, 200, 0, 0},
        {"usb_len below 8", Read(HidInputReport("", 5, 6, 3)), THidReportKind::hkMalformed, 3, 5, 6},
        {"usb_len 0", Read(HidInputReport("", 5, 6, 0)), THidReportKind::hkMalformed, 0, 5, 6},
        {"eight bytes only", std::string(8, '\x20'), THidReportKind::hkShort, 0, 0, 0},
        {"nothing", std::string(), THidReportKind::hkShort, 0, 0, 0},
    };
    // Each failure message carries the case name, so a broken row can be told apart from the
    // others.
    for (const auto& c : cases) {
        const THidReportHead h = HidReportHead(c.report);
        EXPECT_EQ(h.Kind, c.kind) << c.name;
        EXPECT_EQ(h.UsbLen, c.usbLen) << c.name;
        EXPECT_EQ(h.WritePtr, c.writePtr) << c.name;
        EXPECT_EQ(h.ReadPtr, c.readPtr) << c.name;
    }
}

// A read of 65 bytes is shorter than a full 129-byte one. The head must still find both pointers,
// which sit just before the last byte.
TEST(HidReport, ShortReadTakesThePointersFromItsOwnEnd) {
    // 65 bytes: the blank and one packet; usb_len 10 still fits (G - 3 = 62).
    std::string r = " " + std::string(1, char(10)) + "\x07\x08" + std::string(52, '\0');
    // The read pointer comes right before the final byte, and the write pointer comes before that,
    // both big-endian. The sizes add up as 1 blank, 1 length byte, 2 data bytes, 52 zeros, 4, 4
    // and 1, which is 65.
    r += vqtest::HidBigEndian32(0x01020304) + vqtest::HidBigEndian32(0x05060708) + "L";
    ASSERT_EQ(r.size(), 65u);
    const THidReportHead h = HidReportHead(r);
    EXPECT_EQ(h.Kind, THidReportKind::hkNormal);
    EXPECT_EQ(h.WritePtr, 0x01020304u);
    EXPECT_EQ(h.ReadPtr, 0x05060708u);
    // HidNormalData starts with the length byte (10), and substr(1) drops it. The count of 2 put
    // in front is usb_len 10 minus the 8 head bytes. HidPayload therefore hands back just the two
    // data bytes.
    EXPECT_EQ(HidPayload(std::string(1, char(2)) + HidNormalData(r).substr(1)), "\x07\x08");
}

// Covers the three views of one report: the normal data area, the long-message part, and the
// payload cut out by a leading count.
TEST(HidReport, DataAreasAndCounts) {
    const std::string report = Read(HidInputReport("\xAA\xBB", 0, 2));
    const std::string data = HidNormalData(report);
    // The area's size does not change with usb_len, so a report carrying 2 data bytes still gives
    // 119 bytes here.
    ASSERT_EQ(data.size(), 119u) << "the length byte and the 118-byte data area";
    EXPECT_EQ(uint8_t(data[0]), 10);
    EXPECT_EQ(data.substr(1, 2), "\xAA\xBB");
    // A long message's part: everything but the blank and the last byte.
    EXPECT_EQ(HidLongPart(report).size(), 127u);
    // A 9-byte read cannot hold the data area, so the area comes back empty rather than cut short.
    EXPECT_EQ(HidNormalData(std::string(9, ' ')), "");

    struct Case {
        const char* name;
        std::string data;
        std::string payload;
    };
    // The first byte is the count and the rest are the bytes. A count larger than the bytes
    // present gives every byte there is, with no error.
    const Case cases[] = {
        {"count within", std::string("\x02xyz", 4), "xy"},
        {"count zero", std::string(1, '\0') + "xyz", ""},
        {"count beyond the bytes is cut to them", std::string("\x09xyz", 4), "xyz"},
        {"nothing", std::string(), ""},
    };
    for (const auto& c : cases) EXPECT_EQ(HidPayload(c.data), c.payload) << c.name;
}

TEST(HidReport, CommandsBecomeWholeOutputReports) {
    // The command gets a length byte in front and is filled with zeros up to a whole multiple of
    // the report size. A 2-byte command makes 3 bytes and then 125 zeros, 128 in all.
    const std::string stop = HidOutputBlocks(std::string("\x85\x60", 2), 128);
    ASSERT_EQ(stop.size(), 128u);
    EXPECT_EQ(stop.substr(0, 3), "\x02\x85\x60");
    EXPECT_EQ(stop.substr(3), std::string(125, '\0'));

    // Here the length byte plus 200 bytes makes 201, which is more than one report. The result
    // grows to two reports, 256 bytes, with 55 zeros of padding.
    const std::string big = HidOutputBlocks(std::string(200, 'c'), 128);
    ASSERT_EQ(big.size(), 256u);
    EXPECT_EQ(uint8_t(big[0]), 200);
    EXPECT_EQ(big.substr(1, 200), std::string(200, 'c'));
    EXPECT_EQ(big.substr(201), std::string(55, '\0'));
    // The length byte counts modulo 256; 127 bytes and the length byte fill one report.
    EXPECT_EQ(uint8_t(HidOutputBlocks(std::string(256, 'x'), 128)[0]), 0);
    // Exactly 128 bytes fill one report, so no second, empty report is added.
    EXPECT_EQ(HidOutputBlocks(std::string(127, 'x'), 128).size(), 128u);
}

TEST(HidReport, DuplicateCheckSummary) {
    const std::string report = Read(HidInputReport("\x01\x02", 0x0A0B0C0D, 0x00000002, -1, '\x77'));
    // The summary holds the read length, the blank as 20, usb_len 0A, the data in hex, both
    // pointers as eight hex digits and the last byte.
    EXPECT_EQ(HidReportDump(report), "129   20 0A 0102 0A0B0C0D 00000002 77");
    const std::string many = Read(HidInputReport(std::string(100, '\x11'), 0, 100));
    const std::string dump = HidReportDump(many);
    // With 100 data bytes the summary shows only the first and last 16 bytes (32 hex digits each),
    // joined by "......", and then the write pointer.
    EXPECT_NE(dump.find(std::string(32, '1') + " ...... " + std::string(32, '1') + " 00000000"), std::string::npos)
        << dump;
    // Reports that differ only in data not shown still differ in their pointers.
    EXPECT_NE(HidReportDump(Read(HidInputReport("\x01", 0, 1))), HidReportDump(Read(HidInputReport("\x01", 0, 2))));
    // A 5-byte read has no head to split, so the summary is just its length and every byte in hex.
    EXPECT_EQ(HidReportDump(std::string(5, ' ')), "5   2020202020");
}
