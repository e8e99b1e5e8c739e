#include "replay.h"

#include <pcap/pcap.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>

#include <tins/exceptions.h>
#include <tins/ip.h>
#include <tins/ipv6.h>
#include <tins/packet.h>
#include <tins/tcp.h>
#include <tins/tcp_ip/stream_follower.h>

namespace iminsp_host {

namespace {

namespace fs = std::filesystem;

// Link-layer types by their registered numbers, so that captures from other
// platforms read the same whatever this libpcap defines.
constexpr int LINK_NULL = 0;  // BSD loopback, host byte order family
constexpr int LINK_ETHERNET = 1;
constexpr int LINK_RAW_OPENBSD = 12;  // raw IP on some systems
constexpr int LINK_RAW_ALT = 14;
constexpr int LINK_LOOP = 108;  // loopback, network byte order family
constexpr int LINK_RAW = 101;
constexpr int LINK_LINUX_SLL = 113;
constexpr int LINK_IPV4 = 228;
constexpr int LINK_IPV6 = 229;
constexpr int LINK_LINUX_SLL2 = 276;

constexpr uint16_t ETHERTYPE_IPV4 = 0x0800;
constexpr uint16_t ETHERTYPE_IPV6 = 0x86dd;
constexpr uint16_t ETHERTYPE_VLAN = 0x8100;
constexpr uint16_t ETHERTYPE_QINQ = 0x88a8;

uint16_t Be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

// Finds the IP header behind the link layer: its offset, or -1 when the frame
// carries no IP.
long IpOffset(int link, const uint8_t* frame, size_t length)
{
    switch (link) {
    case LINK_ETHERNET: {
        size_t offset = 12;
        while (offset + 2 <= length) {
            uint16_t type = Be16(frame + offset);
            if (type == ETHERTYPE_VLAN || type == ETHERTYPE_QINQ) {
                offset += 4;
                continue;
            }
            return (type == ETHERTYPE_IPV4 || type == ETHERTYPE_IPV6) ? static_cast<long>(offset + 2) : -1;
        }
        return -1;
    }
    case LINK_LINUX_SLL:
        if (length < 16)
            return -1;
        return (Be16(frame + 14) == ETHERTYPE_IPV4 || Be16(frame + 14) == ETHERTYPE_IPV6) ? 16 : -1;
    case LINK_LINUX_SLL2:
        if (length < 20)
            return -1;
        return (Be16(frame) == ETHERTYPE_IPV4 || Be16(frame) == ETHERTYPE_IPV6) ? 20 : -1;
    case LINK_NULL:
    case LINK_LOOP: return length >= 4 ? 4 : -1;
    case LINK_RAW:
    case LINK_RAW_OPENBSD:
    case LINK_RAW_ALT:
    case LINK_IPV4:
    case LINK_IPV6: return 0;
    default: return -1;
    }
}

// Writes what the host forwards for one connection into two files.
class FileSink : public PeerSink {
public:
    FileSink(const std::string& dir, uint64_t id)
    {
        if (dir.empty())
            return;
        const fs::path base = fs::path(dir) / ("conn-" + std::to_string(id));
        files_[kToServer] = std::fopen((base.string() + "-to-server.bin").c_str(), "wb");
        files_[kToClient] = std::fopen((base.string() + "-to-client.bin").c_str(), "wb");
    }
    ~FileSink() override
    {
        for (std::FILE* f : files_)
            if (f)
                std::fclose(f);
    }
    void Send(Peer to, const uint8_t* data, size_t length) override
    {
        if (files_[to])
            std::fwrite(data, 1, length, files_[to]);
    }

private:
    std::FILE* files_[3] = {nullptr, nullptr, nullptr};
};

// Follows the TCP streams of a capture and reports each chat connection's
// payload to a visitor, in capture order.
class StreamReader {
public:
    StreamReader(const ReplayOptions& options, CaptureVisitor& visitor) : options_(options), visitor_(visitor)
    {
        follower_.follow_partial_streams(true);
        follower_.new_stream_callback([this](Tins::TCPIP::Stream& stream) { OnNewStream(stream); });
        follower_.stream_termination_callback(
            [this](Tins::TCPIP::Stream& stream, Tins::TCPIP::StreamFollower::TerminationReason) { End(&stream); });
    }

    void Packet(Tins::PDU& ip, const timeval& ts)
    {
        Tins::Packet packet(ip, Tins::Timestamp(ts));
        follower_.process_packet(packet);
    }

