// Measurement values of the report decoders: the 7-byte floating values of Coldfire
// peers, the 8-byte Doubles of ESP peers and of the simulator, the 16-byte Phase
// records of FPGA devices, the continuous phase kept per channel in the decode state, the
// scaling by gate time and the fixed-width text of each field.
//
// Every field is formatted with the text of std::to_chars (VQ_FixedText) and written once
// into the caller's line, so a line costs no heap allocation once the line has grown to
// its working size. The Coldfire fields have a fixed width: the line grows by all of
// them at once, and each field is written into its place. Fractions are formatted
// together with their whole part: a fraction that rounds up to 1 carries into the whole
// part instead of printing as ".000".
#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "core/App_Tools.h"
#include "core/LogUnit.h"
#include "core/VQ_CommonTypes.h"
#include "core/VQ_FixedText.h"
#include "devices/VQ_ReportProcessing.h"

namespace vq {

namespace {

constexpr int CMaxChannels = 24;
constexpr int CFieldWidth = 26;
constexpr double CTwoPow63 = 9223372036854775808.0;

// Offset O and gate time D of the value scaling, by scaling gate index 0..20.
constexpr std::array<int32_t, 21> COffset = {0, 1, 3, 4, 5, 6, 7, 8, 9, 10, 11, 13, 14, 15, 8, 15, 15, 15, 15, 15, 15};
constexpr std::array<double, 21> CGateMs = {1,    2,     5,     10,  20,    50,    100,   200,   500,   1000, 2000,
                                            5000, 10000, 20000, 250, 25000, 25000, 25000, 31250, 31250, 31250};

// Decimal places of an ESP field by its exponent code X.
constexpr std::array<int, 16> CESPPlaces = {11, 11, 11, 10, 10, 10, 10, 9, 9, 9, 8, 8, 8, 7, 7, 7};

// A finite non-negative value in fixed notation, split at the point; WholeValue is the
// whole part as a number (0 when it does not fit 64 bits).
struct TFixedText {
    char Buf[400]; // the largest Double has 309 digits before the point
    std::string_view Whole;
    std::string_view Frac;
    uint64_t WholeValue = 0;
};

uint64_t DigitsValue(std::string_view digits);

bool SplitFixed(double absValue, int places, TFixedText& t) {
    char* const end = t.Buf + sizeof(t.Buf);
    TFixedParts parts;
    if (SplitFixedParts(absValue, places, parts)) {
        char* const frac = places > 0 ? PutDigitsBackward(end, parts.Frac, places) : end;
        char* const whole = PutDigitsBackward(frac, parts.Whole);
        t.Whole = std::string_view(whole, size_t(frac - whole));
        t.Frac = std::string_view(frac, size_t(end - frac));
        t.WholeValue = parts.Whole;
        return true;
    }
    if (!std::isfinite(absValue)) return false;
    auto r = std::to_chars(t.Buf, end, absValue, std::chars_format::fixed, places);
    if (r.ec != std::errc()) return false;
    // The decimals are the last `places` characters, behind the point.
    const size_t decimals = places > 0 ? size_t(places) : 0;
    const size_t length = size_t(r.ptr - t.Buf);
    t.Whole = std::string_view(t.Buf, length - decimals - (decimals > 0 ? 1 : 0));
    t.Frac = std::string_view(r.ptr - decimals, decimals);
    t.WholeValue = DigitsValue(t.Whole);
    return true;
}

// Digits of an integer text as a number (they come from to_chars, so they parse).
uint64_t DigitsValue(std::string_view digits) {
    uint64_t v = 0;
    std::from_chars(digits.data(), digits.data() + digits.size(), v);
    return v;
}

// Text of a non-finite Double as the default float text form shows it.
std::string_view NonFiniteText(double v) {
    if (std::isnan(v)) return "NAN";
    return v > 0 ? "INF" : "-INF";
}

void AppendPadded(std::string& line, std::string_view text, size_t width) {
    if (text.size() < width) line.append(width - text.size(), ' ');
    line.append(text);
}

double DoubleLE(const uint8_t* p) {
    uint64_t bits = 0;
    for (int i = 7; i >= 0; --i) bits = bits << 8 | p[i];
    double v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
}

int64_t Int64LE(const uint8_t* p) {
    uint64_t bits = 0;
    for (int i = 7; i >= 0; --i) bits = bits << 8 | p[i];
    return int64_t(bits);
}

const uint8_t* Bytes(std::string_view s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// ---- Coldfire values

struct TCFValue {
    uint8_t B1;
    int32_t E; // 1..16
    uint64_t M; // 52 bits
};

TCFValue DecodeCF(const uint8_t* p) {
    TCFValue v;
    v.B1 = p[0];
    v.E = p[0] >> 4;
    if (v.E == 0) v.E = 16;
    v.M = uint64_t(p[0] & 0x0F);
    for (int i = 1; i < 7; ++i) v.M = v.M << 8 | p[i];
    return v;
}

int CFPlaces(int32_t e) { return 11 - std::min((e - 1) / 3, 4); }

// 2^(k - 35) for k = 0..31: a Coldfire value is M x 2^(O + E - 35) with O + E at most 31.
// Multiplying by an exact power of two gives what ldexp gives.
constexpr std::array<double, 32> CTwoPowMinus35 = [] {
    std::array<double, 32> t{};
    double v = 1.0;
    for (int i = 0; i < 35; ++i) v /= 2;
    for (auto& x : t) {
        x = v;
        v *= 2;
    }
    return t;
}();

double CFScaled(const TCFValue& cf, uint64_t magnitude, int32_t offset) {
    return double(magnitude) * CTwoPowMinus35[size_t(offset + cf.E)];
}

// Every Coldfire field is ';' and 26 characters.
constexpr size_t CFieldChars = 1 + CFieldWidth;

// A frequency or difference field into its CFieldChars places at f: ';', the whole
// part padded with blanks or cut at the front to the room that the decimals leave (a "-"
// stays in front), the separator and the decimals (at most 24 of them).
void PutCFField(char* f, const TFixedText& t, bool negative, char sep) {
    const size_t decimals = t.Frac.size();
    const size_t room = CFieldWidth - 1 - decimals;
    f[0] = ';';
    char* const point = f + 1 + room;
    const size_t keep = std::min(t.Whole.size(), negative ? room - 1 : room);
    std::memcpy(point - keep, t.Whole.data() + t.Whole.size() - keep, keep);
    char* lead = point - keep;
    if (negative) *--lead = '-';
    std::memset(f + 1, ' ', size_t(lead - (f + 1)));
    *point = sep;
    std::memcpy(point + 1, t.Frac.data(), decimals);
}

// The same for a value whose digits SplitFixedParts gives (every Coldfire value), with
// at most 16 decimals and a whole part that fits its room: the digits go straight into
// their places. False (nothing written) for any other value.
bool PutCFFieldDirect(char* f, double v, int places, bool negative, char sep) {
    TFixedParts parts;
    if (places > 16 || !SplitFixedParts(v, places, parts)) return false;
    const int room = CFieldWidth - 1 - places;
    const int limit = negative ? room - 1 : room;
    if (limit < 20 && parts.Whole >= PowerOfTen(limit)) return false; // cut at the front: PutCFField
    f[0] = ';';
    char* const point = f + 1 + room;
    *point = sep;
    if (places > 0) PutDigitsBackward(f + CFieldChars, parts.Frac, places);
    char* lead = PutDigitsBackward(point, parts.Whole);
    if (negative) *--lead = '-';
    std::memset(f + 1, ' ', size_t(lead - (f + 1)));
    return true;
}

// Grows line by count fields and returns the first field's place.
char* AddCFFields(std::string& line, size_t count) {
    const size_t start = line.size();
    line.resize(start + count * CFieldChars);
    return line.data() + start;
}

} // namespace

// ---- Text pieces ---------------------------------------------------------------------------

namespace ReportText {

void AppendHex(std::string& line, uint64_t value, int digits) {
    char buf[20];
    auto r = std::to_chars(buf, buf + sizeof(buf), value, 16);
    const int n = int(r.ptr - buf);
    if (n < digits) line.append(size_t(digits - n), '0');
    for (char* c = buf; c != r.ptr; ++c) line.push_back(*c >= 'a' ? char(*c - 'a' + 'A') : *c);
}

void AppendDecimal(std::string& line, int64_t value) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof(buf), value);
    line.append(buf, size_t(r.ptr - buf));
}

void AppendFixed(std::string& line, double value, int places, size_t width, char sep) {
    char buf[400];
    std::string_view text;
    if (!std::isfinite(value)) {
        text = NonFiniteText(value);
    } else {
        auto r = std::to_chars(buf, buf + sizeof(buf), value, std::chars_format::fixed, places);
        for (char* c = buf; c != r.ptr; ++c)
            if (*c == '.') *c = sep;
        text = std::string_view(buf, size_t(r.ptr - buf));
    }
    AppendPadded(line, text, width);
}

} // namespace ReportText

