// Throughput of stream compression on the bytes of a chat session, one chunk
// per stanza, each sync-flushed as XMPP peers send them: zlib called directly,
// and the stream objects the connections use. Rates are of inflated bytes.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <zlib.h>

#include "zlib/zlib_stream.h"

namespace {

using iminsp::ByteVector;

struct Session {
    std::vector<std::string> chunks;   // plain stanzas, in order
    std::vector<ByteVector> deflated;  // the same as one sync-flushed stream, chunk by chunk
    size_t plainBytes = 0;
    size_t largestDeflated = 0;
};

// Deterministic pseudo-random numbers, so every run measures the same bytes.
class Lcg {
public:
    uint32_t Next() { return state_ = state_ * 1103515245u + 12345u, state_ >> 8; }
    uint32_t Below(uint32_t n) { return Next() % n; }

private:
    uint32_t state_ = 20240611u;
};

std::string Contact(Lcg& random) { return "contact" + std::to_string(random.Below(150)) + "@chat.example.org"; }

std::vector<std::string> SessionStanzas()
{
    static const char* const words[] = {"hi",       "are",     "you",    "coming", "to",    "the",    "meeting",
                                        "tomorrow", "I",       "think",  "so",     "ok",    "see",    "you",
                                        "then",     "thanks!", "lunch",  "at",     "noon?", "sounds", "good",
                                        "&amp;",    "the",     "report", "is",     "ready", "for",    "review"};
    Lcg random;
    std::vector<std::string> stanzas;
    stanzas.push_back("<?xml version='1.0'?><stream:stream to='chat.example.org' xmlns='jabber:client' "
                      "xmlns:stream='http://etherx.jabber.org/streams' version='1.0'>");
    stanzas.push_back("<iq type='set' id='bind_1'><bind xmlns='urn:ietf:params:xml:ns:xmpp-bind'>"
                      "<resource>laptop</resource></bind></iq>");
    std::string roster = "<iq type='result' id='roster_1' to='me@chat.example.org/laptop'>"
                         "<query xmlns='jabber:iq:roster'>";
    for (int i = 0; i < 150; ++i)
        roster += "<item jid='contact" + std::to_string(i) + "@chat.example.org' name='Contact " + std::to_string(i) +
                  "' subscription='both'><group>Friends</group></item>";
    roster += "</query></iq>";
    stanzas.push_back(roster);
    for (int i = 0; i < 150; ++i)
        stanzas.push_back("<presence from='" + Contact(random) +
                          "/phone' to='me@chat.example.org/laptop'>"
                          "<show>away</show><status>In a meeting</status><priority>5</priority>"
                          "<c xmlns='http://jabber.org/protocol/caps' hash='sha-1' node='http://client.example' "
                          "ver='k3bE2gAHoYtr1Z5U0mBAbzgl4qM='/></presence>");
    for (int i = 0; i < 1200; ++i) {
        const std::string peer = Contact(random);
        std::string body;
        for (uint32_t w = 0, count = 2 + random.Below(18); w < count; ++w)
            body += std::string(words[random.Below(sizeof words / sizeof words[0])]) + ' ';
        stanzas.push_back("<message from='" + peer + "/phone' to='me@chat.example.org/laptop' type='chat' id='msg" +
                          std::to_string(i) + "'><body>" + body +
                          "</body><active xmlns='http://jabber.org/protocol/chatstates'/>"
                          "<request xmlns='urn:xmpp:receipts'/></message>");
        if (i % 4 == 0)
            stanzas.push_back("<message to='" + peer + "' id='rcpt" + std::to_string(i) +
                              "'><received xmlns='urn:xmpp:receipts' id='msg" + std::to_string(i) + "'/></message>");
        if (i % 25 == 0)
            stanzas.push_back("<iq from='chat.example.org' to='me@chat.example.org/laptop' id='ping" +
                              std::to_string(i) + "' type='get'><ping xmlns='urn:xmpp:ping'/></iq>");
    }
    return stanzas;
}

const Session& TheSession()
{
    static const Session session = [] {
        Session s;
        s.chunks = SessionStanzas();
        z_stream z;
        std::memset(&z, 0, sizeof z);
        deflateInit(&z, 9);
        for (const std::string& chunk : s.chunks) {
            ByteVector out(deflateBound(&z, chunk.size()) + 16);
            z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(chunk.data()));
            z.avail_in = static_cast<uInt>(chunk.size());
            z.next_out = out.data();
            z.avail_out = static_cast<uInt>(out.size());
            deflate(&z, Z_SYNC_FLUSH);
            out.resize(out.size() - z.avail_out);
            s.largestDeflated = std::max(s.largestDeflated, out.size());
            s.plainBytes += chunk.size();
            s.deflated.push_back(std::move(out));
        }
        deflateEnd(&z);
        return s;
    }();
    return session;
}

