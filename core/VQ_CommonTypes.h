// Small types shared by several layers: the receive event, the FHR and calibration
// records, the Phase time value, peer and FPGA types, millisecond ticks.
#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/App_Tools.h"
#include "platform/Event.h"

namespace vq {

enum TWaitResult : uint8_t { wrSignaled = 0, wrTimeout = 1, wrAbandoned = 2, wrError = 3 };

// Waitable event between a device's receive buffer, the threads that fill it and the
// reader that waits on it. Self-clearing: a finished wait leaves it not set; a set
// while nobody waits stays pending for the next wait. A set wakes every waiter.
// Thread-safe.
class TVQ_Event {
public:
    explicit TVQ_Event(const char* name = "") { (void)name; }
    void SetEvent() { FEvent.Set(); }
    void ResetEvent() { FEvent.Reset(); }
    TWaitResult WaitFor(int32_t timeoutMs) { return TWaitResult(uint8_t(FEvent.WaitFor(timeoutMs))); }
    // Code reported when a wait fails; stays 0.
    int32_t LastError = 0;

private:
    vq::platform::TEvent FEvent;
};

// ---- Callbacks: a code pointer plus the object it works on, no allocation.
// Bind a method with TVQ_OnText::Bind<&TMyClass::Method>(this). Calling an empty
// callback does nothing. The callee runs on the caller's thread.

struct TVQ_OnText {
    using TCode = void (*)(void* object, const std::string& text);
    TCode Code = nullptr;
    void* Object = nullptr;

    template <auto Method, class T> static TVQ_OnText Bind(T* object) {
        return {[](void* o, const std::string& text) { (static_cast<T*>(o)->*Method)(text); }, object};
    }
    explicit operator bool() const { return Code != nullptr; }
    void operator()(const std::string& text) const {
        if (Code) Code(Object, text);
    }
};

struct TVQ_OnInt {
    using TCode = void (*)(void* object, int32_t value);
    TCode Code = nullptr;
    void* Object = nullptr;

    template <auto Method, class T> static TVQ_OnInt Bind(T* object) {
        return {[](void* o, int32_t value) { (static_cast<T*>(o)->*Method)(value); }, object};
    }
    explicit operator bool() const { return Code != nullptr; }
    void operator()(int32_t value) const {
        if (Code) Code(Object, value);
    }
};

// Application-data handler of the TCP server: command text in, response text out,
// true when handled. Holds either the host's C function (with the context pointer the
// host registered) or a method of one of our own objects.
struct TVQ_OnAppData {
    // The host's form; the same type as the public header's TVQ_OnAppDataFunc.
    using THostCode = uint8_t (*)(void* context, const char* command, char* response, int32_t responseSize);
    using TCode = bool (*)(void* object, const std::string& command, std::string& response);
    // Size of the response buffer handed to a host handler.
    static constexpr int32_t CHostResponseSize = 1024;

    THostCode HostCode = nullptr;
    TCode Code = nullptr;
    void* Context = nullptr;

    static TVQ_OnAppData FromHost(THostCode code, void* context) {
        TVQ_OnAppData h;
        h.HostCode = code;
        h.Context = code ? context : nullptr;
        return h;
    }
    template <auto Method, class T> static TVQ_OnAppData Bind(T* object) {
        TVQ_OnAppData h;
        h.Code = [](void* o, const std::string& command, std::string& response) -> bool {
            return (static_cast<T*>(o)->*Method)(command, response);
        };
        h.Context = object;
        return h;
    }
    bool Assigned() const { return HostCode != nullptr || Code != nullptr; }

    // Calls the handler. A host handler gets the command up to its first NUL and a
    // zeroed 1024-byte buffer; its answer is read up to the first NUL within the buffer.
    // Never throws: an exception from the handler, or no handler, is "not handled"
    // with an empty response.
    bool Invoke(const std::string& command, std::string& response) const noexcept;
};

// ---- Calibration: one value per channel, index 0 = channel 1.

using TCalibrationData = std::array<double, 24>;
void ClearCalibrationData(TCalibrationData& data);

// ---- FHR settings.
// These live in namespace vq because the public C header declares a struct named
// TFHRSettings for the host's by-value record; the export unit includes both. The
// host's record becomes ours through FHRSettingsFromHost (api/VQ_HostRecords.h).

// One channel's FHR setting.
struct TFHRSetting {
    double A = 0;
    double B = 0;
    double Ratio = 1.0; // 1e7 / (A - B), or 1.0 when A or B is 0; kept by Update
    bool Enabled = false;

