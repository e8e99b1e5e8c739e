// The tolerant parser: the '<'/'>' count test, the token reader and the
// tree builder. Element content is read through the parent links of the
// open elements, so nesting depth costs no stack; names, texts and values
// are views of the parsed bytes, and nodes come from the document's arena.

#include "xml/xml.h"
#include "xml/xml_token.h"

namespace iminsp {

using namespace xmltoken;

// ---- counting

namespace {

// 1 in each byte lane of the 8 bytes at p that is '<', 0 in the others.
uint64_t LessThanLanes(const uint8_t* p) { return (ZeroLanes(LoadWord(p) ^ (BYTE_ONES * '<')) >> 7) & BYTE_ONES; }

// The sum of the eight byte lanes of v.
uint64_t SumOfLanes(uint64_t v)
{
    constexpr uint64_t EVEN = 0x00FF00FF00FF00FFull;
    v = (v & EVEN) + ((v >> 8) & EVEN);  // four lanes of up to 510
    return (v * 0x0001000100010001ull) >> 48;
}

}  // namespace

uint64_t CountLessThan(const uint8_t* data, uint32_t length)
{
    // Eight bytes a step, summed in byte lanes for at most 255 steps, so that
    // no lane overflows.
    uint64_t count = 0;
    uint32_t i = 0;
    while (length - i >= 8) {
        const uint32_t steps = (length - i) / 8 < 255 ? (length - i) / 8 : 255;
        uint64_t lanes = 0;
        for (uint32_t k = 0; k < steps; ++k, i += 8)
            lanes += LessThanLanes(data + i);
        count += SumOfLanes(lanes);
    }
    for (; i < length; ++i)
        count += data[i] == '<';
    return count;
}

namespace {

// ---- token reader

enum class TokenType { Text, EndTag, Empty, Start, Markup, Unreadable };

struct Token {
    TokenType type = TokenType::Unreadable;
    uint32_t consumed = 0;
    uint32_t tagLength = 0;
    uint32_t nameStart = 0, nameEnd = 0;  // for tags
    uint32_t textStart = 0, textEnd = 0;  // for text
    uint32_t tagEnd = 0;                  // position of the tag's '>'
    bool closed = false;                  // the token ends with the '>' that closes a tag
    uint64_t sectionLt = 0;  // '<' bytes inside a CDATA section, comment or instruction, which open nothing
    uint64_t lessThan = 0;   // '<' bytes in the token (set by ReadNode)
};

// The '<' bytes of s[from, to).
uint64_t LessThanIn(const uint8_t* s, uint32_t from, uint32_t to)
{
    return to > from ? CountLessThan(s + from, to - from) : 0;
}

Token TextToken(uint32_t consumed, uint32_t textStart, uint32_t textEnd)
{
    Token t;
    t.type = TokenType::Text;
    t.consumed = consumed;
    t.textStart = textStart;
    t.textEnd = textEnd;
    return t;
}

// A comment or processing instruction at s[0..n): a leaf, or while its
// closer has not arrived a text to the end of the buffer. Its '<' bytes
// but the first open nothing.
Token ReadMarkupToken(const uint8_t* s, uint32_t n, EMarkup markup)
{
    const uint32_t e = FindMarkupEnd(markup, s, 0, n);
    if (!e) {
        Token t = TextToken(n, 0, n);
        t.sectionLt = LessThanIn(s, 1, n);
        return t;
    }
    Token t;
    t.type = TokenType::Markup;
    t.closed = true;
    t.nameStart = 1;
    t.nameEnd = MarkupNameEnd(s, e);
    t.tagEnd = e;
    t.tagLength = t.consumed = e + 1;
    t.sectionLt = LessThanIn(s, 1, e);
    return t;
}

// Reads the token at s[0..n), n > 0.
Token ReadToken(const uint8_t* s, uint32_t n)
{
    if (s[0] != '<') {
        const uint8_t* lt = FindByte(s, s + n, '<');
        const uint32_t d = lt ? static_cast<uint32_t>(lt - s) : n;
        return TextToken(d, 0, d);
    }
    const EMarkup markup = MarkupAt(s, n);
    if (IsMarkup(markup))
        return ReadMarkupToken(s, n, markup);
    const bool cdataOpener = n > CDATA_OPENER_LENGTH && MatchesCDataOpener(s, CDATA_OPENER_LENGTH);
    TagEndSearch search;
    search.plain = cdataOpener;  // a section has no attributes to quote '>'
    const uint32_t e = FindTagEnd(search, s, n);
    const uint32_t sectionStart = 1 + CDATA_OPENER_LENGTH;
    if (!e) {
        Token t = TextToken(n, 0, n);
        if (cdataOpener)
            t.sectionLt = LessThanIn(s, sectionStart, n);
        return t;
    }
    const TagInfo info = ClassifyTag(s, e);
    if (info.type == TagType::CData) {
        const uint32_t from = info.nameStart + CDATA_OPENER_LENGTH;
        const char* close = FindNoCase(reinterpret_cast<const char*>(s + from), info.nameEnd - from, CDATA_CLOSER, 2);
        const uint32_t to = close ? static_cast<uint32_t>(reinterpret_cast<const uint8_t*>(close) - s) : info.nameEnd;
        Token t = TextToken(e + 1, from, to);
        t.closed = true;
        t.sectionLt = LessThanIn(s, from, e);
        return t;
    }
    if (cdataOpener) {
        // A section holding blanks or '>' runs to its first "]]>", or to the
        // end of the buffer while that has not arrived.
        const uint32_t k = FindCDataEnd(s, e, n);
        Token t = k ? TextToken(k + 3, sectionStart, k) : TextToken(n, 0, n);
        t.closed = k != 0;
        t.sectionLt = LessThanIn(s, sectionStart, k ? k : n);
        return t;
    }
    Token t;
    t.closed = true;
    t.nameStart = info.nameStart;
    t.nameEnd = info.nameEnd;
    t.tagEnd = e;
    t.tagLength = t.consumed = e + 1;
    switch (info.type) {
    case TagType::Unreadable: t.type = TokenType::Unreadable; break;
    case TagType::EndTag: t.type = TokenType::EndTag; break;
    case TagType::Empty: t.type = TokenType::Empty; break;
    default: t.type = TokenType::Start; break;
    }
    return t;
}

// ---- attributes

uint32_t SkipSpaceAndQuotes(const uint8_t* s, uint32_t from, uint32_t end)
{
    while (from < end && IsSpaceOrQuote(s[from]))
        ++from;
    return from;
}

uint32_t FindSpaceOrGt(const uint8_t* s, uint32_t from, uint32_t end)
{
    while (from < end && !IsSpace(s[from]) && s[from] != '>')
        ++from;
    return from;
}

// The value of an attribute is s[first, last); absolute is the absolute
// position of s[0].
void SetValue(CXmlAttribute& attribute, uint32_t first, uint32_t last, int32_t absolute)
{
    attribute.valueLength = static_cast<int32_t>(last - first);
    attribute.valueOffset = absolute + static_cast<int32_t>(first);
}

// The name of an attribute is s[from, to); absolute is the position of s[0].
void SetName(CXmlAttribute& attribute, const uint8_t* s, uint32_t from, uint32_t to, int32_t absolute)
{
    attribute.namePlace = attribute.Place(s + from, static_cast<uint32_t>(absolute) + from);
    attribute.nameLength = to - from;
}

inline CXmlAttribute* MakeAttribute(CXmlArena& arena)
{
    CXmlAttribute* attribute = arena.MakeInitialised<CXmlAttribute>();
    attribute->slot = arena.SlotOf(attribute);
    return attribute;
}

// The name or text of node is s[from, to); absolute is the position of s[0].
void SetView(CXmlNode& node, const uint8_t* s, uint32_t from, uint32_t to, int32_t absolute)
{
    node.viewPlace = node.Place(s + from, static_cast<uint32_t>(absolute) + from);
    node.viewLength = to - from;
}

// The attributes of a tag of the usual shape, chained in the arena as they
// are read: each one, then the entry that ends the chain as the attribute
// reader below leaves it (empty, or named "/" before the '>' of "/>").
class CAttributeChain {
public:
    CAttributeChain(CXmlArena& arena, const uint8_t* s, int32_t absolute)
        : arena_(arena), s_(s), absolute_(absolute) { }
    void Add(uint32_t nameStart, uint32_t nameEnd, uint32_t open, uint32_t close)
    {
        CXmlAttribute& attribute = Append();
        SetName(attribute, s_, nameStart, nameEnd, absolute_);
        // s_[open] is the value's quote: trimming goes on behind it.
        uint32_t first = open + 1, last = close;
        TrimSpaceAndQuotes(s_, first, last);
        SetValue(attribute, first, last, absolute_);
    }
    void End(uint32_t slash)
    {
        CXmlAttribute& attribute = Append();
        if (slash)
            SetName(attribute, s_, slash, slash + 1, absolute_);
    }
    CXmlAttribute* head = nullptr;

private:
    CXmlAttribute& Append()
    {
        CXmlAttribute* attribute = MakeAttribute(arena_);
        if (tail_)
            tail_->SetNext(attribute);
        else
            head = attribute;
        tail_ = attribute;
        return *attribute;
    }
    CXmlArena& arena_;
    const uint8_t* s_;
    int32_t absolute_;
    CXmlAttribute* tail_ = nullptr;
};

// Reads the attributes of tag s[f, e) into node's chain; absolute is the
// absolute position of s[0].
void ReadAttributes(CXmlArena& arena, CXmlNode& node, const uint8_t* s, uint32_t f, uint32_t e, int32_t absolute)
{
    CXmlAttribute* current = MakeAttribute(arena);
    node.SetAttributes(current);
    uint32_t g = SkipSpaceAndQuotes(s, f, e);
    while (g < e) {
        uint32_t h = g;
        while (h < e && s[h] != '=')
            ++h;
        uint32_t nameEnd = h;
        while (nameEnd > g && IsSpace(s[nameEnd - 1]))
            --nameEnd;
        SetName(*current, s, g, nameEnd, absolute);
        if (h == e)
            return;
        uint32_t l = h + 1;
        while (l < e && IsSpace(s[l]))
            ++l;
        if (l >= e)
            return;  // '=' with nothing behind it: the value stays empty
        uint32_t b;
        if (IsQuote(s[l])) {
            b = l + 1;
            while (b < e && s[b] != s[l])
                ++b;
            if (b >= e)
                b = FindSpaceOrGt(s, l + 1, e);
        } else {
            b = FindSpaceOrGt(s, l, e);
        }
        uint32_t first = l, last = b;
        TrimSpaceAndQuotes(s, first, last);
        SetValue(*current, first, last, absolute);
        CXmlAttribute* next = MakeAttribute(arena);
        current->SetNext(next);
        current = next;
        g = SkipSpaceAndQuotes(s, b, e);
    }
}

// ---- tree builder

// Fills a fresh node from a readable token at s other than an end tag;
// absolute is the position of s[0].
void FillNode(CXmlDocument& document, CXmlNode& node, const Token& t, const uint8_t* s, int32_t absolute)
{
    node.offset = absolute;
    node.consumed = static_cast<int32_t>(t.consumed);
    node.tagLength = static_cast<int32_t>(t.tagLength);
    if (t.type == TokenType::Text) {
        node.kind = XML_KIND_TEXT;
        SetView(node, s, t.textStart, t.textEnd, absolute);
        return;
    }
    SetView(node, s, t.nameStart, t.nameEnd, absolute);
    if (t.type == TokenType::Markup) {
        node.kind = XML_KIND_EMPTY;  // a leaf without attributes, named by its first bytes
        return;
    }
    node.nameId = LookupXmlName(reinterpret_cast<const char*>(s + t.nameStart), t.nameEnd - t.nameStart);
    document.NoteName(node.nameId);
    node.kind = t.type == TokenType::Empty ? XML_KIND_EMPTY : XML_KIND_OPEN;
    if (t.nameEnd < t.tagEnd)
        ReadAttributes(document.Arena(), node, s, t.nameEnd, t.tagEnd, absolute);
}

// What the reader gives for an end tag: a mark, never linked in nor written,
// as the tag ends its element and takes no node of its own.
CXmlNode* EndTagMark()
{
    static CXmlNode mark;
    return &mark;
}

// A text run up to the next '<' (or the end) as a node; it consumed what
// it holds.
CXmlNode* MakeTextNode(CXmlDocument& document, const uint8_t* s, uint32_t n, int32_t absolute)
{
    const uint8_t* lt = FindByte(s, s + n, '<');
    const uint32_t d = lt ? static_cast<uint32_t>(lt - s) : n;
    CXmlNode* node = document.MakeNode();
    node->offset = absolute;
    node->consumed = static_cast<int32_t>(d);
    node->kind = XML_KIND_TEXT;
    SetView(*node, s, 0, d, absolute);
    return node;
}

CXmlNode* ReadTextNode(CXmlDocument& document, const uint8_t* s, uint32_t n, int32_t absolute, Token& t)
{
    CXmlNode* node = MakeTextNode(document, s, n, absolute);
    const uint32_t d = static_cast<uint32_t>(node->consumed);
    t = TextToken(d, 0, d);
    return node;
}

// A tag of the usual shape, read in one pass, as a node.
CXmlNode* MakeUsualTagNode(CXmlDocument& document, const uint8_t* s, uint32_t n, int32_t absolute, const SUsualTag& tag,
                           const CXmlAttribute* attributes, Token& t)
{
    t.consumed = t.tagLength = tag.end + 1;
    t.closed = true;
    t.lessThan = 1;
    t.sectionLt = 0;
    if (tag.info.type == TagType::EndTag) {
        t.type = TokenType::EndTag;
        return EndTagMark();
    }
    CXmlNode* node = document.MakeNode();
    node->offset = absolute;
    node->consumed = node->tagLength = static_cast<int32_t>(tag.end + 1);
    SetView(*node, s, 1, tag.info.nameEnd, absolute);
    switch (tag.info.type) {
    case TagType::Empty:
        t.type = TokenType::Empty;
        node->kind = XML_KIND_EMPTY;
        break;
    default:
        t.type = TokenType::Start;
        node->kind = XML_KIND_OPEN;
        break;
    }
    node->nameId = LookupTagName(reinterpret_cast<const char*>(s + 1), tag.info.nameEnd - 1, n - 1);
    document.NoteName(node->nameId);
    node->SetAttributes(attributes);
    return node;
}

// Any token by the general rules, as a node; null when it cannot be read.
CXmlNode* ReadAnyNode(CXmlDocument& document, const uint8_t* s, uint32_t n, int32_t absolute, Token& t)
{
    t = ReadToken(s, n);
    t.lessThan = CountLessThan(s, t.consumed);
    if (t.type == TokenType::Unreadable)
        return nullptr;
    if (t.type == TokenType::EndTag)
        return EndTagMark();
    CXmlNode* node = document.MakeNode();
    FillNode(document, *node, t, s, absolute);
    return node;
}

// Reads the token at s[0..n), n > 0, into a new node of the document (not
// linked in); absolute is the position of s[0]. Null, with t.type
// Unreadable, when the token cannot be read.
CXmlNode* ReadNode(CXmlDocument& document, const uint8_t* s, uint32_t n, int32_t absolute, Token& t)
{
    if (s[0] != '<')
        return ReadTextNode(document, s, n, absolute, t);
    CAttributeChain attributes(document.Arena(), s, absolute);
    SUsualTag tag;
    if (ReadUsualTag(s, n, tag, attributes))
        return MakeUsualTagNode(document, s, n, absolute, tag, attributes.head, t);
    return ReadAnyNode(document, s, n, absolute, t);
}

// The '<' bytes that open tags and the '>' bytes that close them, as the
// token reader reads them: a '>' in a text, a quoted attribute value, a
// CDATA section, a comment or an instruction closes nothing, and a '<'
// inside a section, a comment or an instruction opens nothing.
// The tree builder adds each token it reads, with its '<' bytes; the bytes
// after the point where it stopped are counted on their own. Together they
// cover the buffer once, so every '<' is counted exactly once.
struct SAngleCount {
    uint64_t gt = 0;
    uint64_t lt = 0;
    uint64_t sectionLt = 0;

