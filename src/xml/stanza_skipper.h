// Follows the rest of a stanza that goes on unread, because it is too large
// to hold back, up to the byte where it ends, so that reading starts again
// behind it. It keeps no bytes: only where in a token it stands and how many
// elements deep inside the stanza, so a stanza of any size costs nothing
// more than its bytes' passing.
#pragma once

#include <cstdint>

namespace iminsp {

class CStanzaSkipper {
public:
    // Starts at the beginning of a token, `depth` elements inside the stanza.
    void Start(uint32_t depth);
    void Stop() { active_ = false; }
    bool Active() const { return active_; }
    // Reads on through data; returns how many of its bytes belong to the
    // stanza. When that is fewer than length, the stanza ended there and the
    // skipper has stopped.
    uint32_t Skip(const uint8_t* data, uint32_t length);

private:
    enum class EState : uint8_t {
        Text,         // between tokens, or in a text run
        Opened,       // behind a '<'
        StartTag,     // in a start tag or empty-element tag
        Quoted,       // in an attribute value of a start tag
        EndTag,       // in an end tag
        Bang,         // behind "<!": a comment, a CDATA section or a declaration
        BangDash,     // behind "<!-"
        Comment,      // up to "-->"
        CData,        // up to "]]>"
        Declaration,  // up to '>'
        Instruction,  // up to "?>"
    };
    // A token ended: one level deeper, one less, or the same.
    bool EndToken(int change);

    EState state_ = EState::Text;
    uint32_t depth_ = 0;
    uint8_t quote_ = 0;    // the quote that ends the attribute value
    uint8_t last_ = 0;     // last byte of a start tag that is no blank
    uint8_t matched_ = 0;  // bytes of "[CDATA[" matched behind "<!"
    uint8_t run_ = 0;      // closing bytes seen in a row ('-', ']' or '?')
    bool active_ = false;
};

}  // namespace iminsp
