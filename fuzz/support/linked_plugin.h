// What the fuzz targets share: the plug-in's code linked into the target and
// driven through its six entry points by the reference host, and the way
// they read their input.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "plugin_host.h"
#include "session_check.h"

namespace fuzz_support {

// The plug-in linked into this program, with its inspector (one per process).
iminsp_host::PluginHost& LinkedPlugin();

// Ends the program with a message when ok is false.
void Require(bool ok, const char* what);
// Ends the program with a message and the first difference when the bytes
// differ.
void RequireSame(const std::string& expected, const std::string& actual, const char* what);

// Reads fuzz input in records: one byte, whose top bit picks the direction
// and whose other bits give the length less one, then that many bytes.
std::vector<session_check::SChunk> ReadChunks(const uint8_t* data, size_t size);

// The records of the targets that send texts: a header byte, a length byte
// (the length less one) and that many bytes, from data[1] on. With asMessages
// each text becomes the body of a message, kept well-formed. False when a
// text holds what the marking analyser cannot tell apart.
struct SRecord {
    uint8_t head;
    std::string text;
};
bool ReadTextRecords(const uint8_t* data, size_t size, bool asMessages, std::vector<SRecord>* records);

// Feeds bytes of direction into connection in pieces of cut bytes.
void FeedInPieces(iminsp_host::HostConnection& connection, int32_t direction, const std::string& bytes, size_t cut);

// Checks what a peer received against what was sent towards it, once decode
// made text of the bytes: the replacements restored, it is a prefix of the
// text sent, and all of it when the plug-in holds nothing.
void RequireTextArrived(const session_check::MarkingAnalyser& analyser, const std::string& text,
                        const std::string& sent, bool heldNothing);

}  // namespace fuzz_support
