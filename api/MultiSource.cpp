// The exported C interface: the export lock, the source list with Source 0, the
// report orders, the library-owned result text buffer and the 69 exports.
//
// Every export is a few lines: check arguments, take the export lock, find the
// source, call one method, map the result, copy text out. Protect() wraps each body
// so that no exception ever reaches the host; TExportLock leaves the lock on every
// path. Lock order: export lock, then a thread's lock, a ring buffer's lock, the log
// list lock, a logger's lock. Only host threads take the export lock. The whole table
// of locks is in docs/architecture.md.
#include "vq_multisource.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/VQ_HostRecords.h"
#include "api/VQ_Source.h"
#include "core/App_Tools.h"
#include "core/LogUnit.h"
#include "core/VQ_CommonTypes.h"
#include "core/VQ_DeviceInfoList.h"
#include "core/VQ_DllCommon.h"
#include "devices/VQ_BaseDevice.h"
#include "devices/VQ_Simulator.h"
#include "network/App_HostInfo.h"
#include "network/VQ_TcpAuth.h"
#include "network/VQ_TcpBind.h"
#include "platform/Clock.h"
#include "platform/Event.h"
#include "platform/NeverDestroyed.h"
#include "platform/RecursiveLock.h"
#include "platform/Thread.h"
#include "transports/VQ_LocalDevice.h"

