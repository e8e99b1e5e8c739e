// Queries, search order and the byte-string helpers.
#include <algorithm>
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "unit/parsed_xml.h"
#include "xml/xml.h"

using namespace iminsp;

namespace {

std::vector<std::string> Names(CXmlNodeList* list)
{
    std::vector<std::string> out;
    for (CXmlNodeList* cell = list; cell && cell->node; cell = cell->next)
        out.push_back(std::string(cell->node->kind == XML_KIND_TEXT ? cell->node->Text() : cell->node->Name()));
    delete list;
    return out;
}

using V = std::vector<std::string>;

}  // namespace

TEST(XmlTree, FindElementSearchesTheWholeDocumentIgnoringCase)
{
    ParsedXml d("<?xml version='1.0'?><stream:stream><message><BODY>hi</BODY></message>");
    CXmlNode* message = d.document.FindElement("message");
    ASSERT_NE(message, nullptr);
    EXPECT_EQ(message->ParentName(), "stream:stream");
    EXPECT_EQ(d.document.FindElement("Body")->Name(), "BODY");
    EXPECT_EQ(d.document.FindElement(""), nullptr);
    EXPECT_EQ(d.document.FindElement(nullptr), nullptr);
    ParsedXml empty("<x><body/></x>");
    EXPECT_EQ(empty.document.FindElement("body"), nullptr);  // its name is body/
}

TEST(XmlTree, SearchFromAStartNodeCoversItsForestOnly)
{
    // p{ x1 b{ x2 } c{ x3 } } x4 ; starting at b finds x2, x3, x4 but not x1
    ParsedXml d("<r><p><x id='1'/><b><x id='2'/></b><c><x id='3'/></c></p><x id='4'/></r>");
    CXmlNode* b = d.document.FindElement("b");
    ASSERT_NE(b, nullptr);
    std::vector<std::string> ids;
    CXmlNodeList* list = d.document.CollectByName("x", b);
    for (CXmlNodeList* cell = list; cell->node; cell = cell->next)
        ids.emplace_back(cell->node->Attributes()->Value());
    delete list;
    EXPECT_EQ(ids, V({"2", "3"}));  // x4 is a sibling of the parent: not searched
    EXPECT_EQ(d.document.FindElement("x", b)->Attributes()->Value(), "2");
    CXmlNode* c = d.document.FindElement("c");
    EXPECT_EQ(d.document.FindElement("x", c)->Attributes()->Value(), "3");
    EXPECT_EQ(d.document.FindElement("b", c), nullptr);
}

TEST(XmlTree, CollectByKindAndName)
{
    ParsedXml texts("<a>1<b>2</b>3</a>");
    EXPECT_EQ(Names(texts.document.CollectByKind(XML_KIND_TEXT, texts.document.root->FirstChild())),
              V({"1", "2", "3"}));
    ParsedXml open("<?xml version='1.0'?><stream:stream to='host'><presence/>");
    EXPECT_EQ(Names(open.document.CollectByKind(XML_KIND_OPEN)), V({"?xml", "stream:stream"}));
    ParsedXml roster(
        "<iq type='result'><query xmlns='jabber:iq:roster'><item jid='a'/><ITEM jid='b'></ITEM></query></iq>");
    CXmlNode* query = roster.document.FindElement("query");
    EXPECT_EQ(Names(roster.document.CollectByName("item", query)), V({"item", "ITEM"}));
    ParsedXml none("<iq><query/></iq>");
    CXmlNodeList* empty = none.document.CollectByName("item");
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty->node, nullptr);
    delete empty;
    EXPECT_EQ(none.document.CollectByName(""), nullptr);
    EXPECT_EQ(none.document.CollectByName(nullptr), nullptr);
    CXmlNodeList* kinds = none.document.CollectByKind(XML_KIND_TEXT);
    ASSERT_NE(kinds, nullptr);
    delete kinds;
    // end tags take no node, so no name with a '/' before it is found
    EXPECT_EQ(Names(roster.document.CollectByName("/query")), V({}));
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
        EXPECT_EQ(doc.FindElement("b", doc.root->FirstChild()->NextSibling())->Attributes()->Value(), "1");
    }
    CXmlDocument* own = new CXmlDocument();
    ASSERT_TRUE(parse(*own));
    EXPECT_EQ(Names(own->CollectByKind(XML_KIND_EMPTY)).back(), "c");
    delete own;
}

