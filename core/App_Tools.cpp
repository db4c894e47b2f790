/*
 * Converts between the library's binary data and text: hex dumps, decimal and floating-point
 * formatting with digit grouping, number and date-time parsing, IPv4 and port checks, and the byte
 * frames of the device link. Floating-point output goes through TDecimalDigits: DecimalDigits
 * takes the digits from std::to_chars, RoundDigits cuts them to a count, and FixedParts splits
 * them around the decimal point for FloatToStr and FloatToNumberStr. Date-times are day counts
 * with the time of day as a fraction; TryEncodeDateTime builds them and DecodeDateTime takes them
 * apart for the replace, archive-text and now helpers. EncodeUsbFrame builds the escaped frames
 * that the frame builders return, while the report-to-text functions read fixed offsets of
 * received reports.
 */
#include "core/App_Tools.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstring>
#include <unistd.h>

namespace vq {

namespace {

// Uppercase digits, indexed by a nibble value 0..15, so every hex text built with AppendHexByte or
// IntToHex is uppercase.
constexpr char CHexDigits[] = "0123456789ABCDEF";

// Reads byte i as unsigned, or 0 past the end, so short reports decode with zeros instead of
// reading out of range.
inline uint8_t ByteAt(std::string_view s, size_t i) { return i < s.size() ? uint8_t(s[i]) : 0; }

void AppendHexByte(std::string& out, uint8_t b) {
    out.push_back(CHexDigits[b >> 4]);
    out.push_back(CHexDigits[b & 0x0F]);
}

// 24 chars hold any 64-bit integer: up to 20 digits plus a sign.
template <class T> std::string ToDecimal(T value) {
    char buf[24];
    auto res = std::to_chars(buf, buf + sizeof(buf), value);
    return std::string(buf, res.ptr);
}

// Inserts `sep` between groups of three digits, counted from the right.
std::string GroupDigits(std::string_view digits, char sep) {
    std::string out;
    out.reserve(digits.size() + digits.size() / 3);
    // The first group takes the leftover digits: "1234567" (7 digits) gives lead 1 and
    // "1,234,567", while "123456" gives lead 0, made 3, and "123,456".
    size_t lead = digits.size() % 3;
    if (lead == 0) lead = 3;
    out.append(digits.substr(0, lead));
    for (size_t i = lead; i < digits.size(); i += 3) {
        out.push_back(sep);
        out.append(digits.substr(i, 3));
    }
    return out;
}

// A finite, non-zero Double as decimal digits d1 d2 d3 ... with value
// 0.d1d2d3... x 10^(Exponent + 1), i.e. d1 is the digit of 10^Exponent.
struct TDecimalDigits {
    bool Negative = false;
    std::string Digits; // no leading zero; empty means the value rounded to 0
    int Exponent = 0;
};

// The digits of the value rounded to `precision` significant digits, or the shortest
// digits that read back as the same Double when precision is 0.
TDecimalDigits DecimalDigits(double value, int precision = 0) {
    TDecimalDigits d;
    // signbit keeps the sign of -0.0 too; the digits are always taken from the magnitude.
    d.Negative = std::signbit(value);
    char buf[48];
    // With a precision, scientific format with precision-1 fraction digits gives exactly precision
    // significant digits, e.g. 15 for FloatToStr; without one, to_chars gives the shortest digits
    // that read back as the same value.
    auto res = precision > 0 ? std::to_chars(buf, buf + sizeof(buf), std::fabs(value), std::chars_format::scientific,
                                             precision - 1)
                             : std::to_chars(buf, buf + sizeof(buf), std::fabs(value), std::chars_format::scientific);
    std::string_view text(buf, size_t(res.ptr - buf));
    size_t ePos = text.find('e');
    // The mantissa such as "1.2500" is copied without its point as "12500"; the trailing zeros are
    // stripped below.
    for (size_t i = 0; i < ePos; ++i)
        if (text[i] != '.') d.Digits.push_back(text[i]);
    int exp = 0;
    std::string_view expText = text.substr(ePos + 1);
    // to_chars writes the exponent as e+05 or e-05, and from_chars accepts no leading plus, so it
    // is dropped first.
    if (!expText.empty() && expText[0] == '+') expText.remove_prefix(1);
    std::from_chars(expText.data(), expText.data() + expText.size(), exp);
    d.Exponent = exp;
    while (!d.Digits.empty() && d.Digits.back() == '0') d.Digits.pop_back();
    return d;
}

// Keeps `keep` significant digits, halves rounded away from zero.
void RoundDigits(TDecimalDigits& d, int keep) {
    // Nothing to cut when the digits are already short enough.
    if (keep >= int(d.Digits.size())) return;
    // A negative count means the value lies below the last kept place, so it rounds to zero;
    // FloatToNumberStr relies on this for tiny values.
    if (keep < 0) {
        d.Digits.clear();
        return;
    }
    // Only the first dropped digit decides: "12345678" kept to 6 sees '7' and becomes "123457".
    bool up = d.Digits[size_t(keep)] >= '5';
    d.Digits.resize(size_t(keep));
    if (up) {
        int i = keep - 1;
        while (i >= 0 && d.Digits[size_t(i)] == '9') d.Digits[size_t(i--)] = '0';
        if (i >= 0) {
            ++d.Digits[size_t(i)];
        } else {
            d.Digits.insert(d.Digits.begin(), '1');
            ++d.Exponent;
        }
    }
    while (!d.Digits.empty() && d.Digits.back() == '0') d.Digits.pop_back();
}

// Integer and fraction digit texts of a decimal number in fixed notation.
void FixedParts(const TDecimalDigits& d, std::string& intPart, std::string& fracPart) {
    intPart.clear();
    fracPart.clear();
    // Empty digits stand for a value rounded to zero.
    if (d.Digits.empty()) {
        intPart = "0";
        return;
    }
    // Example: Digits "12" with Exponent 4 (12000) gives intPart "12" padded to "12000" and no
    // fraction; Digits "125" with Exponent 1 gives "12" and "5".
    if (d.Exponent >= 0) {
        size_t intLen = size_t(d.Exponent) + 1;
        intPart = d.Digits.substr(0, std::min(intLen, d.Digits.size()));
        if (intPart.size() < intLen) intPart.append(intLen - intPart.size(), '0');
        if (d.Digits.size() > intLen) fracPart = d.Digits.substr(intLen);
    } else {
        // Example: Digits "125" with Exponent -2 (0.0125) get -(-2)-1 = 1 zero in front: fraction
        // "0125".
        intPart = "0";
        fracPart.assign(size_t(-d.Exponent - 1), '0');
        fracPart += d.Digits;
    }
}

// Only for NaN and the infinities; the callers test isfinite first.
std::string NonFiniteText(double value) {
    if (std::isnan(value)) return "NAN";
    return value < 0 ? "-INF" : "INF";
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Accepts both letter cases; -1 marks a character that is no hex digit.
int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

using vq::platform::CivilFromDays;
using vq::platform::DaysFromCivil;

// Gregorian rule: every fourth year, except century years not divisible by 400, so 1900 is no leap
// year and 2000 is.
bool IsLeapYear(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// m must be 1..12; TryEncodeDateTime checks the month before calling.
int DaysInMonth(int y, int m) {
    static constexpr int days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && IsLeapYear(y) ? 29 : days[m - 1];
}

// 25569 days lie between 1899-12-30 and 1970-01-01.
constexpr int64_t CUnixEpochDays = 25569;
constexpr double CMsPerDay = 86400000.0;

// Pads with leading zeros up to width and never cuts a longer value: 7 with width 2 gives "07",
// 12345 with width 4 stays "12345".
void AppendPadded(std::string& out, unsigned value, int width) {
    char buf[16];
    auto res = std::to_chars(buf, buf + sizeof(buf), value);
    for (int n = int(res.ptr - buf); n < width; ++n) out.push_back('0');
    out.append(buf, res.ptr);
}

std::string InvalidIntegerText(std::string_view text) {
    std::string msg = "'";
    msg.append(text);
    msg += "' is not a valid integer value";
    return msg;
}

// Digits only, no sign or space, with value 0..255; leading zeros pass, so "007" counts.
bool IsOctet(std::string_view part) {
    uint32_t v = 0;
    return TryDecimalToUInt32(part, v) && v <= 255;
}

} // namespace

// ---- Tables

const std::array<TVQ_IntervalItem, 20> IntervalTable = {{
    {1, 0x20, "1ms"},        {2, 0x21, "2ms"},        {5, 0x22, "5ms"},         {10, 0x23, "10ms"},
    {20, 0x24, "20ms"},      {50, 0x25, "50ms"},      {100, 0x26, "100ms"},     {200, 0x27, "200ms"},
    {500, 0x28, "500ms"},    {1000, 0x29, "   1s"},   {2000, 0x2A, "   2s"},    {5000, 0x2B, "   5s"},
    {10000, 0x2C, "  10s"},  {20000, 0x2D, "  20s"},  {50000, 0x31, "  50s"},   {100000, 0x32, " 100s"},
    {200000, 0x33, " 200s"}, {500000, 0x34, " 500s"}, {1000000, 0x35, "1000s"}, {2000000, 0x36, "2000s"},
}};

// From "#1...#12" onward every entry shares the code 0x3F and only the second field tells them
// apart.
const std::array<TVQ_ChannelItem, 24> ChannelTable = {{
    {0x30, 0, "    all"},   {0x31, 0, "#1 only"},   {0x32, 0, "#1 , #2"},   {0x33, 0, "#1...#3"},
    {0x34, 0, "#1...#4"},   {0x35, 0, "#1...#5"},   {0x36, 0, "#1...#6"},   {0x37, 0, "#1...#7"},
    {0x38, 0, "#1...#8"},   {0x39, 0, "#1...#9"},   {0x3A, 0, "#1...#10"},  {0x3B, 0, "#1...#11"},
    {0x3F, 12, "#1...#12"}, {0x3F, 13, "#1...#13"}, {0x3F, 14, "#1...#14"}, {0x3F, 15, "#1...#15"},
    {0x3F, 16, "#1...#16"}, {0x3F, 17, "#1...#17"}, {0x3F, 18, "#1...#18"}, {0x3F, 19, "#1...#19"},
    {0x3F, 20, "#1...#20"}, {0x3F, 21, "#1...#21"}, {0x3F, 22, "#1...#22"}, {0x3F, 23, "#1...#23"},
}};

// ---- Paths

std::string GetProgramPath() {
    // readlink does not end the text with a NUL; it returns how many bytes it wrote.
    std::string buf(256, '\0');
    for (;;) {
        ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size());
        if (n < 0) return {};
        // A result that fills the whole buffer may be cut off, so it is read again with twice the
        // room, up to 65536 bytes; any failure gives an empty path.
        if (size_t(n) < buf.size()) {
            buf.resize(size_t(n));
            return buf;
        }
        if (buf.size() >= 65536) return {};
        buf.resize(buf.size() * 2);
    }
}

// The folder of the running program ending in its slash, or empty when the program path is unknown
// or has no slash.
std::string DefaultOutputPath() {
    std::string path = GetProgramPath();
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return {};
    path.resize(slash + 1);
    return path;
}

// ---- Byte strings and hex dumps

std::string StrToRawBytes(std::string_view s) { return std::string(s); }
std::string RawBytesToStr(std::string_view s) { return std::string(s); }

// Copies the bytes unchanged into a string, with no text conversion.
std::string BytesToStr(std::span<const uint8_t> bytes) {
    return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// Two uppercase digits per byte and no separators: "\x01\xAB" gives "01AB".
std::string StrToHex(std::string_view s) {
    std::string out;
    out.reserve(s.size() * 2);
    for (char c : s) AppendHexByte(out, uint8_t(c));
    return out;
}

std::string BytesToHex(std::span<const uint8_t> bytes) {
    std::string out;
    out.reserve(bytes.size() * 2);
    for (uint8_t b : bytes) AppendHexByte(out, b);
    return out;
}

// Bytes go out lowest first, the little-endian memory order of the Double on any host: 1.0 gives
// "000000000000F03F".
std::string DoubleToHex(double value) {
    uint64_t bits = std::bit_cast<uint64_t>(value);
    std::string out;
    out.reserve(16);
    for (int i = 0; i < 8; ++i) AppendHexByte(out, uint8_t(bits >> (8 * i)));
    return out;
}

// Spaces go after the second and the fourth byte: the frame 01 04 70 21 6B BF shows as "0104 7021
// 6BBF".
std::string UsbFrameToHex(std::string_view frame) {
    std::string out;
    out.reserve(frame.size() * 2 + 2);
    for (size_t i = 0; i < frame.size(); ++i) {
        if (i == 2) out.push_back(' ');
        AppendHexByte(out, uint8_t(frame[i]));
        if (i == 3) out.push_back(' ');
    }
    return out;
}

// Empty for empty or odd-length input or any non-hex character, so an empty result also marks a
// failure.
std::string HexToStr(std::string_view hex) {
    if (hex.empty() || hex.size() % 2 != 0) return {};
    std::string out;
    out.reserve(hex.size() / 2);
    for (size_t i = 0; i < hex.size(); i += 2) {
        int hi = HexValue(hex[i]);
        int lo = HexValue(hex[i + 1]);
        if (hi < 0 || lo < 0) return {};
        out.push_back(char(hi * 16 + lo));
    }
    return out;
}

// At least digits wide with leading zeros and never cut: IntToHex(0x1A, 4) gives "001A",
// IntToHex(0x12345, 2) gives "12345". The digits are collected lowest first, then written back in
// reverse.
std::string IntToHex(uint64_t value, int digits) {
    char buf[16];
    int n = 0;
    do {
        buf[n++] = CHexDigits[value & 0x0F];
        value >>= 4;
    } while (value != 0);
    std::string out;
    if (digits > n) out.assign(size_t(digits - n), '0');
    while (n > 0) out.push_back(buf[--n]);
    return out;
}

// ---- Numbers as text

std::string LongWordToStr(uint32_t value) { return ToDecimal(value); }

// Fixed notation with exactly two decimals, using the separators of DefaultFormatSettings.
std::string FloatToNumberStr(double value) {
    if (!std::isfinite(value)) return NonFiniteText(value);
    TDecimalDigits d;
    // Zero keeps the empty digits of a default TDecimalDigits and so prints as 0.00 with no sign,
    // -0.0 included.
    if (value != 0) {
        // Exponent + 3 digits reach from 10^Exponent down to hundredths: 1234.5678 (Exponent 3)
        // keeps 6 and shows as 1,234.57 with ',' and '.' as separators; 0.005 keeps 0 and rounds
        // up to 0.01; 0.0001 gets -1 and shows 0.00.
        d = DecimalDigits(value);
        // Nine significant digits, but never more than two decimals.
        RoundDigits(d, std::min(9, d.Exponent + 3));
    }
    std::string intPart, fracPart;
    FixedParts(d, intPart, fracPart);
    // Pads a short fraction with zeros; it cuts nothing, as rounding left at most two decimals.
    fracPart.resize(2, '0');
    std::string out;
    // A negative value rounded away to nothing, such as -0.001, shows without a minus.
    if (d.Negative && !d.Digits.empty()) out.push_back('-');
    out += GroupDigits(intPart, DefaultFormatSettings().ThousandSeparator);
    out.push_back(DefaultFormatSettings().DecimalSeparator);
    out += fracPart;
    return out;
}

std::string IntToStrSep(int32_t value, char sep) { return Int64ToStrSep(value, sep); }

std::string Int64ToStrSep(int64_t value, char sep) {
    // The magnitude as unsigned, so INT64_MIN has one too.
    uint64_t magnitude = value < 0 ? uint64_t(0) - uint64_t(value) : uint64_t(value);
    std::string out = value < 0 ? "-" : "";
    out += QWordToStrSep(magnitude, sep);
    return out;
}

std::string QWordToStrSep(uint64_t value, char sep) { return GroupDigits(ToDecimal(value), sep); }

// Up to 15 significant digits without trailing zeros, in scientific form with 'E' when the
// exponent is 15 or more, or -5 or less: 1.5e20 gives "1.5E20", 0.00001 gives "1E-5", 0.0001 stays
// "0.0001".
std::string FloatToStr(double value, char decimalSeparator) {
    if (!std::isfinite(value)) return NonFiniteText(value);
    if (value == 0) return "0";
    TDecimalDigits d = DecimalDigits(value, 15);
    std::string out;
    if (d.Negative) out.push_back('-');
    if (d.Exponent >= 15 || d.Exponent <= -5) {
        // Digits is never empty here: the value is finite and non-zero, so at least one non-zero
        // digit remains.
        out.push_back(d.Digits[0]);
        if (d.Digits.size() > 1) {
            out.push_back(decimalSeparator);
            out.append(d.Digits, 1);
        }
        out.push_back('E');
        if (d.Exponent < 0) out.push_back('-');
        out += ToDecimal(d.Exponent < 0 ? -d.Exponent : d.Exponent);
        return out;
    }
    std::string intPart, fracPart;
    FixedParts(d, intPart, fracPart);
    out += intPart;
    if (!fracPart.empty()) {
        out.push_back(decimalSeparator);
        out += fracPart;
    }
    return out;
}

// Accepts optional space (bytes up to 0x20), a sign, digits with one '.', ',' or extra separator,
// and an optional exponent. The whole trimmed text must be used, and error, when given, receives
// the message on failure.
bool TryTextToDouble(std::string_view text, double& value, std::string* error, char extraDecimalSeparator) {
    auto fail = [&]() {
        if (error) {
            *error = "'";
            error->append(text);
            *error += "' is not a valid floating point value";
        }
        return false;
    };
    // A separator that could be read as part of the number is no separator.
    if (IsDigit(extraDecimalSeparator) || std::strchr("+-eE", extraDecimalSeparator)) extraDecimalSeparator = '\0';
    std::string_view t = Trim(text);
    size_t i = 0;
    bool negative = false;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) negative = t[i++] == '-';

    // Mantissa: digits with at most one decimal separator, normalised for from_chars.
    std::string norm;
    norm.reserve(t.size() + 8);
    // from_chars takes no '+', so only a minus goes into the normalised text.
    if (negative) norm.push_back('-');
    bool seenSep = false;
    int digitCount = 0;
    int intDigits = 0; // significant digits before the separator
    int leadingFracZeros = 0; // zeros after the separator before the first non-zero digit
    bool seenNonZero = false;
    for (; i < t.size(); ++i) {
        char c = t[i];
        // intDigits and leadingFracZeros locate the first non-zero digit for the range check
        // below: "0.004" gives leadingFracZeros 2, "120.5" gives intDigits 3.
        if (IsDigit(c)) {
            ++digitCount;
            if (c != '0') seenNonZero = true;
            if (!seenSep && seenNonZero) ++intDigits;
            if (seenSep && !seenNonZero) ++leadingFracZeros;
            norm.push_back(c);
        } else if (!seenSep &&
                   (c == '.' || c == ',' || (extraDecimalSeparator != '\0' && c == extraDecimalSeparator))) {
            seenSep = true;
            norm.push_back('.');
        } else {
            // A second separator or any other character ends the mantissa; from there it must
            // start an exponent or the text fails.
            break;
        }
    }
    // A lone sign or separator, such as "-" or ".", is no number.
    if (digitCount == 0) return fail();

    // Exponent, saturated: anything beyond this range over- or underflows anyway.
    long exponent = 0;
    if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
        ++i;
        bool expNegative = false;
        if (i < t.size() && (t[i] == '+' || t[i] == '-')) expNegative = t[i++] == '-';
        size_t start = i;
        for (; i < t.size() && IsDigit(t[i]); ++i)
            if (exponent < 100000) exponent = exponent * 10 + (t[i] - '0');
        if (i == start) return fail();
        if (expNegative) exponent = -exponent;
        norm.push_back('e');
        norm += ToDecimal(exponent);
    }
    // Trailing characters fail: "1.5x" and "1.2.3" are refused.
    if (i != t.size()) return fail();

