// Test fixture: a device whose received bytes the test scripts. Header-only, so that
// it links with the library's static archive in any order.
//
// - Feed writes bytes into the receive ring at once, on the calling thread; FeedAfter
//   has the device's feeder thread write them after a delay (a transport thread's
//   part); WaitFed waits until every scheduled piece is in.
// - Every DeviceWrite is recorded; writes can be made to fail, with or without setting
//   a device error; a write hook lets a test react to a command.
// - SetClosed makes CheckDeviceClosed report the connection gone and set the device
//   error, as a transport does.
//
// Thread-safe: the test thread, the feeder thread and a reading thread may use it at
// the same time.
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "devices/VQ_BaseDevice.h"
#include "platform/Thread.h"

using namespace vq;

namespace vqtest {

class ScriptedDevice : public TVQ_BaseDevice {
public:
    struct Options {
        int32_t LogIndex = -1;
        int32_t Index = 0;
        TVQ_Event* Event = nullptr; // handed-in receive event, or none (own event)
        bool ResetEventWhenEmpty = false;
        TVQ_DeviceType Type = VQ_CDC;
        TVQ_PeerType Peer = ptUnknown;
        bool DirectWrite = true;
        bool Opened = true; // PortIsOpened after construction
    };

    ScriptedDevice() : ScriptedDevice(Options{}) {}
    explicit ScriptedDevice(const Options& o) : TVQ_BaseDevice(o.LogIndex, o.Index, o.Event, o.ResetEventWhenEmpty) {
        SetDeviceType(o.Type);
        SetPeerType(o.Peer);
        SetDirectWrite(o.DirectWrite);
        SetPortIsOpened(o.Opened);
    }
    ~ScriptedDevice() override { StopFeeder(); }

    // ---- Received bytes

    bool Feed(std::string_view bytes) { return ReceiveBuffer().WriteString(bytes); }
    bool FeedTools(std::string_view bytes) { return ToolsBuffer().WriteString(bytes); }
    // The feeder thread writes bytes delayMs from now (pieces go in in order of time).
    void FeedAfter(int delayMs, std::string bytes) {
        std::lock_guard<std::mutex> g(FFeedLock);
        if (!FFeeder) {
            FFeeder = std::make_unique<vq::platform::TFunctionThread>([this](vq::platform::TThread&) { FeedLoop(); });
            FFeeder->Start();
        }
        const auto due = std::chrono::steady_clock::now() + std::chrono::milliseconds(delayMs);
        auto it = FFeeds.begin();
        while (it != FFeeds.end() && it->Due <= due) ++it;
        FFeeds.insert(it, TFeed{due, std::move(bytes)});
        FFeedCv.notify_all();
    }
    // Waits until every scheduled piece was written; false at the deadline.
    bool WaitFed(int timeoutMs = 10000) {
        std::unique_lock<std::mutex> g(FFeedLock);
        return FFedCv.wait_for(g, std::chrono::milliseconds(timeoutMs), [this] { return FFeeds.empty(); });
    }
    int FeedFailures() {
        std::lock_guard<std::mutex> g(FFeedLock);
        return FFeedFailures;
    }

    // ---- Commands

    std::vector<std::string> Written() {
        std::lock_guard<std::mutex> g(FLock);
        return FWritten;
    }
    size_t WrittenCount() {
        std::lock_guard<std::mutex> g(FLock);
        return FWritten.size();
    }
    // Writes fail from now on; with an error other than VQ_No_Err the device error is set
    // as a transport would.
    void FailWrites(bool fail, TVQ_Result error = VQ_WriteError, std::string text = "scripted write failure") {
        std::lock_guard<std::mutex> g(FLock);
        FFailWrites = fail;
        FWriteError = error;
        FWriteErrorText = std::move(text);
    }
    // Called on the writing thread for each accepted command.
    void SetWriteHook(std::function<void(std::string_view)> hook) {
        std::lock_guard<std::mutex> g(FLock);
        FWriteHook = std::move(hook);
    }
    void SetPendingCmds(int32_t n) { FPendingCmds.store(n); }

