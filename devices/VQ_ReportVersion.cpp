// Version texts of the report reader: the counter answers the version command with
// the report 0x7001, whose text names the model, the hardware features, the firmware,
// its date, the FPGA version, the serial number and the IP address. One parser per
// text form:
//
//   Coldfire:  "VERSION ZUB: 123US CF 2021-03-04 ... / 210304.01 / 0012ABCD / 10.0.0.5 / ..."
//              model prefix, firmware digits, feature letters before "CF ", date, then
//              '/'-separated FPGA version, serial number (hex), IP address
//   ESP:       "<hardfeature> / <serial hex> <user> / FW: 2023-05-01 / HW: <fpga> / IP: <hex>"
//   text file: "7001VERSION ZUB: 123US CF 2021-03-04 ..." (a recorded report line)
//
// The parsers fill the reader's identity fields and hand the feature word to the
// device; what else goes to the device is up to the framing that called them. A field
// that does not convert is logged and keeps its reset value; the report itself is
// never refused for it.
//
// Reading thread only.
#include <algorithm>
#include <array>
#include <charconv>
#include <limits>
#include <vector>

#include "core/App_Tools.h"
#include "core/LogUnit.h"
#include "devices/VQ_Report.h"

namespace vq {

namespace {

constexpr std::string_view CVersionPrefixText = "7001VERSION";

bool IsVersionReport(std::string_view s) { return s.size() >= 2 && uint8_t(s[0]) == 0x70 && uint8_t(s[1]) == 0x01; }

// Trailing characters below 0x20 (CR, LF, NUL padding) removed.
std::string_view DropTrailingControls(std::string_view s) {
    while (!s.empty() && uint8_t(s.back()) < 0x20) s.remove_suffix(1);
    return s;
}

// Everything up to and including the first `what`; s unchanged (and false) without one.
bool DropThrough(std::string_view& s, std::string_view what) {
    const size_t p = s.find(what);
    if (p == std::string_view::npos) return false;
    s.remove_prefix(p + what.size());
    return true;
}

// The leading decimal digits of s (possibly none).
std::string_view LeadingDigits(std::string_view s) {
    size_t n = 0;
    while (n < s.size() && s[n] >= '0' && s[n] <= '9') ++n;
    return s.substr(0, n);
}

// Whole text as a non-negative decimal Int32.
bool TryDecimal(std::string_view s, int32_t& value) {
    if (s.empty() || s[0] < '0' || s[0] > '9') return false;
    int32_t v = 0;
    const auto r = std::from_chars(s.data(), s.data() + s.size(), v);
    if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return false;
    value = v;
    return true;
}

// Whole text as a 32-bit hexadecimal number (up to 8 significant digits).
bool TryHex32(std::string_view s, uint32_t& value) {
    if (s.empty()) return false;
    uint32_t v = 0;
    const auto r = std::from_chars(s.data(), s.data() + s.size(), v, 16);
    if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return false;
    value = v;
    return true;
}

int32_t ClampInt32(int64_t v) {
    return int32_t(std::clamp<int64_t>(v, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
}

// Feature word of a Coldfire model prefix (the text up to and including its colon).
uint16_t ModelFeature(std::string_view prefix) {
    if (prefix == "ZUB:" || prefix == "RawZUB:") return 0x0001;
    if (prefix == "MUNT:") return 0x0008;
    if (prefix == "QOR:") return 0x0002;
    if (prefix == "WOQ:") return 0x2001;
    return 0x8000;
}

} // namespace

bool TVQ_ReportDevice::IsQORonly() const {
    return (FIdentity.Feature & 0x0002) != 0 && (FIdentity.Feature & 0x0001) == 0;
}

bool TVQ_ReportDevice::HasHardFeatureBits0And13(uint32_t w) { return (w & 0x2001) == 0x2001; }

bool TVQ_ReportDevice::HasHardFeatureBit2(uint32_t w) { return (w & 0x0004) != 0; }

void TVQ_ReportDevice::ResetIdentity() {
    FIdentity.Date.clear();
    FIdentity.FPGAVersion.clear();
    FIdentity.FWText.clear();
    FIdentity.Feature = 0x8000;
    FIdentity.HardFeatureText.clear();
    FIdentity.FWVersionText.clear();
    FIdentity.Major = -1;
    FIdentity.Minor = -1;
    FIdentity.FirmwareVersion = -1;
    FIdentity.IP.clear();
    FIdentity.VersionString.clear();
    FIdentity.SerialNumber = -1;
    FIdentity.UserID = 255;
}

bool TVQ_ReportDevice::ExtractUserID(std::string_view s, uint8_t& userID) {
    if (s.find("VERSION") == std::string_view::npos) return false;
    if (!DropThrough(s, "User")) return false;
    const char c = s.empty() ? '\0' : s[0];
    if (c < '0' || c > '9') {
        LogException(LogIndex, LogPrefix + ".ExtractUserID failed", "EConvertError",
                     "'" + std::string(s.substr(0, 1)) + "' is not a valid integer value");
        return false;
    }
    userID = uint8_t(c - '0');
    LogWriteLn(LogIndex, LogPrefix + ".ExtractUserID: " + IntStr(userID));
    return true;
}

bool TVQ_ReportDevice::ParseColdfireModel(std::string_view text) {
    // Model: the prefix up to the colon of the first ": ".
    const size_t colon = text.find(": ");
    const std::string_view prefix = colon == std::string_view::npos ? std::string_view() : text.substr(0, colon + 1);
    FIdentity.Feature = ModelFeature(prefix);
    if (colon != std::string_view::npos) text.remove_prefix(colon + 2);

    // Firmware number: the leading digits.
    int32_t firmware = 0;
    const bool converted = TryDecimal(LeadingDigits(text), firmware);
    if (converted) FIdentity.FirmwareVersion = firmware;

    // Feature letters: in front of "CF ", and only for a known model.
    const size_t cf = text.find("CF ");
    if (FIdentity.Feature != 0x8000 && cf != std::string_view::npos) {
        const std::string_view letters = text.substr(0, cf);
        if (letters.find('U') != std::string_view::npos) FIdentity.Feature |= 0x0002;
        if (letters.find('S') != std::string_view::npos) FIdentity.Feature |= 0x0004;
        if (letters.find('F') != std::string_view::npos) FIdentity.Feature |= 0x4000;
    }
    FDevice->SetHardFeature(FIdentity.Feature);

    // Date: the word behind "CF " (behind the first two characters without one), up to
    // the next blank; no blank, no date.
    if (cf != std::string_view::npos) text.remove_prefix(cf + 3);
    else text.remove_prefix(std::min<size_t>(2, text.size()));
    const size_t blank = text.find(' ');
    FIdentity.Date.assign(blank == std::string_view::npos ? std::string_view() : text.substr(0, blank));
    return converted;
}

bool TVQ_ReportDevice::ExtractFirmware(std::string_view s) {
    if (!IsVersionReport(s)) return false;
    ResetIdentity();
    std::string_view text = s.substr(2);

    const size_t version = text.find("VERSION");
    if (version == std::string_view::npos || text.find(": ") == std::string_view::npos) {
        FIdentity.VersionString.assign(text);
        FIdentity.FirmwareVersion = -1;
        FIdentity.Date.clear();
        FIdentity.Feature = 0x8000;
        LogError(LogIndex, LogPrefix + ".ExtractFirmware: unknown version string=" + std::string(text));
        return false;
    }
    text.remove_prefix(std::min(text.size(), version + 8));
    text = DropTrailingControls(text);
    FIdentity.VersionString.assign(text);
    LogWriteLn(LogIndex, LogPrefix + ".GetReport: VERSION" + FIdentity.VersionString);

    const bool converted = ParseColdfireModel(text);
    LogWriteLn(LogIndex, LogPrefix + ".ExtractFirmware Version: " + IntStr(FIdentity.FirmwareVersion) +
                             " Date: " + FIdentity.Date);

    const std::vector<std::string> fields = SplitToList(FIdentity.VersionString, "/");
    if (fields.size() >= 2) {
        FIdentity.FPGAVersion.assign(Trim(fields[1]));
        LogWriteLn(LogIndex, LogPrefix + ".ExtractFirmware FPGAVersion: " + FIdentity.FPGAVersion);
    }
    if (FIdentity.FirmwareVersion > 39 && fields.size() > 3) {
        for (size_t i = 2; i < fields.size(); ++i) {
            uint32_t serial = 0;
            if (!TryHex32(Trim(fields[i]), serial)) continue;
            FIdentity.SerialNumber = int32_t(serial);
            LogWriteLn(LogIndex, LogPrefix + ".ExtractFirmware SerialNumber: " + IntToHex(serial, 8));
            break;
        }
    }
    if (FIdentity.FirmwareVersion > 49 && fields.size() > 4) {
        FIdentity.IP.assign(Trim(fields[3]));
        LogWriteLn(LogIndex, LogPrefix + ".ESPExtractFirmware: IP=" + FIdentity.IP);
    }
    return converted;
}

bool TVQ_ReportDevice::ExtractFirmwareVersionDateTextReport(std::string_view line) {
    if (line.substr(0, CVersionPrefixText.size()) != CVersionPrefixText) return false;
    const std::string_view text = Trim(line.substr(CVersionPrefixText.size()));
    ResetIdentity();
    FIdentity.VersionString.assign(text);
    if (text.find(": ") == std::string_view::npos) {
        FIdentity.FirmwareVersion = -1;
        FIdentity.Date.clear();
        FIdentity.Feature = 0x8000;
        LogError(LogIndex, LogPrefix + ".ExtractFirmwareVersionDateTextReport: unknown version string=" +
                               FIdentity.VersionString);
        return false;
    }
    LogWriteLn(LogIndex, LogPrefix + ".GetReport: VERSION" + FIdentity.VersionString);
    const bool converted = ParseColdfireModel(text);
    LogWriteLn(LogIndex, LogPrefix + ".ExtractFirmwareVersionDateTextReport" +
                             " Version: " + IntStr(FIdentity.FirmwareVersion) + " Date: " + FIdentity.Date +
                             " HardFeature=" + IntToHex(FIdentity.Feature, 4));
    return converted;
}

bool TVQ_ReportDevice::ESPExtractFirmware(std::string_view s) {
    if (!IsVersionReport(s)) return false;
    const std::string_view text = Trim(DropTrailingControls(s.substr(2)));
    ResetIdentity();
    if (text.empty()) {
        LogError(LogIndex, LogPrefix + ".ESPExtractFirmware: empty VersionString");
        return false;
    }
    FIdentity.VersionString.assign(text);
    LogWriteLn(LogIndex, LogPrefix + ".ESPExtractFirmware: VersionString=" + FIdentity.VersionString);
    const std::vector<std::string> fields = SplitToList(FIdentity.VersionString, " / ");
    bool result = false;

    // Field 0: the hardware-feature text; the word itself the transport read from the
    // device separately.
    if (fields.size() > 0) {
        FIdentity.HardFeatureText = fields[0];
        LogWriteLn(LogIndex, LogPrefix + ".ESPExtractFirmware device hardfeature string=" + FIdentity.HardFeatureText);
        FIdentity.Feature = FDevice->HardFeature();
    }

    // Field 1: serial number (hex) and user slot (decimal), separated by a blank.
    if (fields.size() > 1) {
        std::string_view field = fields[1];
        const size_t blank = field.find(' ');
        const std::string_view serialText = Trim(field.substr(0, blank));
        const std::string_view userText =
            blank == std::string_view::npos ? std::string_view() : Trim(field.substr(blank + 1));
        uint32_t serial = 0;
        if (TryHex32(serialText, serial)) {
            FIdentity.SerialNumber = int32_t(serial);
            LogWriteLn(LogIndex, LogPrefix + ".ESPExtractFirmware SerialNumber=" + IntToHex(serial, 8));
        } else {
            LogError(LogIndex, LogPrefix + ".ESPExtractFirmware invalid SerialNumber=" + std::string(serialText));
        }
        int32_t user = 0;
        if (TryDecimal(userText, user) && user <= 255) {
            FIdentity.UserID = uint8_t(user);
            LogWriteLn(LogIndex, LogPrefix + ".ESPExtractFirmware UserID=" + std::string(userText));
        } else {
            LogError(LogIndex, LogPrefix + ".ESPExtractFirmware invalid UserID=" + std::string(userText));
        }
    }

    // Field 2: "FW: <variant>-<major>.<minor> <date>".
    if (fields.size() > 2) {
        const std::string_view field = fields[2];
        if (field.substr(0, 4) != "FW: ") {
            LogError(LogIndex, LogPrefix + ".ESPExtractFirmware invalid FW=" + std::string(field));
        } else {
            LogWriteLn(LogIndex, LogPrefix + ".ESPExtractFirmware FW-String=" + std::string(field));
            FIdentity.FWText.assign(field.substr(4));
            std::string_view fw = FIdentity.FWText;
            DropThrough(fw, "-");
            const size_t dot = fw.find('.');
            const std::string_view majorText = fw.substr(0, dot);
            FIdentity.FWVersionText.assign(majorText).push_back('.');
            int32_t major = 0;
            if (TryDecimal(majorText, major)) {
                FIdentity.Major = major;
                FIdentity.FirmwareVersion = ClampInt32(int64_t(FIdentity.Major) * 100);
                LogWriteLn(LogIndex, LogPrefix + ".ESPExtractFirmware: major=" + std::string(majorText));
                fw.remove_prefix(dot == std::string_view::npos ? fw.size() : dot + 1);
            } else {
                LogError(LogIndex, LogPrefix + ".ESPExtractFirmware: invalid major=" + std::string(majorText));
            }
            const std::string_view minorText = LeadingDigits(fw);
            FIdentity.FWVersionText.append(minorText);
            int32_t minor = 0;
            if (TryDecimal(minorText, minor)) {
                FIdentity.Minor = minor;
                FIdentity.FirmwareVersion = ClampInt32(int64_t(FIdentity.FirmwareVersion) + FIdentity.Minor);
                LogWriteLn(LogIndex, LogPrefix + ".ESPExtractFirmware: minor=" + std::string(minorText));
                fw.remove_prefix(std::min(fw.size(), minorText.size() + 1));
                fw = Trim(fw);
                result = true;
            } else {
                LogError(LogIndex, LogPrefix + ".ESPExtractFirmware: invalid minor=" + std::string(minorText));
            }
            FIdentity.Date.assign(fw);
            LogWriteLn(LogIndex, LogPrefix + ".ESPExtractFirmware: date=" + FIdentity.Date);
        }
    }

    // Field 3: "HW:" and the FPGA version.
    if (fields.size() > 3) {
        const std::string_view field = fields[3];
        if (field.substr(0, 3) != "HW:") {
            LogError(LogIndex, LogPrefix + ".ESPExtractFirmware invalid HW=" + std::string(field));
        } else {
            FIdentity.FPGAVersion.assign(Trim(field.substr(3)));
            LogWriteLn(LogIndex, LogPrefix + ".ESPExtractFirmware: FPGA=" + FIdentity.FPGAVersion);
        }
    }

    // Field 4: "IP: " and the address as a 32-bit hex number, lowest byte first.
    if (fields.size() > 4) {
        const std::string_view field = fields[4];
        uint32_t v = 0;
        if (field.substr(0, 4) != "IP: " || !TryHex32(Trim(field.substr(4)), v)) {
            LogError(LogIndex, LogPrefix + ".ESPExtractFirmware invalid IP=" + std::string(field));
        } else {
            FIdentity.IP = IntStr(v & 0xFF) + "." + IntStr((v >> 8) & 0xFF) + "." + IntStr((v >> 16) & 0xFF) + "." +
                           IntStr(v >> 24);
            LogWriteLn(LogIndex, LogPrefix + ".ESPExtractFirmware: IP=" + FIdentity.IP);
        }
    }
    return result;
}

} // namespace vq
