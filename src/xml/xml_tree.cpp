// The arena, the document and the three queries. All walks are iterative.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "common/chain.h"
#include "xml/xml.h"
#include "xml/xml_token.h"

namespace iminsp {

// ---- byte-string helpers

int CompareNoCase(const char* a, uint32_t aLength, const char* b, uint32_t bLength)
{
    if (!a || !b || aLength == 0 || bLength == 0 || aLength != bLength)
        return 1;
    for (uint32_t i = 0; i < aLength; ++i) {
        const uint8_t x = ascii::Fold(static_cast<uint8_t>(a[i]));
        const uint8_t y = ascii::Fold(static_cast<uint8_t>(b[i]));
        if (x != y)
            return x < y ? -1 : 1;
    }
    return 0;
}

const char* FindNoCase(const char* haystack, uint32_t haystackLength, const char* needle, uint32_t needleLength)
{
    if (!haystack || !needle || haystackLength == 0)
        return nullptr;
    const size_t at = ascii::FindNoCase(ByteView(haystack, haystackLength), ByteView(needle, needleLength));
    return at == ByteView::npos ? nullptr : haystack + at;
}

// ---- arena

namespace {

constexpr size_t FIRST_HEAP_BLOCK_BYTES = 4096;
constexpr size_t LARGEST_HEAP_BLOCK_BYTES = 1024 * 1024;

unsigned char* AlignUp(unsigned char* p, size_t alignment)
{
    const uintptr_t address = reinterpret_cast<uintptr_t>(p);
    return reinterpret_cast<unsigned char*>((address + alignment - 1) & ~(uintptr_t(alignment) - 1));
}

}  // namespace

CXmlArena::CXmlArena(void* firstBlock, size_t firstBlockSize)
{
    // The block is used from its first word on.
    unsigned char* const given = static_cast<unsigned char*>(firstBlock);
    unsigned char* const start = AlignUp(given, WORD);
    if (!given || firstBlockSize < static_cast<size_t>(start - given) + WORD)
        return;
    firstBlock_ = start;
    firstBlockSize_ = (firstBlockSize - static_cast<size_t>(start - given)) & ~(WORD - 1);
    cursor_ = firstBlock_;
    end_ = firstBlock_ + firstBlockSize_;
}

void* CXmlArena::AllocateAligned(size_t size, size_t alignment)
{
    const uintptr_t at = reinterpret_cast<uintptr_t>(cursor_);
    const size_t padding = ((at + alignment - 1) & ~(uintptr_t(alignment) - 1)) - at;
    if (!cursor_ || padding + size > static_cast<size_t>(end_ - cursor_))
        return AllocateInNewBlock(size, alignment);
    unsigned char* p = cursor_ + padding;
    cursor_ = p + size;
    return p;
}

CXmlArena::~CXmlArena()
{
    ReleaseBlocks(nullptr);
    lastBlock_ = keptBlocks_;
    ReleaseBlocks(nullptr);
}

size_t CXmlArena::HeapBlocks() const
{
    size_t n = 0;
    for (const SBlock* chain : {lastBlock_, keptBlocks_})
        for (const SBlock* block = chain; block; block = block->previous)
            ++n;
    return n;
}

void CXmlArena::ReleaseKeptBlocks()
{
    SBlock* stays = nullptr;
    for (SBlock* block = keptBlocks_; block;) {
        SBlock* previous = block->previous;
        if (!stays && block->size <= KEPT_BLOCK_BYTES) {
            stays = block;
            stays->previous = nullptr;
        } else {
            delete[] reinterpret_cast<unsigned char*>(block);
        }
        block = previous;
    }
    keptBlocks_ = stays;
}

void* CXmlArena::AllocateInNewBlock(size_t size, size_t alignment)
{
    size_t blockSize = lastBlock_ ? lastBlock_->size * 2 : FIRST_HEAP_BLOCK_BYTES;
    if (blockSize > LARGEST_HEAP_BLOCK_BYTES)
        blockSize = LARGEST_HEAP_BLOCK_BYTES;
    alignment = std::max(alignment, WORD);
    if (blockSize < size + alignment)
        blockSize = size + alignment;
    // A block kept aside that is large enough comes first.
    SBlock* block = nullptr;
    for (SBlock** link = &keptBlocks_; *link; link = &(*link)->previous)
        if ((*link)->size >= size + alignment) {
            block = *link;
            *link = block->previous;
            break;
        }
    unsigned char* raw =
        block ? reinterpret_cast<unsigned char*>(block) : new unsigned char[sizeof(SBlock) + blockSize];
    if (!block) {
        block = reinterpret_cast<SBlock*>(raw);
        block->size = blockSize;
    }
    blockSize = block->size;
    block->previous = lastBlock_;
    lastBlock_ = block;
    unsigned char* p = AlignUp(raw + sizeof(SBlock), alignment);
    cursor_ = p + size;
    end_ = raw + sizeof(SBlock) + blockSize;
    return p;
}

void CXmlArena::ReleaseBlocks(SBlock* keep)
{
    for (SBlock* block = lastBlock_; block;) {
        SBlock* previous = block->previous;
        if (block != keep)
            delete[] reinterpret_cast<unsigned char*>(block);
        block = previous;
    }
    lastBlock_ = keep;
    if (keep)
        keep->previous = nullptr;
}

void CXmlArena::RewindBlocks()
{
    if (keepsBlocks_) {
        SBlock* oldest = lastBlock_;
        while (oldest->previous)
            oldest = oldest->previous;
        oldest->previous = keptBlocks_;
        keptBlocks_ = lastBlock_;
        lastBlock_ = nullptr;
    } else {
        ReleaseBlocks(!firstBlock_ && lastBlock_->size <= KEPT_BLOCK_BYTES ? lastBlock_ : nullptr);
    }
    StartOver();
}

// ---- release

CXmlNodeList::~CXmlNodeList() { ReleaseFollowing(*this); }

CXmlDocument::CXmlDocument() : own_(ownBlock_, sizeof ownBlock_), arena_(&own_) { }

CXmlDocument::CXmlDocument(CXmlArena& arena) : arena_(&arena) { }

CXmlDocument::~CXmlDocument() { arena_->Rewind(); }

// ---- queries

namespace {

bool NameMatches(const CXmlNode* node, const char* name, uint32_t nameLength)
{
    return node->name.size() == nameLength &&
           CompareNoCase(node->name.data(), static_cast<uint32_t>(node->name.size()), name, nameLength) == 0;
}

// Collects every node for which matches holds, in search order.
template <typename Matches> CXmlNodeList* Collect(CXmlNode* start, Matches matches)
{
    CXmlNodeList* head = new CXmlNodeList();
    CXmlNodeList* last = head;
    try {
        WalkForest(start, [&](CXmlNode* node) {
            if (matches(node)) {
                last->node = node;
                last->next = new CXmlNodeList();
                last = last->next;
            }
            return false;
        });
    } catch (...) {
        delete head;
        throw;
    }
    return head;
}

}  // namespace

CXmlNode* CXmlDocument::FindElement(const char* name, CXmlNode* start) const
{
    if (!name || !*name)
        return nullptr;
    const uint32_t nameLength = static_cast<uint32_t>(std::strlen(name));
    return WalkForest(start ? start : root, [&](CXmlNode* node) { return NameMatches(node, name, nameLength); });
}

CXmlNodeList* CXmlDocument::CollectByKind(uint32_t kind, CXmlNode* start) const
{
    return Collect(start ? start : root, [&](CXmlNode* node) { return node->kind == kind; });
}

CXmlNodeList* CXmlDocument::CollectByName(const char* name, CXmlNode* start) const
{
    if (!name || !*name)
        return nullptr;
    const uint32_t nameLength = static_cast<uint32_t>(std::strlen(name));
    return Collect(start ? start : root, [&](CXmlNode* node) { return NameMatches(node, name, nameLength); });
}

}  // namespace iminsp
