#include "analysis/contact_directory.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <new>
#include <thread>

#include "trace/settings.h"

namespace iminsp {

namespace {

// The last generation handed to any directory.
std::atomic<uint32_t> lastGeneration {0};

uint32_t NewGeneration() { return lastGeneration.fetch_add(1, std::memory_order_relaxed) + 1; }

// FNV-1a over the bytes, started from seed.
uint64_t HashBytes(ByteView text, uint64_t seed)
{
    uint64_t hash = seed;
    for (const char c : text)
        hash = (hash ^ static_cast<uint8_t>(c)) * 0x100000001B3ull;
    return hash;
}

constexpr uint64_t OWNER_SEED = 0xCBF29CE484222325ull;
constexpr size_t FIRST_BUCKETS = 64;

}  // namespace

// One block: this header, then the jid's bytes, then room for the name.
struct CContactDirectory::SEntry {
    SEntry* chain;  // the next entry of its bucket
    SEntry* older;  // among all entries
    SEntry* newer;
    SEntry* ownerOlder;  // among its owner's
    SEntry* ownerNewer;
    SOwner* owner;
    uint32_t hash;
    uint32_t jidLength;
    uint32_t nameLength;  // 0: a shared name forgotten for this owner
    uint32_t nameRoom;

    char* Bytes() { return reinterpret_cast<char*>(this + 1); }
    const char* Bytes() const { return reinterpret_cast<const char*>(this + 1); }
    ByteView Jid() const { return ByteView(Bytes(), jidLength); }
    ByteView Name() const { return ByteView(Bytes() + jidLength, nameLength); }

