// A peer's sender of a compressed XMPP stream, for tests: one zlib stream for
// all pieces, each piece ending in a sync flush unless asked otherwise.
#pragma once

#include <zlib.h>

#include <cstring>
#include <string>

namespace session_check {

class Deflater {
public:
    Deflater()
    {
        std::memset(&z_, 0, sizeof z_);
        deflateInit(&z_, Z_DEFAULT_COMPRESSION);
    }
    ~Deflater() { deflateEnd(&z_); }
    Deflater(const Deflater&) = delete;
    Deflater& operator=(const Deflater&) = delete;

    // The deflated bytes of text; without a sync flush some may stay behind
    // until the next piece.
    std::string Piece(const std::string& text, bool syncFlush = true)
    {
        std::string out;
        unsigned char buffer[4096];
        z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
        z_.avail_in = static_cast<uInt>(text.size());
        do {
            z_.next_out = buffer;
            z_.avail_out = sizeof buffer;
            deflate(&z_, syncFlush ? Z_SYNC_FLUSH : Z_NO_FLUSH);
            out.append(reinterpret_cast<const char*>(buffer), sizeof buffer - z_.avail_out);
        } while (z_.avail_out == 0);
        return out;
    }

private:
    z_stream z_;
};

}  // namespace session_check
