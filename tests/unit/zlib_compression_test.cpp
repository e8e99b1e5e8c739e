// Compression negotiation queries and the per-direction stream access of a connection.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "connection/connection.h"
#include "inspector/inspector.h"

namespace iminsp {
namespace {

using Attributes = std::vector<std::pair<std::string, std::string>>;

const char* const NS = "http://jabber.org/protocol/compress";

// Hand-built trees: their nodes live in one document's arena and their
// texts in one buffer, both for the whole test program, as the parser's
// stay with the bytes and the arena of a document.
struct SHandBuilt {
    SHandBuilt()
    {
        bytes.reserve(1 << 20);  // never moves: the nodes name positions in it
        document.Arena().UsePages();
        document.Arena().SetBase(reinterpret_cast<uintptr_t>(bytes.data()));
    }
    CXmlDocument document;
    std::string bytes;
};
SHandBuilt& HandBuilt()
{
    static SHandBuilt built;
    return built;
}

struct SKept {
    uint32_t start;
    uint32_t length;
};
SKept Keep(const std::string& text)
{
    std::string& bytes = HandBuilt().bytes;
    const SKept kept {static_cast<uint32_t>(bytes.size()), static_cast<uint32_t>(text.size())};
    bytes += text;
    return kept;
}

CXmlNode* Text(const std::string& text)
{
    CXmlNode* node = HandBuilt().document.MakeNode();
    node->kind = XML_KIND_TEXT;
    const SKept kept = Keep(text);
    node->viewPlace = kept.start;
    node->viewLength = kept.length;
    return node;
}

void SetValue(CXmlAttribute& attribute, const std::string& value)
{
    const SKept kept = Keep(value);
    attribute.valueOffset = static_cast<int32_t>(kept.start);
    attribute.valueLength = static_cast<int32_t>(kept.length);
}

// An element with attributes and children, linked as the parser links them.
CXmlNode* Element(const std::string& name, const Attributes& attributes = {},
                  std::initializer_list<CXmlNode*> children = {})
{
    CXmlArena& arena = HandBuilt().document.Arena();
    CXmlNode* node = HandBuilt().document.MakeNode();
    const SKept kept = Keep(name);
    node->viewPlace = kept.start;
    node->viewLength = kept.length;
    node->kind = children.size() ? XML_KIND_CLOSED : XML_KIND_EMPTY;
    CXmlAttribute* last = nullptr;
    for (const auto& [attributeName, value] : attributes) {
        CXmlAttribute* attribute = arena.MakeInitialised<CXmlAttribute>();
        attribute->slot = arena.SlotOf(attribute);
        const SKept keptName = Keep(attributeName);
        attribute->namePlace = keptName.start;
        attribute->nameLength = keptName.length;
        SetValue(*attribute, value);
        if (last)
            last->SetNext(attribute);
        else
            node->SetAttributes(attribute);
        last = attribute;
    }
    CXmlNode* lastChild = nullptr;
    for (CXmlNode* c : children) {
        c->SetParent(node);
        if (lastChild)
            lastChild->SetNextSibling(c);
        else
            node->SetFirstChild(c);
        lastChild = c;
    }
    return node;
}

// Top-level nodes in order.
void SetRoot(CXmlDocument& document, std::initializer_list<CXmlNode*> topLevel)
{
    CXmlNode* last = nullptr;
    for (CXmlNode* n : topLevel) {
        if (last)
            last->SetNextSibling(n);
        else
            document.root = n;
        last = n;
    }
    document.status = XML_PARSE_COMPLETE;
}

struct NamespaceCase {
    const char* what;
    Attributes attributes;
    bool qualifies;
};

TEST(CompressionNegotiation, ElementQualifiesByItsXmlnsAttribute)
{
    const std::vector<NamespaceCase> cases = {
        {"with scheme", {{"xmlns", NS}}, true},
        {"without scheme", {{"xmlns", "jabber.org/protocol/compress"}}, true},
        {"value in capitals", {{"xmlns", "HTTP://JABBER.ORG/PROTOCOL/COMPRESS"}}, true},
        {"tail inside a longer value", {{"xmlns", "urn:x-jabber.org/protocol/compress#1"}}, true},
        {"after other attributes", {{"id", "c1"}, {"", NS}, {"xmlns", NS}}, true},
        {"second xmlns qualifies", {{"xmlns", "jabber:client"}, {"xmlns", NS}}, true},
        {"attribute name in capitals", {{"XMLNS", NS}}, false},
        {"empty attribute name", {{"", NS}}, false},
        {"attribute name with different case", {{"xmlNS", NS}}, false},
        {"prefixed declaration only", {{"xmlns:c", NS}}, false},
        {"stream feature namespace", {{"xmlns", "http://jabber.org/features/compress"}}, false},
        {"namespace in another attribute", {{"ns", NS}}, false},
        {"empty value", {{"xmlns", ""}}, false},
        {"no attributes", {}, false},
    };
    for (const NamespaceCase& c : cases) {
        SCOPED_TRACE(c.what);
        CXmlDocument request;
        SetRoot(request, {Element("compress", c.attributes, {Element("method", {}, {Text("zlib")})})});
        EXPECT_EQ(FindCompressRequest(&request) == request.root, c.qualifies);
        EXPECT_EQ(FindCompressRequest(&request) == nullptr, !c.qualifies);

        CXmlDocument confirmation;
        SetRoot(confirmation, {Element("compressed", c.attributes)});
        EXPECT_EQ(IsCompressionAccepted(&confirmation), c.qualifies);
    }
}

TEST(CompressionNegotiation, OnlyTheFirstElementOfThatNameIsExamined)
{
    // <stream:stream><iq/><COMPRESS xmlns='x'/><compress xmlns=NS/></stream:stream>
    CXmlDocument document;
    CXmlNode* decoy = Element("COMPRESS", {{"xmlns", "jabber:x:other"}});
    SetRoot(document, {Element("stream:stream", {}, {Element("iq"), decoy, Element("compress", {{"xmlns", NS}})})});
    EXPECT_EQ(FindCompressRequest(&document), nullptr);

    // Names compare without case, and the request is found below the top level.
    SetValue(*decoy->Attributes(), NS);
    EXPECT_EQ(FindCompressRequest(&document), decoy);

    CXmlDocument confirmations;
    SetRoot(confirmations, {Element("compressed"), Element("compressed", {{"xmlns", NS}})});
    EXPECT_FALSE(IsCompressionAccepted(&confirmations));
}

TEST(CompressionNegotiation, NoDocumentOrNoElementFindsNothing)
{
    EXPECT_EQ(FindCompressRequest(nullptr), nullptr);
    EXPECT_FALSE(IsCompressionAccepted(nullptr));

    CXmlDocument empty;
    EXPECT_EQ(FindCompressRequest(&empty), nullptr);
    EXPECT_FALSE(IsCompressionAccepted(&empty));

    // A refusal, and a request where a confirmation is looked for.
    CXmlDocument refusal;
    SetRoot(refusal, {Element("failure", {{"xmlns", NS}}, {Element("setup-failed")})});
    EXPECT_FALSE(IsCompressionAccepted(&refusal));
    EXPECT_EQ(FindCompressRequest(&refusal), nullptr);

    CXmlDocument request;
    SetRoot(request, {Element("compress", {{"xmlns", NS}})});
    EXPECT_FALSE(IsCompressionAccepted(&request));
}

TEST(CompressionNegotiation, MethodTextNamesTheMethod)
{
    const std::vector<std::pair<std::string, int32_t>> cases = {
        {"zlib", COMPRESSION_ZLIB},
        {"ZLIB", COMPRESSION_ZLIB},
        {"ZLib", COMPRESSION_ZLIB},
        {"lzw", COMPRESSION_LZW},
        {"LZW", COMPRESSION_LZW},
        {"lZw", COMPRESSION_LZW},
        {"zlib ", COMPRESSION_UNRECOGNISED},
        {" zlib", COMPRESSION_UNRECOGNISED},
        {"zli", COMPRESSION_UNRECOGNISED},
        {"zlibx", COMPRESSION_UNRECOGNISED},
        {"lzw\n", COMPRESSION_UNRECOGNISED},
        {"deflate", COMPRESSION_UNRECOGNISED},
        {"exi", COMPRESSION_UNRECOGNISED},
    };
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE("'" + text + "'");
        CXmlDocument document;
        SetRoot(document, {Element("compress", {{"xmlns", NS}}, {Element("method", {}, {Text(text)})})});
        EXPECT_EQ(GetCompressionMethod(&document, document.root), expected);
    }
}

TEST(CompressionNegotiation, MethodWithoutATextFirstChildIsUnrecognised)
{
    CXmlDocument empty;  // <method/>
    SetRoot(empty, {Element("compress", {{"xmlns", NS}}, {Element("method")})});
    EXPECT_EQ(GetCompressionMethod(&empty, empty.root), COMPRESSION_UNRECOGNISED);

    CXmlDocument emptyText;
    SetRoot(emptyText, {Element("compress", {{"xmlns", NS}}, {Element("method", {}, {Text("")})})});
    EXPECT_EQ(GetCompressionMethod(&emptyText, emptyText.root), COMPRESSION_UNRECOGNISED);

    CXmlDocument elementFirst;  // <method><b/>zlib</method>
    SetRoot(elementFirst,
            {Element("compress", {{"xmlns", NS}}, {Element("method", {}, {Element("b"), Text("zlib")})})});
    EXPECT_EQ(GetCompressionMethod(&elementFirst, elementFirst.root), COMPRESSION_UNRECOGNISED);

    EXPECT_EQ(GetCompressionMethod(nullptr, elementFirst.root), COMPRESSION_UNRECOGNISED);
    EXPECT_EQ(GetCompressionMethod(&elementFirst, nullptr), COMPRESSION_UNRECOGNISED);
}

TEST(CompressionNegotiation, MethodIsSearchedFromTheCompressElementOn)
{
    // <compress/><method>lzw</method>: a following sibling is searched.
    CXmlDocument following;
    SetRoot(following, {Element("compress", {{"xmlns", NS}}), Element("method", {}, {Text("lzw")})});
    EXPECT_EQ(GetCompressionMethod(&following, following.root), COMPRESSION_LZW);

    // The first method in that order wins, inside compress before after it.
    CXmlDocument both;
    SetRoot(both, {Element("compress", {{"xmlns", NS}}, {Element("x", {}, {Element("METHOD", {}, {Text("zlib")})})}),
                   Element("method", {}, {Text("lzw")})});
    EXPECT_EQ(GetCompressionMethod(&both, both.root), COMPRESSION_ZLIB);

    // A method before the compress element, or after its parent, is not seen.
    CXmlNode* compress = Element("compress", {{"xmlns", NS}});
    CXmlDocument outside;
    SetRoot(outside, {Element("method", {}, {Text("zlib")}), Element("stream:stream", {}, {compress}),
                      Element("method", {}, {Text("zlib")})});
    EXPECT_EQ(GetCompressionMethod(&outside, compress), COMPRESSION_UNRECOGNISED);
}

TEST(CompressionNegotiation, ParsedRequestAndConfirmation)
{
    const std::string request =
        "<compress xmlns='http://jabber.org/protocol/compress'><method>zlib</method></compress>";
    CXmlDocument document;
    document.Parse(reinterpret_cast<const uint8_t*>(request.data()), static_cast<uint32_t>(request.size()));
    CXmlNode* compress = FindCompressRequest(&document);
    ASSERT_NE(compress, nullptr);
    EXPECT_EQ(GetCompressionMethod(&document, compress), COMPRESSION_ZLIB);

    const std::string confirmation = "<compressed xmlns='http://jabber.org/protocol/compress'/>";
    CXmlDocument answer;
    answer.Parse(reinterpret_cast<const uint8_t*>(confirmation.data()), static_cast<uint32_t>(confirmation.size()));
    EXPECT_TRUE(IsCompressionAccepted(&answer));
}

// The negotiation reads the tree after the analysis has rewritten the packet
// that the tree points into (here a body grows, so the packet moves): it
// still reads the packet as it was parsed (the sanitizer build sees any read
// of the old buffer).
int32_t IMINSP_STDCALL Lengthen(uintptr_t, int32_t, SAnalyzeBlock3* block, uint32_t, int32_t)
{
    const std::string longer(4096, 'y');
    for (uint32_t i = 0; i < block->count; ++i) {
        if (!AllocateReplySlotImpl(i, static_cast<uint32_t>(longer.size() + 1)))
            return 0;
        std::memcpy(block->texts[i], longer.c_str(), longer.size() + 1);
    }
    return 1;
}

void IMINSP_STDCALL Drop(uintptr_t, uint32_t, int32_t, const uint8_t*, uint32_t, int32_t) { }

TEST(CompressionNegotiation, ARewrittenPacketIsStillReadAsParsed)
{
    CInspectorJabber inspector;
    CConnectionJabber connection(&inspector, 0);
    connection.state = STATE_PROCESS_MODE;
    const std::string request = "<message to='a@b'><body>hi</body></message><compress xmlns='" + std::string(NS) +
                                "'><method>zlib</method></compress>";
    connection.Process(DIR_CLIENT_TO_SERVER, reinterpret_cast<const uint8_t*>(request.data()),
                       static_cast<uint32_t>(request.size()), &Drop, &Lengthen);
    EXPECT_EQ(connection.compressionMethod, COMPRESSION_ZLIB);
}

}  // namespace
}  // namespace iminsp
