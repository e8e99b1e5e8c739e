#include "xml/stanza_skipper.h"

#include <cstring>

#include "xml/xml_token.h"

namespace iminsp {

namespace {

constexpr char CDATA_MARK[] = "[CDATA[";
constexpr uint8_t CDATA_MARK_LENGTH = sizeof CDATA_MARK - 1;

}  // namespace

void CStanzaSkipper::Start(uint32_t depth)
{
    state_ = EState::Text;
    depth_ = depth;
    quote_ = last_ = matched_ = run_ = 0;
    active_ = depth != 0;
}

// The stanza has ended once no element of it is open between tokens.
bool CStanzaSkipper::EndToken(int change)
{
    state_ = EState::Text;
    if (change > 0)
        ++depth_;
    else if (change < 0 && depth_ > 0)
        --depth_;
    if (depth_ == 0)
        active_ = false;
    return !active_;
}

uint32_t CStanzaSkipper::Skip(const uint8_t* data, uint32_t length)
{
    if (!active_)
        return 0;
    uint32_t i = 0;
    while (i < length) {
        const uint8_t c = data[i];
        switch (state_) {
        case EState::Text: {
            const void* lt = std::memchr(data + i, '<', length - i);
            if (!lt)
                return length;
            i = static_cast<uint32_t>(static_cast<const uint8_t*>(lt) - data) + 1;
            state_ = EState::Opened;
            continue;
        }
        case EState::Opened:
            if (c == '/') {
                state_ = EState::EndTag;
            } else if (c == '!') {
                state_ = EState::Bang;
                matched_ = 0;
            } else if (c == '?') {
                state_ = EState::Instruction;
                run_ = 0;
            } else {
                state_ = EState::StartTag;
                last_ = 0;
                continue;  // the byte belongs to the tag
            }
            break;
        case EState::StartTag:
            if (c == '\'' || c == '"') {
                state_ = EState::Quoted;
                quote_ = c;
            } else if (c == '>') {
                if (EndToken(last_ == '/' ? 0 : 1))
                    return i + 1;
            } else if (!xmltoken::IsSpace(c)) {
                last_ = c;
            }
            break;
        case EState::Quoted:
            if (c == quote_) {
                state_ = EState::StartTag;
                last_ = c;
            }
            break;
        case EState::EndTag:
            if (c == '>' && EndToken(-1))
                return i + 1;
            break;
        case EState::Bang:
            // "<!-" waits for its second '-'; "<![" may grow into "<![CDATA[".
            if (matched_ == 0 && c == '-') {
                state_ = EState::BangDash;
            } else if (matched_ < CDATA_MARK_LENGTH && c == static_cast<uint8_t>(CDATA_MARK[matched_])) {
                if (++matched_ == CDATA_MARK_LENGTH) {
                    state_ = EState::CData;
                    run_ = 0;
                }
            } else {
                state_ = EState::Declaration;
                continue;  // the byte belongs to the declaration
            }
            break;
        case EState::BangDash:
            if (c != '-') {
                state_ = EState::Declaration;
                continue;
            }
            state_ = EState::Comment;
            run_ = 0;
            break;
        case EState::Comment:
        case EState::CData: {
            const uint8_t closer = state_ == EState::Comment ? '-' : ']';
            if (c == '>' && run_ >= 2) {
                if (EndToken(0))
                    return i + 1;
            } else {
                run_ = c == closer ? static_cast<uint8_t>(run_ < 2 ? run_ + 1 : 2) : 0;
            }
            break;
        }
        case EState::Declaration:
            if (c == '>' && EndToken(0))
                return i + 1;
            break;
        case EState::Instruction:
            if (c == '>' && run_) {
                if (EndToken(0))
                    return i + 1;
            } else {
                run_ = c == '?';
            }
            break;
        }
        ++i;
    }
    return length;
}

}  // namespace iminsp
