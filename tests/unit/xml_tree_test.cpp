// Queries, search order and the byte-string helpers.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "xml/xml.h"

using namespace iminsp;

namespace {

// The tree points into the bytes, which therefore live beside it.
struct Doc {
    std::string bytes;
    CXmlDocument doc;
    explicit Doc(std::string xml) : bytes(std::move(xml))
    {
        doc.Parse(reinterpret_cast<const uint8_t*>(bytes.data()), static_cast<uint32_t>(bytes.size()));
    }
};

std::vector<std::string> Names(CXmlNodeList* list)
{
    std::vector<std::string> out;
    for (CXmlNodeList* cell = list; cell && cell->node; cell = cell->next)
        out.push_back(std::string(cell->node->kind == XML_KIND_TEXT ? cell->node->text : cell->node->name));
    delete list;
    return out;
}

using V = std::vector<std::string>;

}  // namespace

TEST(XmlTree, FindElementSearchesTheWholeDocumentIgnoringCase)
{
    Doc d("<?xml version='1.0'?><stream:stream><message><BODY>hi</BODY></message>");
    CXmlNode* message = d.doc.FindElement("message");
    ASSERT_NE(message, nullptr);
    EXPECT_EQ(message->ParentName(), "stream:stream");
    EXPECT_EQ(d.doc.FindElement("Body")->name, "BODY");
    EXPECT_EQ(d.doc.FindElement(""), nullptr);
    EXPECT_EQ(d.doc.FindElement(nullptr), nullptr);
    Doc empty("<x><body/></x>");
    EXPECT_EQ(empty.doc.FindElement("body"), nullptr);  // its name is body/
}

TEST(XmlTree, SearchFromAStartNodeCoversItsForestOnly)
{
    // p{ x1 b{ x2 } c{ x3 } } x4 ; starting at b finds x2, x3, x4 but not x1
    Doc d("<r><p><x id='1'/><b><x id='2'/></b><c><x id='3'/></c></p><x id='4'/></r>");
    CXmlNode* b = d.doc.FindElement("b");
    ASSERT_NE(b, nullptr);
    std::vector<std::string> ids;
    CXmlNodeList* list = d.doc.CollectByName("x", b);
    for (CXmlNodeList* cell = list; cell->node; cell = cell->next)
        ids.emplace_back(cell->node->attributes->value);
    delete list;
    EXPECT_EQ(ids, V({"2", "3"}));  // x4 is a sibling of the parent: not searched
    EXPECT_EQ(d.doc.FindElement("x", b)->attributes->value, "2");
    CXmlNode* c = d.doc.FindElement("c");
    EXPECT_EQ(d.doc.FindElement("x", c)->attributes->value, "3");
    EXPECT_EQ(d.doc.FindElement("b", c), nullptr);
}

TEST(XmlTree, CollectByKindAndName)
{
    Doc texts("<a>1<b>2</b>3</a>");
    EXPECT_EQ(Names(texts.doc.CollectByKind(XML_KIND_TEXT, texts.doc.root->firstChild)), V({"1", "2", "3"}));
    Doc open("<?xml version='1.0'?><stream:stream to='host'><presence/>");
    EXPECT_EQ(Names(open.doc.CollectByKind(XML_KIND_OPEN)), V({"?xml", "stream:stream"}));
    Doc roster("<iq type='result'><query xmlns='jabber:iq:roster'><item jid='a'/><ITEM jid='b'></ITEM></query></iq>");
    CXmlNode* query = roster.doc.FindElement("query");
    EXPECT_EQ(Names(roster.doc.CollectByName("item", query)), V({"item", "ITEM"}));
    Doc none("<iq><query/></iq>");
    CXmlNodeList* empty = none.doc.CollectByName("item");
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty->node, nullptr);
    delete empty;
    EXPECT_EQ(none.doc.CollectByName(""), nullptr);
    EXPECT_EQ(none.doc.CollectByName(nullptr), nullptr);
    CXmlNodeList* kinds = none.doc.CollectByKind(XML_KIND_TEXT);
    ASSERT_NE(kinds, nullptr);
    delete kinds;
    // end tags match only names that start with '/'
    EXPECT_EQ(Names(roster.doc.CollectByName("/query")), V({"/query"}));
}

TEST(XmlTree, CompareAndFindNoCase)
{
    EXPECT_EQ(CompareNoCase("IQ", 2, "iq", 2), 0);
    EXPECT_NE(CompareNoCase("iq", 2, "iq ", 3), 0);
    EXPECT_NE(CompareNoCase("", 0, "", 0), 0);
    EXPECT_NE(CompareNoCase(nullptr, 2, "iq", 2), 0);
    EXPECT_NE(CompareNoCase("[", 1, "{", 1), 0);  // only A..Z fold
    const char* hay = "a]]b]]";
    EXPECT_EQ(FindNoCase(hay, 6, "]]", 2), hay + 1);
    EXPECT_EQ(FindNoCase(hay, 6, "", 0), nullptr);
    EXPECT_EQ(FindNoCase(hay, 6, "a]]b]]x", 7), nullptr);
    const char* header = "<STREAM:Stream xmlns:stream=";
    EXPECT_EQ(FindNoCase(header, 28, "stream:stream", 13), header + 1);
}

// A tree larger than a document's own block spills into blocks of the heap,
// which go with the document (a leak checker sees them go); a borrowed arena
// is rewound for the next tree and keeps serving it.
TEST(XmlTree, ArenaSpillsOverAndIsReused)
{
    std::string xml = "<r>";
    for (int i = 0; i < 2000; ++i)
        xml += "<b x='" + std::to_string(i) + "'/>";
    xml += "</r> <c y='1'/>";
    const auto parse = [&xml](CXmlDocument& doc) {
        return doc.Parse(reinterpret_cast<const uint8_t*>(xml.data()), static_cast<uint32_t>(xml.size()));
    };
    CXmlArena arena;
    for (int round = 0; round < 3; ++round) {
        CXmlDocument doc(arena);
        ASSERT_TRUE(parse(doc));
        const V names = Names(doc.CollectByName("b"));
        EXPECT_EQ(names.size(), 2000u);
        EXPECT_EQ(doc.FindElement("b", doc.root->firstChild->nextSibling)->attributes->value, "1");
    }
    CXmlDocument* own = new CXmlDocument();
    ASSERT_TRUE(parse(*own));
    EXPECT_EQ(Names(own->CollectByKind(XML_KIND_EMPTY)).back(), "c");
    delete own;
}
