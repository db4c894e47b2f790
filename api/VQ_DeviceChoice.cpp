/*
 * Picks and builds the device for a split connection string by walking a fixed table of rows, each
 * a match function and a make function. A match answers No (try the next row), Yes (the parts it
 * took are in TParsed) or Failed (it already wrote the result and text into the choice, and no
 * device is made). ChooseDevice passes one TParsed through every row it tries, so the local-device
 * lookup's text survives to become the error when no row takes the name. Local devices are made
 * only as copies of enumerated ones; host names are resolved before the address is put in dotted
 * decimal form.
 */
#include "api/VQ_DeviceChoice.h"

#include <array>
#include <charconv>
#include <exception>
#include <filesystem>
#include <optional>

#include "core/App_Files.h"
#include "core/App_Tools.h"
#include "core/LogUnit.h"
#include "devices/VQ_BaseDevice.h"
#include "devices/VQ_FileDevices.h"
#include "devices/VQ_Simulator.h"
#include "network/App_HostInfo.h"
#include "network/VQ_NetworkDevice.h"
#include "network/VQ_TcpDevice.h"
#include "transports/VQ_LocalDevice.h"
#include "transports/VQ_SerialDevice.h"
#include "transports/VQ_UsbDevice.h"

namespace vq {

namespace {

// What the match functions took out of the connection string for their make function.
struct TParsed {
    std::string Address; // server address of "TCP:" and "ARCHIVE:"
    std::string PortText; // server port of "ARCHIVE:"
    // End stays 0 when the archive text has no end part.
    double Start = 0; // archive span
    double End = 0;
    std::shared_ptr<TVQ_BaseDevice> Local; // the enumerated device found
    std::string LookupText; // the local-device lookup's answer when it found nothing
};

// No lets ChooseDevice try the next row, Yes runs the row's make function, Failed returns the
// choice as Fail filled it, with no make call.
enum class TMatch : uint8_t { No, Yes, Failed };

using TMatchFn = TMatch (*)(const TDeviceRequest&, TParsed&, TDeviceChoice&);
using TMakeFn = void (*)(const TDeviceRequest&, const TParsed&, TDeviceChoice&);

// Name is a string literal, so the TDeviceChoice::Form that views it stays valid after
// ChooseDevice returns.
struct TConnectionForm {
    std::string_view Name;
    TMatchFn Match;
    TMakeFn Make;
};

// Only match functions call this; EndAtOnce marks the string itself as bad, which the make
// functions' failures never set.
TMatch Fail(TDeviceChoice& choice, TVQ_Result result, std::string text) {
    choice.Result = result;
    choice.ErrorText = std::move(text);
    choice.EndAtOnce = true;
    return TMatch::Failed;
}

// A kind whose transport is not in the library yet.
void NotAvailable(const TDeviceRequest& r, TDeviceChoice& choice, const std::string& kind) {
    // Leaves EndAtOnce false, unlike Fail.
    choice.ErrorText = kind + " not available: " + r.Port;
    LogError(r.LogIndex, r.LogPrefix + ".OpenConnection " + choice.ErrorText);
    choice.Result = VQ_DeviceNotFound;
}

// The port names a local device or a file (neither "HOST:/" nor an IPv4 address with an
// empty or valid port).
bool NamesLocalDeviceOrFile(const TDeviceRequest& r) {
    return !r.HasHostPrefix && (!IsValidIPv4Str(r.Port) || (!r.Baud.empty() && !IsValidPortStr(r.Baud)));
}

// ---- "TCP:" address ":" port

TMatch MatchTcp(const TDeviceRequest& r, TParsed& p, TDeviceChoice& choice) {
    // rfind at position 0 tests only the prefix; the upper-cased copy accepts "tcp:" in any case,
    // while substr(4) takes the address from the original text.
    if (UpperCase(r.Port).rfind("TCP:", 0) != 0) return TMatch::No;
    p.Address = r.Port.substr(4);
    if (!IsValidIPv4Str(p.Address) || !IsValidPortStr(r.Baud))
        return Fail(choice, VQ_Err_BadFormat, "Invalid TCP-Server address: ");
    return TMatch::Yes;
}

// Callers pass only text that IsValidPortStr accepted; the cast keeps the low 16 bits.
uint16_t PortOf(const std::string& text) {
    uint32_t port = 0;
    TryDecimalToUInt32(text, port);
    return uint16_t(port);
}

void MakeTcp(const TDeviceRequest& r, const TParsed& p, TDeviceChoice& choice) {
    choice.Device = std::make_shared<TVQ_TcpDevice>(r.LogIndex, r.Index, r.ReceiveEvent, r.ResetEventFlag, p.Address,
                                                    PortOf(r.Baud));
}

// ---- "ARCHIVE:" address ":" port " " start [";" end]

TMatch MatchArchive(const TDeviceRequest& r, TParsed& p, TDeviceChoice& choice) {
    if (UpperCase(r.Port).rfind("ARCHIVE:", 0) != 0) return TMatch::No;
    p.Address = r.Port.substr(8);
    const size_t blank = r.Baud.find(' ');
    // blank < 1 rejects a blank at position 0, which would leave the port text empty.
    if (blank == std::string::npos || blank < 1)
        return Fail(choice, VQ_Err_BadFormat, "TCP-Archive StartTime missing: ");
    p.PortText = std::string(Trim(std::string_view(r.Baud).substr(0, blank)));
    if (!IsValidIPv4Str(p.Address) || !IsValidPortStr(p.PortText))
        return Fail(choice, VQ_Err_BadFormat, "Invalid TCP-Server address: ");
    const std::string_view times = std::string_view(r.Baud).substr(blank + 1);
    const size_t semi = times.find(';');
    // A ';' at position 0 is no end separator: the whole text, ';' included, then goes to the
    // start-time parse.
    const bool hasEnd = semi != std::string_view::npos && semi >= 1;
    if (!TryArchiveTimeStrToDateTime(hasEnd ? times.substr(0, semi) : times, p.Start))
        return Fail(choice, VQ_Err_BadFormat, "Invalid TCP-Archive StartTime: ");
    if (hasEnd && !TryArchiveTimeStrToDateTime(times.substr(semi + 1), p.End))
        return Fail(choice, VQ_Err_BadFormat, "Invalid TCP-Archive EndTime: ");
    return TMatch::Yes;
}

void MakeArchive(const TDeviceRequest& r, const TParsed& p, TDeviceChoice& choice) {
    choice.Device = TVQ_TcpDevice::CreateTcpArchive(r.LogIndex, r.Index, r.ReceiveEvent, r.ResetEventFlag, p.Address,
                                                    PortOf(p.PortText), p.Start, p.End);
}

// ---- "DemoData" (exactly, without "HOST:/": every name given with it is a host's)

TMatch MatchDemo(const TDeviceRequest& r, TParsed&, TDeviceChoice&) {
    return !r.HasHostPrefix && r.Port == "DemoData" ? TMatch::Yes : TMatch::No;
}

void MakeDemo(const TDeviceRequest& r, const TParsed&, TDeviceChoice& choice) {
    choice.Device = std::make_shared<TVQ_SimulDevice>(r.LogIndex, r.Index, r.ReceiveEvent, r.ResetEventFlag);
}

// ---- an enumerated local device: its name, or its name ":" baud (names may hold ':')

TMatch MatchLocal(const TDeviceRequest& r, TParsed& p, TDeviceChoice&) {
    if (!NamesLocalDeviceOrFile(r)) return TMatch::No;
    // The splitter cut the string at ':', and device names may hold ':', so a name "A:B" arrives
    // as Port "A", Baud "B" and is found only by the second lookup. LookupText keeps the last
    // lookup's answer.
    p.Local = FindLocalDevice(r.Port, p.LookupText);
    if (!p.Local) p.Local = FindLocalDevice(r.Port + ":" + r.Baud, p.LookupText);
    return p.Local ? TMatch::Yes : TMatch::No;
}

// The baud text as a decimal number; 115200 when it does not convert (also when empty).
int32_t BaudFromText(const std::string& text) {
    int32_t baud = 0;
    const char* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, baud);
    // "9600" gives 9600; "9600x" gives 115200 because ptr stops before end.
    return (text.empty() || ec != std::errc() || ptr != end) ? 115200 : baud;
}

void MakeLocal(const TDeviceRequest& r, const TParsed& p, TDeviceChoice& choice) {
    // Only a device the enumeration produced is opened, never a path of the string.
    if (const auto* serial = dynamic_cast<const TVQ_SerialDevice*>(p.Local.get())) {
        choice.Device = TVQ_SerialDevice::CreateCopy(r.LogIndex, r.Index, r.ReceiveEvent, r.ResetEventFlag, *serial,
                                                     BaudFromText(r.Baud));
        return;
    }
    if (const auto* usb = dynamic_cast<const TVQ_UsbDevice*>(p.Local.get())) {
        // Fails as not found; EndAtOnce stays false.
        if (!usb->HasSerialNumber()) {
            choice.ErrorText = "USB device without serial number: " + usb->GetDeviceName();
            LogError(r.LogIndex, r.LogPrefix + ".OpenConnection " + choice.ErrorText);
            choice.Result = VQ_DeviceNotFound;
            return;
        }
        choice.Device = TVQ_UsbDevice::CreateCopy(r.LogIndex, r.Index, r.ReceiveEvent, r.ResetEventFlag, *usb);
        return;
    }
    NotAvailable(r, choice, std::string(DeviceTypeToString(p.Local->DeviceType())) + " device");
}

// ---- an existing file

TMatch MatchFile(const TDeviceRequest& r, TParsed&, TDeviceChoice&) {
    // Tried only after the local row said No, so a local device wins over a file of the same name.
    return NamesLocalDeviceOrFile(r) && FileExists(r.Port) ? TMatch::Yes : TMatch::No;
}

void MakeFile(const TDeviceRequest& r, const TParsed&, TDeviceChoice& choice) {
    // A throwing file-device constructor becomes a VQ_DeviceNotFound result instead of leaving
    // ChooseDevice.
    try {
        auto file = std::make_shared<TVQ_FileDeviceItem>(r.LogIndex, r.Index, r.ReceiveEvent, r.ResetEventFlag, r.Port);
        file->SetLoopForEver(r.LoopForEver);
        choice.Device = std::move(file);
    } catch (const std::exception& e) {
        LogException(r.LogIndex, r.LogPrefix + ".OpenConnection as file failed", e);
        choice.ErrorText = std::string("Open file failed: ") + e.what();
        choice.Result = VQ_DeviceNotFound;
    }
}

// ---- "HOST:/" name [":" port]: a network device reached by name

TMatch MatchHost(const TDeviceRequest& r, TParsed&, TDeviceChoice& choice) {
    if (!r.HasHostPrefix) return TMatch::No;
    // The port is checked before the name; either failure returns Failed, so the IPv4 row is never
    // tried for a "HOST:/" string.
    if (!r.Baud.empty() && !IsValidPortStr(r.Baud)) return Fail(choice, VQ_Err_BadFormat, "Invalid server port: ");
    if (!IsValidHostName(r.Port)) {
        LogError(r.LogIndex, r.LogPrefix + ".OpenConnection hostname not found " + r.Port);
        return Fail(choice, VQ_DeviceNotFound, "VQ Device " + r.Port + " not found");
    }
    return TMatch::Yes;
}

// The address in dotted decimal (resolved first for "HOST:/"), the data server's port
// from the string (0: the system chooses).
void MakeNetwork(const TDeviceRequest& r, const TParsed&, TDeviceChoice& choice) {
    // Shared by the HOST and IPv4 rows; hostName stays empty for a plain address.
    std::string address = r.Port;
    std::string hostName;
    if (r.HasHostPrefix) {
        hostName = r.Port;
        std::string error;
        const std::optional<TStringList> list = ResolveHostByNslookup(hostName, error);
        // Exactly one resolved address is needed; none or several fail as not found.
        if (!list || list->size() != 1) {
            LogError(r.LogIndex, r.LogPrefix + ".OpenConnection hostname not found " + hostName);
            choice.Result = VQ_DeviceNotFound;
            choice.ErrorText = "VQ Device " + hostName + " not found";
            return;
        }
        address = list->front();
        LogWriteLn(r.LogIndex, r.LogPrefix + ".OpenConnection hostname " + hostName + " -> " + address);
    }
    std::string canonical;
    if (!TryIPStrToBytes(address, canonical)) {
        choice.Result = VQ_Err_BadFormat;
        choice.ErrorText = "Invalid network device address: " + address;
        return;
    }
    // The round trip through bytes gives the address in the form BytesToIPStr writes, whatever
    // form the string or nslookup gave.
    address = BytesToIPStr(canonical);
    uint32_t port = 0;
    // An empty baud leaves port 0. Either row only lets through an empty or valid port text, so
    // the uint16_t cast below keeps the value.
    if (!r.Baud.empty()) TryDecimalToUInt32(r.Baud, port);
    auto device =
        std::make_shared<TVQ_NetworkDevice>(r.LogIndex, r.Index, r.ReceiveEvent, r.ResetEventFlag, address, hostName);
    device->SetServerPort(uint16_t(port));
    choice.Device = std::move(device);
}

// ---- an IPv4 address [":" port]: a network device

TMatch MatchIPv4(const TDeviceRequest& r, TParsed&, TDeviceChoice&) {
    // Without a host prefix this is the exact complement of the local and file rows, so a string
    // reaches the end of the table only when it names neither an enumerated device nor an existing
    // file.
    return !r.HasHostPrefix && !NamesLocalDeviceOrFile(r) ? TMatch::Yes : TMatch::No;
}

// Order matters: prefixed forms first, "DemoData" before the local lookup so it is never looked
// up, local devices before files.
constexpr std::array<TConnectionForm, 7> CForms = {{
    {"TCP", &MatchTcp, &MakeTcp},
    {"ARCHIVE", &MatchArchive, &MakeArchive},
    {"DemoData", &MatchDemo, &MakeDemo},
    {"local device", &MatchLocal, &MakeLocal},
    {"file", &MatchFile, &MakeFile},
    {"HOST", &MatchHost, &MakeNetwork},
    {"IPv4", &MatchIPv4, &MakeNetwork},
}};

} // namespace

