// Tolerant XML reader for XMPP traffic: node tree, queries and parser.
//
// The parser never decodes references and never rejects markup; it classifies
// a buffer as complete, incomplete or not XML and builds whatever tree the
// bytes give. Nothing here recurses: trees are built and searched through
// parent links, so nesting depth and sibling counts cost no stack.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <utility>
#include <vector>

#include "common/ascii.h"
#include "common/types.h"
#include "xml/xml_names.h"
#include "xml/xml_token.h"

namespace iminsp {

// Node kinds.
constexpr uint8_t XML_KIND_OPEN = 0;
constexpr uint8_t XML_KIND_EMPTY = 1;
constexpr uint8_t XML_KIND_TEXT = 3;
constexpr uint8_t XML_KIND_CLOSED = 4;

// Parse results.
constexpr int32_t XML_PARSE_COMPLETE = 0;
constexpr int32_t XML_PARSE_INCOMPLETE = 1;
constexpr int32_t XML_PARSE_NOT_XML = -1;

// Byte comparison with 'A'..'Z' folded to lower case. Non-zero when unequal,
// when lengths differ, or when either side is null or empty.
int CompareNoCase(const char* a, uint32_t aLength, const char* b, uint32_t bLength);
// Whether a byte string equals a word under that folding.
// Empty strings are equal to nothing, as for CompareNoCase.
inline bool EqualsNoCase(ByteView text, ByteView word) { return !word.empty() && ascii::EqualsNoCase(text, word); }
// The same for a word written in the code, whose length is known.
template <size_t N> bool EqualsNoCase(ByteView text, const char (&word)[N])
{
    return EqualsNoCase(text, ByteView(word, N - 1));
}
// First position of needle in haystack under the same folding, or null.
const char* FindNoCase(const char* haystack, uint32_t haystackLength, const char* needle, uint32_t needleLength);

// Memory for one parse tree: nodes and attributes are carved out of blocks
// one after another and all go at once, so a tree costs no allocation per
// node. An arena may start on a block its owner provides (a document's own,
// inside the document); blocks it takes from the heap grow geometrically,
// each a quarter of the size of those in use.
// Everything made in it is trivially destructible.
//
// A paged arena (a tree's) splits its blocks into pages of at most
// PAGE_BYTES, each opening with a header that names the arena, the page's
// number and the position of the parsed bytes. A node or attribute keeps
// its distance from that header, so it finds the page when a link or a name
// of its needs it (see CXmlPiece). Nothing it makes crosses a page; what is
// larger than a page gets a block of its own.
class CXmlArena;
struct SXmlPage {
    const CXmlArena* arena;
    uintptr_t base;  // where position 0 of the parsed bytes lies
    uint32_t number;
};

class CXmlArena {
public:
    CXmlArena() = default;
    explicit CXmlArena(bool paged) : paged_(paged) { }
    CXmlArena(void* firstBlock, size_t firstBlockSize, bool paged = false);
    ~CXmlArena()
    {
        if (lastBlock_ || keptBlocks_)
            ReleaseAll();
        if (pages_ != inlinePages_)
            delete[] pages_;
    }
    CXmlArena(const CXmlArena&) = delete;
    CXmlArena& operator=(const CXmlArena&) = delete;

