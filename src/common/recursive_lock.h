// A recursive lock for short turns: a thread that finds it taken watches it
// for a while before it sleeps on it, so turns of a few hundred nanoseconds
// pass from thread to thread without a trip through the system.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

namespace iminsp {

// On a line of its own, which a turn takes with one exchange: a free lock
// is taken at the first attempt, before its holder is read, so that a turn
// passing between threads moves the line once.
class alignas(64) CRecursiveLock {
public:
    CRecursiveLock() = default;
    CRecursiveLock(const CRecursiveLock&) = delete;
    CRecursiveLock& operator=(const CRecursiveLock&) = delete;

    void lock()
    {
        const std::thread::id me = std::this_thread::get_id();
        if (!TryTake()) {
            if (owner_.load(std::memory_order_relaxed) == me) {
                ++depth_;
                return;
            }
            if (!TryWhileTaken())
                Sleep();
        }
        owner_.store(me, std::memory_order_relaxed);
        depth_ = 1;
    }

    void unlock()
    {
        if (--depth_ != 0)
            return;
        owner_.store(std::thread::id(), std::memory_order_relaxed);
        if (state_.exchange(FREE, std::memory_order_release) == SLEEPERS)
            Wake();
    }

private:
    enum : uint32_t { FREE, HELD, SLEEPERS };  // SLEEPERS: held, and a thread may sleep on it

    bool TryTake()
    {
        uint32_t expected = FREE;
        return state_.compare_exchange_strong(expected, HELD, std::memory_order_acquire, std::memory_order_relaxed);
    }
    // Takes the lock if it comes free within a few microseconds.
    bool TryWhileTaken()
    {
        for (int round = 0; round < 32; ++round) {
            if (state_.load(std::memory_order_relaxed) == FREE && TryTake())
                return true;
            for (int i = 0; i < 4; ++i)
                Pause();
        }
        return false;
    }
    // Waits until the lock is free and takes it, marked as one a thread may
    // sleep on: its release then wakes one.
    void Sleep()
    {
        std::unique_lock<std::mutex> hold(sleep_);
        while (state_.exchange(SLEEPERS, std::memory_order_acquire) != FREE)
            woken_.wait(hold);
    }
    void Wake()
    {
        // A sleeper marks the lock under sleep_ and waits before it lets go.
        {
            const std::lock_guard<std::mutex> hold(sleep_);
        }
        woken_.notify_one();
    }
    static void Pause()
    {
#if defined(__i386__) || defined(__x86_64__)
        __builtin_ia32_pause();
#endif
    }

    std::atomic<uint32_t> state_ {FREE};
    uint32_t depth_ = 0;                     // the owner's alone
    std::atomic<std::thread::id> owner_ {};  // this thread's own id only when it holds the lock
    // Where threads sleep; touched only while one may.
    alignas(64) std::mutex sleep_;
    std::condition_variable woken_;
};

}  // namespace iminsp