    double result = 0;
    auto res = std::from_chars(norm.data(), norm.data() + norm.size(), result);
    if (res.ec == std::errc::result_out_of_range) {
        // Underflow reads as zero; overflow is not a number we accept.
        long magnitude = seenNonZero ? (intDigits > 0 ? intDigits - 1 : -(leadingFracZeros + 1)) + exponent : 0;
        if (magnitude >= 0) return fail();
        result = negative ? -0.0 : 0.0;
    } else if (res.ec != std::errc() || res.ptr != norm.data() + norm.size()) {
        return fail();
    }
    if (!std::isfinite(result)) return fail();
    value = result;
    return true;
}

// Digits only, no sign or space, empty refused; the running value is kept in 64 bits and checked
// after each digit, so "4294967296" fails before any wrap, while leading zeros pass.
bool TryDecimalToUInt32(std::string_view text, uint32_t& value) {
    if (text.empty()) return false;
    uint64_t v = 0;
    for (char c : text) {
        if (!IsDigit(c)) return false;
        v = v * 10 + uint64_t(c - '0');
        if (v > UINT32_MAX) return false;
    }
    value = uint32_t(v);
    return true;
}

// ---- Texts

std::string_view Trim(std::string_view s) {
    // Every byte up to 0x20, control characters included, counts as space.
    size_t b = 0, e = s.size();
    while (b < e && uint8_t(s[b]) <= 0x20) ++b;
    while (e > b && uint8_t(s[e - 1]) <= 0x20) --e;
    return s.substr(b, e - b);
}

std::string ReplaceCRLF(std::string_view s, char with) {
    std::string out(s);
    for (char& c : out)
        if (c == '\r' || c == '\n') c = with;
    return out;
}

// Keeps the first maxLength bytes, replaces each byte outside 0x20..0x7E with '?', and marks a cut
// with "...".
std::string PrintableExcerpt(std::string_view s, size_t maxLength) {
    std::string out(s.substr(0, maxLength));
    for (char& c : out)
        if (uint8_t(c) < 0x20 || uint8_t(c) > 0x7E) c = '?';
    if (s.size() > maxLength) out += "...";
    return out;
}

const char* BoolToStr(bool value) { return value ? "True" : "False"; }

// Only the ASCII letters a..z change; every other byte stays as it is.
std::string UpperCase(std::string_view s) {
    std::string u(s);
    for (char& c : u)
        if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    return u;
}

// Appends to list without clearing it. Empty parts between adjacent separators are kept, but a
// trailing separator adds none: "a,,b," with "," gives "a", "", "b". Empty text adds nothing; an
// empty separator adds the whole text as one part.
bool SplitToList(std::string_view text, std::string_view sep, std::vector<std::string>& list) {
    if (sep.empty()) {
        if (!text.empty()) list.emplace_back(text);
        return true;
    }
    while (!text.empty()) {
        size_t p = text.find(sep);
        if (p == std::string_view::npos) {
            list.emplace_back(text);
            break;
        }
        list.emplace_back(text.substr(0, p));
        text.remove_prefix(p + sep.size());
    }
    return true;
}

std::vector<std::string> SplitToList(std::string_view text, std::string_view sep) {
    std::vector<std::string> list;
    SplitToList(text, sep, list);
    return list;
}

// The old separator is '.' when one occurs past the first character, else ',' by the same rule;
// every occurrence of it is replaced. "1.5" with ',' gives "1,5", while ".5" stays as it is.
std::string ReplaceDecimalSeparator(std::string_view s, char newSep) {
    std::string out(s);
    char oldSep;
    size_t dot = s.find('.');
    size_t comma = s.find(',');
    if (dot != std::string_view::npos && dot > 0) oldSep = '.';
    else if (comma != std::string_view::npos && comma > 0) oldSep = ',';
    else return out;
    if (oldSep == newSep) return out;
    for (char& c : out)
        if (c == oldSep) c = newSep;
    return out;
}

// ---- Date and time

bool TryEncodeDateTime(int year, int month, int day, int hour, int minute, int second, int ms, double& dateTime) {
    // Short-circuit order matters: the month is checked before DaysInMonth indexes its table with
    // it.
    if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month)) return false;
    if (hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59 || ms < 0 || ms > 999)
        return false;
    // Adding CUnixEpochDays moves the day count to the 1899-12-30 base of the date-time values.
    int64_t days = DaysFromCivil(year, unsigned(month), unsigned(day)) + CUnixEpochDays;
    // Example: 12:00:00.000 is 43,200,000 ms, which is 0.5 day, so 1899-12-29 12:00 (day -1)
    // encodes as -1.5.
    double time = double(((hour * 60 + minute) * 60 + second) * 1000 + ms) / CMsPerDay;
    // Before 1899-12-30 the time of day counts away from zero, as the day part does.
    dateTime = days < 0 ? double(days) - time : double(days) + time;
    return true;
}

