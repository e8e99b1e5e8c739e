// Continuous zlib streams: one chunk in, the bytes it gives out.
#include "zlib/zlib_stream.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <limits>
#include <memory>
#include <new>

namespace iminsp {

namespace {

// First size of an inflate output buffer; it doubles from there as it fills.
constexpr size_t INFLATE_BUFFER_STEP = 10240;
// Slack on top of twice the input for one sync-flushed deflate call.
constexpr size_t DEFLATE_BUFFER_SLACK = 10240;

// Bytes zlib counted since the previous call. zlib's totals may be wider than
// 32 bits; the differences are taken modulo 2^32, which is exact because a
// single call never moves them by 4 GiB.
inline uint32_t Since(uLong total, uint32_t last) { return static_cast<uint32_t>(total) - last; }

// Copies the produced bytes of buffer to the start of output.
bool CopyOut(std::unique_ptr<uint8_t[]> buffer, uint32_t produced, ByteVector& output, uint32_t& outLength)
{
    if (!buffer || produced == 0)
        return false;
    if (output.size() < produced)
        output.resize(static_cast<size_t>(produced) + produced / 2, 0);
    std::memcpy(output.data(), buffer.get(), produced);
    outLength = produced;
    return true;
}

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
    if (inflateInit(&stream) != Z_OK)
        return false;
    MarkOpened();
    return true;
}

bool CZlibInStream::Close()
{
    return EndStream(inflateEnd);
}

uint32_t CZlibInStream::Inflate(const uint8_t* data, uint32_t length, uint8_t** outBuffer)
{
    if (!data || length == 0)
        return 0;
    failed = true;  // until the stream is open and has read the chunk
    if (!EnsureOpened())
        return 0;

    // zlib is offered the whole chunk and never more, so a call consumes at
    // most its own input; the output buffer doubles whenever zlib fills it,
    // up to MAX_HELD_BYTES. Once that much has come out, a one-byte probe
    // tells whether the chunk would give more, which makes it a failure.
    size_t capacity = std::min<size_t>(INFLATE_BUFFER_STEP, MAX_HELD_BYTES);
    std::unique_ptr<uint8_t[]> buffer(new uint8_t[capacity]);
    uint8_t probe = 0;
    bool probing = false;
    bool overflow = false;
    int result = Z_OK;
    failed = false;

    stream.next_in = const_cast<Bytef*>(data);
    stream.avail_in = length;
    stream.next_out = buffer.get();
    stream.avail_out = static_cast<uInt>(capacity);
    // Should a larger buffer fail to come, the bytes zlib gave so far are
    // lost with the exception; the counters still move past them, so that
    // the next call counts only its own output (and never copies more than
    // its buffer holds).
    struct SKeepCounters {
        CZlibInStream& self;
        ~SKeepCounters()
        {
            self.lastTotalOut = static_cast<uint32_t>(self.stream.total_out);
            self.lastTotalIn = static_cast<uint32_t>(self.stream.total_in);
        }
    };
    const SKeepCounters keepCounters{*this};
    for (;;) {
        result = inflate(&stream, Z_NO_FLUSH);
        if (probing && stream.avail_out == 0) {
            overflow = true;
            break;
        }
        // Stream end and errors stop; so does room left over, which means
        // the chunk is used up and zlib holds nothing more for it.
        if (result != Z_OK || stream.avail_out != 0)
            break;
        const size_t produced = Since(stream.total_out, lastTotalOut);
        if (capacity >= MAX_HELD_BYTES) {
            stream.next_out = &probe;
            stream.avail_out = 1;
            probing = true;
            continue;
        }
        const size_t grown = std::min<size_t>(capacity * 2, MAX_HELD_BYTES);
        std::unique_ptr<uint8_t[]> larger(new uint8_t[grown]);
        std::memcpy(larger.get(), buffer.get(), produced);
        buffer = std::move(larger);
        capacity = grown;
        stream.next_out = buffer.get() + produced;
        stream.avail_out = static_cast<uInt>(capacity - produced);
    }
    // An error, or input behind the end of the sender's stream, is a
    // failure; a chunk zlib took whole without giving bytes yet is none.
    // Input zlib did not take is dropped with the chunk.
    failed = overflow || (result != Z_OK && result != Z_BUF_ERROR && result != Z_STREAM_END) ||
             (result == Z_STREAM_END && stream.avail_in != 0);
    stream.next_in = Z_NULL;
    stream.avail_in = 0;
    stream.next_out = Z_NULL;
    stream.avail_out = 0;

    if (overflow) {
        // What came out is dropped, so this direction's text has a hole in
        // it: put the stream into zlib's error state, where every later
        // chunk fails as after corrupt data.
        static const Bytef badHeader[2] = {0xFF, 0xFF};  // fails the header check
        inflateReset(&stream);
        stream.next_in = const_cast<Bytef*>(badHeader);
        stream.avail_in = sizeof badHeader;
        stream.next_out = &probe;
        stream.avail_out = 1;
        inflate(&stream, Z_NO_FLUSH);
        stream.next_in = Z_NULL;
        stream.avail_in = 0;
        stream.next_out = Z_NULL;
        stream.avail_out = 0;
        lastTotalOut = static_cast<uint32_t>(stream.total_out);
        lastTotalIn = static_cast<uint32_t>(stream.total_in);
        return 0;
    }

    const uint32_t produced = Since(stream.total_out, lastTotalOut);
    lastTotalOut = static_cast<uint32_t>(stream.total_out);
    lastTotalIn = static_cast<uint32_t>(stream.total_in);
    if (produced != 0)
        *outBuffer = buffer.release();
    return produced;
}

bool CZlibInStream::InflateInto(const uint8_t* data, uint32_t length, ByteVector& output, uint32_t& outLength)
{
    if (!data || length == 0)
        return false;
    uint8_t* raw = nullptr;
    const uint32_t produced = Inflate(data, length, &raw);
    return CopyOut(std::unique_ptr<uint8_t[]>(raw), produced, output, outLength);
}

// ---- CZlibOutStream

bool CZlibOutStream::Open()
{
    if (opened) {
        deflateEnd(&stream);
        opened = false;
    }
    // Level 9, zlib format, 32 KiB window, memory level 8, default strategy.
    if (deflateInit(&stream, 9) != Z_OK)
        return false;
    MarkOpened();
    return true;
}

bool CZlibOutStream::Close()
{
    return EndStream(deflateEnd);
}

uint32_t CZlibOutStream::Deflate(const uint8_t* data, uint32_t length, uint8_t** outBuffer)
{
    if (!data || length == 0)
        return 0;
    if (!EnsureOpened())
        return 0;

    // Twice the input plus slack always holds one sync-flushed call, so a
    // single deflate call finishes the chunk.
    const uint64_t wanted = 2ull * length + DEFLATE_BUFFER_SLACK;
    if (wanted > std::numeric_limits<uInt>::max() || wanted > std::numeric_limits<size_t>::max())
        throw std::bad_alloc();
    const size_t capacity = static_cast<size_t>(wanted);
    std::unique_ptr<uint8_t[]> buffer(new uint8_t[capacity]);

    stream.next_in = const_cast<Bytef*>(data);
    stream.avail_in = length;
    stream.next_out = buffer.get();
    stream.avail_out = static_cast<uInt>(capacity);
    deflate(&stream, Z_SYNC_FLUSH);
    stream.next_in = Z_NULL;
    stream.avail_in = 0;
    stream.next_out = Z_NULL;
    stream.avail_out = 0;

    const uint32_t produced = Since(stream.total_out, lastTotalOut);
    lastTotalOut = static_cast<uint32_t>(stream.total_out);
    lastTotalIn = static_cast<uint32_t>(stream.total_in);
    if (produced != 0)
        *outBuffer = buffer.release();
    return produced;
}

bool CZlibOutStream::DeflateInto(const uint8_t* data, uint32_t length, ByteVector& output, uint32_t& outLength)
{
    if (!data || length == 0)
        return false;
    uint8_t* raw = nullptr;
    const uint32_t produced = Deflate(data, length, &raw);
    return CopyOut(std::unique_ptr<uint8_t[]>(raw), produced, output, outLength);
}

}  // namespace iminsp