size_t LargestChunk(const Session& s)
{
    size_t largest = 0;
    for (const std::string& c : s.chunks)
        largest = std::max(largest, c.size());
    return largest;
}

void BM_ZlibDeflate(benchmark::State& state)
{
    const Session& s = TheSession();
    ByteVector out(2 * LargestChunk(s) + 10240);
    for (auto _ : state) {
        z_stream z;
        std::memset(&z, 0, sizeof z);
        deflateInit(&z, 9);
        for (const std::string& chunk : s.chunks) {
            z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(chunk.data()));
            z.avail_in = static_cast<uInt>(chunk.size());
            z.next_out = out.data();
            z.avail_out = static_cast<uInt>(out.size());
            deflate(&z, Z_SYNC_FLUSH);
            benchmark::DoNotOptimize(out.data());
        }
        deflateEnd(&z);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(s.plainBytes));
}
BENCHMARK(BM_ZlibDeflate);

void BM_ZlibInflate(benchmark::State& state)
{
    const Session& s = TheSession();
    ByteVector out(LargestChunk(s) + 1024);
    for (auto _ : state) {
        z_stream z;
        std::memset(&z, 0, sizeof z);
        inflateInit(&z);
        for (const ByteVector& chunk : s.deflated) {
            z.next_in = const_cast<Bytef*>(chunk.data());
            z.avail_in = static_cast<uInt>(chunk.size());
            z.next_out = out.data();
            z.avail_out = static_cast<uInt>(out.size());
            inflate(&z, Z_NO_FLUSH);
            benchmark::DoNotOptimize(out.data());
        }
        if (z.total_out != s.plainBytes)
            state.SkipWithError("inflated size differs");
        inflateEnd(&z);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(s.plainBytes));
}
BENCHMARK(BM_ZlibInflate);

// For comparison: one input byte and one output byte per inflate call.
void BM_ZlibInflateBytewise(benchmark::State& state)
{
    const Session& s = TheSession();
    ByteVector out(LargestChunk(s) + 1024);
    for (auto _ : state) {
        z_stream z;
        std::memset(&z, 0, sizeof z);
        inflateInit(&z);
        for (const ByteVector& chunk : s.deflated) {
            const uLong start = z.total_in;
            z.next_in = const_cast<Bytef*>(chunk.data());
            z.next_out = out.data();
            while (z.total_in - start < chunk.size()) {
                z.avail_in = 1;
                z.avail_out = 1;
                if (inflate(&z, Z_NO_FLUSH) != Z_OK)
                    break;
            }
            benchmark::DoNotOptimize(out.data());
        }
        inflateEnd(&z);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(s.plainBytes));
}
BENCHMARK(BM_ZlibInflateBytewise);

// The stream objects as the connection calls them: deflated straight into
// one outgoing buffer, inflated straight into one held buffer, both reused.
void BM_ZlibOutStreamDeflate(benchmark::State& state)
{
    const Session& s = TheSession();
    ByteVector output;
    for (auto _ : state) {
        iminsp::CZlibOutStream out;
        for (const std::string& chunk : s.chunks) {
            out.DeflateTo(reinterpret_cast<const uint8_t*>(chunk.data()), static_cast<uint32_t>(chunk.size()), output);
            benchmark::DoNotOptimize(output.data());
        }
        out.Close();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(s.plainBytes));
}
BENCHMARK(BM_ZlibOutStreamDeflate);

void BM_ZlibInStreamInflate(benchmark::State& state)
{
    const Session& s = TheSession();
    ByteVector output;
    for (auto _ : state) {
        iminsp::CZlibInStream in;
        size_t total = 0;
        for (const ByteVector& chunk : s.deflated) {
            total += in.InflateAppend(chunk.data(), static_cast<uint32_t>(chunk.size()), output, 0);
            benchmark::DoNotOptimize(output.data());
        }
        if (total != s.plainBytes)
            state.SkipWithError("inflated size differs");
        in.Close();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(s.plainBytes));
}
BENCHMARK(BM_ZlibInStreamInflate);

// The whole session as one chunk: the output buffer grows many times in one call.
void BM_ZlibInStreamInflateOneChunk(benchmark::State& state)
{
    const Session& s = TheSession();
    ByteVector whole;
    for (const ByteVector& chunk : s.deflated)
        whole.insert(whole.end(), chunk.begin(), chunk.end());
    for (auto _ : state) {
        iminsp::CZlibInStream in;
        ByteVector output;
        if (in.InflateAppend(whole.data(), static_cast<uint32_t>(whole.size()), output, 0) != s.plainBytes)
            state.SkipWithError("inflated size differs");
        benchmark::DoNotOptimize(output.data());
        in.Close();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(s.plainBytes));
}
BENCHMARK(BM_ZlibInStreamInflateOneChunk);

}  // namespace
