#include "web/websocket_frames.h"

#include <cstring>

namespace iminsp {

namespace {

constexpr uint8_t FIN_BIT = 0x80;
constexpr uint8_t RSV_BITS = 0x70;
constexpr uint8_t OPCODE_BITS = 0x0F;
constexpr uint8_t MASK_BIT = 0x80;
constexpr uint8_t LENGTH_BITS = 0x7F;
constexpr uint8_t LENGTH_16 = 126;
constexpr uint8_t LENGTH_64 = 127;
constexpr uint64_t MOST_CONTROL_PAYLOAD = 125;

bool IsKnownOpcode(uint8_t opcode)
{
    switch (static_cast<EWsOpcode>(opcode)) {
    case EWsOpcode::Continuation:
    case EWsOpcode::Text:
    case EWsOpcode::Binary:
    case EWsOpcode::Close:
    case EWsOpcode::Ping:
    case EWsOpcode::Pong: return true;
    }
    return false;
}

}  // namespace

uint32_t CWsFrameReader::HeaderLengthOf() const
{
    const uint8_t code = headerBytes_[1] & LENGTH_BITS;
    const uint32_t lengthBytes = code == LENGTH_16 ? 2 : code == LENGTH_64 ? 8 : 0;
    return 2 + lengthBytes + ((headerBytes_[1] & MASK_BIT) ? 4 : 0);
}

// Decodes the whole header and tells what breaks the protocol in it.
EWsFault CWsFrameReader::Judge()
{
    const uint8_t* h = headerBytes_;
    header_ = SWsFrameHeader();
    header_.fin = (h[0] & FIN_BIT) != 0;
    header_.reserved = (h[0] & RSV_BITS) != 0;
    header_.opcode = h[0] & OPCODE_BITS;
    header_.masked = (h[1] & MASK_BIT) != 0;
    header_.headerLength = static_cast<uint8_t>(headerHave_);
    const uint8_t code = h[1] & LENGTH_BITS;
    uint32_t at = 2;
    if (code == LENGTH_16) {
        header_.payloadLength = uint64_t {h[2]} << 8 | h[3];
        at = 4;
    } else if (code == LENGTH_64) {
        for (uint32_t i = 0; i < 8; ++i)
            header_.payloadLength = header_.payloadLength << 8 | h[2 + i];
        at = 10;
    } else {
        header_.payloadLength = code;
    }
    if (header_.masked)
        std::memcpy(header_.mask, h + at, 4);

    if (header_.reserved)
        return EWsFault::Reserved;
    if (!IsKnownOpcode(header_.opcode))
        return EWsFault::Opcode;
    if (header_.IsControl() && (!header_.fin || header_.payloadLength > MOST_CONTROL_PAYLOAD))
        return EWsFault::Control;
    if ((code == LENGTH_64 && (h[2] & 0x80)) || header_.payloadLength > mostPayload_)
        return EWsFault::Length;
    if (!header_.IsControl()) {
        const bool continuation = header_.opcode == static_cast<uint8_t>(EWsOpcode::Continuation);
        if (continuation != inMessage_)
            return EWsFault::Fragmentation;
        inMessage_ = !header_.fin;
    }
    return EWsFault::None;
}

CWsFrameReader::EEvent CWsFrameReader::Read(const uint8_t* data, uint32_t length, uint32_t* used, uint32_t* at,
                                            uint32_t* count)
{
    *at = *count = 0;
    for (;;) {
        switch (state_) {
        case EState::Failed: return EEvent::Fault;

        case EState::HeaderStart:
            // The first two bytes tell how long the header is.
            while (headerHave_ < 2) {
                if (*used == length)
                    return EEvent::NeedMore;
                headerBytes_[headerHave_++] = data[(*used)++];
            }
            state_ = EState::HeaderRest;
            break;

        case EState::HeaderRest: {
            const uint32_t total = HeaderLengthOf();
            const uint32_t take = total - headerHave_ < length - *used ? total - headerHave_ : length - *used;
            std::memcpy(headerBytes_ + headerHave_, data + *used, take);
            headerHave_ += take;
            *used += take;
            if (headerHave_ < total)
                return EEvent::NeedMore;
            fault_ = Judge();
            if (fault_ != EWsFault::None) {
                state_ = EState::Failed;
                return EEvent::Fault;
            }
            payloadLeft_ = header_.payloadLength;
            payloadDone_ = 0;
            state_ = EState::Payload;
            return EEvent::Header;
        }

        case EState::Payload: {
            if (payloadLeft_ == 0) {
                state_ = EState::HeaderStart;
                headerHave_ = 0;
                return EEvent::FrameEnd;
            }
            if (*used == length)
                return EEvent::NeedMore;
            const uint32_t available = length - *used;
            const uint32_t take = payloadLeft_ < available ? static_cast<uint32_t>(payloadLeft_) : available;
            pieceOffset_ = payloadDone_;
            *at = *used;
            *count = take;
            *used += take;
            payloadLeft_ -= take;
            payloadDone_ += take;
            return EEvent::Payload;
        }
        }
    }
}

uint32_t WriteWsFrameHeader(uint8_t* out, bool fin, EWsOpcode opcode, const uint8_t* mask, uint64_t payloadLength)
{
    out[0] = static_cast<uint8_t>((fin ? FIN_BIT : 0) | static_cast<uint8_t>(opcode));
    const uint8_t maskBit = mask ? MASK_BIT : 0;
    uint32_t at = 2;
    if (payloadLength <= MOST_CONTROL_PAYLOAD) {
        out[1] = static_cast<uint8_t>(maskBit | payloadLength);
    } else if (payloadLength <= 0xFFFF) {
        out[1] = maskBit | LENGTH_16;
        out[2] = static_cast<uint8_t>(payloadLength >> 8);
        out[3] = static_cast<uint8_t>(payloadLength);
        at = 4;
    } else {
        out[1] = maskBit | LENGTH_64;
        for (uint32_t i = 0; i < 8; ++i)
            out[2 + i] = static_cast<uint8_t>(payloadLength >> (56 - 8 * i));
        at = 10;
    }
    if (mask) {
        std::memcpy(out + at, mask, 4);
        at += 4;
    }
    return at;
}

void MaskWsPayload(uint8_t* data, uint64_t length, const uint8_t mask[4], uint64_t offset)
{
    // The key turned to the payload's phase, then eight bytes at a time.
    uint8_t key[8];
    for (uint32_t i = 0; i < 8; ++i)
        key[i] = mask[(offset + i) & 3];
    uint64_t word;
    std::memcpy(&word, key, 8);
    uint64_t i = 0;
    for (; i + 8 <= length; i += 8) {
        uint64_t chunk;
        std::memcpy(&chunk, data + i, 8);
        chunk ^= word;
        std::memcpy(data + i, &chunk, 8);
    }
    for (; i < length; ++i)
        data[i] ^= key[i & 7];
}

}  // namespace iminsp
