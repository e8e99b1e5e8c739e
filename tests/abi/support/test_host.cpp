#include "test_host.h"

#include <algorithm>
#include <cstring>

namespace test_host {

const char STREAM_HEADER[] = "<?xml version='1.0'?><stream:stream to='example.org' xmlns='jabber:client' "
                             "xmlns:stream='http://etherx.jabber.org/streams' version='1.0'>";

TestHost::TestHost()
{
    if (!library_.Load(iminsp_host::PluginLibrary::DefaultPath(), &loadError_))
        return;
    void* allocate = nullptr;
    library_.Init(&inspector_, &allocate);
    allocate_ = reinterpret_cast<AllocateReplySlotFunc>(allocate);
}

TestHost::~TestHost()
{
    if (!library_.IsLoaded())
        return;
    for (auto& c : connections_)
        if (c->handle)
            library_.ConnectionDone(c->handle, 0, 0);
    connections_.clear();
    if (inspector_)
        library_.Done(inspector_);
}

int TestHost::Create()
{
    if (!Ok())
        return 0;
    auto c = std::make_unique<SConnection>();
    c->host = this;
    c->id = static_cast<int>(connections_.size()) + 1;
    library_.ConnectionInit(inspector_, reinterpret_cast<uintptr_t>(c.get()), 0, &c->handle);
    if (!c->handle)
        return 0;
    connections_.push_back(std::move(c));
    return connections_.back()->id;
}

int TestHost::Open(int32_t direction)
{
    const int id = Create();
    if (id == 0)
        return 0;
    const auto* header = reinterpret_cast<const uint8_t*>(STREAM_HEADER);
    const auto length = static_cast<uint32_t>(std::strlen(STREAM_HEADER));
    int32_t protocol = 0;
    int32_t result = 0;
    library_.ConnectionDetect(Handle(id), direction, header, length, &protocol, &result);
    if (result != IMINSP_DETECT_ACCEPTED)
        return 0;
    Process(id, direction, STREAM_HEADER);
    return id;
}

void TestHost::Close(int connection)
{
    SConnection* c = Find(connection);
    if (c && c->handle) {
        library_.ConnectionDone(c->handle, 0, 0);
        c->handle = nullptr;
    }
}

TestHost::SConnection* TestHost::Find(int connection) const
{
    if (connection < 1 || static_cast<size_t>(connection) > connections_.size())
        return nullptr;
    return connections_[static_cast<size_t>(connection) - 1].get();
}

void* TestHost::Handle(int connection) const
{
    SConnection* c = Find(connection);
    return c ? c->handle : nullptr;
}

uintptr_t TestHost::Context(int connection) const { return reinterpret_cast<uintptr_t>(Find(connection)); }

void TestHost::Process(int connection, int32_t direction, const std::string& chunk)
{
    void* handle = Handle(connection);
    if (!handle)
        return;
    library_.ConnectionProcess(handle, direction, reinterpret_cast<const uint8_t*>(chunk.data()),
                               static_cast<uint32_t>(chunk.size()), &TestHost::OnSend, &TestHost::OnAnalyse);
}

std::string TestHost::Roundtrip(int connection, int32_t direction, const std::string& chunk)
{
    const size_t before = sent.size();
    Process(connection, direction, chunk);
    return sent.size() > before ? sent.back().bytes : std::string();
}

void TestHost::ReplyWith(std::map<uint32_t, std::string> replacements, int32_t result)
{
    analyser = [this, replacements, result](SAnalyzeBlock3& block) {
        for (const auto& r : replacements)
            WriteSlot(block, r.first, static_cast<uint32_t>(r.second.size() + 1),
                      std::string(r.second.data(), r.second.size() + 1));
        return result;
    };
}

bool TestHost::WriteSlot(SAnalyzeBlock3& block, uint32_t index, uint32_t length, const std::string& bytes)
{
    if (!allocate_(index, length))
        return false;
    std::memcpy(block.texts[index], bytes.data(), std::min<size_t>(bytes.size(), length));
    return true;
}

void TestHost::ClearRecords()
{
    sent.clear();
    blocks.clear();
}

void IMINSP_STDCALL TestHost::OnSend(uintptr_t context, uint32_t state, int32_t direction, const uint8_t* data,
                                     uint32_t length, int32_t reserved)
{
    auto* c = reinterpret_cast<SConnection*>(context);
    SSent s;
    s.connection = c->id;
    s.state = state;
    s.direction = direction;
    s.nullData = data == nullptr;
    if (data)
        s.bytes.assign(reinterpret_cast<const char*>(data), length);
    s.reserved = reserved;
    c->host->sent.push_back(std::move(s));
}

int32_t IMINSP_STDCALL TestHost::OnAnalyse(uintptr_t context, int32_t direction, SAnalyzeBlock3* block,
                                           uint32_t blockSize, int32_t reserved)
{
    auto* c = reinterpret_cast<SConnection*>(context);
    SBlock b;
    b.connection = c->id;
    b.direction = direction;
    b.blockSize = blockSize;
    b.reserved = reserved;
    b.head.assign(reinterpret_cast<const char*>(block), 17);
    b.sender = block->senderText ? block->senderText : "";
    b.senderLength = block->senderLength;
    b.senderKind = block->senderKind;
    b.recipient = block->recipientText ? block->recipientText : "";
    b.recipientLength = block->recipientLength;
    b.recipientKind = block->recipientKind;
    b.count = block->count;
    for (uint32_t i = 0; i < block->count; ++i) {
        SText t;
        t.caption = block->captions[i];
        t.text = block->texts[i];
        t.itemFlag = block->itemFlags[i];
        t.contentType = block->contentTypes[i];
        t.encoding = block->encodings[i];
        b.texts.push_back(std::move(t));
    }
    c->host->blocks.push_back(std::move(b));
    return c->host->analyser ? c->host->analyser(*block) : 0;
}

int32_t TestHost::Detect(int connection, int32_t direction, const std::string& chunk, int32_t* protocol)
{
    int32_t written = 0, result = 0;
    library_.ConnectionDetect(Handle(connection), direction, reinterpret_cast<const uint8_t*>(chunk.data()),
                              static_cast<uint32_t>(chunk.size()), &written, &result);
    if (protocol)
        *protocol = written;
    return result;
}

std::string TestHost::SentTowards(int32_t direction, uint32_t state) const
{
    std::string out;
    for (const SSent& s : sent) {
        EXPECT_EQ(s.state, state);
        if (s.direction == 3 - direction)
            out += s.bytes;
    }
    return out;
}

std::vector<std::string> TestHost::Texts(const char* caption) const
{
    std::vector<std::string> texts;
    for (const SBlock& block : blocks)
        for (const SText& text : block.texts)
            if (!caption || text.caption == caption)
                texts.push_back(text.text);
    return texts;
}

std::ostream& operator<<(std::ostream& os, const SItem& item)
{
    return os << "{\"" << item.caption << "\", \"" << item.text << "\", " << item.itemFlag << "}";
}

std::vector<SItem> ItemsOf(const SBlock& block)
{
    std::vector<SItem> out;
    for (const SText& t : block.texts)
        out.push_back({t.caption, t.text, t.itemFlag});
    return out;
}

}  // namespace test_host
