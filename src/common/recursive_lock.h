// A recursive lock for short turns: a thread that finds it taken watches it
// for a while before it sleeps on it, so turns of a few hundred nanoseconds
// pass from thread to thread without a trip through the system.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>

namespace iminsp {

class CRecursiveLock {
public:
    CRecursiveLock() = default;
    CRecursiveLock(const CRecursiveLock&) = delete;
    CRecursiveLock& operator=(const CRecursiveLock&) = delete;

    void lock()
    {
        const std::thread::id me = std::this_thread::get_id();
        if (owner_.load(std::memory_order_relaxed) == me) {
            ++depth_;
            return;
        }
        if (!TryWhileTaken())
            mutex_.lock();
        taken_.store(true, std::memory_order_relaxed);
        owner_.store(me, std::memory_order_relaxed);
        depth_ = 1;
    }

    void unlock()
    {
        if (--depth_ != 0)
            return;
        owner_.store(std::thread::id(), std::memory_order_relaxed);
        taken_.store(false, std::memory_order_relaxed);
        mutex_.unlock();
    }

private:
    // Takes the mutex if it comes free within a few microseconds.
    bool TryWhileTaken()
    {
        for (int round = 0; round < 32; ++round) {
            if (!taken_.load(std::memory_order_relaxed) && mutex_.try_lock())
                return true;
            for (int i = 0; i < 4; ++i)
                Pause();
        }
        return false;
    }
    static void Pause()
    {
#if defined(__i386__) || defined(__x86_64__)
        __builtin_ia32_pause();
#endif
    }

    std::mutex mutex_;
    std::atomic<bool> taken_ {false};        // read while waiting, to spare the mutex's line
    std::atomic<std::thread::id> owner_ {};  // this thread's own id only when it holds the lock
    uint32_t depth_ = 0;                     // the owner's alone
};

}  // namespace iminsp
