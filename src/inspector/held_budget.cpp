#include "inspector/held_budget.h"

#include <algorithm>
#include <thread>
#include <utility>

namespace iminsp {

void CHeldBudget::CHolder::Claim()
{
    while (!TryClaim())
        std::this_thread::yield();
}

CHeldBudget::CHeldBudget(uint64_t limit) : limit_(limit) { }

void CHeldBudget::Join(CHolder& holder)
{
    boost::recursive_mutex::scoped_lock lock(lock_);
    holder.slot_ = holders_.size();
    holders_.push_back(&holder);
}

void CHeldBudget::Leave(CHolder& holder)
{
    boost::recursive_mutex::scoped_lock lock(lock_);
    total_.fetch_sub(holder.held_.exchange(0, std::memory_order_relaxed), std::memory_order_relaxed);
    CHolder* last = holders_.back();
    holders_[holder.slot_] = last;
    last->slot_ = holder.slot_;
    holders_.pop_back();
}

bool CHeldBudget::Update(CHolder& holder, uint64_t bytes)
{
    // Only a call that has the holder claimed writes its count (its own, or
    // the budget's in Enforce; Leave claims it too), so a plain load and
    // store do, and an unchanged count, the usual case, writes nothing.
    const uint64_t before = holder.held_.load(std::memory_order_relaxed);
    if (bytes == before)
        return bytes != 0 && Total() > limit_;
    holder.held_.store(bytes, std::memory_order_relaxed);
    const uint64_t total = total_.fetch_add(bytes - before, std::memory_order_relaxed) + (bytes - before);
    return total > limit_;
}

void CHeldBudget::Enforce(CHolder& self)
{
    boost::recursive_mutex::scoped_lock lock(lock_);
    // Rare, and each holder passed gives back at least the average.
    std::vector<std::pair<uint64_t, CHolder*>> largest;
    for (CHolder* h : holders_)
        if (const uint64_t held = h->held_.load(std::memory_order_relaxed))
            largest.emplace_back(held, h);
    std::sort(largest.begin(), largest.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    for (const auto& candidate : largest) {
        if (Total() <= limit_)
            break;
        CHolder* h = candidate.second;
        if (h == &self) {
            h->PassHeldOnUnread();
        } else if (h->TryClaim()) {
            h->PassHeldOnUnread();
            h->Release();
        }
    }
}

}  // namespace iminsp
