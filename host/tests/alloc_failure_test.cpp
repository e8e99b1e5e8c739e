// Allocation failure everywhere, in the manner of expat's tests: a real
// session, plain and then compressed, goes through the real plug-in (the
// plain one with a replacing analyser) once for every allocation it makes, the
// i-th one failing (operator new throws std::bad_alloc), until a run makes
// fewer than i allocations. Each time nothing may crash, leak (under the
// sanitizers) or escape the entry points, the callbacks must keep the
// contract, and every byte must still reach its peer.
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "session_check.h"

using namespace iminsp_host;
using namespace session_check;

namespace {

// Allocations are counted, and one of them fails, only while the plug-in
// runs: never in the host's callbacks nor in the host itself.
bool armed = false;
long long allocations = 0;
long long failAt = -1;
bool failed = false;

void* Allocate(size_t size)
{
    if (armed && allocations++ == failAt) {
        failed = true;
        throw std::bad_alloc();
    }
    if (void* p = std::malloc(size ? size : 1))
        return p;
    throw std::bad_alloc();
}

void* AllocateOrNull(size_t size) noexcept
{
    try {
        return Allocate(size);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

}  // namespace

void* operator new(size_t size) { return Allocate(size); }
void* operator new[](size_t size) { return Allocate(size); }
void* operator new(size_t size, const std::nothrow_t&) noexcept { return AllocateOrNull(size); }
void* operator new[](size_t size, const std::nothrow_t&) noexcept { return AllocateOrNull(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace {

// Sets armed for a scope and puts back what it was.
class ArmedScope {
public:
    explicit ArmedScope(bool on) : saved_(armed) { armed = on; }
    ~ArmedScope() { armed = saved_; }
    ArmedScope(const ArmedScope&) = delete;
    ArmedScope& operator=(const ArmedScope&) = delete;

private:
    bool saved_;
};

// The plug-in's real entry points, and what the wrappers saw go wrong.
PluginLibrary* real = nullptr;
SendOnwardCallback hostSend = nullptr;
AnalyseBlockCallback hostAnalyse = nullptr;
std::vector<std::string> faults;

void IMINSP_STDCALL CheckedSend(uintptr_t context, uint32_t state, int32_t direction, const uint8_t* data,
                                uint32_t length, int32_t reserved)
{
    ArmedScope host(false);
    if (state != IMINSP_STATE_PROCESS_MODE && state != IMINSP_STATE_DETECT_MODE)
        faults.push_back("send onward with state " + std::to_string(state));
    if (direction != 1 && direction != 2)
        faults.push_back("send onward towards direction " + std::to_string(direction));
    if (!data && length != 0)
        faults.push_back("send onward of " + std::to_string(length) + " bytes without data");
    hostSend(context, state, direction, data, length, reserved);
}

int32_t IMINSP_STDCALL CheckedAnalyse(uintptr_t context, int32_t direction, SAnalyzeBlock3* block, uint32_t blockSize,
                                      int32_t reserved)
{
    ArmedScope host(false);
    if (!block || (block->count != 0 && (!block->texts || !block->captions)))
        faults.push_back("an analysis record without its tables");
    return hostAnalyse(context, direction, block, blockSize, reserved);
}

// Runs an entry point armed; an exception that escapes it is a fault.
template <typename Call> void Armed(const char* name, Call call)
{
    ArmedScope scope(true);
    try {
        call();
    } catch (...) {
        faults.push_back(std::string("an exception escaped ") + name);
    }
}

int32_t IMINSP_STDCALL ConnectionInit(void* inspector, uintptr_t context, uintptr_t ignored, void** out)
{
    Armed("insp_ConnectionInit", [&] { real->ConnectionInit(inspector, context, ignored, out); });
    return 0;
}

int32_t IMINSP_STDCALL ConnectionDetect(void* connection, int32_t direction, const uint8_t* data, uint32_t length,
                                        int32_t* protocol, int32_t* result)
{
    Armed("insp_ConnectionDetect",
          [&] { real->ConnectionDetect(connection, direction, data, length, protocol, result); });
    return 0;
}

int32_t IMINSP_STDCALL ConnectionProcess(void* connection, int32_t direction, const uint8_t* data, uint32_t length,
                                         SendOnwardCallback send, AnalyseBlockCallback analyse)
{
    hostSend = send;
    hostAnalyse = analyse;
    Armed("insp_ConnectionProcess",
          [&] { real->ConnectionProcess(connection, direction, data, length, &CheckedSend, &CheckedAnalyse); });
    return 0;
}

int32_t IMINSP_STDCALL ConnectionDone(void* connection, uintptr_t a, uintptr_t b)
{
    Armed("insp_ConnectionDone", [&] { real->ConnectionDone(connection, a, b); });
    return 0;
}

class AllocFailureTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string error;
        ASSERT_TRUE(plugin_.Open(REAL_PLUGIN, &error)) << error;
        ASSERT_TRUE(realEntries_.Load(REAL_PLUGIN, &error)) << error;
        real = &realEntries_;
        PluginLibrary& lib = plugin_.Library();
        lib.ConnectionInit = &ConnectionInit;
        lib.ConnectionDetect = &ConnectionDetect;
        lib.ConnectionProcess = &ConnectionProcess;
        lib.ConnectionDone = &ConnectionDone;
        sessions_ = LoadCaptures(SAMPLES_DIR, &error);
        ASSERT_FALSE(sessions_.empty()) << error;
    }
    void TearDown() override { real = nullptr; }

    const SCapturedSession* First(bool compressed) const
    {
        for (const SCapturedSession& s : sessions_)
            if (s.compressed == compressed)
                return &s;
        return nullptr;
    }

    // Fails allocation 0, 1, 2, ... of the session until a run reaches no
    // failure, and reports the first few allocations whose failure broke
    // the session; returns how many allocations the plug-in made in the
    // run without failure.
    long long FailEachAllocation(const SCapturedSession& session, Answer answer)
    {
        std::vector<std::string> broken;
        size_t brokenRuns = 0;
        for (long long i = 0;; ++i) {
            failAt = i;
            failed = false;
            allocations = 0;
            faults.clear();
            MarkingAnalyser analyser(plugin_.AllocateReplySlot(), answer);
            RecordingSink peers;
            Replay(
                plugin_, analyser, session, [](const SChunk&, size_t left) { return left; }, &peers);
            for (int peer : {kToClient, kToServer}) {
                const std::string difference = CompareWithSent(session, peer, peers.received[peer], &analyser);
                if (!difference.empty())
                    faults.push_back((peer == kToServer ? "towards the server: " : "towards the client: ") +
                                     difference);
            }
            if (!faults.empty() && brokenRuns++ < 10)
                broken.push_back("allocation " + std::to_string(i) + (failed ? " failing: " : " (none failing): ") +
                                 faults.front());
            if (!failed)
                break;
        }
        std::string list;
        for (const std::string& b : broken)
            list += "\n  " + b;
        std::printf("%s: %lld allocations, each failed once\n", session.name.c_str(), allocations);
        EXPECT_EQ(brokenRuns, 0u) << session.name << ": " << brokenRuns
                                  << " runs broke the session, the first:" << list;
        return allocations;
    }

    PluginHost plugin_;
    PluginLibrary realEntries_;
    std::vector<SCapturedSession> sessions_;
};

// The floors only tell that the runs went through the plug-in's allocating
// paths: the buffers a call works in are reused, so a session makes few.
TEST_F(AllocFailureTest, EveryAllocationOfAPlainSessionMayFail)
{
    const SCapturedSession* session = First(false);
    ASSERT_NE(session, nullptr);
    EXPECT_GT(FailEachAllocation(*session, Answer::kShort), 40);
}

TEST_F(AllocFailureTest, EveryAllocationOfACompressedSessionMayFail)
{
    // The analyser leaves the texts alone here: replacing analysers on
    // compressed sessions are the re-cut test's.
    const SCapturedSession* session = First(true);
    ASSERT_NE(session, nullptr);
    EXPECT_GT(FailEachAllocation(*session, Answer::kKeep), 30);
}

}  // namespace
