// Conversion and text tools shared by all layers: program path, byte strings and hex
// dumps, number texts, splitting, archive time stamps, byte order, IPv4 texts, the text
// form of simulator reports and the USB report frame encoder.
//
// Every "text" is a byte string (std::string / std::string_view) that may hold any byte,
// NUL included; nothing here converts code pages or consults the C locale. No function
// keeps state; all are safe to call from any thread. Only the functions documented as
// throwing (ArchiveTimeStrToDateTime, IPStrToBytes) ever throw; each has a non-throwing
// Try form.
#pragma once
#include <array>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Clock.h"

namespace vq {

// Number format of the text forms: decimal and thousands separator.
// The process default is '.' and ','; never the C locale.
struct TFormatSettings {
    char DecimalSeparator = '.';
    char ThousandSeparator = ',';
};

inline const TFormatSettings& DefaultFormatSettings() {
    static const TFormatSettings fs{};
    return fs;
}

// Raised by the throwing conversions; the message is the text callers log and show.
class EConvertError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// ---- Command code tables (the devices' numbering of intervals and channel selections)

struct TVQ_IntervalItem {
    uint32_t IntervalMs;
    uint8_t Code;
    std::string_view Name;
};

struct TVQ_ChannelItem {
    uint8_t Code;
    uint8_t Param; // second command byte, 0 for one-byte commands
    std::string_view Name;
};

extern const std::array<TVQ_IntervalItem, 20> IntervalTable;
extern const std::array<TVQ_ChannelItem, 24> ChannelTable;

// ---- Paths

// Full path of the running program (the host executable); empty when unknown.
std::string GetProgramPath();
// Directory of the running program with a trailing '/'; empty when unknown.
std::string DefaultOutputPath();

// ---- Byte strings and hex dumps

std::string StrToRawBytes(std::string_view s);
std::string RawBytesToStr(std::string_view s);
std::string BytesToStr(std::span<const uint8_t> bytes);
// Two upper-case hex digits per byte, no separators.
std::string StrToHex(std::string_view s);
std::string BytesToHex(std::span<const uint8_t> bytes);
// The eight bytes of the Double, least significant first, as hex.
std::string DoubleToHex(double value);
// "AABB CCDD " + rest in hex (2n + 2 characters for n >= 4 bytes). Shorter frames show
// what is there: "AA", "AABB", "AABB CC".
std::string UsbFrameToHex(std::string_view frame);
// Hex dump of a device command for log lines. The eight login bytes of a login command
// (0x85 0x12 ...) are shown as "**" each, so no log keeps them.
std::string CommandLogHex(std::string_view cmd);
// Two hex digits per byte (either case); odd length or any other character: empty.
std::string HexToStr(std::string_view hex);
// value as at least `digits` upper-case hex digits (more when the value needs them).
std::string IntToHex(uint64_t value, int digits);

// ---- Numbers as text

std::string LongWordToStr(uint32_t value);
// A signed integer in decimal (locale-independent).
std::string IntStr(int64_t value);
// Two decimals, 9 significant digits, thousands separators of the default format
// (1234567.891 -> "1,234,567.89"). Halves round away from zero.
std::string FloatToNumberStr(double value);
// Decimal with `sep` between groups of three digits; a minus sign stays in front of
// the digits ("-123", "-1.234").
std::string IntToStrSep(int32_t value, char sep);
std::string Int64ToStrSep(int64_t value, char sep);
std::string QWordToStrSep(uint64_t value, char sep);

// The default float text form: at most 15 significant digits, trailing zeros dropped,
// exponent form ("1E-5", "1.23456789012346E17") when the decimal exponent is below -4
// or at least 15; "0" for +-0; "NAN", "INF", "-INF".
std::string FloatToStr(double value, char decimalSeparator = '.');
inline std::string FloatToStr(double value, const TFormatSettings& fs) {
    return FloatToStr(value, fs.DecimalSeparator);
}

// Parses a host number text: blanks (<= 0x20) trimmed, optional sign, digits with at
// most one '.' or ',' (or extraDecimalSeparator) as decimal separator, optional
// exponent. Non-finite results are rejected. On failure `error` (when given) gets
// "'<text>' is not a valid floating point value".
bool TryTextToDouble(std::string_view text, double& value, std::string* error = nullptr,
                     char extraDecimalSeparator = '\0');
// Plain decimal digits only (no sign, blanks or hex); false on overflow.
bool TryDecimalToUInt32(std::string_view text, uint32_t& value);

// ---- Texts

// Removes characters up to 0x20 at both ends.
std::string_view Trim(std::string_view s);
// Every CR and LF replaced by `with`.
std::string ReplaceCRLF(std::string_view s, char with = ' ');
// A peer's text as it may be shown to the host: at most maxLength characters, every byte
// outside 0x20..0x7E shown as '?', and "..." after a text that was cut.
constexpr size_t CMaxExcerptLength = 64;
std::string PrintableExcerpt(std::string_view s, size_t maxLength = CMaxExcerptLength);
// "True" or "False".
const char* BoolToStr(bool value);
// ASCII letters a to z made upper case; every other byte kept.
std::string UpperCase(std::string_view s);
// Appends the parts of `text` between the separators to `list`: "a;;b" gives a, "", b;
// "a;" gives a only; an empty separator gives the whole text. Returns true.
bool SplitToList(std::string_view text, std::string_view sep, std::vector<std::string>& list);
std::vector<std::string> SplitToList(std::string_view text, std::string_view sep);
// Replaces the number text's decimal separator ('.' when it occurs after the first
// character, else ',' when it does) by `newSep` everywhere; ".5" stays as it is.
std::string ReplaceDecimalSeparator(std::string_view s, char newSep);

// ---- Date and time (day-fraction date-times: days since 1899-12-30)

// False for a date or time that does not exist.
bool TryEncodeDateTime(int year, int month, int day, int hour, int minute, int second, int ms, double& dateTime);
// Parts of a date-time, milliseconds rounded.
vq::platform::TLocalTime DecodeDateTime(double dateTime);
double EncodeDateTime(const vq::platform::TLocalTime& t); // 0 for an invalid time

double NowLocalTime();
double NowWholeSeconds();
double ReplaceMinute(double dateTime, int minute);
double ReplaceSecond(double dateTime, int second);
// "YYYYMMDD_hhnnss".
std::string DateTimeToArchiveTimeStr(double dateTime);
// Parses "YYYYMMDD_hhnnss"; an invalid text sets `error` (when given) to
// "Invalid archiv data time string: " + text.
bool TryArchiveTimeStrToDateTime(std::string_view text, double& dateTime, std::string* error = nullptr);
// Throws EConvertError with that message.
double ArchiveTimeStrToDateTime(std::string_view text);

// ---- Byte order and addresses

uint32_t SwapLongWord(uint32_t v);
uint16_t SwapWord(uint16_t v);
std::string WordToBytesBE(uint16_t v);
std::string LongWordToBytesBE(uint32_t v);
// Appends the low `bytes` bytes of value, least significant first.
void AppendLE(std::string& out, uint64_t value, int bytes);
// "a.b.c.d" to 4 bytes (low 8 bits of each part). Empty unless the text has three dots.
// A part that is not a plain decimal number: false with `error` set to
// "'<part>' is not a valid integer value" (bytes empty).
bool TryIPStrToBytes(std::string_view text, std::string& bytes, std::string* error = nullptr);
// Same; a part that is not a number throws EConvertError.
std::string IPStrToBytes(std::string_view text);
// Exactly 4 bytes to "a.b.c.d"; anything else: empty.
std::string BytesToIPStr(std::string_view bytes);
bool IsValidPortStr(std::string_view text);
bool IsValidIPv4Str(std::string_view text);

// ---- Report texts and frames

// The report ID of a report line: its first 4 characters as hexadecimal digits; false when
// they are not.
bool ReportLineID(std::string_view line, uint16_t& id);
// Simulator data report (id at bytes 4-5, value count at 6, Doubles from 7) to a line.
std::string DataReportToText(std::string_view report);
// Simulator message report (id at bytes 4-5, payload from 7) to a line.
std::string MessageReportToText(std::string_view report);
// Payload wrapped into a USB report frame: escape count, escaped length + payload +
// checksum, end byte 0xBF.
std::string EncodeUsbFrame(std::string_view payload);
// Frame of 0x70 0x21 + the low 24 bits of value, most significant first.
std::string BuildReport7021Frame(uint32_t value);
// Frame of 0x7F 0x21 + "Read error on USB. USB frames lost".
std::string BuildUsbReadErrorFrame();

} // namespace vq
