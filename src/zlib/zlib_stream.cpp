// Continuous zlib streams: one chunk in, the bytes it gives out.
#include "zlib/zlib_stream.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <limits>
#include <new>

namespace iminsp {

namespace {

// First size of an inflate output buffer; it doubles from there as it fills.
constexpr size_t INFLATE_BUFFER_STEP = 10240;
// Room on top of deflateBound for one sync-flushed deflate call: the empty
// stored block that ends the flush (at most 5 bytes), with a margin.
constexpr size_t SYNC_FLUSH_BYTES = 64;
// The zlib header of our deflated streams: deflate with a 32 KiB window,
// level 9 ("maximum compression"), no preset dictionary, check bits. zlib
// writes the same two bytes for deflateInit(level 9).
constexpr uint8_t ZLIB_HEADER[2] = {0x78, 0xDA};

// Bytes zlib counted since the previous call. zlib's totals may be wider than
// 32 bits; the differences are taken modulo 2^32, which is exact because a
// single call never moves them by 4 GiB.
inline uint32_t Since(uLong total, uint32_t last) { return static_cast<uint32_t>(total) - last; }

}  // namespace

// ---- CZlibStream

CZlibStream::CZlibStream() : stream()
{
    stream.zalloc = Z_NULL;
    stream.zfree = Z_NULL;
    stream.opaque = Z_NULL;
    stream.next_in = Z_NULL;
    stream.avail_in = 0;
}

bool CZlibStream::EnsureOpened()
{
    if (!opened) {
        stream.zalloc = Z_NULL;
        stream.zfree = Z_NULL;
        stream.opaque = Z_NULL;
        stream.next_in = Z_NULL;
        stream.avail_in = 0;
        Open();
    }
    return opened;
}

void CZlibStream::MarkOpened()
{
    lastTotalOut = 0;
    lastTotalIn = 0;
    opened = true;
}

void CZlibStream::DetachBuffers()
{
    stream.next_in = Z_NULL;
    stream.avail_in = 0;
    stream.next_out = Z_NULL;
    stream.avail_out = 0;
}

uint32_t CZlibStream::TakeProduced()
{
    const uint32_t produced = Since(stream.total_out, lastTotalOut);
    lastTotalOut = static_cast<uint32_t>(stream.total_out);
    lastTotalIn = static_cast<uint32_t>(stream.total_in);
    return produced;
}

bool CZlibStream::EndStream(int (*endStream)(z_streamp))
{
    lastTotalOut = 0;
    lastTotalIn = 0;
    if (!opened)
        return true;
    opened = false;
    return endStream(&stream) == Z_OK;
}

// ---- CZlibInStream

bool CZlibInStream::Open()
{
    if (opened) {  // start over rather than leak the running stream
        inflateEnd(&stream);
        opened = false;
    }
    // The largest window: inflate then accepts every window a zlib header can announce.
    full = hasCarry = false;
    if (inflateInit(&stream) != Z_OK)
        return false;
    MarkOpened();
    return true;
}

bool CZlibInStream::Close() { return EndStream(inflateEnd); }

size_t CZlibInStream::InflateAppend(const uint8_t* data, uint32_t length, ByteVector& out, size_t at, uint32_t* unread,
                                    size_t reserve, size_t most)
{
    if (unread)
        *unread = 0;
    // A call that stopped full may have left text inside zlib (and one byte
    // here): the next call gives it even without input.
    const bool draining = full;
    full = false;
    if ((!data || length == 0) && !draining)
        return 0;
    failed = true;  // until the stream is open and has read the chunk
    if (!EnsureOpened())
        return 0;
    // Room that cannot be had stops the call where zlib stands: what it gave
    // so far stays, and the input it has not read is told to the caller.
    bool outOfRoom = false;
    auto grow = [&](size_t size) {
        try {
            out.resize(size);
            return true;
        } catch (const std::bad_alloc&) {
            outOfRoom = true;
            return false;
        }
    };

    // zlib is offered the whole chunk and never more, so a call consumes at
    // most its own input, and writes straight behind `at`; the vector
    // doubles whenever zlib fills it, until this call has given `most`
    // bytes. Once that much has come out, a one-byte probe tells
    // whether the chunk gives more: then the call stops full, keeping that
    // byte for the next call, and tells the input zlib has not read.
    const size_t limit = at + (most ? most : 1);
    if (out.size() < at + INFLATE_BUFFER_STEP + reserve &&
        !grow(std::min(limit, std::max(at + INFLATE_BUFFER_STEP, out.size() * 2)) + reserve)) {
        failed = false;
        full = draining;
        if (!unread)
            throw std::bad_alloc();
        *unread = length;
        return 0;
    }
    size_t carried = 0;
    if (hasCarry) {
        out[at] = carry;
        hasCarry = false;
        carried = 1;
    }
    bool probing = false;
    int result = Z_OK;
    failed = false;

    stream.next_in = const_cast<Bytef*>(data);
    stream.avail_in = data ? length : 0;
    // The last `reserve` bytes of out are never written, so the caller has
    // room behind the text without growing it.
    stream.next_out = out.data() + at + carried;
    stream.avail_out = static_cast<uInt>(std::min(out.size() - reserve, limit) - at - carried);
    for (;;) {
        result = inflate(&stream, Z_NO_FLUSH);
        if (probing) {
            full = stream.avail_out == 0;
            break;
        }
        // Stream end and errors stop; so does room left over, which means
        // the chunk is used up and zlib holds nothing more for it.
        if (result != Z_OK || stream.avail_out != 0)
            break;
        const size_t end = at + carried + Since(stream.total_out, lastTotalOut);
        if (end >= limit) {
            stream.next_out = &carry;
            stream.avail_out = 1;
            probing = true;
            continue;
        }
        if (!grow(std::min(limit, out.size() * 2) + reserve))
            break;
        stream.next_out = out.data() + end;
        stream.avail_out = static_cast<uInt>(out.size() - reserve - end);
    }
    // An error, or input behind the end of the sender's stream, is a
    // failure; a chunk zlib took whole without giving bytes yet is none.
    // Input zlib did not take is dropped with the chunk.
    failed = !full && ((result != Z_OK && result != Z_BUF_ERROR && result != Z_STREAM_END) ||
                       (result == Z_STREAM_END && stream.avail_in != 0));
    const uint32_t leftUnread = stream.avail_in;
    DetachBuffers();

    // The probe's byte is text of the next call.
    hasCarry = full;
    const uint32_t produced = TakeProduced() + static_cast<uint32_t>(carried) - (full ? 1u : 0u);
    if (full) {
        if (unread)
            *unread = leftUnread;
        return produced;
    }
    if (outOfRoom) {
        failed = false;
        if (!unread)
            throw std::bad_alloc();  // the counters are in step with zlib
        *unread = leftUnread;
    }
    return produced;
}

// ---- CZlibOutStream

bool CZlibOutStream::Open()
{
    if (opened) {
        deflateEnd(&stream);
        opened = false;
    }
    // Level 9, zlib format, 32 KiB window, memory level 8, default strategy.
    // zlib is run raw and the header written here: our streams never end
    // (no trailer is ever written), so the Adler-32 of every byte that zlib
    // would keep for the trailer is work for nothing. The bytes are those of
    // deflateInit(level 9).
    if (deflateInit2(&stream, 9, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return false;
    MarkOpened();
    headerDue = true;
    return true;
}

uint32_t CZlibOutStream::PutHeader(uint8_t* at)
{
    if (!headerDue)
        return 0;
    headerDue = false;
    std::memcpy(at, ZLIB_HEADER, sizeof ZLIB_HEADER);
    return sizeof ZLIB_HEADER;
}

bool CZlibOutStream::Close() { return EndStream(deflateEnd); }

size_t CZlibOutStream::DeflateTo(const uint8_t* data, uint32_t length, ByteVector& out)
{
    if (!data || length == 0)
        return 0;
    if (!EnsureOpened())
        return 0;

    // Each call starts on a byte boundary with nothing pending (the previous
    // one flushed whole), so its output is at most the header, what
    // deflateBound allows for the input as a raw stream, and the empty
    // stored block of the flush: a single deflate call finishes the chunk.
    const uint64_t wanted =
        static_cast<uint64_t>(deflateBound(&stream, length)) + sizeof ZLIB_HEADER + SYNC_FLUSH_BYTES;
    if (wanted > std::numeric_limits<uInt>::max() || wanted > std::numeric_limits<size_t>::max())
        throw std::bad_alloc();
    // What out held is of no use: a short buffer is replaced, not copied.
    if (out.size() < wanted)
        ByteVector(static_cast<size_t>(wanted)).swap(out);

    const uint32_t header = PutHeader(out.data());
    stream.next_in = const_cast<Bytef*>(data);
    stream.avail_in = length;
    stream.next_out = out.data() + header;
    stream.avail_out = static_cast<uInt>(wanted - header);
    deflate(&stream, Z_SYNC_FLUSH);
    DetachBuffers();
    return header + TakeProduced();
}

bool CZlibOutStream::DeflateInPieces(const uint8_t* data, uint32_t length,
                                     void (*emit)(void* context, const uint8_t* piece, uint32_t pieceLength),
                                     void* context)
{
    if (!data || length == 0 || !EnsureOpened())
        return false;
    uint8_t piece[4096];
    stream.next_in = const_cast<Bytef*>(data);
    stream.avail_in = length;
    int result = Z_OK;
    do {
        const uint32_t header = PutHeader(piece);
        stream.next_out = piece + header;
        stream.avail_out = sizeof piece - header;
        result = deflate(&stream, Z_SYNC_FLUSH);
        const uint32_t produced = static_cast<uint32_t>(sizeof piece - stream.avail_out);
        if (produced)
            emit(context, piece, produced);
    } while (result == Z_OK && stream.avail_out == 0);
    DetachBuffers();
    TakeProduced();
    return result == Z_OK || result == Z_BUF_ERROR;
}

}  // namespace iminsp
