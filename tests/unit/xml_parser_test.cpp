// Classification, tree shape, positions and attribute chains of the parser.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <utility>

#include "unit/parsed_xml.h"
#include "xml/xml.h"

using namespace iminsp;

namespace {

// Renders a tree as "name[kind]{children}" with texts in quotes, for compact expectations.
std::string Shape(const CXmlNode* node)
{
    std::string out;
    for (; node; node = node->NextSibling()) {
        if (!out.empty())
            out += ' ';
        if (node->kind == XML_KIND_TEXT)
            out += '"' + std::string(node->Text()) + '"';
        else
            out += std::string(node->Name()) + "[" + std::to_string(node->kind) + "]";
        if (node->FirstChild())
            out += "{" + Shape(node->FirstChild()) + "}";
    }
    return out;
}

std::string Attributes(const CXmlNode* node)
{
    std::string out;
    for (const CXmlAttribute* a = node->Attributes(); a; a = a->Next()) {
        out += std::string(a->Name()) + "=" + std::string(a->Value()) + "@" + std::to_string(a->valueOffset) + "/" +
               std::to_string(a->valueLength) + ";";
    }
    return out;
}

struct ClassCase {
    const char* xml;
    int32_t status;
    bool result;
    const char* shape;  // tree when complete
};

// Kinds: 0 open, 1 empty, 3 text, 4 closed; an end tag takes no node.
const ClassCase kClassCases[] = {
    // only '<' and the '>' that close tags count: a raw '>' in a text, an
    // attribute value or a CDATA section is character data
    {"<message><body>a > b</body></message>", XML_PARSE_COMPLETE, true, "message[4]{body[4]{\"a > b\"}}"},
    {"<a>>></a>", XML_PARSE_COMPLETE, true, "a[4]{\">>\"}"},
    {"<a href='x>y' b=\"1>2\"/>", XML_PARSE_COMPLETE, true, "a[1]"},
    {"<a/> > ", XML_PARSE_COMPLETE, true, "a/[1] \" > \""},
    {"<body><![CDATA[a > b]]></body>", XML_PARSE_COMPLETE, true, "body[4]{\"a > b\"}"},
    {"<body><![CDATA[a<b]]></body>", XML_PARSE_COMPLETE, true, "body[4]{\"a<b\"}"},
    {"<message to='a>b", XML_PARSE_INCOMPLETE, true, ""},
    {"<message><body>hi</body></message", XML_PARSE_INCOMPLETE, true, ""},
    // a quote that meets '<' was no value: the first '>' behind it closes the tag
    {"<a b='x>y</a>", XML_PARSE_COMPLETE, true, "a[4]{\"y\"}"},
    // a raw '<' in a text is still one '<' too many; two are not XML
    {"<body>a < b</body>", XML_PARSE_INCOMPLETE, true, ""},
    {"<a><<", XML_PARSE_NOT_XML, false, ""},
    {"\x16\x03\x01<<<\x02>", XML_PARSE_NOT_XML, false, ""},
    {"<?xml version='1.0'?><stream:stream to='host' version='1.0'>", XML_PARSE_COMPLETE, true,
     "?xml[0]{stream:stream[0]}"},
    // a stream header without declaration is read like the declaration
    {"<stream:stream to='host'>", XML_PARSE_COMPLETE, true, "stream:stream[0]"},
    // a stanza still arriving inside an open stream header holds the packet
    {"<stream:stream to='host'><message to='a'>", XML_PARSE_INCOMPLETE, true, ""},
    {"<?xml version='1.0'?><stream:stream to='host'><a/><message><body>x", XML_PARSE_INCOMPLETE, true, ""},
    {"<?xml version='1.0'?><stream:stream to='host'><a/><!-- c -->", XML_PARSE_COMPLETE, true,
     "?xml[0]{stream:stream[0]{a/[1] !--[1]}}"},
    // a stanza cut after a complete tag or inside its text waits for the rest
    {"<message>", XML_PARSE_INCOMPLETE, true, ""},
    {"<message><body>hel", XML_PARSE_INCOMPLETE, true, ""},
    {"<a/><message><body>hi", XML_PARSE_INCOMPLETE, true, ""},
    // but not another special element, nor a stop at an unreadable token
    {"<a/><!DOCTYPE note><b>", XML_PARSE_COMPLETE, true, "a/[1]"},
    {"<>", XML_PARSE_NOT_XML, false, ""},
    {"<a/><message><>", XML_PARSE_COMPLETE, true, "a/[1]"},
    {"<?xml version='1.0'?><stream:stream><message>< >", XML_PARSE_COMPLETE, true,
     "?xml[0]{stream:stream[0]{message[0]}}"},
    {"</stream:stream>", XML_PARSE_NOT_XML, false, ""},
    {"<a x='1'/></stream:stream>", XML_PARSE_COMPLETE, true, "a[1]"},
    {"<a></b>", XML_PARSE_COMPLETE, true, "a[4]"},
    {"<?xml version='1.0'?><a><b>x</a>", XML_PARSE_INCOMPLETE, true, ""},  // "a" is still open
    {"<?xml version='1.0'?><a><b>x</a></a>", XML_PARSE_COMPLETE, true, "?xml[0]{a[4]{b[4]{\"x\"}}}"},
    {" ", XML_PARSE_COMPLETE, true, "\" \""},
    {"\n<a/>", XML_PARSE_COMPLETE, true, "\"\n\" a/[1]"},
    {"<body>a &amp; b</body>", XML_PARSE_COMPLETE, true, "body[4]{\"a &amp; b\"}"},
    {"<presence/>", XML_PARSE_COMPLETE, true, "presence/[1]"},
    {"<presence type='unavailable'/>", XML_PARSE_COMPLETE, true, "presence[1]"},
    {"<message><body>hi</body></message><presence/>", XML_PARSE_COMPLETE, true,
     "message[4]{body[4]{\"hi\"}} presence/[1]"},
    // CDATA: short sections by name, sections with blanks or '>' to the first "]]>"
    {"<body><![CDATA[x&y]]></body>", XML_PARSE_COMPLETE, true, "body[4]{\"x&y\"}"},
    {"<body><![CDATA[a <b> c]]></body>", XML_PARSE_COMPLETE, true, "body[4]{\"a <b> c\"}"},
    {"<body><![CDATA[a b]]></body>", XML_PARSE_COMPLETE, true, "body[4]{\"a b\"}"},
    // comments and processing instructions: leaves that run to their closer,
    // whatever '<' or '>' they hold, named by their bytes up to a blank
    {"<message to='b@x.org'><!--<--><body>x</body></message>", XML_PARSE_COMPLETE, true,
     "message[4]{!--<--[1] body[4]{\"x\"}}"},
    {"<!--<<-->", XML_PARSE_COMPLETE, true, "!--<<--[1]"},
    {"<!-- note -->", XML_PARSE_COMPLETE, true, "!--[1]"},
    {"<message><!-- a > b <c> x-> --><body>x</body></message>", XML_PARSE_COMPLETE, true,
     "message[4]{!--[1] body[4]{\"x\"}}"},
    {"<message><?app a>b<c?><body>x</body></message>", XML_PARSE_COMPLETE, true, "message[4]{?app[1] body[4]{\"x\"}}"},
    {"<a/><!-- note --><b>", XML_PARSE_INCOMPLETE, true, ""},             // "b" is a stanza still arriving
    {"<!-- a --> b -->", XML_PARSE_COMPLETE, true, "!--[1] \" b -->\""},  // the first closer ends it
    {"<!---->", XML_PARSE_COMPLETE, true, "!----[1]"},
    {"<?\?><a/>", XML_PARSE_COMPLETE, true, "?\?[1] a/[1]"},
    {"<body><!--<![CDATA[--></body>", XML_PARSE_COMPLETE, true, "body[4]{!--<![CDATA[--[1]}"},
    {"<body><![CDATA[<!--]]></body>", XML_PARSE_COMPLETE, true, "body[4]{\"<!--\"}"},
    // until the closer arrives the '<' behind the opener stay uncounted; the
    // closer's bytes are never the opener's
    {"<message><!-- <<", XML_PARSE_INCOMPLETE, true, ""},
    {"<!--->", XML_PARSE_INCOMPLETE, true, ""},
    {"<?>", XML_PARSE_INCOMPLETE, true, ""},
    {"<a/><?x <b>?", XML_PARSE_INCOMPLETE, true, ""},
    // the declaration is "?xml" and a blank or '>': read as a tag, it holds the stream
    {"<?XML version='1.0'?><stream:stream to='host'>", XML_PARSE_COMPLETE, true, "?XML[0]{stream:stream[0]}"},
    {"<?xml-stylesheet href='a'?><a/>", XML_PARSE_COMPLETE, true, "?xml-stylesheet[1] a/[1]"},
    {"<?xml version='1.0'?><?app <?><stream:stream to='host'>", XML_PARSE_COMPLETE, true,
     "?xml[0]{?app[1] stream:stream[0]}"},
};

}  // namespace

