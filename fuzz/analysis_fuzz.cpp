// Fuzz target: complete packets of either direction through the analysis
// pass, with an analyser that replaces texts by shorter, longer or empty
// ones through the reply slots. Nothing may crash or touch memory it does
// not own, and a packet whose texts were all left alone goes on unchanged.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "analysis/analysis.h"
#include "connection/connection.h"
#include "inspector/inspector.h"

using namespace iminsp;

namespace {

std::string lastSent;
uint8_t mode = 0;  // how the analyser answers, chosen by the input

void IMINSP_STDCALL OnSend(uintptr_t, uint32_t, int32_t, const uint8_t* data, uint32_t length, int32_t)
{
    lastSent.assign(reinterpret_cast<const char*>(data), data ? length : 0);
}

int32_t IMINSP_STDCALL OnAnalyse(uintptr_t, int32_t, SAnalyzeBlock3* block, uint32_t, int32_t)
{
    if (mode % 4 == 0)
        return 0;
    for (uint32_t i = 0; i < block->count; ++i) {
        const std::string old = block->texts[i];
        std::string replacement = mode % 4 == 1 ? old.substr(0, old.size() / 2)
                                  : mode % 4 == 2 ? old + old
                                                  : std::string();
        const uint32_t size = static_cast<uint32_t>(replacement.size()) + ((mode & 4) ? 0 : 1);
        if (!AllocateReplySlotImpl(i, size))
            std::abort();
        std::memcpy(block->texts[i], replacement.c_str(), size);
    }
    AllocateReplySlotImpl(block->count, 4);  // out of range: refused
    return 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 || size > (1u << 16))
        return 0;
    mode = data[0];
    CInspectorJabber inspector;
    CConnectionJabber connection(&inspector, 1);
    connection.state = STATE_PROCESS_MODE;
    const int32_t direction = (mode & 8) ? DIR_SERVER_TO_CLIENT : DIR_CLIENT_TO_SERVER;
    lastSent.clear();
    connection.Process(direction, data + 1, static_cast<uint32_t>(size - 1), OnSend, OnAnalyse);
    if (mode % 4 == 0 && connection.state == STATE_PROCESS_MODE && !lastSent.empty() &&
        lastSent != std::string(reinterpret_cast<const char*>(data + 1), size - 1)) {
        std::fprintf(stderr, "a packet left alone by the analyser changed on its way\n");
        std::abort();
    }
    return 0;
}
