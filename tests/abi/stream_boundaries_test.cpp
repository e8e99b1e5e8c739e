// Where real streams begin, pause and change hands: stream headers cut
// across chunks, stanzas still arriving inside an open stream header, raw
// '>' in character data, comments and processing instructions, and
// STARTTLS, seen from a host that follows the contract.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_host.h"

using test_host::STREAM_HEADER;
using test_host::TestHost;

namespace {

constexpr uint32_t PROCESS = IMINSP_STATE_PROCESS_MODE;
constexpr uint32_t DETECT = IMINSP_STATE_DETECT_MODE;

const std::string DECLARATION = "<?xml version='1.0' encoding='UTF-8'?>";
const std::string CLIENT_HEADER =
    "<stream:stream to='example.org' xmlns='jabber:client' xmlns:stream='http://etherx.jabber.org/streams' "
    "version='1.0' xml:lang='en'>";
const std::string SERVER_HEADER = "<stream:stream from='example.org' id='c2s_1' xmlns='jabber:client' "
                                  "xmlns:stream='http://etherx.jabber.org/streams' version='1.0'>";
const std::string PROCEED = "<proceed xmlns='urn:ietf:params:xml:ns:xmpp-tls'/>";

// Every text the analyser was handed, in order.
std::vector<std::string> AnalysedTexts(const TestHost& host)
{
    std::vector<std::string> texts;
    for (const test_host::SBlock& block : host.blocks)
        for (const test_host::SText& text : block.texts)
            texts.push_back(text.text);
    return texts;
}

// A host that follows the contract: a connection's chunks go to detection
// until it accepts (a rejected chunk is forwarded by the host itself), then
// to processing, until sendOnward reports detect mode.
class ContractHost {
public:
    ContractHost() : id(host.Create()) { }

    void Offer(int32_t direction, const std::string& chunk)
    {
        const int32_t peer = 3 - direction;
        if (!processing_) {
            int32_t protocol = 0, result = 0;
            host.Library().ConnectionDetect(host.Handle(id), direction, reinterpret_cast<const uint8_t*>(chunk.data()),
                                            static_cast<uint32_t>(chunk.size()), &protocol, &result);
            if (result != IMINSP_DETECT_ACCEPTED) {
                delivered[peer] += chunk;
                return;
            }
            ++acceptances;
            processing_ = true;
        }
        host.Process(id, direction, chunk);
        for (; seen_ < host.sent.size(); ++seen_) {
            const test_host::SSent& sent = host.sent[seen_];
            delivered[sent.direction] += sent.bytes;
            processing_ = sent.state == PROCESS;
        }
    }

    // Offers bytes cut into pieces of at most `size` bytes.
    void OfferInPieces(int32_t direction, const std::string& bytes, size_t size)
    {
        for (size_t at = 0; at < bytes.size(); at += size)
            Offer(direction, bytes.substr(at, size));
    }

    std::vector<std::string> Texts() const { return AnalysedTexts(host); }

    bool Processing() const { return processing_; }

    TestHost host;
    const int id;
    std::string delivered[3];  // by peer: 1 the client, 2 the server
    int acceptances = 0;

private:
    bool processing_ = false;
    size_t seen_ = 0;
};

}  // namespace

// A header cut at any byte, in either direction, is still found; every byte
// reaches the peer once, the host's own forwarding and the plug-in's together.
TEST(SplitStreamHeader, IsAcceptedWhereverItIsCut)
{
    const std::string header = DECLARATION + CLIENT_HEADER;
    const std::string stanza = "<message to='bob@example.org'><body>hello</body></message>";
    for (int32_t direction : {1, 2}) {
        for (size_t cut = 1; cut < header.size(); ++cut) {
            SCOPED_TRACE(testing::Message() << "direction " << direction << ", cut at " << cut);
            ContractHost c;
            ASSERT_TRUE(c.host.Ok()) << c.host.LoadError();
            c.Offer(direction, header.substr(0, cut));
            c.Offer(direction, header.substr(cut));
            ASSERT_EQ(c.acceptances, 1);
            ASSERT_EQ(c.host.sent.size(), 1u);
            EXPECT_EQ(c.host.sent[0].bytes, header.substr(cut)) << "only the accepted chunk's own bytes";
            EXPECT_EQ(c.host.sent[0].state, PROCESS);
            c.Offer(direction, stanza);
            EXPECT_EQ(c.delivered[3 - direction], header + stanza);
            EXPECT_EQ(c.Texts(), std::vector<std::string> {"hello"});
        }
    }
}