TEST(XmlParser, Classification)
{
    for (const ClassCase& c : kClassCases) {
        SCOPED_TRACE(c.xml);
        ParsedXml p(c.xml);
        EXPECT_EQ(p.ok, c.result);
        EXPECT_EQ(p.document.status, c.status);
        if (c.status == XML_PARSE_COMPLETE)
            EXPECT_EQ(Shape(p.document.root), c.shape);
        else
            EXPECT_EQ(p.document.root, nullptr);
    }
}

TEST(XmlParser, EmptyInputLeavesStatusAlone)
{
    CXmlDocument doc;
    EXPECT_FALSE(doc.Parse(nullptr, 5));
    EXPECT_FALSE(doc.Parse(reinterpret_cast<const uint8_t*>("x"), 0));
    EXPECT_EQ(doc.status, XML_PARSE_NOT_XML);
    EXPECT_EQ(doc.root, nullptr);
}

TEST(XmlParser, WorkedPositions)
{
    ParsedXml p("<message><body>hi</body></message>");
    const CXmlNode* message = p.document.root;
    ASSERT_NE(message, nullptr);
    EXPECT_EQ(message->ParentName(), "Root");
    EXPECT_EQ((std::array<int, 3> {message->offset, message->tagLength, message->consumed}),
              (std::array<int, 3> {0, 9, 34}));
    const CXmlNode* body = message->FirstChild();
    EXPECT_EQ((std::array<int, 3> {body->offset, body->tagLength, body->consumed}), (std::array<int, 3> {9, 6, 15}));
    EXPECT_EQ(body->ParentName(), "message");
    EXPECT_EQ(body->NextSibling(), nullptr) << "the end tags take no nodes";
    const CXmlNode* text = body->FirstChild();
    EXPECT_EQ((std::array<int, 3> {text->offset, text->consumed, text->tagLength}), (std::array<int, 3> {15, 2, 0}));
    EXPECT_EQ(text->ParentName(), "body");
    EXPECT_EQ(text->NextSibling(), nullptr);
}