// ---- Gate scaling ----------------------------------------------------------------------------

int32_t ValueScaleGateIndex(int32_t id) { return ((id >> 8) & 0xF) + ((id & 0x2) ? 14 : 0); }

TValueScale ValueScaleOfGate(int32_t g) {
    if (g < 0) g = 0;
    if (g > 20) g = 20;
    return TValueScale{COffset[size_t(g)], CGateMs[size_t(g)]};
}

// ---- Coldfire decoders -----------------------------------------------------------------------

void ReadPhase(const TDecodeContext& c, int32_t id, std::string_view payload, std::string& line) {
    constexpr int64_t CModulus = int64_t(1) << 62;
    const bool scaled = (id & 0x1000) != 0;
    const TValueScale scale = ValueScaleOfGate(ValueScaleGateIndex(id));
    const char sep = c.Sink.GetDecimalSeparator();
    const size_t count = std::min<size_t>(payload.size() / 7, CMaxChannels);
    const uint8_t* p = Bytes(payload);
    char* field = AddCFFields(line, count);
    for (size_t k = 0; k < count; ++k, p += 7) {
        const TCFValue cf = DecodeCF(p);
        const double v = scaled ? CFScaled(cf, cf.M, scale.Offset) / scale.GateMs : CFScaled(cf, cf.M, 0);
        int64_t& whole = c.State.PhaseWhole[k];
        whole %= CModulus; // the ESP decoder shares the array and keeps no modulus
        const double last = c.State.LastValue[k];
        const int32_t lastExp = c.State.LastExp[k];
        if (last > 0) {
            auto add = [&](int32_t power) { whole = (whole + (int64_t(1) << power)) % CModulus; };
            const bool falls = v < last;
            if (cf.E == lastExp + 1) {
                if (falls) add(cf.E + 16);
                else if (v > last + double(int64_t(1) << (cf.E + 16)))
                    whole = (whole - (int64_t(1) << (cf.E + 16))) % CModulus;
            } else if (cf.E == lastExp) {
                if (falls) add(cf.E + 17);
            } else if (cf.E == lastExp - 1) {
                if (falls) {
                    const bool signBit = (cf.B1 & 0x08) != 0;
                    switch (c.State.LastFlags[k] & 0x0C) {
                        case 0x4:
                            if (!signBit) add(cf.E + 17);
                            break;
                        case 0x8: add(cf.E + 17); break;
                        case 0xC: add(signBit ? cf.E + 17 : cf.E + 18); break;
                        default: break;
                    }
                }
            } else {
                whole = 0;
            }
        }
        c.State.LastValue[k] = v;

        // v lies below 2^33 and is never negative: its digits always parse.
        TFixedText t;
        SplitFixed(v, CFPlaces(cf.E), t);
        // The text, cut at 25 characters, right-aligned in the field.
        char* const f = field;
        field += CFieldChars;
        char text[64];
        auto r = std::to_chars(text, text + 40, int64_t(t.WholeValue) + whole);
        size_t n = size_t(r.ptr - text);
        text[n++] = sep;
        const size_t frac = std::min(t.Frac.size(), sizeof(text) - n);
        std::memcpy(text + n, t.Frac.data(), frac);
        n = std::min<size_t>(n + frac, 25);
        f[0] = ';';
        std::memset(f + 1, ' ', CFieldWidth - n);
        std::memcpy(f + CFieldChars - n, text, n);

        c.State.LastExp[k] = cf.E;
        c.State.LastFlags[k] = cf.B1 & 0x0F;
    }
}