// Links and names have a second form, for pieces too far apart for a 32-bit
// distance: a link by the named piece's page and place, a name by its
// position in the parsed bytes. A tree of many pages reads the same in both.
TEST(XmlTree, LinksByPageAndNamesByPositionReadTheSame)
{
    std::string xml = "<r>";
    for (int i = 0; i < 5000; ++i)
        xml += "<b x='" + std::to_string(i) + "'/>";
    xml += "</r>";
    CXmlDocument doc;
    ASSERT_TRUE(doc.Parse(reinterpret_cast<const uint8_t*>(xml.data()), static_cast<uint32_t>(xml.size())));
    CXmlNode* first = doc.root->FirstChild();
    CXmlNode* last = first;
    while (last->NextSibling())
        last = last->NextSibling();
    ASSERT_NE(first->Page().number, last->Page().number) << "the tree spans pages";
    const auto byPage = [](const CXmlNode* target) {
        return (target->Page().number << CXmlArena::PAGE_SHIFT) | (uint32_t(target->slot & CXmlNode::SLOT_BITS) << 2) |
               1u;
    };
    first->nextSiblingRef = byPage(last);
    EXPECT_EQ(first->NextSibling(), last);
    last->parentRef = byPage(doc.root);
    EXPECT_EQ(last->Parent(), doc.root);
    EXPECT_EQ(last->ParentName(), "r");

    last->slot &= CXmlNode::SLOT_BITS;
    last->viewPlace = static_cast<uint32_t>(last->offset) + 1;
    EXPECT_EQ(last->Name(), "b");
    EXPECT_EQ(last->Attributes()->Name(), "x");
    EXPECT_EQ(last->Attributes()->Value(), "4999");
}

// An arena that keeps its blocks serves the next tree from them: a second
// tree as large as the first takes no new block. Given back, the blocks but
// one small one go, and the arena goes on as before. An arena that does not
// keep its blocks frees all but a small last one at each rewind.
TEST(XmlTree, ArenaThatKeepsItsBlocksUsesThemAgain)
{
    const auto fill = [](CXmlArena& arena) {
        for (int i = 0; i < 5000; ++i)
            std::memset(arena.Allocate(96, 8), 0, 96);
    };
    CXmlArena keeping;
    keeping.KeepBlocks();
    fill(keeping);
    const size_t blocks = keeping.HeapBlocks();
    ASSERT_GT(blocks, 3u);
    keeping.Rewind();
    EXPECT_EQ(keeping.HeapBlocks(), blocks);
    fill(keeping);
    EXPECT_EQ(keeping.HeapBlocks(), blocks);
    keeping.Rewind();
    keeping.ReleaseKeptBlocks();
    EXPECT_EQ(keeping.HeapBlocks(), 1u);
    fill(keeping);  // grows on from the small block that stayed
    EXPECT_LE(keeping.HeapBlocks(), blocks);

    CXmlArena plain;
    fill(plain);
    plain.Rewind();
    EXPECT_EQ(plain.HeapBlocks(), 0u);  // its last block is large
}