namespace vq {

namespace {

constexpr size_t CTextBufferSize = 1024;
constexpr int CmaxOrder = 100;
constexpr int32_t COptionRawData = 6253;
constexpr int32_t COption7019 = 28697;

// One slot of the report-order table. The order objects are created once with the
// table; a slot is "empty" while Occupied is false.
struct TOrderSlot {
    bool Occupied = false;
    TGetReportItem Order;
};

// State of the export layer that lives from load to unload. Everything in it is
// changed only under Lock, except the orders' State, which the placing thread
// advances without the lock (it is atomic).
// The export lock as the thread-safety analysis sees it: TExportLock finds the layer
// (and its lock) through an atomic pointer, which the analysis cannot follow, so the
// guard and the layer's fields name this stand-in.
struct VQ_CAPABILITY("role") TExportRole {};
[[maybe_unused]] TExportRole GExportHeld;

struct TExportLayer {
    vq::platform::TRecursiveLock Lock;
    std::vector<std::unique_ptr<TSourceItem>> ManagementList VQ_GUARDED_BY(GExportHeld);
    std::array<TOrderSlot, CmaxOrder> ReportOrders VQ_GUARDED_BY(GExportHeld);
    int ReportOrderCount VQ_GUARDED_BY(GExportHeld) = 0;
    // One past the highest slot ever taken: slots are taken lowest first.
    int ReportOrderEnd VQ_GUARDED_BY(GExportHeld) = 0;
    TVQ_DeviceInfoList DeviceInfoList;
};

std::atomic<TExportLayer*> GExport{nullptr};
std::atomic<int32_t> ManagementLogIndex{-1};
int32_t ManagementSourceID = 0;
char ResultBuffer[CTextBufferSize];

// Written without the lock by their exports; read by CreateMultiSource under it.
std::atomic<TVQ_Event*> GlobalReceiveEvent{nullptr};
std::atomic<bool> GlobalResetEventFlag{true};
std::atomic<bool> GlobalRawMode{false};
std::atomic<bool> GlobalOpt7019{false};

// Enters the export lock for the scope; does nothing while the layer does not exist.
class VQ_SCOPED_CAPABILITY TExportLock {
public:
    TExportLock() VQ_ACQUIRE(GExportHeld) : FLayer(GExport.load(std::memory_order_acquire)) {
        if (FLayer) FLayer->Lock.Enter();
    }
    ~TExportLock() VQ_RELEASE() {
        if (FLayer) FLayer->Lock.Leave();
    }
    TExportLock(const TExportLock&) = delete;
    TExportLock& operator=(const TExportLock&) = delete;
    TExportLayer* Layer() const { return FLayer; }

private:
    TExportLayer* FLayer;
};

int32_t MgmtLog() { return ManagementLogIndex.load(std::memory_order_relaxed); }

// ---- calls in progress ----------------------------------------------------------------------
// Every export counts itself in while it runs, so that the unload never frees what a call
// in progress uses (the report read runs without the export lock). The unload closes the
// gate first: a call that comes later answers at once as if the library had no sources.
// A host may end its process (exit) while its threads are still inside exports; the
// unload then waits for them, bounded, and leaves everything as it is when one is still
// inside after the wait.

constexpr int64_t CUnloadWaitMs = 2000;
std::atomic<int32_t> GCallsInside{0};
std::atomic<bool> GGateClosed{false};

// Set when the last call left after the gate was closed. Never destroyed: a call may
// leave while the process's static objects go.
vq::platform::TEvent& CallsLeft() { return vq::platform::NeverDestroyed<vq::platform::TEvent>(); }

class TCallGate {
public:
    TCallGate() {
        GCallsInside.fetch_add(1);
        FOpen = !GGateClosed.load();
    }
    ~TCallGate() {
        if (GCallsInside.fetch_sub(1) == 1 && GGateClosed.load()) CallsLeft().Set();
    }
    TCallGate(const TCallGate&) = delete;
    TCallGate& operator=(const TCallGate&) = delete;
    bool Open() const { return FOpen; }

private:
    bool FOpen;
};

void LogUnexpected(const char* where, const std::exception* e) noexcept {
    try {
        if (e) LogException(MgmtLog(), std::string(where) + " failed", *e);
        else LogError(MgmtLog(), std::string(where) + " failed: unknown exception");
    } catch (...) {}
}

// Runs body; any exception is logged and answered with fallback.
template <class R, class F> R Protect(const char* where, R fallback, F&& body) noexcept {
    const TCallGate gate;
    if (!gate.Open()) return fallback;
    try {
        return body();
    } catch (const std::exception& e) {
        LogUnexpected(where, &e);
    } catch (...) {
        LogUnexpected(where, nullptr);
    }
    return fallback;
}

template <class F> void ProtectVoid(const char* where, F&& body) noexcept {
    const TCallGate gate;
    if (!gate.Open()) return;
    try {
        body();
    } catch (const std::exception& e) {
        LogUnexpected(where, &e);
    } catch (...) {
        LogUnexpected(where, nullptr);
    }
}

// A text argument of the host: nil is the empty text; read at most 1024 bytes.
std::string InText(const char* p) {
    if (!p) return std::string();
    return std::string(p, strnlen(p, CTextBufferSize));
}

// Texts that say what to open, create or name (paths, file and log names, connection
// strings, settings) are never cut: one that does not fit the 1024-byte bound (1023
// bytes and the NUL) is refused.
constexpr size_t CMaxInText = CTextBufferSize - 1;

bool TextFits(const char* p) { return !p || strnlen(p, CTextBufferSize) <= CMaxInText; }

// What a refusal shows of a text that does not fit: its start.
std::string TooLong(const char* p) {
    return "more than " + std::to_string(CMaxInText) + " bytes: " + std::string(p, strnlen(p, 64)) + "...";
}

// Copies text plus NUL into a caller buffer of size bytes, cut to size-1 bytes.
// Returns true when the text had to be cut. A nil buffer is not written.
bool CopyOut(char* buffer, size_t size, std::string_view text) {
    const bool cut = text.size() >= size;
    if (!buffer || size == 0) return cut;
    const size_t n = cut ? size - 1 : text.size();
    if (n > 0) std::memcpy(buffer, text.data(), n);
    buffer[n] = '\0';
    return cut;
}

// Text rule B2: always copy; a cut text turns a result of 1 into 6.
int32_t DeliverB2(char* buffer, std::string_view text, int32_t result) {
    if (CopyOut(buffer, CTextBufferSize, text) && result == ApiCode::Ok) return ApiCode::TextCut;
    return result;
}

// Text rule B1: copy only when the result is not 1.
void DeliverB1(char* buffer, std::string_view text, int32_t result) {
    if (result != ApiCode::Ok) CopyOut(buffer, CTextBufferSize, text);
}

void SetResultBuffer(std::string_view text) {
    // The buffer holds 1023 text bytes and the NUL; a longer text is cut.
    size_t n = text.size();
    if (n > 0 && text[n - 1] == '\0') --n;
    if (n > CTextBufferSize - 1) n = CTextBufferSize - 1;
    if (n > 0) std::memcpy(ResultBuffer, text.data(), n);
    ResultBuffer[n] = '\0';
}

// Text rule R: nil for an empty text, else the text in ResultBuffer.
const char* ResultText(std::string_view text) {
    if (text.empty()) return nullptr;
    SetResultBuffer(text);
    return ResultBuffer;
}

std::string SourceNotFoundText(int32_t id) { return "Source-ID " + std::to_string(id) + " not found"; }

TSourceItem* FindSourceItem(int32_t id) {
    TExportLock lock;
    TExportLayer* layer = lock.Layer();
    if (!layer || id < 0 || size_t(id) >= layer->ManagementList.size()) return nullptr;
    return layer->ManagementList[size_t(id)].get();
}

int32_t CreateSourceLocked() {
    TExportLock lock;
    TExportLayer* layer = lock.Layer();
    if (!layer) return -1;
    const int32_t index = int32_t(layer->ManagementList.size());
    auto source = std::make_unique<TSourceItem>(index, GlobalReceiveEvent.load(), GlobalResetEventFlag.load());
    source->SetRawMode(GlobalRawMode.load());
    layer->ManagementList.push_back(std::move(source));
    layer->ManagementList.back()->SetOpt7019(GlobalOpt7019.load());
    return index;
}

int32_t EnsureManagementSource() {
    TExportLock lock;
    if (lock.Layer() && lock.Layer()->ManagementList.empty()) CreateSourceLocked();
    return 0;
}

// Closes a connection that the read found dead, as the read's result is collected.
void FinishReadLogged(TSourceItem& source) {
    try {
        source.FinishRead();
    } catch (...) {
        LogError(source.LogIndex(), "Multi_GetReport Exception bei Ergebnis-R\xFC"
                                    "ckgabe");
    }
}

// The log line of a read that failed in order slot `slot` (from 0) while `count` orders
// were placed, with the exception's class and message when it was one of the standard
// kind. Never throws: the order is collected whatever the log can take.
void LogReadFailure(int32_t logIndex, int slot, int count, const std::exception_ptr& error) noexcept {
    try {
        const std::string what = "Multi_GetReportEx Exception bei GetReport: i=" + std::to_string(slot + 1) +
                                 ", count=" + std::to_string(count);
        if (error) {
            try {
                std::rethrow_exception(error);
            } catch (const std::exception& e) {
                LogException(logIndex, what, e);
                return;
            } catch (...) {}
        }
        LogError(logIndex, what);
    } catch (...) {}
}

// ---- the three phases of a report call ------------------------------------------------------
// Phase 1 and 3 run under the export lock, phase 2 (the read) without it. A read's failure
// is caught in phase 2 and logged in phase 3: the log line names the order count, which
// only the lock lets a thread read (the lock analysis does not look into catch blocks, so
// they read no guarded field).

// The order a call placed in phase 1.
struct TPlacedOrder {
    TSourceItem* Source = nullptr;
    TGetReportItem* Order = nullptr;
    int Slot = -1;
};

// What phase 2 caught.
struct TReadFailure {
    bool Failed = false;
    std::string Text;
    std::exception_ptr Error;
};

// Phase 1: frees the collected orders, checks the call and places its order. False when
// the call ends here, with its line delivered and its result in result.
bool PlaceReportOrder(TExportLayer& layer, int32_t id, char* line, TPlacedOrder& placed, int32_t& result)
    VQ_REQUIRES(GExportHeld) {
    TSourceItem* source = FindSourceItem(id);
    bool running = false;
    for (int i = 0; i < layer.ReportOrderEnd; ++i) {
        TOrderSlot& slot = layer.ReportOrders[size_t(i)];
        if (!slot.Occupied) continue;
        if (slot.Order.State.load() == 3) {
            slot.Occupied = false;
            --layer.ReportOrderCount;
        } else if (source && slot.Order.Source == source) {
            running = true;
        }
    }
    if (!source) {
        result = DeliverB2(line, SourceNotFoundText(id), ApiCode::InvalidSource);
        return false;
    }
    if (layer.ReportOrderCount >= CmaxOrder) {
        LogError(source->LogIndex(), "GetReportEx OrderCount = CmaxOrder " + std::to_string(layer.ReportOrderCount));
        result = DeliverB2(line, std::string_view(), ApiCode::Ok);
        return false;
    }
    if (running) {
        LogError(source->LogIndex(), "GetReportEx is running yet");
        result = DeliverB2(line, std::string_view(), ApiCode::Ok);
        return false;
    }
    for (int i = 0; i < CmaxOrder; ++i) {
        TOrderSlot& slot = layer.ReportOrders[size_t(i)];
        if (slot.Occupied) continue;
        slot.Occupied = true;
        slot.Order.ThreadID = vq::platform::CurrentThreadId();
        slot.Order.SourceID = id;
        slot.Order.Source = source;
        slot.Order.Text.clear();
        slot.Order.DeviceMs = 0;
        slot.Order.Result = VQ_No_Err;
        slot.Order.State.store(0);
        ++layer.ReportOrderCount;
        layer.ReportOrderEnd = std::max(layer.ReportOrderEnd, i + 1);
        placed = TPlacedOrder{source, &slot.Order, i};
        return true;
    }
    result = DeliverB2(line, std::string_view(), ApiCode::Ok); // not reached: the count said a slot is free
    return false;
}

// Copies a failure's text; without memory for it the text stays empty (the order must
// still be collected).
void TakeText(std::string& text, const char* what) noexcept {
    try {
        text = what;
    } catch (...) {
        text.clear();
    }
}

// Phase 2: this thread executes the order it placed. The slot stays occupied (state 0..2)
// until this thread collects it, so nobody frees it meanwhile.
TReadFailure ExecuteReportOrder(const TPlacedOrder& placed) {
    TReadFailure failure;
    try {
        placed.Source->ExecuteGetReportItem(*placed.Order);
    } catch (const std::exception& e) {
        failure.Failed = true;
        failure.Error = std::current_exception();
        TakeText(failure.Text, e.what());
    } catch (...) {
        failure.Failed = true;
        TakeText(failure.Text, "unknown exception");
    }
    return failure;
}

// Phase 3: logs a failed read, collects the order and delivers its line.
int32_t CollectReportOrder(const TExportLayer* layer, const TPlacedOrder& placed, const TReadFailure& failure,
                           char* line, int64_t* deviceMs) VQ_REQUIRES(GExportHeld) {
    TSourceItem& source = *placed.Source;
    TGetReportItem& order = *placed.Order;
    int32_t result = ApiCode::Ok;
    if (failure.Failed) {
        order.State.store(3);
        result = ApiCode::Failure;
        LogReadFailure(source.LogIndex(), placed.Slot, layer ? layer->ReportOrderCount : 0, failure.Error);
    } else if (order.State.load() == 2) {
        result = ResultToApiCode(order.Result);
        if (deviceMs) *deviceMs = order.DeviceMs;
        // The order stays in its slot until the next call frees it, so its text can be
        // delivered from there without a copy.
        FinishReadLogged(source);
        const int32_t delivered = DeliverB2(line, order.Text, result);
        order.State.store(3);
        return delivered;
    } else {
        order.State.store(3);
    }
    FinishReadLogged(source);
    return DeliverB2(line, failure.Text, result);
}

// ---- load and unload ------------------------------------------------------------------------

bool GInitialized = false;

// The settings read at load that were refused, as error lines: at the load (into the
// management log's memory) and into each file of the management log switched on later,
// where the host looks for them.
void LogSettingRefusals(int32_t logIndex) {
    for (const std::string& refusal : {TcpAuthRefusal(), TcpBindRefusal()})
        if (!refusal.empty()) LogError(logIndex, refusal);
}

// Not checked: it runs once at load, before any export can run.
void MultiSourceInitialize() VQ_NO_THREAD_SAFETY_ANALYSIS {
    if (GInitialized) return;
    CallsLeft(); // built at load, not by the first call that leaves at the unload
    GGateClosed.store(false);
    LoadLoginSettings();
    LoadTcpAuthLine();
    LoadTcpBindAddress();
    auto* layer = new TExportLayer();
    SetProcessDeviceInfoList(&layer->DeviceInfoList);
    GExport.store(layer, std::memory_order_release);
    ManagementSourceID = EnsureManagementSource();
    ManagementLogIndex.store(layer->ManagementList.empty() ? -1 : layer->ManagementList[0]->LogIndex());
    LogSettingRefusals(ManagementLogIndex.load());
    GInitialized = true;
}

// Waits until no call is inside an export, at most CUnloadWaitMs; the gate is closed.
// Meanwhile the pause of a paced replay inside a read is ended again and again (a read
// that was waiting for the export lock may start one after the first end).
// Not checked: it enters the layer's lock by hand, as the unload does.
bool WaitForCallsToLeave(TExportLayer& layer) VQ_NO_THREAD_SAFETY_ANALYSIS {
    const uint64_t until = vq::platform::MonotonicMs() + uint64_t(CUnloadWaitMs);
    while (GCallsInside.load() != 0) {
        layer.Lock.Enter();
        for (auto& source : layer.ManagementList) source->CancelRead();
        layer.Lock.Leave();
        const uint64_t now = vq::platform::MonotonicMs();
        if (now >= until) return GCallsInside.load() == 0;
        CallsLeft().WaitFor(int64_t(std::min<uint64_t>(until - now, 10)));
    }
    return true;
}

// Not checked: it enters the lock of the layer it is about to free by hand, not through
// TExportLock, which the analysis knows as the export lock.
bool MultiSourceFinalize() VQ_NO_THREAD_SAFETY_ANALYSIS {
    TExportLayer* layer = GExport.load();
    if (!layer) return true;
    GGateClosed.store(true);
    if (!WaitForCallsToLeave(*layer)) {
        // Only at a process exit can a host thread still be inside (a dlclose while a call
        // runs is the host's fault): the process ends with the calls, and whatever they
        // use stays as it is.
        LogError(MgmtLog(), "Unload: " + std::to_string(GCallsInside.load()) + " calls still running after " +
                                std::to_string(CUnloadWaitMs) + " ms, the sources are left as they are");
        return false;
    }
    layer->Lock.Enter();
    for (auto& slot : layer->ReportOrders) slot.Occupied = false;
    layer->ReportOrderCount = 0;
    try {
        LogWriteLn(MgmtLog(), "TMultiList.Destroy, count=" + std::to_string(layer->ManagementList.size()));
        layer->ManagementList.clear();
    } catch (const std::exception& e) {
        LogException(MgmtLog(), "Free ManagementList failed", e);
    } catch (...) {
        LogError(MgmtLog(), "Free ManagementList failed");
    }
    ClearLocalDevices();
    SetProcessDeviceInfoList(nullptr);
    layer->Lock.Leave();
    GExport.store(nullptr, std::memory_order_release);
    delete layer;
    GInitialized = false;
    return true;
}

__attribute__((constructor)) void LibraryLoad() {
    try {
        LogUnitInitialize();
        MultiSourceInitialize();
    } catch (...) {}
}

__attribute__((destructor)) void LibraryUnload() {
    try {
        // The logs go only with the sources: a call still inside may write to them.
        if (MultiSourceFinalize()) LogUnitFinalize();
    } catch (...) {}
}

// Per-source export answering a code: 10 for an invalid id, else what body returns.
template <class F> int32_t SourceCode(const char* where, int32_t id, F&& body) {
    return Protect(where, int32_t(0), [&] {
        TExportLock lock;
        TSourceItem* source = FindSourceItem(id);
        if (!source) return ApiCode::InvalidSource;
        return int32_t(body(*source));
    });
}

// Per-source getter: neutral for an invalid id.
template <class R, class F> R SourceGet(const char* where, int32_t id, R neutral, F&& body) {
    return Protect(where, neutral, [&] {
        TExportLock lock;
        TSourceItem* source = FindSourceItem(id);
        if (!source) return neutral;
        return R(body(*source));
    });
}

// Per-source procedure: nothing for an invalid id.
template <class F> void SourceDo(const char* where, int32_t id, F&& body) {
    ProtectVoid(where, [&] {
        TExportLock lock;
        TSourceItem* source = FindSourceItem(id);
        if (source) body(*source);
    });
}

// Per-source export with a text result (rule R).
template <class F> const char* SourceText(const char* where, int32_t id, F&& body) {
    return Protect(where, static_cast<const char*>(nullptr), [&] {
        TExportLock lock;
        TSourceItem* source = FindSourceItem(id);
        if (!source) return ResultText(SourceNotFoundText(id));
        return ResultText(body(*source));
    });
}

int32_t OpenTcpLogCommon(const char* where, int32_t id, char* ipPort, const char* mode, bool withTime,
                         const char* time) {
    return Protect(where, int32_t(0), [&] {
        TExportLock lock;
        TSourceItem* source = FindSourceItem(id);
        if (!source) {
            DeliverB1(ipPort, SourceNotFoundText(id), ApiCode::InvalidSource);
            return ApiCode::InvalidSource;
        }
        for (const char* text : {static_cast<const char*>(ipPort), mode, time}) {
            if (TextFits(text)) continue;
            const int32_t refused = ResultToApiCode(VQ_Err_BadFormat);
            DeliverB1(ipPort, "Invalid TCP log request: " + TooLong(text), refused);
            return refused;
        }
        std::string address = InText(ipPort);
        int32_t result = ResultToApiCode(source->OpenTcpLog(address, InText(mode), withTime, InText(time)));
        DeliverB1(ipPort, address, result);
        return result;
    });
}

} // namespace

// ======================================================================================
// Exports
// ======================================================================================

} // namespace vq

