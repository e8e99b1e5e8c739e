// Fuzz target: a host drives one connection with chunks of both directions,
// forwarding by itself whatever arrives while the connection is not in
// process mode. Whatever the traffic, every byte of each direction reaches
// its peer exactly once and in order.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "connection/connection.h"
#include "inspector/inspector.h"

using namespace iminsp;

namespace {

std::string forwarded[3];  // by target direction

void IMINSP_STDCALL OnSend(uintptr_t, uint32_t, int32_t direction, const uint8_t* data, uint32_t length, int32_t)
{
    if (direction == 1 || direction == 2)
        forwarded[direction].append(reinterpret_cast<const char*>(data), data ? length : 0);
}

int32_t IMINSP_STDCALL OnAnalyse(uintptr_t, int32_t, SAnalyzeBlock3*, uint32_t, int32_t) { return 0; }

const char kHeader[] = "<?xml version='1.0'?><stream:stream to='x' xmlns='jabber:client' "
                       "xmlns:stream='http://etherx.jabber.org/streams' version='1.0'>";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > (1u << 18))
        return 0;
    CInspectorJabber inspector;
    CConnectionJabber connection(&inspector, 1);
    forwarded[1].clear();
    forwarded[2].clear();
    std::string sent[3];
    auto offer = [&](int32_t direction, const uint8_t* chunk, uint32_t length) {
        sent[direction == 1 ? 2 : 1].append(reinterpret_cast<const char*>(chunk), length);
        if (connection.state != STATE_PROCESS_MODE) {
            if (connection.Detect(direction, chunk, length) == DETECT_ACCEPTED) {
                connection.Reset();
                connection.state = STATE_PROCESS_MODE;
            } else {
                OnSend(0, 0, direction == 1 ? 2 : 1, chunk, length, 0);
                return;
            }
        }
        connection.Process(direction, chunk, length, OnSend, OnAnalyse);
    };
    offer(1, reinterpret_cast<const uint8_t*>(kHeader), sizeof kHeader - 1);
    // Each record: one byte of direction and length, then that many bytes.
    size_t at = 0;
    while (at < size) {
        const int32_t direction = (data[at] & 0x80) ? 2 : 1;
        uint32_t length = 1 + (data[at] & 0x7f);
        ++at;
        if (length > size - at)
            length = static_cast<uint32_t>(size - at);
        if (length == 0)
            break;
        offer(direction, data + at, length);
        at += length;
    }
    // What is still held back at the end is owed, not lost: flush it by
    // ending process mode with a packet that is not XML. "]]>" first ends a
    // CDATA section or a tag still open, inside whose bytes '<' opens nothing.
    for (int32_t direction : {1, 2}) {
        const uint8_t notXml[] = "]]><<<";
        if (connection.state == STATE_PROCESS_MODE)
            offer(direction, notXml, sizeof notXml - 1);
    }
    for (int target : {1, 2}) {
        if (forwarded[target] != sent[target]) {
            std::fprintf(stderr, "direction towards %d: %zu bytes offered, %zu forwarded\n", target,
                         sent[target].size(), forwarded[target].size());
            std::abort();
        }
    }
    return 0;
}