void ReadFrequency(int32_t id, std::string_view payload, char sep, std::string& line) {
    const TValueScale scale = ValueScaleOfGate(ValueScaleGateIndex(id));
    const bool scaled = (id & 0x1000) != 0;
    const uint8_t* p = Bytes(payload);
    const size_t count = payload.size() / 7;
    char* field = AddCFFields(line, count);
    for (size_t k = 0; k < count; ++k, p += 7, field += CFieldChars) {
        const TCFValue cf = DecodeCF(p);
        const double v = scaled ? CFScaled(cf, cf.M, scale.Offset) / scale.GateMs / scale.GateMs
                                : CFScaled(cf, cf.M, 0) / scale.GateMs;
        if (PutCFFieldDirect(field, v, CFPlaces(cf.E) + 5, false, sep)) continue;
        TFixedText t;
        SplitFixed(v, CFPlaces(cf.E) + 5, t);
        PutCFField(field, t, false, sep);
    }
}

void ReadDifference(int32_t id, std::string_view payload, char sep, std::string& line) {
    const TValueScale scale = ValueScaleOfGate(ValueScaleGateIndex(id));
    const bool scaled = (id & 0x1000) != 0;
    const size_t count = payload.size() / 7;
    const uint8_t* p = Bytes(payload);
    char* field = AddCFFields(line, count);
    for (size_t k = 0; k < count; ++k, p += 7, field += CFieldChars) {
        const TCFValue cf = DecodeCF(p);
        const bool negative = (cf.B1 & 0x08) != 0;
        const uint64_t magnitude = negative ? (uint64_t(1) << 52) - cf.M : cf.M;
        // Mode 5 gives channel 1 of a report with several values unscaled: it is the
        // reference the other channels are measured against.
        const bool scaleThis = scaled && !(k == 0 && count > 1);
        const double v = scaleThis ? CFScaled(cf, magnitude, scale.Offset) / scale.GateMs : CFScaled(cf, magnitude, 0);
        if (PutCFFieldDirect(field, v, CFPlaces(cf.E), negative, sep)) continue;
        TFixedText t;
        SplitFixed(v, CFPlaces(cf.E), t);
        PutCFField(field, t, negative, sep);
    }
}