double EncodeDateTime(const vq::platform::TLocalTime& t) {
    double dt = 0;
    if (!TryEncodeDateTime(t.Year, t.Month, t.Day, t.Hour, t.Minute, t.Second, t.Millisecond, dt)) return 0;
    return dt;
}

vq::platform::TLocalTime DecodeDateTime(double dateTime) {
    vq::platform::TLocalTime t;
    // Beyond the years 1 to 9999 there is nothing sensible to show.
    if (!std::isfinite(dateTime) || std::fabs(dateTime) > 3.0e6) return t;
    // The day part is cut toward zero and the time taken from the absolute fraction, matching the
    // encoding: -1.5 gives day -1 and 12:00.
    double dayPart = std::trunc(dateTime);
    int64_t days = int64_t(dayPart);
    int64_t ms = std::llround(std::fabs(dateTime - dayPart) * CMsPerDay);
    // Rounding to whole milliseconds can reach a full day, e.g. from a fraction of 0.9999999999;
    // it then carries into the next day away from zero.
    if (ms >= int64_t(CMsPerDay)) {
        ms -= int64_t(CMsPerDay);
        days += dateTime < 0 ? -1 : 1;
    }
    CivilFromDays(days - CUnixEpochDays, t.Year, t.Month, t.Day);
    t.Millisecond = int(ms % 1000);
    t.Second = int(ms / 1000 % 60);
    t.Minute = int(ms / 60000 % 60);
    t.Hour = int(ms / 3600000);
    return t;
}

