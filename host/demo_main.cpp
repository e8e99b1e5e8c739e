// Minimal host: loads the plug-in, creates an inspector and a connection,
// offers a stream header and a message, and prints what comes back.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "loader.h"

namespace {

void IMINSP_STDCALL OnSendOnward(uintptr_t, uint32_t state, int32_t direction, const uint8_t* data, uint32_t length,
                                 int32_t)
{
    std::printf("send onward: state 0x%08x, direction %d, %u bytes: %.*s\n", state, direction, length,
                static_cast<int>(length), data ? reinterpret_cast<const char*>(data) : "");
}

int32_t IMINSP_STDCALL OnAnalyse(uintptr_t, int32_t direction, SAnalyzeBlock3* block, uint32_t blockSize, int32_t)
{
    std::printf("analyse: direction %d, record of %u bytes, %u texts, from [%s] to [%s]\n", direction, blockSize,
                block->count, block->senderText, block->recipientText);
    for (uint32_t i = 0; i < block->count; ++i)
        std::printf("  %s (flag %d): %s\n", block->captions[i], block->itemFlags[i], block->texts[i]);
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    iminsp_host::PluginLibrary plugin;
    std::string path = argc > 1 ? argv[1] : iminsp_host::PluginLibrary::DefaultPath();
    std::string error;
    if (!plugin.Load(path, &error)) {
        std::fprintf(stderr, "jabber-demo: %s\n", error.c_str());
        return 1;
    }
    void* inspector = nullptr;
    void* allocate = nullptr;
    plugin.Init(&inspector, &allocate);
    std::printf("loaded %s: inspector %p, reply-slot allocator %p\n", path.c_str(), inspector, allocate);
    void* connection = nullptr;
    plugin.ConnectionInit(inspector, 1, 0, &connection);
    std::printf("connection %p\n", connection);

    const char* chunks[][2] = {
        {"1", "<?xml version='1.0'?><stream:stream to='example.org' xmlns='jabber:client' "
              "xmlns:stream='http://etherx.jabber.org/streams' version='1.0'>"},
        {"1", "<message to='ann@example.org' from='me@example.org/home'><body>hello Ann</body></message>"},
    };
    bool accepted = false;
    for (auto& chunk : chunks) {
        int32_t direction = std::atoi(chunk[0]);
        const uint8_t* data = reinterpret_cast<const uint8_t*>(chunk[1]);
        uint32_t length = static_cast<uint32_t>(std::strlen(chunk[1]));
        if (!accepted) {
            int32_t protocol = -1, result = 0;
            plugin.ConnectionDetect(connection, direction, data, length, &protocol, &result);
            std::printf("detect: result %d, protocol %d\n", result, protocol);
            accepted = result == IMINSP_DETECT_ACCEPTED;
            if (!accepted)
                continue;
        }
        plugin.ConnectionProcess(connection, direction, data, length, OnSendOnward, OnAnalyse);
    }
    plugin.ConnectionDone(connection, 0, 0);
    plugin.Done(inspector);
    std::printf("done\n");
    return 0;
}