    template <typename T> T* Make() { return new (Allocate(sizeof(T), alignof(T))) T(); }
    // For a type whose members all carry initialisers: they are all the
    // object gets, without the whole of it being zeroed first.
    template <typename T> T* MakeInitialised() { return new (Allocate(sizeof(T), alignof(T))) T; }
    // size bytes at a multiple of alignment (a power of two). Every piece
    // takes whole words, so the cursor stays at a word and the usual piece
    // (a word's alignment or less) needs no padding.
    void* Allocate(size_t size, size_t alignment)
    {
        size = (size + WORD - 1) & ~(WORD - 1);
        // Without room in use cursor_ and end_ are both null: no piece fits.
        if (alignment <= WORD && size - 1 < static_cast<size_t>(end_ - cursor_)) {
            unsigned char* p = cursor_;
            cursor_ = p + size;
            return p;
        }
        return AllocateAligned(size, alignment);
    }
    // size bytes at any place, for an arena that holds nothing but bytes
    // (texts): they are not rounded to words.
    void* AllocateBytes(size_t size)
    {
        if (size - 1 < static_cast<size_t>(end_ - cursor_)) {
            unsigned char* p = cursor_;
            cursor_ = p + size;
            return p;
        }
        return AllocateAligned(size, 1);
    }
    // Forgets everything made so far. The provided block stays; of the heap
    // blocks only the last one, when no larger than KEPT_BLOCK_BYTES, is kept
    // for the next tree, unless the arena keeps its blocks: then all of them
    // are kept aside and used again before any new one is made.
    void Rewind()
    {
        if (lastBlock_ && (firstBlock_ || lastBlock_->previous || lastBlock_->size > KEPT_BLOCK_BYTES))
            RewindBlocks();
        else
            StartOver();
    }
    // Makes Rewind keep the heap blocks aside.
    void KeepBlocks() { keepsBlocks_ = true; }
    // Frees the blocks kept aside but one of at most KEPT_BLOCK_BYTES.
    void ReleaseKeptBlocks()
    {
        if ((keptBlocks_ && (keptBlocks_->previous || keptBlocks_->size > KEPT_BLOCK_BYTES)) || pages_ != inlinePages_)
            ReleaseLargeKeptBlocks();
    }
    // The heap blocks the arena holds, in use or kept aside.
    size_t HeapBlocks() const;

    // Makes an arena that holds nothing paged (a tree's).
    void UsePages()
    {
        if (!paged_) {
            paged_ = true;
            StartOver();
        }
    }
    // Paged arenas only. Where position 0 of the bytes a tree is parsed from
    // lies, for every page.
    void SetBase(uintptr_t base)
    {
        base_ = base;
        if (pageCount_ == 2)  // the page a tree starts on
            reinterpret_cast<SXmlPage*>(pages_[1])->base = base;
        else if (pageCount_ > 2)
            SetBaseOfPages();
    }
    // The distance, in 4-byte units, of a piece just made from the header of
    // its page.
    uint16_t SlotOf(const void* piece) const
    {
        return static_cast<uint16_t>((static_cast<const unsigned char*>(piece) - page_) >> 2);
    }
    // The start (header) of page number n.
    unsigned char* PageAt(uint32_t n) const { return pages_[n]; }

    static constexpr size_t KEPT_BLOCK_BYTES = 16 * 1024;
    static constexpr uint32_t PAGE_SHIFT = 16;
    static constexpr size_t PAGE_BYTES = size_t(1) << PAGE_SHIFT;

private:
    struct SBlock {
        SBlock* previous;
        size_t size;  // usable bytes behind the header
    };
    // A heap block (new[] gives at least a word's alignment) is used from
    // right behind its header.
    static_assert(sizeof(SBlock) % 8 == 0, "a block's header takes whole words");
    static constexpr size_t WORD = 8;
    static constexpr size_t PAGE_HEADER_BYTES = (sizeof(SXmlPage) + WORD - 1) & ~(WORD - 1);
    static constexpr size_t INLINE_PAGES = 4;
    void* AllocateAligned(size_t size, size_t alignment);
    void* AllocateInNewBlock(size_t size, size_t alignment);
    void* AllocateOutsidePages(size_t size, size_t alignment);
    void ReleaseBlocks(SBlock* keep);
    void ReleaseAll();
    void ReleaseLargeKeptBlocks();
    void RewindBlocks();
    // Back to the start of the provided block, else of the one heap block.
    void StartOver()
    {
        pageCount_ = 1;
        heapInUse_ = lastBlock_ ? lastBlock_->size : 0;
        cursor_ = end_ = nullptr;
        if (firstBlock_) {
            StartAt(firstBlock_, firstBlock_ + firstBlockSize_);
        } else if (lastBlock_) {
            unsigned char* start = reinterpret_cast<unsigned char*>(lastBlock_) + sizeof(SBlock);
            StartAt(start, start + lastBlock_->size);
        }
    }
    // Makes [start, blockEnd) the room in use: for a paged arena its first page.
    void StartAt(unsigned char* start, unsigned char* blockEnd)
    {
        if (!paged_) {
            cursor_ = start;
            end_ = blockEnd;
        } else {
            StartPagesAt(start, blockEnd);
        }
    }
    void StartPagesAt(unsigned char* start, unsigned char* blockEnd);
    // A paged arena's next page at start, up to blockEnd.
    void OpenPage(unsigned char* start, unsigned char* blockEnd)
    {
        if (pageCount_ == pageCapacity_)
            GrowPages();
        pages_[pageCount_] = start;
        SXmlPage* page = reinterpret_cast<SXmlPage*>(start);
        page->arena = this;
        page->base = base_;
        page->number = pageCount_++;
        page_ = start;
        cursor_ = start + PAGE_HEADER_BYTES;
        end_ = static_cast<size_t>(blockEnd - start) > PAGE_BYTES ? start + PAGE_BYTES : blockEnd;
    }
    void GrowPages();
    void SetBaseOfPages();