double NowLocalTime() { return vq::platform::LocalNowDateTime(); }

double NowWholeSeconds() {
    vq::platform::TLocalTime t = vq::platform::LocalNow();
    t.Millisecond = 0;
    return EncodeDateTime(t);
}

// Sets the minute and zeroes seconds and milliseconds; a minute outside 0..59 returns dateTime
// unchanged.
double ReplaceMinute(double dateTime, int minute) {
    vq::platform::TLocalTime t = DecodeDateTime(dateTime);
    double out = dateTime;
    return TryEncodeDateTime(t.Year, t.Month, t.Day, t.Hour, minute, 0, 0, out) ? out : dateTime;
}

// Sets the second and zeroes the milliseconds; a second outside 0..59 returns dateTime unchanged.
double ReplaceSecond(double dateTime, int second) {
    vq::platform::TLocalTime t = DecodeDateTime(dateTime);
    double out = dateTime;
    return TryEncodeDateTime(t.Year, t.Month, t.Day, t.Hour, t.Minute, second, 0, out) ? out : dateTime;
}

// Fixed 15 characters YYYYMMDD_HHMMSS, the layout TryArchiveTimeStrToDateTime reads back;
// milliseconds are dropped.
std::string DateTimeToArchiveTimeStr(double dateTime) {
    vq::platform::TLocalTime t = DecodeDateTime(dateTime);
    std::string out;
    out.reserve(15);
    AppendPadded(out, unsigned(t.Year), 4);
    AppendPadded(out, unsigned(t.Month), 2);
    AppendPadded(out, unsigned(t.Day), 2);
    out.push_back('_');
    AppendPadded(out, unsigned(t.Hour), 2);
    AppendPadded(out, unsigned(t.Minute), 2);
    AppendPadded(out, unsigned(t.Second), 2);
    return out;
}

