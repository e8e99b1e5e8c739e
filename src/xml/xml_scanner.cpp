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
    tokenStart_ = searchFrom_ = 0;
    topLevelAdded_ = 0;
    stopped_ = false;
    sectionPending_ = false;
    open_.clear();
}

void CXmlScanner::Feed(const uint8_t* data, uint32_t length)
{
    if (length <= length_)
        return;
    CountAngles(data + length_, length - length_, ltCount_, gtCount_);
    length_ = length;
    if (!stopped_)
        ScanTokens(data);
}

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
            if (open_.empty())
                ++topLevelAdded_;
            tokenStart_ = searchFrom_ = static_cast<uint32_t>(lt - data);
            continue;
        }
        if (sectionPending_) {
            // Its first '>' did not end a section name: it runs to "]]>".
            const uint32_t k = FindCDataEnd(s, searchFrom_ - tokenStart_, n);
            if (!k) {
                searchFrom_ = length_;
                return;
            }
            sectionPending_ = false;
            if (open_.empty())
                ++topLevelAdded_;
            tokenStart_ = searchFrom_ = tokenStart_ + k + 3;
            continue;
        }
        const bool cdataLike = MatchesCDataOpener(s, n - 1);
        if (cdataLike && n <= CDATA_OPENER_LENGTH)
            return;  // may still become a CDATA section
        if (searchFrom_ <= tokenStart_)
            searchFrom_ = tokenStart_ + 1;
        const uint8_t* gt = FindByte(data + searchFrom_, end, '>');
        if (!gt) {
            searchFrom_ = length_;
            return;  // a tag still arriving
        }
        const uint32_t e = static_cast<uint32_t>(gt - s);
        const TagInfo info = ClassifyTag(s, e);
        if (info.type != TagType::CData && cdataLike) {
            sectionPending_ = true;
            searchFrom_ = tokenStart_ + e;
            continue;
        }
        const uint32_t consumed = e + 1;
        if (info.type == TagType::CData || info.type == TagType::Empty) {
            if (open_.empty())
                ++topLevelAdded_;
        } else if (info.type == TagType::Unreadable) {
            stopped_ = true;
            return;
        } else if (info.type == TagType::EndTag) {
            if (!open_.empty()) {
                open_.pop_back();
                if (open_.empty())
                    ++topLevelAdded_;
            }
        } else {
            const uint8_t* name = s + info.nameStart;
            const uint32_t nameLength = info.nameEnd - info.nameStart;
            open_.push_back({IsContainerName(name, nameLength), IsSpecialName(name, nameLength)});
        }
        tokenStart_ = searchFrom_ = tokenStart_ + consumed;
    }
}

int32_t CXmlScanner::Classify() const
{
    if (length_ == 0)
        return XML_PARSE_NOT_XML;
    const uint64_t difference = ltCount_ > gtCount_ ? ltCount_ - gtCount_ : gtCount_ - ltCount_;
    if (difference == 1)
        return XML_PARSE_INCOMPLETE;
    if (difference >= 2)
        return XML_PARSE_NOT_XML;
    // Bytes not committed yet are read as one text run to the end.
    const bool tail = !stopped_ && tokenStart_ < length_;
    uint32_t added = topLevelAdded_ + (tail && open_.empty() ? 1 : 0);
    if (!open_.empty()) {
        if (!stopped_ && !open_[0].container && !open_[0].special)
            return XML_PARSE_INCOMPLETE;  // a top-level stanza still arriving
        if (open_[0].container)
            ++added;
    }
    return added ? XML_PARSE_COMPLETE : XML_PARSE_NOT_XML;
}

}  // namespace iminsp