    unsigned char* firstBlock_ = nullptr;
    size_t firstBlockSize_ = 0;
    SBlock* lastBlock_ = nullptr;   // heap blocks, newest first
    SBlock* keptBlocks_ = nullptr;  // kept aside by Rewind, when the arena keeps its blocks
    size_t heapInUse_ = 0;          // the sizes of the heap blocks in use
    bool keepsBlocks_ = false;
    bool paged_ = false;
    unsigned char* cursor_ = nullptr;
    unsigned char* end_ = nullptr;
    unsigned char* blockEnd_ = nullptr;  // of the block in use, for a paged arena
    unsigned char* page_ = nullptr;      // the header of the page in use
    uintptr_t base_ = 0;
    unsigned char** pages_ = inlinePages_;  // by number; number 0 is no page
    uint32_t pageCount_ = 1;
    uint32_t pageCapacity_ = INLINE_PAGES;
    unsigned char* inlinePages_[INLINE_PAGES];  // written before they are read
};

// What nodes and attributes of a paged arena share: the distance (slot)
// from their page's header, through which they read their page, and 32-bit
// links to other pieces. A link is the distance from the piece that holds
// it to the one it names (always a multiple of 4), or, when that does not
// fit in 32 bits, the named piece's page number and place in its page with
// the lowest bit set. 0 links to nothing. The bytes a piece names (a
// node's name or text, an attribute's name) are placed the same way: their
// distance from the piece, or when that does not fit their position in the
// parsed bytes; a bit beside the slot tells which. The derived class holds
// the slot, so that it shares a word with its small fields.
template <typename Piece> class CXmlPiece {
public:
    static constexpr uint16_t SLOT_BITS = 0x3FFF;   // a page holds 16384 words
    static constexpr uint16_t NEAR_BYTES = 0x4000;  // the named bytes are placed by distance

    const SXmlPage& Page() const
    {
        return *reinterpret_cast<const SXmlPage*>(Address() - (uintptr_t(Self().slot & SLOT_BITS) << 2));
    }
    template <typename T> T* At(uint32_t link) const
    {
        if (__builtin_expect(link & 1, 0))
            return FarAt<T>(link);
        return link ? reinterpret_cast<T*>(Address() +
                                           static_cast<uintptr_t>(static_cast<intptr_t>(static_cast<int32_t>(link))))
                    : nullptr;
    }
    // The link from this piece to target (null: none).
    template <typename T> uint32_t LinkTo(const T* target) const
    {
        if (!target)
            return 0;
        const intptr_t distance = static_cast<intptr_t>(reinterpret_cast<uintptr_t>(target) - Address());
        if (distance == static_cast<int32_t>(distance))
            return static_cast<uint32_t>(static_cast<int32_t>(distance));
        return (target->Page().number << CXmlArena::PAGE_SHIFT) | (uint32_t(target->slot & SLOT_BITS) << 2) | 1u;
    }
    // The place of the named bytes at bytes, position in the parsed bytes.
    uint32_t Place(const void* bytes, uint32_t position)
    {
        uint16_t& slot = static_cast<Piece&>(*this).slot;
        const intptr_t distance = static_cast<intptr_t>(reinterpret_cast<uintptr_t>(bytes) - Address());
        if (distance == static_cast<int32_t>(distance)) {
            slot |= NEAR_BYTES;
            return static_cast<uint32_t>(static_cast<int32_t>(distance));
        }
        slot &= SLOT_BITS;
        return position;
    }
    // The named bytes [place, place + length).
    ByteView Bytes(uint32_t place, uint32_t length) const
    {
        const uintptr_t at =
            Self().slot & NEAR_BYTES
                ? Address() + static_cast<uintptr_t>(static_cast<intptr_t>(static_cast<int32_t>(place)))
                : Page().base + place;
        return ByteView(reinterpret_cast<const char*>(at), length);
    }
    // The parsed bytes [position, position + length).
    ByteView BytesAt(uint32_t position, uint32_t length) const
    {
        return ByteView(reinterpret_cast<const char*>(Page().base + position), length);
    }

private:
    const Piece& Self() const { return static_cast<const Piece&>(*this); }
    uintptr_t Address() const { return reinterpret_cast<uintptr_t>(&Self()); }
    template <typename T> T* FarAt(uint32_t link) const
    {
        const unsigned char* page = Page().arena->PageAt(link >> CXmlArena::PAGE_SHIFT);
        return reinterpret_cast<T*>(const_cast<unsigned char*>(page) + (link & (CXmlArena::PAGE_BYTES - 4)));
    }
};

// One entry of an attribute chain: its name is placed (see CXmlPiece), its
// value is a position in the parsed bytes.
class CXmlAttribute : public CXmlPiece<CXmlAttribute> {
public:
    ByteView Name() const { return Bytes(namePlace, nameLength); }
    ByteView Value() const { return BytesAt(static_cast<uint32_t>(valueOffset), static_cast<uint32_t>(valueLength)); }
    CXmlAttribute* Next() const { return At<CXmlAttribute>(nextRef); }
    void SetNext(const CXmlAttribute* next) { nextRef = LinkTo(next); }