void ReadRaw(const TDecodeContext& c, std::string_view payload, std::string& line) {
    if (!c.Sink.GetRawMode()) {
        line.assign("7FF0; unsupported mode");
        return;
    }
    const uint8_t* p = Bytes(payload);
    for (size_t k = 0, count = payload.size() / 7; k < count; ++k, p += 7) {
        line.append("; ");
        ReportText::AppendHex(line, uint32_t(p[0]) << 8 | p[1], 4);
        line.push_back(',');
        ReportText::AppendHex(line, uint32_t(p[2]) << 8 | p[3], 4);
        line.push_back(',');
        ReportText::AppendHex(line, uint32_t(p[4]) << 8 | p[5], 4);
    }
}

// ---- ESP decoders ----------------------------------------------------------------------------

void ReadESPPhase(const TDecodeContext& c, std::string_view payload, std::string& line) {
    const char sep = c.Sink.GetDecimalSeparator();
    const int32_t log = c.Sink.LogIndex();
    const size_t count = std::min<size_t>(payload.size() / 8, CMaxChannels);
    const uint8_t* p = Bytes(payload);
    for (size_t k = 0; k < count; ++k, p += 8) {
        const std::string channel = k == 0 ? "ReadESPPhase[" + std::to_string(k + 1) + "]" : std::string();
        const int32_t x = (p[7] >> 2) & 0x0F;
        // Bits 2-5 of the top byte carry X in place of exponent bits; values below 2 have
        // them all set, larger ones clear.
        uint8_t restored[8];
        std::memcpy(restored, p, 8);
        restored[7] = uint8_t(p[7] & ~0x3C);
        if (!(p[7] & 0x40)) restored[7] |= 0x3C;
        const double v = DoubleLE(restored);
        if (k == 0)
            LogWriteLn(log, channel + " Expo=" + std::to_string(x) +
                                " Bytes=" + StrToHex(std::string_view(reinterpret_cast<const char*>(p), 8)) +
                                " Double=" + FloatToStr(v));
        if (v < 0) LogError(log, "ReadESPPhase[" + std::to_string(k + 1) + "] Double < 0 =" + FloatToStr(v));

        int64_t& cycles = c.State.PhaseWhole[k];
        int64_t whole = cycles;
        TFixedText t;
        const int places = CESPPlaces[size_t(x)];
        if (!(std::fabs(v) < CTwoPow63) || !SplitFixed(std::fabs(v), places, t)) {
            // A value without a whole part in 64 bits is no phase: it shows as 0 plus the
            // channel's cycles and leaves the wrap reference as it was. Nothing was raised,
            // so no exception dump is written (a stream of such values would flood the disk).
            if (k == 0) LogError(log, channel + " invalid Phase " + FloatToStr(v));
            SplitFixed(0.0, places, t);
        } else {
            const double old = c.State.LastESPValue[k];
            if (v < old) {
                const int64_t wrap = x < 15 ? int64_t(1) << (18 + x) : 0;
                if (k == 0)
                    LogWriteLn(log, channel + " Overflow old=" + FloatToStr(old) + " new=" + FloatToStr(v) +
                                        " Mask=" + IntToHex(uint64_t(wrap), 10));
                cycles = int64_t(uint64_t(cycles) + uint64_t(wrap));
            }
            const uint64_t digits = DigitsValue(t.Whole);
            whole = int64_t(uint64_t(cycles) + (v < 0 ? 0 - digits : digits));
            c.State.LastESPValue[k] = v;
        }

        char wbuf[24];
        auto r = std::to_chars(wbuf, wbuf + sizeof(wbuf), whole);
        const std::string_view w(wbuf, size_t(r.ptr - wbuf));
        line.append("; ");
        if (w.size() + 1 + t.Frac.size() < 25) {
            line.append(25 - (w.size() + 1 + t.Frac.size()), ' ');
            line.append(w);
            line.push_back(sep);
            line.append(t.Frac);
        } else {
            line.append(w);
            line.push_back(sep);
            line.append(t.Frac.substr(0, w.size() < 24 ? 24 - w.size() : 0));
        }
    }
}

