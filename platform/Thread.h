// A thread of the library's own: POSIX thread with a 4 MiB stack, a terminate flag and
// a join. Derive and override Execute, or hand a function to TFunctionThread.
//
// Start, Terminate and WaitFor may be called from any thread but the thread itself
// (WaitFor from the thread itself returns at once). The destructor terminates and
// joins a thread that is still running; a derived class whose Execute uses its own
// members must call StopAndWait in its own destructor.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <pthread.h>

namespace vq::platform {

constexpr size_t CThreadStackSize = 4u * 1024u * 1024u;

// The kernel thread id of the calling thread (what the log shows and report orders keep).
uint32_t CurrentThreadId();

class TThread {
public:
    explicit TThread(size_t stackSize = CThreadStackSize);
    virtual ~TThread();
    TThread(const TThread&) = delete;
    TThread& operator=(const TThread&) = delete;

    // Starts the thread; false when the system refused to create it.
    bool Start();
    void Terminate() { FTerminated.store(true, std::memory_order_release); }
    bool Terminated() const { return FTerminated.load(std::memory_order_acquire); }
    // Joins the thread; does nothing when it never started or was joined already.
    void WaitFor();
    void StopAndWait() {
        Terminate();
        WaitFor();
    }
    bool Running() const { return FRunning.load(std::memory_order_acquire); }
    bool Finished() const { return FFinished.load(std::memory_order_acquire); }
    uint32_t ThreadId() const { return FThreadId.load(std::memory_order_acquire); }

protected:
    virtual void Execute() = 0;

private:
    static void* Trampoline(void* self);
    size_t FStackSize;
    pthread_t FHandle{};
    bool FJoinable = false;
    std::atomic<bool> FTerminated{false};
    std::atomic<bool> FRunning{false};
    std::atomic<bool> FFinished{false};
    std::atomic<uint32_t> FThreadId{0};
};

class TFunctionThread : public TThread {
public:
    explicit TFunctionThread(std::function<void(TThread&)> body, size_t stackSize = CThreadStackSize)
        : TThread(stackSize), FBody(std::move(body)) {}
    ~TFunctionThread() override { StopAndWait(); }

protected:
    void Execute() override { FBody(*this); }

private:
    std::function<void(TThread&)> FBody;
};

} // namespace vq::platform