    void Init() { *this = TFHRSetting{}; }
    // Parses "A;B;flag". False when there are fewer than three parts (conversionError
    // stays empty) or when A or B is no number (conversionError gets the message, e.g.
    // "'abc' is not a valid floating point value"). On false the setting is in its
    // initial state.
    bool FromStr(std::string_view text, const TFormatSettings& fs, std::string* conversionError = nullptr);
    // "12.500000000000;3.000000000000;1".
    std::string ToStr(const TFormatSettings& fs) const;
    // Ratio from A and B; A = B (non-zero) gives an infinite ratio.
    void Update();
};

// FHR settings of all 24 channels. Plain value.
struct TFHRSettings {
    std::string ErrorText; // of the last FromStr: "Format error" or the conversion message
    std::array<TFHRSetting, 24> Entries{};
    int32_t Count = 0; // enabled entries, kept by Update
    TFormatSettings FormatSettings{};
    bool Reserved = false;

    // Entries back to their initial state, Reserved false; the rest stays.
    void Clear();
    // Parses entries joined by "/"; parts beyond the 24th are ignored, missing ones
    // leave their entries cleared. Does not call Update.
    bool FromStr(std::string_view text);
    // Always 24 entries joined by "/".
    std::string ToStr() const;
    void Update();
    // The device's four 128-byte FHR memory blocks: block k starts with k, then six
    // entries of A and B (little-endian Doubles) and the Enabled byte; the rest is 0.
    std::array<uint8_t, 512> ToBytes() const;
};

// The fixed-point number text of the FHR forms: 12 decimals, "0" for zero.
std::string FHRNumberToStr(double value, const TFormatSettings& fs);

// ---- Phase: a time value split into a whole part and a fraction for precision.
// Also the 16-byte record of FPGA measurement reports (little-endian in the report).
struct Phase {
    int64_t Whole = 0;
    double Fraction = 0;

    void Clear() {
        Whole = 0;
        Fraction = 0;
    }
    // Whole := x truncated toward zero, Fraction := the rest. A NaN, an infinity or a
    // value beyond the 64-bit range clears the value and answers false.
    bool FromDouble(double x);
    // The normal form: |Fraction| < 1, with the sign of the total (or 0). A NaN
    // fraction counts as 0; an infinite one, and wholes that overflow, saturate.
    static Phase Normalize(int64_t whole, double fraction);
    // Fixed-width text: the whole part right-aligned in 25 - digits characters, then
    // the fraction with `digits` decimals (0 to 23); at most 26 characters. A fraction
    // that rounds to 1 at that many digits carries into the whole part.
    static std::string ToStr(const Phase& value, int digits, const TFormatSettings& fs);
};
static_assert(sizeof(Phase) == 16, "Phase is the 16-byte record of FPGA reports");

// ---- Peer and FPGA types

enum TVQ_FPGAType : uint8_t { ft_unknown = 0, ft_Altera = 1, ft_MicroSemi = 2 };
enum TVQ_PeerType : uint8_t { ptUnknown = 0, ptColdfire = 1, ptESP = 2 };

// "unknown", "Altera", "MicroSemi"; empty for any other value.
std::string FPGATypeToStr(TVQ_FPGAType t);
// "unknown", "Coldfire", "ESP"; empty for any other value.
std::string PeerTypeToStr(TVQ_PeerType t);

// ---- Millisecond ticks of the monotonic clock, for every time-out.

uint64_t GetTickMs();
// stop - start; when stop < start, the difference across a 32-bit wrap.
uint64_t TickDiffMs(uint64_t start, uint64_t stop);
uint64_t MsSinceTick(uint64_t start);

} // namespace vq