namespace {

void AppendESPValues(std::string_view payload, double divisor, char sep, std::string& line) {
    const uint8_t* p = Bytes(payload);
    for (size_t k = 0, count = payload.size() / 8; k < count; ++k, p += 8) {
        const int32_t x = (p[7] >> 2) & 0x0F;
        const double v = DoubleLE(p) / divisor;
        char buf[400];
        std::string_view text;
        if (!std::isfinite(v)) {
            text = NonFiniteText(v);
        } else {
            auto r = std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::fixed, CESPPlaces[size_t(x)]);
            for (char* c = buf; c != r.ptr; ++c)
                if (*c == '.' || *c == ',') *c = sep;
            text = std::string_view(buf, std::min<size_t>(size_t(r.ptr - buf), 25));
        }
        line.push_back(';');
        AppendPadded(line, text, CFieldWidth);
    }
}

} // namespace

void ReadESPFrequency(std::string_view payload, char sep, std::string& line) {
    AppendESPValues(payload, 1000.0, sep, line);
}

void ReadESPDifference(std::string_view payload, char sep, std::string& line) {
    AppendESPValues(payload, 1.0, sep, line);
}

void ReadESPRaw(const TDecodeContext& c, std::string_view payload, std::string& line) {
    if (!c.Sink.GetRawMode()) {
        line.assign("7FF0; unsupported mode");
        return;
    }
    const uint8_t* p = Bytes(payload);
    for (size_t k = 0, count = payload.size() / 8; k < count; ++k, p += 8) {
        line.append("; ");
        ReportText::AppendHex(line, uint32_t(p[5]) << 8 | p[4], 4);
        line.push_back(',');
        ReportText::AppendHex(line, uint32_t(p[3]) << 8 | p[2], 4);
        line.push_back(',');
        ReportText::AppendHex(line, uint32_t(p[1]) << 8 | p[0], 4);
    }
}