    void EndAll()
    {
        while (!open_.empty())
            End(open_.begin()->first);
    }

private:
    void OnNewStream(Tins::TCPIP::Stream& stream)
    {
        bool serverPort = options_.ports.count(stream.server_port()) > 0;
        bool clientPort = options_.ports.count(stream.client_port()) > 0;
        if (!serverPort && !clientPort) {
            stream.ignore_client_data();
            stream.ignore_server_data();
            return;
        }
        // The side that opened the stream (libtins's "client") talks to the
        // chat port; otherwise the directions are swapped.
        const uint64_t id = ++connections_;
        open_[&stream] = id;
        if (options_.verbose)
            std::fprintf(stderr, "jabber-inspect: [%llu] connection %u -> %u%s\n", static_cast<unsigned long long>(id),
                         stream.client_port(), stream.server_port(),
                         stream.is_partial_stream() ? " (joined after its start)" : "");
        visitor_.Opened(id);
        int32_t fromInitiator = serverPort ? IMINSP_DIR_CLIENT_TO_SERVER : IMINSP_DIR_SERVER_TO_CLIENT;
        int32_t fromResponder = serverPort ? IMINSP_DIR_SERVER_TO_CLIENT : IMINSP_DIR_CLIENT_TO_SERVER;
        stream.client_data_callback(
            [this, fromInitiator](Tins::TCPIP::Stream& s) { Data(&s, fromInitiator, s.client_payload()); });
        stream.server_data_callback(
            [this, fromResponder](Tins::TCPIP::Stream& s) { Data(&s, fromResponder, s.server_payload()); });
        stream.stream_closed_callback([this](Tins::TCPIP::Stream& s) { End(&s); });
    }

    void Data(Tins::TCPIP::Stream* stream, int32_t direction, Tins::TCPIP::Stream::payload_type& payload)
    {
        auto it = open_.find(stream);
        if (it == open_.end() || payload.empty())
            return;
        visitor_.Data(it->second, direction, payload.data(), payload.size());
        payload.clear();
    }

    void End(Tins::TCPIP::Stream* stream)
    {
        auto it = open_.find(stream);
        if (it == open_.end())
            return;
        const uint64_t id = it->second;
        open_.erase(it);
        visitor_.Closed(id);
    }

    const ReplayOptions& options_;
    CaptureVisitor& visitor_;
    Tins::TCPIP::StreamFollower follower_;
    std::map<Tins::TCPIP::Stream*, uint64_t> open_;
    uint64_t connections_ = 0;
};

std::string SizeText(double bytes)
{
    const char* units[] = {"bytes", "KB", "MB", "GB", "TB"};
    int unit = 0;
    while (bytes >= 1000 && unit < 4) {
        bytes /= 1000;
        ++unit;
    }
    char text[32];
    std::snprintf(text, sizeof text, unit ? "%.1f %s" : "%.0f %s", bytes, units[unit]);
    return text;
}

// One line on standard error, rewritten in place (and cleared to its end) at
// most four times a second.
class Progress {
public:
    Progress(bool on, pcap_t* capture, const std::string& path) : on_(on), file_(pcap_file(capture))
    {
        std::error_code failed;
        size_ = fs::file_size(path, failed);
        if (failed)
            size_ = 0;
    }

    void Update(const ReplaySummary& summary)
    {
        if (!on_ || (summary.packets & 255) != 0)
            return;
        auto now = std::chrono::steady_clock::now();
        if (shown_ && now - last_ < std::chrono::milliseconds(250))
            return;
        last_ = now;
        Show(summary, "");
    }

    void Finish(const ReplaySummary& summary)
    {
        if (on_)
            Show(summary, "\n");
    }

private:
    void Show(const ReplaySummary& summary, const char* end)
    {
        long at = file_ ? std::ftell(file_) : -1;
        uint64_t read = at < 0 ? 0 : static_cast<uint64_t>(at);
        if (size_ && read > size_)
            read = size_;
        std::string share = size_ ? " (" + std::to_string(read * 100 / size_) + "%)" : "";
        std::fprintf(stderr, "\rjabber-inspect: %s of %s read%s, %llu packets, %llu chat connection(s)\x1b[K%s",
                     SizeText(static_cast<double>(read)).c_str(), SizeText(static_cast<double>(size_)).c_str(),
                     share.c_str(), static_cast<unsigned long long>(summary.packets),
                     static_cast<unsigned long long>(summary.connections), end);
        std::fflush(stderr);
        shown_ = true;
    }

