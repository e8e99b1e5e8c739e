// Token rules shared by the tree builder and the resumable scanner, so that
// both read every buffer the same way.
#pragma once

#include <cstdint>
#include <cstring>

#include "common/ascii.h"

namespace iminsp {
namespace xmltoken {

inline bool IsSpace(uint8_t c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
inline bool IsQuote(uint8_t c) { return c == '"' || c == '\''; }
inline bool IsSpaceOrQuote(uint8_t c) { return IsSpace(c) || IsQuote(c); }
using ascii::Fold;

constexpr char CDATA_OPENER[] = "![CDATA[";  // 8 bytes
constexpr uint32_t CDATA_OPENER_LENGTH = 8;
constexpr char CDATA_CLOSER[] = "]]";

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