bool TryArchiveTimeStrToDateTime(std::string_view text, double& dateTime, std::string* error) {
    auto fail = [&]() {
        if (error) {
            *error = "Invalid archiv data time string: ";
            error->append(text);
        }
        return false;
    };
    // The first '_' must be at index 8 and the length exactly 15; the fields are then read by
    // position.
    if (text.find('_') != 8 || text.size() != 15) return fail();
    uint32_t year, month, day, hour, minute, second;
    if (!TryDecimalToUInt32(text.substr(0, 4), year) || !TryDecimalToUInt32(text.substr(4, 2), month) ||
        !TryDecimalToUInt32(text.substr(6, 2), day) || !TryDecimalToUInt32(text.substr(9, 2), hour) ||
        !TryDecimalToUInt32(text.substr(11, 2), minute) || !TryDecimalToUInt32(text.substr(13, 2), second))
        return fail();
    double dt = 0;
    // TryDecimalToUInt32 already refused signs and spaces; TryEncodeDateTime refuses values out of
    // range, such as month 13 or February 30.
    if (!TryEncodeDateTime(int(year), int(month), int(day), int(hour), int(minute), int(second), 0, dt)) return fail();
    dateTime = dt;
    return true;
}

// Throws EConvertError with the message of TryArchiveTimeStrToDateTime instead of returning a
// flag.
double ArchiveTimeStrToDateTime(std::string_view text) {
    double dt = 0;
    std::string error;
    if (!TryArchiveTimeStrToDateTime(text, dt, &error)) throw EConvertError(error);
    return dt;
}