    uint16_t slot = 0;  // set by the parser, from CXmlArena::SlotOf
    uint32_t namePlace = 0;
    uint32_t nameLength = 0;
    int32_t valueLength = 0;
    int32_t valueOffset = 0;
    uint32_t nextRef = 0;  // a link, see CXmlPiece
};

// One element or text run; end tags take no node. Its name (an element's)
// or text (a text run's) is placed (see CXmlPiece); its links name nodes
// and attributes of the document's arena. A node's descendants are the
// nodes whose offsets lie inside the bytes it consumed.
class CXmlNode : public CXmlPiece<CXmlNode> {
public:
    ByteView Name() const { return kind == XML_KIND_TEXT ? ByteView() : Bytes(viewPlace, viewLength); }
    ByteView Text() const { return kind == XML_KIND_TEXT ? Bytes(viewPlace, viewLength) : ByteView(); }
    CXmlNode* Parent() const { return At<CXmlNode>(parentRef); }
    CXmlNode* FirstChild() const { return At<CXmlNode>(firstChildRef); }
    CXmlNode* NextSibling() const { return At<CXmlNode>(nextSiblingRef); }
    CXmlAttribute* Attributes() const { return At<CXmlAttribute>(attributesRef); }
    void SetParent(const CXmlNode* node) { parentRef = LinkTo(node); }
    void SetFirstChild(const CXmlNode* node) { firstChildRef = LinkTo(node); }
    void SetNextSibling(const CXmlNode* node) { nextSiblingRef = LinkTo(node); }
    void SetAttributes(const CXmlAttribute* first) { attributesRef = LinkTo(first); }
    // The name of the element that holds the node, "Root" at top level.
    ByteView ParentName() const
    {
        const CXmlNode* parent = Parent();
        return parent ? parent->Name() : ByteView("Root");
    }

