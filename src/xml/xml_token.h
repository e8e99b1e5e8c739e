// Token rules shared by the tree builder and the resumable scanner, so that
// both read every buffer the same way.
#pragma once

#include <cstdint>
#include <cstring>

#include "common/ascii.h"
#include "common/byte_search.h"

namespace iminsp {
namespace xmltoken {

constexpr bool IsSpace(uint8_t c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
constexpr bool IsQuote(uint8_t c) { return c == '"' || c == '\''; }

// What a byte is to a tag of the usual shape: '<', a name, attributes
// name='value' (or "value") each behind blanks, then '>' or "/>". Every other
// byte may stand in a name.
enum ETagByte : uint8_t { TAG_NAME, TAG_BLANK, TAG_QUOTE, TAG_EQUALS, TAG_SLASH, TAG_GT, TAG_LT };

struct STagByteTable {
    uint8_t of[256];
};

constexpr STagByteTable MakeTagByteTable()
{
    STagByteTable table {};
    for (const char c : {' ', '\t', '\r', '\n'})
        table.of[static_cast<uint8_t>(c)] = TAG_BLANK;
    table.of[static_cast<uint8_t>('\'')] = table.of[static_cast<uint8_t>('"')] = TAG_QUOTE;
    table.of[static_cast<uint8_t>('=')] = TAG_EQUALS;
    table.of[static_cast<uint8_t>('/')] = TAG_SLASH;
    table.of[static_cast<uint8_t>('>')] = TAG_GT;
    table.of[static_cast<uint8_t>('<')] = TAG_LT;
    return table;
}

inline constexpr STagByteTable TAG_BYTES = MakeTagByteTable();

inline uint8_t TagByte(uint8_t c) { return TAG_BYTES.of[c]; }

constexpr bool BlanksAndQuotesAgree()
{
    for (uint32_t c = 0; c < 256; ++c)
        if ((TAG_BYTES.of[c] == TAG_BLANK) != IsSpace(static_cast<uint8_t>(c)) ||
            (TAG_BYTES.of[c] == TAG_QUOTE) != IsQuote(static_cast<uint8_t>(c)))
            return false;
    return true;
}
static_assert(BlanksAndQuotesAgree(), "the tag table's blanks and quotes are IsSpace's and IsQuote's bytes");

inline bool IsSpaceOrQuote(uint8_t c) { return TagByte(c) == TAG_BLANK || TagByte(c) == TAG_QUOTE; }
using ascii::Fold;

constexpr char CDATA_OPENER[] = "![CDATA[";  // 8 bytes
constexpr uint32_t CDATA_OPENER_LENGTH = 8;
constexpr char CDATA_CLOSER[] = "]]";

// ---- eight bytes at a time

using bytes::BYTE_ONES;
using bytes::FindEitherByte;
using bytes::FirstLane;
using bytes::LANES_IN_BYTE_ORDER;
using bytes::LoadWord;
using bytes::ZeroLanes;

inline const uint8_t* FindByte(const uint8_t* from, const uint8_t* end, uint8_t c)
{
    return from < end ? static_cast<const uint8_t*>(std::memchr(from, c, static_cast<size_t>(end - from))) : nullptr;
}

// Search for the '>' that closes the tag opened at s[0], resumable as the
// buffer grows. A '>' inside a quoted attribute value (a quote behind '='
// and blanks, up to its partner) does not close the tag. A quote that meets
// '<' before its partner was no value: the tag then ends at the first '>'
// behind that quote, as everywhere when `plain` is set.
struct TagEndSearch {
    uint32_t pos = 1;          // next byte to examine, from the tag's '<'
    uint32_t quoteStart = 0;   // position of the open quote
    uint8_t quote = 0;         // the open quote character, or 0
    bool afterEquals = false;  // '=' seen, only blanks since
    bool plain = false;        // the first '>' from pos on closes the tag
};

// Examines s[pos, n); the position of the closing '>', or 0 while the tag
// has not closed within those bytes.
inline uint32_t FindTagEnd(TagEndSearch& t, const uint8_t* s, uint32_t n)
{
    while (t.pos < n) {
        if (t.plain) {
            const uint8_t* gt = FindByte(s + t.pos, s + n, '>');
            t.pos = gt ? static_cast<uint32_t>(gt - s) : n;
            return gt ? t.pos : 0;
        }
        const uint8_t c = s[t.pos];
        if (t.quote) {
            if (c == '<') {
                t.plain = true;
                t.pos = t.quoteStart + 1;
                continue;
            }
            if (c == t.quote)
                t.quote = 0;
        } else if (c == '>') {
            return t.pos;
        } else if (t.afterEquals && IsQuote(c)) {
            t.quote = c;
            t.quoteStart = t.pos;
            t.afterEquals = false;
        } else if (c == '=') {
            t.afterEquals = true;
        } else if (!IsSpace(c)) {
            t.afterEquals = false;
        }
        ++t.pos;
    }
    return 0;
}

enum class TagType { Unreadable, EndTag, Empty, Start, CData };

// What one tag s[0..e] ('<' at 0, its first '>' at e) is, with its name.
struct TagInfo {
    TagType type;
    uint32_t nameStart;
    uint32_t nameEnd;  // also where attributes begin
};

// Whether s[1, 1 + n) begins like the CDATA opener (all of it when n >= 8).
inline bool MatchesCDataOpener(const uint8_t* s, uint32_t available)
{
    uint32_t n = available < CDATA_OPENER_LENGTH ? available : CDATA_OPENER_LENGTH;
    for (uint32_t i = 0; i < n; ++i)
        if (Fold(s[1 + i]) != Fold(static_cast<uint8_t>(CDATA_OPENER[i])))
            return false;
    return true;
}

inline TagInfo ClassifyTag(const uint8_t* s, uint32_t e)
{
    uint32_t n = 1;
    while (n < e && IsSpaceOrQuote(s[n]))
        ++n;
    if (n >= e)
        return {TagType::Unreadable, 0, 0};
    uint32_t f = n;
    while (f < e && !IsSpace(s[f]))
        ++f;
    const uint32_t nameLength = f - n;
    if (nameLength >= 10 && MatchesCDataOpener(s + (n - 1), CDATA_OPENER_LENGTH) && s[f - 2] == ']' && s[f - 1] == ']')
        return {TagType::CData, n, f};
    if (s[n] == '/')
        return {TagType::EndTag, n, f};
    // Empty element: the last '/' is followed only by blanks (so by no
    // quote): behind the blanks that end the tag stands a '/'.
    uint32_t g = e;
    while (g > 1 && IsSpace(s[g - 1]))
        --g;
    if (g > 1 && s[g - 1] == '/')
        return {TagType::Empty, n, f};
    return {TagType::Start, n, f};
}

// ---- tags of the usual shape, read in one pass

// The first position from p on, below n, whose byte is not of class `kind`.
inline uint32_t SkipTagBytes(const uint8_t* s, uint32_t p, uint32_t n, ETagByte kind)
{
    while (p < n && TagByte(s[p]) == kind)
        ++p;
    return p;
}

// The first position from p on, below n, whose byte ends a name. Every
// byte that ends one lies below 'A', so a word is passed over at once when
// none of its bytes does; a byte below 'A' that belongs to names (a digit,
// ':', '-', '.') is passed over on its own.
constexpr bool NoNameEndFromA()
{
    for (uint32_t c = 'A'; c < 256; ++c)
        if (TAG_BYTES.of[c] != TAG_NAME)
            return false;
    return true;
}
static_assert(NoNameEndFromA(), "a byte from 'A' on ends a name: the word test in SkipNameBytes misses it");

// The bytes that end a name, all below 64, as bits of one word: the byte a
// word search stops at is judged in a register, with no load behind the
// one of the word.
constexpr uint64_t MakeNameEnds()
{
    uint64_t ends = 0;
    for (uint32_t c = 0; c < 64; ++c)
        if (TAG_BYTES.of[c] != TAG_NAME)
            ends |= uint64_t(1) << c;
    return ends;
}
inline constexpr uint64_t NAME_ENDS = MakeNameEnds();

constexpr bool NameEndsBelow64()
{
    for (uint32_t c = 64; c < 256; ++c)
        if (TAG_BYTES.of[c] != TAG_NAME)
            return false;
    return true;
}
static_assert(NameEndsBelow64() && TAG_BYTES.of[0] == TAG_NAME && TAG_BYTES.of[uint8_t {'@'}] == TAG_NAME,
              "a byte from 64 on ends a name, or NUL or '@' does: NAME_ENDS cannot tell them");

inline uint32_t SkipNameBytes(const uint8_t* s, uint32_t p, uint32_t n)
{
    constexpr uint64_t TOP_BITS = BYTE_ONES * 0x80;
    while (LANES_IN_BYTE_ORDER && n - p >= 8) {
        const uint64_t x = LoadWord(s + p);
        // Lanes below 'A' (no byte of 0x80 and above counts); the lowest one
        // found is exact.
        const uint64_t below = (x - BYTE_ONES * 'A') & ~x & TOP_BITS;
        if (!below) {
            p += 8;
            continue;
        }
        const uint32_t lane = FirstLane(below);
        p += lane;
        // The byte of that lane lies below 'A': '@' (64) is read as NUL,
        // and both stand in names.
        if ((NAME_ENDS >> ((x >> (8 * lane)) & 63)) & 1)
            return p;
        ++p;
    }
    return SkipTagBytes(s, p, n, TAG_NAME);
}

// s[first, last) without blanks and quotes at either end, as attribute
// values are read.
inline void TrimSpaceAndQuotes(const uint8_t* s, uint32_t& first, uint32_t& last)
{
    while (first < last && IsSpaceOrQuote(s[first]))
        ++first;
    while (last > first && IsSpaceOrQuote(s[last - 1]))
        --last;
}

// A tag of the usual shape read in one pass: its '>' and what ClassifyTag
// gives for it. For such a tag FindTagEnd, ClassifyTag and the attribute
// reader agree with what is read here (no '<' in it, no blank beside an
// '=', every value quoted); any other tag is left to them.
struct SUsualTag {
    uint32_t end;  // position of the '>'
    TagInfo info;
};

// An end tag "</name>" or "</name  >".
inline bool ReadUsualEndTag(const uint8_t* s, uint32_t n, SUsualTag& tag)
{
    const uint32_t nameEnd = SkipNameBytes(s, 2, n);
    const uint32_t p = SkipTagBytes(s, nameEnd, n, TAG_BLANK);
    if (p >= n || s[p] != '>')
        return false;
    tag = {p, {TagType::EndTag, 1, nameEnd}};
    return true;
}

// The attributes behind the blank at p, up to the tag's end. Each one goes
// to attributes.Add(name start, name end, open quote, close quote); the end
// of the chain to attributes.End(position of the '/' of "/>", or 0).
// One blank usually stands between attributes and none before the end, so
// each test in the loop mostly goes one way.
template <class Attributes>
bool ReadUsualAttributes(const uint8_t* s, uint32_t n, uint32_t p, SUsualTag& tag, Attributes& attributes)
{
    for (;;) {
        p = SkipTagBytes(s, p + 1, n, TAG_BLANK);  // s[p] is a blank
        if (p >= n)
            return false;
        if (TagByte(s[p]) != TAG_NAME)
            break;
        const uint32_t nameStart = p;
        p = SkipNameBytes(s, p, n);
        if (p + 1 >= n || s[p] != '=' || !IsQuote(s[p + 1]))
            return false;
        const uint32_t open = p + 1;
        const uint32_t close = FindEitherByte(s, open + 1, n, s[open], '<');
        if (close + 1 >= n || s[close] == '<')
            return false;
        attributes.Add(nameStart, p, open, close);
        p = close + 1;
        if (TagByte(s[p]) != TAG_BLANK)
            break;
    }
    // The tag ends at s[p], p < n: '>' or "/>".
    const uint8_t kind = TagByte(s[p]);
    if (kind == TAG_GT) {
        tag = {p, {TagType::Start, 1, tag.info.nameEnd}};
        attributes.End(0);
        return true;
    }
    if (kind != TAG_SLASH || p + 1 >= n || s[p + 1] != '>')
        return false;
    tag = {p + 1, {TagType::Empty, 1, tag.info.nameEnd}};
    attributes.End(p);
    return true;
}

// Reads the tag at s[0] ('<') when it has the usual shape and has ended
// within s[0, n); false leaves it to the general rules (and to the rules for
// comments and processing instructions).
template <class Attributes> bool ReadUsualTag(const uint8_t* s, uint32_t n, SUsualTag& tag, Attributes& attributes)
{
    if (n < 3 || s[1] == '!' || s[1] == '?')
        return false;
    if (s[1] == '/')
        return ReadUsualEndTag(s, n, tag);
    const uint32_t p = SkipNameBytes(s, 1, n);
    if (p == 1 || p >= n)
        return false;
    switch (TagByte(s[p])) {
    case TAG_GT: tag = {p, {TagType::Start, 1, p}}; return true;
    case TAG_SLASH:
        if (p + 1 >= n || s[p + 1] != '>')
            return false;
        tag = {p + 1, {TagType::Empty, 1, p + 1}};  // the name runs up to the '>'
        return true;
    case TAG_BLANK: tag.info.nameEnd = p; return ReadUsualAttributes(s, n, p, tag, attributes);
    default: return false;
    }
}

// For readers that want no attributes.
struct SNoAttributes {
    void Add(uint32_t, uint32_t, uint32_t, uint32_t) { }
    void End(uint32_t) { }
};

// A section opened by "<![CDATA[" whose name rule does not hold runs to the
// first "]]>" at or after position 9; returns that position, or 0 when the
// bytes [from, end) hold none. Candidates '>' before `from` were seen already.
inline uint32_t FindCDataEnd(const uint8_t* s, uint32_t from, uint32_t end)
{
    const uint32_t first = 1 + CDATA_OPENER_LENGTH + 2;  // the '>' of a "]]>" right behind the opener
    if (from < first)
        from = first;
    for (const uint8_t* p = FindByte(s + from, s + end, '>'); p; p = FindByte(p + 1, s + end, '>')) {
        if (p[-1] == ']' && p[-2] == ']')
            return static_cast<uint32_t>(p - s) - 2;
    }
    return 0;
}

// ---- comments and processing instructions

// A comment "<!--...-->" or a processing instruction "<?...?>" is one leaf
// that runs to its closer whatever it holds: a '<' inside opens nothing and
// a '>' not behind the closer's "--" or '?' closes nothing. The XML
// declaration ("<?xml" and a blank or '>') and every other tag opened by
// "<!" are read as tags.
enum class EMarkup : uint8_t { Tag, Comment, Instruction, Undecided };

// What the token at s[0] ('<') is, from the n bytes of it that have arrived.
// Undecided while more bytes may still change that: such a prefix holds no
// '<' but its first and no '>', so it reads the same either way.
inline EMarkup MarkupAt(const uint8_t* s, uint32_t n)
{
    if (n < 2)
        return EMarkup::Undecided;
    if (s[1] == '!') {
        for (uint32_t i = 2; i < 4; ++i) {
            if (i >= n)
                return EMarkup::Undecided;
            if (s[i] != '-')
                return EMarkup::Tag;
        }
        return EMarkup::Comment;
    }
    if (s[1] != '?')
        return EMarkup::Tag;
    static constexpr char XML[] = "xml";
    for (uint32_t i = 2; i < 5; ++i) {
        if (i >= n)
            return EMarkup::Undecided;
        if (Fold(s[i]) != static_cast<uint8_t>(XML[i - 2]))
            return EMarkup::Instruction;
    }
    if (n < 6)
        return EMarkup::Undecided;
    return IsSpace(s[5]) || s[5] == '>' ? EMarkup::Tag : EMarkup::Instruction;
}

inline bool IsMarkup(EMarkup markup) { return markup == EMarkup::Comment || markup == EMarkup::Instruction; }

// The position of the '>' that ends the comment or instruction opened at
// s[0], or 0 when the bytes [from, end) hold none. The closer may not reuse
// the opener's bytes ("<!-->" and "<?>" have not ended). Candidates '>'
// before `from` were seen already; the bytes before each candidate have
// arrived, so a cut anywhere in the closer needs no state.
inline uint32_t FindMarkupEnd(EMarkup markup, const uint8_t* s, uint32_t from, uint32_t end)
{
    const bool comment = markup == EMarkup::Comment;
    const uint32_t first = comment ? 6 : 3;  // the shortest: "<!---->", or "<?" with "?>" right behind
    if (from < first)
        from = first;
    for (const uint8_t* p = FindByte(s + from, s + end, '>'); p; p = FindByte(p + 1, s + end, '>')) {
        if (comment ? p[-1] == '-' && p[-2] == '-' : p[-1] == '?')
            return static_cast<uint32_t>(p - s);
    }
    return 0;
}

// The end of a comment's or instruction's name, read as a tag's name is: up
// to the first blank or its '>' at e.
inline uint32_t MarkupNameEnd(const uint8_t* s, uint32_t e)
{
    uint32_t f = 1;
    while (f < e && !IsSpace(s[f]))
        ++f;
    return f;
}

// Container elements are read on like the XML declaration: their content is
// the stream itself.
inline bool IsContainerName(const uint8_t* name, uint32_t length)
{
    const std::string_view text(reinterpret_cast<const char*>(name), length);
    return ascii::EqualsNoCase(text, "?xml") || ascii::EqualsNoCase(text, "stream:stream");
}

inline bool IsSpecialName(const uint8_t* name, uint32_t length)
{
    return length != 0 && (name[0] == '!' || name[0] == '?');
}

// Whether an element left open inside the chain of open elements is a stanza
// still arriving: the first open element below the leading containers (the
// declaration, the stream header) is an ordinary one. isContainer and
// isSpecial are read for levels 0, 1, ... of the chain.
template <class Chain, class IsContainerAt, class IsSpecialAt>
bool HasOpenStanza(const Chain& chain, IsContainerAt isContainer, IsSpecialAt isSpecial)
{
    size_t i = 0;
    while (i < chain.size() && isContainer(chain[i]))
        ++i;
    return i < chain.size() && !isSpecial(chain[i]);
}

}  // namespace xmltoken

// The number of '<' bytes in data.
uint64_t CountLessThan(const uint8_t* data, uint32_t length);

}  // namespace iminsp
