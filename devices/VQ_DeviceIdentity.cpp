/*
 * Holds what is learned about the connected device: serial number, hard-feature words, firmware,
 * ESP and FPGA versions, start state, user IDs and connected users. Most setters compare under
 * FLock with the stored value and log a change, so a repeated report with the same value leaves no
 * log line. CreateDeviceInfo reads the atomics without the lock, while the two strings are copied
 * out under it. SetFPGAVersion reads the firmware version stored at that moment to choose the FPGA
 * type, and a firmware version set later does not redo that choice.
 */
#include "devices/VQ_DeviceIdentity.h"

#include <charconv>
#include <system_error>

#include "core/App_Tools.h"
#include "core/LogUnit.h"
#include "platform/Clock.h"

namespace vq {

namespace {

std::string Hex32(uint32_t v) { return IntToHex(v, 8); }

// Decimal digits only (the FPGA version parts); false for anything else or nothing.
bool ParseDecimal(std::string_view s, int32_t& v) {
    if (s.empty()) return false;
    auto r = std::from_chars(s.data(), s.data() + s.size(), v, 10);
    // from_chars accepts a leading minus for a signed target, hence the extra test. Requiring
    // r.ptr to reach the end rejects trailing characters, so "4x" fails.
    return r.ec == std::errc() && r.ptr == s.data() + s.size() && s.front() != '-';
}

bool ParseHex(std::string_view s, int32_t& v) {
    if (s.empty()) return false;
    auto r = std::from_chars(s.data(), s.data() + s.size(), v, 16);
    // from_chars takes no 0x prefix, so the code part must be bare hex digits such as "0A".
    return r.ec == std::errc() && r.ptr == s.data() + s.size() && s.front() != '-';
}

// Part of text from 0-based position pos, at most n characters, empty beyond the end.
std::string_view Part(std::string_view text, size_t pos, size_t n) {
    return pos < text.size() ? text.substr(pos, n) : std::string_view();
}

} // namespace

std::string_view StartStateToStr(uint8_t state) {
    switch (state) {
        case ds_unknown: return "unknown";
        case ds_ColdStart: return "ColdStart";
        case ds_WarmStart: return "WarmStart";
        // Other values give an empty view, and the start-state log line then ends with nothing.
        default: return {};
    }
}

// IDs outside 1 to 4, including 0, are stored as 255.
void TVQ_DeviceIdentity::SetUserID(uint8_t id) { FUserID.store(id >= 1 && id <= 4 ? id : 255); }

void TVQ_DeviceIdentity::SetCFUserID(uint8_t id) {
    vq::platform::TLockGuard g(FLock);
    const uint8_t old = FCFUserID.exchange(id);
    // Old and new are logged even when they are equal.
    LogWriteLn(FLogIndex, "TVQ_BaseDevice.SetCFUserID old=" + IntStr(old) + ", new=" + IntStr(id));
}

void TVQ_DeviceIdentity::SetSerialNumberValue(int32_t value) {
    vq::platform::TLockGuard g(FLock);
    const int32_t old = FSerialNumberValue.load();
    if (old == value) return;
    if (value == -1) {
        // A version report without a serial number says nothing about the device: the
        // number learned earlier (from the flash or another report) stays.
        LogWriteLn(FLogIndex,
                   "TVQ_BaseDevice.SetSerialNumberValue keeps " + Hex32(uint32_t(old)) + ", new=FFFFFFFF ignored");
        return;
    }
    LogWriteLn(FLogIndex,
               "TVQ_BaseDevice.SetSerialNumberValue old=" + Hex32(uint32_t(old)) + ", new=" + Hex32(uint32_t(value)));
    FSerialNumberValue.store(value);
    FSerialNumberSet.store(true);
}

// Unlike SetSerialNumberValue, this writes no log line and stores -1 as given. A markSet of false
// leaves FSerialNumberSet as it was.
void TVQ_DeviceIdentity::StoreSerialNumber(int32_t value, bool markSet) {
    vq::platform::TLockGuard g(FLock);
    FSerialNumberValue.store(value);
    if (markSet) FSerialNumberSet.store(true);
}

void TVQ_DeviceIdentity::SetHardFeature(uint16_t value) {
    vq::platform::TLockGuard g(FLock);
    const uint16_t old = FHardFeature.load();
    if (old == value) return;
    LogWriteLn(FLogIndex, "TVQ_BaseDevice.SetHardFeature old=" + IntToHex(old, 4) + ", new=" + IntToHex(value, 4));
    FHardFeature.store(value);
}

void TVQ_DeviceIdentity::SetHardFeature32(uint32_t value) {
    vq::platform::TLockGuard g(FLock);
    const uint32_t old = FHardFeature32.load();
    if (old != value) {
        LogWriteLn(FLogIndex, "TVQ_BaseDevice.SetHardFeature32 old=" + Hex32(old) + ", new=" + Hex32(value));
        FHardFeature32.store(value);
    }
    // The low half is mirrored into HardFeature, so 0x00012001 sets HardFeature to 0x2001; the two
    // words are logged separately.
    const uint16_t low = uint16_t(value & 0xFFFF);
    const uint16_t oldLow = FHardFeature.load();
    if (low != oldLow) {
        LogWriteLn(FLogIndex, "TVQ_BaseDevice.SetHardFeature32 -> HardFeature old=" + IntToHex(oldLow, 4) +
                                  ", new=" + IntToHex(low, 4));
        FHardFeature.store(low);
    }
}

void TVQ_DeviceIdentity::SetFirmwareVersionNumber(int32_t value, TVQ_PeerType peer) {
    vq::platform::TLockGuard g(FLock);
    const int32_t old = FFirmwareVersion.load();
    if (old != value) {
        LogWriteLn(FLogIndex, "TVQ_BaseDevice.SetFirmwareVersionNumber old=" + IntStr(old) + ", new=" + IntStr(value));
        FFirmwareVersion.store(value);
    }
    // The flag is recomputed on every call, even without a change. An ESP peer at version 114 or
    // later sets it, an earlier version clears it, and other peers leave it alone.
    if (peer == ptESP) FFlagVersion.store(FFirmwareVersion.load() >= 114);
}

void TVQ_DeviceIdentity::SetESPFirmwareVersion(int32_t major, int32_t minor) {
    vq::platform::TLockGuard g(FLock);
    const int32_t oldMajor = FESPFirmwareMajor.load();
    const int32_t oldMinor = FESPFirmwareMinor.load();
    if (oldMajor == major && oldMinor == minor) return;
    LogWriteLn(FLogIndex, "TVQ_BaseDevice.SetESPFirmwareVersion old=" + IntStr(oldMajor) + "." + IntStr(oldMinor) +
                              " new=" + IntStr(major) + "." + IntStr(minor));
    FESPFirmwareMajor.store(major);
    FESPFirmwareMinor.store(minor);
}

void TVQ_DeviceIdentity::SetFPGAVersion(std::string_view text, TVQ_PeerType peer) {
    vq::platform::TLockGuard g(FLock);
    // The text is stored before any check, so sending the same invalid text again returns here
    // without a second error line.
    if (FFPGAVersion == text) return;
    FFPGAVersion.assign(text);
    const std::string t(text);
    if (text.empty()) {
        LogError(FLogIndex, "TVQ_BaseDevice.SetFFPGAVersion: empty string");
        return;
    }
    // The type is cleared for every new non-empty text and set again only when all the checks
    // below pass.
    FFPGAType.store(ft_unknown);
    if (text == "FFFFFF.FF") {
        LogError(FLogIndex, "TVQ_BaseDevice.SetFFPGAVersion: empty FPGA");
        return;
    }
    // YYMMDD.CC: each part is logged as it is parsed; the first that is no number ends it.
    struct TPart {
        const char* Name;
        size_t Pos;
        bool Hex;
        int32_t Value = 0;
    };
    // Each part is two characters, taken from positions 0, 2, 4 and 7. So "230415.0A" gives year
    // 23, month 4, day 15 and code 0x0A; the character at position 6 is never checked.
    TPart parts[4] = {{"year=", 0, false}, {"month=", 2, false}, {"day=", 4, false}, {"code=", 7, true}};
    for (TPart& p : parts) {
        const std::string_view s = Part(text, p.Pos, 2);
        if (!(p.Hex ? ParseHex(s, p.Value) : ParseDecimal(s, p.Value))) {
            LogError(FLogIndex, "TVQ_BaseDevice.SetFFPGAVersion: illegal FPGA version " + t);
            return;
        }
        std::string line = std::string("TVQ_BaseDevice.SetFFPGAVersion: ") + p.Name + std::string(s) + " -> ";
        line += p.Hex ? "0x" + IntToHex(uint32_t(p.Value), 2) : IntStr(p.Value);
        LogWriteLn(FLogIndex, line);
    }
    const int32_t year = parts[0].Value, month = parts[1].Value, day = parts[2].Value;
    const int currentYear = vq::platform::LocalNow().Year;
    // The year is compared with the local clock's year minus 2000, so a two-digit year past the
    // current one is refused.
    if (year > currentYear - 2000) {
        LogError(FLogIndex,
                 "TVQ_BaseDevice.SetFFPGAVersion: illegal FPGA year " + t + ", CurrentYear=" + IntStr(currentYear));
        return;
    }
    if (month < 1 || month > 12) {
        LogError(FLogIndex, "TVQ_BaseDevice.SetFFPGAVersion: illegal FPGA month " + t);
        return;
    }
    if (day < 1 || day > 31) {
        LogError(FLogIndex, "TVQ_BaseDevice.SetFFPGAVersion: illegal FPGA day " + t);
        return;
    }
    TVQ_FPGAType type;
    // ESP peers get MicroSemi. Other peers below firmware 73 get Altera, and from 73 the year
    // decides: 21 gives Altera, 22 or later gives MicroSemi.
    if (peer == ptESP) type = ft_MicroSemi;
    else if (FFirmwareVersion.load() < 73) type = ft_Altera;
    else type = year < 22 ? ft_Altera : ft_MicroSemi;
    FFPGAType.store(type);
    LogWriteLn(FLogIndex, "TVQ_BaseDevice.SetFFPGAVersion: FPGA type=" + FPGATypeToStr(type));
}

std::string TVQ_DeviceIdentity::FPGAVersion() const {
    vq::platform::TLockGuard g(FLock);
    return FFPGAVersion;
}

void TVQ_DeviceIdentity::SetDeviceStartState(TVQ_DeviceStartState state) {
    vq::platform::TLockGuard g(FLock);
    if (FDeviceStartState.load() != state)
        LogWriteLn(FLogIndex, std::string("TVQ_BaseDevice.SetDeviceStartState: ").append(StartStateToStr(state)));
    FDeviceStartState.store(state);
}

void TVQ_DeviceIdentity::SetUserConnected(std::string_view data) {
    // Any length other than 16 clears the stored text, so ConnectedUsers answers empty until a
    // valid report arrives.
    if (data.size() != 16) {
        {
            vq::platform::TLockGuard g(FLock);
            FConnectedUsers.clear();
        }
        LogError(FLogIndex, "TVQ_BaseDevice.SetUserConnected invalid string " + StrToHex(data));
        return;
    }
    std::string text = "Connected: ";
    // The report has four 4-byte slots. Three small codes name USB, CAN and serial, all zero means
    // a free slot, and anything else is shown as an address.
    for (size_t slot = 0; slot < 4; ++slot) {
        const std::string_view b = data.substr(slot * 4, 4);
        if (b == std::string_view("\0\0\0\0", 4)) text += "---     ";
        else if (b == std::string_view("\0\0\0\x02", 4)) text += "USB     ";
        else if (b == std::string_view("\0\0\0\x03", 4)) text += "CAN     ";
        else if (b == std::string_view("\0\0\0\x04", 4)) text += "Serial     ";
        else text += BytesToIPStr(b) + "     ";
    }
    {
        vq::platform::TLockGuard g(FLock);
        FConnectedUsers = text;
    }
    LogWriteLn(FLogIndex, "TVQ_BaseDevice.SetUserConnected " + text);
}

std::string TVQ_DeviceIdentity::ConnectedUsers() const {
    vq::platform::TLockGuard g(FLock);
    return FConnectedUsers;
}

std::unique_ptr<TVQ_DeviceInfo> TVQ_DeviceIdentity::CreateDeviceInfo(TVQ_PeerType peer) const {
    const int32_t serial = FSerialNumberValue.load();
    // There is no info while the serial number is -1; otherwise the caller owns the returned
    // object.
    if (serial == -1) return nullptr;
    auto info = std::make_unique<TVQ_DeviceInfo>();
    info->Id = serial;
    info->PeerType = peer;
    info->HardFeature32 = FHardFeature32.load();
    return info;
}

} // namespace vq