TEST(XmlParser, OpenElementsCoverTheRestOfTheBuffer)
{
    const std::string xml = "<?xml version='1.0'?><stream:stream to='host' version='1.0'>";
    ParsedXml p(xml);
    EXPECT_EQ(p.document.root->consumed, static_cast<int>(xml.size()));
    EXPECT_EQ(p.document.root->FirstChild()->offset, 21);
    EXPECT_EQ(p.document.root->FirstChild()->consumed, static_cast<int>(xml.size()) - 21);
}

TEST(XmlParser, CDataPositions)
{
    ParsedXml shortSection("<body><![CDATA[x&y]]></body>");
    const CXmlNode* text = shortSection.document.root->FirstChild();
    EXPECT_EQ((std::array<int, 3> {text->offset, text->consumed, text->tagLength}), (std::array<int, 3> {6, 15, 0}));
    ParsedXml longSection("<body><![CDATA[a <b> c]]></body>");
    text = longSection.document.root->FirstChild();
    EXPECT_EQ((std::array<int, 3> {text->offset, text->consumed, text->tagLength}), (std::array<int, 3> {6, 19, 0}));
}

TEST(XmlParser, MarkupPositions)
{
    ParsedXml p("<a><!--<x>--><?y?></a>");
    const CXmlNode* comment = p.document.root->FirstChild();
    EXPECT_EQ((std::array<int, 4> {comment->offset, comment->tagLength, comment->consumed, int(comment->kind)}),
              (std::array<int, 4> {3, 10, 10, XML_KIND_EMPTY}));
    const CXmlNode* instruction = comment->NextSibling();
    EXPECT_EQ((std::array<int, 3> {instruction->offset, instruction->tagLength, instruction->consumed}),
              (std::array<int, 3> {13, 5, 5}));
    EXPECT_EQ(instruction->Name(), "?y?");
    EXPECT_EQ(instruction->Parent(), p.document.root);
    EXPECT_EQ(instruction->NextSibling(), nullptr);  // an end tag takes no node
}

