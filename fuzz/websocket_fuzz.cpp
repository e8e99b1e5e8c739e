// Fuzz target: an XMPP-over-WebSocket session through the plug-in's six
// entry points and the reference host. The first byte picks how the analyser
// answers and whether each piece of text is wrapped in a message; then each
// record is a header byte (direction, the frames it becomes: one text frame,
// two fragments with a ping between, or a binary frame; and the size less
// one of the pieces its bytes are cut into), a length byte and that many
// bytes. While the connection stays in process mode, what each peer
// receives is its HTTP head and then whole frames whose text messages are
// the texts sent towards it (each replaced text as its replacement, once),
// all of them once nothing is held.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "session_check.h"
#include "support/linked_plugin.h"

using namespace fuzz_support;
using namespace session_check;
using iminsp_host::HostConnection;
using iminsp_host::PeerFor;

namespace {

constexpr int32_t CLIENT = IMINSP_DIR_CLIENT_TO_SERVER;
constexpr int32_t SERVER = IMINSP_DIR_SERVER_TO_CLIENT;

const char UPGRADE[] =
    "GET /xmpp-websocket HTTP/1.1\r\nHost: example.org\r\nConnection: Upgrade\r\n"
    "Upgrade: websocket\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Key: a2V5a2V5a2V5a2V5a2V5aw==\r\n"
    "Sec-WebSocket-Protocol: xmpp\r\n\r\n";
const char SWITCHING[] = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                         "Sec-WebSocket-Accept: x3JJHMbDL1EzLkh9GBhXDw==\r\nSec-WebSocket-Protocol: xmpp\r\n\r\n";

std::string Frame(uint8_t opcode, bool fin, const std::string& payload, bool masked, uint8_t seed)
{
    std::string out(1, static_cast<char>((fin ? 0x80 : 0) | opcode));
    const char maskBit = masked ? static_cast<char>(0x80) : 0;
    if (payload.size() <= 125) {
        out += static_cast<char>(maskBit | static_cast<char>(payload.size()));
    } else {
        out += static_cast<char>(maskBit | 126);
        out += static_cast<char>(payload.size() >> 8);
        out += static_cast<char>(payload.size() & 0xFF);
    }
    const uint8_t key[4] = {seed, static_cast<uint8_t>(seed * 7 + 1), 0x5a, static_cast<uint8_t>(~seed)};
    if (masked)
        out.append(reinterpret_cast<const char*>(key), 4);
    for (size_t i = 0; i < payload.size(); ++i)
        out += static_cast<char>(payload[i] ^ (masked ? key[i & 3] : 0));
    return out;
}

// The texts of the text frames in bytes, one after another; false when the
// bytes are not whole frames.
bool TextOfFrames(const std::string& bytes, std::string* text)
{
    for (size_t i = 0; i < bytes.size();) {
        if (bytes.size() - i < 2)
            return false;
        const uint8_t opcode = static_cast<uint8_t>(bytes[i]) & 0x0F;
        const bool masked = (static_cast<uint8_t>(bytes[i + 1]) & 0x80) != 0;
        size_t length = static_cast<uint8_t>(bytes[i + 1]) & 0x7F;
        size_t at = i + 2;
        if (length == 126) {
            if (bytes.size() - at < 2)
                return false;
            length = static_cast<size_t>(static_cast<uint8_t>(bytes[at])) << 8 | static_cast<uint8_t>(bytes[at + 1]);
            at += 2;
        } else if (length == 127) {
            return false;  // no message here is that long
        }
        uint8_t key[4] = {0, 0, 0, 0};
        if (masked) {
            if (bytes.size() - at < 4)
                return false;
            std::memcpy(key, bytes.data() + at, 4);
            at += 4;
        }
        if (bytes.size() - at < length)
            return false;
        if (opcode == 0x1)
            for (size_t k = 0; k < length; ++k)
                *text += static_cast<char>(bytes[at + k] ^ key[k & 3]);
        i = at + length;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 || size > (1u << 16))
        return 0;
    const uint8_t mode = data[0];
    SMarkedConnection marked(mode);
    HostConnection& connection = marked.connection;
    std::string head[3], text[3];  // by peer
    auto feed = [&](int32_t direction, const std::string& bytes, size_t cut) {
        FeedInPieces(connection, direction, bytes, cut);
    };
    head[PeerFor(CLIENT)] = UPGRADE;
    head[PeerFor(SERVER)] = SWITCHING;
    feed(CLIENT, UPGRADE, 1 + size % 11);
    feed(SERVER, SWITCHING, 1 + size % 13);
    std::vector<SRecord> records;
    if (!ReadTextRecords(data, size, (mode & 4) != 0, &records))
        return 0;
    for (size_t n = 0; n < records.size(); ++n) {
        const uint8_t h = records[n].head;
        const std::string& piece = records[n].text;
        const int32_t direction = (h & 0x80) ? SERVER : CLIENT;
        const bool masked = direction == CLIENT;
        const uint8_t seed = static_cast<uint8_t>(n * 37 + size);
        std::string frames;
        switch ((h >> 5) & 3) {
        case 0:
        case 3: frames = Frame(0x1, true, piece, masked, seed); break;
        case 1: {
            const size_t half = piece.size() / 2;
            frames = Frame(0x1, false, piece.substr(0, half), masked, seed) + Frame(0x9, true, "p", masked, seed) +
                     Frame(0x0, true, piece.substr(half), masked, seed);
            break;
        }
        case 2: frames = Frame(0x2, true, piece, masked, seed); break;
        }
        if (((h >> 5) & 3) != 2)
            text[PeerFor(direction)] += piece;
        feed(direction, frames, 1 + (h & 0x1f));
    }

    // A text that is not XML ends process mode: everything goes on as it came.
    RequireTextsArrived(
        marked, text,
        [&](int peer, const std::string& bytes, std::string* texts) {
            Require(bytes.compare(0, head[peer].size(), head[peer]) == 0, "an HTTP head changed on its way");
            return TextOfFrames(bytes.substr(head[peer].size()), texts);
        },
        "a peer received broken frames");
    return 0;
}