    void Add(const Token& t)
    {
        gt += t.closed;
        lt += t.lessThan;
        sectionLt += t.sectionLt;
    }
    void AddTokensFrom(const uint8_t* data, uint32_t length, uint32_t pos)
    {
        lt += LessThanIn(data, pos, length);
        while (pos < length) {
            const Token t = ReadToken(data + pos, length - pos);
            gt += t.closed;
            sectionLt += t.sectionLt;
            pos += t.consumed;
        }
    }
    // How far the '<' count of the buffer is from the '>' count.
    uint64_t Difference() const
    {
        const uint64_t open = lt - sectionLt;
        return open > gt ? open - gt : gt - open;
    }
};

struct ContentResult {
    uint32_t stop = 0;        // position where reading ended
    bool closed = false;      // the element met its end tag
    bool unreadable = false;  // reading ended at a token that cannot be read
    bool openStanza = false;  // a stanza below the open containers has not ended
};

bool IsContainer(const CXmlNode& node)
{
    const ByteView name = node.Name();
    return IsContainerName(reinterpret_cast<const uint8_t*>(name.data()), static_cast<uint32_t>(name.size()));
}

bool IsSpecial(const CXmlNode& node)
{
    const ByteView name = node.Name();
    return IsSpecialName(reinterpret_cast<const uint8_t*>(name.data()), static_cast<uint32_t>(name.size()));
}

// What ReadContent gives when the element met its end tag before data[stop].
ContentResult Closed(ContentResult& result, uint32_t stop)
{
    result.closed = true;
    result.stop = stop;
    return result;
}

// Reads the content of the start tag `element`, whose tag ends before data[pos].
// Positions are relative to data; base is the absolute position of data[0].
// The open elements are element and the chain of parents up to it. The
// tokens read are added to angles.
ContentResult ReadContent(CXmlDocument& document, CXmlNode& element, const uint8_t* data, uint32_t length, uint32_t pos,
                          int32_t base, SAngleCount& angles)
{
    ContentResult result;
    CXmlNode* parent = &element;
    CXmlNode* lastChild = nullptr;  // of parent
    // An end tag at data[pos] ends parent: true when parent is element, else
    // the open elements are those above it.
    auto closeParent = [&]() {
        parent->kind = XML_KIND_CLOSED;
        parent->consumed = base + static_cast<int32_t>(pos) - parent->offset;
        if (parent == &element)
            return true;
        lastChild = parent;
        parent = parent->Parent();
        return false;
    };
    Token t;  // ReadNode sets each field read below
    while (pos < length) {
        const uint8_t* s = data + pos;
        const uint32_t n = length - pos;
        const int32_t at = base + static_cast<int32_t>(pos);
        CXmlNode* child;
        bool opens = false;
        if (s[0] != '<') {
            // A text: its bytes hold no '<' and close no tag.
            child = MakeTextNode(document, s, n, at);
            pos += static_cast<uint32_t>(child->consumed);
        } else {
            // An end tag of the usual shape, as ReadNode reads it: one '<'
            // and the '>' that closes it.
            SUsualTag end;
            if (n >= 3 && s[1] == '/' && ReadUsualEndTag(s, n, end)) {
                ++angles.gt;
                ++angles.lt;
                pos += end.end + 1;
                if (closeParent())
                    return Closed(result, pos);
                continue;
            }
            child = ReadNode(document, s, n, at, t);
            if (!child) {
                result.unreadable = true;
                break;
            }
            angles.Add(t);
            pos += t.consumed;
            if (t.type == TokenType::EndTag) {
                if (closeParent())
                    return Closed(result, pos);
                continue;
            }
            opens = t.type == TokenType::Start;
        }
        child->SetParent(parent);
        if (lastChild)
            lastChild->SetNextSibling(child);
        else
            parent->SetFirstChild(child);
        lastChild = child;
        if (opens) {
            parent = child;
            lastChild = nullptr;
        }
    }
    result.stop = pos;
    // The open elements, innermost first; the outermost one that is not a
    // container decides whether a stanza is still arriving.
    const CXmlNode* outermostOrdinary = nullptr;
    for (CXmlNode* node = parent;; node = node->Parent()) {
        node->consumed = base + static_cast<int32_t>(pos) - node->offset;
        if (!IsContainer(*node))
            outermostOrdinary = node;
        if (node == &element)
            break;
    }
    result.openStanza = !result.unreadable && outermostOrdinary && !IsSpecial(*outermostOrdinary);
    return result;
}

}  // namespace

// ---- CXmlDocument::ParseNode

CXmlNode* CXmlDocument::ParseNode(const uint8_t* data, uint32_t length, int32_t offset)
{
    if (!data || length == 0)
        return nullptr;
    arena_->UsePages();
    arena_->SetBase(reinterpret_cast<uintptr_t>(data) - static_cast<uintptr_t>(static_cast<intptr_t>(offset)));
    Token t;
    CXmlNode* node = ReadNode(*this, data, length, offset, t);
    if (t.type == TokenType::EndTag)
        return nullptr;
    SAngleCount unused;  // a node read alone is not classified
    if (node && t.type == TokenType::Start)
        ReadContent(*this, *node, data, length, t.tagLength, offset, unused);
    return node;
}

// ---- CXmlDocument::Parse

bool CXmlDocument::Parse(const uint8_t* data, uint32_t length)
{
    if (!data || length == 0)
        return false;
    arena_->UsePages();
    arena_->SetBase(reinterpret_cast<uintptr_t>(data));
    names_ = 0;
    // The tree is built while the tokens are counted; the counts decide
    // whether it is kept.
    SAngleCount angles;
    CXmlNode* last = nullptr;
    bool unfinished = false;
    auto addTopLevel = [&](CXmlNode* node) {
        if (last)
            last->SetNextSibling(node);
        else
            root = node;
        last = node;
    };
    uint32_t pos = 0;
    Token t;  // ReadNode sets each field read below
    while (pos < length) {
        CXmlNode* node = ReadNode(*this, data + pos, length - pos, static_cast<int32_t>(pos), t);
        if (!node)
            break;
        angles.Add(t);
        if (t.type != TokenType::Start) {
            pos += t.consumed;
            if (t.type != TokenType::EndTag)  // a stray end tag is not kept
                addTopLevel(node);
            continue;
        }
        ContentResult content = ReadContent(*this, *node, data, length, pos + t.tagLength, 0, angles);
        pos = content.stop;
        if (content.closed) {
            addTopLevel(node);
            continue;
        }
        // An open element ends the reading at top level; a stanza still
        // arriving, at top level or inside the stream header, holds it all.
        unfinished = content.openStanza;
        if (IsContainer(*node))
            addTopLevel(node);
        break;
    }
    angles.AddTokensFrom(data, length, pos);
    const uint64_t difference = angles.Difference();
    if (difference >= 2 || (difference == 0 && !unfinished && !root)) {
        root = nullptr;
        status = XML_PARSE_NOT_XML;
        return false;
    }
    if (difference == 1 || unfinished) {
        root = nullptr;
        status = XML_PARSE_INCOMPLETE;
        return true;
    }
    status = XML_PARSE_COMPLETE;
    return true;
}

}  // namespace iminsp
