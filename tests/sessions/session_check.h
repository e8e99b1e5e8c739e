// What the fuzz targets and the session tests check a session with, on the
// reference host's side of the plug-in: peers that record what reaches them,
// an analyser whose replacements can be found again, one by one, in what was
// passed on, and the zlib ends of a compressed stream.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "analyser.h"
#include "plugin_host.h"
#include "zlib_peer.h"

namespace session_check {

// Both peers of a connection: what reached each, by peer code.
class RecordingSink : public iminsp_host::PeerSink {
public:
    void Send(iminsp_host::Peer to, const uint8_t* data, size_t length) override
    {
        received[to].append(reinterpret_cast<const char*>(data), length);
    }
    std::string received[3];
};

// How the analyser answers a record.
enum class Answer : uint8_t {
    kKeep,        // answers 0: nothing changes
    kShort,       // each text becomes a short marker
    kLong,        // each text becomes a marker longer than the text
    kShortNoNul,  // as kShort, in slots without a terminating NUL
};

// Replaces text n of the session by "\x01" n "~"... "\x02" and remembers the
// text, so that the expected bytes are the received ones with every marker
// put back as the text it stands for.
class MarkingAnalyser : public iminsp_host::Analyser {
public:
    MarkingAnalyser(AllocateReplySlotFunc allocate, Answer answer);
    int32_t Analyse(uint64_t connection, int32_t direction, SAnalyzeBlock3* block, uint32_t blockSize) override;

    // Every text handed over, in order, by marker number.
    const std::vector<std::string>& Texts() const { return texts_; }
    // Whether text n was answered with its marker (false when a reply slot
    // of its record was refused and the record was left as it was).
    bool Answered(size_t n) const { return answered_[n]; }
    // Replaces each marker in bytes by its text into *restored; false when a
    // marker is malformed, unknown or seen before (in *seen, one per text).
    bool Restore(const std::string& bytes, std::string* restored, std::vector<bool>* seen) const;

private:
    AllocateReplySlotFunc allocate_;
    Answer answer_;
    std::vector<std::string> texts_;
    std::vector<bool> answered_;
};

// True when bytes hold a marker byte of the analyser (an input must not
// forge markers) or a NUL (a text ends at its first NUL for the host, so the
// text handed over would not give back the bytes it covers).
bool Unmarkable(const std::string& bytes);

// One chat connection of a capture: its payload chunks in capture order.
struct SChunk {
    int32_t direction;
    std::string bytes;
};
struct SCapturedSession {
    std::string name;  // capture file and connection number
    std::vector<SChunk> chunks;
    // The bytes sent towards each peer, and how many of them are plain: all
    // of a plain session, up to the end of the chunk that switched the
    // direction to zlib for a compressed one.
    std::string sent[3];
    size_t plainBytes[3] = {};
    bool compressed = false;
    bool switched[3] = {};

    // Appends a chunk sent in direction.
    void Add(int32_t direction, const std::string& bytes);
};

// Every chat connection of every capture (*.pcap, *.pcapng) in folder, in
// file order; empty with a reason in *error when one cannot be read.
std::vector<SCapturedSession> LoadCaptures(const std::string& folder, std::string* error);

// Feeds the chunks to a new connection of plugin, each cut in pieces by
// cut (the size of the next piece of chunk, from what is left of it), and
// finishes both directions. The peers receive what it passed on.
void Replay(iminsp_host::PluginHost& plugin, iminsp_host::Analyser& analyser, const SCapturedSession& session,
            const std::function<size_t(const SChunk& chunk, size_t left)>& cut, RecordingSink* peers);

// Empty when what a peer received is what was sent towards it: byte for
// byte for the plain part, and for the compressed rest a zlib stream that
// inflates to the same text; otherwise what differs. With marks, the
// markers of that analyser are first put back as the texts they replaced
// (in the inflated text of a compressed stream).
std::string CompareWithSent(const SCapturedSession& session, int peer, const std::string& received,
                            const MarkingAnalyser* marks = nullptr);

// Says how actual differs from expected: sizes and the first offset.
std::string FirstDifference(const std::string& expected, const std::string& actual);

// Inflates one whole compressed stream into *text; false when zlib reports
// an error or an end of stream (which XMPP compression never sends), or
// leaves input unread.
bool InflateStream(const std::string& deflated, std::string* text);

}  // namespace session_check
