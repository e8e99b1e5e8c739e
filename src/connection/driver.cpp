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

void TraceCompose(const char* first, const char* second, const char* third)
{
    if (!TraceEnabled())
        return;
    std::string line = std::string(first) + second + third;
    TraceMessage(line.c_str());
}

}  // namespace

// ---- detection

int32_t CConnectionJabber::Detect(int32_t direction_, const uint8_t* data, uint32_t length)
{
    if (!data || length == 0)
        return DETECT_REJECTED;
    DumpTraffic("DETECT", false, data, length, direction_ == DIR_SERVER_TO_CLIENT);
    if (detectVerdict == VERDICT_REJECTED)
        return DETECT_REJECTED;
    try {
        const uint32_t window = length < DETECT_WINDOW ? length : DETECT_WINDOW;
        if (!WindowHas(data, window, "stream:stream") || !WindowHas(data, window, "xmlns:stream") ||
            !WindowHas(data, window, "version")) {
            detectVerdict = VERDICT_REJECTED;
            return DETECT_REJECTED;
        }
        TraceMessage("Protocol Like Jabber. Detecting...\r\n");
        CXmlDocument document;
        CXmlNode* candidate = nullptr;
        if (document.Parse(data, length) && document.root) {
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
        if (candidate && EqualsNoCase(candidate->name, "stream:stream") && candidate->attributes) {
            int32_t score = 4;
            for (const CXmlAttribute* a = candidate->attributes; a && score > 0; a = a->next)
                if (QualifiesForDetection(*a))
                    --score;
            if (score <= 0) {
                TraceMessage("Jabber Protocol Detected!\r\n");
                detectVerdict = VERDICT_OPEN;
                return DETECT_ACCEPTED;
            }
        }
        detectVerdict = VERDICT_REJECTED;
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
    uint32_t result = 0;
    bool takenIn = false;
    // The other direction's held bytes, handed on when leaving process mode.
    ByteVector flush;
    uint32_t flushLength = 0;
    const bool otherIsDirection1 = !isDirection1;
    const int32_t otherHeldDirection = otherIsDirection1 ? DIR_CLIENT_TO_SERVER : DIR_SERVER_TO_CLIENT;

    auto dump = [&](const char* tag, bool common) { DumpTraffic(tag, common, PacketData(), packetLength, fromServer); };

    try {
        // Take in the chunk.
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
            if (compressionActive)
                result = InflateIntoPacket(isDirection1, inflated);
        }

        if (result == STATE_PROCESS_MODE) {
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
        if (state != STATE_PROCESS_MODE) {
            TraceMessage("Exiting process mode\r\n");
            // Bytes the other direction held back were already taken from its
            // peer: hand them on rather than drop them.
            flushLength = HeldLength(otherIsDirection1);
            if (flushLength) {
                flush.swap(HeldBytes(otherIsDirection1));
                if (compressionActive && compressionMethod == COMPRESSION_ZLIB)
                    Recompress(otherHeldDirection, flush, flushLength);
            }
            ClearHeld(true);
            ClearHeld(false);
            detectVerdict = VERDICT_OPEN;
        }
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
        dump("SENT_BACK", false);
        if (flushLength)
            sendOnward_(hostContext, state, OtherDirection(otherHeldDirection), flush.data(), flushLength, 0);
        sendOnward_(hostContext, state, OtherDirection(direction), PacketData(), packetLength, 0);
    }
    packetLength = 0;
}

// The chunk could not be taken in (no memory): pass on what the direction
// held and the chunk itself, in order, so no byte of the stream is lost.
void CConnectionJabber::ForwardUntaken(bool isDirection1, int32_t direction_, const uint8_t* data, uint32_t length,
                                       SendOnwardCallback sendOnward_)
{
    const int32_t target = OtherDirection(direction_);
    if (!compressionActive && HeldLength(isDirection1)) {
        sendOnward_(hostContext, state, target, HeldBytes(isDirection1).data(), HeldLength(isDirection1), 0);
        ClearHeld(isDirection1);
    }
    sendOnward_(hostContext, state, target, data, length, 0);
}

// Inflates the raw chunk in packet behind the direction's held-back text.
uint32_t CConnectionJabber::InflateIntoPacket(bool isDirection1, bool& inflated)
{
    if (compressionMethod != COMPRESSION_ZLIB) {
        TraceMessage("Unknown compression method is used - impossible to unpack and parse it\r\n");
        return FAILURE_MARK;
    }
    ByteVector output;
    uint32_t outLength = 0;
    if (!InflateChunk(direction, PacketData(), packetLength, output, outLength) || output.empty() ||
        outLength == 0) {
        TraceCompose("ERROR: Unable to decompress the stream (", "ZLib", ")!\r\n");
        return FAILURE_MARK;
    }
    TakeIntoPacket(isDirection1, output.data(), outLength);
    inflated = true;
    TraceCompose("Decompression is completed successfully (", "ZLib", ")\r\n");
    DumpTraffic("DECOMPRESSED", false, PacketData(), packetLength, direction == DIR_SERVER_TO_CLIENT);
    return STATE_PROCESS_MODE;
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
