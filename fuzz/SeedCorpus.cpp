// Writes the seed corpora of the fuzz targets: for each target a few small inputs in
// its input layout that a device or host really produces (valid frames of each framing,
// the reports the decoders know) and a few edge cases (cut, broken or oversized frames).
// The fuzzer starts from them instead of from nothing.
//
// Usage: vq_fuzz_seeds <folder>   writes <folder>/fuzz_<target>/<seed>; the committed
// seeds are fuzz/corpus/, so after a change to a framing run it on fuzz/corpus.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "FrameEncoder.h"

namespace {

using vqtest::DoublesLE;
using vqtest::EncodeArchiveRecord;
using vqtest::EncodeCdcBlock;
using vqtest::EncodeDemoFrame;
using vqtest::EncodeSerialReportFrame;
using vqtest::EncodeTcpRecord;
using vqtest::EncodeTransmitFrame;
using vqtest::EncodeUsbReportFrame;
using vqtest::PrefixedText;
using vqtest::UsbReport;
using vqtest::Words64LE;

namespace fs = std::filesystem;

struct Seed {
    std::string Name;
    std::string Bytes;
};

std::string Byte(int b) { return std::string(1, char(uint8_t(b))); }

std::string BE32(uint32_t v) { return Byte(v >> 24) + Byte(v >> 16) + Byte(v >> 8) + Byte(v); }

// A Coldfire value: exponent E (16 is written as 0) and the 52-bit mantissa.
std::string ColdfireValue(int e, uint64_t m) {
    std::string s = Byte((e & 0xF) << 4 | int((m >> 48) & 0xF));
    for (int i = 5; i >= 0; --i) s += Byte(int(m >> (8 * i)));
    return s;
}

// The frame with its checksum byte (byte 15) one off.
std::string WithBadCheckSum(std::string frame) {
    frame[15] = char(uint8_t(frame[15]) + 1);
    return frame;
}

const std::string CUsbVersion = "VERSION ZUB: 123US CF 2021-03-04 x / 210304.01 / 0012ABCD / 10.0.0.5 / User2";
const std::string CEspVersion = "HF1 / 1234ABCD 2 / FW: A-1.13 2023-05-01 / HW: 230101.05 / IP: 0A01A8C0";

// ---- fuzz_UsbFraming: switches byte, then chunks of (length - 1) mod 64 and the bytes.

std::string UsbInput(int switches, std::string_view stream, size_t chunk) {
    std::string out = Byte(switches);
    for (size_t at = 0; at < stream.size(); at += chunk) {
        const std::string_view piece = stream.substr(at, chunk);
        out += Byte(int(piece.size() - 1));
        out += piece;
    }
    return out;
}

std::vector<Seed> UsbFramingSeeds() {
    const std::string version = EncodeUsbReportFrame({.Id = 0x7001, .Payload = CUsbVersion});
    const std::string stamp = EncodeUsbReportFrame({.Id = 0x7016, .Payload = BE32(36000)});
    const std::string data = EncodeUsbReportFrame({.Id = 0x2000, .Payload = ColdfireValue(16, 1ull << 19)});
    // Values with the bytes 0xBC..0xBF, which travel escaped.
    const std::string escaped =
        EncodeUsbReportFrame({.Id = 0x2100, .Payload = ColdfireValue(11, 0xBCBDBEBFBCBDull) + Byte(0xBF)});
    std::string cutLong(254, 'm'); // length byte 258 mod 256: the long form
    return {
        {"version_stamp_data", UsbInput(0, version + stamp + data, 64)},
        {"escapes_in_small_chunks", UsbInput(0, escaped + data, 5)},
        {"bad_checksum_then_good", UsbInput(1, EncodeUsbReportFrame({.Id = 0x2000, .CheckSum = 0x11}) + data, 64)},
        {"frame_without_end_byte", UsbInput(2, EncodeUsbReportFrame({.Id = 0x7016, .End = {}}) + stamp, 7)},
        {"long_frame", UsbInput(0, EncodeUsbReportFrame({.Id = 0x7F21, .Payload = cutLong}) + data, 64)},
        {"escape_count_wrong",
         UsbInput(0, EncodeUsbReportFrame({.Id = 0x2100, .Payload = ColdfireValue(11, 0xBC), .Escapes = 0}) + data,
                  64)},
    };
}

// ---- fuzz_TcpArchiveDemoFraming: framing byte (0 TCP, 1 archive, 2 simulator), piece
// size byte, then the stream.

std::vector<Seed> TcpArchiveDemoSeeds() {
    const std::string meas = Byte(0x09) + Byte(0x00) + DoublesLE({1.5});
    const std::string demoData = EncodeDemoFrame({.Id = 0x0900, .Body = DoublesLE({1.5, 2.5})});
    return {
        {"tcp_records", Byte(0) + Byte(5) + EncodeTcpRecord("7016 36000") + "xy" + EncodeTcpRecord("0900; 1.5") +
                            EncodeTcpRecord("") + EncodeTcpRecord("7001VERSION ZUB: 12 CF D1 x")},
        {"tcp_record_length_too_long", Byte(0) + Byte(31) +
                                           "\x01"
                                           "99999\x02"
                                           "0900; 1.5" +
                                           EncodeTcpRecord("ab")},
        {"archive_records", Byte(1) + Byte(3) + EncodeArchiveRecord(Byte(0x70) + Byte(0x16) + BE32(36000)) +
                                EncodeArchiveRecord("") + EncodeArchiveRecord(meas) +
                                EncodeArchiveRecord(Byte(0x7F) + Byte(0x21) + std::string(253, 'm'))},
        {"demo_frames", Byte(2) + Byte(10) + EncodeDemoFrame({.Message = true, .Id = 0x7015, .Body = BE32(5)}) +
                            demoData +
                            EncodeDemoFrame({.Message = true, .Id = 0x7001, .Body = "VERSION Simulator: 3.0 221214"}) +
                            EncodeDemoFrame({.Message = true, .Id = 0x7F51, .Body = "Measurement re-synchronized"})},
        {"demo_junk_and_cut_frame", Byte(2) + Byte(0) + "junk" + demoData + demoData.substr(0, 9)},
    };
}

// ---- fuzz_EspReader: switches byte (bit 0: version frame first, bit 1: the rest
// describes frames, bit 2: the rest describes a counter's stream), firmware minor byte,
// piece size byte, then the stream.

std::string EspMessage(uint16_t id, std::string_view text) {
    return EncodeTransmitFrame({.Type = 'p', .Info = id, .Payload = PrefixedText(text)});
}

std::string EspData(uint8_t type, uint16_t fpga) {
    return EncodeTransmitFrame({.Type = type, .Info = fpga, .Payload = DoublesLE({double(fpga), 2.5})});
}

// A frame of a counter's stream: op (1 whole, 2 cut short, 3 whole without its checksum),
// type, value count, info (2 bytes, least significant first), the values; a cut one loses
// 1 + cut bytes.
std::string CounterFrame(int op, int type, int info, std::string_view values, int cut = 0) {
    std::string out = Byte(op) + Byte(type) + Byte(int(values.size() / 8)) + Byte(info) + Byte(info >> 8);
    out += values;
    if (op == 2) out += Byte(cut);
    return out;
}

std::vector<Seed> EspReaderSeeds() {
    const std::string heartbeat = EncodeTransmitFrame({.Type = '}', .Payload = Words64LE({0x0000000200000001ull})});
    const std::string counter = EncodeTransmitFrame({.Type = 'r', .Info = 3, .Flags = 3});
    const std::string stream =
        EspMessage(0x7001, CEspVersion) + EspData(0x29, 1) + EspData(0x29, 2) + counter + heartbeat;
    // Description: 0x30 data (type, fpga time, value count, values), 0x31 message
    // (index), 0x32 counter (fpga time, count), 0x33 other type, below 0x30 junk bytes.
    const std::string described = Byte(0x30) + Byte(0x29) + Byte(1) + Byte(0) + Byte(1) + DoublesLE({1.0}) +
                                  Byte(0x31) + Byte(1) + Byte(0) + Byte(0x32) + Byte(0) + Byte(2) + Byte(0) + Byte(0) +
                                  Byte(0x03) + "abc" + Byte(0x33) + Byte(0) + Byte(0) + Byte(0) + Byte(0) + Byte(0xF0) +
                                  Byte(0x29) + Byte(3) + Byte(0) + Byte(2) + DoublesLE({3.0, 4.0});
    // Frames cut 1, 2, 3 and 4 bytes short before a whole frame, an idle frame cut after
    // 13 bytes, and junk (op 4 * n: n bytes) between whole frames.
    std::string cuts;
    for (int cut = 0; cut < 4; ++cut)
        cuts += CounterFrame(2, 0x29, 2 * cut, DoublesLE({1.5 + cut}), cut) +
                CounterFrame(1, 0x29, 2 * cut + 1, DoublesLE({2.5}));
    cuts += CounterFrame(2, '}', 0, "", 2) + CounterFrame(1, 0x29, 9, DoublesLE({3.5})) + Byte(4 * 5) + "abcde" +
            CounterFrame(1, 0x29, 10, DoublesLE({4.5}));
    // Eight data frames that add up, then a data frame cut 3 bytes short with 5 bytes of
    // junk right behind (op 4 * 5), and a whole frame: the reader now knows the counter sums
    // its frames, so the cut one is lost.
    std::string summed;
    for (int k = 0; k < 8; ++k) summed += CounterFrame(1, 0x29, k, DoublesLE({1.5 + k}));
    summed += CounterFrame(2, 0x29, 8, DoublesLE({9.5, 10.5}), 2) + Byte(4 * 5) + "abcde" +
              CounterFrame(1, 0x29, 9, DoublesLE({11.5}));
    // Measurements that add up with messages between them that never do: the messages
    // arrive, while the counter has shown by its eight measurements that a measurement cut
    // 1 byte short with 1 byte of junk behind is lost.
    const std::string message = PrefixedText("m") + std::string(6, '\0');
    std::string dataSummed;
    for (int k = 0; k < 8; ++k)
        dataSummed += CounterFrame(1, 0x29, k, DoublesLE({1.5 + k})) + CounterFrame(3, 'p', 0x7EFF, message);
    dataSummed += CounterFrame(2, 0x29, 8, DoublesLE({9.5}), 0) + Byte(4 * 1) + "a" +
                  CounterFrame(3, 'p', 0x7EFF, message) + CounterFrame(1, 0x29, 9, DoublesLE({11.5}));
    return {
        {"counter_cuts_and_junk", Byte(4) + Byte(0) + Byte(7) + cuts},
        {"counter_sums_data_not_messages", Byte(4) + Byte(0) + Byte(11) + dataSummed},
        {"counter_sums_then_cut_and_junk", Byte(4) + Byte(0) + Byte(9) + summed},
        {"version_data_counter_heartbeat", Byte(0) + Byte(13) + Byte(63) + stream},
        {"version_first_small_pieces", Byte(1) + Byte(13) + Byte(6) + EspData(0x29, 1) + EspData(0x29, 2)},
        {"described_frames", Byte(3) + Byte(5) + Byte(20) + described},
        {"bad_checksum_then_good",
         Byte(1) + Byte(13) + Byte(63) + WithBadCheckSum(EspData(0x29, 1)) + EspData(0x29, 2)},
        {"junk_and_cut_frame",
         Byte(1) + Byte(13) + Byte(10) + "xyz" + EspData(0x29, 1) + EspData(0x29, 2).substr(0, 20)},
    };
}

// ---- fuzz_ReportDecoders: settings byte (peer kind mod 3, raw mode, QOR mode, 7016
// switch, first-7900 flag, decimal comma), decoder byte (bits 0-1: binary, simulator,
// FPGA, text; bit 7: time stamps running), then reports each behind its length byte.

std::string Rep(uint16_t id, std::string_view payload = {}) { return UsbReport(id, payload); }

std::string Reports(int settings, int decoder, std::initializer_list<std::string> reports) {
    std::string out = Byte(settings) + Byte(decoder);
    for (const std::string& r : reports) out += Byte(int(r.size())) + r;
    return out;
}

std::vector<Seed> ReportDecoderSeeds() {
    constexpr int coldfire = 1, esp = 2, decimalComma = 0x80, running = 0x80;
    const std::string phase = Words64LE({42}) + DoublesLE({0.5});
    return {
        {"binary_coldfire", Reports(coldfire, 0,
                                    {Rep(0x7001, "VERSION ZUB: 12U CF D"), Rep(0x7016, BE32(36000)),
                                     Rep(0x2000, ColdfireValue(16, 1ull << 19) + ColdfireValue(1, 3ull << 32)),
                                     Rep(0x7016, BE32(36010)), Rep(0x7FF9, "err")})},
        {"binary_coldfire_qor",
         Reports(coldfire | 0x08 | decimalComma, running,
                 {Rep(0x7900, Byte(0x10) + Byte(0) + Byte(0) + Byte(0x39) + Byte(0x30) + Byte(0)),
                  Rep(0x7901, BE32(12345) + Byte(0) + Byte(0))})},
        {"binary_esp", Reports(esp, running,
                               {Rep(0x7015, BE32(60)), Rep(0x2000, DoublesLE({12345678.5})),
                                Rep(0x4000, DoublesLE({-2.25, 1e20})), Rep(0x7015, BE32(61))})},
        {"simulator",
         Reports(coldfire, 1,
                 {Rep(0x7001, "  SIM V1 \r\n"), Rep(0x7015, BE32(60)), Rep(0x0900, DoublesLE({1.5, -0.25})),
                  Rep(0x7020, Byte(0x29) + Byte(0)), Rep(0x2900, DoublesLE({1.5})), Rep(0x7022), "7902; 1;2;1/0;0;0"})},
        {"simulator_packed",
         Reports(coldfire, 1 | running, {Byte(0xF1) + Byte(0x09) + Byte(0x00) + DoublesLE({1.0, 2.0, 3.0})})},
        {"fpga_phase", Reports(esp, 2 | running, {Rep(0x7015, BE32(60)), Rep(0x8901, phase), Rep(0x0900, phase)})},
        {"text", Reports(0, 3,
                         {"7015; 59", "0900;         1.0", "0900;         2.0", "7015; 60", "7020; $0900",
                          "7022; Buffer cleared"})},
        {"raw_mode", Reports(coldfire | 0x04, 0, {Rep(0x6900, std::string(16, '\x5A'))})},
    };
}

// ---- fuzz_TransmitReport: the bytes of one frame.

std::vector<Seed> TransmitReportSeeds() {
    const std::string good = EncodeTransmitFrame({.Info = 7, .Payload = DoublesLE({1.5, 2.5})});
    std::string full;
    for (int i = 0; i < 24; ++i) full += DoublesLE({0.125 * i});
    return {
        {"data_frame", good},
        {"message_frame", EspMessage(0x7001, CEspVersion)},
        {"full_frame", EncodeTransmitFrame({.Type = 0x09, .Info = 100, .UserID = 16, .Payload = full})},
        {"bad_checksum", WithBadCheckSum(good)},
        {"too_many_values", EncodeTransmitFrame({.Type = 0x09, .ValueCount = 25})},
        {"header_only", good.substr(0, 16)},
        {"heartbeat", EncodeTransmitFrame({.Type = '}', .Payload = Words64LE({0x0000000200000001ull})})},
    };
}

// ---- fuzz_CDCBlockData: a stream of blocks (32-byte header, then the data area).

std::vector<Seed> CdcBlockSeeds() {
    constexpr uint32_t bufferCleared = 0x01, channelSel = 0x04, repeatAddr = 0x08;
    return {
        {"two_blocks",
         EncodeCdcBlock({.Size = 64, .Offset = 0x12345, .Payload = "measure"}) + EncodeCdcBlock({.Payload = "next"})},
        {"flags", EncodeCdcBlock({.Flags = bufferCleared | channelSel | repeatAddr | 0x00FF0000,
                                  .ReadPtr = 0x30012345,
                                  .Payload = "flags"}) +
                      "tail"},
        {"header_without_body", EncodeCdcBlock({.Size = 64, .Payload = "0123456789", .WithBody = false})},
        {"wrong_magic", EncodeCdcBlock({.Magic = 0x12345678, .Payload = "data"})},
        {"byte_count_past_area", EncodeCdcBlock({.Size = 32, .ByteCount = 40, .Offset = 8, .Payload = "x"})},
        {"short_header", EncodeCdcBlock({.Payload = "abc"}).substr(0, 20)},
    };
}

// ---- fuzz_CDCBlockReader: switches byte (bit 0 transfers, bit 1 small cap), then reads
// of (length - 1) mod 64 and the bytes (the UsbInput layout; bit 7 of a transfer's length
// byte gives up the block being completed, bit 6 puts a zero-length packet before it).

std::vector<Seed> CdcBlockReaderSeeds() {
    const std::string block = EncodeCdcBlock({.Size = 64, .WritePtr = 0x20000, .ReadPtr = 0x100, .Payload = "abc"});
    const std::string small = EncodeCdcBlock({.Size = 16, .WritePtr = 0x20000, .ReadPtr = 0x103, .Payload = "de"});
    const std::string badHeader = EncodeCdcBlock({.Size = 16, .ByteCount = 17, .Payload = "x"});
    const std::string huge = EncodeCdcBlock({.Size = 0x1000, .Payload = "x", .WithBody = false});
    return {
        {"stream_blocks_split", UsbInput(0, block + small + block, 13)},
        {"stream_junk_and_bad_header", UsbInput(0, "junk\xBF\xBF" + badHeader + block + huge + small, 64)},
        {"transfers", UsbInput(1, block + small, 64)},
        {"transfers_short_and_past_the_end",
         UsbInput(1, small.substr(0, 20), 64) + UsbInput(1, small + "xx", 64).substr(1)},
        {"transfers_given_up", UsbInput(1, block.substr(0, 64), 64) + Byte(0x80 | int(small.size() - 1)) + small},
        // A header packet of 40 bytes and the rest of its block; a block cut after its
        // first packet by a zero-length packet, a header behind.
        {"transfers_short_packets_read_on",
         UsbInput(1, block.substr(0, 40), 64) + UsbInput(1, block.substr(40), 64).substr(1) +
             UsbInput(1, block.substr(0, 64), 64).substr(1) + Byte(0x40 | int(small.size() - 1)) + small},
    };
}

// ---- fuzz_CircularBuffer: operations, each an op byte (low 4 bits: the operation, top
// bit: large counts) and its arguments; amount byte 0xEF means all bytes held.

std::vector<Seed> CircularBufferSeeds() {
    const std::string all = Byte(0xEF);
    const std::string counts = Byte(0x0E);
    return {
        {"write_peek_read", Byte(0x00) + Byte(4) + "abcd" + Byte(0x03) + all + Byte(0x04) + Byte(0x77) + counts +
                                Byte(0x05) + all + counts},
        {"insert_behind_frame_end", Byte(0x00) + Byte(3) + Byte(1) + Byte(2) + Byte(0xBF) + Byte(0x00) + Byte(2) +
                                        "ab" + Byte(0x09) + Byte(2) + "xy" + counts + Byte(0x06) + all + counts},
        {"insert_held_until_frame_end", Byte(0x09) + Byte(2) + "hi" + Byte(0x00) + Byte(2) + Byte(0x10) + Byte(0xBD) +
                                            Byte(0x0F) + Byte(0x05) + all + counts},
        // A large write (the word times 33 bytes), a write that may not fit, a large skip.
        {"nearly_full", Byte(0x81) + Byte(0x1F) + Byte(0x7C) + Byte(0x55) + Byte(0x00) + Byte(2) + "ab" + counts +
                            Byte(0x87) + Byte(0xFF) + Byte(0x0F) + counts},
        {"clear_and_ignored", Byte(0x00) + Byte(2) + "ab" + Byte(0x0B) + Byte(0x03) + Byte(0x01) + Byte(0x0C) +
                                  Byte(0x0A) + Byte(0x0C) + Byte(0x08) + counts},
        {"no_eol_insert", Byte(0x8D) + Byte(0x00) + Byte(2) + "ab" + Byte(0x09) + Byte(1) + "z" + counts},
        {"ansi_string_parts", Byte(0x02) + Byte(5) + "hello" + Byte(2) + Byte(3) + Byte(0x06) + all + counts},
    };
}

// ---- fuzz_SerialFraming: switches byte (bit 0: commands queued, bit 1: the far end
// echoes commands, bit 2: a command delay runs, bit 3: report logging), then chunks as
// for fuzz_UsbFraming.

std::vector<Seed> SerialFramingSeeds() {
    const std::string version = EncodeSerialReportFrame({.Id = 0x7001, .Payload = CUsbVersion});
    const std::string stamp = EncodeSerialReportFrame({.Id = 0x7016, .Payload = BE32(36000)});
    const std::string data = EncodeSerialReportFrame({.Id = 0x2000, .Payload = ColdfireValue(16, 1ull << 19)});
    // Values with the bytes 0xBC..0xBF, which travel escaped.
    const std::string escaped =
        EncodeSerialReportFrame({.Id = 0x2100, .Payload = ColdfireValue(11, 0xBCBDBEBFBCBDull) + Byte(0xBF)});
    return {
        {"version_stamp_data", UsbInput(0, version + stamp + data, 64)},
        {"escapes_in_small_chunks", UsbInput(0, escaped + data, 3)},
        {"bad_checksum_then_good", UsbInput(0, EncodeSerialReportFrame({.Id = 0x0900, .CheckSum = 0x11}) + data, 64)},
        {"length_claims_more",
         UsbInput(0, EncodeSerialReportFrame({.Id = 0x0900, .Length = 9, .End = 0xBD}) + data, 9)},
        {"frame_without_end_byte", UsbInput(0, EncodeSerialReportFrame({.Id = 0x7016, .End = {}}) + stamp, 7)},
        {"long_frame",
         UsbInput(0, EncodeSerialReportFrame({.Id = 0x7F21, .Payload = std::string(256, 'm')}) + data, 64)},
        {"lone_escape_and_end_bytes", UsbInput(0, "\xBE\xBF\xBF" + data + "\xBC", 64)},
        {"commands_echoed", UsbInput(1 | 2, Byte(0x22) + Byte(0x05) + Byte(0x81) + version + data, 16)},
        {"command_delay_and_log", UsbInput(4 | 8, version + stamp, 64)},
    };
}

// ---- fuzz_HostOutput: text as the network tools print it; its first four bytes are
// also a ping time-out in milliseconds (little-endian).

std::vector<Seed> HostOutputSeeds() {
    return {
        {"ip_addr", "1: lo: <LOOPBACK,UP,LOWER_UP> mtu 65536 qdisc noqueue state UNKNOWN group default qlen 1000\n"
                    "    inet 127.0.0.1/8 scope host lo\n"
                    "2: eth0: <BROADCAST,MULTICAST,UP,LOWER_UP> mtu 1500 qdisc fq_codel state UP group default\n"
                    "    inet 10.1.168.192/24 brd 10.1.168.255 scope global eth0\n"
                    "    inet6 fe80::1/64 scope link\n"},
        {"ifconfig", "eth0: flags=4163<UP,BROADCAST,RUNNING,MULTICAST>  mtu 1500\n"
                     "        inet 10.0.0.5  netmask 255.255.255.0  broadcast 10.0.0.255\n"
                     "lo: flags=73<UP,LOOPBACK,RUNNING>  mtu 65536\n"
                     "        inet 127.0.0.1  netmask 255.0.0.0\n"
                     "        inet addr:10.0.0.6  Bcast:10.0.0.255  Mask:255.255.255.0\n"},
        {"nslookup", "Server:\t\t127.0.0.53\nAddress:\t127.0.0.53#53\n\nNon-authoritative answer:\n"
                     "Name:\tcounter-1.example\nAddress: 10.0.0.7\nName:\tcounter-1.example\nAddress: 010.0.0.8\n"},
        {"nslookup_not_found", "Server:\t\t127.0.0.53\nAddress:\t127.0.0.53#53\n\n"
                               "** server can't find nohost: NXDOMAIN\n"},
        {"ping_reply",
         "PING 127.0.0.1 (127.0.0.1) 56(84) bytes of data.\n"
         "64 bytes from 127.0.0.1: icmp_seq=1 ttl=64 time=0.045 ms\n\n"
         "--- 127.0.0.1 ping statistics ---\n1 packets transmitted, 1 received, 0% packet loss, time 0ms\n"},
        {"ping_no_reply", "PING 127.0.0.9 (127.0.0.9) 56(84) bytes of data.\n\n--- 127.0.0.9 ping statistics ---\n"
                          "1 packets transmitted, 0 received, 100% packet loss, time 0ms\n"},
        {"ping_time_out", Byte(0xE8) + Byte(0x03) + Byte(0x00) + Byte(0x00) + "1 received"},
        {"ping_time_out_large", Byte(0xFF) + Byte(0xFF) + Byte(0xFF) + Byte(0xFF)},
        {"host_names", "counter-1.lab.example"},
        {"host_name_bad", "-bad;name"},
    };
}

// ---- fuzz_StoreRecords: a store file (records of Start, End, length, stored lines).

std::string LE32(uint32_t v) { return Byte(v) + Byte(v >> 8) + Byte(v >> 16) + Byte(v >> 24); }

std::string StoreRecord(double start, double end, const std::string& data) {
    return DoublesLE({start, end}) + LE32(uint32_t(data.size())) + data;
}

std::vector<Seed> StoreRecordSeeds() {
    // 2025-01-31 14:25:07 and 14:26:02 as day counts since 1899-12-30.
    const double start = 45688.0 + (14 * 3600 + 25 * 60 + 7) / 86400.0;
    const double end = 45688.0 + (14 * 3600 + 26 * 60 + 2) / 86400.0;
    const std::string lines = EncodeArchiveRecord(Byte(0x29) + Byte(0) + "abc") +
                              EncodeArchiveRecord(Byte(0x70) + Byte(0x15) + BE32(36000)) +
                              EncodeArchiveRecord(std::string(255, 'v'));
    const std::string one = StoreRecord(start, end, lines);
    return {
        {"one_record", one},
        {"archive_of_three", one + StoreRecord(end, end, "") + one},
        {"empty_record", StoreRecord(start, end, "")},
        {"header_cut", one + one.substr(0, 19)},
        {"length_past_end", one + StoreRecord(start, end, lines).substr(0, 30)},
        {"length_huge", DoublesLE({start, end}) + LE32(0xFFFFFFFFu) + "abc"},
    };
}

bool WriteSeeds(const fs::path& root, const std::string& target, const std::vector<Seed>& seeds) {
    const fs::path dir = root / target;
    std::error_code ec;
    fs::create_directories(dir, ec);
    for (const Seed& s : seeds) {
        std::ofstream out(dir / s.Name, std::ios::binary | std::ios::trunc);
        out.write(s.Bytes.data(), std::streamsize(s.Bytes.size()));
        if (!out) {
            std::fprintf(stderr, "cannot write %s\n", (dir / s.Name).c_str());
            return false;
        }
    }
    return true;
}

} // namespace

