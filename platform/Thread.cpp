/*
 * Runs a derived class's Execute on a POSIX thread with a chosen stack size. Start raises the
 * running flag before creating the thread, and Trampoline records the kernel thread id, runs
 * Execute with every exception swallowed, then sets Finished and clears Running. WaitFor joins at
 * most once per Start: only a successful Start sets FJoinable, and only a join clears it.
 */
#include "platform/Thread.h"

#include <sys/syscall.h>
#include <unistd.h>

namespace vq::platform {

uint32_t CurrentThreadId() {
    static thread_local uint32_t id = uint32_t(syscall(SYS_gettid));
    return id;
}

TThread::TThread(size_t stackSize) : FStackSize(stackSize) {}

TThread::~TThread() { StopAndWait(); }

bool TThread::Start() {
    if (FJoinable) return false;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, FStackSize);
    // Raised before pthread_create so that a thread which finishes at once clears it last; raising
    // it after creation could leave Running true for a thread that has already ended.
    FRunning.store(true, std::memory_order_release);
    int rc = pthread_create(&FHandle, &attr, &TThread::Trampoline, this);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        FRunning.store(false, std::memory_order_release);
        return false;
    }
    FJoinable = true;
    return true;
}

void TThread::WaitFor() {
    if (!FJoinable) return;
    // A thread cannot join itself, so WaitFor called from inside Execute returns without joining
    // and FJoinable stays set.
    if (pthread_equal(FHandle, pthread_self())) return;
    pthread_join(FHandle, nullptr);
    FJoinable = false;
}

void* TThread::Trampoline(void* self) {
    auto* t = static_cast<TThread*>(self);
    t->FThreadId.store(CurrentThreadId(), std::memory_order_release);
    try {
        t->Execute();
    } catch (...) {
        // A thread body must not end the process; its owner sees Finished().
    }
    t->FFinished.store(true, std::memory_order_release);
    t->FRunning.store(false, std::memory_order_release);
    return nullptr;
}

} // namespace vq::platform