void AppendMeasurementValues(const TDecodeContext& c, int32_t id, std::string_view payload, bool esp,
                             std::string& line) {
    const char sep = c.Sink.GetDecimalSeparator();
    switch ((id >> 12) & 7) {
        case 0:
        case 1:
            if (esp) ReadESPPhase(c, payload, line);
            else ReadPhase(c, id, payload, line);
            break;
        case 2:
        case 3:
            if (esp) ReadESPFrequency(payload, sep, line);
            else ReadFrequency(id, payload, sep, line);
            break;
        case 4:
        case 5:
            if (esp) ReadESPDifference(payload, sep, line);
            else ReadDifference(id, payload, sep, line);
            break;
        case 6:
            if (esp) ReadESPRaw(c, payload, line);
            else ReadRaw(c, payload, line);
            break;
        default: break;
    }
}

// ---- Simulator and FPGA values ---------------------------------------------------------------

void ReadDemoValues(int32_t id, std::string_view payload, char sep, std::string& line) {
    const int places = id >= 0x2000 && id <= 0x3FFF ? 15 : 11;
    const uint8_t* p = Bytes(payload);
    for (size_t k = 0, count = payload.size() / 8; k < count; ++k, p += 8) {
        const double v = DoubleLE(p);
        line.push_back(';');
        TFixedText t;
        if (!SplitFixed(std::fabs(v), places, t)) {
            AppendPadded(line, NonFiniteText(v), CFieldWidth);
            continue;
        }
        const bool negative = v < 0;
        const size_t length = (negative ? 1 : 0) + t.Whole.size() + 1 + t.Frac.size();
        const size_t start = line.size();
        if (length < CFieldWidth) line.append(CFieldWidth - length, ' ');
        if (negative) line.push_back('-');
        line.append(t.Whole);
        line.push_back(sep);
        line.append(t.Frac);
        if (line.size() - start > CFieldWidth) line.resize(start + CFieldWidth);
    }
}

namespace {

// Phase::ToStr written into the line.
void AppendPhaseText(std::string& line, const Phase& value, int digits, const TFormatSettings& fs) {
    const Phase p = Phase::Normalize(value.Whole, value.Fraction);
    char fbuf[48];
    auto fres = std::to_chars(fbuf, fbuf + sizeof(fbuf), p.Fraction, std::chars_format::fixed, digits);
    std::string_view f(fbuf, size_t(fres.ptr - fbuf));
    bool fractionNegative = p.Fraction < 0;
    const std::string_view fdigits = !f.empty() && f[0] == '-' ? f.substr(1) : f;
    const size_t dot = fdigits.find('.');
    const std::string_view intText = fdigits.substr(0, dot);
    const std::string_view fracText = dot == std::string_view::npos ? std::string_view() : fdigits.substr(dot);
    int64_t whole = p.Whole;
    if (intText != "0") {
        int64_t carried;
        if (!__builtin_add_overflow(whole, fractionNegative ? -1 : 1, &carried)) whole = carried;
        fractionNegative = false;
    }
    char wbuf[24];
    auto wres = std::to_chars(wbuf, wbuf + sizeof(wbuf), whole);
    const std::string_view w(wbuf, size_t(wres.ptr - wbuf));
    const size_t width = size_t(25 - digits);
    const size_t start = line.size();
    AppendPadded(line, w, width);
    for (char c : fracText) line.push_back(c == '.' ? fs.DecimalSeparator : c);
    if (whole == 0 && fractionNegative) line[start + width - 2] = '-';
    if (line.size() - start > 26) line.resize(start + 26);
}

} // namespace

void FpgaReportToText(uint16_t id, std::string_view report, const TFormatSettings& fs, std::string& line) {
    line.clear();
    ReportText::AppendHex(line, id, 4);
    if (report.size() < 2) return;
    const std::string_view records = report.substr(2);
    const uint8_t* p = Bytes(records);
    for (size_t k = 0, count = records.size() / 16; k < count; ++k, p += 16) {
        line.push_back(';');
        AppendPhaseText(line, Phase{Int64LE(p), DoubleLE(p + 8)}, 8, fs);
    }
}

std::string FpgaReportToText(uint16_t id, std::string_view report, const TFormatSettings& fs) {
    std::string line;
    FpgaReportToText(id, report, fs, line);
    return line;
}

} // namespace vq