    // A block for jid and name, its links clear; the name's room is what the
    // block's last word leaves, so a slightly longer name fits later.
    static SEntry* Make(SOwner& owner, ByteView jid, ByteView name, uint32_t hash)
    {
        const size_t size = (sizeof(SEntry) + jid.size() + name.size() + 7) & ~size_t(7);
        SEntry* entry = new (::operator new(size)) SEntry {};
        entry->owner = &owner;
        entry->hash = hash;
        entry->jidLength = static_cast<uint32_t>(jid.size());
        entry->nameLength = static_cast<uint32_t>(name.size());
        entry->nameRoom = static_cast<uint32_t>(size - sizeof(SEntry) - jid.size());
        std::memcpy(entry->Bytes(), jid.data(), jid.size());
        if (!name.empty())
            std::memcpy(entry->Bytes() + jid.size(), name.data(), name.size());
        return entry;
    }
    static void Free(SEntry* entry) { ::operator delete(entry); }
};

CContactDirectory::CContactDirectory()
    : CContactDirectory(ConfiguredLimits().contactsPerOwner, ConfiguredLimits().contactsInAll)
{
}

CContactDirectory::CContactDirectory(uint32_t perOwner, uint32_t inAll)
    : perOwner_(perOwner), inAll_(inAll), identity_(NewGeneration()), generation_(identity_)
{
}

CContactDirectory::~CContactDirectory()
{
    for (SEntry* e = oldest_; e;) {
        SEntry* next = e->newer;
        SEntry::Free(e);
        e = next;
    }
}

void CContactDirectory::SetCaps(uint32_t perOwner, uint32_t inAll)
{
    const SChangeHold hold(*this);
    ApplyUses();
    perOwner_ = perOwner;
    inAll_ = inAll;
    EvictToCaps();
}

void CContactDirectory::RememberContact(ByteView owner, ByteView jid, ByteView name)
{
    if (jid.empty() || name.empty())
        return;
    if (NotedAsUse(owner, jid, name))
        return;
    const SChangeHold hold(*this);
    SOwner& o = OwnerFor(owner);
    const uint32_t hash = HashOf(o, HashOfText(jid));
    SEntry* entry = Find(o, jid, hash);
    if (entry) {
        if (entry->Name() != name)
            Rename(entry, name);
        Touch(*entry);
        return;
    }
    try {
        Add(o, jid, name, hash);
    } catch (...) {
        DropOwnerIfEmpty(&o);
        throw;
    }
    DropOwnerIfEmpty(&o);  // when the caps left no room
}

void CContactDirectory::ForgetContact(ByteView owner, ByteView jid)
{
    if (jid.empty())
        return;
    const uint32_t jidHash = HashOfText(jid);
    const SChangeHold hold(*this);
    SOwner* o = FindOwner(owner);
    SEntry* entry = o ? Find(*o, jid, HashOf(*o, jidHash)) : nullptr;
    const SOwner* shared = owner.empty() ? nullptr : shared_;
    const SEntry* sharedEntry = shared ? Find(*shared, jid, HashOf(*shared, jidHash)) : nullptr;
    if (!sharedEntry) {
        if (entry) {
            ApplyUses();  // none may name it after it goes
            Evict(*entry);
            DropOwnerIfEmpty(o);
        }
        return;
    }
    // The shared name stays for the others; an entry without a name hides it
    // from this owner.
    if (entry) {
        if (entry->nameLength != 0) {
            entry->nameLength = 0;
            Changed(*entry->owner);
        }
        Touch(*entry);
        return;
    }
    SOwner& mine = OwnerFor(owner);
    try {
        Add(mine, jid, ByteView(), HashOf(mine, jidHash));
    } catch (...) {
        DropOwnerIfEmpty(&mine);
        throw;
    }
    DropOwnerIfEmpty(&mine);
}

void CContactDirectory::LookupContact(ByteView owner, ByteView jid, ByteString& name)
{
    name.clear();
    if (jid.empty())
        return;
    const uint32_t jidHash = HashOfText(jid);
    {
        CSharedHold shared(lock_);
        SEntry* entry = FindShown(owner, jid, jidHash);
        if (!entry)
            return;
        if (NoteUse(*entry, shared.Slot())) {
            name.assign(entry->Name());
            return;
        }
    }
    // The log is full: applied under the appliers' lock, which keeps every
    // change out while lookups go on, then the entry found again (a change
    // in between may have replaced or removed it) moved.
    const std::lock_guard<CRecursiveLock> order(orderLock_);
    ApplyOwnLog();
    SEntry* entry = FindShown(owner, jid, jidHash);
    if (!entry)
        return;
    Touch(*entry);
    name.assign(entry->Name());
}

bool CContactDirectory::NotedAsUse(ByteView owner, ByteView jid, ByteView name)
{
    const uint32_t jidHash = HashOfText(jid);
    CSharedHold shared(lock_);
    const SOwner* o = FindOwner(owner);
    SEntry* entry = o ? Find(*o, jid, HashOf(*o, jidHash)) : nullptr;
    return entry && entry->Name() == name && NoteUse(*entry, shared.Slot());
}

CContactDirectory::SEntry* CContactDirectory::FindShown(ByteView owner, ByteView jid, uint32_t jidHash) const
{
    const SOwner* own = owner.empty() ? nullptr : FindOwner(owner);
    SEntry* entry = own ? Find(*own, jid, HashOf(*own, jidHash)) : nullptr;
    if (!entry && shared_)
        entry = Find(*shared_, jid, HashOf(*shared_, jidHash));
    return entry;
}

void CContactDirectory::SUseLog::Claim()
{
    while (claimed.exchange(true, std::memory_order_acquire))
        while (claimed.load(std::memory_order_relaxed))
            std::this_thread::yield();  // a log is applied in a few microseconds
}

bool CContactDirectory::NoteUse(SEntry& entry, uint32_t slot) const
{
    SUseLog& log = useLogs_[slot];
    log.Claim();
    const bool room = log.noted < USES_PER_SLOT;
    if (room)
        log.entries[log.noted++] = &entry;
    log.Release();
    return room;
}

void CContactDirectory::ApplyLog(SUseLog& log) const
{
    auto* self = const_cast<CContactDirectory*>(this);
    for (uint32_t i = 0; i < log.noted; ++i)
        self->Touch(*log.entries[i]);
    log.noted = 0;
}

CContactDirectory::SChangeHold::SChangeHold(const CContactDirectory& directory)
    : order_(directory.orderLock_), alone_((directory.ApplyOwnLog(), directory.lock_))
{
    directory.ApplyLog(directory.useLogs_[CReadMostlyLock::SlotOfThisThread()]);
}

void CContactDirectory::ApplyUses() const
{
    for (SUseLog& log : useLogs_)
        ApplyLog(log);
}

void CContactDirectory::ApplyOwnLog() const
{
    SUseLog& log = useLogs_[CReadMostlyLock::SlotOfThisThread()];
    log.Claim();
    ApplyLog(log);
    log.Release();
}

ByteString CContactDirectory::LookupContact(const ByteString& jid)
{
    ByteString name;
    LookupContact(ByteView(), ByteView(jid), name);
    return name;
}

std::vector<CContactDirectory::SContact> CContactDirectory::Contacts() const
{
    const SChangeHold hold(*this);
    ApplyUses();
    std::vector<SContact> out;
    out.reserve(count_);
    for (const SEntry* e = oldest_; e; e = e->newer)
        out.push_back({*e->owner->jid, ByteString(e->Jid()), ByteString(e->Name())});
    return out;
}

size_t CContactDirectory::ContactCount() const
{
    CSharedHold shared(lock_);
    return count_;
}

size_t CContactDirectory::ContactCount(ByteView owner) const
{
    CSharedHold shared(lock_);
    const SOwner* o = FindOwner(owner);
    return o ? o->count : 0;
}

// ---- owners

CContactDirectory::SOwner* CContactDirectory::FindOwner(ByteView owner) const
{
    const auto it = owners_.find(owner);
    return it == owners_.end() ? nullptr : const_cast<SOwner*>(&it->second);
}

CContactDirectory::SOwner& CContactDirectory::OwnerFor(ByteView owner)
{
    auto it = owners_.find(owner);
    if (it == owners_.end()) {
        it = owners_.emplace(ByteString(owner), SOwner {}).first;
        it->second.jid = &it->first;
        it->second.seed = HashBytes(owner, OWNER_SEED);
        it->second.hash = HashOfText(owner);
        if (owner.empty())
            shared_ = &it->second;
    }
    return it->second;
}

void CContactDirectory::DropOwnerIfEmpty(SOwner* owner)
{
    if (!owner || owner->count != 0)
        return;
    if (owner == shared_)
        shared_ = nullptr;
    owners_.erase(owners_.find(ByteView(*owner->jid)));
}

// ---- entries

uint32_t CContactDirectory::HashOfText(ByteView text)
{
    constexpr uint64_t MIX = 0x9E3779B97F4A7C15ull;
    uint64_t hash = text.size() * MIX;
    size_t i = 0;
    for (; i + 8 <= text.size(); i += 8) {
        uint64_t word;
        std::memcpy(&word, text.data() + i, 8);
        hash = (hash ^ word) * MIX;
        hash ^= hash >> 29;
    }
    // The last bytes as one word: the last eight (overlapping the words
    // read), or the few there are. A copy of a varying length into a word
    // would make the read that follows wait for it.
    uint64_t tail = 0;
    if (text.size() >= 8)
        std::memcpy(&tail, text.data() + text.size() - 8, 8);
    else
        for (size_t k = text.size(); k-- > 0;)
            tail = (tail << 8) | static_cast<uint8_t>(text[k]);
    hash = (hash ^ tail) * MIX;
    return static_cast<uint32_t>(hash >> 32) ^ static_cast<uint32_t>(hash);
}

uint32_t CContactDirectory::HashOf(const SOwner& owner, uint32_t jidHash)
{
    const uint64_t hash = (jidHash ^ owner.seed) * 0x100000001B3ull;
    return static_cast<uint32_t>(hash ^ (hash >> 32));
}

CContactDirectory::SEntry* CContactDirectory::Find(const SOwner& owner, ByteView jid, uint32_t hash) const
{
    if (buckets_.empty())
        return nullptr;
    for (SEntry* e = buckets_[hash & (buckets_.size() - 1)]; e; e = e->chain)
        if (e->hash == hash && e->owner == &owner && e->Jid() == jid)
            return e;
    return nullptr;
}

CContactDirectory::SEntry* CContactDirectory::Add(SOwner& owner, ByteView jid, ByteView name, uint32_t hash)
{
    if (perOwner_ == 0 || inAll_ == 0)
        return nullptr;
    MakeRoom(owner);
    if (count_ + 1 > buckets_.size())
        Grow();
    SEntry* entry = SEntry::Make(owner, jid, name, hash);
    Link(*entry);
    Changed(owner);
    return entry;
}

void CContactDirectory::Rename(SEntry*& entry, ByteView name)
{
    if (name.size() <= entry->nameRoom) {
        std::memcpy(entry->Bytes() + entry->jidLength, name.data(), name.size());
        entry->nameLength = static_cast<uint32_t>(name.size());
    } else {
        SEntry* renamed = SEntry::Make(*entry->owner, entry->Jid(), name, entry->hash);
        ApplyUses();  // none may name the old block after it goes
        Unlink(*entry);
        SEntry::Free(entry);
        Link(*renamed);
        entry = renamed;
    }
    Changed(*entry->owner);
}

void CContactDirectory::Touch(SEntry& entry)
{
    SOwner& owner = *entry.owner;
    if (newest_ != &entry) {
        (entry.older ? entry.older->newer : oldest_) = entry.newer;
        entry.newer->older = entry.older;
        entry.older = newest_;
        entry.newer = nullptr;
        newest_->newer = &entry;
        newest_ = &entry;
    }
    if (owner.newest != &entry) {
        (entry.ownerOlder ? entry.ownerOlder->ownerNewer : owner.oldest) = entry.ownerNewer;
        entry.ownerNewer->ownerOlder = entry.ownerOlder;
        entry.ownerOlder = owner.newest;
        entry.ownerNewer = nullptr;
        owner.newest->ownerNewer = &entry;
        owner.newest = &entry;
    }
}

void CContactDirectory::Link(SEntry& entry)
{
    SEntry*& bucket = buckets_[entry.hash & (buckets_.size() - 1)];
    entry.chain = bucket;
    bucket = &entry;

    entry.older = newest_;
    entry.newer = nullptr;
    (newest_ ? newest_->newer : oldest_) = &entry;
    newest_ = &entry;

    SOwner& owner = *entry.owner;
    entry.ownerOlder = owner.newest;
    entry.ownerNewer = nullptr;
    (owner.newest ? owner.newest->ownerNewer : owner.oldest) = &entry;
    owner.newest = &entry;

    ++owner.count;
    ++count_;
}

void CContactDirectory::Unlink(SEntry& entry)
{
    SEntry** link = &buckets_[entry.hash & (buckets_.size() - 1)];
    while (*link != &entry)
        link = &(*link)->chain;
    *link = entry.chain;

    (entry.older ? entry.older->newer : oldest_) = entry.newer;
    (entry.newer ? entry.newer->older : newest_) = entry.older;

    SOwner& owner = *entry.owner;
    (entry.ownerOlder ? entry.ownerOlder->ownerNewer : owner.oldest) = entry.ownerNewer;
    (entry.ownerNewer ? entry.ownerNewer->ownerOlder : owner.newest) = entry.ownerOlder;

    --owner.count;
    --count_;
}

void CContactDirectory::Evict(SEntry& entry)
{
    const SOwner& owner = *entry.owner;
    Unlink(entry);
    SEntry::Free(&entry);
    Changed(owner);
}

void CContactDirectory::MakeRoom(SOwner& owner)
{
    if (owner.count >= perOwner_ || count_ >= inAll_)
        ApplyUses();  // every use counts before the least recent goes
    while (owner.count >= perOwner_ && owner.oldest)
        Evict(*owner.oldest);
    while (count_ >= inAll_ && oldest_) {
        SOwner* other = oldest_->owner;
        Evict(*oldest_);
        if (other != &owner)
            DropOwnerIfEmpty(other);
    }
}

void CContactDirectory::EvictToCaps()
{
    for (auto it = owners_.begin(); it != owners_.end();) {
        SOwner& owner = it->second;
        while (owner.count > perOwner_)
            Evict(*owner.oldest);
        if (owner.count != 0) {
            ++it;
            continue;
        }
        if (&owner == shared_)
            shared_ = nullptr;
        it = owners_.erase(it);
    }
    while (count_ > inAll_) {
        SOwner* owner = oldest_->owner;
        Evict(*oldest_);
        DropOwnerIfEmpty(owner);
    }
}

void CContactDirectory::Grow()
{
    std::vector<SEntry*> buckets(buckets_.empty() ? FIRST_BUCKETS : buckets_.size() * 2, nullptr);
    for (SEntry* e = oldest_; e; e = e->newer) {
        SEntry*& bucket = buckets[e->hash & (buckets.size() - 1)];
        e->chain = bucket;
        bucket = e;
    }
    buckets_.swap(buckets);
}

void CContactDirectory::Changed(const SOwner& owner)
{
    generation_.store(NewGeneration(), std::memory_order_release);
    if (owner.jid->empty())
        sharedGeneration_.fetch_add(1, std::memory_order_release);
    else
        ownerGenerations_[owner.hash % OWNER_GENERATIONS].fetch_add(1, std::memory_order_release);
}

}  // namespace iminsp
