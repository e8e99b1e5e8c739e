#include "linked_plugin.h"

#include <cstdio>
#include <cstdlib>

namespace fuzz_support {

iminsp_host::PluginHost& LinkedPlugin()
{
    static iminsp_host::PluginHost* host = [] {
        auto* h = new iminsp_host::PluginHost;
        iminsp_host::PluginLibrary& lib = h->Library();
        lib.Init = &insp_Init;
        lib.Done = &insp_Done;
        lib.ConnectionInit = &insp_ConnectionInit;
        lib.ConnectionDetect = &insp_ConnectionDetect;
        lib.ConnectionProcess = &insp_ConnectionProcess;
        lib.ConnectionDone = &insp_ConnectionDone;
        std::string error;
        Require(h->Start(&error), "the linked plug-in created no inspector");
        return h;
    }();
    return *host;
}

void Require(bool ok, const char* what)
{
    if (ok)
        return;
    std::fprintf(stderr, "fuzz: %s\n", what);
    std::abort();
}

void RequireSame(const std::string& expected, const std::string& actual, const char* what)
{
    if (expected == actual)
        return;
    std::fprintf(stderr, "fuzz: %s\n", session_check::FirstDifference(expected, actual).c_str());
    Require(false, what);
}

std::vector<session_check::SChunk> ReadChunks(const uint8_t* data, size_t size)
{
    std::vector<session_check::SChunk> chunks;
    for (size_t at = 0; at < size;) {
        const int32_t direction = (data[at] & 0x80) ? IMINSP_DIR_SERVER_TO_CLIENT : IMINSP_DIR_CLIENT_TO_SERVER;
        size_t length = 1 + (data[at] & 0x7f);
        ++at;
        if (length > size - at)
            length = size - at;
        if (length == 0)
            break;
        chunks.push_back({direction, std::string(reinterpret_cast<const char*>(data + at), length)});
        at += length;
    }
    return chunks;
}

}  // namespace fuzz_support
