// The processing driver, the spine of the plug-in: each chunk is taken in
// behind what its direction holds, read as a packet (held back, analysed,
// or failed), the connection state is settled, and what is due is passed on.
#include <cstring>
#include <new>
#include <string_view>
#include <utility>

#include "common/ascii.h"
#include "connection/connection.h"
#include "inspector/inspector.h"
#include "trace/trace.h"

namespace iminsp {

namespace {

constexpr int32_t VERDICT_OPEN = 0;
// Packets up to this size that begin in their chunk are parsed without
// being classified first.
constexpr uint32_t DIRECT_PARSE_BYTES = 64 * 1024;

// The server's answer to STARTTLS, from which on the stream is TLS records:
// a stanza named proceed in the TLS namespace. Stanzas are the top-level
// elements and those directly inside an open declaration or stream header.
bool ProceedsToTls(const CXmlDocument& document)
{
    static const char tlsNamespace[] = "urn:ietf:params:xml:ns:xmpp-tls";
    for (const CXmlNode* node = document.root; node;) {
        if (EqualsNoCase(node->Name(), "proceed")) {
            for (const CXmlAttribute* a = node->Attributes(); a; a = a->Next())
                if (a->Name() == "xmlns" && a->Value() == tlsNamespace)
                    return true;
        }
        const bool container = node->kind == XML_KIND_OPEN &&
                               xmltoken::IsContainerName(reinterpret_cast<const uint8_t*>(node->Name().data()),
                                                         static_cast<uint32_t>(node->Name().size()));
        node = container ? node->FirstChild() : node->NextSibling();
    }
    return false;
}

// Whether the bytes are the stream's closing tag alone (blanks around it):
// the end of the stream, not something the plug-in failed to read.
bool IsStreamClose(const uint8_t* data, uint32_t length)
{
    constexpr std::string_view close = "</stream:stream";
    const auto blank = [](char c) { return xmltoken::IsSpace(static_cast<uint8_t>(c)); };
    const std::string_view s = ascii::Trim({reinterpret_cast<const char*>(data), length}, blank);
    if (!ascii::StartsWithNoCase(s, close) || s.back() != '>')
        return false;
    return ascii::Trim(s.substr(close.size(), s.size() - close.size() - 1), blank).empty();
}

// Asks for the first bytes of a chunk to be fetched into the cache, so that
// they arrive while the call sets up instead of holding up their copy into
// the packet: a host's chunk is often no longer in the cache.
constexpr uint32_t PREFETCHED_BYTES = 1024;
constexpr uint32_t CACHE_LINE_BYTES = 64;

void PrefetchChunk(const uint8_t* data, uint32_t length)
{
    const uint32_t n = length < PREFETCHED_BYTES ? length : PREFETCHED_BYTES;
    for (uint32_t i = 0; i < n; i += CACHE_LINE_BYTES)
        __builtin_prefetch(data + i);
}

}  // namespace

// ---- taking a chunk in

void CConnectionJabber::TakeIn(bool isDirection1, const uint8_t* data, uint32_t length)
{
    TakeInDetectKept(isDirection1);
    raw_ = data;
    rawLength_ = length;
    compressedCall_ = compressionActive;
    textInPacket_ = false;
    deflateInPieces_ = false;
    if (compressionActive)
        packetLength = 0;  // the held text waits for the chunk's inflation
    else
        TakeIntoPacket(isDirection1, data, length);
}

// The bytes detection kept for this direction go in front of its first
// chunk; the host has forwarded them already.
void CConnectionJabber::TakeInDetectKept(bool isDirection1)
{
    SDirectionState& side = Side(isDirection1);
    if (side.detectKept.empty())
        return;
    if (!compressionActive) {
        GrowVector(side.held, side.heldLength + side.detectKept.size());
        std::memcpy(side.held.data() + side.heldLength, side.detectKept.data(), side.detectKept.size());
        side.heldLength += static_cast<uint32_t>(side.detectKept.size());
        side.forwardedPrefix += static_cast<uint32_t>(side.detectKept.size());
    }
    side.detectKept.clear();
}

// Appends bytes behind what the direction holds back and moves the whole into
// packet, followed by zero trailer bytes. The held buffer keeps growing in
// place between chunks, so a packet arriving in many chunks is copied once.
void CConnectionJabber::TakeIntoPacket(bool isDirection1, const uint8_t* data, uint32_t length)
{
    SDirectionState& side = Side(isDirection1);
    if (side.heldLength == 0)
        side.ForgetBlanks();
    // A direction that holds nothing borrows the call's packet room, so no
    // buffer is made per packet and an idle connection keeps none.
    if (side.heldLength == 0 && scratch_ && scratch_->packetRoom.capacity() > side.held.capacity())
        side.held.swap(scratch_->packetRoom);
    const size_t total = static_cast<size_t>(side.heldLength) + length;
    GrowVector(side.held, total + PACKET_TRAILER_BYTES + 1);
    if (length)
        std::memcpy(side.held.data() + side.heldLength, data, length);
    std::memset(side.held.data() + total, 0, PACKET_TRAILER_BYTES + 1);
    packet = std::move(side.held);  // the direction is left holding no buffer
    packetLength = static_cast<uint32_t>(total);
    packetPrefix_ = side.forwardedPrefix;  // the forwarded bytes travel with the packet
    side.forwardedPrefix = 0;
    side.heldLength = 0;
}

// ---- reading the packet

void CConnectionJabber::HoldBack(bool isDirection1)
{
    SDirectionState& side = Side(isDirection1);
    packet.swap(side.held);
    side.heldLength = packetLength;
    side.forwardedPrefix = packetPrefix_;
    packetPrefix_ = 0;
    packet.clear();
}

// Inflates the chunk when the stream is compressed, then classifies what the
// direction now holds.
CConnectionJabber::EOutcome CConnectionJabber::ReadPacket(bool isDirection1, bool& inflated)
{
    if (compressionActive)
        DumpTraffic("", true, raw_, rawLength_, direction == DIR_SERVER_TO_CLIENT);
    else
        DumpTraffic("", true, PacketData(), packetLength, direction == DIR_SERVER_TO_CLIENT);
    if (compressionActive) {
        switch (InflateIntoPacket(isDirection1)) {
        case EInflated::Text: inflated = true; break;
        case EInflated::NothingYet: return EOutcome::Held;
        case EInflated::Unsupported: return EOutcome::Failed;
        case EInflated::Corrupt: return EOutcome::Fatal;
        }
    }
    if (Side(isDirection1).skipper.Active() && SkipRestOfStanza(isDirection1))
        return EOutcome::Unread;
    return ClassifyPacket(isDirection1);
}

// The packet continues a stanza that went on unread: true when all of it
// does; otherwise the stanza's last bytes go on first and the rest is read.
bool CConnectionJabber::SkipRestOfStanza(bool isDirection1)
{
    const uint32_t stanza = Side(isDirection1).skipper.Skip(PacketData(), packetLength);
    if (stanza == packetLength)
        return true;
    PassOnFront(stanza);
    return false;
}

// Passes the first count bytes of the packet on (deflated again when they
// were inflated) and moves the rest, with its zero trailer, to the front.
void CConnectionJabber::PassOnFront(uint32_t count)
{
    if (count == 0)
        return;
    const uint32_t forwarded = packetPrefix_ < count ? packetPrefix_ : count;
    packetPrefix_ -= forwarded;
    const uint8_t* bytes = PacketData() + forwarded;
    uint32_t n = count - forwarded;
    if (compressedCall_ && textInPacket_ && n) {
        n = static_cast<uint32_t>(
            Side(direction == DIR_CLIENT_TO_SERVER).Deflater().DeflateTo(bytes, n, scratch_->spareRoom));
        bytes = scratch_->spareRoom.data();
        if (n == 0)
            TraceMessage("ERROR: Unable to recompress the stream (ZLib)!\r\n");
    }
    if (n) {
        DumpTraffic("SENT_BACK", false, bytes, n, direction == DIR_SERVER_TO_CLIENT);
        sendOnward(hostContext, STATE_PROCESS_MODE, OtherDirection(direction), bytes, n, 0);
    }
    std::memmove(packet.data(), packet.data() + count, packetLength - count + PACKET_TRAILER_BYTES + 1);
    packetLength -= count;
}

// The status of the packet, and its tree when complete. A packet that
// begins in this chunk and is not large is parsed at once (most arrive
// whole); when it is incomplete the classifier reads it too, so every later
// chunk of it costs only its own bytes. A packet held back already, or a
// large one, is classified first and parsed once complete.
int32_t CConnectionJabber::ReadDocument(CXmlScanner& scanner, CXmlDocument& document)
{
    if (scanner.Length() == 0 && packetLength <= DIRECT_PARSE_BYTES) {
        document.Parse(PacketData(), packetLength);
        if (document.status == XML_PARSE_INCOMPLETE)
            scanner.Feed(PacketData(), packetLength);
        return document.status;
    }
    scanner.Feed(PacketData(), packetLength);
    const int32_t status = scanner.Classify();
    if (status != XML_PARSE_COMPLETE)
        return status;
    document.Parse(PacketData(), packetLength);
    return document.status;
}

// Holds an incomplete packet back, analyses a complete one, and turns away
// one that is not XML.
CConnectionJabber::EOutcome CConnectionJabber::ClassifyPacket(bool isDirection1)
{
    const bool fromServer = direction == DIR_SERVER_TO_CLIENT;
    auto dump = [&](const char* tag) { DumpTraffic(tag, false, PacketData(), packetLength, fromServer); };
    CXmlDocument document(scratch_->tree);
    const int32_t status = ReadDocument(Side(isDirection1).scanner, document);
    if (status == XML_PARSE_INCOMPLETE &&
        (packetLength <= MAX_HELD_BYTES || CountedLength(isDirection1) <= MAX_HELD_BYTES)) {
        dump("INCOMPLETE");
        TraceMessage("Packet is incompleted\r\n");
        HoldBack(isDirection1);
        return EOutcome::Held;
    }
    if (status == XML_PARSE_INCOMPLETE)
        return PassTooLarge(isDirection1);
    if (status == XML_PARSE_COMPLETE) {
        scratch_->keepLarge = packetLength > KEPT_BUFFER_BYTES;
        AnalyseCompletePacket(document);
        NegotiateCompression(document);
        return fromServer && ProceedsToTls(document) ? EOutcome::StartsTls : EOutcome::Handled;
    }
    if (IsStreamClose(PacketData(), packetLength)) {
        // Passed on like a packet: leaving process mode here would hand a
        // compressed stream's end to the host raw, inside our own stream.
        TraceMessage("End of the stream\r\n");
        return EOutcome::Handled;
    }
    dump("NOT-XML");
    TraceMessage("Packet is not XML. Exiting processing mode and getting back to detect mode\r\n");
    return EOutcome::Fatal;
}

void CConnectionJabber::AnalyseCompletePacket(CXmlDocument& document)
{
    TraceMessage("Packet is OK\r\n");
    DumpTraffic("XMLCompleted", false, PacketData(), packetLength, direction == DIR_SERVER_TO_CLIENT);
    AnalysePacket(document, *scratch_);
}

// A packet still incomplete at the most a direction may hold goes on
// unread, and so does the rest of its stanza as it arrives; reading starts
// again behind the stanza's end.
CConnectionJabber::EOutcome CConnectionJabber::PassTooLarge(bool isDirection1)
{
    TraceMessage("Packet is too large to hold back\r\n");
    return PassUnread(isDirection1);
}

// The packet, whose bytes the direction's classifier has read, goes on
// unread, and so does the rest of its open stanza as it arrives.
CConnectionJabber::EOutcome CConnectionJabber::PassUnread(bool isDirection1)
{
    SDirectionState& side = Side(isDirection1);
    const uint32_t depth = side.scanner.OpenStanzaDepth();
    uint32_t pending = side.scanner.PendingTokenStart();
    // The complete stanzas in front of the open one are read as a packet of
    // their own, so nothing can be sent unread by putting it ahead of one.
    const uint32_t front = depth ? side.scanner.OpenStanzaStart() : 0;
    if (front > 0 && front < packetLength && front <= pending) {
        ReadFront(front);
        pending -= front;
    }
    side.skipper.Start(depth);
    if (pending < packetLength)
        side.skipper.Skip(PacketData() + pending, packetLength - pending);
    return EOutcome::Unread;
}

// Reads the first `front` bytes of the packet as a packet, analysed and
// passed on; the rest stays as the packet.
void CConnectionJabber::ReadFront(uint32_t front)
{
    ByteVector rest(packet.begin() + front, packet.begin() + packetLength + PACKET_TRAILER_BYTES + 1);
    const uint32_t restLength = packetLength - front;
    packetLength = front;
    std::memset(packet.data() + front, 0, PACKET_TRAILER_BYTES + 1);
    {
        CXmlDocument document(scratch_->tree);
        if (document.Parse(PacketData(), packetLength) && document.status == XML_PARSE_COMPLETE)
            AnalyseCompletePacket(document);
    }
    PassOnFront(packetLength);
    packet.swap(rest);
    packetLength = restLength;
}

// Blanks in front of a packet belong to no stanza: they never count
// towards what a direction may hold.
uint32_t CConnectionJabber::CountedLength(bool isDirection1)
{
    return packetLength - Side(isDirection1).LeadingBlanks(PacketData(), packetLength);
}

// ---- settling the state

void CConnectionJabber::SettleState(EOutcome outcome, SFlush (&flushes)[2])
{
    state = STATE_PROCESS_MODE;
    switch (outcome) {
    case EOutcome::Held:
    case EOutcome::Handled: failureCount = 0; break;
    case EOutcome::Unread: break;
    case EOutcome::Failed:
        if (++failureCount >= FAILURE_LIMIT) {
            state = STATE_DETECT_MODE;
            failureCount = 0;
        }
        break;
    case EOutcome::Fatal:
        state = STATE_DETECT_MODE;
        failureCount = 0;
        break;
    case EOutcome::StartsTls:
        failureCount = 0;
        TraceMessage("TLS negotiation proceeds - the stream is no longer readable\r\n");
        state = STATE_DETECT_MODE;
        break;
    }
    if (state != STATE_PROCESS_MODE)
        LeaveProcessMode(flushes);
}

// Bytes held for either peer were already taken from their sender: they are
// handed on rather than dropped, and detection opens again.
void CConnectionJabber::LeaveProcessMode(SFlush (&flushes)[2])
{
    TraceMessage("Exiting process mode\r\n");
    const bool isDirection1 = direction == DIR_CLIENT_TO_SERVER;
    TakeFlush(!isDirection1, flushes[0]);
    TakeFlush(isDirection1, flushes[1]);
    for (bool side : {true, false}) {
        Side(side).ClearHeld();
        Side(side).detectKept.clear();
        Side(side).pendingInput.clear();
        Side(side).skipper.Stop();
    }
    detectVerdict = VERDICT_OPEN;
}

// Moves what a direction holds into flush, without what was forwarded
// already; deflated first when the stream is compressed.
void CConnectionJabber::TakeFlush(bool isDirection1, SFlush& flush, bool plain)
{
    SDirectionState& side = Side(isDirection1);
    const uint32_t held = side.heldLength;
    const uint32_t skip = side.ForwardedHeld();
    if (held == skip)
        return;
    flush.bytes.swap(side.held);
    flush.offset = skip;
    flush.length = held - skip;
    flush.target = OtherDirection(DirectionOf(isDirection1));
    if (!plain && compressionActive && compressionMethod == COMPRESSION_ZLIB) {
        ByteVector tail(flush.bytes.begin() + skip, flush.bytes.begin() + held);
        uint32_t length = flush.length;
        Recompress(DirectionOf(isDirection1), tail, length);
        flush.bytes.swap(tail);
        flush.offset = 0;
        flush.length = length;
    }
}

// ---- passing on

void CConnectionJabber::PassOn(const SFlush (&flushes)[2], SendOnwardCallback sendOnward_)
{
    // The packet leaves without the bytes the host forwarded itself.
    const uint32_t skip = compressedCall_ ? 0 : packetPrefix_ < packetLength ? packetPrefix_ : packetLength;
    packetPrefix_ = 0;
    for (const SFlush& flush : flushes)
        if (flush.length)
            sendOnward_(hostContext, state, flush.target, flush.bytes.data() + flush.offset, flush.length, 0);
    if (deflateInPieces_) {
        PassOnInPieces(sendOnward_);
        return;
    }
    // A compressed chunk that never became text goes on as it came. (The
    // packet that confirms compression was read plain.)
    const bool raw = compressedCall_ && !textInPacket_;
    if (raw && !raw_)
        return;  // the rest of a full inflation that gave no text
    const uint8_t* first = raw ? raw_ : PacketData();
    const uint32_t length = raw ? rawLength_ : packetLength;
    DumpTraffic("SENT_BACK", false, first ? first + skip : nullptr, length - skip, direction == DIR_SERVER_TO_CLIENT);
    sendOnward_(hostContext, state, OtherDirection(direction), first ? first + skip : nullptr, length - skip, 0);
}

// No room could be had for the deflated packet: it goes on in pieces, each
// deflated through a small buffer as it leaves.
void CConnectionJabber::PassOnInPieces(SendOnwardCallback sendOnward_)
{
    struct SEmit {
        CConnectionJabber& connection;
        SendOnwardCallback sendOnward;
        static void Piece(void* context, const uint8_t* piece, uint32_t length)
        {
            SEmit& emit = *static_cast<SEmit*>(context);
            CConnectionJabber& c = emit.connection;
            DumpTraffic("SENT_BACK", false, piece, length, c.direction == DIR_SERVER_TO_CLIENT);
            emit.sendOnward(c.hostContext, c.state, OtherDirection(c.direction), piece, length, 0);
        }
    } emit {*this, sendOnward_};
    if (!Side(direction == DIR_CLIENT_TO_SERVER)
             .Deflater()
             .DeflateInPieces(PacketData(), packetLength, &SEmit::Piece, &emit))
        TraceMessage("ERROR: Unable to recompress the stream (ZLib)!\r\n");
}

// A direction's held buffer is given back when large and empty; the
// packet's buffer goes back to the call's rooms, which do the same.
void CConnectionJabber::ReleaseLargeBuffers(bool isDirection1)
{
    if (Side(isDirection1).heldLength == 0)
        ReleaseIfLarge(Side(isDirection1).held);
}

// ---- the held-bytes budget

void CConnectionJabber::TellUninspected()
{
    if (toldUninspected_)
        return;
    toldUninspected_ = true;
    TraceMessage("Memory or the held bytes budget ran short - packets of this connection go on uninspected\r\n");
}

uint64_t CConnectionJabber::HeldBytes()
{
    const auto bytes = [](const SDirectionState& side) {
        return side.held.capacity() + side.pendingInput.capacity() + side.WebBytes();
    };
    return bytes(Side(true)) + bytes(Side(false));
}

void CConnectionJabber::AccountHeld()
{
    if (inspector && inspector->heldBudget.Update(*this, HeldBytes()))
        inspector->heldBudget.Enforce(*this);
}

void CConnectionJabber::PassHeldOnUnread()
{
    if (state != STATE_PROCESS_MODE)
        return;
    TraceMessage("Held bytes are past the budget - the connection holding the most passes them on uninspected\r\n");
    TellUninspected();
    if (webClient && !bosh) {
        PassWebHeldOnRaw(true);
        PassWebHeldOnRaw(false);
    } else if (!webClient) {
        // Read like a packet too large to hold: in the buffers of a call.
        CScratchLease lease;
        scratch_ = lease.Get();
        if (scratch_) {
            PassSideOnUnread(true);
            PassSideOnUnread(false);
        }
        scratch_ = nullptr;
    }
    // (An HTTP message of BOSH, held whole, cannot go on in part: it stays.)
    for (bool side : {true, false})
        if (Side(side).heldLength == 0)
            ByteVector().swap(Side(side).held);
    if (inspector)
        inspector->heldBudget.Update(*this, HeldBytes());
}

// What one direction holds goes on as if it were too large to hold.
void CConnectionJabber::PassSideOnUnread(bool isDirection1)
{
    SDirectionState& side = Side(isDirection1);
    if (side.heldLength <= side.ForwardedHeld())
        return;
    direction = DirectionOf(isDirection1);
    raw_ = nullptr;
    rawLength_ = 0;
    compressedCall_ = compressionActive;
    deflateInPieces_ = inflateFull_ = false;
    try {
        TakeIntoPacket(isDirection1, nullptr, 0);
        textInPacket_ = compressionActive;
        PassUnread(isDirection1);
        side.scanner.Clear();
        if (compressionActive)
            RecompressPacket();
        const SFlush none[2];
        PassOn(none, sendOnward);
    } catch (...) {
        TraceMessage("ERROR: General Exception raises\r\n");
    }
    packetLength = 0;
    packetPrefix_ = 0;
    ReturnPacketRoom();
}

// ---- one processing call

void CConnectionJabber::Process(int32_t direction_, const uint8_t* data, uint32_t length,
                                SendOnwardCallback sendOnward_, AnalyseBlockCallback analyseBlock_)
{
    if (state != STATE_PROCESS_MODE)
        return;
    if (!data || length == 0)
        return;  // nothing arrived: nothing to decide

    PrefetchChunk(data, length);
    const bool isDirection1 = direction_ == DIR_CLIENT_TO_SERVER;
    if (webClient && (isDirection1 || direction_ == DIR_SERVER_TO_CLIENT)) {
        ProcessWebChunk(isDirection1, direction_, data, length, sendOnward_, analyseBlock_);
        return;
    }
    CScratchLease lease;
    scratch_ = lease.Get();
    // A compressed chunk may give more text than one packet may hold: each
    // such packet is read and passed on in turn, all in this call.
    for (bool more = true; more; data = nullptr, length = 0) {
        more = ProcessChunk(isDirection1, direction_, data, length, sendOnward_, analyseBlock_);
        ReturnPacketRoom();
    }
    ReleaseLargeBuffers(isDirection1);
    scratch_ = nullptr;
    AccountHeld();
}

// One packet of the call: the chunk (none for the rest of a full
// inflation) taken in, read, settled and passed on. True when the chunk's
// inflation has more text to give.
bool CConnectionJabber::ProcessChunk(bool isDirection1, int32_t direction_, const uint8_t* data, uint32_t length,
                                     SendOnwardCallback sendOnward_, AnalyseBlockCallback analyseBlock_)
{
    const bool known = isDirection1 || direction_ == DIR_SERVER_TO_CLIENT;
    bool takenIn = false;
    bool inflated = false;
    bool caught = false;
    // A compressed chunk whose text zlib has taken (or that waits for room)
    // must never go on raw after an exception: zlib has read it.
    bool failedBeforeText = false;
    EOutcome outcome = EOutcome::Failed;
    SFlush flushes[2];
    inflateFull_ = false;
    try {
        if (!scratch_)
            throw std::bad_alloc();
        TakeIn(isDirection1, data, length);
        takenIn = true;
        direction = direction_;
        sendOnward = sendOnward_;
        analyseBlock = analyseBlock_;
        if (known)
            outcome = ReadPacket(isDirection1, inflated);
        if (!compressedCall_ && compressionActive) {
            // Compression starts with this packet: what the other direction
            // still holds came before the switch and goes on plain, ahead
            // of its compressed bytes.
            TakeFlush(!isDirection1, flushes[0], true);
            Side(!isDirection1).ClearHeld();
        }
        if (outcome != EOutcome::Held) {
            // Its bytes are on their way; a packet parsed at once never fed it.
            CXmlScanner& scanner = Side(isDirection1).scanner;
            if (scanner.Length() != 0)
                scanner.Clear();
            if (compressionActive && inflated && !RecompressPacket() && outcome != EOutcome::Fatal)
                outcome = EOutcome::Failed;
        }
        SettleState(outcome, flushes);
    } catch (const std::bad_alloc&) {
        NoteException(true);
        caught = true;
    } catch (...) {
        NoteException(false);
        caught = true;
    }
    if (caught) {
        RecoverAfterException(isDirection1, outcome == EOutcome::Held, textInPacket_);
        failedBeforeText = !textInPacket_;
    }

    if (!takenIn)
        ForwardUntaken(isDirection1, direction_, data, length, sendOnward_);
    else if (outcome != EOutcome::Held && !(failedBeforeText && compressedCall_))
        PassOn(flushes, sendOnward_);
    packetLength = 0;
    packetPrefix_ = 0;
    return inflateFull_ && takenIn && !caught && state == STATE_PROCESS_MODE;
}

// The packet's buffer goes back to the call's buffers for the next packet.
void CConnectionJabber::ReturnPacketRoom()
{
    if (scratch_ && packet.capacity() > scratch_->packetRoom.capacity())
        scratch_->packetRoom = std::move(packet);  // the smaller room goes
    else
        ByteVector().swap(packet);
}

// The chunk could not be taken in (no memory): pass on what the direction
// held and the chunk itself, in order, so no byte of the stream is lost.
void CConnectionJabber::ForwardUntaken(bool isDirection1, int32_t direction_, const uint8_t* data, uint32_t length,
                                       SendOnwardCallback sendOnward_)
{
    TellUninspected();
    const int32_t target = OtherDirection(direction_);
    SDirectionState& side = Side(isDirection1);
    const uint32_t skip = side.ForwardedHeld();
    if (!compressionActive && side.heldLength > skip)
        sendOnward_(hostContext, state, target, side.held.data() + skip, side.heldLength - skip, 0);
    if (!compressionActive)
        side.ClearHeld();
    sendOnward_(hostContext, state, target, data, length, 0);
}

// After an exception the packet goes onward as it stands; an inflated one is
// deflated first, since plain text inside a zlib stream breaks the receiver.
void CConnectionJabber::RecoverAfterException(bool isDirection1, bool heldBack, bool inflated)
{
    if (heldBack)
        return;
    Side(isDirection1).scanner.Clear();
    if (inflated && compressionActive) {
        try {
            RecompressPacket();
        } catch (...) {
            TraceMessage("ERROR: Unable to recompress the stream (ZLib)!\r\n");
        }
    }
}

}  // namespace iminsp
