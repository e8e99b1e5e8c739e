// Stream detection and the processing driver: the spine of the plug-in.
#include <cstring>
#include <new>
#include <string>

#include "connection/connection.h"
#include "trace/trace.h"

namespace iminsp {

namespace {

constexpr uint32_t FAILURE_MARK = 0xFFFFFFFFu;
constexpr int32_t VERDICT_OPEN = 0;
constexpr int32_t VERDICT_REJECTED = 2;

int32_t OtherDirection(int32_t direction)
{
    return direction == DIR_CLIENT_TO_SERVER ? DIR_SERVER_TO_CLIENT
                                             : direction == DIR_SERVER_TO_CLIENT ? DIR_CLIENT_TO_SERVER : direction;
}

bool ValueHasPeriod(const CXmlAttribute& attribute)
{
    return attribute.value.find('.') != ByteString::npos;
}

// Whether one attribute of the stream header counts towards acceptance.
bool QualifiesForDetection(const CXmlAttribute& attribute)
{
    if (EqualsNoCase(attribute.name, "to") || EqualsNoCase(attribute.name, "from") || EqualsNoCase(attribute.name, "xml:lang"))
        return !attribute.value.empty();
    if (EqualsNoCase(attribute.name, "xmlns"))
        return EqualsNoCase(attribute.value, "jabber:client") || EqualsNoCase(attribute.value, "jabber:server");
    if (EqualsNoCase(attribute.name, "xmlns:stream") || EqualsNoCase(attribute.name, "version"))
        return ValueHasPeriod(attribute);
    return false;
}

bool WindowHas(const uint8_t* data, uint32_t window, const char* word)
{
    return FindNoCase(reinterpret_cast<const char*>(data), window, word, static_cast<uint32_t>(std::strlen(word))) !=
           nullptr;
}

// The server's answer to STARTTLS, from which on the stream is TLS records:
// a stanza named proceed in the TLS namespace. Stanzas are the top-level
// elements and those directly inside an open declaration or stream header.
bool ProceedsToTls(const CXmlDocument& document)
{
    static const char tlsNamespace[] = "urn:ietf:params:xml:ns:xmpp-tls";
    for (const CXmlNode* node = document.root; node;) {
        if (EqualsNoCase(node->name, "proceed")) {
            for (const CXmlAttribute* a = node->attributes; a; a = a->next)
                if (a->name == "xmlns" && a->value == tlsNamespace)
                    return true;
        }
        const bool container = node->kind == XML_KIND_OPEN &&
                               xmltoken::IsContainerName(reinterpret_cast<const uint8_t*>(node->name.data()),
                                                         static_cast<uint32_t>(node->name.size()));
        node = container ? node->firstChild : node->nextSibling;
    }
    return false;
}

void TraceCompose(const char* first, const char* second, const char* third)
{
    if (!TraceEnabled())
        return;
    std::string line = std::string(first) + second + third;
    TraceMessage(line.c_str());
}

}  // namespace

// ---- detection

namespace {

bool StartsLikeNoCase(const uint8_t* s, uint32_t n, const char* word, uint32_t wordLength)
{
    const uint32_t m = n < wordLength ? n : wordLength;
    return CompareNoCase(reinterpret_cast<const char*>(s), m, word, m) == 0 || m == 0;
}

uint32_t SkipBlanks(const uint8_t* s, uint32_t i, uint32_t n)
{
    while (i < n && xmltoken::IsSpace(s[i]))
        ++i;
    return i;
}

// Whether s[0, n) may still grow into a stream header: blanks, an XML
// declaration (whole or begun), blanks, and the beginning of a stream:stream
// start tag that has not closed. Clients write the declaration and the
// header separately, and TCP may cut a header anywhere.
bool MayBecomeStreamHeader(const uint8_t* s, uint32_t n)
{
    static const char declaration[] = "<?xml";
    static const char header[] = "<stream:stream";
    const uint32_t declarationLength = sizeof declaration - 1;
    const uint32_t headerLength = sizeof header - 1;
    uint32_t i = SkipBlanks(s, 0, n);
    if (i + 1 < n && s[i + 1] == '?') {
        if (!StartsLikeNoCase(s + i, n - i, declaration, declarationLength))
            return false;
        const uint8_t* gt = xmltoken::FindByte(s + i + 1, s + n, '>');
        if (xmltoken::FindByte(s + i + 1, gt ? gt : s + n, '<'))
            return false;
        if (!gt)
            return true;  // the declaration is still arriving
        if (gt[-1] != '?')
            return false;
        i = SkipBlanks(s, static_cast<uint32_t>(gt - s) + 1, n);
    }
    if (!StartsLikeNoCase(s + i, n - i, header, headerLength))
        return false;
    if (n - i <= headerLength)
        return true;
    if (!xmltoken::IsSpace(s[i + headerLength]))
        return false;
    // Its attributes are arriving: the tag has not closed, and no other tag began.
    xmltoken::TagEndSearch search;
    return !xmltoken::FindTagEnd(search, s + i, n - i) && !xmltoken::FindByte(s + i + 1, s + n, '<');
}

// Length of data up to the end of its first stream:stream start tag, or the
// whole length when it has none: what follows the header (a stanza that
// TCP cut in two, say) does not change the verdict on it.
uint32_t StreamHeaderEnd(const uint8_t* data, uint32_t length)
{
    const uint8_t* end = data + length;
    for (const uint8_t* lt = xmltoken::FindByte(data, end, '<'); lt;) {
        xmltoken::TagEndSearch search;
        const uint32_t e = xmltoken::FindTagEnd(search, lt, static_cast<uint32_t>(end - lt));
        if (!e)
            break;
        const xmltoken::TagInfo info = xmltoken::ClassifyTag(lt, e);
        if (info.type == xmltoken::TagType::Start &&
            CompareNoCase(reinterpret_cast<const char*>(lt + info.nameStart), info.nameEnd - info.nameStart,
                          "stream:stream", 13) == 0)
            return static_cast<uint32_t>(lt - data) + e + 1;
        lt = xmltoken::FindByte(lt + e + 1, end, '<');
    }
    return length;
}

}  // namespace

// Judges the bytes as the opening of an XMPP stream.
bool CConnectionJabber::JudgeStreamHeader(const uint8_t* data, uint32_t length)
{
    const uint32_t window = length < DETECT_WINDOW ? length : DETECT_WINDOW;
    if (!WindowHas(data, window, "stream:stream") || !WindowHas(data, window, "xmlns:stream") ||
        !WindowHas(data, window, "version"))
        return false;
    TraceMessage("Protocol Like Jabber. Detecting...\r\n");
    CXmlDocument document;
    CXmlNode* candidate = nullptr;
    if (document.Parse(data, StreamHeaderEnd(data, length)) && document.root) {
        candidate = document.root;
        if (EqualsNoCase(candidate->name, "?xml"))
            candidate = candidate->firstChild;
        if (candidate) {
            CXmlNodeList* open = document.CollectByKind(XML_KIND_OPEN, candidate);
            if (open->node)
                candidate = open->node;
            delete open;
        }
    }
    if (!candidate || !EqualsNoCase(candidate->name, "stream:stream") || !candidate->attributes)
        return false;
    int32_t score = 4;
    for (const CXmlAttribute* a = candidate->attributes; a && score > 0; a = a->next)
        if (QualifiesForDetection(*a))
            --score;
    return score <= 0;
}

int32_t CConnectionJabber::Detect(int32_t direction_, const uint8_t* data, uint32_t length)
{
    if (!data || length == 0)
        return DETECT_REJECTED;
    DumpTraffic("DETECT", false, data, length, direction_ == DIR_SERVER_TO_CLIENT);
    if (detectVerdict == VERDICT_REJECTED)
        return DETECT_REJECTED;
    try {
        // The chunk is judged behind what this direction offered before and
        // may still be the beginning of a stream header.
        ByteString& kept = DetectKept(direction_ == DIR_CLIENT_TO_SERVER);
        const uint8_t* bytes = data;
        uint32_t total = length;
        ByteString joined;
        if (!kept.empty()) {
            joined.reserve(kept.size() + length);
            joined.assign(kept).append(reinterpret_cast<const char*>(data), length);
            bytes = reinterpret_cast<const uint8_t*>(joined.data());
            total = static_cast<uint32_t>(joined.size());
        }
        if (JudgeStreamHeader(bytes, total)) {
            TraceMessage("Jabber Protocol Detected!\r\n");
            detectVerdict = VERDICT_OPEN;
            return DETECT_ACCEPTED;
        }
        if (total <= DETECT_WINDOW && MayBecomeStreamHeader(bytes, total)) {
            TraceMessage("Stream header not complete yet - keeping it for the next chunk\r\n");
            kept.assign(reinterpret_cast<const char*>(bytes), total);
            return DETECT_REJECTED;
        }
        detectVerdict = VERDICT_REJECTED;
        detectKept1.clear();
        detectKept2.clear();
        return DETECT_REJECTED;
    } catch (const std::bad_alloc&) {
        TraceMessage("ERROR: Bad_alloc Exception raises (detection)\r\n");
    } catch (...) {
        TraceMessage("ERROR: General Exception raises (detection)\r\n");
    }
    return DETECT_REJECTED;
}

// ---- processing

// Appends bytes behind what the direction holds back and moves the whole into
// packet, followed by zero trailer bytes. The held buffer keeps growing in
// place between chunks, so a packet arriving in many chunks is copied once.
void CConnectionJabber::TakeIntoPacket(bool isDirection1, const uint8_t* data, uint32_t length)
{
    ByteVector& held = HeldBytes(isDirection1);
    uint32_t& heldLength = HeldLength(isDirection1);
    const size_t total = static_cast<size_t>(heldLength) + length;
    GrowVector(held, total + PACKET_TRAILER_BYTES + 1);
    if (length)
        std::memcpy(held.data() + heldLength, data, length);
    std::memset(held.data() + total, 0, PACKET_TRAILER_BYTES + 1);
    packet.swap(held);
    packetLength = static_cast<uint32_t>(total);
    held.clear();
    heldLength = 0;
}

// Keeps the packet as the direction's held-back bytes; the scanner of that
// direction has already read them.
void CConnectionJabber::HoldBack(bool isDirection1)
{
    ByteVector& held = HeldBytes(isDirection1);
    packet.swap(held);
    HeldLength(isDirection1) = packetLength;
    packet.clear();
}

// Deflates the bytes for the peer of direction_ when the stream is compressed.
void CConnectionJabber::Recompress(int32_t direction_, ByteVector& bytes, uint32_t& length)
{
    ByteVector output;
    uint32_t outLength = 0;
    if (DeflateChunk(direction_, bytes.data(), length, output, outLength) && outLength) {
        bytes.swap(output);
        length = outLength;
    }
}

// The bytes detection kept for this direction go in front of its first
// chunk; the host has forwarded them already.
void CConnectionJabber::TakeInDetectKept(bool isDirection1)
{
    ByteString& kept = DetectKept(isDirection1);
    if (kept.empty())
        return;
    if (!compressionActive) {
        ByteVector& held = HeldBytes(isDirection1);
        uint32_t& heldLength = HeldLength(isDirection1);
        GrowVector(held, heldLength + kept.size());
        std::memcpy(held.data() + heldLength, kept.data(), kept.size());
        heldLength += static_cast<uint32_t>(kept.size());
        ForwardedPrefix(isDirection1) += static_cast<uint32_t>(kept.size());
    }
    kept.clear();
}

// Moves what a direction holds into flush, without what was forwarded
// already; deflated first when the stream is compressed.
void CConnectionJabber::TakeFlush(bool isDirection1, SFlush& flush)
{
    const uint32_t held = HeldLength(isDirection1);
    const uint32_t skip = ForwardedPrefix(isDirection1) < held ? ForwardedPrefix(isDirection1) : held;
    if (held == skip)
        return;
    flush.bytes.swap(HeldBytes(isDirection1));
    flush.offset = skip;
    flush.length = held - skip;
    flush.target = OtherDirection(isDirection1 ? DIR_CLIENT_TO_SERVER : DIR_SERVER_TO_CLIENT);
    if (compressionActive && compressionMethod == COMPRESSION_ZLIB) {
        ByteVector tail(flush.bytes.begin() + skip, flush.bytes.begin() + held);
        uint32_t length = flush.length;
        Recompress(isDirection1 ? DIR_CLIENT_TO_SERVER : DIR_SERVER_TO_CLIENT, tail, length);
        flush.bytes.swap(tail);
        flush.offset = 0;
        flush.length = length;
    }
}

// Bytes held for either peer were already taken from their sender: they are
// handed on rather than dropped, and detection opens again.
void CConnectionJabber::LeaveProcessMode(SFlush (&flushes)[2])
{
    TraceMessage("Exiting process mode\r\n");
    TakeFlush(!(direction == DIR_CLIENT_TO_SERVER), flushes[0]);
    TakeFlush(direction == DIR_CLIENT_TO_SERVER, flushes[1]);
    ClearHeld(true);
    ClearHeld(false);
    detectKept1.clear();
    detectKept2.clear();
    detectVerdict = VERDICT_OPEN;
}

void CConnectionJabber::Process(int32_t direction_, const uint8_t* data, uint32_t length,
                                SendOnwardCallback sendOnward_, AnalyseBlockCallback analyseBlock_)
{
    if (state != STATE_PROCESS_MODE)
        return;
    if (!data || length == 0)
        return;  // nothing arrived: nothing to decide

    const bool isDirection1 = direction_ == DIR_CLIENT_TO_SERVER;
    const bool fromServer = direction_ == DIR_SERVER_TO_CLIENT;
    bool heldBack = false;
    bool inflated = false;
    bool startsTls = false;
    uint32_t result = 0;
    bool takenIn = false;
    SFlush flushes[2];

    auto dump = [&](const char* tag, bool common) { DumpTraffic(tag, common, PacketData(), packetLength, fromServer); };

    try {
        // Take in the chunk.
        TakeInDetectKept(isDirection1);
        if (compressionActive)
            CopyPacket(data, length);
        else
            TakeIntoPacket(isDirection1, data, length);
        takenIn = true;

        direction = direction_;
        sendOnward = sendOnward_;
        analyseBlock = analyseBlock_;
        if (direction_ != DIR_CLIENT_TO_SERVER && direction_ != DIR_SERVER_TO_CLIENT) {
            result = FAILURE_MARK;
        } else {
            dump("", true);
            result = STATE_PROCESS_MODE;
            if (compressionActive) {
                switch (InflateIntoPacket(isDirection1)) {
                case EInflated::Text: inflated = true; break;
                case EInflated::NothingYet: heldBack = true; break;
                case EInflated::Failed: result = FAILURE_MARK; break;
                }
            }
        }

        if (result == STATE_PROCESS_MODE && !heldBack) {
            CXmlScanner& scanner = Scanner(isDirection1);
            scanner.Feed(PacketData(), packetLength);
            int32_t status = scanner.Classify();
            CXmlDocument document;
            if (status == XML_PARSE_COMPLETE) {
                document.Parse(PacketData(), packetLength);
                status = document.status;
            }
            if (status == XML_PARSE_INCOMPLETE && packetLength <= MAX_HELD_BYTES) {
                dump("INCOMPLETE", false);
                TraceMessage("Packet is incompleted\r\n");
                HoldBack(isDirection1);
                heldBack = true;
            } else if (status == XML_PARSE_INCOMPLETE) {
                TraceMessage("Packet is too large to hold back\r\n");
                result = FAILURE_MARK;
            } else if (status == XML_PARSE_COMPLETE) {
                TraceMessage("Packet is OK\r\n");
                dump("XMLCompleted", false);
                AnalysePacket(document);
                NegotiateCompression(document);
                startsTls = fromServer && ProceedsToTls(document);
            } else {
                dump("NOT-XML", false);
                TraceMessage("Packet is not XML. Exiting processing mode and getting back to detect mode\r\n");
                failureCount = FAILURE_LIMIT;
                result = FAILURE_MARK;
            }
        }
        if (!heldBack) {
            Scanner(isDirection1).Clear();  // its bytes are on their way
            if (compressionActive && inflated && !RecompressPacket())
                result = FAILURE_MARK;
        }

        // Connection state.
        state = result;
        if (result == FAILURE_MARK) {
            if (++failureCount >= FAILURE_LIMIT) {
                state = STATE_DETECT_MODE;
                failureCount = 0;
            } else {
                state = STATE_PROCESS_MODE;
            }
        } else {
            failureCount = 0;
        }
        if (startsTls) {
            // From here on the bytes are TLS records, not XML.
            TraceMessage("TLS negotiation proceeds - the stream is no longer readable\r\n");
            state = STATE_DETECT_MODE;
        }
        if (state != STATE_PROCESS_MODE)
            LeaveProcessMode(flushes);
    } catch (const std::bad_alloc&) {
        state = STATE_PROCESS_MODE;
        TraceMessage("ERROR: Bad_alloc Exception raises\r\n");
        RecoverAfterException(isDirection1, heldBack, inflated);
    } catch (...) {
        state = STATE_PROCESS_MODE;
        TraceMessage("ERROR: General Exception raises\r\n");
        RecoverAfterException(isDirection1, heldBack, inflated);
    }

    // Finish.
    itemList.reset();
    extractionResult.reset();
    if (!takenIn) {
        ForwardUntaken(isDirection1, direction_, data, length, sendOnward_);
    } else if (!heldBack) {
        // The packet leaves without the bytes the host forwarded itself.
        uint32_t& forwarded = ForwardedPrefix(isDirection1);
        const uint32_t skip = compressionActive ? 0 : forwarded < packetLength ? forwarded : packetLength;
        forwarded = 0;
        for (const SFlush& flush : flushes)
            if (flush.length)
                sendOnward_(hostContext, state, flush.target, flush.bytes.data() + flush.offset, flush.length, 0);
        uint8_t* first = PacketData();
        DumpTraffic("SENT_BACK", false, first ? first + skip : nullptr, packetLength - skip, fromServer);
        sendOnward_(hostContext, state, OtherDirection(direction), first ? first + skip : nullptr,
                    packetLength - skip, 0);
    }
    packetLength = 0;
}

// The chunk could not be taken in (no memory): pass on what the direction
// held and the chunk itself, in order, so no byte of the stream is lost.
void CConnectionJabber::ForwardUntaken(bool isDirection1, int32_t direction_, const uint8_t* data, uint32_t length,
                                       SendOnwardCallback sendOnward_)
{
    const int32_t target = OtherDirection(direction_);
    const uint32_t held = HeldLength(isDirection1);
    const uint32_t skip = ForwardedPrefix(isDirection1) < held ? ForwardedPrefix(isDirection1) : held;
    if (!compressionActive && held > skip)
        sendOnward_(hostContext, state, target, HeldBytes(isDirection1).data() + skip, held - skip, 0);
    if (!compressionActive)
        ClearHeld(isDirection1);
    sendOnward_(hostContext, state, target, data, length, 0);
}

// Inflates the raw chunk in packet behind the direction's held-back text. A
// chunk zlib takes without giving bytes (a header, a flush marker, part of a
// block) leaves everything as it was; only corrupt data fails, and then
// this direction's text has a hole, so process mode ends.
CConnectionJabber::EInflated CConnectionJabber::InflateIntoPacket(bool isDirection1)
{
    if (compressionMethod != COMPRESSION_ZLIB) {
        TraceMessage("Unknown compression method is used - impossible to unpack and parse it\r\n");
        return EInflated::Failed;
    }
    ByteVector output;
    uint32_t outLength = 0;
    const bool produced = InflateChunk(direction, PacketData(), packetLength, output, outLength) && outLength;
    CZlibInStream& inflater = isDirection1 ? inflate1 : inflate2;
    if (!produced && !inflater.Failed()) {
        TraceCompose("Decompression gave no bytes yet (", "ZLib", ") - waiting for more\r\n");
        return EInflated::NothingYet;
    }
    if (!produced) {
        TraceCompose("ERROR: Unable to decompress the stream (", "ZLib", ")!\r\n");
        failureCount = FAILURE_LIMIT;
        return EInflated::Failed;
    }
    TakeIntoPacket(isDirection1, output.data(), outLength);
    TraceCompose("Decompression is completed successfully (", "ZLib", ")\r\n");
    DumpTraffic("DECOMPRESSED", false, PacketData(), packetLength, direction == DIR_SERVER_TO_CLIENT);
    return EInflated::Text;
}

// Deflates the whole packet again for its receiver; false when that failed.
bool CConnectionJabber::RecompressPacket()
{
    TraceMessage("Have we got to recompress packet?\r\n");
    bool ok = true;
    if (compressionMethod == COMPRESSION_ZLIB) {
        TraceMessage("Compression method is ZLib - recompression is neccessary\r\n");
        ByteVector output;
        uint32_t outLength = 0;
        if (DeflateChunk(direction, PacketData(), packetLength, output, outLength) && !output.empty() && outLength) {
            CopyPacket(output.data(), outLength);
            TraceMessage("Recompression is completed successfully (Zlib)\r\n");
            DumpTraffic("RECOMPRESSED", false, PacketData(), packetLength, direction == DIR_SERVER_TO_CLIENT);
        } else {
            TraceMessage("ERROR: Unable to recompress the stream (ZLib)!\r\n");
            ok = false;
        }
    }
    TraceMessage("Recompression work is completed\r\n");
    return ok;
}

// After an exception the packet goes onward as it stands; an inflated one is
// deflated first, since plain text inside a zlib stream breaks the receiver.
void CConnectionJabber::RecoverAfterException(bool isDirection1, bool heldBack, bool inflated)
{
    if (heldBack)
        return;
    Scanner(isDirection1).Clear();
    if (inflated && compressionActive) {
        try {
            RecompressPacket();
        } catch (...) {
            TraceMessage("ERROR: Unable to recompress the stream (ZLib)!\r\n");
        }
    }
}

// Watches complete packets for the stream-compression handshake.
void CConnectionJabber::NegotiateCompression(CXmlDocument& document)
{
    if (compressionActive)
        return;
    if (direction == DIR_CLIENT_TO_SERVER) {
        if (CXmlNode* request = FindCompressRequest(&document))
            compressionMethod = GetCompressionMethod(&document, request);
    } else if (direction == DIR_SERVER_TO_CLIENT) {
        compressionActive = IsCompressionAccepted(&document);
    }
}

}  // namespace iminsp