    uint16_t slot = 0;                  // set by the document, from CXmlArena::SlotOf
    EXmlName nameId = EXmlName::Other;  // of an element's name
    uint8_t kind = XML_KIND_OPEN;
    uint32_t parentRef = 0;  // links, see CXmlPiece
    uint32_t attributesRef = 0;
    uint32_t firstChildRef = 0;
    uint32_t nextSiblingRef = 0;
    int32_t offset = 0;
    int32_t consumed = 0;
    int32_t tagLength = 0;
    uint32_t viewPlace = 0;  // of the name or text
    uint32_t viewLength = 0;
};
static_assert(sizeof(CXmlNode) == 40 && sizeof(CXmlAttribute) == 24, "a node takes 40 bytes, an attribute 24");

// One cell of a query result; the last cell has node == null.
class CXmlNodeList {
public:
    CXmlNodeList() = default;
    ~CXmlNodeList();  // frees the following cells, never the nodes
    CXmlNodeList(const CXmlNodeList&) = delete;
    CXmlNodeList& operator=(const CXmlNodeList&) = delete;

    CXmlNode* node = nullptr;      // not owned
    CXmlNodeList* next = nullptr;  // owned
};

// The tree of one parse. It points into the bytes it was parsed from, which
// must stay unchanged while the tree is read. Its nodes live in an arena:
// the document's own, whose first block lies inside the document, or one
// it borrows (a connection's, reused from packet to packet) and rewinds
// when it goes.
class CXmlDocument {
public:
    CXmlDocument();
    explicit CXmlDocument(CXmlArena& arena) : arena_(&arena) { }
    ~CXmlDocument();
    CXmlDocument(const CXmlDocument&) = delete;
    CXmlDocument& operator=(const CXmlDocument&) = delete;

    bool Parse(const uint8_t* data, uint32_t length);
    // Reads one token (and, for a start tag, its content) from data into a
    // node of this document's arena; offset is the absolute position of
    // data[0]. Null when no node can be made (an end tag makes none). The node is not linked in.
    // The nodes of one document name the bytes of one buffer: data - offset is where it begins.
    CXmlNode* ParseNode(const uint8_t* data, uint32_t length, int32_t offset);

    // Search order: start, its descendants, then each following sibling of
    // start with its descendants. start null means root.
    CXmlNode* FindElement(const char* name, CXmlNode* start = nullptr) const;
    CXmlNodeList* CollectByKind(uint32_t kind, CXmlNode* start = nullptr) const;     // never null
    CXmlNodeList* CollectByName(const char* name, CXmlNode* start = nullptr) const;  // null for null/empty name

    CXmlArena& Arena() { return *arena_; }
    // A new node of this document.
    // A new node of this document, whose arena is paged.
    CXmlNode* MakeNode()
    {
        CXmlNode* node = arena_->MakeInitialised<CXmlNode>();
        node->slot = arena_->SlotOf(node);
        return node;
    }
    // Whether the tree may hold a tag of that name: after a parse, exactly
    // the names of its elements (and other tags that carry attributes); for
    // a tree built otherwise, every name. A search for an absent name is
    // skipped this way.
    bool MayHold(EXmlName id) const { return (names_ >> static_cast<unsigned>(id)) & 1u; }
    // The same for every name of a set (see XmlNameSet), in one test.
    bool MayHoldAll(uint64_t names) const { return (names_ & names) == names; }
    void NoteName(EXmlName id) { names_ |= uint64_t(1) << static_cast<unsigned>(id); }
    // Takes over the buffer the tree points into, for as long as the tree
    // lives: its owner may then go on with a copy and change that.
    void KeepBytes(ByteVector&& bytes) { keptBytes_ = std::move(bytes); }