// A header offered a byte at a time, the way a slow link may deliver it, and
// a header that arrives with half of the first stanza behind it.
TEST(SplitStreamHeader, BytewiseAndWithAStanzaCutBehindIt)
{
    const std::string session =
        DECLARATION + "\n" + CLIENT_HEADER + "<message to='bob@example.org'><body>the plan</body></message>";
    for (size_t size : {size_t(1), size_t(2), size_t(3), size_t(7), DECLARATION.size() + 20}) {
        SCOPED_TRACE(size);
        ContractHost c;
        ASSERT_TRUE(c.host.Ok());
        c.OfferInPieces(1, session, size);
        EXPECT_EQ(c.acceptances, 1);
        EXPECT_TRUE(c.Processing());
        EXPECT_EQ(c.delivered[2], session);
        EXPECT_EQ(c.Texts(), std::vector<std::string> {"the plan"});
    }
}

// The bytes detection kept were forwarded by the host: they never go on
// again, also when the packet they open is held back and then ends process
// mode (found by the session fuzzer).
TEST(SplitStreamHeader, KeptBytesNeverGoOnTwice)
{
    const std::string first = DECLARATION + CLIENT_HEADER.substr(0, 60);
    const std::string second = CLIENT_HEADER.substr(60) + "<message><body>half";
    for (const std::string& last : {std::string("<<"), std::string(" of it</body></message>")}) {
        SCOPED_TRACE(last);
        ContractHost c;
        ASSERT_TRUE(c.host.Ok());
        c.Offer(1, first);
        c.Offer(1, second);
        ASSERT_EQ(c.acceptances, 1);
        EXPECT_TRUE(c.host.sent.empty()) << "held back";
        c.Offer(1, last);
        EXPECT_EQ(c.delivered[2], first + second + last);
    }
}

