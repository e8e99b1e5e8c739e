// Resumable classification of a growing buffer. It reads the same tokens as
// the tree builder but keeps only the chain of open elements, and commits a
// token only once bytes still to come can no longer change it.
#include "xml/xml.h"
#include "xml/xml_token.h"

namespace iminsp {

using namespace xmltoken;

void CXmlScanner::Clear()
{
    length_ = 0;
    ltCount_ = gtCount_ = 0;
    ltCountedTo_ = 0;
    tokenStart_ = searchFrom_ = 0;
    tagSearch_ = TagEndSearch();
    committedSectionLt_ = sectionLt_ = 0;
    sectionCounted_ = 0;
    topLevelAdded_ = 0;
    stopped_ = false;
    sectionPending_ = false;
    markup_ = EMarkup::Tag;
    open_.clear();
    stanzaStart_ = 0;
}

void CXmlScanner::Feed(const uint8_t* data, uint32_t length)
{
    if (length <= length_)
        return;
    length_ = length;
    ScanTokens(data);
    CountLessThanUpTo(data, length_);
}

// Counts the '<' bytes from where counting stopped up to `to`.
void CXmlScanner::CountLessThanUpTo(const uint8_t* data, uint32_t to)
{
    if (to > ltCountedTo_) {
        ltCount_ += CountLessThan(data + ltCountedTo_, to - ltCountedTo_);
        ltCountedTo_ = to;
    }
}

// The pending token ends before `next` and holds no '<' but, when
// `leadingLt`, its first byte: its count needs no look at its bytes.
void CXmlScanner::CountKnownToken(const uint8_t* data, uint32_t next, bool leadingLt)
{
    CountLessThanUpTo(data, tokenStart_);
    if (ltCountedTo_ == tokenStart_)
        ltCount_ += leadingLt;
    if (next > ltCountedTo_)
        ltCountedTo_ = next;
}

// Moves on to the token that starts at position `next`.
void CXmlScanner::StartToken(uint32_t next)
{
    tokenStart_ = searchFrom_ = next;
    tagSearch_ = TagEndSearch();
    markup_ = EMarkup::Tag;
    sectionLt_ = 0;
    sectionCounted_ = 0;
}

// Counts the '<' bytes inside the pending CDATA section, comment or
// instruction up to `to`: they open nothing. Bytes counted once are not
// counted again.
void CXmlScanner::CountSectionUpTo(const uint8_t* data, uint32_t to)
{
    uint32_t from = tokenStart_ + (IsMarkup(markup_) ? 1 : 1 + CDATA_OPENER_LENGTH);
    if (sectionCounted_ > from)
        from = sectionCounted_;
    if (to > from) {
        sectionLt_ += CountLessThan(data + from, to - from);
        sectionCounted_ = to;
    }
}

// The pending CDATA section, comment or instruction ended before `to`.
void CXmlScanner::CommitSection(const uint8_t* data, uint32_t to)
{
    CountSectionUpTo(data, to);
    committedSectionLt_ += sectionLt_;
    sectionLt_ = 0;
}

// A node was added at the current level: counts it when that is the top.
void CXmlScanner::AddNode()
{
    if (!stopped_ && open_.empty())
        ++topLevelAdded_;
}

// Reads every token whose end has arrived. Once reading has stopped at a
// token that cannot be read, tokens are still followed for the count of
// tag-closing '>' bytes, but no longer change the open chain.
void CXmlScanner::ScanTokens(const uint8_t* data)
{
    const uint8_t* end = data + length_;
    while (tokenStart_ < length_) {
        const uint8_t* s = data + tokenStart_;
        const uint32_t n = length_ - tokenStart_;
        if (s[0] != '<') {
            const uint8_t* lt = FindByte(data + searchFrom_, end, '<');
            if (!lt) {
                searchFrom_ = length_;
                return;  // text that may still grow
            }
            AddNode();
            CountKnownToken(data, static_cast<uint32_t>(lt - data), false);
            StartToken(static_cast<uint32_t>(lt - data));
            continue;
        }
        if (sectionPending_) {
            // Its first '>' did not end a section name: it runs to "]]>".
            const uint32_t k = FindCDataEnd(s, searchFrom_ - tokenStart_, n);
            if (!k) {
                searchFrom_ = length_;
                CountSectionUpTo(data, length_);
                return;
            }
            sectionPending_ = false;
            CommitSection(data, tokenStart_ + k);
            ++gtCount_;
            AddNode();
            StartToken(tokenStart_ + k + 3);
            continue;
        }
        if (IsMarkup(markup_)) {
            if (!ReadMarkup(data))
                return;  // a comment or instruction still arriving
            continue;
        }
        if (tagSearch_.pos == 1) {
            // No byte of the tag was examined yet.
            const EMarkup markup = MarkupAt(s, n);
            if (markup == EMarkup::Undecided)
                return;  // may still become a comment or an instruction
            if (IsMarkup(markup)) {
                markup_ = markup;
                continue;
            }
            if (ReadUsualTagAt(data))
                continue;
        }
        const bool cdataLike = MatchesCDataOpener(s, n - 1);
        if (cdataLike && n <= CDATA_OPENER_LENGTH)
            return;  // may still become a CDATA section
        tagSearch_.plain = tagSearch_.plain || cdataLike;
        const uint32_t e = FindTagEnd(tagSearch_, s, n);
        if (!e) {
            if (cdataLike)
                CountSectionUpTo(data, length_);
            return;  // a tag still arriving
        }
        const TagInfo info = ClassifyTag(s, e);
        if (info.type != TagType::CData && cdataLike) {
            sectionPending_ = true;
            searchFrom_ = tokenStart_ + e;
            continue;
        }
        if (cdataLike) {
            CommitSection(data, tokenStart_ + e);
        } else if (info.type == TagType::CData) {
            const uint32_t from = info.nameStart + CDATA_OPENER_LENGTH;
            committedSectionLt_ += CountLessThan(s + from, e - from);
        }
        ++gtCount_;
        if (!stopped_)
            CommitTag(info, s);
        StartToken(tokenStart_ + e + 1);
    }
}

// Follows the pending comment or instruction to the '>' of its closer, each
// byte looked at once however it arrives; false while that has not arrived.
bool CXmlScanner::ReadMarkup(const uint8_t* data)
{
    const uint8_t* s = data + tokenStart_;
    const uint32_t e = FindMarkupEnd(markup_, s, searchFrom_ - tokenStart_, length_ - tokenStart_);
    if (!e) {
        searchFrom_ = length_;
        CountSectionUpTo(data, length_);
        return false;
    }
    CommitSection(data, tokenStart_ + e);
    ++gtCount_;
    AddNode();
    StartToken(tokenStart_ + e + 1);
    return true;
}

// Reads the pending tag when it has the usual shape and has ended. Otherwise
// the general search reads it from its start, so that each of its bytes is
// examined at most twice however it arrives.
bool CXmlScanner::ReadUsualTagAt(const uint8_t* data)
{
    const uint8_t* s = data + tokenStart_;
    SUsualTag tag;
    SNoAttributes none;
    if (!ReadUsualTag(s, length_ - tokenStart_, tag, none))
        return false;
    ++gtCount_;
    if (!stopped_)
        CommitTag(tag.info, s);
    CountKnownToken(data, tokenStart_ + tag.end + 1, true);
    StartToken(tokenStart_ + tag.end + 1);
    return true;
}

// Follows one complete tag in the chain of open elements.
void CXmlScanner::CommitTag(const TagInfo& info, const uint8_t* s)
{
    switch (info.type) {
    case TagType::CData:
    case TagType::Empty: AddNode(); break;
    case TagType::Unreadable: stopped_ = true; break;
    case TagType::EndTag:
        if (!open_.empty()) {
            open_.pop_back();
            AddNode();
        }
        break;
    case TagType::Start: {
        const uint8_t* name = s + info.nameStart;
        const uint32_t nameLength = info.nameEnd - info.nameStart;
        if (OpenStanzaDepth() == 0)
            stanzaStart_ = tokenStart_;
        open_.push_back({IsContainerName(name, nameLength), IsSpecialName(name, nameLength)});
        break;
    }
    }
}

uint32_t CXmlScanner::OpenStanzaDepth() const
{
    size_t i = 0;
    while (i < open_.size() && open_[i].container)
        ++i;
    return static_cast<uint32_t>(open_.size() - i);
}

int32_t CXmlScanner::Classify() const
{
    if (length_ == 0)
        return XML_PARSE_NOT_XML;
    const uint64_t lt = ltCount_ - committedSectionLt_ - sectionLt_;
    const uint64_t difference = lt > gtCount_ ? lt - gtCount_ : gtCount_ - lt;
    if (difference == 1)
        return XML_PARSE_INCOMPLETE;
    if (difference >= 2)
        return XML_PARSE_NOT_XML;
    // Bytes not committed yet are read as one text run to the end.
    const bool tail = !stopped_ && tokenStart_ < length_;
    uint32_t added = topLevelAdded_ + (tail && open_.empty() ? 1 : 0);
    if (!open_.empty()) {
        const bool openStanza = HasOpenStanza(
            open_, [](const OpenLevel& level) { return level.container; },
            [](const OpenLevel& level) { return level.special; });
        if (!stopped_ && openStanza)
            return XML_PARSE_INCOMPLETE;  // a stanza still arriving
        if (open_[0].container)
            ++added;
    }
    return added ? XML_PARSE_COMPLETE : XML_PARSE_NOT_XML;
}

}  // namespace iminsp
