/*
 * Holds the shared helpers for callback dispatch, FHR settings, Phase values, the FPGA and peer
 * names and tick arithmetic. TFHRSettings text splits on '/' into entries, and each entry splits
 * on ';' into A, B and an enabled flag. FromStr does not recompute Ratio or Count; only Update
 * does. ToBytes packs the same entries into a fixed 512-byte image. Phase keeps a value as an
 * Int64 whole part plus a Double fraction, and saturates at the Int64 limits instead of wrapping.
 */
#include "core/VQ_CommonTypes.h"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "platform/Clock.h"

namespace vq {

namespace {

constexpr int64_t CInt64Max = std::numeric_limits<int64_t>::max();
constexpr int64_t CInt64Min = std::numeric_limits<int64_t>::min();
// 2^63 as a Double: the first value beyond the signed 64-bit range.
constexpr double CTwoPow63 = 9223372036854775808.0;

int64_t SaturatingAdd(int64_t a, int64_t b) {
    int64_t r;
    // Overflow only happens when both operands share a sign, so the sign of b gives the direction:
    // CInt64Max + 1 yields CInt64Max.
    if (__builtin_add_overflow(a, b, &r)) return b > 0 ? CInt64Max : CInt64Min;
    return r;
}

// An integral Double to Int64, clamped to the range.
int64_t SaturatingFromDouble(double v) {
    // -2^63 is exactly representable and passes through. Anything from 2^63 upward would be
    // undefined to convert, so it is clamped first.
    if (v >= CTwoPow63) return CInt64Max;
    if (v < -CTwoPow63) return CInt64Min;
    return int64_t(v);
}

// Every part between the separators, empty ones included ("1;2;" has three parts).
std::vector<std::string_view> SplitAll(std::string_view text, char sep) {
    std::vector<std::string_view> parts;
    for (;;) {
        size_t p = text.find(sep);
        parts.push_back(text.substr(0, p));
        // On the last part find returns npos, and substr(0, npos) takes the whole remainder before
        // the loop exits.
        if (p == std::string_view::npos) return parts;
        text.remove_prefix(p + 1);
    }
}

} // namespace

// ---- Callbacks

bool TVQ_OnAppData::Invoke(const std::string& command, std::string& response) const noexcept {
    // Any exception from either callback ends with an empty response and false. HostCode takes
    // precedence over Code when both are set.
    try {
        response.clear();
        if (HostCode) {
            char buffer[CHostResponseSize] = {};
            uint8_t handled = HostCode(Context, command.c_str(), buffer, CHostResponseSize);
            // strnlen keeps the copy inside the buffer even when the host fills all
            // CHostResponseSize bytes without a terminator.
            response.assign(buffer, strnlen(buffer, sizeof(buffer)));
            return handled != 0;
        }
        if (Code) return Code(Context, command, response);
    } catch (...) {
        response.clear();
    }
    return false;
}

// ---- Calibration

void ClearCalibrationData(TCalibrationData& data) { data.fill(0.0); }

// ---- FHR settings

std::string FHRNumberToStr(double value, const TFormatSettings& fs) {
    // Both +0 and -0 print as "0".
    if (value == 0) return "0";
    if (!std::isfinite(value)) return FloatToStr(value);
    // Fixed notation of a Double needs at most 309 integer digits.
    char buf[340];
    // Always 12 fractional digits: 1.5 gives "1.500000000000" before the dot becomes the locale
    // separator.
    auto res = std::to_chars(buf, buf + sizeof(buf), value, std::chars_format::fixed, 12);
    std::string out(buf, res.ptr);
    size_t dot = out.find('.');
    if (dot != std::string::npos) out[dot] = fs.DecimalSeparator;
    return out;
}

bool TFHRSetting::FromStr(std::string_view text, const TFormatSettings& fs, std::string* conversionError) {
    Init();
    std::vector<std::string_view> parts = SplitAll(text, ';');
    // Fewer than three ';' parts is a format failure; parts after the third are ignored.
    if (parts.size() < 3) return false;
    double values[2] = {0, 0};
    for (int i = 0; i < 2; ++i) {
        std::string part(parts[size_t(i)]);
        // The search starts at index 1, and only the first '.' or ',' is replaced. Either mark is
        // accepted: "1,5" becomes "1.5" when the separator is '.'.
        size_t sep = part.find_first_of(".,", 1);
        if (sep != std::string::npos) part[sep] = fs.DecimalSeparator;
        if (!TryTextToDouble(part, values[i], conversionError, fs.DecimalSeparator)) return false;
    }
    A = values[0];
    B = values[1];
    // A zero A or B disables the entry whatever the third field says.
    Enabled = A != 0 && B != 0 && Trim(parts[2]) != "0";
    return true;
}

std::string TFHRSetting::ToStr(const TFormatSettings& fs) const {
    std::string out = FHRNumberToStr(A, fs);
    out.push_back(';');
    out += FHRNumberToStr(B, fs);
    out += Enabled ? ";1" : ";0";
    return out;
}

// For example, A = 2e6 and B = 1e6 give a Ratio of 1e7 / 1e6 = 10.
void TFHRSetting::Update() { Ratio = (A == 0 || B == 0) ? 1.0 : 1e7 / (A - B); }

void TFHRSettings::Clear() {
    Reserved = false;
    for (TFHRSetting& e : Entries) e.Init();
}

bool TFHRSettings::FromStr(std::string_view text) {
    Clear();
    ErrorText.clear();
    // Empty text succeeds and leaves every entry at its Init state.
    if (text.empty()) return true;
    std::vector<std::string_view> parts = SplitAll(text, '/');
    // Parts beyond Entries are ignored. Entries without a part keep their Init state.
    for (size_t i = 0; i < parts.size() && i < Entries.size(); ++i) {
        std::string conversionError;
        if (!Entries[i].FromStr(parts[i], FormatSettings, &conversionError)) {
            ErrorText = conversionError.empty() ? "Format error" : conversionError;
            return false;
        }
    }
    return true;
}

std::string TFHRSettings::ToStr() const {
    std::string out;
    out.reserve(Entries.size() * 36);
    for (size_t i = 0; i < Entries.size(); ++i) {
        if (i) out.push_back('/');
        out += Entries[i].ToStr(FormatSettings);
    }
    return out;
}

void TFHRSettings::Update() {
    Count = 0;
    for (TFHRSetting& e : Entries) {
        e.Update();
        if (e.Enabled) ++Count;
    }
}

// Four 128-byte blocks, each starting with its number 1..4, then six 17-byte records: A's bits LE,
// B's bits LE, an enabled byte. Entry k*6+j sits at k*128+1+j*17, so entry 15 starts at 308. Bytes
// 103..127 of each block stay zero.
std::array<uint8_t, 512> TFHRSettings::ToBytes() const {
    std::array<uint8_t, 512> out{};
    auto putDouble = [&](size_t pos, double v) {
        uint64_t bits = std::bit_cast<uint64_t>(v);
        for (size_t b = 0; b < 8; ++b) out[pos + b] = uint8_t(bits >> (8 * b));
    };
    for (size_t k = 0; k < 4; ++k) {
        size_t block = k * 128;
        out[block] = uint8_t(k + 1);
        for (size_t j = 0; j < 6; ++j) {
            const TFHRSetting& e = Entries[k * 6 + j];
            size_t pos = block + 1 + j * 17;
            putDouble(pos, e.A);
            putDouble(pos + 8, e.B);
            out[pos + 16] = e.Enabled ? 1 : 0;
        }
    }
    return out;
}

// ---- Phase

bool Phase::FromDouble(double x) {
    if (!std::isfinite(x) || x >= CTwoPow63 || x < -CTwoPow63) {
        Clear();
        return false;
    }
    double whole = std::trunc(x);
    // trunc rounds toward zero, so the fraction keeps x's sign: -2.5 gives Whole -2 and Fraction
    // -0.5.
    Whole = int64_t(whole);
    Fraction = x - whole;
    return true;
}

// For example, whole 3 and fraction -0.25 become Whole 2, Fraction 0.75, so both parts share the
// total's sign.
Phase Phase::Normalize(int64_t whole, double fraction) {
    if (std::isnan(fraction)) return Phase{whole, 0.0};
    if (std::isinf(fraction)) return Phase{fraction > 0 ? CInt64Max : CInt64Min, 0.0};
    double intPart = std::trunc(fraction);
    double f = fraction - intPart; // exact
    int64_t w = SaturatingAdd(whole, SaturatingFromDouble(intPart));
    // Give the fraction the sign of the total. Adding or taking 1 can round a tiny
    // fraction to a whole 1; then the value is the whole part alone.
    if (w > 0 && f < 0) {
        if (f + 1.0 < 1.0) {
            --w;
            f += 1.0;
        } else {
            f = 0;
        }
    } else if (w < 0 && f > 0) {
        if (f - 1.0 > -1.0) {
            ++w;
            f -= 1.0;
        } else {
            f = 0;
        }
    }
    return Phase{w, f};
}

// The whole part is right-aligned in 25-digits columns, then the fraction's dot and digits follow.
// The output is capped at 26 characters.
std::string Phase::ToStr(const Phase& value, int digits, const TFormatSettings& fs) {
    if (digits < 0) digits = 0;
    if (digits > 23) digits = 23;
    Phase p = Normalize(value.Whole, value.Fraction);

    char fbuf[48];
    auto fres = std::to_chars(fbuf, fbuf + sizeof(fbuf), p.Fraction, std::chars_format::fixed, digits);
    std::string_view f(fbuf, size_t(fres.ptr - fbuf));
    bool fractionNegative = p.Fraction < 0;
    std::string_view fdigits = !f.empty() && f[0] == '-' ? f.substr(1) : f;
    size_t dot = fdigits.find('.');
    std::string_view intText = fdigits.substr(0, dot);
    std::string_view fracText = dot == std::string_view::npos ? std::string_view() : fdigits.substr(dot);

    // A fraction that rounds to a whole unit belongs to the whole part.
    int64_t whole = p.Whole;
    // intText is "1" only when rounding carried the fraction up. For example, 5 + 0.9996 at 3
    // digits prints "1.000", so whole becomes 6 and ".000" follows.
    if (intText != "0") {
        whole = SaturatingAdd(whole, fractionNegative ? -1 : 1);
        fractionNegative = false; // the whole part now carries the sign
    }

    char wbuf[24];
    auto wres = std::to_chars(wbuf, wbuf + sizeof(wbuf), whole);
    std::string_view w(wbuf, size_t(wres.ptr - wbuf));
    size_t width = size_t(25 - digits);

    std::string out;
    out.reserve(32);
    if (w.size() < width) out.append(width - w.size(), ' ');
    out.append(w);
    for (char c : fracText) out.push_back(c == '.' ? fs.DecimalSeparator : c);
    // With a zero whole part, to_chars yields no minus sign, so it goes in the pad column just
    // before the "0": "-0.500".
    if (whole == 0 && fractionNegative) out[width - 2] = '-';
    // A whole part wider than its column pushes the text past 26, and the tail of the fraction is
    // cut off.
    if (out.size() > 26) out.resize(26);
    return out;
}

// ---- Peer and FPGA types

std::string FPGATypeToStr(TVQ_FPGAType t) {
    switch (t) {
        case ft_unknown: return "unknown";
        case ft_Altera: return "Altera";
        case ft_MicroSemi: return "MicroSemi";
    }
    // A value outside the enum yields an empty string.
    return {};
}

std::string PeerTypeToStr(TVQ_PeerType t) {
    switch (t) {
        case ptUnknown: return "unknown";
        case ptColdfire: return "Coldfire";
        case ptESP: return "ESP";
    }
    return {};
}

// ---- Ticks

uint64_t GetTickMs() { return vq::platform::MonotonicMs(); }

uint64_t TickDiffMs(uint64_t start, uint64_t stop) {
    if (stop >= start) return stop - start;
    // A stop below start is taken as a 32-bit wrap: start 0xFFFFFFF0 and stop 0x10 give 16 + 16 =
    // 32 ms.
    return (uint64_t(1) << 32) - start + stop;
}

uint64_t MsSinceTick(uint64_t start) { return TickDiffMs(start, GetTickMs()); }

} // namespace vq
