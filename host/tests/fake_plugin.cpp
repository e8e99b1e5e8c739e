// A scripted stand-in for the plug-in, with the same six entry points, for
// testing the host's side of the contract. What a chunk makes it do is
// written at the chunk's start:
//   HELLO...   detection accepts it (anything else is rejected)
//   HOLD...    kept back, nothing sent on
//   LEAVE...   sent on with the detect state; first the other direction's
//              held-back bytes are flushed in a call of their own
//   DROP...    sent on with the detect state; the other direction's
//              held-back bytes are dropped
//   ASK:TEXT   TEXT goes to the analyser; the packet sent on is the text as
//              the analyser left it
//   anything else: held-back bytes and the chunk are sent on
// It also counts overlapping calls on one connection, and the room its
// held-back bytes take.
#include <atomic>
#include <chrono>
#include <cstring>
#include <new>
#include <string>
#include <thread>

#include "iminsp/host_api.h"

namespace {

struct FakeConnection {
    uintptr_t context = 0;
    uint32_t state = 0;
    std::string held[3];
    size_t heldRoom = 0;  // counted in g_heldRoom
    std::atomic<int> inCall {0};
};

std::atomic<int> g_overlaps {0};
std::atomic<long long> g_heldRoom {0};

void CountHeldRoom(FakeConnection* c, bool gone = false)
{
    const size_t room = gone ? 0 : c->held[1].capacity() + c->held[2].capacity();
    g_heldRoom.fetch_add(static_cast<long long>(room) - static_cast<long long>(c->heldRoom));
    c->heldRoom = room;
}
std::atomic<int> g_liveConnections {0};
thread_local char** g_slots = nullptr;
thread_local uint32_t g_slotCount = 0;

bool Starts(const uint8_t* data, uint32_t length, const char* word)
{
    size_t n = std::strlen(word);
    return data && length >= n && std::memcmp(data, word, n) == 0;
}

uint8_t IMINSP_STDCALL FakeAllocate(uint32_t index, uint32_t length)
{
    if (!g_slots || index >= g_slotCount)
        return 0;
    delete[] g_slots[index];
    g_slots[index] = new (std::nothrow) char[length];
    return g_slots[index] != nullptr;
}

struct CallGuard {
    explicit CallGuard(FakeConnection* c) : c_(c)
    {
        if (c_->inCall.fetch_add(1) != 0)
            g_overlaps.fetch_add(1);
        // Widen the window in which an overlapping call would be seen.
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    ~CallGuard() { c_->inCall.fetch_sub(1); }
    FakeConnection* c_;
};

}  // namespace

extern "C" {

__attribute__((visibility("default"))) int fake_Overlaps() { return g_overlaps.load(); }
__attribute__((visibility("default"))) int fake_LiveConnections() { return g_liveConnections.load(); }
__attribute__((visibility("default"))) int fake_HeldRoom() { return static_cast<int>(g_heldRoom.load()); }

__attribute__((visibility("default"))) int32_t IMINSP_STDCALL insp_Init(void** outInspector, void** outAllocate)
{
    static int inspector;
    if (outInspector)
        *outInspector = &inspector;
    if (outAllocate)
        *outAllocate = reinterpret_cast<void*>(&FakeAllocate);
    return 0;
}

__attribute__((visibility("default"))) int32_t IMINSP_STDCALL insp_Done(void*) { return 0; }

__attribute__((visibility("default"))) int32_t IMINSP_STDCALL insp_ConnectionInit(void*, uintptr_t context, uintptr_t,
                                                                                  void** out)
{
    FakeConnection* c = new FakeConnection;
    c->context = context;
    g_liveConnections.fetch_add(1);
    *out = c;
    return 0;
}

__attribute__((visibility("default"))) int32_t IMINSP_STDCALL insp_ConnectionDetect(
    void* connection, int32_t, const uint8_t* data, uint32_t length, int32_t* outProtocol, int32_t* outResult)
{
    FakeConnection* c = static_cast<FakeConnection*>(connection);
    CallGuard guard(c);
    bool accepted = Starts(data, length, "HELLO");
    if (outProtocol)
        *outProtocol = accepted ? IMINSP_JABBER_PROTOCOL_ID : -1;
    *outResult = accepted ? IMINSP_DETECT_ACCEPTED : IMINSP_DETECT_REJECTED;
    if (accepted) {
        c->state = IMINSP_STATE_PROCESS_MODE;
        c->held[1].clear();
        c->held[2].clear();
    }
    return 0;
}

__attribute__((visibility("default"))) int32_t IMINSP_STDCALL
insp_ConnectionProcess(void* connection, int32_t direction, const uint8_t* data, uint32_t length,
                       SendOnwardCallback sendOnward, AnalyseBlockCallback analyse)
{
    FakeConnection* c = static_cast<FakeConnection*>(connection);
    CallGuard guard(c);
    if (c->state != IMINSP_STATE_PROCESS_MODE || (direction != 1 && direction != 2))
        return 0;
    const int32_t other = direction == 1 ? 2 : 1;
    std::string packet = c->held[direction] + std::string(reinterpret_cast<const char*>(data), length);
    c->held[direction].clear();
    if (Starts(data, length, "HOLD")) {
        c->held[direction] = packet;
        CountHeldRoom(c);
        return 0;
    }
    if (Starts(data, length, "ASK:")) {
        std::string text = packet.substr(packet.find("ASK:") + 4);
        char* texts[1] = {new char[text.size() + 1]};
        std::memcpy(texts[0], text.c_str(), text.size() + 1);
        const char* captions[1] = {"Message Body"};
        int32_t flags[1] = {0};
        uint32_t types[1] = {5};
        uint16_t encodings[1] = {1};
        SAnalyzeBlock3 block {};
        std::memcpy(block.recordName, "SAnalyzeBlock3", 14);
        block.senderText = "\"[myself]\" me@example.org";
        block.senderLength = static_cast<uint32_t>(std::strlen(block.senderText));
        block.senderKind = 1;
        block.recipientText = "\"Ann\" ann@example.org";
        block.recipientLength = static_cast<uint32_t>(std::strlen(block.recipientText));
        block.recipientKind = 1;
        block.itemFlags = flags;
        block.contentTypes = types;
        block.encodings = encodings;
        block.captions = captions;
        block.texts = texts;
        block.count = 1;
        g_slots = texts;
        g_slotCount = 1;
        int32_t changed = analyse(c->context, direction, &block, 68, 0);
        g_slots = nullptr;
        g_slotCount = 0;
        if (changed == 1)
            packet = "ASK:" + std::string(texts[0]);
        delete[] texts[0];
    }
    if (Starts(data, length, "LEAVE") && !c->held[other].empty()) {
        std::string flushed = c->held[other];
        c->held[other].clear();
        sendOnward(c->context, IMINSP_STATE_DETECT_MODE, direction, reinterpret_cast<const uint8_t*>(flushed.data()),
                   static_cast<uint32_t>(flushed.size()), 0);
    }
    if (Starts(data, length, "LEAVE") || Starts(data, length, "DROP")) {
        c->state = IMINSP_STATE_DETECT_MODE;
        c->held[1].clear();
        c->held[2].clear();
    }
    CountHeldRoom(c);
    sendOnward(c->context, c->state, other, reinterpret_cast<const uint8_t*>(packet.data()),
               static_cast<uint32_t>(packet.size()), 0);
    return 0;
}

__attribute__((visibility("default"))) int32_t IMINSP_STDCALL insp_ConnectionDone(void* connection, uintptr_t,
                                                                                  uintptr_t)
{
    if (connection) {
        CountHeldRoom(static_cast<FakeConnection*>(connection), true);
        delete static_cast<FakeConnection*>(connection);
        g_liveConnections.fetch_sub(1);
    }
    return 0;
}

}  // extern "C"
