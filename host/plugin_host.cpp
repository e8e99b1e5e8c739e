#include "plugin_host.h"

#include <cstdarg>
#include <string_view>

namespace iminsp_host {

namespace {

// Whether a packet the server sent is its confirmation of stream
// compression and nothing else: the compressed element in the compress
// namespace, blanks around it. Stricter than the plug-in's own test, so the
// host never takes a stream for compressed that the plug-in reads plain.
bool ConfirmsCompression(const uint8_t* data, uint32_t length)
{
    std::string_view packet(reinterpret_cast<const char*>(data), length);
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!packet.empty() && blank(packet.front()))
        packet.remove_prefix(1);
    while (!packet.empty() && blank(packet.back()))
        packet.remove_suffix(1);
    const std::string_view open = "<compressed";
    if (packet.substr(0, open.size()) != open || packet.size() <= open.size() || !blank(packet[open.size()]))
        return false;
    const bool closes = packet.substr(packet.size() - 2) == "/>" ||
                        (packet.size() > 13 && packet.substr(packet.size() - 13) == "</compressed>");
    if (!closes || packet.find('<', 1) != packet.rfind("</compressed>"))
        return false;
    for (const char* ns :
         {"xmlns='http://jabber.org/protocol/compress'", "xmlns=\"http://jabber.org/protocol/compress\""})
        if (packet.find(ns) != std::string_view::npos)
            return true;
    return false;
}

}  // namespace

// ---------------------------------------------------------------------------
// PluginHost

PluginHost::~PluginHost() { Close(); }

bool PluginHost::Open(const std::string& path, std::string* error)
{
    Close();
    if (!library_.Load(path, error))
        return false;
    return Start(error);
}

bool PluginHost::Start(std::string* error)
{
    void* allocate = nullptr;
    library_.Init(&inspector_, &allocate);
    allocate_ = reinterpret_cast<AllocateReplySlotFunc>(allocate);
    if (!inspector_) {
        if (error)
            *error = "the plug-in created no inspector";
        library_.Unload();
        return false;
    }
    return true;
}

void PluginHost::Close()
{
    if (inspector_ && library_.Done)
        library_.Done(inspector_);
    inspector_ = nullptr;
    allocate_ = nullptr;
    library_.Unload();
}

// ---------------------------------------------------------------------------
// HostConnection

HostConnection::HostConnection(PluginHost& host, Analyser* analyser, PeerSink* sink, uint64_t id, bool verbose)
    : host_(host), analyser_(analyser), sink_(sink), id_(id), verbose_(verbose)
{
    host_.Library().ConnectionInit(host_.Inspector(), reinterpret_cast<uintptr_t>(this), 0, &connection_);
}

HostConnection::~HostConnection()
{
    std::lock_guard<std::mutex> call(callMutex_);
    if (connection_)
        host_.Library().ConnectionDone(connection_, 0, 0);
    connection_ = nullptr;
}

void HostConnection::Log(const char* format, ...) const
{
    if (!verbose_)
        return;
    va_list args;
    va_start(args, format);
    Write(format, args);
    va_end(args);
}

// A line written whether or not the host is verbose: bytes a peer will not get.
void HostConnection::Warn(const char* format, ...) const
{
    va_list args;
    va_start(args, format);
    Write(format, args);
    va_end(args);
}

void HostConnection::Write(const char* format, va_list args) const
{
    char line[512];
    std::vsnprintf(line, sizeof line, format, args);
    std::fprintf(stderr, "jabber-inspect: [%llu] %s\n", static_cast<unsigned long long>(id_), line);
}

void HostConnection::Pending::Add(const uint8_t* data, uint32_t length)
{
    const bool wasCopied = Copied();
    count += length;
    if (wasCopied && count <= kHeldCopyLimit)
        copy.append(reinterpret_cast<const char*>(data), length);
    else if (!copy.empty())
        std::string().swap(copy);  // too large to copy: the count goes on alone
}

void HostConnection::Pending::Clear()
{
    std::string().swap(copy);
    count = 0;
}

void HostConnection::Feed(int32_t direction, const uint8_t* data, size_t length)
{
    if (direction != IMINSP_DIR_CLIENT_TO_SERVER && direction != IMINSP_DIR_SERVER_TO_CLIENT)
        return;
    std::lock_guard<std::mutex> call(callMutex_);
    std::unique_lock<std::mutex> lock(mutex_);
    // Chunks larger than the interface's 32-bit length go in pieces.
    const size_t most = 0x40000000u;
    do {
        size_t piece = length < most ? length : most;
        stats_.chunksIn[direction] += 1;
        stats_.bytesIn[direction] += piece;
        FeedLocked(lock, direction, data, static_cast<uint32_t>(piece));
        data += piece;
        length -= piece;
    } while (length > 0);
}

