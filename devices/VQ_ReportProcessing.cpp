// Report headers, packed reports, the bookkeeping of data and time-stamp reports and
// the lines of all message reports, for Coldfire and ESP peers, the simulator, FPGA
// devices and lines that arrive as text. The measurement values themselves are
// decoded in VQ_ReportValues.cpp.
//
// Log lines whose text starts with "." follow the sink's log prefix; the others are
// written as they stand.
#include "devices/VQ_ReportProcessing.h"

#include <algorithm>
#include <string>

#include "core/App_Tools.h"
#include "core/LogUnit.h"
#include "core/VQ_DllCommon.h"
#include "devices/VQ_BaseDevice.h"
#include "devices/VQ_Header.h"
#include "devices/VQ_Report.h"

namespace vq {

using ReportText::AppendDecimal;
using ReportText::AppendHex;

namespace {

// Upper limit on values per measurement report. CheckHeader cuts longer payloads to this many
// values, and CalibrationValues logs values past it instead of putting them in the line.
constexpr int32_t CMaxReportChannels = 24;

// A report is a message only when bits 12 to 14 of its ID are all set; bit 15 plays no part.
// Example: 0x7015 gives 7, so it is a message; 0x8123 gives 0, so it is a measurement; 0xF123
// gives 7, so it is a message.
bool IsMeasurementID(int32_t id) { return ((id >> 12) & 7) != 7; }

// The byte is read unsigned so that bytes of 0x80 and above do not sign-extend when BigEndian and
// the QOR decoders shift them.
uint8_t ByteAt(std::string_view s, size_t i) { return uint8_t(s[i]); }

// Big-endian value of n bytes from index `at` (0-based); the caller checked the length.
uint32_t BigEndian(std::string_view s, size_t at, size_t n) {
    // Each step shifts the sum left by one byte and adds the next byte. Example: bytes 12 34 56
    // with n = 3 give 0x123456. n must stay at or below 4 to fit in 32 bits.
    uint32_t v = 0;
    for (size_t i = 0; i < n; ++i) v = v << 8 | ByteAt(s, at + i);
    return v;
}

// The first two bytes as the ID. Every caller first rejects reports shorter than two bytes.
int32_t ReportID(std::string_view report) { return int32_t(BigEndian(report, 0, 2)); }

// Texts that begin with '.' get the sink's log prefix in front; any other text goes to the log as
// it is.
void Log(const TDecodeContext& c, std::string_view text) {
    if (!text.empty() && text[0] == '.') {
        std::string l = c.Sink.LogPrefix();
        l.append(text);
        LogWriteLn(c.Sink.LogIndex(), l);
    } else {
        LogWriteLn(c.Sink.LogIndex(), text);
    }
}

// Same prefix rule as Log, but the text goes to the error log.
void LogErr(const TDecodeContext& c, std::string_view text) {
    if (!text.empty() && text[0] == '.') {
        std::string l = c.Sink.LogPrefix();
        l.append(text);
        LogError(c.Sink.LogIndex(), l);
    } else {
        LogError(c.Sink.LogIndex(), text);
    }
}

// A file replay that starts over at its end.
bool LoopingFile(const TDecodeContext& c) {
    // True only for the three file device types while the sink loops forever. TimeStamp passes it
    // on to CheckDataPerSecondCounter.
    const TVQ_DeviceType type = c.Reader.Device().DeviceType();
    return (type == VQ_BinFile || type == VQ_TxtFile || type == VQ_RawFile) && c.Sink.LoopForEver();
}

// Every line starts with the low 16 bits of the ID as 4 hex digits, for example "7015". The
// decoders then append to this text or replace it.
void StartLine(std::string& line, int32_t id) {
    line.clear();
    AppendHex(line, uint32_t(id) & 0xFFFF, 4);
}

// Resets the state's data and time-stamp checks and logs the reason. Log's prefix rule decides how
// the text appears.
void ResetChecks(const TDecodeContext& c, std::string_view logText) {
    c.State.ResetDataTimestampChecks();
    Log(c, logText);
}

// LastDataID takes only IDs below 0x7000 and the messages 0x7016, 0x7114 and 0x7115. Any other
// message keeps the previous value.
void UpdateLastDataID(const TDecodeContext& c) {
    const int32_t id = c.State.CurrentID;
    if (id < 0x7000 || id == 0x7016 || id == 0x7114 || id == 0x7115) c.State.LastDataID = id;
}

// The ignore window and the first-data bookkeeping of a measurement report. False when
// the report falls into the window (it yields an empty line and nothing else).
bool TakeMeasurement(const TDecodeContext& c, std::string_view name) {
    // Inside the ignore window each measurement report uses up one count and gives no line.
    // Example: with a counter of 2, the next two reports are dropped, the second of them logs END,
    // and the third one passes. A packed report also uses up its first record here, so its
    // follow-up records stay in step.
    if (c.State.ignoreDataPerSecondCounter != 0) {
        if (--c.State.ignoreDataPerSecondCounter == 0) Log(c, "." + std::string(name) + " END ignore Data");
        if (c.State.PackedReport && c.State.PackedCount > 0) --c.State.PackedCount;
        return false;
    }
    if (!c.State.FirstDataReceived) {
        Log(c, "." + std::string(name) + ": FirstDataReceived");
        c.State.FirstDataReceived = true;
    }
    // dataCounter counts measurements only after the first time stamp. TimeStamp moves the count
    // into LastDataCounter and starts it again from zero.
    if (c.State.FirstTimestampReceived) ++c.State.dataCounter;
    return true;
}

// ---- Message lines of Coldfire and ESP peers

class TMessageLine {
public:
    // Built for one message in DecodeBinData and used once. It holds references to the context,
    // the payload view and the caller's line, and these must outlive it. Data and Report pick the
    // log names for the peer type.
    TMessageLine(const TDecodeContext& c, std::string_view payload, bool esp, std::string& line)
        : C(c), S(c.State), R(c.Reader), Sink(c.Sink), P(payload), Esp(esp), L(line),
          Data(esp ? "ProcessESPBinData" : "ProcessBinData"), Report(esp ? "ProcessESPBinReport" : "ProcessBinReport") {
    }