TEST(XmlParser, AttributeChains)
{
    const struct {
        const char* xml;
        const char* attributes;
    } cases[] = {
        {"<item jid='u1' name='Ann'/>", "jid=u1@11/2;name=Ann@21/3;/=@0/0;"},
        {"<item jid='u1'>", "jid=u1@11/2;=@0/0;"},
        {"<a b = '1' c='2'/>", "b=1@8/1;c=2@14/1;/=@0/0;"},
        {"<a b=' 1 '></a>", "b=1@7/1;=@0/0;"},
        {"<a b=1 c='2'></a>", "b=1@5/1;c=2@10/1;=@0/0;"},
        {"<a b c='1'></a>", "b c=1@8/1;=@0/0;"},
        {"<a b=''></a>", "b=@6/0;=@0/0;"},
        {"<?xml version='1.0'?>", "version=1.0@15/3;?=@0/0;"},
        {"<!DOCTYPE note>", "note=@0/0;"},
        {"<!-- note -->", ""},
        {"<?app x='1'?>", ""},
        {"<a b= ></a>", "b=@0/0;"},
        {"<a b='x/y'>", "b=x/y@6/3;=@0/0;"},
        // Beside the usual shape, which is read in one pass: each of these
        // leaves it at one byte and must read as the general rules do.
        {"<a x='1'/ >", "x=1@6/1;/=@0/0;"},
        {"<a x=\"it's\">", "x=it's@6/4;=@0/0;"},
        {"<a x='a>b' y=\"c\">", "x=a>b@6/3;y=c@14/1;=@0/0;"},
        {"<a x='<b>' y='1'>", "x=<b@6/2;=@0/0;"},
        {"<a x='1'y='2'>", "x=1@6/1;y=2@11/1;=@0/0;"},
        {"<a\tx='1'\n/>", "x=1@6/1;/=@0/0;"},
        {"<a x=''/>", "x=@6/0;/=@0/0;"},
        {"<a x='1' \">", "x=1@6/1;=@0/0;"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.xml);
        CXmlDocument doc;
        const CXmlNode* node =
            doc.ParseNode(reinterpret_cast<const uint8_t*>(c.xml), static_cast<uint32_t>(std::strlen(c.xml)), 0);
        ASSERT_NE(node, nullptr);
        EXPECT_EQ(Attributes(node), c.attributes);
    }
}

TEST(XmlParser, NodeParseHonoursOffsetAndReportsUnreadableTokens)
{
    const char* xml = "<b>x</b>";
    CXmlDocument doc;
    const CXmlNode* node = doc.ParseNode(reinterpret_cast<const uint8_t*>(xml), 8, 100);
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->offset, 100);
    EXPECT_EQ(node->FirstChild()->offset, 103);
    EXPECT_EQ(node->FirstChild()->Parent(), node);
    EXPECT_EQ(node->kind, XML_KIND_CLOSED);
    EXPECT_EQ(doc.ParseNode(reinterpret_cast<const uint8_t*>("< '>"), 4, 0), nullptr);
    EXPECT_EQ(doc.ParseNode(nullptr, 4, 0), nullptr);
}

