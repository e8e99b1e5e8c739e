// The continuous zlib stream objects, checked against zlib itself.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "zlib/zlib_stream.h"

namespace iminsp {
namespace {

using Bytes = std::vector<uint8_t>;

std::string ToString(const uint8_t* p, uint32_t n) { return std::string(reinterpret_cast<const char*>(p), n); }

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

TEST(ZlibInStream, FirstChunkOpensTheStreamAndTheHeaderAloneGivesNothing)
{
    PeerDeflater peer;
    Bytes first = peer.Chunk("<message><body>hi</body></message>");
    ASSERT_GT(first.size(), 2u);

    CZlibInStream in;
    EXPECT_FALSE(in.IsOpened());
    ByteVector output;
    uint32_t outLength = 0;
    // The two-byte zlib header opens the stream and produces nothing.
    EXPECT_FALSE(in.InflateInto(first.data(), 2, output, outLength));
    EXPECT_TRUE(in.IsOpened());
    ASSERT_TRUE(in.InflateInto(first.data() + 2, static_cast<uint32_t>(first.size() - 2), output, outLength));
    EXPECT_EQ(ToString(output.data(), outLength), "<message><body>hi</body></message>");
    in.Close();

    // And in one piece, header included.
    CZlibInStream whole;
    ASSERT_TRUE(whole.InflateInto(first.data(), static_cast<uint32_t>(first.size()), output, outLength));
    EXPECT_EQ(ToString(output.data(), outLength), "<message><body>hi</body></message>");
    whole.Close();
}

TEST(ZlibInStream, ChunkOfOnlyTheSyncFlushBlockGivesNothingAndTheStreamGoesOn)
{
    PeerDeflater peer;
    Bytes first = peer.Chunk("<presence/>");
    ASSERT_GE(first.size(), 4u);
    ASSERT_EQ(Bytes(first.end() - 4, first.end()), (Bytes {0x00, 0x00, 0xFF, 0xFF}));
    const Bytes marker(first.end() - 4, first.end());
    first.resize(first.size() - 4);

    CZlibInStream in;
    ByteVector output;
    uint32_t outLength = 0;
    ASSERT_TRUE(in.InflateInto(first.data(), static_cast<uint32_t>(first.size()), output, outLength));
    EXPECT_EQ(ToString(output.data(), outLength), "<presence/>");

    // The empty stored block yields no byte: false, and output untouched.
    output.assign(3, 0xAB);
    outLength = 77;
    EXPECT_FALSE(in.InflateInto(marker.data(), 4, output, outLength));
    EXPECT_EQ(output, (ByteVector {0xAB, 0xAB, 0xAB}));
    EXPECT_EQ(outLength, 77u);

    const Bytes next = peer.Chunk("<iq type='get'/>");
    ASSERT_TRUE(in.InflateInto(next.data(), static_cast<uint32_t>(next.size()), output, outLength));
    EXPECT_EQ(ToString(output.data(), outLength), "<iq type='get'/>");
    in.Close();
}

TEST(ZlibInStream, LargeOutputComesBackInOnePiece)
{
    // Around the first buffer size and well past it.
    for (size_t size : {10239u, 10240u, 10241u, 20480u, 20481u, 300000u}) {
        SCOPED_TRACE(size);
        const std::string text = SessionText(size).substr(0, size);
        PeerDeflater peer;
        const Bytes chunk = peer.Chunk(text);

        CZlibInStream in;
        uint8_t* buffer = nullptr;
        const uint32_t produced = in.Inflate(chunk.data(), static_cast<uint32_t>(chunk.size()), &buffer);
        ASSERT_EQ(produced, size);
        ASSERT_NE(buffer, nullptr);
        EXPECT_TRUE(ToString(buffer, produced) == text);
        delete[] buffer;
        in.Close();
    }
}

TEST(ZlibInStream, InflateIntoGrowsAShortVectorByHalfAgainAndKeepsALongOne)
{
    const std::string text = SessionText(5000).substr(0, 5000);
    PeerDeflater peer;
    const Bytes chunk = peer.Chunk(text);

    CZlibInStream in;
    ByteVector output(10, 0);
    uint32_t outLength = 0;
    ASSERT_TRUE(in.InflateInto(chunk.data(), static_cast<uint32_t>(chunk.size()), output, outLength));
    EXPECT_EQ(outLength, 5000u);
    EXPECT_EQ(output.size(), 7500u);
    EXPECT_TRUE(ToString(output.data(), outLength) == text);

    // A vector already long enough keeps its size; only the start is written.
    const Bytes next = peer.Chunk("<a/>");
    ASSERT_TRUE(in.InflateInto(next.data(), static_cast<uint32_t>(next.size()), output, outLength));
    EXPECT_EQ(outLength, 4u);
    EXPECT_EQ(output.size(), 7500u);
    EXPECT_EQ(ToString(output.data(), 4), "<a/>");
    EXPECT_EQ(ToString(output.data() + 4, 10), text.substr(4, 10));
    in.Close();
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
    const Bytes firstPart(stream.begin(), stream.begin() + split);
    const Bytes secondPart(stream.begin() + split, stream.end());

    CZlibInStream in;
    ByteVector output;
    uint32_t outLength = 0;
    ASSERT_TRUE(in.InflateInto(firstPart.data(), static_cast<uint32_t>(firstPart.size()), output, outLength));
    const std::string first = ToString(output.data(), outLength);
    EXPECT_EQ(first.size(), decodable.size());
    EXPECT_TRUE(first == decodable);

    ASSERT_TRUE(in.InflateInto(secondPart.data(), static_cast<uint32_t>(secondPart.size()), output, outLength));
    EXPECT_TRUE(first + ToString(output.data(), outLength) == text);
    in.Close();
}

TEST(ZlibInStream, DataThatIsNotZlibFailsAndTheObjectStaysFailed)
{
    const std::string plain = "<message><body>not compressed</body></message>";
    CZlibInStream in;
    uint8_t sentinel = 0;
    uint8_t* buffer = &sentinel;
    EXPECT_EQ(in.Inflate(reinterpret_cast<const uint8_t*>(plain.data()), static_cast<uint32_t>(plain.size()), &buffer),
              0u);
    EXPECT_EQ(buffer, &sentinel);

    PeerDeflater peer;
    const Bytes valid = peer.Chunk("<presence/>");
    ByteVector output;
    uint32_t outLength = 0;
    EXPECT_FALSE(in.InflateInto(valid.data(), static_cast<uint32_t>(valid.size()), output, outLength));
    EXPECT_TRUE(output.empty());
    EXPECT_TRUE(in.Close());
}

TEST(ZlibInStream, NullOrEmptyInputDoesNotOpen)
{
    CZlibInStream in;
    ByteVector output;
    uint32_t outLength = 0;
    const uint8_t byte = 0x78;
    EXPECT_FALSE(in.InflateInto(nullptr, 5, output, outLength));
    EXPECT_FALSE(in.InflateInto(&byte, 0, output, outLength));
    EXPECT_FALSE(in.IsOpened());
}

// A few compressed bytes must not make the host allocate without limit.
TEST(ZlibInStream, OneChunkInflatesToAtMostTheHeldLimit)
{
    {
        PeerDeflater peer;
        const Bytes exact = peer.Chunk(std::string(MAX_HELD_BYTES, 'a'));
        CZlibInStream in;
        uint8_t* buffer = nullptr;
        EXPECT_EQ(in.Inflate(exact.data(), static_cast<uint32_t>(exact.size()), &buffer), MAX_HELD_BYTES);
        ASSERT_NE(buffer, nullptr);
        EXPECT_EQ(buffer[0], 'a');
        EXPECT_EQ(buffer[MAX_HELD_BYTES - 1], 'a');
        delete[] buffer;
        in.Close();
    }
    {
        PeerDeflater peer;
        const Bytes bomb = peer.Chunk(std::string(MAX_HELD_BYTES + 1, 'a'));
        ASSERT_LT(bomb.size(), 64u * 1024u);
        CZlibInStream in;
        uint8_t sentinel = 0;
        uint8_t* buffer = &sentinel;
        EXPECT_EQ(in.Inflate(bomb.data(), static_cast<uint32_t>(bomb.size()), &buffer), 0u);
        EXPECT_EQ(buffer, &sentinel);

        // The text of this direction now has a hole: later chunks fail too.
        const Bytes next = peer.Chunk("<presence/>");
        ByteVector output;
        uint32_t outLength = 0;
        EXPECT_FALSE(in.InflateInto(next.data(), static_cast<uint32_t>(next.size()), output, outLength));
        EXPECT_TRUE(in.Close());
    }
}

// Every window the zlib header can announce, 512 bytes to 32 KiB; the
// session is many windows long so matches reach back the whole window.
TEST(ZlibInStream, AcceptsEveryWindowSize)
{
    const std::string text = SessionText(200000);
    for (int windowBits = 9; windowBits <= 15; ++windowBits) {
        SCOPED_TRACE(windowBits);
        PeerDeflater peer(windowBits);
        ASSERT_TRUE(peer.ok());
        CZlibInStream in;
        std::string inflated;
        bool headerChecked = false;
        for (size_t at = 0; at < text.size(); at += 1500) {
            const Bytes chunk = peer.Chunk(text.substr(at, 1500));
            if (!headerChecked) {
                EXPECT_EQ((chunk[0] >> 4) + 8, windowBits);
                headerChecked = true;
            }
            uint8_t* buffer = nullptr;
            const uint32_t produced = in.Inflate(chunk.data(), static_cast<uint32_t>(chunk.size()), &buffer);
            ASSERT_GT(produced, 0u) << "at " << at;
            inflated += ToString(buffer, produced);
            delete[] buffer;
        }
        EXPECT_TRUE(inflated == text);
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
    ByteVector output;
    uint32_t outLength = 0;
    ASSERT_TRUE(in.InflateInto(chunk.data(), static_cast<uint32_t>(chunk.size()), output, outLength));
    EXPECT_EQ(ToString(output.data(), outLength), text);
    in.Close();
}

TEST(ZlibOutStream, DeflateThenInflateGivesTheSameBytes)
{
    std::mt19937 random(3);
    std::string noise(70000, '\0');  // incompressible: deflate's output outgrows its input
    for (char& c : noise)
        c = static_cast<char>(random());
    for (const std::string& text : {std::string("x"), SessionText(3000), noise}) {
        SCOPED_TRACE(text.size());
        CZlibOutStream out;
        ByteVector deflated;
        uint32_t deflatedLength = 0;
        ASSERT_TRUE(out.DeflateInto(reinterpret_cast<const uint8_t*>(text.data()), static_cast<uint32_t>(text.size()),
                                    deflated, deflatedLength));
        EXPECT_TRUE(out.IsOpened());
        CZlibInStream in;
        ByteVector inflated;
        uint32_t inflatedLength = 0;
        ASSERT_TRUE(in.InflateInto(deflated.data(), deflatedLength, inflated, inflatedLength));
        EXPECT_TRUE(ToString(inflated.data(), inflatedLength) == text);
        in.Close();
        out.Close();
    }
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
        const size_t length =
            out.DeflateTo(reinterpret_cast<const uint8_t*>(text.data()), static_cast<uint32_t>(text.size()), deflated);
        ASSERT_GE(length, 4u);
        ASSERT_LE(length, deflated.size());
        // Every chunk ends on the sync-flush marker, so nothing stayed inside zlib.
        EXPECT_EQ(ByteVector(deflated.begin() + static_cast<std::ptrdiff_t>(length) - 4,
                             deflated.begin() + static_cast<std::ptrdiff_t>(length)),
                  (ByteVector {0x00, 0x00, 0xFF, 0xFF}));
        const size_t produced = in.InflateAppend(deflated.data(), static_cast<uint32_t>(length), inflated, 0);
        ASSERT_FALSE(in.Failed());
        EXPECT_TRUE(ToString(inflated.data(), static_cast<uint32_t>(produced)) == text);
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
        const uint8_t* data = reinterpret_cast<const uint8_t*>(text.data());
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
    uint8_t* a = nullptr;
    uint8_t* b = nullptr;
    const uint32_t aLength =
        out.Deflate(reinterpret_cast<const uint8_t*>(one.data()), static_cast<uint32_t>(one.size()), &a);
    const uint32_t bLength =
        out.Deflate(reinterpret_cast<const uint8_t*>(two.data()), static_cast<uint32_t>(two.size()), &b);
    ASSERT_GT(aLength, 6u);
    ASSERT_GT(bLength, 4u);
    const Bytes first(a, a + aLength);
    const Bytes second(b, b + bLength);
    delete[] a;
    delete[] b;

    // Level 9, 32 KiB window: header 78 DA. Both end on the sync-flush block.
    EXPECT_EQ(first[0], 0x78);
    EXPECT_EQ(first[1], 0xDA);
    EXPECT_EQ(Bytes(first.end() - 4, first.end()), (Bytes {0x00, 0x00, 0xFF, 0xFF}));
    EXPECT_EQ(Bytes(second.end() - 4, second.end()), (Bytes {0x00, 0x00, 0xFF, 0xFF}));

    // The second piece decodes only as the continuation of the first.
    CZlibInStream fresh;
    ByteVector output;
    uint32_t outLength = 0;
    EXPECT_FALSE(fresh.InflateInto(second.data(), bLength, output, outLength));
    fresh.Close();

    CZlibInStream in;
    ASSERT_TRUE(in.InflateInto(first.data(), aLength, output, outLength));
    EXPECT_EQ(ToString(output.data(), outLength), one);
    ASSERT_TRUE(in.InflateInto(second.data(), bLength, output, outLength));
    EXPECT_EQ(ToString(output.data(), outLength), two);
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
    ByteVector output;
    uint32_t outLength = 0;
    ASSERT_TRUE(out.DeflateInto(reinterpret_cast<const uint8_t*>(text.data()), 4, output, outLength));
    // zlib reports a compressor ended before the stream was finished, which a
    // sync-flushed stream always is; the stream is released all the same.
    EXPECT_FALSE(out.Close());
    EXPECT_FALSE(out.IsOpened());
    EXPECT_TRUE(out.Close());

    // After Close the next call starts a fresh zlib stream, header and all.
    ASSERT_TRUE(out.DeflateInto(reinterpret_cast<const uint8_t*>(text.data()), 4, output, outLength));
    EXPECT_EQ(output[0], 0x78);
    EXPECT_EQ(output[1], 0xDA);
    CZlibInStream check;
    ByteVector inflated;
    uint32_t inflatedLength = 0;
    ASSERT_TRUE(check.InflateInto(output.data(), outLength, inflated, inflatedLength));
    EXPECT_EQ(ToString(inflated.data(), inflatedLength), text);
    EXPECT_TRUE(check.Close());
    out.Close();
}

}  // namespace
}  // namespace iminsp
