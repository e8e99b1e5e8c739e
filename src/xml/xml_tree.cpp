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
constexpr size_t LARGEST_HEAP_BLOCK_BYTES = 128 * 1024;

unsigned char* AlignUp(unsigned char* p, size_t alignment)
{
    const uintptr_t address = reinterpret_cast<uintptr_t>(p);
    return reinterpret_cast<unsigned char*>((address + alignment - 1) & ~(uintptr_t(alignment) - 1));
}

}  // namespace

CXmlArena::CXmlArena(void* firstBlock, size_t firstBlockSize, bool paged) : paged_(paged)
{
    // The block is used from its first word on.
    unsigned char* const given = static_cast<unsigned char*>(firstBlock);
    unsigned char* const start = AlignUp(given, WORD);
    if (!given || firstBlockSize < static_cast<size_t>(start - given) + WORD + (paged ? PAGE_HEADER_BYTES : 0))
        return;
    firstBlock_ = start;
    firstBlockSize_ = (firstBlockSize - static_cast<size_t>(start - given)) & ~(WORD - 1);
    StartAt(firstBlock_, firstBlock_ + firstBlockSize_);
}

void CXmlArena::StartPagesAt(unsigned char* start, unsigned char* blockEnd)
{
    blockEnd_ = blockEnd;
    OpenPage(start, blockEnd);
}

void CXmlArena::GrowPages()
{
    // A far link holds the page's number in its upper half.
    if (pageCapacity_ > 0xFFFF)
        throw std::bad_alloc();
    unsigned char** grown = new unsigned char*[pageCapacity_ * 2];
    std::copy(pages_, pages_ + pageCount_, grown);
    if (pages_ != inlinePages_)
        delete[] pages_;
    pages_ = grown;
    pageCapacity_ *= 2;
}

void CXmlArena::SetBaseOfPages()
{
    for (uint32_t n = 1; n < pageCount_; ++n)
        reinterpret_cast<SXmlPage*>(pages_[n])->base = base_;
}

void* CXmlArena::AllocateAligned(size_t size, size_t alignment)
{
    const uintptr_t at = reinterpret_cast<uintptr_t>(cursor_);
    const size_t padding = ((at + alignment - 1) & ~(uintptr_t(alignment) - 1)) - at;
    if (cursor_ && padding + size <= static_cast<size_t>(end_ - cursor_)) {
        unsigned char* p = cursor_ + padding;
        cursor_ = p + size;
        return p;
    }
    if (!paged_)
        return AllocateInNewBlock(size, alignment);
    const size_t room = PAGE_HEADER_BYTES + size + std::max(alignment, WORD);
    if (room > PAGE_BYTES)
        return AllocateOutsidePages(size, alignment);
    // The rest of the page stays unused; the next page of the block, if it
    // has room, is opened.
    if (cursor_ && room <= static_cast<size_t>(blockEnd_ - end_)) {
        OpenPage(end_, blockEnd_);
        return AllocateAligned(size, alignment);
    }
    return AllocateInNewBlock(size, alignment);
}

// A piece larger than a page: a block of its own, kept behind the one in use.
void* CXmlArena::AllocateOutsidePages(size_t size, size_t alignment)
{
    alignment = std::max(alignment, WORD);
    unsigned char* raw = new unsigned char[sizeof(SBlock) + size + alignment];
    SBlock* block = reinterpret_cast<SBlock*>(raw);
    block->size = size + alignment;
    if (lastBlock_) {
        block->previous = lastBlock_->previous;
        lastBlock_->previous = block;
    } else {
        block->previous = nullptr;
        lastBlock_ = block;
    }
    return AlignUp(raw + sizeof(SBlock), alignment);
}

void CXmlArena::ReleaseAll()
{
    ReleaseBlocks(nullptr);
    lastBlock_ = keptBlocks_;
    keptBlocks_ = nullptr;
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

void CXmlArena::ReleaseLargeKeptBlocks()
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
    // A large tree's page table goes with its blocks.
    if (pages_ != inlinePages_ && pageCount_ <= INLINE_PAGES) {
        std::copy(pages_, pages_ + pageCount_, inlinePages_);
        delete[] pages_;
        pages_ = inlinePages_;
        pageCapacity_ = INLINE_PAGES;
    }
}

void* CXmlArena::AllocateInNewBlock(size_t size, size_t alignment)
{
    // A quarter of what is in use: at most a fifth of the blocks stays unused.
    size_t blockSize = std::min(std::max(heapInUse_ / 4, FIRST_HEAP_BLOCK_BYTES), LARGEST_HEAP_BLOCK_BYTES);
    alignment = std::max(alignment, WORD);
    const size_t needed = size + alignment + (paged_ ? PAGE_HEADER_BYTES : 0);
    if (blockSize < needed)
        blockSize = needed;
    // A block kept aside that is large enough comes first.
    SBlock* block = nullptr;
    for (SBlock** link = &keptBlocks_; *link; link = &(*link)->previous)
        if ((*link)->size >= needed) {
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
    heapInUse_ += blockSize;
    StartAt(raw + sizeof(SBlock), raw + sizeof(SBlock) + blockSize);
    unsigned char* p = AlignUp(cursor_, alignment);
    cursor_ = p + size;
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

// A document's own arena goes with it: only one it shares is rewound.
CXmlDocument::~CXmlDocument()
{
    if (arena_ == &own_)
        own_.~CXmlArena();
    else
        arena_->Rewind();
}

// ---- queries

namespace {

bool NameMatches(const CXmlNode* node, const char* name, uint32_t nameLength)
{
    if (node->kind == XML_KIND_TEXT || node->viewLength != nameLength)
        return false;
    const ByteView nodeName = node->Name();
    return CompareNoCase(nodeName.data(), nameLength, name, nameLength) == 0;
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