// A mode byte (bit 0: decimal comma, bit 1: convert FPGA lines), then bytes read both as
// an archive record header and as lines.
std::vector<Seed> TcpReceiverDataSeeds() {
    std::string header(20, '\0');
    const double start = 45377.5, end = 45377.5 + 60.0 / 86400;
    const uint32_t n = 7;
    std::memcpy(header.data(), &start, 8);
    std::memcpy(header.data() + 8, &end, 8);
    std::memcpy(header.data() + 16, &n, 4);
    return {
        {"header", Byte(0) + header + std::string("\x06\x20\x01\x00\x00\x00\x01", 7)},
        {"fpga_hex", Byte(2) + "70110102030405060708\n7001AABBCCDD"},
        {"fpga_text", Byte(3) + "7001 version text\n70A1XYZ\n7901 kept"},
        {"plain", Byte(2) + "2001;1.5;2.5\n\n2001"},
        {"odd_hex", Byte(2) + "7011ABC\n0001\n"},
    };
}

// A peer byte (0: 127.0.0.1, 1: 127.0.0.2) and one request line.
std::vector<Seed> TcpRequestSeeds() {
    const std::string own = Byte(0);
    const std::string other = Byte(1);
    return {
        {"connect", own + "CONNECT 127.0.0.1:5001"},
        {"connect_mode_time", own + "CONNECT 127.0.0.1:5001 MODE=FREQLOG UTC-Time=hh:nn:ss"},
        {"disconnect", own + "DISCONN 127.0.0.1:5001"},
        {"trybaby", own + "TRYBABY 127.0.0.1:65535"},
        {"archive", own + "ARCHIVE 127.0.0.1:5001 20240326_140000"},
        {"getdata", own + "GETDATA 127.0.0.1:5001 20240326_142500"},
        {"appdata", own + "APPDATA 127.0.0.1:5001 some text\r"},
        {"other_peer", other + "DISCONN 127.0.0.1:5001"},
        {"bad_port", own + "CONNECT 127.0.0.1:65536"},
        {"short_ip", own + "CONNECT 1.2.3:5"},
        {"unknown_word", own + "HELLOXX 127.0.0.1:1"},
        {"short_word", own + "CONN 127.0.0.1:1"},
    };
}

