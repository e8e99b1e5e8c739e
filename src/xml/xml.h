// Tolerant XML reader for XMPP traffic: node tree, queries and parser.
//
// The parser never decodes references and never rejects markup; it classifies
// a buffer as complete, incomplete or not XML and builds whatever tree the
// bytes give. Nothing here recurses: trees are read, searched and released
// with explicit stacks, so nesting depth and sibling counts cost no stack.
#pragma once

#include <cstdint>
#include <vector>

#include "common/types.h"
#include "xml/xml_token.h"

namespace iminsp {

// Node kinds.
constexpr uint32_t XML_KIND_OPEN = 0;
constexpr uint32_t XML_KIND_EMPTY = 1;
constexpr uint32_t XML_KIND_END_TAG = 2;
constexpr uint32_t XML_KIND_TEXT = 3;
constexpr uint32_t XML_KIND_CLOSED = 4;

// Parse results.
constexpr int32_t XML_PARSE_COMPLETE = 0;
constexpr int32_t XML_PARSE_INCOMPLETE = 1;
constexpr int32_t XML_PARSE_NOT_XML = -1;

// Byte comparison with 'A'..'Z' folded to lower case. Non-zero when unequal,
// when lengths differ, or when either side is null or empty.
int CompareNoCase(const char* a, uint32_t aLength, const char* b, uint32_t bLength);
// Whether a byte string equals a NUL-terminated word under that folding.
bool EqualsNoCase(const ByteString& text, const char* word);
// First position of needle in haystack under the same folding, or null.
const char* FindNoCase(const char* haystack, uint32_t haystackLength, const char* needle, uint32_t needleLength);

// One entry of an attribute chain (also an extraction-rule filter entry).
class CXmlAttribute {
public:
    CXmlAttribute() = default;
    ~CXmlAttribute();  // releases the rest of the chain, iteratively
    CXmlAttribute(const CXmlAttribute&) = delete;
    CXmlAttribute& operator=(const CXmlAttribute&) = delete;

    ByteString name;
    ByteString value;
    int32_t valueLength = 0;
    int32_t valueOffset = 0;
    CXmlAttribute* next = nullptr;  // owned
};

class CXmlNode {
public:
    CXmlNode() = default;
    ~CXmlNode();  // releases attributes, children and following siblings, iteratively
    CXmlNode(const CXmlNode&) = delete;
    CXmlNode& operator=(const CXmlNode&) = delete;

    // Reads one token (and, for a start tag, its content) from data.
    // offset is the absolute position of data[0]. False when no node can be made.
    bool Parse(const uint8_t* data, uint32_t length, int32_t offset);

    ByteString name;
    ByteString text;
    ByteString parentName;
    CXmlAttribute* attributes = nullptr;  // owned
    uint32_t kind = XML_KIND_OPEN;
    int32_t tagLength = 0;
    int32_t consumed = 0;
    int32_t offset = 0;
    CXmlNode* firstChild = nullptr;   // owned
    CXmlNode* nextSibling = nullptr;  // owned
};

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

class CXmlDocument {
public:
    CXmlDocument() = default;
    ~CXmlDocument();
    CXmlDocument(const CXmlDocument&) = delete;
    CXmlDocument& operator=(const CXmlDocument&) = delete;

    bool Parse(const uint8_t* data, uint32_t length);

    // Search order: start, its descendants, then each following sibling of
    // start with its descendants. start null means root.
    CXmlNode* FindElement(const char* name, CXmlNode* start = nullptr) const;
    CXmlNodeList* CollectByKind(uint32_t kind, CXmlNode* start = nullptr) const;  // never null
    CXmlNodeList* CollectByName(const char* name, CXmlNode* start = nullptr) const;  // null for null/empty name

    CXmlNode* root = nullptr;  // owned
    int32_t status = XML_PARSE_NOT_XML;
};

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

private:
    struct OpenLevel {
        bool container;  // "?xml" or "stream:stream"
        bool special;    // name begins with '!' or '?'
    };
    void ScanTokens(const uint8_t* data);
    void StartToken(uint32_t next);
    void AddNode();
    void CommitTag(const xmltoken::TagInfo& info, const uint8_t* s);
    void CountSectionUpTo(const uint8_t* data, uint32_t to);
    void CommitSection(const uint8_t* data, uint32_t to);

    uint32_t length_ = 0;
    uint64_t ltCount_ = 0;             // every '<' byte fed
    uint64_t gtCount_ = 0;             // '>' bytes that closed tags
    uint64_t committedSectionLt_ = 0;  // '<' bytes inside CDATA sections read so far
    uint64_t sectionLt_ = 0;           // '<' bytes inside the pending CDATA section
    uint32_t sectionCounted_ = 0;      // the pending section is counted up to here
    uint32_t tokenStart_ = 0;   // start of the first token not read yet
    uint32_t searchFrom_ = 0;   // bytes before this in the pending text or section hold no terminator
    xmltoken::TagEndSearch tagSearch_;  // where the pending tag's '>' is being looked for
    uint32_t topLevelAdded_ = 0;
    bool stopped_ = false;      // reading ended at a token that cannot be read
    bool sectionPending_ = false;  // the pending token is a CDATA section waiting for "]]>"
    std::vector<OpenLevel> open_;
};

}  // namespace iminsp
