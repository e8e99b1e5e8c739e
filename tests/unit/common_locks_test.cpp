// The directory's lock: readers hold it together, a writer waits for them
// and holds it alone; and the analyser calls' recursive lock.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "common/read_mostly_lock.h"
#include "common/recursive_lock.h"

using namespace iminsp;

namespace {

// Waits up to ten seconds for flag to be set; whether it was.
bool Eventually(const std::atomic<bool>& flag)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!flag.load() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return flag.load();
}

// Whether flag stays clear for a while.
bool StaysClear(const std::atomic<bool>& flag)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return !flag.load();
}

}  // namespace

TEST(ReadMostlyLock, ReadersShareItAndAWriterHoldsItAlone)
{
    CReadMostlyLock lock;
    const uint32_t mine = lock.LockShared();

    // Another reader comes in while this one holds it.
    std::atomic<bool> readerIn {false}, readerOut {false};
    std::thread reader([&] {
        const uint32_t slot = lock.LockShared();
        readerIn = true;
        while (!readerOut.load())
            std::this_thread::yield();
        lock.UnlockShared(slot);
    });
    EXPECT_TRUE(Eventually(readerIn));

    // A writer waits for both readers.
    std::atomic<bool> writerIn {false}, writerOut {false};
    std::thread writer([&] {
        lock.Lock();
        writerIn = true;
        while (!writerOut.load())
            std::this_thread::yield();
        lock.Unlock();
    });
    EXPECT_TRUE(StaysClear(writerIn));
    lock.UnlockShared(mine);
    EXPECT_TRUE(StaysClear(writerIn));
    readerOut = true;
    EXPECT_TRUE(Eventually(writerIn));

    // While it holds the lock no reader enters.
    std::atomic<bool> lateIn {false};
    std::thread late([&] {
        const uint32_t slot = lock.LockShared();
        lateIn = true;
        lock.UnlockShared(slot);
    });
    EXPECT_TRUE(StaysClear(lateIn));
    writerOut = true;
    EXPECT_TRUE(Eventually(lateIn));
    for (std::thread* t : {&reader, &writer, &late})
        t->join();
}

TEST(RecursiveLock, ItsHolderTakesItAgainAndOthersWaitForTheLastRelease)
{
    CRecursiveLock lock;
    lock.lock();
    lock.lock();
    std::atomic<bool> otherIn {false};
    std::thread other([&] {
        lock.lock();
        otherIn = true;
        lock.unlock();
    });
    EXPECT_TRUE(StaysClear(otherIn));
    lock.unlock();
    EXPECT_TRUE(StaysClear(otherIn));
    lock.unlock();
    EXPECT_TRUE(Eventually(otherIn));
    other.join();
    // Free again, for this thread too.
    lock.lock();
    lock.unlock();
}

// Turns short and long on many threads: the long ones send the others to
// sleep, and every release must wake one; no two turns ever overlap.
TEST(RecursiveLock, TurnsNeverOverlapAndSleepersAreWoken)
{
    CRecursiveLock lock;
    std::atomic<int> inside {0};
    std::atomic<bool> overlapped {false};
    uint64_t turns = 0;  // written only under the lock
    constexpr int THREADS = 6;
    constexpr int TURNS = 2000;
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < TURNS; ++i) {
                const std::lock_guard<CRecursiveLock> outer(lock);
                if (inside.fetch_add(1) != 0)
                    overlapped = true;
                if (i % 2 == 0) {
                    const std::lock_guard<CRecursiveLock> inner(lock);
                    ++turns;
                } else {
                    ++turns;
                }
                if ((i + t) % 400 == 0)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                inside.fetch_sub(1);
            }
        });
    for (std::thread& t : threads)
        t.join();
    EXPECT_FALSE(overlapped);
    EXPECT_EQ(turns, uint64_t(THREADS) * TURNS);
}

// Every waiter asleep behind a long turn, and each turn long enough to send
// the rest back to sleep: nothing but each release's wake lets the next one
// in, so a sleeper left uncounted or a wake lost stops the chain.
TEST(RecursiveLock, EachReleaseWakesTheNextSleeper)
{
    CRecursiveLock lock;
    constexpr int THREADS = 8;
    std::atomic<int> through {0};
    std::atomic<bool> allThrough {false};
    lock.lock();
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t)
        threads.emplace_back([&] {
            const std::lock_guard<CRecursiveLock> outer(lock);
            {
                const std::lock_guard<CRecursiveLock> inner(lock);  // its release wakes no one
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            if (through.fetch_add(1) + 1 == THREADS)
                allThrough = true;
        });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(through.load(), 0);
    lock.unlock();
    if (!Eventually(allThrough)) {
        // The rest sleep on for good: no joining them.
        ADD_FAILURE() << through.load() << " of " << THREADS << " threads got through";
        std::fflush(stdout);
        std::_Exit(1);
    }
    for (std::thread& t : threads)
        t.join();
}