// ---- Byte order and addresses

uint32_t SwapLongWord(uint32_t v) {
    return (v >> 24) | ((v >> 8) & 0x0000FF00u) | ((v << 8) & 0x00FF0000u) | (v << 24);
}

uint16_t SwapWord(uint16_t v) { return uint16_t((v >> 8) | (v << 8)); }

// Highest byte first: 0x1234 gives the bytes 12 34.
std::string WordToBytesBE(uint16_t v) { return std::string{char(v >> 8), char(v & 0xFF)}; }

std::string LongWordToBytesBE(uint32_t v) {
    return std::string{char(v >> 24), char((v >> 16) & 0xFF), char((v >> 8) & 0xFF), char(v & 0xFF)};
}

// Lowest byte first: AppendLE(out, 0x1234, 2) appends 34 then 12.
void AppendLE(std::string& out, uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(char(uint8_t(value >> (8 * i))));
}

bool TryIPStrToBytes(std::string_view text, std::string& bytes, std::string* error) {
    bytes.clear();
    std::vector<std::string> parts;
    SplitToList(text, ".", parts);
    size_t dots = size_t(std::count(text.begin(), text.end(), '.'));
    if (dots != 3) return true;
    // A trailing dot leaves no last part; it reads as an empty part that is no number.
    parts.resize(4);
    std::string out;
    // Each of the four parts must be plain decimal digits; the first part that is not names the
    // error.
    for (const std::string& part : parts) {
        uint32_t v = 0;
        if (!TryDecimalToUInt32(part, v)) {
            if (error) *error = InvalidIntegerText(part);
            return false;
        }
        out.push_back(char(v & 0xFF));
    }
    bytes = std::move(out);
    return true;
}