    void Run();

private:
    // Positions are 1-based, so from1 = 0 is never present. Example: with a 4-byte payload, Has(3,
    // 2) is true and Has(4, 2) is false.
    bool Has(size_t from1, size_t n) const { return from1 >= 1 && from1 - 1 + n <= P.size(); }
    // prefix + hex of the big-endian bytes from1..from1+n-1 (2n digits), when present.
    void HexField(std::string_view prefix, size_t from1, size_t n, int digits = 0) {
        // A field that the payload does not fully hold is left out, so a short payload just gives
        // a shorter line.
        if (!Has(from1, n)) return;
        L.append(prefix);
        AppendHex(L, BigEndian(P, from1 - 1, n), digits ? digits : int(2 * n));
    }
    void Generic() {
        L.append(": ");
        L.append(Trim(P));
    }
    // Builds the text with a leading '.', so Log puts the sink prefix in front of it.
    std::string Text(std::string_view a, std::string_view b = {}) const {
        std::string t(".");
        t.append(Data);
        t.append(a);
        t.append(b);
        return t;
    }
    bool OwnLine();
    void ColdfireText();
    void EspText();
    void Effects();
    void UserInUse();
    void TimeStamp();
    void RepeatedSecond();
    void QorSyncData();
    void CalibrationValues();