// A tag's name read in its buffer, a word at a time where eight bytes can
// be read, resolves as the name alone does: every spelling of every entry,
// with bytes behind it and at the very end of the buffer.
TEST(XmlTree, TagNamesInTheBufferResolveAsNamesDo)
{
    for (const xmlnames::SEntry& e : xmlnames::ENTRIES) {
        const std::string word(e.word);
        std::string upper = word, mixed = word, bracket = word;
        for (size_t i = 0; i < word.size(); ++i) {
            upper[i] = static_cast<char>(word[i] - 32);
            mixed[i] = i % 2 ? upper[i] : word[i];
        }
        bracket.back() = '[';  // with the case bit set '{', no letter
        for (const std::string& name :
             {word, upper, mixed, bracket, word + "s", word.substr(0, word.size() - 1), "x" + word}) {
            const std::string inBuffer = name + " to='a@b'>";
            EXPECT_EQ(LookupTagName(inBuffer.data(), static_cast<uint32_t>(name.size()), inBuffer.size()),
                      LookupXmlName(name.c_str()))
                << name;
            EXPECT_EQ(LookupTagName(name.data(), static_cast<uint32_t>(name.size()), name.size()),
                      LookupXmlName(name.c_str()))
                << name;
        }
    }
}

// Names resolve to their ids whatever the case of their letters; a name of
// another length or spelling, an end tag and a text resolve to none.
TEST(XmlTree, ElementNamesResolveToIds)
{
    for (const xmlnames::SEntry& e : xmlnames::ENTRIES) {
        std::string upper(e.word);
        for (char& c : upper)
            c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
        EXPECT_EQ(LookupXmlName(e.word), e.id) << e.word;
        EXPECT_EQ(LookupXmlName(upper.c_str()), e.id) << upper;
        EXPECT_EQ(LookupXmlName((upper + "s").c_str()), EXmlName::Other) << upper;
        EXPECT_EQ(LookupXmlName(upper.c_str(), e.length - 1),
                  e.length > 1 ? LookupXmlName(e.word, e.length - 1) : EXmlName::Other);
    }
    EXPECT_EQ(LookupXmlName("{ody"), EXmlName::Other);  // '{' is not 'B' folded
    EXPECT_EQ(LookupXmlName("bod["), EXmlName::Other);  // '[' with the case bit set is '{', no letter
    EXPECT_EQ(LookupXmlName(""), EXmlName::Other);
    ParsedXml p("<MESSAGE><Body>x</Body><body/></MESSAGE>");
    const CXmlNode* message = p.document.root;
    EXPECT_EQ(message->nameId, EXmlName::Message);
    EXPECT_EQ(message->FirstChild()->nameId, EXmlName::Body);
    EXPECT_EQ(message->FirstChild()->FirstChild()->nameId, EXmlName::Other);   // the text
    EXPECT_EQ(message->FirstChild()->FirstChild()->NextSibling(), nullptr);    // </Body> takes no node
    EXPECT_EQ(message->FirstChild()->NextSibling()->nameId, EXmlName::Other);  // body/
}

// A parsed tree knows which known names its tags carry, attributes or not,
// whatever their case and depth; end tags and texts add none. A tree built
// otherwise may hold any name, so no search is skipped for it.
TEST(XmlTree, TreeKnowsWhichNamesItHolds)
{
    ParsedXml p("<message><body>iq</body><X xmlns='a'/></message></presence>");
    ASSERT_EQ(p.document.status, XML_PARSE_COMPLETE);
    EXPECT_TRUE(p.document.MayHold(EXmlName::Message));
    EXPECT_TRUE(p.document.MayHold(EXmlName::Body));
    EXPECT_TRUE(p.document.MayHold(EXmlName::X));
    EXPECT_FALSE(p.document.MayHold(EXmlName::Iq));        // only a text says iq
    EXPECT_FALSE(p.document.MayHold(EXmlName::Presence));  // a stray end tag
    EXPECT_FALSE(p.document.MayHold(EXmlName::Compressed));

    CXmlDocument unparsed;
    EXPECT_TRUE(unparsed.MayHold(EXmlName::Iq));
    EXPECT_TRUE(unparsed.MayHold(EXmlName::Compressed));
}
