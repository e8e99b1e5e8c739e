#include "connection/packet_scratch.h"

#include <atomic>
#include <new>

namespace iminsp {

namespace {

constexpr size_t KEPT_RUNS = 64;

// Sets of buffers not leased, one per slot; the program's end frees them.
class CScratchPool {
public:
    ~CScratchPool() { Clear(); }
    void Clear()
    {
        for (auto& slot : slots_)
            delete slot.exchange(nullptr, std::memory_order_acquire);
    }
    SPacketScratch* Take()
    {
        for (auto& slot : slots_)
            if (SPacketScratch* s = slot.exchange(nullptr, std::memory_order_acquire))
                return s;
        return nullptr;
    }
    // False when every slot is taken.
    bool Put(SPacketScratch* s)
    {
        for (auto& slot : slots_) {
            SPacketScratch* empty = nullptr;
            if (slot.compare_exchange_strong(empty, s, std::memory_order_release))
                return true;
        }
        return false;
    }

private:
    static constexpr size_t SLOTS = 8;
    std::atomic<SPacketScratch*> slots_[SLOTS] = {};
};

CScratchPool& Pool()
{
    static CScratchPool pool;
    return pool;
}

std::atomic<size_t> liveConnections {0};

}  // namespace

void ReleaseIfLarge(ByteVector& v)
{
    if (v.capacity() > KEPT_BUFFER_BYTES)
        ByteVector().swap(v);
}

void ConnectionOpened() { liveConnections.fetch_add(1, std::memory_order_relaxed); }

void ConnectionClosed()
{
    if (liveConnections.fetch_sub(1, std::memory_order_acq_rel) == 1)
        Pool().Clear();
}

void SPacketScratch::ReleaseLarge()
{
    rewrite.Clear();
    result.Clear();
    list.Clear();
    if (keepLarge)
        return;
    ReleaseIfLarge(packetRoom);
    ReleaseIfLarge(spareRoom);
    tree.ReleaseKeptBlocks();
    if (runs.capacity() > KEPT_RUNS)
        std::vector<SStanzaRun>().swap(runs);
    if (list.items.capacity() > KEPT_RUNS)
        std::vector<SAnalysisItem>().swap(list.items);
}

CScratchLease::CScratchLease() : scratch_(Pool().Take())
{
    if (!scratch_)
        scratch_ = new (std::nothrow) SPacketScratch();
}

CScratchLease::~CScratchLease()
{
    if (!scratch_)
        return;
    scratch_->ReleaseLarge();
    if (!Pool().Put(scratch_))
        delete scratch_;
}

}  // namespace iminsp
