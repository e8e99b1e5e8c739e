// The resumable scanner must classify every buffer exactly as the parser
// does, however the buffer was cut into pieces.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "xml/xml.h"

using namespace iminsp;

namespace {

int32_t ParseStatus(const std::string& xml)
{
    CXmlDocument doc;
    doc.Parse(reinterpret_cast<const uint8_t*>(xml.data()), static_cast<uint32_t>(xml.size()));
    return xml.empty() ? XML_PARSE_NOT_XML : doc.status;
}

// Feeds xml in pieces of the given sizes (cycled) and checks every prefix.
void CheckPrefixes(const std::string& xml, const std::vector<uint32_t>& pieces)
{
    CXmlScanner scanner;
    uint32_t fed = 0;
    size_t k = 0;
    while (fed < xml.size()) {
        fed = std::min<uint32_t>(static_cast<uint32_t>(xml.size()), fed + pieces[k++ % pieces.size()]);
        scanner.Feed(reinterpret_cast<const uint8_t*>(xml.data()), fed);
        ASSERT_EQ(scanner.Classify(), ParseStatus(xml.substr(0, fed)))
            << "prefix of " << fed << " bytes: " << xml.substr(0, fed);
    }
}

const char* const kSamples[] = {
    "<?xml version='1.0'?><stream:stream to='host' xmlns='jabber:client' version='1.0'>",
    "<stream:stream to='host'><message to='a'><body>hi</body></message>",
    "<message to='ann@x/r' from='me@x'><body>hello &amp; bye</body><subject>s</subject></message>",
    "<a/><message><body>hi</body></message> <presence type='unavailable'/>",
    "<body><![CDATA[a <b> c]]></body><x/>",
    "<body><![CDATA[x&y]]></body>",
    "<body><![CDATA[a>]]b]]></body>",
    "<![CDATA[top level]]><a/>",
    "<!-- note --><message><body>x</body></message>",
    "<a><>b</a>",
    "</stream:stream><a x='/'>b</a>",
    "<a b='x>y'>t</a>",
    "<iq type='result'><query xmlns='jabber:iq:roster'><item jid='a' name='A'/></query></iq>",
    "<?xml version='1.0'?><a><b>x</a>",
    "<a></b><c>",
    // comments and instructions, cut inside their openers and closers too
    "<message to='b@x.org'><!--<--><body>x</body></message>",
    "<!--<<--><a/>",
    "<message><!-- a > b -- <c> --->- --><body>x</body></message>",
    "<!----><!---><a/>-->",
    "<message><?app a>b<?c?? ?><body>x</body></message>",
    "<?><?\?><?x?>",
    "<?xml version='1.0'?><?xml-stylesheet a='>'?><stream:stream to='host'><!-- <message> -->",
    "<?XmL\t?><a><!-- c --></a>",
    "<body><![CDATA[<!--]]><!--<![CDATA[--></body>",
};

}  // namespace

TEST(XmlScanner, AgreesWithTheParserAtEveryChunkSize)
{
    for (const char* sample : kSamples) {
        SCOPED_TRACE(sample);
        for (uint32_t size = 1; size <= 5; ++size)
            CheckPrefixes(sample, {size});
        CheckPrefixes(sample, {7, 1, 3});
    }
}

TEST(XmlScanner, AgreesWithTheParserOnRandomMarkup)
{
    // Tags, quotes and sections; then comments, instructions and declarations.
    const std::string alphabets[] = {"<<>>//ab '\"=![CDATA[]]\n?x", "<<<>>>!!---???xml a='/"};
    std::mt19937 random(12345);
    for (const std::string& alphabet : alphabets) {
        for (int round = 0; round < 3000; ++round) {
            std::string xml;
            const int length = 1 + static_cast<int>(random() % 40);
            for (int i = 0; i < length; ++i)
                xml += alphabet[random() % alphabet.size()];
            SCOPED_TRACE(xml);
            CheckPrefixes(xml, {1 + static_cast<uint32_t>(random() % 4)});
        }
    }
}

TEST(XmlScanner, ClearStartsAfresh)
{
    CXmlScanner scanner;
    const std::string a = "<message><body>";
    scanner.Feed(reinterpret_cast<const uint8_t*>(a.data()), static_cast<uint32_t>(a.size()));
    EXPECT_EQ(scanner.Classify(), XML_PARSE_INCOMPLETE);
    scanner.Clear();
    EXPECT_EQ(scanner.Length(), 0u);
    const std::string b = "<a/>";
    scanner.Feed(reinterpret_cast<const uint8_t*>(b.data()), static_cast<uint32_t>(b.size()));
    EXPECT_EQ(scanner.Classify(), XML_PARSE_COMPLETE);
}
