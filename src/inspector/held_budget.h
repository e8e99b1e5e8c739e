// The budget for the bytes all connections of an inspector hold back. Each
// holder tells what it holds after every call (one atomic add, no lock);
// once the total passes the limit, the holders that hold the most pass what
// they hold on unread until the total is within it again.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include <boost/thread/recursive_mutex.hpp>

namespace iminsp {

class CHeldBudget {
public:
    // What holds bytes back: a connection.
    class CHolder {
    public:
        // Passes what it holds on unread; called with the holder claimed.
        virtual void PassHeldOnUnread() = 0;

        // A call of the holder's own, or the budget, has it; false when
        // another has it now.
        bool TryClaim() { return !busy_.exchange(true, std::memory_order_acquire); }
        // Waits while the budget has it (the host never overlaps its own calls).
        void Claim();
        void Release() { busy_.store(false, std::memory_order_release); }

    protected:
        ~CHolder() = default;

    private:
        friend class CHeldBudget;
        std::atomic<uint64_t> held_ {0};
        std::atomic<bool> busy_ {false};
        size_t slot_ = 0;
    };

    explicit CHeldBudget(uint64_t limit);
    CHeldBudget(const CHeldBudget&) = delete;
    CHeldBudget& operator=(const CHeldBudget&) = delete;

    void Join(CHolder& holder);
    void Leave(CHolder& holder);
    // Records what holder holds now; true when the total is past the limit.
    bool Update(CHolder& holder, uint64_t bytes);
    // Has the holders that hold the most, beginning with the largest, pass
    // what they hold on until the total is within the limit. self is claimed
    // by the caller already; holders busy in calls of their own are passed by.
    void Enforce(CHolder& self);

    uint64_t Limit() const { return limit_; }
    uint64_t Total() const { return total_.load(std::memory_order_relaxed); }

private:
    boost::recursive_mutex lock_;  // the host may call in again from a callback
    std::vector<CHolder*> holders_;
    std::atomic<uint64_t> total_ {0};
    const uint64_t limit_;
};

}  // namespace iminsp