std::string IPStrToBytes(std::string_view text) {
    std::string bytes, error;
    if (!TryIPStrToBytes(text, bytes, &error)) throw EConvertError(error);
    return bytes;
}

std::string BytesToIPStr(std::string_view bytes) {
    if (bytes.size() != 4) return {};
    std::string out;
    for (size_t i = 0; i < 4; ++i) {
        if (i) out.push_back('.');
        out += ToDecimal(unsigned(uint8_t(bytes[i])));
    }
    return out;
}

// Digits only, no sign or space, with value 0..65535.
bool IsValidPortStr(std::string_view text) {
    uint32_t v = 0;
    return TryDecimalToUInt32(text, v) && v <= 65535;
}

bool IsValidIPv4Str(std::string_view text) {
    std::string_view t = Trim(text);
    bool result = true;
    int dots = 0;
    size_t numStart = std::string_view::npos;
    for (size_t i = 0; i < t.size(); ++i) {
        char c = t[i];
        if (IsDigit(c)) {
            if (numStart == std::string_view::npos) numStart = i;
        } else if (c == '.') {
            ++dots;
            if (numStart == std::string_view::npos) {
                result = false;
            } else {
                if (!IsOctet(t.substr(numStart, i - numStart))) return false;
                numStart = std::string_view::npos;
            }
        } else {
            return false;
        }
    }
    return result && dots == 3 && numStart != std::string_view::npos && IsOctet(t.substr(numStart));
}

// ---- Report texts and frames

std::string DataReportToText(std::string_view report) {
    // Report layout as read here: bytes 4-5 a big-endian ID, byte 6 a value count, then 8-byte
    // values from offset 7; missing header bytes read as 0.
    std::string line = IntToHex(uint32_t(ByteAt(report, 4)) << 8 | ByteAt(report, 5), 4);
    size_t count = ByteAt(report, 6);
    // The count is capped by the whole 8-byte groups present: 23 bytes hold (23-7)/8 = 2 values
    // even if byte 6 says 5.
    size_t present = report.size() > 7 ? (report.size() - 7) / 8 : 0;
    count = std::min(count, present);
    line.reserve(line.size() + count * 24);
    for (size_t k = 0; k < count; ++k) {
        uint64_t bits = 0;
        // Byte 7 of each group goes in first and so ends up highest, i.e. the groups are read as
        // little-endian Doubles.
        for (int b = 7; b >= 0; --b) bits = (bits << 8) | uint8_t(report[7 + k * 8 + size_t(b)]);
        line += "; ";
        line += FloatToStr(std::bit_cast<double>(bits));
    }
    return line;
}