// Runs with lock held, except inside the plug-in's calls: the plug-in may
// pass this connection's held bytes on from another connection's call on
// another thread (its budget for held bytes), and that callback takes the
// lock too.
void HostConnection::FeedLocked(std::unique_lock<std::mutex>& lock, int32_t direction, const uint8_t* data,
                                uint32_t length)
{
    if (!connection_) {
        Forward(PeerFor(direction), data, length);
        stats_.rawForwarded += length;
        return;
    }
    PluginLibrary& lib = host_.Library();
    if (!processMode_) {
        int32_t protocol = -1, result = 0;
        lock.unlock();
        lib.ConnectionDetect(connection_, direction, data, length, &protocol, &result);
        lock.lock();
        if (result != IMINSP_DETECT_ACCEPTED) {
            Log("dir %d: %u bytes, detection says %d; forwarded as they came", direction, length, result);
            Forward(PeerFor(direction), data, length);
            stats_.rawForwarded += length;
            return;
        }
        Log("dir %d: %u bytes accepted (protocol %d); process mode", direction, length, protocol);
        processMode_ = true;
        stats_.acceptances += 1;
        pending_[1].Clear();
        pending_[2].Clear();
    }

    carried_[1] = carried_[2] = false;
    reportedState_ = IMINSP_STATE_PROCESS_MODE;
    currentDirection_ = direction;
    callsThisProcess_ = 0;
    lock.unlock();
    lib.ConnectionProcess(connection_, direction, data, length, &HostConnection::OnSendOnward,
                          &HostConnection::OnAnalyse);
    lock.lock();
    if (!carried_[direction]) {
        pending_[direction].Add(data, length);
        Log("dir %d: %u bytes held back by the plug-in (%llu waiting)", direction, length,
            static_cast<unsigned long long>(pending_[direction].count));
    }
    if (callsThisProcess_ > 0 && reportedState_ == IMINSP_STATE_DETECT_MODE) {
        processMode_ = false;
        stats_.leftProcessMode += 1;
        Log("dir %d: the plug-in left process mode; back to detection", direction);
        // Held-back bytes the plug-in dropped instead of flushing: the peers
        // still have to receive them.
        for (int32_t d = 1; d <= 2; ++d) {
            if (pending_[d].count == 0)
                continue;
            if (pending_[d].Copied())
                stats_.lostByPlugin += pending_[d].count;
            ForwardPending(d, false);
        }
    }
}

void HostConnection::ForwardPending(int32_t direction, bool atEnd)
{
    Pending& held = pending_[direction];
    const auto count = static_cast<unsigned long long>(held.count);
    if (!held.Copied()) {
        stats_.heldUncopied += held.count;
        Warn("dir %d: %s %llu bytes held by the plug-in; the host keeps no copy of more than %zu, so they are lost",
             direction, atEnd ? "stream ended with" : "the plug-in dropped", count, kHeldCopyLimit);
    } else if (atEnd) {
        Log("dir %d: stream ended with %llu bytes held by the plug-in; forwarded as they came", direction, count);
    } else {
        Log("dir %d: %llu held-back bytes were dropped by the plug-in; forwarded as they came", direction, count);
    }
    if (held.Copied())
        Forward(PeerFor(direction), reinterpret_cast<const uint8_t*>(held.copy.data()), held.copy.size());
    held.Clear();
}

void HostConnection::Finish(int32_t direction)
{
    if (direction != IMINSP_DIR_CLIENT_TO_SERVER && direction != IMINSP_DIR_SERVER_TO_CLIENT)
        return;
    std::lock_guard<std::mutex> call(callMutex_);
    std::lock_guard<std::mutex> lock(mutex_);
    Pending& held = pending_[direction];
    if (held.count == 0)
        return;
    stats_.heldAtEnd += held.count;
    if (compressed_ && processMode_) {
        Log("dir %d: stream ended with %llu compressed bytes the plug-in took in; not forwarded into its own stream",
            direction, static_cast<unsigned long long>(held.count));
        held.Clear();
        return;
    }
    ForwardPending(direction, true);
}

bool HostConnection::InProcessMode() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return processMode_;
}

ConnectionStats HostConnection::Stats() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return stats_;
}

void HostConnection::Forward(Peer to, const uint8_t* data, size_t length)
{
    stats_.bytesOut[to] += length;
    if (sink_ && length > 0)
        sink_->Send(to, data, length);
}

void IMINSP_STDCALL HostConnection::OnSendOnward(uintptr_t context, uint32_t state, int32_t direction,
                                                 const uint8_t* data, uint32_t length, int32_t)
{
    HostConnection* self = reinterpret_cast<HostConnection*>(context);
    if (!self)
        return;
    try {
        std::lock_guard<std::mutex> lock(self->mutex_);
        self->callsThisProcess_ += 1;
        self->stats_.sendOnwardCalls += 1;
        self->reportedState_ = state;
        if (direction != kToClient && direction != kToServer) {
            self->stats_.badDirections += 1;
            self->Log("send onward with direction %d names no peer: %u bytes dropped", direction, length);
            return;
        }
        // The bytes came from the other side of the peer they go to.
        int32_t source = direction == kToServer ? IMINSP_DIR_CLIENT_TO_SERVER : IMINSP_DIR_SERVER_TO_CLIENT;
        if (source != self->currentDirection_) {
            self->stats_.flushCalls += 1;
            self->Log("dir %d: flush of %u held-back bytes of direction %d", self->currentDirection_, length, source);
        } else if (self->verbose_) {
            self->Log("dir %d: send onward %u bytes, state %s", source, length,
                      state == IMINSP_STATE_PROCESS_MODE  ? "process"
                      : state == IMINSP_STATE_DETECT_MODE ? "detect"
                                                          : "other");
        }
        self->carried_[source] = true;
        self->pending_[source].Clear();
        if (source == IMINSP_DIR_SERVER_TO_CLIENT && source == self->currentDirection_ && data &&
            state == IMINSP_STATE_PROCESS_MODE && !self->compressed_)
            self->compressed_ = ConfirmsCompression(data, length);
        self->Forward(static_cast<Peer>(direction), data, data ? length : 0);
    } catch (...) {
        // Nothing may escape into the plug-in.
    }
}

int32_t IMINSP_STDCALL HostConnection::OnAnalyse(uintptr_t context, int32_t direction, SAnalyzeBlock3* block,
                                                 uint32_t blockSize, int32_t)
{
    HostConnection* self = reinterpret_cast<HostConnection*>(context);
    if (!self || !self->analyser_)
        return 0;
    try {
        return self->analyser_->Analyse(self->id_, direction, block, blockSize);
    } catch (...) {
        return 0;
    }
}

}  // namespace iminsp_host