// Once the bytes offered can no longer become a stream header, rejection
// lasts: a perfect header afterwards is not accepted.
TEST(SplitStreamHeader, AnythingElseIsRejectedForGood)
{
    const struct {
        std::vector<std::string> chunks;
        const char* why;
    } cases[] = {
        {{DECLARATION + "GET / HTTP/1.1\r\n"}, "a declaration, then something else"},
        {{DECLARATION, "<message>"}, "another element behind the declaration"},
        {{"<?xml version='1.0'", " x='1'>"}, "a declaration that does not close as one"},
        {{"<stream:stream to='example.org' xmlns='jabber:client'>"}, "a closed header that does not qualify"},
        {{"HELO example.org\r\n"}, "not XML at all"},
        {{std::string("\x16\x03\x01\x02\x00", 5)}, "a TLS record"},
        {{"<stream:stream" + std::string(1100, ' ')}, "longer than the window"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        ContractHost h;
        ASSERT_TRUE(h.host.Ok());
        for (const std::string& chunk : c.chunks)
            h.Offer(1, chunk);
        h.Offer(1, DECLARATION + CLIENT_HEADER);
        EXPECT_EQ(h.acceptances, 0);
        EXPECT_TRUE(h.host.sent.empty());
    }
}

// A chunk that opens the stream and ends inside a stanza is held like any
// other incomplete packet: nothing passes unanalysed, and the end tag of a
// stanza completed later does not end process mode.
TEST(OpenStreamHeader, HoldsAStanzaStillArriving)
{
    const struct {
        std::string first;
        std::string second;
        std::vector<std::string> texts;
    } cases[] = {
        {DECLARATION + SERVER_HEADER + "<message from='ann@example.org'>",
         "<body>the plan</body></message>",
         {"the plan"}},
        {SERVER_HEADER + "<stream:features><mechanisms xmlns='urn:ietf:params:xml:ns:xmpp-sasl'>",
         "<mechanism>PLAIN</mechanism></mechanisms></stream:features>",
         {}},
        {DECLARATION + SERVER_HEADER + "<presence/><message from='ann@example.org'><body>first</body>",
         "<subject>second</subject></message>",
         {"first", "second"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        TestHost host;
        ASSERT_TRUE(host.Ok());
        const int id = host.Open(2);
        host.ClearRecords();
        host.Process(id, 2, c.first);
        EXPECT_TRUE(host.sent.empty());
        host.Process(id, 2, c.second);
        ASSERT_EQ(host.sent.size(), 1u);
        EXPECT_EQ(host.sent[0].bytes, c.first + c.second);
        EXPECT_EQ(host.sent[0].state, PROCESS);
        EXPECT_EQ(AnalysedTexts(host), c.texts);
        EXPECT_EQ(host.Roundtrip(id, 2, "<presence/>"), "<presence/>") << "still in process mode";
    }
}

// A packet cut at every point into two chunks (cut 0: one chunk) passes on
// whole in process mode as soon as it has all arrived, and its texts are
// analysed; a stanza behind it is analysed too.
struct SCutCase {
    std::string packet;
    std::vector<std::string> texts;
};

void ExpectPassedWholeWhereverCut(const SCutCase& c)
{
    const std::string next = "<message to='bob@example.org'><body>next</body></message>";
    for (size_t cut = 0; cut < c.packet.size(); ++cut) {
        SCOPED_TRACE(testing::Message() << c.packet << " cut at " << cut);
        TestHost host;
        ASSERT_TRUE(host.Ok());
        const int id = host.Open();
        host.ClearRecords();
        if (cut)
            host.Process(id, 1, c.packet.substr(0, cut));
        host.Process(id, 1, c.packet.substr(cut));
        std::string passed;
        for (const auto& sent : host.sent) {
            EXPECT_EQ(sent.state, PROCESS);
            passed += sent.bytes;
        }
        EXPECT_EQ(passed, c.packet);
        EXPECT_EQ(AnalysedTexts(host), c.texts);
        EXPECT_EQ(host.Roundtrip(id, 1, next), next);
        EXPECT_EQ(host.sent.back().state, PROCESS);
        ASSERT_FALSE(AnalysedTexts(host).empty());
        EXPECT_EQ(AnalysedTexts(host).back(), "next");
    }
}

// Only '<' and '<'/'>' of tags count: a raw '>' in character data is legal
// XML, whole or cut anywhere.
TEST(RawGreaterThan, PassesWholeWhereverTheStanzaIsCut)
{
    const SCutCase cases[] = {
        {"<message to='bob@example.org'><body>a -> b</body></message>", {"a -> b"}},
        {"<message to='bob@example.org'><body>>> quoted >></body></message>", {">> quoted >>"}},
        {"<message to='bob@example.org'><body>x</body><a href='http://e.org/?a>b'>link</a></message>",
         {"x", "http://e.org/?a>b"}},
        {"<presence><status>5 > 3</status></presence> > ", {"5 > 3"}},  // and one behind the stanza
    };
    for (const SCutCase& c : cases)
        ExpectPassedWholeWhereverCut(c);
}

// A '<' or '>' inside a comment or processing instruction opens or closes
// nothing: the packet is complete once the closer has arrived, wherever it
// was cut, and is analysed as it reads without them.
TEST(CommentsAndInstructions, HoldNothingBackWhereverThePacketIsCut)
{
    const SCutCase cases[] = {
        {"<message to='bob@example.org'><!--<--><body>x</body></message>", {"x"}},
        {"<!--<<-->", {}},
        {"<message to='bob@example.org'><body>a</body><!-- a > b <c> x-> --></message>", {"a"}},
        {"<message to='bob@example.org'><?app x='<'?><body>y</body></message>", {"y"}},
        {"<message to='bob@example.org'><?app a>b?><body>z</body></message>", {"z"}},
        {"<!-- <<< --><presence><!----><status>away</status></presence>", {"away"}},
        {"<message to='bob@example.org'><body>hi<!-- < -->there</body></message>", {"hi", "there"}},
    };
    for (const SCutCase& c : cases)
        ExpectPassedWholeWhereverCut(c);
}

// After the server's proceed the bytes are TLS records: the plug-in steps
// aside at once, so no record is held back or parsed.
TEST(StartTls, ProceedEndsProcessModeBeforeTheHandshake)
{
    for (const std::string& proceed : {PROCEED, std::string("<proceed xmlns=\"urn:ietf:params:xml:ns:xmpp-tls\"/>")}) {
        SCOPED_TRACE(proceed);
        ContractHost c;
        ASSERT_TRUE(c.host.Ok());
        c.Offer(1, DECLARATION + CLIENT_HEADER);
        c.Offer(2, DECLARATION + SERVER_HEADER + "<stream:features><starttls xmlns='urn:ietf:params:xml:ns:xmpp-tls'>");
        c.Offer(2, "<required/></starttls></stream:features>");
        c.Offer(1, "<starttls xmlns='urn:ietf:params:xml:ns:xmpp-tls'/>");
        ASSERT_TRUE(c.Processing());
        c.Offer(2, proceed);
        ASSERT_FALSE(c.host.sent.empty());
        EXPECT_EQ(c.host.sent.back().bytes, proceed);
        EXPECT_EQ(c.host.sent.back().state, DETECT);
        EXPECT_FALSE(c.Processing());

        // Records with one '<' more than '>' go straight through the host.
        const std::string clientHello("\x16\x03\x01\x00\x05<\x01\x00\x00\x01", 10);
        const std::string serverHello("\x16\x03\x03\x00\x04<<\x02\x00", 9);
        const size_t callsBefore = c.host.sent.size();
        c.Offer(1, clientHello);
        c.Offer(2, serverHello);
        EXPECT_EQ(c.host.sent.size(), callsBefore);
        EXPECT_EQ(c.delivered[2].substr(c.delivered[2].size() - clientHello.size()), clientHello);
        EXPECT_EQ(c.delivered[1].substr(c.delivered[1].size() - serverHello.size()), serverHello);
    }
}

// The plaintext a decrypting host offers after the handshake on the same
// connection opens with a new stream header, which detection accepts.
TEST(StartTls, DecryptedStreamIsAcceptedAgain)
{
    ContractHost c;
    ASSERT_TRUE(c.host.Ok());
    c.Offer(1, STREAM_HEADER);
    c.Offer(1, "<starttls xmlns='urn:ietf:params:xml:ns:xmpp-tls'/>");
    c.Offer(2, PROCEED);
    ASSERT_FALSE(c.Processing());
    c.Offer(1, DECLARATION);
    c.Offer(1, CLIENT_HEADER);
    EXPECT_EQ(c.acceptances, 2);
    c.Offer(2, SERVER_HEADER);
    c.Offer(1, "<message to='bob@example.org'><body>over TLS</body></message>");
    EXPECT_EQ(c.Texts(), std::vector<std::string> {"over TLS"});
}

// A refusal, a proceed from the client's side, or one in another namespace
// changes nothing.
TEST(StartTls, OtherAnswersKeepProcessMode)
{
    const struct {
        int32_t direction;
        std::string packet;
    } cases[] = {
        {2, "<failure xmlns='urn:ietf:params:xml:ns:xmpp-tls'/>"},
        {1, PROCEED},
        {2, "<proceed xmlns='urn:example:other'/>"},
        {2, "<proceed/>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.packet);
        TestHost host;
        ASSERT_TRUE(host.Ok());
        const int id = host.Open();
        host.ClearRecords();
        host.Process(id, c.direction, c.packet);
        ASSERT_EQ(host.sent.size(), 1u);
        EXPECT_EQ(host.sent[0].state, PROCESS);
        EXPECT_EQ(host.sent[0].bytes, c.packet);
        EXPECT_EQ(host.Roundtrip(id, 1, "<presence/>"), "<presence/>");
    }
}

// The stream's closing tag alone is the end of the stream, not a packet the
// plug-in failed to read: it goes on as it came and process mode stays.
TEST(StreamEnd, ClosingTagAlonePassesOnInProcessMode)
{
    for (const std::string& close : {std::string("</stream:stream>"), std::string("\n</STREAM:STREAM >\n")}) {
        SCOPED_TRACE(close);
        TestHost host;
        ASSERT_TRUE(host.Ok());
        const int id = host.Open();
        host.ClearRecords();
        EXPECT_EQ(host.Roundtrip(id, 1, close), close);
        EXPECT_EQ(host.sent.at(0).state, PROCESS);
        EXPECT_EQ(host.Roundtrip(id, 2, "<presence/>"), "<presence/>") << "still in process mode";
    }
    TestHost host;
    ASSERT_TRUE(host.Ok());
    const int id = host.Open();
    host.ClearRecords();
    host.Process(id, 1, "</stream:stream></a>");  // anything more is still not XML
    EXPECT_EQ(host.sent.at(0).state, DETECT);
}
