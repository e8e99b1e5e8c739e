// Node tree, its release and the three queries. All walks are iterative.
#include <cstring>

#include "common/chain.h"
#include "xml/xml.h"
#include "xml/xml_token.h"

namespace iminsp {

using xmltoken::Fold;

// ---- byte-string helpers

int CompareNoCase(const char* a, uint32_t aLength, const char* b, uint32_t bLength)
{
    if (!a || !b || aLength == 0 || bLength == 0 || aLength != bLength)
        return 1;
    for (uint32_t i = 0; i < aLength; ++i) {
        const uint8_t x = Fold(static_cast<uint8_t>(a[i]));
        const uint8_t y = Fold(static_cast<uint8_t>(b[i]));
        if (x != y)
            return x < y ? -1 : 1;
    }
    return 0;
}

bool EqualsNoCase(const ByteString& text, const char* word)
{
    return word && CompareNoCase(text.data(), static_cast<uint32_t>(text.size()), word,
                                 static_cast<uint32_t>(std::strlen(word))) == 0;
}

const char* FindNoCase(const char* haystack, uint32_t haystackLength, const char* needle, uint32_t needleLength)
{
    if (!haystack || !needle || haystackLength == 0 || needleLength == 0 || needleLength > haystackLength)
        return nullptr;
    const uint8_t first = Fold(static_cast<uint8_t>(needle[0]));
    for (uint32_t i = 0; i + needleLength <= haystackLength; ++i) {
        if (Fold(static_cast<uint8_t>(haystack[i])) != first)
            continue;
        uint32_t j = 1;
        while (j < needleLength &&
               Fold(static_cast<uint8_t>(haystack[i + j])) == Fold(static_cast<uint8_t>(needle[j])))
            ++j;
        if (j == needleLength)
            return haystack + i;
    }
    return nullptr;
}

// ---- release

CXmlAttribute::~CXmlAttribute()
{
    ReleaseFollowing(*this);
}

namespace {

// Frees the nodes reachable from top through firstChild and nextSibling
// without recursion and without allocating (a destructor must not run out of
// memory): while the node at hand has a child, the child is rotated above it
// (becoming the node at hand, with the old node as its next sibling), so every
// node is freed once it has no children left, in time linear in the nodes.
void ReleaseTree(CXmlNode* top)
{
    while (top) {
        if (CXmlNode* child = top->firstChild) {
            top->firstChild = child->nextSibling;
            child->nextSibling = top;
            top = child;
        } else {
            CXmlNode* next = top->nextSibling;
            top->nextSibling = nullptr;
            delete top;
            top = next;
        }
    }
}

}  // namespace

CXmlNode::~CXmlNode()
{
    delete attributes;
    CXmlNode* children = firstChild;
    CXmlNode* following = nextSibling;
    firstChild = nextSibling = nullptr;
    ReleaseTree(children);
    ReleaseTree(following);
}

CXmlNodeList::~CXmlNodeList()
{
    ReleaseFollowing(*this);
}

CXmlDocument::~CXmlDocument()
{
    delete root;
}

// ---- queries

namespace {

// Visits the forest that begins at start in document order: a node, then its
// children's forest, then its following siblings. Stops when visit returns true.
template <typename Visit>
CXmlNode* WalkForest(CXmlNode* start, Visit visit)
{
    std::vector<CXmlNode*> resume;  // following siblings still to visit
    CXmlNode* node = start;
    while (node) {
        if (visit(node))
            return node;
        if (node->firstChild) {
            if (node->nextSibling)
                resume.push_back(node->nextSibling);
            node = node->firstChild;
        } else if (node->nextSibling) {
            node = node->nextSibling;
        } else if (!resume.empty()) {
            node = resume.back();
            resume.pop_back();
        } else {
            node = nullptr;
        }
    }
    return nullptr;
}

bool NameMatches(const CXmlNode* node, const char* name, uint32_t nameLength)
{
    return CompareNoCase(node->name.data(), static_cast<uint32_t>(node->name.size()), name, nameLength) == 0;
}

// Collects every node for which matches holds, in search order.
template <typename Matches>
CXmlNodeList* Collect(CXmlNode* start, Matches matches)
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
    return WalkForest(start ? start : root,
                      [&](CXmlNode* node) { return NameMatches(node, name, nameLength); });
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
