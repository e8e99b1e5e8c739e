// Continuous zlib streams with a chunk-in, bytes-out interface.
#pragma once

#include <cstdint>
#include <zlib.h>

#include "common/types.h"

namespace iminsp {

class CZlibStream {
public:
    CZlibStream();
    virtual bool Open() = 0;
    virtual bool Close() = 0;

    bool IsOpened() const { return opened; }

protected:
    ~CZlibStream() = default;  // members of the connection; never deleted through the base

    // The implicit open of a first call: clears the allocator and input
    // fields and opens; true when the stream is open afterwards.
    bool EnsureOpened();
    // Records a successful open: the totals start again from 0.
    void MarkOpened();
    // Ends an opened stream with endStream (false when zlib objects) and
    // resets the totals; a stream never opened ends at once with true.
    bool EndStream(int (*endStream)(z_streamp));
    // Ends one call: zlib keeps no pointer into the caller's buffers.
    void DetachBuffers();
    // The bytes zlib gave since the previous call; the totals move on.
    uint32_t TakeProduced();

    z_stream stream;
    bool opened = false;
    uint32_t lastTotalOut = 0;
    uint32_t lastTotalIn = 0;
};

class CZlibInStream final : public CZlibStream {
public:
    bool Open() override;
    bool Close() override;
    // Inflates one chunk straight into out behind its first `at` bytes,
    // growing it as zlib fills it; returns the number of bytes produced.
    // When out cannot grow, the call stops there and *unread receives the
    // number of the chunk's last bytes zlib has not read (without unread,
    // std::bad_alloc is raised then, with the stream's counters in step).
    // The last `reserve` bytes of out stay free of text. A call stops after
    // `most` bytes of text (at least 1), Full() then true, telling the unread
    // input.
    size_t InflateAppend(const uint8_t* data, uint32_t length, ByteVector& out, size_t at, uint32_t* unread = nullptr,
                         size_t reserve = 0, size_t most = MAX_HELD_BYTES);
    // Whether the last InflateAppend met corrupt data, a zlib error or bytes
    // behind the stream's end, rather than a chunk that gave no bytes yet.
    bool Failed() const { return failed; }
    // Whether the last InflateAppend stopped after MAX_HELD_BYTES with more
    // text to give: the next call (with the unread input, or none) goes on.
    bool Full() const { return full; }

private:
    bool failed = false;
    bool full = false;
    bool hasCarry = false;  // the probe of a full call gave a byte
    uint8_t carry = 0;
};

class CZlibOutStream final : public CZlibStream {
public:
    bool Open() override;
    bool Close() override;
    // Deflates one chunk with a sync flush straight into the start of out;
    // an out too short for it is replaced by a new buffer (its bytes are not
    // kept). Returns the number of bytes produced.
    size_t DeflateTo(const uint8_t* data, uint32_t length, ByteVector& out);
    // The same through a small buffer of its own, handing each piece to
    // emit, for when no room for the whole can be had; false when zlib failed.
    bool DeflateInPieces(const uint8_t* data, uint32_t length,
                         void (*emit)(void* context, const uint8_t* piece, uint32_t pieceLength), void* context);

private:
    // Writes the zlib header at `at` when the stream has not given it yet;
    // returns its length (0 once given).
    uint32_t PutHeader(uint8_t* at);

    bool headerDue = false;
};

}  // namespace iminsp
