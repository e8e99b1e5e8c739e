// Basic types and constants shared by every subsystem of the plug-in.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "iminsp/host_api.h"

namespace iminsp {

// Texts are owned byte strings exactly as they stand on the wire.
using ByteString = std::string;
// A text that stays where it stands: the parse tree's names and values point
// into the packet they were read from.
using ByteView = std::string_view;
using ByteVector = std::vector<uint8_t>;

constexpr int32_t DIR_CLIENT_TO_SERVER = IMINSP_DIR_CLIENT_TO_SERVER;
constexpr int32_t DIR_SERVER_TO_CLIENT = IMINSP_DIR_SERVER_TO_CLIENT;

constexpr uint32_t STATE_PROCESS_MODE = IMINSP_STATE_PROCESS_MODE;
constexpr uint32_t STATE_DETECT_MODE = IMINSP_STATE_DETECT_MODE;

constexpr int32_t DETECT_REJECTED = IMINSP_DETECT_REJECTED;
constexpr int32_t DETECT_ACCEPTED = IMINSP_DETECT_ACCEPTED;
constexpr int32_t JABBER_PROTOCOL_ID = IMINSP_JABBER_PROTOCOL_ID;

// Appends length bytes at data to out.
inline void AppendBytes(ByteVector& out, const void* data, size_t length)
{
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    if (length)
        out.insert(out.end(), bytes, bytes + length);
}

// Largest packet a direction may hold back, and largest inflation of one chunk.
constexpr uint32_t MAX_HELD_BYTES = 16u * 1024u * 1024u;

}  // namespace iminsp
