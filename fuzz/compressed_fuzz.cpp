// Fuzz target: a session that negotiates zlib stream compression, through the
// plug-in's six entry points and the reference host. The first byte picks
// how the analyser answers and whether each piece of text is wrapped in a
// message; then each record is a header byte (direction, sync flush or not,
// the size less one of the chunks its deflated bytes are cut into), a length
// byte and that many bytes of text. While the connection stays in process
// mode, what each peer receives is the plain negotiation as it was sent and
// then one zlib stream that inflates to the text sent towards it (with each
// replaced text as its replacement, once), all of it once nothing is held.
#include <cstdint>
#include <string>

#include "session_check.h"
#include "support/linked_plugin.h"

using namespace fuzz_support;
using namespace session_check;
using iminsp_host::HostConnection;
using iminsp_host::PeerFor;

namespace {

constexpr int32_t CLIENT = IMINSP_DIR_CLIENT_TO_SERVER;
constexpr int32_t SERVER = IMINSP_DIR_SERVER_TO_CLIENT;

const char CLIENT_HEADER[] = "<?xml version='1.0'?><stream:stream to='example.org' xmlns='jabber:client' "
                             "xmlns:stream='http://etherx.jabber.org/streams' version='1.0'>";
const char SERVER_HEADER[] = "<?xml version='1.0'?><stream:stream from='example.org' id='c2s_42' "
                             "xmlns='jabber:client' xmlns:stream='http://etherx.jabber.org/streams' "
                             "version='1.0'>";
const char FEATURES[] = "<stream:features><compression xmlns='http://jabber.org/features/compress'>"
                        "<method>zlib</method></compression></stream:features>";
const char REQUEST[] = "<compress xmlns='http://jabber.org/protocol/compress'><method>zlib</method></compress>";
const char CONFIRMATION[] = "<compressed xmlns='http://jabber.org/protocol/compress'/>";

struct SSession {
    HostConnection& connection;
    Deflater deflaters[3];  // by direction
    std::string plain[3];   // by peer: the negotiation, sent as it is
    std::string text[3];    // by peer: what the compressed stream carries

    void Plain(int32_t direction, const std::string& bytes)
    {
        plain[PeerFor(direction)] += bytes;
        connection.Feed(direction, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    }
    void Compressed(int32_t direction, const std::string& piece, bool flush, size_t cut)
    {
        text[PeerFor(direction)] += piece;
        FeedInPieces(connection, direction, deflaters[direction].Piece(piece, flush), cut);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 || size > (1u << 16))
        return 0;
    const uint8_t mode = data[0];
    SMarkedConnection marked(mode);
    HostConnection& connection = marked.connection;
    SSession session {connection, {}, {}, {}};
    session.Plain(CLIENT, CLIENT_HEADER);
    session.Plain(SERVER, std::string(SERVER_HEADER) + FEATURES);
    session.Plain(CLIENT, REQUEST);
    session.Plain(SERVER, CONFIRMATION);
    session.Compressed(CLIENT, CLIENT_HEADER, true, 1 + size % 7);
    session.Compressed(SERVER, SERVER_HEADER, true, 1 + size % 5);
    std::vector<SRecord> records;
    if (!ReadTextRecords(data, size, (mode & 4) != 0, &records))
        return 0;
    for (const SRecord& r : records)
        session.Compressed((r.head & 0x80) ? SERVER : CLIENT, r.text, (r.head & 0x40) == 0, 1 + (r.head & 0x3f));
    for (int32_t direction : {CLIENT, SERVER})
        session.Compressed(direction, "", true, 64);

    // Once process mode ends, the rest goes on as it came, outside the plug-in's stream.
    RequireTextsArrived(
        marked, session.text,
        [&](int peer, const std::string& bytes, std::string* inflated) {
            const std::string& plain = session.plain[peer];
            Require(bytes.compare(0, plain.size(), plain) == 0, "the plain negotiation changed on its way");
            return InflateStream(bytes.substr(plain.size()), inflated);
        },
        "a peer received a broken zlib stream");
    return 0;
}
