// The heap one packet takes while a connection processes it: the worst
// shapes of packet, each a complete stanza or run of stanzas in one chunk,
// against the bound of 12 times the packet's bytes. Every allocation of the
// program is counted here, so the figure is everything the call makes:
// the packet's copy, the classifier, the tree, the runs, the items and the
// record arrays the analyser sees.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>

#include "connection/connection.h"
#include "inspector/inspector.h"

// ---- a counting allocator: live bytes and their peak

namespace heap {
int64_t liveBytes = 0;
int64_t peakBytes = 0;
constexpr size_t HEADER = alignof(std::max_align_t);

void* Allocate(size_t size)
{
    void* block = std::malloc(size + HEADER);
    if (!block)
        throw std::bad_alloc();
    *static_cast<size_t*>(block) = size;
    liveBytes += static_cast<int64_t>(size);
    if (liveBytes > peakBytes)
        peakBytes = liveBytes;
    return static_cast<char*>(block) + HEADER;
}

void Release(void* p)
{
    if (!p)
        return;
    void* block = static_cast<char*>(p) - HEADER;
    liveBytes -= static_cast<int64_t>(*static_cast<size_t*>(block));
    std::free(block);
}
}  // namespace heap

void* operator new(size_t size) { return heap::Allocate(size); }
void* operator new[](size_t size) { return heap::Allocate(size); }
void* operator new(size_t size, const std::nothrow_t&) noexcept
{
    try {
        return heap::Allocate(size);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
void operator delete(void* p) noexcept { heap::Release(p); }
void operator delete[](void* p) noexcept { heap::Release(p); }
void operator delete(void* p, size_t) noexcept { heap::Release(p); }
void operator delete[](void* p, size_t) noexcept { heap::Release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { heap::Release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { heap::Release(p); }

using namespace iminsp;

namespace {

// The bound a packet in flight keeps to, as a multiple of its bytes.
constexpr double BOUND = 12.0;
// What a small packet may take beyond that: the arenas' first blocks and
// what they grow by. A host plans for threads times the bound of the largest
// packet (16 MiB), so a constant per call does not count.
constexpr double SMALL_PACKET_ALLOWANCE = 64 * 1024;

// A million of each under the normal build; the sanitizers' builds run a
// tenth, which has the same shape.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr size_t MANY = 100000;
#else
constexpr size_t MANY = 1000000;
#endif

struct SSeen {
    uint64_t records = 0;
    uint64_t texts = 0;
    uint64_t sent = 0;
};
SSeen seen;

void IMINSP_STDCALL Sent(uintptr_t, uint32_t, int32_t, const uint8_t*, uint32_t length, int32_t)
{
    seen.sent += length;
}

int32_t IMINSP_STDCALL Analyse(uintptr_t, int32_t, SAnalyzeBlock3* record, uint32_t, int32_t)
{
    ++seen.records;
    seen.texts += record->count;
    return 0;
}

std::string Repeat(const std::string& piece, size_t n)
{
    std::string s;
    s.reserve(piece.size() * n);
    for (size_t i = 0; i < n; ++i)
        s += piece;
    return s;
}

struct SShape {
    const char* name;
    std::string packet;
    uint64_t records;  // the analyser calls it makes
    uint64_t texts;    // the texts they carry
};

SShape Nesting(size_t n)
{
    return {"nesting", "<message>" + Repeat("<a>", n) + Repeat("</a>", n) + "</message>", 0, 0};
}
SShape Attributes(size_t n) { return {"attributes", "<message><x" + Repeat(" a=''", n) + "/></message>", 0, 0}; }
SShape TinyElements(size_t n) { return {"tiny elements", "<message>" + Repeat("<a/>", n) + "</message>", 0, 0}; }
SShape TextsInOneMessage(size_t n)
{
    return {"texts in one message", "<message>" + Repeat("<body>t</body>", n) + "</message>", 1, n};
}
// Texts that two rows select: the body row and the OTR payload row.
SShape OtrBodiesInOneMessage(size_t n)
{
    return {"OTR bodies", "<message>" + Repeat("<body>?OTR:</body>", n) + "</message>", 1, n};
}
// Texts of a vCard4 that no row takes: the vCard row would, but the vCard4 row claims them.
SShape VCard4Parameters(size_t n)
{
    return {"vCard4 parameters",
            "<iq><vcard xmlns='urn:ietf:params:xml:ns:vcard-4.0'><tel><parameters>" + Repeat("<text>t</text>", n) +
                "</parameters></tel></vcard></iq>",
            0, 0};
}
// One run of stanzas: one record of all their texts.
SShape Messages(size_t n) { return {"messages", Repeat("<message><body>t</body></message>", n), 1, n}; }
// Every message a record of its own.
SShape MessagesToTwo(size_t n)
{
    return {"messages to two",
            Repeat("<message to='a'><body>t</body></message><message to='b'><body>t</body></message>", n / 2),
            n / 2 * 2, n / 2 * 2};
}

// A form's values, each under a caption of its own: its field's var.
SShape FormValues(size_t n)
{
    std::string packet = "<iq><x xmlns='jabber:x:data'>";
    packet.reserve(n * 40);
    for (size_t i = 0; i < n; ++i)
        packet += "<field var='" + std::to_string(i) + "'><value>t</value></field>";
    return {"form values", packet + "</x></iq>", 1, n};
}

// The peak heap above what was live before, while connection processes
// packet in one chunk.
double PeakBytes(CConnectionJabber& connection, const SShape& shape)
{
    seen = SSeen();
    const int64_t before = heap::liveBytes;
    heap::peakBytes = before;
    connection.Process(DIR_SERVER_TO_CLIENT, reinterpret_cast<const uint8_t*>(shape.packet.data()),
                       static_cast<uint32_t>(shape.packet.size()), &Sent, &Analyse);
    return static_cast<double>(heap::peakBytes - before);
}

struct PacketMemory : ::testing::Test {
    CInspectorJabber inspector;
    CConnectionJabber connection {&inspector, 0};

    void SetUp() override { connection.state = STATE_PROCESS_MODE; }
    // Processes each shape, checks it was analysed and passed on whole, and
    // that its peak keeps to the bound, beyond allowance bytes.
    void Check(const SShape& shape, double allowance = 0)
    {
        // A small packet first: it makes the buffers the calls share and
        // gives back those a large packet before it made large.
        PeakBytes(connection, TextsInOneMessage(2));
        const double bytes = static_cast<double>(shape.packet.size());
        const double peak = PeakBytes(connection, shape);
        std::printf("  %-22s %9zu bytes  peak %6.2f times its bytes", shape.name, shape.packet.size(), peak / bytes);
        if (allowance > 0)
            std::printf(", %5.2f beyond the allowance", (peak - allowance) / bytes);
        std::printf("\n");
        EXPECT_EQ(seen.sent, shape.packet.size()) << shape.name;
        EXPECT_EQ(connection.state, STATE_PROCESS_MODE) << shape.name;
        EXPECT_EQ(seen.records, shape.records) << shape.name;
        EXPECT_EQ(seen.texts, shape.texts) << shape.name;
        EXPECT_LE(peak, BOUND * bytes + allowance) << shape.name;
    }
};

}  // namespace

// Each packet is larger than what is parsed at once, so the classifier reads
// it first and its state is counted too. The messages stay below the cap on
// what a direction may hold.
TEST_F(PacketMemory, TheWorstShapesKeepToTheBound)
{
    static_assert(MANY / 2 * 33 < MAX_HELD_BYTES && MANY / 4 * 41 < MAX_HELD_BYTES, "the messages fit the cap");
    for (const SShape& shape :
         {Nesting(MANY), Attributes(MANY), TinyElements(MANY), TextsInOneMessage(MANY), OtrBodiesInOneMessage(MANY / 2),
          VCard4Parameters(MANY), Messages(MANY / 2), MessagesToTwo(MANY / 4), FormValues(MANY / 4)}) {
        ASSERT_GT(shape.packet.size(), 64u * 1024u);
        Check(shape);
    }
}

// Packets small enough to be parsed without the classifier, with the
// allowance.
TEST_F(PacketMemory, SmallPacketsKeepToTheBoundBeyondAnAllowance)
{
    for (const SShape& shape :
         {Nesting(8000), TinyElements(15000), TextsInOneMessage(4000), Messages(1800), FormValues(1400)}) {
        ASSERT_LE(shape.packet.size(), 64u * 1024u);
        Check(shape, SMALL_PACKET_ALLOWANCE);
    }
}