    const TDecodeContext& C;
    TDecodeState& S;
    TVQ_ReportDevice& R;
    IDecodeSink& Sink;
    std::string_view P;
    const bool Esp;
    // The caller's line, which already starts with the ID from StartLine. Most cases append to it,
    // and some clear or replace it.
    std::string& L;
    const std::string_view Data;
    const std::string_view Report;
};

// The line's text by the table of message lines, then what the message does to the
// source and the device.
void TMessageLine::Run() {
    // Messages that OwnLine handles return before the text table and Effects. Whatever they do to
    // the state or the device happens inside their own decoders.
    if (OwnLine()) return;
    if (Esp) EspText();
    else ColdfireText();
    Effects();
}

// Messages whose line a decoder of its own makes (with what the message does).
bool TMessageLine::OwnLine() {
    switch (S.CurrentID) {
        case 0x7015:
        case 0x7016: TimeStamp(); return true;
        case 0x7900: QorSyncData(); return true;
        case 0x7901: CalibrationValues(); return true;
        // Replaces the whole line, the "7902" start included, with the device's check text.
        case 0x7902: L = R.Device().Check7902Report(P); return true;
        case 0x7FFA: UserInUse(); return true;
        default: return false;
    }
}

void TMessageLine::ColdfireText() {
    switch (S.CurrentID) {
        // A time tick with no payload shows as "7000;".
        case 0x7000: L.push_back(';'); break;
        case 0x7001: {
            // Up to and including the user slot's digit; a text without "User" whole,
            // without the line end behind it.
            const size_t user = P.find("User");
            // user + 5 keeps "User" and the one character after it. Example: "Counter User3\r\n"
            // keeps "Counter User3". substr trims the count when the text ends sooner.
            if (user != std::string_view::npos) {
                L.append(P.substr(0, user + 5));
            } else {
                // Drops the control characters at the end, for example a trailing "\r\n".
                size_t end = P.size();
                while (end > 0 && uint8_t(P[end - 1]) < 0x20) --end;
                L.append(P.substr(0, end));
            }
            L.append(" / ");
            L.append(CVQ_DllVersion);
            break;
        }
        case 0x7002:
        case 0x7D1A:
        // These three IDs show their first two bytes as 4 hex digits, for example "7020; $0123".
        case 0x7020: HexField("; $", 1, 2); break;
        case 0x7003: L.append("; Block done"); break;
        case 0x7004:
            HexField("; $", 1, 2);
            HexField(", $", 3, 2);
            break;
        case 0x7005: HexField("; $", 1, 3); break;
        case 0x7021:
        case 0x7114:
        // These IDs get an empty line, with the ID start removed too. LogReportLine then does not
        // log it.
        case 0x7115: L.clear(); break;
        case 0x7022: L.append("; Buffer cleared"); break;
        case 0x7040:
            L.append("; ");
            // Every payload byte as two hex digits, written one after another with no separator.
            for (char c : P) AppendHex(L, uint8_t(c), 2);
            break;
        case 0x7055:
            // One byte, then seven 2-byte fields at positions 2, 4, up to 14, which covers 15
            // bytes.
            HexField("; $", 1, 1);
            for (size_t from = 2; from <= 14; from += 2) HexField("; $", from, 2);
            break;
        case 0x79A0:
            HexField("; $", 1, 1);
            HexField("; $", 2, 2);
            // Bytes 4 to 7 and bytes 8 to 11 are each shown as one 32-bit field, with 4 passed as
            // the width.
            HexField("; $", 4, 4, 4);
            HexField("; $", 8, 4, 4);
            break;
        case 0x7ADC:
            for (char c : P) {
                L.push_back(' ');
                AppendHex(L, uint8_t(c), 2);
            }
            break;
        case 0x7ADD:
            // A 4-byte field, then six 2-byte fields at positions 5 to 15, each after a space.
            HexField(" ", 1, 4);
            for (size_t from = 5; from <= 15; from += 2) HexField(" ", from, 2);
            break;
        case 0x7E1A:
            // Fields at positions 1, 3, 4–5, 6–7, 8–9 and 10–11. Byte 2 does not appear in the
            // line.
            HexField("; $", 1, 1);
            HexField("=$", 3, 1);
            HexField(": $", 4, 2);
            HexField("; $", 6, 2);
            HexField("; $", 8, 2);
            HexField("; $", 10, 2);
            break;
        case 0x7E1B:
            // Byte 8 does not appear between the fields at 6–7 and 9–10.
            HexField("; $", 1, 1);
            HexField("; $", 2, 2);
            HexField("; $", 4, 2);
            HexField("; $", 6, 2);
            HexField("; $", 9, 2);
            break;
        case 0x7F23: L.append("; Buffer cleared after buffer overflow"); break;
        // The line is only the ID. Effects logs the overrun and resets the checks.
        case 0x7FF2: break;
        default: Generic(); break;
    }
}

// Where an ESP peer's text differs from a Coldfire peer's.
void TMessageLine::EspText() {
    switch (S.CurrentID) {
        case 0x7001:
            // The ESP identity text goes in whole, with no trimming, followed by the software
            // version.
            L.append(P);
            L.append(" / SW: ");
            L.append(CVQ_DllVersion);
            break;
        case 0x7019:
            // The four bytes are read little-endian, unlike the other fields. Example: 01 02 03 04
            // shows as $04030201.
            if (Has(1, 4)) {
                L.append("; $");
                AppendHex(
                    L, uint32_t(ByteAt(P, 3)) << 24 | uint32_t(ByteAt(P, 2)) << 16 | ByteAt(P, 1) << 8 | ByteAt(P, 0),
                    4);
            }
            break;
        case 0x7EFF: L.append(P); break;
        case 0x7F51:
            L.append(": ");
            L.append(P);
            break;
        // Generic where the Coldfire text names payload fields (or is fixed, or none).
        case 0x7002:
        case 0x7003:
        case 0x7004:
        case 0x7055:
        case 0x7114:
        case 0x7115:
        case 0x79A0:
        case 0x7ADC:
        case 0x7ADD:
        case 0x7D1A:
        case 0x7E1A:
        case 0x7E1B:
        case 0x7FF2: Generic(); break;
        // Every other ID takes the Coldfire text, so both peers share for example 0x7000, 0x7020
        // and 0x7022.
        default: ColdfireText(); break;
    }
}

// What a message does besides its line: checks reset, the source's and the device's
// settings, a repeated second.
void TMessageLine::Effects() {
    // Runs for both peers after the text. Only the IDs listed here change state, the sink or the
    // device.
    switch (S.CurrentID) {
        case 0x7001: Sink.SetIsQORonly(R.IsQORonly()); break;
        // This text has no leading '.', so it is logged without the sink prefix.
        case 0x7020: ResetChecks(C, std::string(Data) + ": header changed -> reset data/timestamp checks"); break;
        case 0x7021: Log(C, Text(" Do NOT report ChannelSelection data to app")); break;
        case 0x7022: ResetChecks(C, Text(":", " receive buffer cleared -> reset data/timestamp checks")); break;
        case 0x7114:
        case 0x7115: RepeatedSecond(); break;
        case 0x7F23: ResetChecks(C, Text(":", " receive buffer cleared  -> reset data/timestamp checks")); break;
        case 0x7F51:
            // A re-sync resets the checks and also tells the sink to resync.
            S.ResetDataTimestampChecks();
            Sink.ReSync();
            Log(C, Text(": Re-Sync", " -> reset data/timestamp checks"));
            break;
        case 0x7FF2: ResetChecks(C, Text(":", " receive input data overrun -> reset data/timestamp checks")); break;
        case 0x7FF8: Sink.SetReferenceClockError(false); break;
        case 0x7FF9: Sink.SetReferenceClockError(true); break;
        default: break;
    }
}

// 0x7FFA: the device's user id in use, when it has one.
void TMessageLine::UserInUse() {
    // A user id of 255 gives the generic text. Any other id replaces the whole line.
    const uint8_t user = R.Device().UserID();
    if (user == 255) {
        Generic();
        return;
    }
    L.assign("7FFA: UserID ");
    AppendDecimal(L, user);
    L.append(" already in use");
}

// 0x7015 (count of seconds) and 0x7016 (count of 100 ms steps).
void TMessageLine::TimeStamp() {
    const int32_t id = S.CurrentID;
    const bool hasCount = Has(1, 4);
    // With no 4-byte count the value is 0. It then goes neither to the device nor into the line.
    const uint32_t n = hasCount ? BigEndian(P, 0, 4) : 0;
    // Time stamps are counted only once data has arrived, in the same way that data is counted
    // only after the first time stamp.
    if (S.FirstDataReceived) ++S.timestampCounter;
    if (!S.FirstTimestampReceived) {
        Log(C, "." + std::string(id == 0x7015 ? Data : Report) + ": FirstTimestampReceived");
        S.FirstTimestampReceived = true;
    }
    if (hasCount) R.Device().SetReceivedSec(int32_t(n));
    // Keeps the count of measurements since the previous stamp and restarts the count.
    // RepeatedSecond uses the new count.
    S.LastDataCounter = S.dataCounter;
    S.dataCounter = 0;
    if (id == 0x7015) {
        if (hasCount) {
            L.append("; ");
            AppendDecimal(L, n);
        }
        return;
    }
    // A 100 ms count on a whole second becomes a 0x7015 line in seconds. Example: n = 50 gives
    // "7015; 5", while n = 53 goes on to the check.
    if (hasCount && n % 10 == 0) {
        // A whole second, reported as such.
        L.assign("7015; ");
        AppendDecimal(L, n / 10);
        return;
    }
    // The check's message, when there is one, is the line.
    CheckDataPerSecondCounter(S, Sink.LogIndex(), Sink.LogPrefix(), LoopingFile(C), L);
    if (!L.empty()) return;
    // Without Send7016 the tick shows as a bare "7000;" line instead of the count.
    if (Sink.GetSend7016()) {
        L.assign("7016");
        if (hasCount) {
            L.append("; ");
            AppendDecimal(L, n);
        }
    } else {
        L.assign("7000;");
    }
}

// 0x7114 / 0x7115: the device sends a second again; the measurements of that second
// that follow are dropped.
void TMessageLine::RepeatedSecond() {
    // Acts only when the repeated count equals the second that the device last got from TimeStamp.
    // With no measurements counted yet, a full second's worth is assumed. Example: DataPerSecond
    // 10 and dataCounter 0 make the next 10 measurement reports be dropped.
    if (!Has(1, 4) || int32_t(BigEndian(P, 0, 4)) != R.Device().ReceivedSec()) return;
    if (S.dataCounter == 0) S.dataCounter = S.DataPerSecond;
    S.ignoreDataPerSecondCounter = S.dataCounter;
    if (S.ignoreDataPerSecondCounter == 0) return;
    if (S.CurrentID == 0x7114) Log(C, Text(" START ignore Data"));
    else Log(C, Text(" START ignore Data, ignoreDataPerSecondCounter=", std::to_string(S.ignoreDataPerSecondCounter)));
}

namespace {

// "%13.2f;" of a QOR value, capped at 999,999,999.999.
void AppendQorValue(std::string& line, double value, char sep) {
    // Only large values are capped; negative values pass as they are. The sink's separator is used
    // as the decimal point.
    ReportText::AppendFixed(line, std::min(value, 999999999.999), 2, 13, sep);
    line.push_back(';');
}

} // namespace

void TMessageLine::QorSyncData() {
    // The QOR message sets the device's received second to 1 before decoding.
    R.Device().SetReceivedSec(1);
    const char sep = Sink.GetDecimalSeparator();
    int32_t form = Sink.GetQORMode();
    // A mode other than 1 or 2 is guessed from the length. A payload shorter than 9 bytes (ESP) or
    // 7 bytes (Coldfire) is read as form 1.
    if (form != 1 && form != 2) form = P.size() < (Esp ? 9u : 7u) ? 1 : 2;
    auto u = [&](size_t i) { return uint32_t(ByteAt(P, i)); };
    if (form == 1) {
        // Form 1 needs exactly 8 bytes (ESP) or 6 bytes (Coldfire). Any other length gives an
        // empty line.
        if (P.size() != (Esp ? 8u : 6u)) {
            L.clear();
            return;
        }
        // a is a 24-bit little-endian value from bytes 3 to 5. b1 and b2 are 12-bit values split
        // across bytes 0 to 2. Example: 10 20 03 64 00 00 gives a = 100, b1 = 16 and b2 = 50, so
        // the value is (100 − 0.017) × 100 = 9998.3.
        const uint32_t a = u(3) | u(4) << 8 | u(5) << 16;
        const int32_t b1 = int32_t(u(0) + 256 * (u(1) & 0x0F));
        const int32_t b2 = int32_t(16 * u(2) + (u(1) >> 4));
        L.append("; ");
        AppendQorValue(L, (a + (b1 - b2) / 2000.0) * 100, sep);
        return;
    }
    const size_t recordLen = Esp ? 8 : 7;
    // Until First7900Received is set, a sync error is only logged. After that, the ID turns into
    // 0x7F90 and the line becomes the error text.
    auto syncError = [&](std::string_view what) {
        if (!S.First7900Received) {
            Log(C, Text(": ignore first 7900 SyncError ", std::string(what) + StrToHex(P)));
            return;
        }
        S.CurrentID = 0x7F90;
        L.assign("7F90: Sync Error with QOR data");
    };
    // ESP needs at least two 8-byte records and Coldfire at least one 7-byte record. The length
    // must be a whole number of records.
    if (P.size() < (Esp ? 16u : 7u) || P.size() % recordLen != 0) {
        L.clear();
        syncError("(Length): ");
        return;
    }
    const size_t records = P.size() / recordLen;
    size_t valid = 0;
    // Checks each record: bit 7 set in byte 0, bit 7 of byte 1 set exactly when another record
    // follows, and bit 7 clear in bytes 2 and 3. Before the first 7900 has been received, the
    // valid records in front of a bad one are still shown. Example: with three records and the
    // second one bad, only the first is shown.
    for (; valid < records; ++valid) {
        const size_t r = valid * recordLen;
        const bool follows = valid + 1 < records;
        const bool ok =
            (u(r) & 0x80) && ((u(r + 1) & 0x80) != 0) == follows && !(u(r + 2) & 0x80) && !(u(r + 3) & 0x80);
        if (!ok) {
            syncError("");
            if (S.First7900Received) return;
            break;
        }
    }
    L.push_back(';');
    // The line lists the records last first.
    for (size_t i = valid; i-- > 0;) {
        const size_t r = i * recordLen;
        // b1 and b2 are 14-bit values built from two 7-bit halves. A zero in either one gives
        // -9.99. In ESP's 8-byte records, byte 7 is not read.
        const uint32_t b1 = (u(r) & 0x7F) + 128 * (u(r + 1) & 0x7F);
        const uint32_t b2 = (u(r + 2) & 0x7F) + 128 * (u(r + 3) & 0x7F);
        const uint32_t a = u(r + 4) | u(r + 5) << 8 | u(r + 6) << 16;
        const double value = b1 * b2 == 0 ? -9.99 : (a + (double(b1) - double(b2)) / 2000.0) * 100;
        AppendQorValue(L, value, sep);
    }
}

// 0x7901: the device's calibration values, "%14.3f;" each.
void TMessageLine::CalibrationValues() {
    // A payload of all 0xFF bytes (an empty one counts as well) gives zeros. Example: raw 12345
    // with factor 1000 gives 12.345. Bytes left over past a multiple of 4 are ignored.
    const bool empty = std::all_of(P.begin(), P.end(), [](char c) { return uint8_t(c) == 0xFF; });
    const int32_t factor = std::max<int32_t>(1, Sink.GetCalibFactorFloatToInt());
    const char sep = Sink.GetDecimalSeparator();
    L.push_back(';');
    for (size_t i = 0, count = P.size() / 4; i < count; ++i) {
        const int32_t raw = empty ? 0 : int32_t(BigEndian(P, 4 * i, 4));
        const double value = double(raw) / factor;
        if (i < size_t(CMaxReportChannels)) {
            ReportText::AppendFixed(L, value, 3, 14, sep);
            L.push_back(';');
        } else {
            std::string text;
            ReportText::AppendFixed(text, value, 3, 14, sep);
            text.push_back(';');
            Log(C, Text(" 7901: ignore channel ", std::to_string(i + 1) + " =" + text));
        }
    }
}

// Coldfire and ESP lines of a payload for CurrentID.
void DecodeBinData(const TDecodeContext& c, std::string_view payload, bool esp, std::string& line) {
    // A packed Coldfire report decodes the first record of PackedData and ignores the payload it
    // was given. The decrement counts that record as delivered, and the mask clears the lost-data
    // bit for the records that follow. ProcessPackedReport then drops this record before it
    // decodes the next one.
    StartLine(line, c.State.CurrentID);
    if (!esp && c.State.PackedReport) {
        const std::string_view data(c.State.PackedData);
        const std::string_view record = data.substr(0, size_t(std::max(c.State.PackedRecordLen, 0)));
        AppendMeasurementValues(c, c.State.CurrentID, record, false, line);
        if (c.State.PackedCount > 0) --c.State.PackedCount;
        c.State.CurrentID &= 0x7FFF;
        return;
    }
    // An ESP report with bit 15 is a message whatever its mode bits say.
    const bool measurement = esp ? c.State.CurrentID < 0x7000 : IsMeasurementID(c.State.CurrentID);
    if (measurement) AppendMeasurementValues(c, c.State.CurrentID, payload, esp, line);
    else TMessageLine(c, payload, esp, line).Run();
}

// Like TimeStamp, but it does not set the device's second and has no 0x7016 path. Example: payload
// 00 00 00 2A gives "7015;42".
void DemoTimeStamp(const TDecodeContext& c, std::string_view payload, std::string& line) {
    if (c.State.FirstDataReceived) ++c.State.timestampCounter;
    if (!c.State.FirstTimestampReceived) {
        Log(c, ".ProcessDemoReport: FirstTimestampReceived");
        c.State.FirstTimestampReceived = true;
    }
    c.State.LastDataCounter = c.State.dataCounter;
    c.State.dataCounter = 0;
    if (payload.size() >= 4) {
        line.push_back(';');
        AppendDecimal(line, BigEndian(payload, 0, 4));
    }
}

void DemoMessage(const TDecodeContext& c, std::string_view payload, std::string& line) {
    switch (c.State.CurrentID) {
        case 0x7000: line.push_back(';'); break;
        case 0x7001:
            line.append(Trim(payload));
            line.append(" / ");
            line.append(CVQ_DllVersion);
            break;
        case 0x7015: DemoTimeStamp(c, payload, line); break;
        case 0x7020:
            if (payload.size() >= 2) {
                line.append("; $");
                AppendHex(line, BigEndian(payload, 0, 2), 4);
            }
            ResetChecks(c, ".ProcessDemoReport: header changed -> reset data/timestamp checks");
            break;
        case 0x7022:
            line.append("; Buffer cleared");
            ResetChecks(c, ".ProcessDemoReport:receive buffer cleared -> reset data/timestamp checks");
            break;
        case 0x7F23:
            line.append("; Buffer cleared after buffer overflow");
            ResetChecks(c, ".ProcessDemoReport: receive buffer cleared -> reset data/timestamp checks");
            break;
        case 0x7002:
        case 0x7003:
        case 0x7004:
        case 0x7005:
        case 0x7016:
        case 0x7021:
        case 0x7040:
        case 0x7055:
        case 0x7114:
        case 0x7115:
        case 0x7900:
        case 0x7901:
        case 0x79A0:
        case 0x7ADC:
        case 0x7ADD:
        case 0x7D1A:
        case 0x7E1A:
        case 0x7E1B:
        case 0x7F51:
        case 0x7FF2:
        case 0x7FF8:
        // These IDs keep only the ID start. The simulator path has no checks reset and no clock or
        // re-sync effects for them.
        case 0x7FF9: break;
        default: {
            const uint8_t user = c.Reader.Device().UserID();
            if (c.State.CurrentID == 0x7FFA && user != 255) {
                line.assign("$7FFA: UserID ");
                AppendDecimal(line, user);
                line.append(" already in use");
            } else {
                line.append(": ");
                line.append(Trim(payload));
            }
            break;
        }
    }
}

// Indents logged lines by nine spaces. Empty lines are not logged.
void LogReportLine(const TDecodeContext& c, const std::string& line) {
    if (c.Sink.GetReportLog() && !line.empty()) LogWriteLn(c.Sink.LogIndex(), "         " + line);
}

} // namespace

// ---- Headers ---------------------------------------------------------------------------------

std::string_view CheckHeader(const TDecodeContext& c, std::string_view report, bool eightByteValues) {
    if (report.size() < 2) return {};
    // Values are 8 bytes wide when the caller asks for it or the peer is an ESP, and 7 bytes wide
    // otherwise.
    const size_t valueSize = eightByteValues || c.Reader.Device().PeerType() == ptESP ? 8 : 7;
    const int32_t outer = ReportID(report);
    std::string_view payload;
    // A packed report is one whose first byte has the high nibble F. Its low nibble plus 1 gives
    // the record count, from 1 to 16. Example: F3 12 34 followed by 28 bytes gives 4 records of ID
    // 0x1234 and 7 bytes each. The count is never zero, so the division is defined.
    if ((outer & 0xF000) == 0xF000) {
        c.State.PackedReport = true;
        c.State.PackedCount = ((outer >> 8) & 0xF) + 1;
        // The records' ID follows the first byte; a missing low byte counts as 0.
        c.State.CurrentID = int32_t(ByteAt(report, 1)) << 8 | (report.size() > 2 ? ByteAt(report, 2) : 0);
        c.State.PackedData.assign(report.size() > 3 ? report.substr(3) : std::string_view());
        c.State.PackedRecordLen = int32_t(c.State.PackedData.size() / size_t(c.State.PackedCount));
    } else {
        c.State.PackedReport = false;
        c.State.CurrentID = outer;
        payload = report.substr(2);
    }
    c.State.IsDataReport = IsMeasurementID(c.State.CurrentID);
    // Messages return here, without truncation or a HeaderID update. The packed view points into
    // the state's PackedData and is valid only until that string changes.
    if (!c.State.IsDataReport) return c.State.PackedReport ? std::string_view(c.State.PackedData) : payload;

    if (c.State.CurrentID & 0x8000)
        ResetChecks(c, ".CheckHeader: Device reports lost data -> reset data/timestamp checks");
    const size_t values = (c.State.PackedReport ? size_t(c.State.PackedRecordLen) : payload.size()) / valueSize;
    if (values > size_t(CMaxReportChannels)) {
        LogErr(c, ".CheckHeader Measured data too long, " + std::to_string(values) +
                      " channels reported, truncated to 24 channels");
        // Packed records keep their length: the cut data holds PackedCount x 24 values.
        const size_t keep = size_t(CMaxReportChannels) * valueSize;
        if (c.State.PackedReport)
            c.State.PackedData.resize(std::min(c.State.PackedData.size(), keep * size_t(c.State.PackedCount)));
        else payload = payload.substr(0, keep);
    }
    // HeaderID is the measurement ID without the lost-data bit.
    c.State.HeaderID = c.State.CurrentID & 0x7FFF;
    return c.State.PackedReport ? std::string_view(c.State.PackedData) : payload;
}

std::string_view CheckESPHeader(const TDecodeContext& c, std::string_view report) {
    // ESP headers are never packed or truncated, and bit 15 does not reset the checks. Only IDs
    // below 0x7000 count as data.
    if (report.size() < 2) return {};
    c.State.CurrentID = ReportID(report);
    c.State.PackedReport = false;
    c.State.IsDataReport = c.State.CurrentID < 0x7000;
    if (c.State.IsDataReport) c.State.HeaderID = c.State.CurrentID & 0x7FFF;
    return report.substr(2);
}

// ---- Binary reports --------------------------------------------------------------------------

void ProcessBinData(const TDecodeContext& c, std::string_view payload, std::string& line) {
    DecodeBinData(c, payload, false, line);
}

void ProcessESPBinData(const TDecodeContext& c, std::string_view payload, std::string& line) {
    DecodeBinData(c, payload, true, line);
}

// The header must set CurrentID and IsDataReport before TakeMeasurement reads them. A report in
// the ignore window writes nothing to the sink. A message line is written to the sink even when it
// is empty.
void ProcessBinReport(const TDecodeContext& c, std::string_view report, std::string& line) {
    line.clear();
    if (report.size() < 2) return;
    const bool esp = c.Reader.DecodesEsp();
    const std::string_view payload = esp ? CheckESPHeader(c, report) : CheckHeader(c, report, false);
    if (c.State.IsDataReport && !TakeMeasurement(c, esp ? "ProcessESPBinReport" : "ProcessBinReport")) return;
    DecodeBinData(c, payload, esp, line);
    LogReportLine(c, line);
    c.Sink.WriteReportData(line);
    UpdateLastDataID(c);
}

// Called for each record that a packed header left. It first erases the record decoded last.
// Example: 4 records leave 3 after DecodeBinData, and three calls then each erase 7 bytes and
// decode the next record. In the ignore window the record is still used up, but no line is
// written.
void ProcessPackedReport(const TDecodeContext& c, std::string& line) {
    line.clear();
    if (c.State.PackedCount <= 0) {
        c.State.PackedCount = 0;
        return;
    }
    const size_t recordLen = size_t(std::max(c.State.PackedRecordLen, 0));
    c.State.PackedData.erase(0, std::min(recordLen, c.State.PackedData.size()));
    --c.State.PackedCount;
    c.State.CurrentID &= 0x7FFF;
    if (c.State.ignoreDataPerSecondCounter != 0) {
        if (--c.State.ignoreDataPerSecondCounter == 0) Log(c, ".ProcessPackedReport END ignore Data");
        return;
    }
    if (c.State.FirstTimestampReceived) ++c.State.dataCounter;
    StartLine(line, c.State.CurrentID);
    const std::string_view record = std::string_view(c.State.PackedData).substr(0, recordLen);
    AppendMeasurementValues(c, c.State.CurrentID, record, false, line);
    c.Sink.WriteReportData(line);
}

// ---- Simulator, FPGA and text reports --------------------------------------------------------

void ProcessDemoReport(const TDecodeContext& c, std::string_view report, std::string& line) {
    line.clear();
    if (report.substr(0, 4) == "7902") {
        // The flash text that the simulator framing already made.
        line.assign(report);
        c.Sink.WriteReportData(line);
        return;
    }
    if (report.size() < 2) return;
    const std::string_view payload = CheckHeader(c, report, true);
    // Simulator records are 8-byte values, which the 7-byte packed-record path cannot
    // read: a packed simulator report is delivered as one line.
    const bool packed = c.State.PackedReport;
    if (c.State.IsDataReport && !TakeMeasurement(c, "ProcessDemoReport")) {
        // Dropping the pending count keeps ProcessPackedReport from reading 8-byte records as
        // 7-byte ones.
        if (packed) c.State.PackedCount = 0;
        return;
    }
    StartLine(line, c.State.CurrentID);
    // For a packed simulator report the whole of PackedData goes to ReadDemoValues in one piece.
    if (c.State.IsDataReport) ReadDemoValues(c.State.CurrentID, payload, c.Sink.GetDecimalSeparator(), line);
    else DemoMessage(c, payload, line);
    if (packed) c.State.PackedCount = 0;
    c.Sink.WriteReportData(line);
    UpdateLastDataID(c);
}

// An FPGA header is never packed. A message is decoded as a Coldfire payload behind its 2-byte ID.
void ProcessFPGAReport(const TDecodeContext& c, std::string_view report, std::string& line) {
    line.clear();
    if (report.size() < 2) return;
    c.State.CurrentID = ReportID(report);
    c.State.PackedReport = false;
    c.State.IsDataReport = IsMeasurementID(c.State.CurrentID);
    if (c.State.IsDataReport) {
        if (c.State.CurrentID & 0x8000)
            ResetChecks(c, ".ProcessFPGAReport: Device reports lost data  -> reset data/timestamp checks");
        c.State.HeaderID = c.State.CurrentID & 0x7FFF;
        if (!TakeMeasurement(c, "ProcessFPGAReport")) return;
        // The formatter gets the full report, ID bytes included, and the ID with bit 0 cleared.
        // Example: 0x1235 becomes 0x1234.
        FpgaReportToText(uint16_t(c.State.CurrentID & ~1), report, c.Sink.GetFormatSettings(), line);
    } else {
        ProcessBinData(c, report.substr(2), line);
    }
    LogReportLine(c, line);
    c.Sink.WriteReportData(line);
    UpdateLastDataID(c);
}

// Bookkeeping only: no line is written here. A text without a readable ID changes nothing. Data
// lines are counted even inside the ignore window, because this path does not check it.
void ProcessTxtReport(const TDecodeContext& c, std::string_view line) {
    uint16_t lineID = 0;
    if (!ReportLineID(line, lineID)) return;
    const int32_t id = lineID;
    c.State.CurrentID = id;
    c.State.PackedReport = false;
    c.State.IsDataReport = IsMeasurementID(id);
    if (c.State.IsDataReport) {
        if (id & 0x8000) ResetChecks(c, ".ProcessTxtReport: Device reports lost data -> reset data/timestamp checks");
        c.State.HeaderID = id & 0x7FFF;
        if (!c.State.FirstDataReceived) {
            Log(c, ".ProcessTxtReport: FirstDataReceived");
            c.State.FirstDataReceived = true;
        }
        if (c.State.FirstTimestampReceived) {
            ++c.State.dataCounter;
            Log(c, ".ProcessTxtReport: dataCounter=" + std::to_string(c.State.dataCounter));
        }
    } else {
        switch (id) {
            case 0x7001: c.Sink.SetIsQORonly(c.Reader.IsQORonly()); break;
            case 0x7015:
                if (!c.State.FirstTimestampReceived) {
                    Log(c, ".ProcessTxtReport: FirstTimestampReceived");
                    c.State.FirstTimestampReceived = true;
                }
                if (c.State.FirstDataReceived) {
                    ++c.State.timestampCounter;
                    Log(c, ".ProcessTxtReport: timestampCounter=" + std::to_string(c.State.timestampCounter));
                }
                // As in the binary path, the count since the previous stamp is kept and then
                // restarted.
                c.State.LastDataCounter = c.State.dataCounter;
                c.State.dataCounter = 0;
                break;
            // These texts have no leading '.', so they are logged without the sink prefix.
            case 0x7020: ResetChecks(c, "ProcessTxtReport: header changed -> reset data/timestamp checks"); break;
            case 0x7022:
            case 0x7F23:
                ResetChecks(c, "ProcessTxtReport: receive buffer cleared -> reset data/timestamp checks");
                break;
            case 0x7F51:
                c.State.ResetDataTimestampChecks();
                c.Sink.ReSync();
                Log(c, "ProcessTxtReport: Re-Sync -> reset data/timestamp checks");
                break;
            case 0x7FF2:
                ResetChecks(c, ".ProcessTxtReport: receive input data overrun -> reset data/timestamp checks");
                break;
            case 0x7FF8:
                c.Sink.SetReferenceClockError(false);
                Log(c, "ProcessTxtReport: Reference Clock Ok");
                break;
            case 0x7FF9:
                c.Sink.SetReferenceClockError(true);
                Log(c, "ProcessTxtReport: Reference Clock Error");
                break;
            default: break;
        }
    }
    UpdateLastDataID(c);
}

} // namespace vq
