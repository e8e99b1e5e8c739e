#include "connection/packet_scratch.h"

#include <atomic>
#include <mutex>
#include <new>

#include "platform/thread_slot.h"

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
std::atomic<size_t> setsAlive {0};

// The set one thread keeps between its calls. Its thread takes and gives it
// back by an exchange on this word, which no other thread writes while that
// thread runs calls; the last connection's end and the thread's exit empty it
// under the list's lock.
struct SThreadCache {
    std::atomic<SPacketScratch*> scratch {nullptr};
    SThreadCache* previous = nullptr;
    SThreadCache* next = nullptr;
};

// The threads' caches, listed so that the last connection's end can empty
// them all. A thread finds its own through a thread_local pointer, which has
// no destructor: what a thread keeps goes at its exit through a thread slot,
// which stops when the library's static objects go (an unloaded library runs
// nothing at a later thread exit; a C++ thread_local destructor would stay
// registered, and on mingw would run against emulated thread storage that may
// already be freed).
class CThreadCaches {
public:
    CThreadCaches() : slot_(&AtThreadExit) { }
    ~CThreadCaches() { gone.store(true, std::memory_order_relaxed); }
    CThreadCaches(const CThreadCaches&) = delete;
    CThreadCaches& operator=(const CThreadCaches&) = delete;

    // The calling thread's cache, listed on its first call; null when no slot
    // or no memory could be had, or the library's static objects are going.
    static SThreadCache* Mine()
    {
        if (Gone())
            return nullptr;
        if (!mine)
            mine = Caches().Add();
        return mine;
    }
    // Only the calling thread's cache, as made by Mine, or null.
    static SThreadCache* MineIfAny() { return Gone() ? nullptr : mine; }
    static bool Gone() { return gone.load(std::memory_order_relaxed); }

    // Frees the set of every thread; the threads stay listed.
    void EmptyAll()
    {
        std::lock_guard<std::mutex> lock(nodes_.lock);
        for (SThreadCache* c = nodes_.first; c; c = c->next)
            delete c->scratch.exchange(nullptr, std::memory_order_acquire);
    }

    static CThreadCaches& Caches()
    {
        static CThreadCaches caches;
        return caches;
    }

private:
    // Declared before the slot, so the slot goes first and no thread exit
    // reaches the nodes once they are freed.
    struct SNodes {
        std::mutex lock;
        SThreadCache* first = nullptr;
        ~SNodes()
        {
            for (SThreadCache* c = first; c;) {
                SThreadCache* next = c->next;
                delete c->scratch.load(std::memory_order_acquire);
                delete c;
                c = next;
            }
        }
    };

    SThreadCache* Add()
    {
        if (!slot_.Ok())
            return nullptr;
        SThreadCache* cache = new (std::nothrow) SThreadCache();
        if (!cache)
            return nullptr;
        std::lock_guard<std::mutex> lock(nodes_.lock);
        if (!slot_.Set(cache)) {
            delete cache;
            return nullptr;
        }
        cache->next = nodes_.first;
        if (nodes_.first)
            nodes_.first->previous = cache;
        nodes_.first = cache;
        return cache;
    }

    void Remove(SThreadCache* cache)
    {
        std::lock_guard<std::mutex> lock(nodes_.lock);
        (cache->previous ? cache->previous->next : nodes_.first) = cache->next;
        if (cache->next)
            cache->next->previous = cache->previous;
        delete cache->scratch.exchange(nullptr, std::memory_order_acquire);
        delete cache;
    }

    static void AtThreadExit(void* cache) { Caches().Remove(static_cast<SThreadCache*>(cache)); }

    static thread_local SThreadCache* mine;
    static std::atomic<bool> gone;
    SNodes nodes_;
    platform::CThreadSlot slot_;
};

thread_local SThreadCache* CThreadCaches::mine = nullptr;
std::atomic<bool> CThreadCaches::gone {false};

}  // namespace

SPacketScratch::SPacketScratch()
{
    tree.KeepBlocks();
    setsAlive.fetch_add(1, std::memory_order_relaxed);
}

SPacketScratch::~SPacketScratch() { setsAlive.fetch_sub(1, std::memory_order_relaxed); }

size_t ScratchSetsAlive() { return setsAlive.load(std::memory_order_relaxed); }

void ReleaseIfLarge(ByteVector& v)
{
    if (v.capacity() > KEPT_BUFFER_BYTES)
        ByteVector().swap(v);
}

void ConnectionOpened() { liveConnections.fetch_add(1, std::memory_order_relaxed); }

void ConnectionClosed()
{
    if (liveConnections.fetch_sub(1, std::memory_order_acq_rel) != 1)
        return;
    Pool().Clear();
    if (!CThreadCaches::Gone())
        CThreadCaches::Caches().EmptyAll();
}

void SPacketScratch::ClearRunCutShort()
{
    if (!runCutShort)
        return;
    result.Clear();
    list.Clear();
    runCutShort = false;
}

void SPacketScratch::ReleaseLarge()
{
    rewrite.Clear();
    ClearRunCutShort();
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

CScratchLease::CScratchLease() : scratch_(nullptr)
{
    if (SThreadCache* cache = CThreadCaches::Mine())
        scratch_ = cache->scratch.exchange(nullptr, std::memory_order_acquire);
    if (!scratch_)
        scratch_ = Pool().Take();
    if (!scratch_)
        scratch_ = new (std::nothrow) SPacketScratch();
}

CScratchLease::~CScratchLease()
{
    if (!scratch_)
        return;
    scratch_->ReleaseLarge();
    if (SThreadCache* cache = CThreadCaches::MineIfAny()) {
        // Empty unless a call inside this one on the thread gave its set back.
        SPacketScratch* empty = nullptr;
        if (cache->scratch.compare_exchange_strong(empty, scratch_, std::memory_order_release))
            return;
    }
    if (!Pool().Put(scratch_))
        delete scratch_;
}

}  // namespace iminsp
