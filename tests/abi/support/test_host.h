// A small inspection host for tests that drive the built plug-in through its
// exports: it loads the library, opens sessions, and records every packet the
// plug-in sends onward and every analysis record it hands to the analyser.
// The analyser can answer with replacement texts through AllocateReplySlot.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "iminsp/host_api.h"
#include "loader.h"

namespace test_host {

// A stream header that detection accepts.
extern const char STREAM_HEADER[];

// One SendOnwardCallback call.
struct SSent {
    int connection = 0;  // TestHost::Connection id
    uint32_t state = 0;
    int32_t direction = 0;
    bool nullData = false;
    std::string bytes;
    int32_t reserved = 0;
};

// One text of an analysis record.
struct SText {
    std::string caption;
    std::string text;  // up to its first NUL, as the host sees it
    int32_t itemFlag = 0;
    uint32_t contentType = 0;
    uint16_t encoding = 0;
};

// One AnalyseBlockCallback call, copied before the analyser answers.
struct SBlock {
    int connection = 0;
    int32_t direction = 0;
    uint32_t blockSize = 0;
    int32_t reserved = 0;
    std::string head;  // the 17 bytes at the record's start
    std::string sender;
    uint32_t senderLength = 0;
    uint16_t senderKind = 0;
    std::string recipient;
    uint32_t recipientLength = 0;
    uint16_t recipientKind = 0;
    uint32_t count = 0;
    std::vector<SText> texts;
};

// An item as the tests expect it: caption, text and flag, printed for a
// failing comparison.
struct SItem {
    std::string caption;
    std::string text;
    int32_t itemFlag;
    bool operator==(const SItem& o) const { return caption == o.caption && text == o.text && itemFlag == o.itemFlag; }
};
std::ostream& operator<<(std::ostream& os, const SItem& item);
// The items of one record, in order.
std::vector<SItem> ItemsOf(const SBlock& block);

class TestHost {
public:
    // Loads the plug-in from beside the test executable and calls insp_Init.
    TestHost();
    // Ends the connections still open, then the inspector.
    ~TestHost();
    TestHost(const TestHost&) = delete;
    TestHost& operator=(const TestHost&) = delete;

    bool Ok() const { return inspector_ != nullptr && allocate_ != nullptr; }
    const std::string& LoadError() const { return loadError_; }
    iminsp_host::PluginLibrary& Library() { return library_; }
    void* Inspector() const { return inspector_; }
    AllocateReplySlotFunc Allocate() const { return allocate_; }

    // insp_ConnectionInit, insp_ConnectionDetect with STREAM_HEADER (expected
    // to be accepted) and insp_ConnectionProcess with the same header, so the
    // connection is ready for stanzas. Returns the connection id (1, 2, ...)
    // or 0 when the plug-in did not accept.
    int Open(int32_t direction = IMINSP_DIR_CLIENT_TO_SERVER);
    // insp_ConnectionInit only.
    int Create();
    void Close(int connection);
    void* Handle(int connection) const;
    uintptr_t Context(int connection) const;

    // insp_ConnectionDetect with one chunk: the result, and the protocol
    // written when protocol is not null.
    int32_t Detect(int connection, int32_t direction, const std::string& chunk, int32_t* protocol = nullptr);
    // insp_ConnectionProcess with one chunk.
    void Process(int connection, int32_t direction, const std::string& chunk);
    // Processes chunk and returns the bytes of the one packet sent onward for
    // it (empty when nothing was sent).
    std::string Roundtrip(int connection, int32_t direction, const std::string& chunk);

    // Called inside AnalyseBlockCallback after the record was copied; its
    // result is the callback's result. Without one the callback answers 0.
    std::function<int32_t(SAnalyzeBlock3& block)> analyser;
    // Makes the analyser replace text i by replacements[i] (NUL-terminated,
    // allocated with exactly its size plus one) and answer result.
    void ReplyWith(std::map<uint32_t, std::string> replacements, int32_t result = 1);
    // Asks for slot index with length bytes and copies bytes into it (no NUL
    // added); true when the slot was granted.
    bool WriteSlot(SAnalyzeBlock3& block, uint32_t index, uint32_t length, const std::string& bytes);

    std::vector<SSent> sent;
    std::vector<SBlock> blocks;
    // Everything passed on so far for bytes of direction (towards its peer),
    // in order; each call must have reported state.
    std::string SentTowards(int32_t direction, uint32_t state = IMINSP_STATE_PROCESS_MODE) const;
    // The texts of every record so far, and those with a caption.
    std::vector<std::string> Texts(const char* caption = nullptr) const;
    // The block of the latest analyser call, or null.
    const SBlock* LastBlock() const { return blocks.empty() ? nullptr : &blocks.back(); }
    void ClearRecords();

private:
    struct SConnection {
        TestHost* host = nullptr;
        int id = 0;
        void* handle = nullptr;
    };
    static void IMINSP_STDCALL OnSend(uintptr_t context, uint32_t state, int32_t direction, const uint8_t* data,
                                      uint32_t length, int32_t reserved);
    static int32_t IMINSP_STDCALL OnAnalyse(uintptr_t context, int32_t direction, SAnalyzeBlock3* block,
                                            uint32_t blockSize, int32_t reserved);
    SConnection* Find(int connection) const;

    iminsp_host::PluginLibrary library_;
    std::string loadError_;
    void* inspector_ = nullptr;
    AllocateReplySlotFunc allocate_ = nullptr;
    std::vector<std::unique_ptr<SConnection>> connections_;
};

// A fixture with one connection that has passed its stream header, and no
// records yet.
struct SessionTest : ::testing::Test {
    TestHost host;
    int id = 0;
    void SetUp() override
    {
        ASSERT_TRUE(host.Ok()) << host.LoadError();
        id = host.Open();
        ASSERT_NE(id, 0);
        host.ClearRecords();
    }
};

}  // namespace test_host
