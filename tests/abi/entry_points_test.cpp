// The host contract of the six entry points, through the loader only.
#include <gtest/gtest.h>

#include <cstring>

#include "test_host.h"

using test_host::STREAM_HEADER;
using test_host::TestHost;

namespace {

const uint8_t* Bytes(const char* s) { return reinterpret_cast<const uint8_t*>(s); }
uint32_t Length(const char* s) { return static_cast<uint32_t>(std::strlen(s)); }

void IMINSP_STDCALL NoSend(uintptr_t, uint32_t, int32_t, const uint8_t*, uint32_t, int32_t) { }

}  // namespace

TEST(EntryPoints, InitWithEitherOutPointerMissing)
{
    TestHost host;
    ASSERT_TRUE(host.Ok()) << host.LoadError();
    auto& lib = host.Library();
    void* allocate = nullptr;
    EXPECT_EQ(lib.Init(nullptr, &allocate), 0);
    EXPECT_NE(allocate, nullptr);
    void* inspector = nullptr;
    EXPECT_EQ(lib.Init(&inspector, nullptr), 0);
    ASSERT_NE(inspector, nullptr);
    EXPECT_EQ(lib.Done(inspector), 0);
    EXPECT_EQ(lib.Init(nullptr, nullptr), 0);
}

TEST(EntryPoints, NullHandlesAreIgnored)
{
    TestHost host;
    ASSERT_TRUE(host.Ok()) << host.LoadError();
    EXPECT_EQ(host.Library().Done(nullptr), 0);
    EXPECT_EQ(host.Library().ConnectionDone(nullptr, 7, 9), 0);
}

TEST(EntryPoints, DetectRejectsBadDirectionsWithoutLookingAtTheData)
{
    TestHost host;
    ASSERT_TRUE(host.Ok()) << host.LoadError();
    const int id = host.Create();
    for (int32_t direction : {0, -1, 3, 1000}) {
        int32_t protocol = 99, result = 0;
        EXPECT_EQ(host.Library().ConnectionDetect(host.Handle(id), direction, Bytes(STREAM_HEADER),
                                                  Length(STREAM_HEADER), &protocol, &result),
                  0);
        EXPECT_EQ(result, IMINSP_DETECT_REJECTED) << direction;
        EXPECT_EQ(protocol, -1);
    }
    // The connection was untouched: the same header is still accepted.
    int32_t protocol = 0, result = 0;
    host.Library().ConnectionDetect(host.Handle(id), 1, Bytes(STREAM_HEADER), Length(STREAM_HEADER), &protocol,
                                    &result);
    EXPECT_EQ(result, IMINSP_DETECT_ACCEPTED);
    EXPECT_EQ(protocol, IMINSP_JABBER_PROTOCOL_ID);
}

TEST(EntryPoints, DetectWorksWithoutProtocolOutPointer)
{
    TestHost host;
    ASSERT_TRUE(host.Ok()) << host.LoadError();
    const int id = host.Create();
    int32_t result = 0;
    EXPECT_EQ(host.Library().ConnectionDetect(host.Handle(id), 2, Bytes(STREAM_HEADER), Length(STREAM_HEADER), nullptr,
                                              &result),
              0);
    EXPECT_EQ(result, IMINSP_DETECT_ACCEPTED);
}

TEST(EntryPoints, ProcessOnAConnectionNeverAcceptedMakesNoCallback)
{
    TestHost host;
    ASSERT_TRUE(host.Ok()) << host.LoadError();
    const int id = host.Create();
    host.Process(id, 1, "<message><body>hi</body></message>");
    EXPECT_TRUE(host.sent.empty());
    EXPECT_EQ(host.Library().ConnectionProcess(host.Handle(id), 1, Bytes("<a/>"), 4, NoSend, nullptr), 0);
}

// Acceptance resets the buffers even of a connection already in process mode:
// a stanza held back before the new header is gone afterwards.
TEST(EntryPoints, AcceptanceEmptiesTheBuffers)
{
    TestHost host;
    ASSERT_TRUE(host.Ok()) << host.LoadError();
    const int id = host.Open();
    ASSERT_NE(id, 0);
    host.ClearRecords();
    host.Process(id, 1, "<message><bo");
    EXPECT_TRUE(host.sent.empty());
    int32_t protocol = 0, result = 0;
    host.Library().ConnectionDetect(host.Handle(id), 1, Bytes(STREAM_HEADER), Length(STREAM_HEADER), &protocol,
                                    &result);
    ASSERT_EQ(result, IMINSP_DETECT_ACCEPTED);
    EXPECT_EQ(host.Roundtrip(id, 1, "<presence/>"), "<presence/>");
}