    CXmlNode* root = nullptr;  // in the arena
    int32_t status = XML_PARSE_NOT_XML;

private:
    static constexpr size_t OWN_BLOCK_BYTES = 4096;
    unsigned char ownBlock_[OWN_BLOCK_BYTES];  // the arena aligns what it makes
    // Made only for a document with an arena of its own (see the destructor).
    union {
        CXmlArena own_;
    };
    CXmlArena* arena_;
    uint64_t names_ = ~uint64_t(0);
    ByteVector keptBytes_;
};

// Visits the forest that begins at start in document order: a node, its
// descendants, then each following sibling of start with its descendants,
// each with its depth below start's level (0). Climbs back through parent
// links, so it needs no stack. Returns the first node for which
// visit(node, depth) returns true, or null.
template <typename Visit> CXmlNode* WalkForestWithDepth(CXmlNode* start, Visit visit)
{
    size_t depth = 0;  // climbing stops at start's level
    for (CXmlNode* node = start; node;) {
        if (visit(node, depth))
            return node;
        if (node->firstChildRef) {
            node = node->FirstChild();
            ++depth;
            continue;
        }
        for (; !node->nextSiblingRef && depth != 0; --depth)
            node = node->Parent();
        node = node->NextSibling();
    }
    return nullptr;
}

// The same with visit(node) alone.
template <typename Visit> CXmlNode* WalkForest(CXmlNode* start, Visit visit)
{
    return WalkForestWithDepth(start, [&](CXmlNode* node, size_t) { return visit(node); });
}

// Resumable classifier for a buffer that grows at its end. It follows the
// parser's token rules exactly, keeping the '<'/'>' counts and the chain of
// open elements, so that each appended byte is examined a bounded number of
// times. Classify() gives the status CXmlDocument::Parse would set for the
// bytes fed so far, without building a tree.
class CXmlScanner {
public:
    // data points at the whole buffer (it may move between calls); the bytes
    // before the previous length must be unchanged.
    void Feed(const uint8_t* data, uint32_t length);
    int32_t Classify() const;
    void Clear();
    uint32_t Length() const { return length_; }
    // Where the first token not read yet begins.
    uint32_t PendingTokenStart() const { return tokenStart_; }
    // How many elements of the stanza still arriving are open: those below
    // the leading containers (the declaration, the stream header).
    uint32_t OpenStanzaDepth() const;
    // Where the open element below the leading containers begins, while
    // OpenStanzaDepth() is not 0.
    uint32_t OpenStanzaStart() const { return stanzaStart_; }

private:
    struct OpenLevel {
        bool container;  // "?xml" or "stream:stream"
        bool special;    // name begins with '!' or '?'
    };
    void ScanTokens(const uint8_t* data);
    void StartToken(uint32_t next);
    void AddNode();
    void CountLessThanUpTo(const uint8_t* data, uint32_t to);
    void CountKnownToken(const uint8_t* data, uint32_t next, bool leadingLt);
    bool ReadUsualTagAt(const uint8_t* data);
    bool ReadMarkup(const uint8_t* data);
    void CommitTag(const xmltoken::TagInfo& info, const uint8_t* s);
    void CountSectionUpTo(const uint8_t* data, uint32_t to);
    void CommitSection(const uint8_t* data, uint32_t to);

    uint32_t length_ = 0;
    uint64_t ltCount_ = 0;              // every '<' byte before ltCountedTo_ (all fed, between calls)
    uint32_t ltCountedTo_ = 0;          // '<' bytes are counted up to here
    uint64_t gtCount_ = 0;              // '>' bytes that closed tags
    uint64_t committedSectionLt_ = 0;   // '<' bytes inside CDATA sections, comments and instructions read so far
    uint64_t sectionLt_ = 0;            // '<' bytes inside the pending section, comment or instruction
    uint32_t sectionCounted_ = 0;       // the pending section is counted up to here
    uint32_t tokenStart_ = 0;           // start of the first token not read yet
    uint32_t searchFrom_ = 0;           // bytes before this in the pending text or section hold no terminator
    xmltoken::TagEndSearch tagSearch_;  // where the pending tag's '>' is being looked for
    uint32_t topLevelAdded_ = 0;
    uint32_t stanzaStart_ = 0;                           // start of the first open element below the containers
    bool stopped_ = false;                               // reading ended at a token that cannot be read
    bool sectionPending_ = false;                        // the pending token is a CDATA section waiting for "]]>"
    xmltoken::EMarkup markup_ = xmltoken::EMarkup::Tag;  // Comment or Instruction: the pending token is one
    std::vector<OpenLevel> open_;
};

}  // namespace iminsp