    // ---- Connection state

    void SetClosed(bool closed, TVQ_Result error = VQ_DeviceNotConnected, std::string text = "scripted device closed") {
        std::lock_guard<std::mutex> g(FLock);
        FClosed = closed;
        FClosedError = error;
        FClosedText = std::move(text);
    }
    int CheckClosedCalls() const { return FCheckClosedCalls.load(); }
    int OpenCalls() const { return FOpenCalls.load(); }
    int CloseCalls() const { return FCloseCalls.load(); }

    // Test access to the settings a subclass constructor makes.
    void SetType(TVQ_DeviceType t) { SetDeviceType(t); }
    void SetDirect(bool v) { SetDirectWrite(v); }
    void SetOpened(bool v) { SetPortIsOpened(v); }

    // ---- Device contract

    std::string ToString() override { return "ScriptedDevice"; }
    bool CheckDeviceClosed() override {
        FCheckClosedCalls.fetch_add(1);
        std::lock_guard<std::mutex> g(FLock);
        if (!FClosed) return false;
        SetPortIsOpened(false);
        SetDeviceError(FClosedError, FClosedText);
        return true;
    }
    int32_t GetPendingCmdsCount() override { return FPendingCmds.load(); }
    bool ClosePort() override {
        FCloseCalls.fetch_add(1);
        SetPortIsOpened(false);
        return true;
    }
    bool OpenPort(std::string& errorText) override {
        FOpenCalls.fetch_add(1);
        errorText.clear();
        SetPortIsOpened(true);
        return true;
    }
    bool DeviceWrite(std::string_view data) override {
        std::function<void(std::string_view)> hook;
        {
            std::lock_guard<std::mutex> g(FLock);
            if (FFailWrites) {
                if (FWriteError != VQ_No_Err) SetDeviceError(FWriteError, FWriteErrorText);
                return false;
            }
            FWritten.emplace_back(data);
            hook = FWriteHook;
        }
        if (hook) hook(data);
        return true;
    }

private:
    struct TFeed {
        std::chrono::steady_clock::time_point Due;
        std::string Bytes;
    };

    void FeedLoop() {
        std::unique_lock<std::mutex> g(FFeedLock);
        while (!FStop) {
            if (FFeeds.empty()) {
                FFeedCv.wait(g);
                continue;
            }
            const auto due = FFeeds.front().Due;
            if (std::chrono::steady_clock::now() < due) {
                FFeedCv.wait_until(g, due);
                continue;
            }
            TFeed f = std::move(FFeeds.front());
            FFeeds.pop_front();
            if (!ReceiveBuffer().WriteString(f.Bytes)) ++FFeedFailures;
            if (FFeeds.empty()) FFedCv.notify_all();
        }
    }
    void StopFeeder() {
        {
            std::lock_guard<std::mutex> g(FFeedLock);
            FStop = true;
            FFeedCv.notify_all();
        }
        if (FFeeder) FFeeder->StopAndWait();
    }

    std::mutex FLock;
    std::vector<std::string> FWritten;
    bool FFailWrites = false;
    TVQ_Result FWriteError = VQ_WriteError;
    std::string FWriteErrorText;
    std::function<void(std::string_view)> FWriteHook;
    bool FClosed = false;
    TVQ_Result FClosedError = VQ_DeviceNotConnected;
    std::string FClosedText;
    std::atomic<int> FCheckClosedCalls{0};
    std::atomic<int> FOpenCalls{0};
    std::atomic<int> FCloseCalls{0};
    std::atomic<int32_t> FPendingCmds{0};

    std::mutex FFeedLock;
    std::condition_variable FFeedCv;
    std::condition_variable FFedCv;
    std::deque<TFeed> FFeeds;
    int FFeedFailures = 0;
    bool FStop = false;
    std::unique_ptr<vq::platform::TFunctionThread> FFeeder;
};

} // namespace vqtest