// ---- fuzz_NetStream: switches byte (bit 0 Coldfire, bit 1 ESP, bit 2 data ignored), then
// chunks of (length - 1) mod 64 and the bytes (the UsbInput layout).

std::vector<Seed> NetStreamSeeds() {
    const std::string block = EncodeCdcBlock({.Size = 64, .WritePtr = 0x20000, .ReadPtr = 0x100, .Payload = "abc"});
    const std::string tools =
        EncodeCdcBlock({.Size = 64, .Flags = 0x02, .WritePtr = 0x20000, .ReadPtr = 0x103, .Payload = "tool"});
    const std::string cleared =
        EncodeCdcBlock({.Size = 64, .Flags = 0x01, .WritePtr = 0x20000, .ReadPtr = 0x107, .Payload = "new"});
    const std::string badHeader = EncodeCdcBlock({.Size = 16, .ByteCount = 17, .Payload = "x"});
    const std::string frame = EncodeTransmitFrame({.UserID = 2, .Payload = std::string(16, 'v')});
    const std::string q = EncodeTransmitFrame({.Type = 'q', .Payload = PrefixedText("feat")});
    std::string tooMany = frame;
    tooMany[5] = char(30);
    return {
        {"cdc_blocks_split", UsbInput(0, block + tools + block + cleared, 13)},
        {"cdc_bad_header_then_block", UsbInput(1, "junk" + badHeader + block, 64)},
        {"cdc_ignored_until_cleared", UsbInput(5, block + cleared, 20)},
        {"esp_frames_split", UsbInput(0, frame + q + frame, 10)},
        {"esp_junk_and_too_many_values", UsbInput(2, "xyz" + tooMany + frame, 64)},
    };
}

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <corpus folder>\n", argv[0]);
        return 2;
    }
    const fs::path root = argv[1];
    const bool ok = WriteSeeds(root, "fuzz_UsbFraming", UsbFramingSeeds()) &&
                    WriteSeeds(root, "fuzz_TcpArchiveDemoFraming", TcpArchiveDemoSeeds()) &&
                    WriteSeeds(root, "fuzz_EspReader", EspReaderSeeds()) &&
                    WriteSeeds(root, "fuzz_ReportDecoders", ReportDecoderSeeds()) &&
                    WriteSeeds(root, "fuzz_TransmitReport", TransmitReportSeeds()) &&
                    WriteSeeds(root, "fuzz_CDCBlockData", CdcBlockSeeds()) &&
                    WriteSeeds(root, "fuzz_CDCBlockReader", CdcBlockReaderSeeds()) &&
                    WriteSeeds(root, "fuzz_CircularBuffer", CircularBufferSeeds()) &&
                    WriteSeeds(root, "fuzz_SerialFraming", SerialFramingSeeds()) &&
                    WriteSeeds(root, "fuzz_HostOutput", HostOutputSeeds()) &&
                    WriteSeeds(root, "fuzz_StoreRecords", StoreRecordSeeds()) &&
                    WriteSeeds(root, "fuzz_TcpRequest", TcpRequestSeeds()) &&
                    WriteSeeds(root, "fuzz_TcpReceiverData", TcpReceiverDataSeeds()) &&
                    WriteSeeds(root, "fuzz_NetStream", NetStreamSeeds());
    return ok ? 0 : 1;
}