using namespace vq;

extern "C" {

// ---- sources, options and version ----------------------------------------------------------

VQ_API int32_t CreateMultiSource(void) {
    return Protect("CreateMultiSource", int32_t(-1), [] { return CreateSourceLocked(); });
}

VQ_API void Multi_ConfigGlobalReceiveEvent(void* event, vq_bool resetEventFlag) {
    GlobalReceiveEvent.store(static_cast<TVQ_Event*>(event));
    GlobalResetEventFlag.store(resetEventFlag != 0);
}

VQ_API void Multi_Option(int32_t code) {
    ProtectVoid("Multi_Option", [&] {
        if (code == COptionRawData) GlobalRawMode.store(true);
        else if (code == COption7019) GlobalOpt7019.store(true);
        else return;
        for (int32_t id = 0;; ++id) {
            TSourceItem* source = FindSourceItem(id);
            if (!source) break;
            TExportLock lock;
            source->SetRawMode(GlobalRawMode.load());
            source->SetOpt7019(GlobalOpt7019.load());
        }
    });
}

VQ_API const char* Multi_GetDLLVersion(void) {
    return Protect("Multi_GetDLLVersion", static_cast<const char*>(nullptr), [] {
        TExportLock lock;
        SetResultBuffer(CVQ_DllVersion);
        return static_cast<const char*>(ResultBuffer);
    });
}

// ---- enumeration and host ------------------------------------------------------------------

VQ_API int32_t Multi_EnumerateDevices(char* list, uint8_t flags) {
    return Protect("Multi_EnumerateDevices", int32_t(0), [&] {
        TExportLock lock;
        TExportLayer* layer = lock.Layer();
        if (!layer) return int32_t(0);
        ClearEnumerateErrorText();
        std::string text;
        const int32_t errorBits = EnumerateLocalDevices(flags, text);
        if (text.size() + 1 > CTextBufferSize) AppendEnumerateError("Buffer too small");
        if (list) CopyOut(list, CTextBufferSize, text);
        return errorBits;
    });
}

VQ_API const char* Multi_GetEnumerateDevicesErrorMsg(void) {
    return Protect("Multi_GetEnumerateDevicesErrorMsg", static_cast<const char*>(nullptr), [] {
        TExportLock lock;
        return lock.Layer() ? ResultText(EnumerateErrorText()) : nullptr;
    });
}

VQ_API int32_t Multi_GetHostAndIPs(char* host, char* ips, char* error) {
    return Protect("Multi_GetHostAndIPs", int32_t(0), [&] {
        LogWriteLn(MgmtLog(), "Multi_GetHostAndIPs vor Lock");
        TExportLock lock;
        LogWriteLn(MgmtLog(), "Multi_GetHostAndIPs nach Lock");
        std::string hostName, errorText;
        const std::optional<TStringList> found = GetLocalHostAndIPs(hostName, errorText);
        if (!found) {
            LogError(MgmtLog(), "Multi_GetHostAndIPs failed: " + errorText + " host=: " + hostName);
            return int32_t(0);
        }
        std::string list;
        for (const std::string& ip : *found) list += (list.empty() ? "" : ",") + ip;
        LogWriteLn(MgmtLog(), "Multi_GetHostAndIPs: host=" + hostName + ", ips=" + list);
        constexpr size_t CHostTextSize = 80;
        bool cut = CopyOut(host, CHostTextSize, hostName);
        cut = CopyOut(ips, CHostTextSize, list) || cut;
        cut = CopyOut(error, CHostTextSize, errorText) || cut;
        return cut ? ApiCode::TextCut : ApiCode::Ok;
    });
}

// ---- connection ------------------------------------------------------------------------------

VQ_API int32_t Multi_OpenConnectionEx(int32_t id, char* conn, vq_bool blockingIO, vq_bool tool) {
    return Protect("Multi_OpenConnectionEx", int32_t(0), [&] {
        TExportLock lock;
        TSourceItem* source = FindSourceItem(id);
        std::string errorText;
        int32_t result;
        if (!source) {
            result = ApiCode::InvalidSource;
            errorText = SourceNotFoundText(id);
        } else {
            std::string connText = InText(conn);
            uint8_t userID = 255;
            std::string port, baud;
            const bool fits = TextFits(conn);
            TVQ_Result r = fits ? source->SplitConnectionString(connText, userID, port, baud) : VQ_Err_BadFormat;
            const int32_t log = source->LogIndex();
            if (!fits) {
                errorText = "Invalid connection string: " + TooLong(conn);
                LogError(log, "SplitConnectionString: " + errorText);
            } else if (r == VQ_Err_BadFormat) {
                errorText = "Invalid connection string: " + connText;
                LogError(log, "SplitConnectionString: " + errorText);
            } else {
                LogWriteLn(log, "Multi_OpenConnection_i: UserID=" + std::to_string(userID) + ", Port=" + port +
                                    ", Baud=" + baud);
                source->CloseConnection();
                r = source->OpenConnection(userID, port, baud, blockingIO != 0, tool != 0);
                if (r != VQ_No_Err) {
                    errorText = source->LastOpenError();
                    if (r == VQ_Err_BadFormat) errorText += connText;
                    LogError(log, "Multi_OpenConnection_i: " + errorText);
                }
            }
            if (r == VQ_No_Err) {
                result = ApiCode::Ok;
                if (auto info = source->GetDeviceInfo()) lock.Layer()->DeviceInfoList.AddOrMerge(std::move(info));
            } else {
                result = ApiCode::Failure;
                LogError(log, "Multi_OpenConnectionEx(" + std::to_string(id) + "): " + errorText);
            }
        }
        if (!errorText.empty()) CopyOut(conn, CTextBufferSize, errorText);
        return result;
    });
}

VQ_API int32_t Multi_OpenConnection(int32_t id, char* conn, vq_bool blockingIO) {
    return Multi_OpenConnectionEx(id, conn, blockingIO, 0);
}

VQ_API int32_t Multi_OpenConnectionTool(int32_t id, char* conn, vq_bool blockingIO) {
    return Multi_OpenConnectionEx(id, conn, blockingIO, 1);
}

VQ_API void Multi_CloseConnection(int32_t id) {
    ProtectVoid("Multi_CloseConnection", [&] {
        TExportLock lock;
        TSourceItem* source = FindSourceItem(id);
        if (!source) return;
        LogWriteLn(source->LogIndex(), "Multi_CloseConnection(" + std::to_string(id) + ")");
        source->CloseConnection();
    });
}

VQ_API int32_t Multi_RemoteLogin(int32_t id, int32_t code, char* text) {
    return Protect("Multi_RemoteLogin", int32_t(0), [&] {
        TExportLock lock;
        TSourceItem* source = FindSourceItem(id);
        if (!source) {
            DeliverB1(text, SourceNotFoundText(id), ApiCode::InvalidSource);
            return ApiCode::InvalidSource;
        }
        std::string answer;
        int32_t result = ResultToApiCode(source->RemoteLogin(code, answer));
        DeliverB1(text, answer, result);
        return result;
    });
}

// ---- reports and commands ------------------------------------------------------------------

VQ_API int32_t Multi_GetReportEx(int32_t id, char* line, int64_t* deviceMs) {
    return Protect("Multi_GetReportEx", int32_t(0), [&] {
        TPlacedOrder placed;
        {
            TExportLock lock;
            TExportLayer* layer = lock.Layer();
            if (!layer) return int32_t(0);
            int32_t early = ApiCode::Ok;
            if (!PlaceReportOrder(*layer, id, line, placed, early)) return early;
        }
        const TReadFailure failure = ExecuteReportOrder(placed);
        TExportLock lock;
        return CollectReportOrder(lock.Layer(), placed, failure, line, deviceMs);
    });
}

VQ_API int32_t Multi_GetReport(int32_t id, char* line) {
    int64_t deviceMs = 0;
    return Multi_GetReportEx(id, line, &deviceMs);
}

VQ_API int32_t Multi_GetToolsData(int32_t id, char* data) {
    return Protect("Multi_GetToolsData", int32_t(0), [&] {
        TExportLock lock;
        TSourceItem* source = FindSourceItem(id);
        if (!source) return DeliverB2(data, SourceNotFoundText(id), ApiCode::InvalidSource);
        std::string text;
        int32_t result = ResultToApiCode(source->GetToolsData(text));
        return DeliverB2(data, text, result);
    });
}

VQ_API int32_t Multi_SendCommand(int32_t id, char* cmd, int32_t len) {
    return Protect("Multi_SendCommand", int32_t(0), [&] {
        if (len < 1 || len > 127) {
            CopyOut(cmd, CTextBufferSize, "Invalid command length = " + std::to_string(len) + ", valid: 1..127");
            return ApiCode::InvalidCommand;
        }
        TExportLock lock;
        TSourceItem* source = FindSourceItem(id);
        if (!source) {
            CopyOut(cmd, CTextBufferSize, SourceNotFoundText(id));
            return ApiCode::InvalidSource;
        }
        std::string command = cmd ? std::string(cmd, size_t(len)) : std::string();
        int32_t result = ResultToApiCode(source->SendCommand(command));
        DeliverB1(cmd, command, result);
        return result;
    });
}

VQ_API int32_t Multi_GetPendingCmdsCount(int32_t id) {
    return Protect("Multi_GetPendingCmdsCount", int32_t(0), [&] {
        TExportLock lock;
        TSourceItem* source = FindSourceItem(id);
        return source ? int32_t(source->GetPendingCmdsCount()) : int32_t(0);
    });
}

VQ_API int32_t Multi_SetCommandLimit(int32_t id, int32_t limit) {
    return SourceCode("Multi_SetCommandLimit", id, [&](TSourceItem& s) {
        s.SetCommandLimit(uint32_t(limit));
        return ApiCode::Ok;
    });
}

VQ_API int32_t Multi_SetDecimalSeparator(int32_t id, char separator) {
    return SourceCode("Multi_SetDecimalSeparator", id, [&](TSourceItem& s) {
        s.SetDecimalSeparator(separator);
        return ApiCode::Ok;
    });
}

VQ_API int32_t Multi_SetQOR(int32_t id, int32_t mode) {
    return SourceCode("Multi_SetQOR", id, [&](TSourceItem& s) {
        s.SetQOR(mode);
        return ApiCode::Ok;
    });
}

VQ_API int32_t Multi_SetSend7016(int32_t id, vq_bool on) {
    return SourceCode("Multi_SetSend7016", id, [&](TSourceItem& s) {
        s.SetSend7016(on != 0);
        return ApiCode::Ok;
    });
}

// ---- device information ----------------------------------------------------------------------

VQ_API void* Multi_GetActualDevice(int32_t id) {
    return SourceGet("Multi_GetActualDevice", id, static_cast<void*>(nullptr),
                     [](TSourceItem& s) { return s.ActualDeviceHandle(); });
}

VQ_API uint8_t Multi_GetUserID(int32_t id) {
    return SourceGet("Multi_GetUserID", id, uint8_t(255), [](TSourceItem& s) { return s.GetUserID(); });
}

VQ_API int32_t Multi_GetSerialNumber(int32_t id) {
    return SourceGet("Multi_GetSerialNumber", id, int32_t(-1), [](TSourceItem& s) { return s.GetSerialNumber(); });
}

VQ_API int32_t Multi_GetFirmwareVersion(int32_t id) {
    return SourceGet("Multi_GetFirmwareVersion", id, int32_t(-1),
                     [](TSourceItem& s) { return s.GetFirmwareVersion(); });
}

VQ_API uint16_t Multi_GetHardFeature(int32_t id) {
    return SourceGet("Multi_GetHardFeature", id, uint16_t(0), [](TSourceItem& s) { return s.GetHardFeature(); });
}

VQ_API vq_bool Multi_HasFRam(int32_t id) {
    return SourceGet("Multi_HasFRam", id, vq_bool(0),
                     [](TSourceItem& s) { return vq_bool((s.GetHardFeature() & 0x4000) != 0); });
}

VQ_API int32_t Multi_GetDeviceStartState(int32_t id) {
    return SourceGet("Multi_GetDeviceStartState", id, int32_t(0),
                     [](TSourceItem& s) { return s.GetDeviceStartState(); });
}

VQ_API vq_bool Multi_IsFileDevice(int32_t id) {
    return SourceGet("Multi_IsFileDevice", id, vq_bool(0), [](TSourceItem& s) { return vq_bool(s.IsFileDevice()); });
}

VQ_API vq_bool Multi_IsSerialDevice(int32_t id) {
    return SourceGet("Multi_IsSerialDevice", id, vq_bool(0),
                     [](TSourceItem& s) { return vq_bool(DeviceKind(s.GetDeviceType()).IsSerialPort); });
}

VQ_API int32_t Multi_GetBufferAmount(int32_t id) {
    return SourceGet("Multi_GetBufferAmount", id, int32_t(0), [](TSourceItem& s) { return s.GetBufferAmount(); });
}

VQ_API vq_bool Multi_GetBufferAmounts(int32_t id, int32_t* a, int32_t* b) {
    if (a) *a = 0;
    if (b) *b = 0;
    return SourceGet("Multi_GetBufferAmounts", id, vq_bool(0), [&](TSourceItem& s) {
        int32_t count = 0, peak = 0;
        s.GetBufferAmounts(count, peak);
        if (a) *a = count;
        if (b) *b = peak;
        return vq_bool(1);
    });
}

VQ_API int32_t Multi_GetTransmitBufferAmount(int32_t id) {
    return SourceGet("Multi_GetTransmitBufferAmount", id, int32_t(0),
                     [](TSourceItem& s) { return s.GetTransmitBufferAmount(); });
}

// ---- device settings -------------------------------------------------------------------------

VQ_API int32_t Multi_SetQORCalibrationData(int32_t id, const char* text) {
    return SourceCode("Multi_SetQORCalibrationData", id, [&](TSourceItem& s) {
        if (!TextFits(text)) {
            LogError(s.LogIndex(), "Multi_SetQORCalibrationData: data of " + TooLong(text));
            return ApiCode::Failure;
        }
        return s.SetQORCalibrationData(InText(text));
    });
}

VQ_API int32_t Multi_GetCalibFactorFloatToInt(int32_t id) {
    return SourceGet("Multi_GetCalibFactorFloatToInt", id, int32_t(0),
                     [](TSourceItem& s) { return s.GetCalibFactorFloatToInt(); });
}

VQ_API int32_t Multi_SetCalibFactorFloatToInt(int32_t id, int32_t factor) {
    if (factor < 1) return ApiCode::Failure;
    return SourceCode("Multi_SetCalibFactorFloatToInt", id, [&](TSourceItem& s) {
        s.SetCalibFactorFloatToInt(factor);
        return ApiCode::Ok;
    });
}

VQ_API int32_t Multi_ReadFHRData(int32_t id) {
    return SourceCode("Multi_ReadFHRData", id, [](TSourceItem& s) { return s.ReadFHRData(); });
}

VQ_API int32_t Multi_SetFHRData(int32_t id, const char* text) {
    return SourceCode("Multi_SetFHRData", id, [&](TSourceItem& s) {
        if (!TextFits(text)) {
            LogError(s.LogIndex(), "Multi_SetFHRData: data of " + TooLong(text));
            return ApiCode::Failure;
        }
        return s.SetFHRData(InText(text));
    });
}

// ---- logging and output path -------------------------------------------------------------------

VQ_API const char* Multi_Debug(int32_t id, vq_bool on, const char* name) {
    return SourceText("Multi_Debug", id, [&](TSourceItem& s) {
        if (!TextFits(name)) return "Logfile not created: log name of " + TooLong(name);
        std::string error = s.SetDebug(on != 0, name ? InText(name) : std::to_string(id));
        if (on && error.empty() && s.LogIndex() == MgmtLog()) LogSettingRefusals(s.LogIndex());
        return error;
    });
}

VQ_API const char* Multi_DebugStream(int32_t id, vq_bool on, const char* name) {
    return SourceText("Multi_DebugStream", id, [&](TSourceItem& s) {
        if (!TextFits(name)) return "Logfile not created: log name of " + TooLong(name);
        return s.SetDebugStream(on != 0, InText(name));
    });
}

VQ_API const char* Multi_DebugGetFilename(int32_t id) {
    return SourceText("Multi_DebugGetFilename", id, [](TSourceItem& s) { return s.GetDebugFilename(); });
}

VQ_API int32_t Multi_DebugFlags(int32_t id, vq_bool reportLog, vq_bool lowLevelLog) {
    return SourceCode("Multi_DebugFlags", id, [&](TSourceItem& s) {
        LogWriteLn(s.LogIndex(), "Multi_DebugFlags(" + std::to_string(id) + "): ReportLog=" + BoolToStr(reportLog) +
                                     ", LowLevelLog=" + BoolToStr(lowLevelLog));
        s.SetReportLog(reportLog != 0);
        s.SetLowLevelLog(lowLevelLog != 0);
        return ApiCode::Ok;
    });
}

VQ_API int32_t Multi_DebugDeleteNoError(int32_t id, vq_bool value) {
    return SourceCode("Multi_DebugDeleteNoError", id, [&](TSourceItem& s) {
        LogWriteLn(s.LogIndex(), "Multi_DebugDeleteNoError(" + std::to_string(id) + "): Value=" + BoolToStr(value));
        s.SetDebugDeleteNoError(value != 0);
        return ApiCode::Ok;
    });
}

VQ_API int32_t Multi_DebugLogLimit(int32_t id, uint8_t logType, int32_t limit) {
    return SourceCode("Multi_DebugLogLimit", id, [&](TSourceItem& s) {
        s.SetDebugLogLimit(logType, limit);
        return ApiCode::Ok;
    });
}

VQ_API void Multi_DebugDefault(const char* text) {
    ProtectVoid("Multi_DebugDefault", [&] {
        if (!TextFits(text)) {
            LogError(MgmtLog(), "Multi_DebugDefault: text of " + TooLong(text));
            return;
        }
        const std::string t = InText(text);
        if (!t.empty()) LogWriteLn(MgmtLog(), t);
    });
}

VQ_API const char* Multi_GetOutputPath(int32_t id) {
    return Protect("Multi_GetOutputPath", static_cast<const char*>(nullptr), [&] {
        TExportLock lock;
        TSourceItem* source = FindSourceItem(id);
        SetResultBuffer(source ? source->GetOutputPath() : SourceNotFoundText(id));
        return static_cast<const char*>(ResultBuffer);
    });
}

VQ_API const char* Multi_SetOutputPath(int32_t id, const char* path) {
    return SourceText("Multi_SetOutputPath", id, [&](TSourceItem& s) {
        std::string p = InText(path);
        if (!p.empty() && (p.back() == '/' || p.back() == '\\')) p.pop_back();
        // Kept with a "/" at its end, which must fit as well.
        if (!TextFits(path) || p.size() + 1 > CMaxInText) {
            LogError(s.LogIndex(), s.LogPrefix() + ".SetOutputPath: path invalid, " + TooLong(path));
            return "Invalid path: " + TooLong(path);
        }
        return s.SetOutputPath(p);
    });
}

// ---- recording and archive -----------------------------------------------------------------------

VQ_API int32_t Multi_StartSaveBinaryData(int32_t id, const char* name) {
    return SourceCode("Multi_StartSaveBinaryData", id, [&](TSourceItem& s) {
        if (!TextFits(name)) {
            LogError(s.LogIndex(), "Multi_StartSaveBinaryData: name of " + TooLong(name));
            return ApiCode::NotConnected;
        }
        return s.StartSaveBinaryData(InText(name)) ? ApiCode::Ok : ApiCode::NotConnected;
    });
}

VQ_API int32_t Multi_StopSaveBinaryData(int32_t id) {
    return SourceCode("Multi_StopSaveBinaryData", id,
                      [](TSourceItem& s) { return s.StopSaveBinaryData() ? ApiCode::Ok : ApiCode::NotConnected; });
}

VQ_API int32_t Multi_StartSaveReportData(int32_t id, const char* name) {
    return SourceCode("Multi_StartSaveReportData", id, [&](TSourceItem& s) {
        if (!TextFits(name)) {
            LogError(s.LogIndex(), "Multi_StartSaveReportData: name of " + TooLong(name));
            return ApiCode::NotConnected;
        }
        return s.StartSaveReportData(InText(name)) ? ApiCode::Ok : ApiCode::NotConnected;
    });
}

VQ_API int32_t Multi_StopSaveReportData(int32_t id) {
    if (!GExport.load()) return ApiCode::Ok;
    return SourceCode("Multi_StopSaveReportData", id,
                      [](TSourceItem& s) { return s.StopSaveReportData() ? ApiCode::Ok : ApiCode::Failure; });
}

VQ_API int32_t Multi_EnableArchive(int32_t id, vq_bool on) {
    return SourceCode("Multi_EnableArchive", id, [&](TSourceItem& s) {
        s.EnableArchive(on != 0);
        return ApiCode::Ok;
    });
}

VQ_API int32_t Multi_SetupArchive(int32_t id, char* path) {
    return Protect("Multi_SetupArchive", int32_t(0), [&] {
        TExportLock lock;
        TSourceItem* source = FindSourceItem(id);
        if (!source) {
            DeliverB1(path, SourceNotFoundText(id), ApiCode::InvalidSource);
            return ApiCode::InvalidSource;
        }
        std::string answer;
        if (!TextFits(path)) answer = "Invalid path: " + TooLong(path);
        else source->SetupArchive(InText(path), answer);
        int32_t result = answer.empty() ? ApiCode::Ok : ApiCode::Failure;
        DeliverB1(path, answer, result);
        return result;
    });
}

// ---- TCP server and client ------------------------------------------------------------------------

VQ_API int32_t Multi_StartTcpServer(int32_t id, uint16_t* port) {
    return SourceCode("Multi_StartTcpServer", id, [&](TSourceItem& s) {
        uint16_t p = port ? *port : 0;
        LogWriteLn(s.LogIndex(), "Multi_StartTcpServer(" + std::to_string(id) + ") aPort=" + std::to_string(p));
        if (!port) {
            // Without a place for the bound port the host could not reach the server.
            LogError(s.LogIndex(), "Multi_StartTcpServer: no port variable given, server not started");
            return ApiCode::Failure;
        }
        if (!s.StartTcpServer(p)) return ApiCode::Failure;
        if (port) *port = p;
        return ApiCode::Ok;
    });
}

VQ_API int32_t Multi_StopTcpServer(int32_t id) {
    return SourceCode("Multi_StopTcpServer", id,
                      [](TSourceItem& s) { return s.StopTcpServer() == 0 ? ApiCode::Ok : ApiCode::Failure; });
}

VQ_API const char* Multi_GetTcpServerError(int32_t id) {
    return SourceText("Multi_GetTcpServerError", id, [](TSourceItem& s) { return s.GetTcpServerError(); });
}

VQ_API void Multi_TcpReportLog(int32_t id, const char* text, int32_t logType) {
    if (!text) return;
    SourceDo("Multi_TcpReportLog", id, [&](TSourceItem& s) {
        if (TextFits(text)) s.TcpReportLog(InText(text), logType);
        else LogError(s.LogIndex(), "Multi_TcpReportLog: text of " + TooLong(text));
    });
}

VQ_API void Multi_TcpClearLogData(int32_t id, int32_t logType, int32_t code, int32_t subCode) {
    SourceDo("Multi_TcpClearLogData", id, [&](TSourceItem& s) { s.TcpClearLogData(logType, code, subCode); });
}

VQ_API void Multi_TcpSaveLogData(int32_t id, const char* text, int32_t logType, int32_t code, int32_t subCode) {
    if (!text) return;
    SourceDo("Multi_TcpSaveLogData", id, [&](TSourceItem& s) {
        if (TextFits(text)) s.TcpSaveLogData(InText(text), logType, code, subCode);
        else LogError(s.LogIndex(), "Multi_TcpSaveLogData: text of " + TooLong(text));
    });
}

VQ_API int32_t Multi_SetTcpAppDataCallback(int32_t id, TVQ_OnAppDataFunc callback, void* context) {
    return SourceCode("Multi_SetTcpAppDataCallback", id, [&](TSourceItem& s) {
        TVQ_OnAppData handler = TVQ_OnAppData::FromHost(callback, context);
        return ResultToApiCode(s.SetTcpAppDataCallback(handler));
    });
}

VQ_API int32_t Multi_OpenTcpLog(int32_t id, char* ipPort, const char* mode) {
    return OpenTcpLogCommon("Multi_OpenTcpLog", id, ipPort, mode, false, nullptr);
}

VQ_API int32_t Multi_OpenTcpLogTime(int32_t id, char* ipPort, const char* mode, const char* time) {
    return OpenTcpLogCommon("Multi_OpenTcpLogTime", id, ipPort, mode, true, time);
}

VQ_API int32_t Multi_OpenTcpLogType(int32_t id, char* ipPort, int32_t logType, const char* time) {
    static const char* const CLogTypeNames[] = {
        "PHASELOG", "FREQLOG", "PHASEDIFFLOG", "QORLOG", "QORDIFFLOG", "PHASEPREDECESSORLOG", "USERLOG1", "USERLOG2"};
    if (logType < 0 || logType > 7) {
        ProtectVoid("Multi_OpenTcpLogType",
                    [&] { CopyOut(ipPort, CTextBufferSize, "Invalid LogType " + std::to_string(logType)); });
        return ApiCode::Failure;
    }
    if (!time) return Multi_OpenTcpLog(id, ipPort, CLogTypeNames[logType]);
    return Multi_OpenTcpLogTime(id, ipPort, CLogTypeNames[logType], time);
}

VQ_API void Multi_CloseTcpLog(int32_t id) {
    SourceDo("Multi_CloseTcpLog", id, [](TSourceItem& s) { s.CloseTcpLog(); });
}

VQ_API int32_t Multi_GetTcpLog(int32_t id, char* line) {
    return Protect("Multi_GetTcpLog", int32_t(0), [&] {
        TExportLock lock;
        TSourceItem* source = FindSourceItem(id);
        if (!source) return DeliverB2(line, SourceNotFoundText(id), ApiCode::InvalidSource);
        std::string text;
        int32_t result = ResultToApiCode(source->GetTcpLog(text));
        return DeliverB2(line, text, result);
    });
}

VQ_API int32_t Multi_TcpAppData(int32_t id, char* data) {
    return Protect("Multi_TcpAppData", int32_t(0), [&] {
        TExportLock lock;
        TSourceItem* source = FindSourceItem(id);
        if (!source) return DeliverB2(data, SourceNotFoundText(id), ApiCode::InvalidSource);
        std::string text = InText(data);
        int32_t result = ResultToApiCode(source->TcpAppData(text));
        return DeliverB2(data, text, result);
    });
}

// ---- simulator ------------------------------------------------------------------------------------

VQ_API void Multi_ConfigSimulator(vq_bool on) { SetSimulFDIEnabled(on != 0); }

VQ_API int32_t Multi_ConfigSimulatorChannel(int32_t id, int32_t channel, double base, double stdDev) {
    return SourceCode("Multi_ConfigSimulatorChannel", id, [&](TSourceItem& s) {
        LogWriteLn(s.LogIndex(), "Multi_ConfigSimulatorChannel(" + std::to_string(id) +
                                     ") channel=" + std::to_string(channel) + ", base=" + FloatToStr(base) +
                                     ", stdDev=" + FloatToStr(stdDev));
        return ResultToApiCode(s.ConfigSimulatorChannel(channel, base, stdDev));
    });
}

VQ_API void Multi_SimulatorFHR(::TFHRSettings settings) {
    ProtectVoid("Multi_SimulatorFHR", [&] { SetSimulatorFHR(FHRSettingsFromHost(settings)); });
}

} // extern "C"