TDeviceChoice ChooseDevice(const TDeviceRequest& request) {
    TDeviceChoice choice;
    TParsed parsed;
    for (const TConnectionForm& form : CForms) {
        const TMatch m = form.Match(request, parsed, choice);
        if (m == TMatch::No) continue;
        // Set on Failed too, so a non-empty Form does not mean a device was made.
        choice.Form = form.Name;
        if (m == TMatch::Yes) form.Make(request, parsed, choice);
        return choice;
    }
    // A name that is no local device and no file.
    choice.Result = VQ_DeviceNotFound;
    // The lookup's text explains which name was not found; the Form stays empty.
    choice.ErrorText = parsed.LookupText;
    return choice;
}

bool SendDeviceAppData(TVQ_BaseDevice& device, std::string& data, TVQ_Result& result) {
    auto* tcp = dynamic_cast<TVQ_TcpDevice*>(&device);
    // A TVQ_TcpDevice whose DeviceType is not VQ_TCP_Device is refused as well, and data is then
    // left untouched.
    if (!tcp || tcp->DeviceType() != VQ_TCP_Device) return false;
    result = tcp->SendAppData(data);
    return true;
}

// Like every function of api/MultiSource.h, needs the export lock held.
void ReleaseDevice(const TVQ_BaseDevice* device) { RemoveFromInUseList(device); }

} // namespace vq