    bool on_;
    std::FILE* file_;
    uint64_t size_ = 0;
    bool shown_ = false;
    std::chrono::steady_clock::time_point last_;
};

struct FollowedConnection {
    std::unique_ptr<FileSink> sink;
    std::unique_ptr<HostConnection> connection;
};

// Feeds every connection of the capture to a HostConnection of its own.
class Replayer : public CaptureVisitor {
public:
    Replayer(const ReplayOptions& options, PluginHost& host, Analyser& analyser, ReplaySummary* summary,
             Progress* progress)
        : options_(options), host_(host), analyser_(analyser), summary_(summary), progress_(progress)
    {
    }

    void Frame() override { progress_->Update(*summary_); }

    void Opened(uint64_t id) override
    {
        summary_->connections += 1;
        FollowedConnection& followed = open_[id];
        followed.sink = std::make_unique<FileSink>(options_.forwardedDir, id);
        followed.connection =
            std::make_unique<HostConnection>(host_, &analyser_, followed.sink.get(), id, options_.verbose);
    }

    void Data(uint64_t id, int32_t direction, const uint8_t* data, size_t length) override
    {
        auto it = open_.find(id);
        if (it == open_.end())
            return;
        summary_->chunks += 1;
        summary_->bytesIn += length;
        it->second.connection->Feed(direction, data, length);
    }

    void Closed(uint64_t id) override
    {
        auto it = open_.find(id);
        if (it == open_.end())
            return;
        HostConnection& c = *it->second.connection;
        c.Finish(IMINSP_DIR_CLIENT_TO_SERVER);
        c.Finish(IMINSP_DIR_SERVER_TO_CLIENT);
        ConnectionStats stats = c.Stats();
        summary_->bytesOut += stats.bytesOut[kToClient] + stats.bytesOut[kToServer];
        summary_->acceptedConnections += stats.acceptances > 0 ? 1 : 0;
        summary_->leftProcessMode += stats.leftProcessMode;
        summary_->heldAtEnd += stats.heldAtEnd;
        summary_->lostByPlugin += stats.lostByPlugin;
        summary_->flushCalls += stats.flushCalls;
        open_.erase(it);
    }

private:
    const ReplayOptions& options_;
    PluginHost& host_;
    Analyser& analyser_;
    ReplaySummary* summary_;
    Progress* progress_;
    std::map<uint64_t, FollowedConnection> open_;
};

}  // namespace

bool ReadCapture(pcap_t* capture, const ReplayOptions& options, CaptureVisitor& visitor, uint64_t* packets,
                 std::string* error)
{
    const int link = pcap_datalink(capture);
    StreamReader reader(options, visitor);
    pcap_pkthdr* header = nullptr;
    const u_char* frame = nullptr;
    int rc;
    while ((rc = pcap_next_ex(capture, &header, &frame)) == 1) {
        visitor.Frame();
        if (packets)
            *packets += 1;
        long offset = IpOffset(link, frame, header->caplen);
        if (offset < 0 || static_cast<size_t>(offset) >= header->caplen)
            continue;
        const uint8_t* ip = frame + offset;
        const uint32_t ipLength = header->caplen - static_cast<uint32_t>(offset);
        try {
            if ((ip[0] >> 4) == 4) {
                Tins::IP pdu(ip, ipLength);
                if (pdu.find_pdu<Tins::TCP>())
                    reader.Packet(pdu, header->ts);
            } else if ((ip[0] >> 4) == 6) {
                Tins::IPv6 pdu(ip, ipLength);
                if (pdu.find_pdu<Tins::TCP>())
                    reader.Packet(pdu, header->ts);
            }
        } catch (const Tins::exception_base&) {
            // A truncated or malformed frame: skipped, as a reader of captures does.
        }
    }
    bool ok = true;
    if (rc == -1) {
        if (error)
            *error = pcap_geterr(capture);
        ok = false;
    }
    reader.EndAll();
    return ok;
}

bool ReplayCapture(const ReplayOptions& options, PluginHost& host, Analyser& analyser, ReplaySummary* summary,
                   std::string* error)
{
    char pcapError[PCAP_ERRBUF_SIZE] = "";
    pcap_t* capture = pcap_open_offline(options.capture.c_str(), pcapError);
    if (!capture) {
        if (error)
            *error = pcapError;
        return false;
    }
    std::error_code failed;
    if (!options.forwardedDir.empty() && !fs::create_directories(options.forwardedDir, failed) && failed) {
        if (error)
            *error = "cannot create " + options.forwardedDir + ": " + failed.message();
        pcap_close(capture);
        return false;
    }
    Progress progress(options.progress, capture, options.capture);
    Replayer replayer(options, host, analyser, summary, &progress);
    const bool ok = ReadCapture(capture, options, replayer, &summary->packets, error);
    progress.Finish(*summary);
    pcap_close(capture);
    return ok;
}

}  // namespace iminsp_host
