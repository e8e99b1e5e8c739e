// Speed of the XML reader on its own: the tree builder (CXmlDocument::Parse)
// and the resumable classifier (CXmlScanner::Feed + Classify) on typical
// stanzas and on one stanza of about 4 MiB, whole and in 1 KiB pieces, and
// on a stanza with a comment of about 1 MiB, whole and in 16-byte pieces.
// Beside each input runs expat's bare parse (no handlers) of the same bytes,
// as the peer the reader is judged against. Rates are of the bytes read.
#include <benchmark/benchmark.h>

#include <expat.h>

#include <cstdint>
#include <string>

#include "large_stanza.h"
#include "xml/xml.h"

namespace {

using iminsp::CXmlArena;
using iminsp::CXmlDocument;
using iminsp::CXmlScanner;

// ---- inputs

const std::string MESSAGE = "<message from='a@b/c' to='d@e' type='chat' id='m1'><body>some words &amp; more</body>"
                            "<active xmlns='http://jabber.org/protocol/chatstates'/></message>";

const std::string PRESENCE =
    "<presence from='contact7@chat.example.org/phone' to='me@chat.example.org/laptop'><show>away</show>"
    "<status>lunch at noon? sounds good</status><priority>1</priority><c xmlns='http://jabber.org/protocol/caps' "
    "hash='sha-1' node='http://client.example' ver='k3bE2gAHoYtr1Z5U0mBAbzgl4qM='/></presence>";

std::string Roster()
{
    std::string s = "<iq type='result' id='roster_1' to='me@chat.example.org/laptop'><query xmlns='jabber:iq:roster'>";
    for (uint32_t i = 0; i < 50; ++i)
        s += "<item jid='contact" + std::to_string(i) + "@chat.example.org' name='Contact Number " + std::to_string(i) +
             "' subscription='both'><group>" + (i % 3 ? "Friends" : "Work") + "</group></item>";
    return s + "</query></iq>";
}

// A message whose comment of about 1 MiB is all '<' and near-closers ("->",
// "?>"): every '>' in it is a candidate the closer search must turn down.
std::string CommentedMessage()
{
    std::string s = "<message to='b@x.org'><!--";
    while (s.size() < (1u << 20))
        s += "a-> <b?>";
    return s + "--><body>x</body></message>";
}

enum Input { Message, Presence, RosterResult, Large, Commented };

const std::string& InputBytes(Input input)
{
    static const std::string roster = Roster();
    static const std::string large = bench::LargeFormMessage(4u << 20);
    static const std::string commented = CommentedMessage();
    switch (input) {
    case Message: return MESSAGE;
    case Presence: return PRESENCE;
    case RosterResult: return roster;
    case Commented: return commented;
    default: return large;
    }
}

const uint8_t* Bytes(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }
uint32_t Length(const std::string& s) { return static_cast<uint32_t>(s.size()); }

void CountBytes(benchmark::State& state, const std::string& s)
{
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(s.size()));
}

// ---- the tree builder

// A document per iteration on one arena that is reused, as a connection does.
void BM_Parse(benchmark::State& state, Input input)
{
    const std::string& s = InputBytes(input);
    CXmlArena arena;
    for (auto _ : state) {
        CXmlDocument document(arena);
        document.Parse(Bytes(s), Length(s));
        if (document.status != iminsp::XML_PARSE_COMPLETE) {
            state.SkipWithError("the stanza did not parse as complete");
            break;
        }
        benchmark::DoNotOptimize(document.root);
    }
    CountBytes(state, s);
}
BENCHMARK_CAPTURE(BM_Parse, message, Message);
BENCHMARK_CAPTURE(BM_Parse, presence, Presence);
BENCHMARK_CAPTURE(BM_Parse, roster, RosterResult);
BENCHMARK_CAPTURE(BM_Parse, large, Large)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Parse, commented, Commented)->Unit(benchmark::kMillisecond);

// ---- the resumable classifier

// The bytes fed in pieces of `piece` bytes (all at once for 0), classified
// after each piece.
int32_t ScanInPieces(CXmlScanner& scanner, const std::string& s, uint32_t piece)
{
    scanner.Clear();
    int32_t status = iminsp::XML_PARSE_NOT_XML;
    const uint32_t length = Length(s);
    for (uint32_t fed = 0; fed < length;) {
        fed = piece && length - fed > piece ? fed + piece : length;
        scanner.Feed(Bytes(s), fed);
        status = scanner.Classify();
    }
    return status;
}

void BM_Scan(benchmark::State& state, Input input, uint32_t piece)
{
    const std::string& s = InputBytes(input);
    CXmlScanner scanner;
    for (auto _ : state) {
        if (ScanInPieces(scanner, s, piece) != iminsp::XML_PARSE_COMPLETE) {
            state.SkipWithError("the stanza did not classify as complete");
            break;
        }
    }
    CountBytes(state, s);
}
BENCHMARK_CAPTURE(BM_Scan, message, Message, 0);
BENCHMARK_CAPTURE(BM_Scan, presence, Presence, 0);
BENCHMARK_CAPTURE(BM_Scan, roster, RosterResult, 0);
BENCHMARK_CAPTURE(BM_Scan, large, Large, 0)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Scan, large_in_1KiB_pieces, Large, 1024)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Scan, commented, Commented, 0)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Scan, commented_in_16B_pieces, Commented, 16)->Unit(benchmark::kMillisecond);

// ---- the peer: expat's bare parse

// One parser inside an open stream, so that each iteration parses just the
// stanza, as a stream parser meets it.
void BM_Expat(benchmark::State& state, Input input)
{
    const std::string& s = InputBytes(input);
    const char header[] = "<stream:stream xmlns='jabber:client' xmlns:stream='http://etherx.jabber.org/streams'>";
    XML_Parser parser = XML_ParserCreate(nullptr);
    bool ok = XML_Parse(parser, header, sizeof header - 1, 0) == XML_STATUS_OK;
    for (auto _ : state) {
        if (!ok)
            break;
        ok = XML_Parse(parser, s.data(), static_cast<int>(s.size()), 0) == XML_STATUS_OK;
    }
    XML_ParserFree(parser);
    if (!ok)
        state.SkipWithError("expat found the stanza malformed");
    CountBytes(state, s);
}
BENCHMARK_CAPTURE(BM_Expat, message, Message);
BENCHMARK_CAPTURE(BM_Expat, presence, Presence);
BENCHMARK_CAPTURE(BM_Expat, roster, RosterResult);
BENCHMARK_CAPTURE(BM_Expat, large, Large)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Expat, commented, Commented)->Unit(benchmark::kMillisecond);

}  // namespace
