// A lock that many readers share without writing a word in common: each
// reader marks one of a few counters, picked once per thread, each on a cache
// line of its own. A writer raises a flag and waits for the counters to
// empty; a reader that finds the flag raised steps back and waits on the
// writers' mutex. Writers go first: once the flag is up no reader enters.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>

namespace iminsp {

class CReadMostlyLock {
public:
    // The counters readers mark; a reader's is the same on every hold.
    static constexpr uint32_t SLOTS = 16;

    CReadMostlyLock() = default;
    CReadMostlyLock(const CReadMostlyLock&) = delete;
    CReadMostlyLock& operator=(const CReadMostlyLock&) = delete;

    // The counter a reader marked, for UnlockShared.
    uint32_t LockShared()
    {
        const uint32_t slot = SlotOfThisThread();
        std::atomic<uint32_t>& readers = slots_[slot].readers;
        for (;;) {
            // Both orders sequentially consistent: a writer's flag and a
            // reader's mark, each stored before the other is read.
            readers.fetch_add(1, std::memory_order_seq_cst);
            if (!writing_.load(std::memory_order_seq_cst))
                return slot;
            readers.fetch_sub(1, std::memory_order_release);
            if (!WaitWhileWriting())
                std::lock_guard<std::mutex> wait(writers_);
        }
    }
    void UnlockShared(uint32_t slot) { slots_[slot].readers.fetch_sub(1, std::memory_order_release); }

    // The counter this thread's holds mark.
    static uint32_t SlotOfThisThread()
    {
        static std::atomic<uint32_t> threads {0};
        thread_local const uint32_t slot = threads.fetch_add(1, std::memory_order_relaxed) % SLOTS;
        return slot;
    }

    void Lock()
    {
        writers_.lock();
        writing_.store(true, std::memory_order_seq_cst);
        // A reader's turn is a lookup's: watched a while, then yielded to.
        for (const SSlot& s : slots_)
            for (int round = 0; s.readers.load(std::memory_order_seq_cst) != 0; ++round)
                if (round < 1024)
                    Pause();
                else
                    std::this_thread::yield();
    }
    void Unlock()
    {
        writing_.store(false, std::memory_order_release);
        writers_.unlock();
    }

private:
    // Whether the writer went within a few microseconds: a writer's turn is
    // one entry's change, far shorter than a sleep and a wake.
    bool WaitWhileWriting() const
    {
        for (int round = 0; round < 256; ++round) {
            if (!writing_.load(std::memory_order_relaxed))
                return true;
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
    struct alignas(64) SSlot {
        std::atomic<uint32_t> readers {0};
    };

    SSlot slots_[SLOTS];
    alignas(64) std::atomic<bool> writing_ {false};
    std::mutex writers_;
};

// Scoped holds of the lock, shared or alone.
class CSharedHold {
public:
    explicit CSharedHold(CReadMostlyLock& lock) : lock_(lock), slot_(lock.LockShared()) { }
    ~CSharedHold() { lock_.UnlockShared(slot_); }
    // The counter this hold marked: few threads share it.
    uint32_t Slot() const { return slot_; }
    CSharedHold(const CSharedHold&) = delete;
    CSharedHold& operator=(const CSharedHold&) = delete;

private:
    CReadMostlyLock& lock_;
    uint32_t slot_;
};

class CExclusiveHold {
public:
    explicit CExclusiveHold(CReadMostlyLock& lock) : lock_(lock) { lock_.Lock(); }
    ~CExclusiveHold() { lock_.Unlock(); }
    CExclusiveHold(const CExclusiveHold&) = delete;
    CExclusiveHold& operator=(const CExclusiveHold&) = delete;

private:
    CReadMostlyLock& lock_;
};

}  // namespace iminsp
