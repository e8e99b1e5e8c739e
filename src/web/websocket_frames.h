// WebSocket frames (RFC 6455): a resumable reader that follows a direction's
// frames across any cut of its chunks, and the writer of a frame's header.
// The reader keeps no payload: it tells where each frame's header and
// payload lie in the bytes it is given (the caller unmasks what it keeps,
// with PayloadOffset for the key's phase), so a frame of any size costs only
// its bytes' passing.
#pragma once

#include <cstdint>

namespace iminsp {

enum class EWsOpcode : uint8_t {
    Continuation = 0x0,
    Text = 0x1,
    Binary = 0x2,
    Close = 0x8,
    Ping = 0x9,
    Pong = 0xA,
};

// The most bytes a frame header takes: 2, 8 of length, 4 of mask.
constexpr uint32_t WS_MAX_HEADER_BYTES = 14;

struct SWsFrameHeader {
    bool fin = false;
    bool reserved = false;  // any of the three RSV bits
    bool masked = false;
    uint8_t opcode = 0;
    uint8_t mask[4] = {0, 0, 0, 0};
    uint64_t payloadLength = 0;
    uint8_t headerLength = 0;

    bool IsControl() const { return (opcode & 0x8) != 0; }
};

// What went wrong with a frame header.
enum class EWsFault : uint8_t {
    None,
    Reserved,       // an RSV bit is set (no extension was agreed)
    Opcode,         // an opcode RFC 6455 does not define
    Control,        // a control frame fragmented or longer than 125 bytes
    Length,         // a 64-bit length with its top bit set, or longer than the reader allows
    Fragmentation,  // a continuation without a message, or a new message inside one
};

class CWsFrameReader {
public:
    // What one call of Read found.
    enum class EEvent : uint8_t {
        NeedMore,  // every byte given was read; the frame goes on in the next chunk
        Header,    // a frame's header ended: Header() describes it
        Payload,   // payload bytes, as they came: [at, at + count) of the data
        FrameEnd,  // the frame's last payload byte was read (also for an empty payload)
        Fault,     // the header breaks the protocol: Fault() says how; nothing more is read
    };

    // Payload longer than mostPayload is a fault.
    explicit CWsFrameReader(uint64_t mostPayload) : mostPayload_(mostPayload) { }

    // Reads on in data from *used (which it moves on). For Payload, *at and
    // *count give the payload bytes of this call.
    EEvent Read(const uint8_t* data, uint32_t length, uint32_t* used, uint32_t* at, uint32_t* count);
    // Bytes of a header read so far that has not ended yet (0 between headers
    // and inside payload).
    uint32_t PendingHeaderBytes() const
    {
        return state_ == EState::HeaderStart || state_ == EState::HeaderRest ? headerHave_ : 0;
    }
    // Where in its frame's payload the last Payload event's bytes begin.
    uint64_t PayloadOffset() const { return pieceOffset_; }

    const SWsFrameHeader& Header() const { return header_; }
    // The header's bytes as they came, also when they arrived in pieces.
    const uint8_t* HeaderBytes() const { return headerBytes_; }
    EWsFault Fault() const { return fault_; }
    // Inside a fragmented text or binary message (between its first frame
    // and its last).
    bool InMessage() const { return inMessage_; }

private:
    enum class EState : uint8_t { HeaderStart, HeaderRest, Payload, Failed };
    // The header's length once its first two bytes are known.
    uint32_t HeaderLengthOf() const;
    EWsFault Judge();

    EState state_ = EState::HeaderStart;
    uint8_t headerBytes_[WS_MAX_HEADER_BYTES] = {};
    uint32_t headerHave_ = 0;
    SWsFrameHeader header_;
    uint64_t payloadLeft_ = 0;
    uint64_t payloadDone_ = 0;  // payload bytes read so far
    uint64_t pieceOffset_ = 0;
    uint64_t mostPayload_;
    bool inMessage_ = false;
    EWsFault fault_ = EWsFault::None;
};

// Writes a frame header of the shortest length encoding into out (room for
// WS_MAX_HEADER_BYTES); with mask non-null the frame is masked with it.
// Returns the header's length.
uint32_t WriteWsFrameHeader(uint8_t* out, bool fin, EWsOpcode opcode, const uint8_t* mask, uint64_t payloadLength);

// XORs data with mask as payload bytes from position `offset` of a frame's
// payload: masking and unmasking are the same step.
void MaskWsPayload(uint8_t* data, uint64_t length, const uint8_t mask[4], uint64_t offset);

}  // namespace iminsp
