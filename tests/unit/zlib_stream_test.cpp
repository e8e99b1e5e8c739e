// The continuous zlib stream objects, checked against zlib itself.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "zlib/zlib_stream.h"

namespace iminsp {
namespace {

using Bytes = std::vector<uint8_t>;

std::string ToString(const uint8_t* p, size_t n) { return std::string(reinterpret_cast<const char*>(p), n); }

// A sender's compressor, as a peer runs it: one zlib stream, sync-flushed per chunk.
class PeerDeflater {
public:
    explicit PeerDeflater(int windowBits = 15, int level = 9)
    {
        std::memset(&z_, 0, sizeof z_);
        ok_ = deflateInit2(&z_, level, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY) == Z_OK;
    }
    ~PeerDeflater() { deflateEnd(&z_); }
    bool ok() const { return ok_; }

    Bytes Chunk(const std::string& text, int flush = Z_SYNC_FLUSH)
    {
        Bytes out(deflateBound(&z_, text.size()) + 64);
        z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
        z_.avail_in = static_cast<uInt>(text.size());
        z_.next_out = out.data();
        z_.avail_out = static_cast<uInt>(out.size());
        EXPECT_NE(deflate(&z_, flush), Z_STREAM_ERROR);
        EXPECT_EQ(z_.avail_in, 0u);
        out.resize(out.size() - z_.avail_out);
        return out;
    }

private:
    z_stream z_;
    bool ok_ = false;
};

// Some minutes of a chat session: presences, messages, a roster.
std::string SessionText(size_t atLeast)
{
    std::mt19937 random(7);
    const char* words[] = {"hello",  "see",     "you",   "tomorrow", "at",    "the",     "station", "ok",    "great",
                           "thanks", "meeting", "moved", "to",       "three", "o'clock", "&amp;",   "lunch?"};
    std::string text;
    for (int n = 0; text.size() < atLeast; ++n) {
        std::string body;
        for (int w = 0, count = 3 + static_cast<int>(random() % 12); w < count; ++w)
            body += std::string(words[random() % (sizeof words / sizeof words[0])]) + " ";
        text += "<message to='friend" + std::to_string(random() % 40) + "@example.net/phone' type='chat' id='m" +
                std::to_string(n) + "'><body>" + body +
                "</body><active xmlns='http://jabber.org/protocol/chatstates'/></message>";
        if (n % 5 == 0)
            text += "<presence from='friend" + std::to_string(random() % 40) +
                    "@example.net/desk'><show>away</show><status>out for " + std::to_string(random() % 90) +
                    " minutes</status></presence>";
    }
    return text;
}

const uint8_t* Data(const std::string& text) { return reinterpret_cast<const uint8_t*>(text.data()); }

// Inflates chunk behind the first `at` bytes of out, as the connection does
// behind the text a direction holds, with `reserve` bytes kept free at the
// end; returns the text the chunk gave.
std::string Inflate(CZlibInStream& in, const Bytes& chunk, ByteVector& out, size_t at = 0, size_t reserve = 0)
{
    uint32_t unread = 99;
    const size_t produced =
        in.InflateAppend(chunk.data(), static_cast<uint32_t>(chunk.size()), out, at, &unread, reserve);
    EXPECT_EQ(unread, 0u);
    EXPECT_LE(at + produced + reserve, out.size());
    return ToString(out.data() + at, produced);
}

// Deflates text as one chunk of out's stream; the bytes it gave.
Bytes Deflate(CZlibOutStream& out, const std::string& text)
{
    ByteVector buffer;
    const size_t produced = out.DeflateTo(Data(text), static_cast<uint32_t>(text.size()), buffer);
    return Bytes(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(produced));
}

// A header alone, a block without its flush marker and the marker alone each
// reach the inflater as a chunk of their own: those that give no bytes are
// no failure, and the text held before them stays as it was.
TEST(ZlibInStream, ChunksThatGiveNoBytesYetAreNoFailureAndTheStreamGoesOn)
{
    PeerDeflater peer;
    const Bytes first = peer.Chunk("<presence/>");
    ASSERT_GT(first.size(), 6u);
    const Bytes header(first.begin(), first.begin() + 2);
    const Bytes block(first.begin() + 2, first.end() - 4);
    const Bytes marker(first.end() - 4, first.end());
    ASSERT_EQ(marker, (Bytes {0x00, 0x00, 0xFF, 0xFF}));
    const Bytes next = peer.Chunk("<iq type='get'/>");
    const struct {
        const Bytes* chunk;
        const char* gives;
    } steps[] = {{&header, ""}, {&block, "<presence/>"}, {&marker, ""}, {&next, "<iq type='get'/>"}};

    CZlibInStream in;
    EXPECT_FALSE(in.IsOpened());
    ByteVector held;
    std::string text;
    for (const auto& step : steps) {
        SCOPED_TRACE(text.size());
        const std::string gave = Inflate(in, *step.chunk, held, text.size());
        EXPECT_EQ(gave, step.gives);
        EXPECT_FALSE(in.Failed());
        EXPECT_TRUE(in.IsOpened());
        text += gave;
        EXPECT_EQ(ToString(held.data(), text.size()), text);
    }
    in.Close();
}

// The text goes behind the bytes out holds and before the reserve, in one
// piece however long; a buffer long enough is kept, and one that grows ends
// at most about twice what it holds (it starts at 10 KiB and doubles).
TEST(ZlibInStream, TextGoesBehindTheHeldBytesAndTheBufferGrowsToFitIt)
{
    constexpr size_t STEP = 10240;
    const struct {
        size_t size;
        size_t at;
        size_t reserve;
        size_t initial;
    } cases[] = {{10239, 0, 0, 0},        {10240, 0, 0, 0},     {10241, 0, 0, 0},         {20480, 0, 0, 0},
                 {20481, 0, 0, 0},        {300000, 0, 0, 0},    {10240, 0, 9, 0},         {10241, 0, 9, 0},
                 {300000, 1000, 9, 1000}, {5000, 3, 9, 400000}, {300000, 3000, 9, 310000}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.size << " at " << c.at << " reserve " << c.reserve << " in " << c.initial);
        const std::string text = SessionText(c.size).substr(0, c.size);
        PeerDeflater peer;
        CZlibInStream in;
        ByteVector out(c.initial, 'h');
        ASSERT_TRUE(Inflate(in, peer.Chunk(text), out, c.at, c.reserve) == text);
        EXPECT_TRUE(ToString(out.data(), c.at) == std::string(c.at, 'h'));
        if (c.initial >= c.at + STEP + c.reserve && c.initial >= c.at + c.size + c.reserve)
            EXPECT_EQ(out.size(), c.initial);
        else
            EXPECT_LE(out.size(), std::max(c.at + STEP, 2 * (c.at + c.size + c.reserve)) + c.reserve);
        // The reserve is never written: it keeps what it held, 0 in a grown buffer.
        const uint8_t before = out.size() > c.initial ? 0 : 'h';
        EXPECT_EQ(std::count(out.end() - static_cast<std::ptrdiff_t>(c.reserve), out.end(), before),
                  static_cast<std::ptrdiff_t>(c.reserve));
        in.Close();
    }
}

// A split of stream after which zlib could give more than an inflater that
// offers one input byte and one output byte per call would have given by the
// time it takes in the last byte of the first part: the first part ends
// inside a match. Returns 0 when there is none.
size_t SplitInsideAMatch(const Bytes& stream, std::string& decodable)
{
    z_stream full;
    z_stream stepwise;
    std::memset(&full, 0, sizeof full);
    std::memset(&stepwise, 0, sizeof stepwise);
    EXPECT_EQ(inflateInit(&full), Z_OK);
    EXPECT_EQ(inflateInit(&stepwise), Z_OK);
    std::string fullOut(1 << 20, '\0');
    std::string stepOut(1 << 20, '\0');
    full.next_in = const_cast<Bytef*>(stream.data());
    full.next_out = reinterpret_cast<Bytef*>(&fullOut[0]);
    full.avail_out = static_cast<uInt>(fullOut.size());
    stepwise.next_in = const_cast<Bytef*>(stream.data());
    stepwise.next_out = reinterpret_cast<Bytef*>(&stepOut[0]);
    size_t found = 0;
    for (size_t k = 1; k < stream.size() && !found; ++k) {
        full.avail_in = 1;
        inflate(&full, Z_NO_FLUSH);
        while (stepwise.total_in < k) {
            stepwise.avail_in = 1;
            stepwise.avail_out = 1;
            if (inflate(&stepwise, Z_NO_FLUSH) != Z_OK)
                break;
        }
        if (k > stream.size() / 3 && stepwise.total_out < full.total_out) {
            found = k;
            decodable = fullOut.substr(0, full.total_out);
        }
    }
    inflateEnd(&full);
    inflateEnd(&stepwise);
    return found;
}

TEST(ZlibInStream, ChunkSplitInsideABlockGivesAllThatCanBeDecodedThenTheRest)
{
    const std::string text = SessionText(6000);
    PeerDeflater peer;
    const Bytes stream = peer.Chunk(text);
    std::string decodable;
    const size_t split = SplitInsideAMatch(stream, decodable);
    ASSERT_NE(split, 0u);
    ASSERT_LT(decodable.size(), text.size());
    const Bytes firstPart(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(split));
    const Bytes secondPart(stream.begin() + static_cast<std::ptrdiff_t>(split), stream.end());

    CZlibInStream in;
    ByteVector held;
    const std::string first = Inflate(in, firstPart, held);
    EXPECT_EQ(first.size(), decodable.size());
    EXPECT_TRUE(first == decodable);
    EXPECT_TRUE(first + Inflate(in, secondPart, held, first.size()) == text);
    EXPECT_FALSE(in.Failed());
    in.Close();
}

// Corrupt data, and any byte behind the end of the sender's stream, fail;
// the stream stays failed for every later chunk, valid ones included.
TEST(ZlibInStream, CorruptDataOrBytesBehindTheEndFailAndTheStreamStaysFailed)
{
    const std::string plain = "<message><body>not compressed</body></message>";
    PeerDeflater ended;
    const Bytes finished = ended.Chunk("<a/>", Z_FINISH);
    Bytes finishedAndMore = finished;
    finishedAndMore.insert(finishedAndMore.end(), plain.begin(), plain.end());
    const Bytes valid = PeerDeflater().Chunk("<presence/>");
    struct SStep {
        Bytes chunk;
        const char* gives;
        bool failed;
    };
    const struct {
        const char* name;
        std::vector<SStep> steps;
    } cases[] = {
        {"not zlib", {{Bytes(plain.begin(), plain.end()), "", true}, {valid, "", true}}},
        {"valid, then not zlib",
         {{valid, "<presence/>", false}, {Bytes {0xFF, 0xFF, 0xFF}, "", true}, {valid, "", true}}},
        {"bytes behind the end", {{finishedAndMore, "<a/>", true}, {valid, "", true}}},
        {"a chunk after the end", {{finished, "<a/>", false}, {valid, "", true}, {valid, "", true}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CZlibInStream in;
        ByteVector out;
        for (const SStep& step : c.steps) {
            EXPECT_EQ(Inflate(in, step.chunk, out), step.gives);
            EXPECT_EQ(in.Failed(), step.failed);
        }
        EXPECT_TRUE(in.Close());
    }
}

// Nothing to read leaves every stream unopened and every buffer as it was.
TEST(ZlibStreams, NullOrEmptyInputDoesNothing)
{
    const uint8_t byte = 0x78;
    const struct {
        const uint8_t* data;
        uint32_t length;
    } inputs[] = {{nullptr, 5}, {&byte, 0}};
    auto count = [](void* context, const uint8_t*, uint32_t) { ++*static_cast<int*>(context); };
    for (const auto& input : inputs) {
        SCOPED_TRACE(input.length);
        CZlibInStream in;
        CZlibOutStream out;
        ByteVector buffer(3, 0xAB);
        uint32_t unread = 99;
        EXPECT_EQ(in.InflateAppend(input.data, input.length, buffer, 1, &unread, 1), 0u);
        EXPECT_EQ(unread, 0u);
        EXPECT_FALSE(in.Failed());
        EXPECT_EQ(out.DeflateTo(input.data, input.length, buffer), 0u);
        int pieces = 0;
        EXPECT_FALSE(out.DeflateInPieces(input.data, input.length, count, &pieces));
        EXPECT_EQ(pieces, 0);
        EXPECT_EQ(buffer, ByteVector(3, 0xAB));
        EXPECT_FALSE(in.IsOpened());
        EXPECT_FALSE(out.IsOpened());
    }
}

// A few compressed bytes must not make the host allocate without limit: one
// call gives at most MAX_HELD_BYTES behind the held text. A chunk that gives
// more stops full, telling what it has not read; the calls after it give the
// rest, and the stream goes on unharmed.
TEST(ZlibInStream, OneCallInflatesToAtMostTheHeldLimitAndTheNextGoesOn)
{
    constexpr size_t AT = 5;
    constexpr size_t RESERVE = 9;
    {
        PeerDeflater peer;
        CZlibInStream in;
        ByteVector out;
        const std::string text = Inflate(in, peer.Chunk(std::string(MAX_HELD_BYTES, 'a')), out, AT, RESERVE);
        EXPECT_EQ(text.size(), MAX_HELD_BYTES);
        EXPECT_TRUE(text == std::string(MAX_HELD_BYTES, 'a'));
        EXPECT_FALSE(in.Failed());
        EXPECT_FALSE(in.Full());
        in.Close();
    }
    {
        PeerDeflater peer;
        const Bytes bomb = peer.Chunk(std::string(MAX_HELD_BYTES + 1, 'a') + "<presence/>");
        ASSERT_LT(bomb.size(), 64u * 1024u);
        CZlibInStream in;
        ByteVector out;
        uint32_t unread = 0;
        size_t produced = in.InflateAppend(bomb.data(), static_cast<uint32_t>(bomb.size()), out, AT, &unread, RESERVE);
        EXPECT_EQ(produced, MAX_HELD_BYTES);
        EXPECT_TRUE(in.Full());
        EXPECT_FALSE(in.Failed());
        EXPECT_LE(out.size(), AT + MAX_HELD_BYTES + RESERVE);
        EXPECT_EQ(std::count(out.begin() + AT, out.begin() + AT + static_cast<std::ptrdiff_t>(produced), 'a'),
                  static_cast<std::ptrdiff_t>(MAX_HELD_BYTES));

        // The rest, from the unread input (or none, when zlib took it all).
        const uint8_t* rest = bomb.data() + bomb.size() - unread;
        produced = in.InflateAppend(unread ? rest : nullptr, unread, out, 0, &unread, RESERVE);
        EXPECT_FALSE(in.Full());
        EXPECT_FALSE(in.Failed());
        EXPECT_EQ(unread, 0u);
        EXPECT_EQ(ToString(out.data(), produced), "a<presence/>");
        EXPECT_EQ(Inflate(in, peer.Chunk("<message/>"), out, AT, RESERVE), "<message/>");
        EXPECT_TRUE(in.Close());
    }
}

// Every window the zlib header can announce, 512 bytes to 32 KiB; the
// session is many windows long so matches reach back the whole window. The
// text accumulates in one buffer, as a long stanza does.
TEST(ZlibInStream, AcceptsEveryWindowSize)
{
    const std::string text = SessionText(200000);
    for (int windowBits = 9; windowBits <= 15; ++windowBits) {
        SCOPED_TRACE(windowBits);
        PeerDeflater peer(windowBits);
        ASSERT_TRUE(peer.ok());
        CZlibInStream in;
        ByteVector held;
        size_t inflated = 0;
        for (size_t at = 0; at < text.size(); at += 1500) {
            const Bytes chunk = peer.Chunk(text.substr(at, 1500));
            if (at == 0) {
                EXPECT_EQ((chunk[0] >> 4) + 8, windowBits);
            }
            const size_t produced = Inflate(in, chunk, held, inflated).size();
            ASSERT_GT(produced, 0u) << "at " << at;
            inflated += produced;
        }
        EXPECT_TRUE(ToString(held.data(), inflated) == text);
        in.Close();
    }
}

TEST(ZlibInStream, AcceptsAHeaderAnnouncingTheSmallestWindow)
{
    // zlib does not compress with a 256-byte window, so build such a stream
    // by hand: header 08 1D, then stored blocks.
    z_stream raw;
    std::memset(&raw, 0, sizeof raw);
    ASSERT_EQ(deflateInit2(&raw, 0, Z_DEFLATED, -9, 8, Z_DEFAULT_STRATEGY), Z_OK);
    const std::string text = "<message><body>tiny window</body></message>";
    Bytes chunk {0x08, 0x1D};
    chunk.resize(2 + text.size() + 64);
    raw.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    raw.avail_in = static_cast<uInt>(text.size());
    raw.next_out = chunk.data() + 2;
    raw.avail_out = static_cast<uInt>(chunk.size() - 2);
    deflate(&raw, Z_SYNC_FLUSH);
    chunk.resize(chunk.size() - raw.avail_out);
    deflateEnd(&raw);

    CZlibInStream in;
    ByteVector out;
    EXPECT_EQ(Inflate(in, chunk, out), text);
    EXPECT_FALSE(in.Failed());
    in.Close();
}

// DeflateTo reserves only deflateBound and a little for the flush, and makes
// one deflate call: each chunk of one stream, incompressible ones (whose
// output outgrows them) included, must still come out whole, into one
// buffer that starts short and is reused.
TEST(ZlibOutStream, DeflateToFinishesEveryChunkOfAStreamInItsBuffer)
{
    std::mt19937 random(11);
    auto noise = [&](size_t n) {
        std::string s(n, '\0');
        for (char& c : s)
            c = static_cast<char>(random());
        return s;
    };
    const std::string chunks[] = {"x",          noise(1),     noise(100),         SessionText(2000), noise(16383),
                                  noise(16384), noise(70000), SessionText(50000), noise(200000),     "<r/>"};
    CZlibOutStream out;
    CZlibInStream in;
    ByteVector deflated(3, 0xAA);  // short: replaced, not grown by copying
    ByteVector inflated;
    for (const std::string& text : chunks) {
        SCOPED_TRACE(text.size());
        const size_t length = out.DeflateTo(Data(text), static_cast<uint32_t>(text.size()), deflated);
        ASSERT_GE(length, 4u);
        ASSERT_LE(length, deflated.size());
        // Every chunk ends on the sync-flush marker, so nothing stayed inside zlib.
        EXPECT_EQ(ByteVector(deflated.begin() + static_cast<std::ptrdiff_t>(length) - 4,
                             deflated.begin() + static_cast<std::ptrdiff_t>(length)),
                  (ByteVector {0x00, 0x00, 0xFF, 0xFF}));
        const Bytes chunk(deflated.begin(), deflated.begin() + static_cast<std::ptrdiff_t>(length));
        EXPECT_TRUE(Inflate(in, chunk, inflated) == text);
        ASSERT_FALSE(in.Failed());
    }
    in.Close();
    out.Close();
}

// The whole-buffer path and the fallback through small pieces both give
// the bytes of zlib's own deflateInit(level 9) stream, header included.
TEST(ZlibOutStream, WholeBufferAndPiecesGiveZlibsOwnStream)
{
    PeerDeflater zlib;  // level 9, 32 KiB window, memory level 8
    ASSERT_TRUE(zlib.ok());
    CZlibOutStream whole;
    CZlibOutStream pieces;
    ByteVector out;
    auto append = [](void* context, const uint8_t* piece, uint32_t pieceLength) {
        Bytes& joined = *static_cast<Bytes*>(context);
        joined.insert(joined.end(), piece, piece + pieceLength);
    };
    // The first chunk spans several pieces, so the header starts a long one.
    for (const std::string& text : {SessionText(30000), std::string("<r/>"), SessionText(5000)}) {
        SCOPED_TRACE(text.size());
        const uint8_t* data = Data(text);
        const uint32_t length = static_cast<uint32_t>(text.size());
        const Bytes expected = zlib.Chunk(text);
        const size_t produced = whole.DeflateTo(data, length, out);
        EXPECT_EQ(Bytes(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(produced)), expected);
        Bytes joined;
        ASSERT_TRUE(pieces.DeflateInPieces(data, length, append, &joined));
        EXPECT_EQ(joined, expected);
    }
    whole.Close();
    pieces.Close();
}

TEST(ZlibOutStream, SecondDeflateContinuesTheStreamWithoutANewHeader)
{
    const std::string one = "<message><body>first</body></message>";
    const std::string two = "<message><body>second</body></message>";
    CZlibOutStream out;
    const Bytes first = Deflate(out, one);
    const Bytes second = Deflate(out, two);
    ASSERT_GT(first.size(), 6u);
    ASSERT_GT(second.size(), 4u);

    // Level 9, 32 KiB window: header 78 DA. Both end on the sync-flush block.
    EXPECT_EQ(first[0], 0x78);
    EXPECT_EQ(first[1], 0xDA);
    EXPECT_EQ(Bytes(first.end() - 4, first.end()), (Bytes {0x00, 0x00, 0xFF, 0xFF}));
    EXPECT_EQ(Bytes(second.end() - 4, second.end()), (Bytes {0x00, 0x00, 0xFF, 0xFF}));

    // The second piece decodes only as the continuation of the first.
    ByteVector held;
    CZlibInStream fresh;
    EXPECT_EQ(Inflate(fresh, second, held), "");
    EXPECT_TRUE(fresh.Failed());
    fresh.Close();

    CZlibInStream in;
    EXPECT_EQ(Inflate(in, first, held), one);
    EXPECT_EQ(Inflate(in, second, held, one.size()), two);
    in.Close();
    out.Close();
}

TEST(ZlibStreams, CloseWhenNeverOpenedIsTrueAndCloseTwiceIsHarmless)
{
    CZlibInStream in;
    CZlibOutStream out;
    EXPECT_TRUE(in.Close());
    EXPECT_TRUE(out.Close());
    EXPECT_TRUE(in.Close());

    const std::string text = "<r/>";
    ASSERT_FALSE(Deflate(out, text).empty());
    // zlib reports a compressor ended before the stream was finished, which a
    // sync-flushed stream always is; the stream is released all the same.
    EXPECT_FALSE(out.Close());
    EXPECT_FALSE(out.IsOpened());
    EXPECT_TRUE(out.Close());

    // After Close the next call starts a fresh zlib stream, header and all.
    const Bytes again = Deflate(out, text);
    ASSERT_GT(again.size(), 2u);
    EXPECT_EQ(again[0], 0x78);
    EXPECT_EQ(again[1], 0xDA);
    CZlibInStream check;
    ByteVector held;
    EXPECT_EQ(Inflate(check, again, held), text);
    EXPECT_TRUE(check.Close());
    out.Close();
}

}  // namespace
}  // namespace iminsp
