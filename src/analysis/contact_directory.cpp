#include "analysis/contact_directory.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <new>
#include <thread>

#include "trace/settings.h"

namespace iminsp {

namespace {

// The last generation handed to any directory; on a line of its own, as
// every change writes it.
struct alignas(64) {
    std::atomic<uint32_t> value {0};
} lastGeneration;

uint32_t NewGeneration() { return lastGeneration.value.fetch_add(1, std::memory_order_relaxed) + 1; }

// FNV-1a over the bytes, started from seed.
uint64_t HashBytes(ByteView text, uint64_t seed)
{
    uint64_t hash = seed;
    for (const char c : text)
        hash = (hash ^ static_cast<uint8_t>(c)) * 0x100000001B3ull;
    return hash;
}

constexpr uint64_t OWNER_SEED = 0xCBF29CE484222325ull;
constexpr size_t FIRST_SLOTS = 32;

}  // namespace

// One block: this header, then the jid's bytes, then room for the name.
struct CContactDirectory::SEntry {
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
    : perOwner_(perOwner),
      inAll_(inAll),
      shards_(new SShard[SHARDS]),
      identity_(NewGeneration()),
      generation_(identity_)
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
    const SChangeHold hold(*this, nullptr);
    perOwner_ = perOwner;
    inAll_ = inAll;
    EvictToCaps();
}

void CContactDirectory::RememberContact(ByteView owner, ByteView jid, ByteView name)
{
    if (jid.empty() || name.empty())
        return;
    const uint32_t ownerHash = HashOfText(owner);
    const uint32_t jidHash = HashOfText(jid);
    if (NotedAsUse(owner, ownerHash, jid, jidHash, name))
        return;
    MarkJid(jidHash);
    const SChangeHold hold(*this, &ShardOf(ownerHash));
    SOwner& o = OwnerFor(owner, ownerHash);
    const uint32_t hash = HashOf(o, jidHash);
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
    const uint32_t ownerHash = HashOfText(owner);
    const uint32_t jidHash = HashOfText(jid);
    // The shared owner's shard is read under the order lock alone: only
    // changes write it, and they wait for that lock.
    const SChangeHold hold(*this, &ShardOf(ownerHash));
    SOwner* o = FindOwner(ShardOf(ownerHash), owner);
    SEntry* entry = o ? Find(*o, jid, HashOf(*o, jidHash)) : nullptr;
    const SOwner* shared = owner.empty() ? nullptr : SharedOwner();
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
    MarkJid(jidHash);
    SOwner& mine = OwnerFor(owner, ownerHash);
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
    if (jid.empty()) {
        name.clear();
        return;
    }
    LookupContact(owner, HashOfText(owner), jid, HashOfText(jid), name);
}

void CContactDirectory::LookupContact(ByteView owner, uint32_t ownerHash, ByteView jid, uint32_t jidHash,
                                      ByteString& name)
{
    name.clear();
    if (jid.empty())
        return;
    // The owner's own name, in its shard; else the shared one, in its
    // shard, under a hold of its own (a thread holds one shard at a time).
    const SShard& own = ShardOf(ownerHash);
    const SShard& unknown = ShardOf(HashOfText(ByteView()));
    const bool anyShared = shared_.load(std::memory_order_acquire) != nullptr;
    EFound found = LookUpIn(own, owner, anyShared && &own == &unknown, jid, jidHash, name);
    if (found == EFound::None && anyShared && &own != &unknown)
        found = LookUpIn(unknown, ByteView(), true, jid, jidHash, name);
    if (found != EFound::LogFull)
        return;
    // The log is full: applied under the order lock, which keeps every
    // change out while lookups go on, then the entry found again (a change
    // in between may have replaced or removed it) moved.
    const std::lock_guard<CRecursiveLock> order(orderLock_);
    ApplyOwnLog();
    SEntry* entry = FindShown(owner, ownerHash, jid, jidHash);
    if (!entry)
        return;
    Touch(*entry);
    name.assign(entry->Name());
}

CContactDirectory::EFound CContactDirectory::LookUpIn(const SShard& shard, ByteView owner, bool alsoShared,
                                                      ByteView jid, uint32_t jidHash, ByteString& name) const
{
    CSharedHold hold(shard.lock);
    const SOwner* o = owner.empty() ? nullptr : FindOwner(shard, owner);
    SEntry* entry = o ? Find(*o, jid, HashOf(*o, jidHash)) : nullptr;
    if (!entry && alsoShared) {
        const SOwner* s = FindOwner(shard, ByteView());
        entry = s ? Find(*s, jid, HashOf(*s, jidHash)) : nullptr;
    }
    if (!entry)
        return EFound::None;
    if (!NoteUse(*entry, hold.Slot()))
        return EFound::LogFull;
    name.assign(entry->Name());
    return EFound::Named;
}

bool CContactDirectory::NotedAsUse(ByteView owner, uint32_t ownerHash, ByteView jid, uint32_t jidHash, ByteView name)
{
    const SShard& shard = ShardOf(ownerHash);
    CSharedHold shared(shard.lock);
    const SOwner* o = FindOwner(shard, owner);
    SEntry* entry = o ? Find(*o, jid, HashOf(*o, jidHash)) : nullptr;
    return entry && entry->Name() == name && NoteUse(*entry, shared.Slot());
}

CContactDirectory::SEntry* CContactDirectory::FindShown(ByteView owner, uint32_t ownerHash, ByteView jid,
                                                        uint32_t jidHash) const
{
    const SOwner* own = owner.empty() ? nullptr : FindOwner(ShardOf(ownerHash), owner);
    SEntry* entry = own ? Find(*own, jid, HashOf(*own, jidHash)) : nullptr;
    const SOwner* shared = entry ? nullptr : SharedOwner();
    return shared ? Find(*shared, jid, HashOf(*shared, jidHash)) : entry;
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
    log.Claim();
    for (uint32_t i = 0; i < log.noted; ++i)
        self->Touch(*log.entries[i]);
    log.noted = 0;
    log.Release();
}

void CContactDirectory::ApplyOwnLog() const { ApplyLog(useLogs_[CReadMostlyLock::SlotOfThisThread()]); }

void CContactDirectory::ApplyUses() const
{
    for (SUseLog& log : useLogs_)
        ApplyLog(log);
}

CContactDirectory::SChangeHold::SChangeHold(const CContactDirectory& directory, const SShard* shard)
    : directory_(directory), order_(directory.orderLock_)
{
    // At the cap in all, a new entry evicts the least recent of any shard:
    // then every shard, always taken in the same order.
    if (shard && directory.count_.load(std::memory_order_relaxed) < directory.inAll_) {
        directory.ApplyOwnLog();
        only_ = shard;
        shard->lock.Lock();
        directory.ApplyOwnLog();
        return;
    }
    for (uint32_t s = 0; s < SHARDS; ++s)
        directory.shards_[s].lock.Lock();
    directory.ApplyUses();
}

CContactDirectory::SChangeHold::~SChangeHold()
{
    if (only_) {
        only_->lock.Unlock();
        return;
    }
    for (uint32_t s = SHARDS; s-- > 0;)
        directory_.shards_[s].lock.Unlock();
}

ByteString CContactDirectory::LookupContact(const ByteString& jid)
{
    ByteString name;
    LookupContact(ByteView(), ByteView(jid), name);
    return name;
}

std::vector<CContactDirectory::SContact> CContactDirectory::Contacts() const
{
    const SChangeHold hold(*this, nullptr);
    std::vector<SContact> out;
    out.reserve(count_.load(std::memory_order_relaxed));
    for (const SEntry* e = oldest_; e; e = e->newer)
        out.push_back({*e->owner->jid, ByteString(e->Jid()), ByteString(e->Name())});
    return out;
}

size_t CContactDirectory::ContactCount() const { return count_.load(std::memory_order_acquire); }

size_t CContactDirectory::ContactCount(ByteView owner) const
{
    const SShard& shard = ShardOf(HashOfText(owner));
    CSharedHold shared(shard.lock);
    const SOwner* o = FindOwner(shard, owner);
    return o ? o->count : 0;
}

// ---- owners

CContactDirectory::SOwner* CContactDirectory::FindOwner(const SShard& shard, ByteView owner)
{
    const auto it = shard.owners.find(owner);
    return it == shard.owners.end() ? nullptr : const_cast<SOwner*>(&it->second);
}

CContactDirectory::SOwner* CContactDirectory::SharedOwner() const
{
    return FindOwner(ShardOf(HashOfText(ByteView())), ByteView());
}

CContactDirectory::SOwner& CContactDirectory::OwnerFor(ByteView owner, uint32_t ownerHash)
{
    SShard& shard = ShardOf(ownerHash);
    auto it = shard.owners.find(owner);
    if (it == shard.owners.end()) {
        it = shard.owners.emplace(ByteString(owner), SOwner {}).first;
        SOwner& o = it->second;
        o.jid = &it->first;
        o.shard = &shard;
        o.seed = HashBytes(owner, OWNER_SEED);
        o.hash = ownerHash;
        if (owner.empty())
            shared_.store(&o, std::memory_order_release);
    }
    return it->second;
}

void CContactDirectory::DropOwnerIfEmpty(SOwner* owner)
{
    if (!owner || owner->count != 0)
        return;
    if (owner == shared_.load(std::memory_order_relaxed))
        shared_.store(nullptr, std::memory_order_release);
    COwners& owners = owner->shard->owners;
    owners.erase(owners.find(ByteView(*owner->jid)));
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

void CContactDirectory::MarkJid(uint32_t jidHash)
{
    const uint32_t bit = JidMark(jidHash);
    std::atomic<uint64_t>& word = jidMarks_[bit / 64];
    const uint64_t mask = uint64_t(1) << (bit % 64);
    if (!(word.load(std::memory_order_relaxed) & mask))
        word.fetch_or(mask, std::memory_order_release);
}

uint32_t CContactDirectory::HashOf(const SOwner& owner, uint32_t jidHash)
{
    const uint64_t hash = (jidHash ^ owner.seed) * 0x100000001B3ull;
    return static_cast<uint32_t>(hash ^ (hash >> 32));
}

CContactDirectory::SEntry* CContactDirectory::Find(const SOwner& owner, ByteView jid, uint32_t hash)
{
    // The hashes lie in the table: a miss reads no entry (whose order links
    // other threads' changes write).
    const std::vector<SSlot>& slots = owner.shard->slots;
    if (slots.empty())
        return nullptr;
    const size_t mask = slots.size() - 1;
    for (size_t i = hash & mask; slots[i].entry; i = (i + 1) & mask) {
        SEntry* e = slots[i].entry;
        if (slots[i].hash == hash && e->owner == &owner && e->Jid() == jid)
            return e;
    }
    return nullptr;
}

CContactDirectory::SEntry* CContactDirectory::Add(SOwner& owner, ByteView jid, ByteView name, uint32_t hash)
{
    if (perOwner_ == 0 || inAll_ == 0)
        return nullptr;
    MakeRoom(owner);
    SShard& shard = *owner.shard;
    if ((shard.count + 1) * 2 > shard.slots.size())
        Grow(shard);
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
    SOwner& owner = *entry.owner;
    SShard& shard = *owner.shard;
    Place(shard.slots, entry);

    entry.older = newest_;
    entry.newer = nullptr;
    (newest_ ? newest_->newer : oldest_) = &entry;
    newest_ = &entry;

    entry.ownerOlder = owner.newest;
    entry.ownerNewer = nullptr;
    (owner.newest ? owner.newest->ownerNewer : owner.oldest) = &entry;
    owner.newest = &entry;

    ++owner.count;
    ++shard.count;
    count_.fetch_add(1, std::memory_order_release);
}

void CContactDirectory::Unlink(SEntry& entry)
{
    SOwner& owner = *entry.owner;
    SShard& shard = *owner.shard;
    Remove(shard.slots, entry);

    (entry.older ? entry.older->newer : oldest_) = entry.newer;
    (entry.newer ? entry.newer->older : newest_) = entry.older;

    (entry.ownerOlder ? entry.ownerOlder->ownerNewer : owner.oldest) = entry.ownerNewer;
    (entry.ownerNewer ? entry.ownerNewer->ownerOlder : owner.newest) = entry.ownerOlder;

    --owner.count;
    --shard.count;
    count_.fetch_sub(1, std::memory_order_release);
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
    if (owner.count < perOwner_ && count_.load(std::memory_order_relaxed) < inAll_)
        return;
    ApplyUses();  // every use counts before the least recent goes
    while (owner.count >= perOwner_ && owner.oldest)
        Evict(*owner.oldest);
    while (count_.load(std::memory_order_relaxed) >= inAll_ && oldest_) {
        // Every shard is held alone (SChangeHold).
        SOwner* other = oldest_->owner;
        Evict(*oldest_);
        if (other != &owner)
            DropOwnerIfEmpty(other);
    }
}

void CContactDirectory::EvictToCaps()
{
    for (uint32_t s = 0; s < SHARDS; ++s) {
        COwners& owners = shards_[s].owners;
        for (auto it = owners.begin(); it != owners.end();) {
            SOwner& owner = it->second;
            while (owner.count > perOwner_)
                Evict(*owner.oldest);
            if (owner.count != 0) {
                ++it;
                continue;
            }
            if (&owner == shared_.load(std::memory_order_relaxed))
                shared_.store(nullptr, std::memory_order_release);
            it = owners.erase(it);
        }
    }
    while (count_.load(std::memory_order_relaxed) > inAll_) {
        SOwner* owner = oldest_->owner;
        Evict(*oldest_);
        DropOwnerIfEmpty(owner);
    }
}

void CContactDirectory::Place(std::vector<SSlot>& slots, SEntry& entry)
{
    const size_t mask = slots.size() - 1;
    size_t i = entry.hash & mask;
    while (slots[i].entry)
        i = (i + 1) & mask;
    slots[i] = {&entry, entry.hash};
}

void CContactDirectory::Remove(std::vector<SSlot>& slots, const SEntry& entry)
{
    const size_t mask = slots.size() - 1;
    size_t hole = entry.hash & mask;
    while (slots[hole].entry != &entry)
        hole = (hole + 1) & mask;
    // Later entries of the run move back into the hole unless their own
    // place lies after it, so every probe still meets its entry.
    for (size_t i = (hole + 1) & mask; slots[i].entry; i = (i + 1) & mask) {
        const size_t home = slots[i].hash & mask;
        if (((i - home) & mask) >= ((i - hole) & mask)) {
            slots[hole] = slots[i];
            hole = i;
        }
    }
    slots[hole] = SSlot {};
}

void CContactDirectory::Grow(SShard& shard)
{
    std::vector<SSlot> slots(shard.slots.empty() ? FIRST_SLOTS : shard.slots.size() * 2);
    for (auto& o : shard.owners)
        for (SEntry* e = o.second.oldest; e; e = e->ownerNewer)
            Place(slots, *e);
    shard.slots.swap(slots);
}

void CContactDirectory::Changed(const SOwner& owner)
{
    generation_.store(NewGeneration(), std::memory_order_release);
    if (owner.jid->empty())
        sharedGeneration_.value.fetch_add(1, std::memory_order_release);
    else
        ownerGenerations_[owner.hash % OWNER_GENERATIONS].value.fetch_add(1, std::memory_order_release);
}

}  // namespace iminsp