// The line starts with the ID of bytes 4-5 as four hex digits, followed by the bytes from offset 7
// shown in the way the ID selects.
std::string MessageReportToText(std::string_view report) {
    uint32_t id = uint32_t(ByteAt(report, 4)) << 8 | ByteAt(report, 5);
    std::string line = IntToHex(id, 4);
    std::string_view rest = report.size() > 7 ? report.substr(7) : std::string_view();
    // Big-endian number of the first n bytes, or of as many as there are.
    auto leading = [&](size_t n) {
        uint32_t v = 0;
        // With fewer bytes than n the value has fewer bytes too: three bytes for leading(4) give a
        // 24-bit number.
        for (size_t i = 0; i < std::min(n, rest.size()); ++i) v = (v << 8) | uint8_t(rest[i]);
        return v;
    };
    switch (id) {
        // The bytes follow the ID unchanged, with no separator and no conversion.
        case 0x7001: line.append(rest); break;
        case 0x7015:
            line += "; ";
            line += ToDecimal(leading(4));
            break;
        case 0x7020:
            line += "; ";
            line += IntToHex(leading(2), 4);
            break;
        default:
            line += "; ";
            line += StrToHex(rest);
            break;
    }
    return line;
}

// Frame layout: escape count, then length byte, payload and checksum, each escaped, then an
// unescaped 0xBF.
std::string EncodeUsbFrame(std::string_view payload) {
    // The length counts the payload plus the length and checksum bytes, kept to 8 bits.
    uint8_t length = uint8_t(payload.size() + 2);
    unsigned sum = length;
    for (char c : payload) sum += uint8_t(c);
    // The checksum makes length + payload + checksum a multiple of 256: payload 70 21 gives length
    // 04, sum 0x95 and checksum 0x6B; a sum already divisible by 256 gives 0.
    uint8_t checksum = uint8_t(256 - sum % 256);

    std::string frame;
    frame.reserve(2 * payload.size() + 6);
    frame.push_back('\0'); // escape count, filled in below
    uint8_t escapes = 0;
    auto put = [&](uint8_t b) {
        // Bytes 0xBC..0xBF become 0xBC followed by the byte plus 4 (0xBE becomes BC C2), so no raw
        // 0xBF occurs before the final one.
        if (b >= 0xBC && b <= 0xBF) {
            frame.push_back(char(0xBC));
            frame.push_back(char(b + 4));
            ++escapes;
        } else {
            frame.push_back(char(b));
        }
    };
    put(length);
    for (char c : payload) put(uint8_t(c));
    put(checksum);
    frame.push_back(char(0xBF));
    // The count is written only now, when all escapes are known.
    frame[0] = char(escapes);
    return frame;
}

// Payload 70 21 followed by the low 24 bits of value, highest first; the top byte of value is
// dropped.
std::string BuildReport7021Frame(uint32_t value) {
    const char payload[5] = {0x70, 0x21, char((value >> 16) & 0xFF), char((value >> 8) & 0xFF), char(value & 0xFF)};
    return EncodeUsbFrame(std::string_view(payload, sizeof(payload)));
}

std::string BuildUsbReadErrorFrame() {
    std::string payload = "\x7F\x21";
    payload += "Read error on USB. USB frames lost";
    return EncodeUsbFrame(payload);
}

std::string CommandLogHex(std::string_view cmd) {
    // After the prefix 85 12, up to eight bytes show as "**" each and the rest as hex: 85 12 with
    // ten more bytes gives "8512", sixteen asterisks, then four hex digits.
    if (cmd.size() >= 2 && uint8_t(cmd[0]) == 0x85 && uint8_t(cmd[1]) == 0x12) {
        std::string s = StrToHex(cmd.substr(0, 2));
        const size_t masked = std::min<size_t>(cmd.size() - 2, 8);
        s.append(masked * 2, '*');
        s += StrToHex(cmd.substr(2 + masked));
        return s;
    }
    return StrToHex(cmd);
}

std::string IntStr(int64_t value) {
    std::array<char, 24> buf{};
    auto r = std::to_chars(buf.data(), buf.data() + buf.size(), value);
    return std::string(buf.data(), r.ptr);
}

// Reads the first four characters as a hex ID in either letter case, the reverse of the
// IntToHex(id, 4) that starts each report line; false when shorter or not hex, leaving id
// unchanged.
bool ReportLineID(std::string_view line, uint16_t& id) {
    if (line.size() < 4) return false;
    uint16_t value = 0;
    for (size_t i = 0; i < 4; ++i) {
        const int v = HexValue(line[i]);
        if (v < 0) return false;
        value = uint16_t(value << 4 | v);
    }
    id = value;
    return true;
}

} // namespace vq