TEST(XmlParser, NamesKeepTheirSlashes)
{
    ParsedXml p("<x><presence/><presence /></x>");
    const CXmlNode* first = p.document.root->FirstChild();
    EXPECT_EQ(first->Name(), "presence/");
    EXPECT_EQ(first->kind, XML_KIND_EMPTY);
    EXPECT_EQ(first->NextSibling()->Name(), "presence");
    EXPECT_EQ(first->NextSibling()->kind, XML_KIND_EMPTY);
}

// A name read a word at a time ends at the first byte the tag table says
// ends one, in whichever lane of the word it stands.
TEST(XmlParser, NamesEndWhereTheTagTableSays)
{
    for (uint32_t lane = 0; lane < 8; ++lane) {
        for (uint32_t c = 0; c < 256; ++c) {
            std::string tag = "<" + std::string(lane, 'n');
            tag += static_cast<char>(c);
            tag += "nnnnnnnnnnnn";
            const auto* s = reinterpret_cast<const uint8_t*>(tag.data());
            const uint32_t n = static_cast<uint32_t>(tag.size());
            const bool endsName = xmltoken::TagByte(static_cast<uint8_t>(c)) != xmltoken::TAG_NAME;
            EXPECT_EQ(xmltoken::SkipNameBytes(s, 1, n), endsName ? 1 + lane : n) << "lane " << lane << ", byte " << c;
        }
    }
}

// End tags inside content, of the usual shape or not, close the element
// they end and take no node.
TEST(XmlParser, EndTagsInContent)
{
    const struct {
        const char* xml;
        const char* inner;  // the name of the first child of the root
        int32_t innerConsumed;
    } cases[] = {
        {"<a>x</a>", "", 1},          {"<a>x</a  >", "", 1},     {"<a><b>y</b x='1'></a>", "b", 14},
        {"<a><b>y</ b></a>", "b", 9}, {"<a><b/>z</a>", "b/", 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.xml);
        ParsedXml p(c.xml);
        ASSERT_TRUE(p.ok);
        EXPECT_EQ(p.document.status, XML_PARSE_COMPLETE);
        const CXmlNode* root = p.document.root;
        ASSERT_NE(root, nullptr);
        EXPECT_EQ(root->kind, XML_KIND_CLOSED);
        EXPECT_EQ(root->consumed, static_cast<int32_t>(std::strlen(c.xml)));
        const CXmlNode* inner = root->FirstChild();
        ASSERT_NE(inner, nullptr);
        EXPECT_EQ(inner->Name(), c.inner);
        EXPECT_EQ(inner->consumed, c.innerConsumed);
        EXPECT_EQ(inner->Parent(), root);
    }
}

// A million nested start tags or siblings must neither exhaust the stack nor
// take quadratic time, in the parse or in the release.
TEST(XmlParser, DeepNestingAndLongSiblingChains)
{
    const int n = 1000000;
    std::string nested;
    nested.reserve(n * 3 + 20);
    for (int i = 0; i < n; ++i)
        nested += "<a>";
    for (int i = 0; i < n; ++i)
        nested += "</a>";
    {
        ParsedXml p(nested);
        EXPECT_EQ(p.document.status, XML_PARSE_COMPLETE);
        EXPECT_NE(p.document.FindElement("b"), reinterpret_cast<CXmlNode*>(1));
        CXmlNodeList* ends = p.document.CollectByKind(XML_KIND_CLOSED);
        int count = 0;
        for (CXmlNodeList* cell = ends; cell->node; cell = cell->next)
            ++count;
        delete ends;
        EXPECT_EQ(count, n);
    }
    std::string siblings = "<r>";
    for (int i = 0; i < n; ++i)
        siblings += "<b x='1'/>";
    siblings += "</r>";
    ParsedXml p(siblings);
    EXPECT_EQ(p.document.status, XML_PARSE_COMPLETE);
    CXmlNodeList* all = p.document.CollectByName("b");
    delete all;
    std::string open(n * 3, ' ');
    for (int i = 0; i < n; ++i)
        open.replace(i * 3, 3, "<a>");
    ParsedXml q(open);
    EXPECT_EQ(q.document.status, XML_PARSE_INCOMPLETE);
}
