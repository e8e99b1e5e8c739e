// What the fuzz targets share: the plug-in's code linked into the target and
// driven through its six entry points by the reference host, and the way
// they read their input.
#pragma once

#include <cstdint>
#include <functional>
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

// One connection of the linked plug-in, for the targets that send texts: its
// analyser marks every text and answers as the two low bits of mode say, and
// its peers keep what they receive.
struct SMarkedConnection {
    explicit SMarkedConnection(uint8_t mode);

    session_check::MarkingAnalyser analyser;
    session_check::RecordingSink peers;
    iminsp_host::HostConnection connection;
};

// The checks after the last record: no packet went to no peer and, unless
// process mode ended (then everything went on as it came), once both
// directions have finished, each peer's bytes, made text by decode (false
// when they are broken), carry what was sent towards it (sent, by peer).
using DecodeBytes = std::function<bool(int peer, const std::string& bytes, std::string* text)>;
void RequireTextsArrived(SMarkedConnection& marked, const std::string (&sent)[3], const DecodeBytes& decode,
                         const char* broken);

}  // namespace fuzz_support
