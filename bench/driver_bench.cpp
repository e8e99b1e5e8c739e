// Throughput of the processing driver on a connection object, as the host
// drives it: a realistic plain session chunk by chunk, a server's mix of
// traffic with many distinct peers, a room's history in one packet, one
// large stanza in many small chunks against the same bytes in one, a
// compressed session, and threads each driving connections of their own
// through one inspector. Rates are of the (inflated) XML bytes the driver
// read. Beside them run their peers on the same bytes (expat's bare parse,
// zlib's own inflate and level-9 deflate), and the heap the driver uses is
// counted: allocations per stanza, and what an idle connection holds. The
// goals are printed at the end.
#include <benchmark/benchmark.h>

#include <expat.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <new>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#if defined(__linux__)
#include <sched.h>
#endif

#include "connection/connection.h"
#include "inspector/inspector.h"
#include "large_stanza.h"

// ---- a counting allocator

// Every allocation of the program goes through here; the figures are read
// around the code measured. Each block carries its size in front, so the
// bytes still held are known. The counts are the thread's own, so that the
// threads of a threaded run share no counter.
namespace heap {
thread_local uint64_t allocations = 0;
thread_local int64_t liveBytes = 0;
constexpr size_t HEADER = alignof(std::max_align_t);

void* Allocate(size_t size)
{
    void* block = std::malloc(size + HEADER);
    if (!block)
        throw std::bad_alloc();
    *static_cast<size_t*>(block) = size;
    ++allocations;
    liveBytes += static_cast<int64_t>(size);
    return static_cast<char*>(block) + HEADER;
}

void Release(void* p)
{
    if (!p)
        return;
    void* block = static_cast<char*>(p) - HEADER;
    liveBytes -= static_cast<int64_t>(*static_cast<size_t*>(block));
    std::free(block);
}
}  // namespace heap

void* operator new(size_t size) { return heap::Allocate(size); }
void* operator new[](size_t size) { return heap::Allocate(size); }
void operator delete(void* p) noexcept { heap::Release(p); }
void operator delete[](void* p) noexcept { heap::Release(p); }
void operator delete(void* p, size_t) noexcept { heap::Release(p); }
void operator delete[](void* p, size_t) noexcept { heap::Release(p); }

namespace {

using iminsp::CConnectionJabber;
using iminsp::CInspectorJabber;
using iminsp::DIR_CLIENT_TO_SERVER;
using iminsp::DIR_SERVER_TO_CLIENT;
using iminsp::STATE_PROCESS_MODE;

// What the host saw of one run.
struct Sink {
    uint64_t calls = 0;
    uint64_t bytes = 0;
    uint64_t otherStates = 0;
    bool keep = false;
    std::vector<std::pair<int32_t, std::string>> packets;  // kept only when keep is set
};

void IMINSP_STDCALL OnSend(uintptr_t context, uint32_t state, int32_t direction, const uint8_t* data, uint32_t length,
                           int32_t)
{
    Sink& sink = *reinterpret_cast<Sink*>(context);
    ++sink.calls;
    sink.bytes += length;
    if (state != STATE_PROCESS_MODE)
        ++sink.otherStates;
    if (sink.keep)
        sink.packets.emplace_back(direction, std::string(reinterpret_cast<const char*>(data), length));
}

int32_t IMINSP_STDCALL OnAnalyse(uintptr_t, int32_t, SAnalyzeBlock3*, uint32_t, int32_t) { return 0; }

CInspectorJabber& Inspector()
{
    static CInspectorJabber inspector;
    return inspector;
}

void Feed(CConnectionJabber& connection, int32_t direction, const std::string& chunk,
          AnalyseBlockCallback analyse = &OnAnalyse)
{
    connection.Process(direction, reinterpret_cast<const uint8_t*>(chunk.data()), static_cast<uint32_t>(chunk.size()),
                       &OnSend, analyse);
}

using Chunks = std::vector<std::pair<int32_t, std::string>>;

size_t TotalBytes(const Chunks& chunks)
{
    size_t total = 0;
    for (const auto& c : chunks)
        total += c.second.size();
    return total;
}

// ---- a plain session

// Deterministic pseudo-random numbers, so every run measures the same bytes.
class Lcg {
public:
    uint32_t Below(uint32_t n) { return (state_ = state_ * 1103515245u + 12345u, state_ >> 8) % n; }

private:
    uint32_t state_ = 7u;
};

const char CLIENT_HEADER[] = "<?xml version='1.0'?><stream:stream to='chat.example.org' xmlns='jabber:client' "
                             "xmlns:stream='http://etherx.jabber.org/streams' version='1.0'>";
const char SERVER_HEADER[] =
    "<?xml version='1.0'?><stream:stream from='chat.example.org' id='c2s_8812' xmlns='jabber:client' "
    "xmlns:stream='http://etherx.jabber.org/streams' version='1.0'><stream:features>"
    "<bind xmlns='urn:ietf:params:xml:ns:xmpp-bind'/><session xmlns='urn:ietf:params:xml:ns:xmpp-session'/>"
    "</stream:features>";
const char ME[] = "me@chat.example.org/laptop";

std::string Contact(uint32_t i) { return "contact" + std::to_string(i) + "@chat.example.org"; }

// The resource binding that tells the connection its user, and the
// client's request for the roster.
void AddBindAndRosterRequest(Chunks& s, const std::string& me)
{
    s.push_back({DIR_CLIENT_TO_SERVER, "<iq type='set' id='bind_1'><bind xmlns='urn:ietf:params:xml:ns:xmpp-bind'>"
                                       "<resource>laptop</resource></bind></iq>"});
    s.push_back({DIR_SERVER_TO_CLIENT, "<iq type='result' id='bind_1'><bind xmlns='urn:ietf:params:xml:ns:xmpp-bind'>"
                                       "<jid>" +
                                           me + "</jid></bind></iq>"});
    s.push_back({DIR_CLIENT_TO_SERVER, "<iq type='get' id='roster_1'><query xmlns='jabber:iq:roster'/></iq>"});
}

// The stanzas after the stream headers, in order, with their directions.
Chunks SessionStanzas()
{
    static const char* const words[] = {"hi",     "are",   "you",   "coming", "to",     "the",   "meeting",
                                        "later",  "I",     "think", "so",     "ok",     "see",   "then",
                                        "thanks", "lunch", "at",    "noon?",  "sounds", "good",  "&amp;",
                                        "report", "is",    "ready", "for",    "review", "&lt;3", "bye"};
    auto sentence = [](Lcg& random) {
        std::string text;
        for (uint32_t w = 0, n = 3 + random.Below(14); w < n; ++w)
            text += std::string(w ? " " : "") + words[random.Below(sizeof words / sizeof words[0])];
        return text;
    };
    Lcg random;
    Chunks s;
    const std::string me = ME;
    AddBindAndRosterRequest(s, me);
    std::string roster = "<iq type='result' id='roster_1' to='" + me + "'><query xmlns='jabber:iq:roster'>";
    for (uint32_t i = 0; i < 50; ++i)
        roster += "<item jid='" + Contact(i) + "' name='Contact Number " + std::to_string(i) +
                  "' subscription='both'><group>" + (i % 3 ? "Friends" : "Work") + "</group></item>";
    roster += "</query></iq>";
    s.push_back({DIR_SERVER_TO_CLIENT, roster});
    s.push_back({DIR_CLIENT_TO_SERVER, "<presence><show>chat</show><status>Working from home</status>"
                                       "<priority>5</priority></presence>"});
    for (uint32_t i = 0; i < 50; ++i)
        s.push_back({DIR_SERVER_TO_CLIENT, "<presence from='" + Contact(i) + "/phone' to='" + me + "'><show>" +
                                               (i % 2 ? "away" : "dnd") + "</show><status>" + sentence(random) +
                                               "</status><priority>1</priority><c xmlns='http://jabber.org/"
                                               "protocol/caps' hash='sha-1' node='http://client.example' "
                                               "ver='k3bE2gAHoYtr1Z5U0mBAbzgl4qM='/></presence>"});
    s.push_back({DIR_SERVER_TO_CLIENT, "<iq from='" + Contact(4) + "/phone' to='" + me +
                                           "' type='get' id='ver_1'><query xmlns='jabber:iq:version'/></iq>"});
    s.push_back({DIR_CLIENT_TO_SERVER, "<iq to='" + Contact(4) +
                                           "/phone' type='result' id='ver_1'>"
                                           "<query xmlns='jabber:iq:version'><name>Example Chat</name>"
                                           "<version>2.4.1</version><os>Linux</os></query></iq>"});
    for (uint32_t i = 0; i < 400; ++i) {
        const std::string peer = Contact(random.Below(50));
        const bool incoming = random.Below(2) == 0;
        const std::string subject = i % 10 == 0 ? "<subject>" + sentence(random) + "</subject>" : "";
        if (incoming)
            s.push_back({DIR_SERVER_TO_CLIENT, "<message from='" + peer + "/phone' to='" + me + "' type='chat' id='m" +
                                                   std::to_string(i) + "'>" + subject + "<body>" + sentence(random) +
                                                   "</body><active xmlns='http://"
                                                   "jabber.org/protocol/chatstates'/></message>"});
        else
            s.push_back({DIR_CLIENT_TO_SERVER, "<message to='" + peer + "' type='chat' id='m" + std::to_string(i) +
                                                   "'>" + subject + "<body>" + sentence(random) + "</body></message>"});
    }
    return s;
}

// Consecutive stanzas of one direction merged into chunks of up to n.
Chunks Merge(const Chunks& stanzas, size_t n)
{
    Chunks merged;
    size_t inChunk = 0;
    for (const auto& s : stanzas) {
        if (!merged.empty() && merged.back().first == s.first && inChunk < n) {
            merged.back().second += s.second;
            ++inChunk;
        } else {
            merged.push_back(s);
            inChunk = 1;
        }
    }
    return merged;
}

Chunks PlainSession(size_t stanzasPerChunk)
{
    Chunks chunks = {{DIR_CLIENT_TO_SERVER, CLIENT_HEADER}, {DIR_SERVER_TO_CLIENT, SERVER_HEADER}};
    for (auto& c : Merge(SessionStanzas(), stanzasPerChunk))
        chunks.push_back(std::move(c));
    return chunks;
}

// Another connection of the host, open while the measured sessions come and
// go. The buffers a processing call works in are shared by the connections
// alive and go with the last one; on a host they stay, as they do within one
// long session.
struct SNeighbour {
    CConnectionJabber connection {&Inspector(), 0};
};

// Feeds the chunks through a fresh connection of inspector per iteration,
// with analyse as the analyser, and checks that `packets` packets came out,
// all bytes passed on, all in process mode. On several threads each runs
// its own connections; the counters are the threads' average.
void RunChunks(benchmark::State& state, const Chunks& chunks, size_t packets, CInspectorJabber& inspector,
               AnalyseBlockCallback analyse)
{
    const size_t bytes = TotalBytes(chunks);
    const CConnectionJabber neighbour(&inspector, 0);
    const uint64_t allocationsBefore = heap::allocations;
    for (auto _ : state) {
        Sink sink;
        CConnectionJabber connection(&inspector, reinterpret_cast<uintptr_t>(&sink));
        connection.state = STATE_PROCESS_MODE;
        for (const auto& c : chunks)
            Feed(connection, c.first, c.second, analyse);
        if (sink.calls != packets || sink.bytes != bytes || sink.otherStates) {
            state.SkipWithError("the packets were not passed on whole in process mode");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes));
    state.counters["chunks"] = benchmark::Counter(static_cast<double>(chunks.size()), benchmark::Counter::kAvgThreads);
    state.counters["allocs_per_chunk"] = benchmark::Counter(static_cast<double>(heap::allocations - allocationsBefore) /
                                                                static_cast<double>(state.iterations() * chunks.size()),
                                                            benchmark::Counter::kAvgThreads);
}

void RunChunks(benchmark::State& state, const Chunks& chunks, size_t packets)
{
    RunChunks(state, chunks, packets, Inspector(), &OnAnalyse);
}

void BM_PlainSessionStanzaPerChunk(benchmark::State& state)
{
    static const Chunks chunks = PlainSession(1);
    RunChunks(state, chunks, chunks.size());
}
BENCHMARK(BM_PlainSessionStanzaPerChunk);

void BM_PlainSessionSeveralStanzasPerChunk(benchmark::State& state)
{
    static const Chunks chunks = PlainSession(8);
    RunChunks(state, chunks, chunks.size());
}
BENCHMARK(BM_PlainSessionSeveralStanzasPerChunk);

// ---- a server's mix of traffic

// What a busy account's connection carries: a roster of 200 items first,
// then messages, presences with caps, software version, vCard and disco
// results, disco and version queries and pings, with tens of thousands of
// distinct peers (most not in the roster), iq results about 40% of the
// stanzas and now and then a roster push. Deterministic, so every run
// measures the same bytes.
constexpr uint32_t MIX_ROSTER_ITEMS = 200;
constexpr uint32_t MIX_PEERS = 100000;
constexpr uint32_t MIX_STANZAS = 40000;

std::string MixPeer(Lcg& random)
{
    const uint32_t i =
        random.Below(10) < 3 ? random.Below(MIX_ROSTER_ITEMS) : MIX_ROSTER_ITEMS + random.Below(MIX_PEERS);
    return Contact(i);
}

std::string MixSentence(Lcg& random)
{
    static const char* const words[] = {"the",   "build", "is",      "green", "again", "can",    "you",   "look",
                                        "at",    "my",    "change",  "?",     "sure",  "after",  "lunch", "&amp;",
                                        "then",  "we",    "release", "it",    "on",    "friday", "ok",    "thanks",
                                        "great", "news",  "&lt;3",   "bye",   "later", "today"};
    std::string text;
    for (uint32_t w = 0, n = 2 + random.Below(12); w < n; ++w)
        text += std::string(w ? " " : "") + words[random.Below(sizeof words / sizeof words[0])];
    return text;
}

std::string MixRoster(const std::string& me)
{
    std::string roster = "<iq type='result' id='roster_1' to='" + me + "'><query xmlns='jabber:iq:roster'>";
    for (uint32_t i = 0; i < MIX_ROSTER_ITEMS; ++i)
        roster += "<item jid='" + Contact(i) + "' name='Contact Number " + std::to_string(i) + "' subscription='" +
                  (i % 7 ? "both" : "to") + "'><group>" + (i % 3 ? "Friends" : "Work") + "</group></item>";
    return roster + "</query></iq>";
}

// One stanza of the mix after the roster, number i, for the user me.
void AddMixStanza(Chunks& s, Lcg& random, uint32_t i, const std::string& me)
{
    const std::string id = std::to_string(i);
    const std::string peer = MixPeer(random);
    const uint32_t kind = random.Below(20);
    if (kind < 7) {  // messages, both ways
        if (kind < 4)
            s.push_back({DIR_SERVER_TO_CLIENT, "<message from='" + peer + "/phone' to='" + me + "' type='chat' id='m" +
                                                   id + "'><body>" + MixSentence(random) +
                                                   "</body><active xmlns='http://jabber.org/protocol/chatstates'/>"
                                                   "<request xmlns='urn:xmpp:receipts'/></message>"});
        else
            s.push_back({DIR_CLIENT_TO_SERVER, "<message to='" + peer + "' type='chat' id='m" + id + "'><body>" +
                                                   MixSentence(random) + "</body></message>"});
    } else if (kind < 9) {  // presences with caps
        s.push_back({DIR_SERVER_TO_CLIENT,
                     "<presence from='" + peer + "/phone' to='" + me + "'><show>" + (kind == 7 ? "away" : "xa") +
                         "</show><status>" + MixSentence(random) +
                         "</status><priority>1</priority><c xmlns='http://jabber.org/protocol/caps' hash='sha-1' "
                         "node='http://client.example' ver='k3bE2gAHoYtr1Z5U0mBAbzgl4qM='/></presence>"});
    } else if (kind < 11) {  // queries to the user: software version, disco, ping
        static const char* const queries[] = {"<query xmlns='jabber:iq:version'/>",
                                              "<query xmlns='http://jabber.org/protocol/disco#info'/>",
                                              "<ping xmlns='urn:xmpp:ping'/>"};
        s.push_back({DIR_SERVER_TO_CLIENT, "<iq from='" + peer + "/phone' to='" + me + "' type='get' id='q" + id +
                                               "'>" + queries[random.Below(3)] + "</iq>"});
    } else if (kind < 13) {  // software version results, both ways
        if (kind == 11)
            s.push_back({DIR_CLIENT_TO_SERVER, "<iq to='" + peer + "/phone' type='result' id='q" + id +
                                                   "'><query xmlns='jabber:iq:version'><name>Example Chat</name>"
                                                   "<version>2.4.1</version><os>Linux</os></query></iq>"});
        else
            s.push_back({DIR_SERVER_TO_CLIENT,
                         "<iq from='" + peer + "/phone' to='" + me + "' type='result' id='v" + id +
                             "'><query xmlns='jabber:iq:version'><name>Other Messenger</name>"
                             "<version>0.9." +
                             std::to_string(random.Below(30)) + "</version><os>Android 14</os></query></iq>"});
    } else if (kind < 15) {  // vCard results
        s.push_back({DIR_SERVER_TO_CLIENT, "<iq from='" + peer + "' to='" + me + "' type='result' id='vc" + id +
                                               "'><vCard xmlns='vcard-temp'><FN>Person " + id + "</FN><NICKNAME>nick" +
                                               id + "</NICKNAME><ORG><ORGNAME>Example Works</ORGNAME></ORG><TITLE>" +
                                               MixSentence(random) + "</TITLE><DESC>" + MixSentence(random) +
                                               "</DESC><EMAIL><INTERNET/><USERID>" + peer +
                                               "</USERID></EMAIL></vCard></iq>"});
    } else if (kind < 17) {  // disco results: a client's features, a server's items
        if (kind == 15)
            s.push_back({DIR_SERVER_TO_CLIENT,
                         "<iq from='" + peer + "/phone' to='" + me + "' type='result' id='d" + id +
                             "'><query xmlns='http://jabber.org/protocol/disco#info' node='http://client.example#"
                             "k3bE2gAHoYtr1Z5U0mBAbzgl4qM='><identity category='client' type='phone' name='Other "
                             "Messenger'/><feature var='http://jabber.org/protocol/caps'/><feature "
                             "var='http://jabber.org/protocol/disco#info'/><feature var='urn:xmpp:ping'/><feature "
                             "var='urn:xmpp:receipts'/><feature var='jabber:iq:version'/></query></iq>"});
        else
            s.push_back({DIR_SERVER_TO_CLIENT, "<iq from='chat.example.org' to='" + me + "' type='result' id='d" + id +
                                                   "'><query xmlns='http://jabber.org/protocol/disco#items'><item "
                                                   "jid='conference.chat.example.org' name='Rooms'/><item "
                                                   "jid='upload.chat.example.org' name='File upload'/></query></iq>"});
    } else if (kind < 19) {  // ping results, both ways
        if (kind == 17)
            s.push_back({DIR_CLIENT_TO_SERVER, "<iq to='chat.example.org' type='result' id='p" + id + "'/>"});
        else
            s.push_back(
                {DIR_SERVER_TO_CLIENT, "<iq from='chat.example.org' to='" + me + "' type='result' id='p" + id + "'/>"});
    } else if (random.Below(8) != 0) {  // a message of the user to the server
        s.push_back({DIR_CLIENT_TO_SERVER, "<message to='" + peer + "' type='normal' id='m" + id + "'><subject>" +
                                               MixSentence(random) + "</subject><body>" + MixSentence(random) +
                                               "</body></message>"});
    } else {  // a roster push: a contact's new name, or one removed
        const std::string contact = Contact(random.Below(MIX_ROSTER_ITEMS));
        const std::string item = random.Below(4) ? "<item jid='" + contact + "' name='Renamed " + id +
                                                       "' subscription='both'><group>Friends</group></item>"
                                                 : "<item jid='" + contact + "' subscription='remove'/>";
        s.push_back({DIR_SERVER_TO_CLIENT, "<iq type='set' id='push" + id + "' to='" + me +
                                               "'><query xmlns='jabber:iq:roster'>" + item + "</query></iq>"});
    }
}

// The mix with `stanzas` stanzas after the roster, one per chunk, behind
// the stream headers, for the user me.
Chunks MixSession(uint32_t stanzas, const std::string& me = ME)
{
    Chunks s = {{DIR_CLIENT_TO_SERVER, CLIENT_HEADER}, {DIR_SERVER_TO_CLIENT, SERVER_HEADER}};
    AddBindAndRosterRequest(s, me);
    s.push_back({DIR_SERVER_TO_CLIENT, MixRoster(me)});
    s.push_back({DIR_CLIENT_TO_SERVER, "<presence><show>chat</show><status>At the office</status>"
                                       "<priority>5</priority></presence>"});
    Lcg random;
    for (uint32_t i = 0; i < stanzas; ++i)
        AddMixStanza(s, random, i, me);
    return s;
}

const Chunks& TheMixSession()
{
    static const Chunks chunks = MixSession(MIX_STANZAS);
    return chunks;
}

void BM_ServerMixStanzaPerChunk(benchmark::State& state)
{
    const Chunks& chunks = TheMixSession();
    RunChunks(state, chunks, chunks.size());
    state.counters["bytes"] = static_cast<double>(TotalBytes(chunks));
}
BENCHMARK(BM_ServerMixStanzaPerChunk)->Unit(benchmark::kMillisecond);

// ---- threads on one inspector

// Each thread of a host drives connections of its own through one
// inspector, over a shorter mix for a user of its own (so each learns its
// own roster); the analyser either returns at once or works 20
// microseconds per record, and the inspector runs its analyser calls one at
// a time (the default) or lets those of different connections overlap.
constexpr uint32_t THREAD_MIX_STANZAS = 2000;
constexpr int MAX_THREADS = 16;

// The session of thread number `thread`; all are made at the first call.
const Chunks& TheThreadMixSession(int thread)
{
    static const std::vector<Chunks> sessions = [] {
        std::vector<Chunks> made;
        for (int t = 0; t < MAX_THREADS; ++t)
            made.push_back(MixSession(THREAD_MIX_STANZAS, "user" + std::to_string(t) + "@chat.example.org/laptop"));
        return made;
    }();
    return sessions[static_cast<size_t>(thread % MAX_THREADS)];
}

CInspectorJabber& ThreadInspector(bool parallel)
{
    static CInspectorJabber* const inspectors[2] = {[] {
                                                        auto* i = new CInspectorJabber;
                                                        i->parallelAnalysis = false;
                                                        return i;
                                                    }(),
                                                    [] {
                                                        auto* i = new CInspectorJabber;
                                                        i->parallelAnalysis = true;
                                                        return i;
                                                    }()};
    return *inspectors[parallel ? 1 : 0];
}

// An inspector for each thread, made before any thread runs: the peer of
// the threads on one inspector, sharing nothing of the plug-in's.
CInspectorJabber& InspectorOfThread(int thread)
{
    static const std::vector<CInspectorJabber*> inspectors = [] {
        std::vector<CInspectorJabber*> made;
        for (int t = 0; t < MAX_THREADS; ++t)
            made.push_back(new CInspectorJabber);
        return made;
    }();
    return *inspectors[static_cast<size_t>(thread % MAX_THREADS)];
}

constexpr auto BUSY_WORK = std::chrono::microseconds(20);

int32_t IMINSP_STDCALL OnAnalyseBusy(uintptr_t, int32_t, SAnalyzeBlock3*, uint32_t, int32_t)
{
    const auto until = std::chrono::steady_clock::now() + BUSY_WORK;
    while (std::chrono::steady_clock::now() < until) { }
    return 0;
}

enum class Analyser { NoOp, Busy };

template <Analyser analyser, bool parallel> void BM_ThreadsOnOneInspector(benchmark::State& state)
{
    const Chunks& chunks = TheThreadMixSession(state.thread_index());
    RunChunks(state, chunks, chunks.size(), ThreadInspector(parallel),
              analyser == Analyser::Busy ? &OnAnalyseBusy : &OnAnalyse);
}

void BM_ThreadsInspectorEach(benchmark::State& state)
{
    const Chunks& chunks = TheThreadMixSession(state.thread_index());
    RunChunks(state, chunks, chunks.size(), InspectorOfThread(state.thread_index()), &OnAnalyse);
}

// The cores this program may run on.
int Cores()
{
#if defined(__linux__)
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0)
        return CPU_COUNT(&set);
#endif
    return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

const int THREAD_COUNTS[] = {1, 2, 4, 8, MAX_THREADS};

struct SThreadCase {
    const char* name;
    void (*run)(benchmark::State&);
};
const SThreadCase THREAD_CASES[] = {
    {"BM_ThreadsNoOpAnalyser", &BM_ThreadsOnOneInspector<Analyser::NoOp, false>},
    {"BM_ThreadsNoOpAnalyserParallel", &BM_ThreadsOnOneInspector<Analyser::NoOp, true>},
    {"BM_ThreadsBusyAnalyser", &BM_ThreadsOnOneInspector<Analyser::Busy, false>},
    {"BM_ThreadsBusyAnalyserParallel", &BM_ThreadsOnOneInspector<Analyser::Busy, true>},
    {"BM_ThreadsInspectorEach", &BM_ThreadsInspectorEach},
};

void RegisterThreadBenchmarks()
{
    const int cores = Cores();
    for (const SThreadCase& c : THREAD_CASES) {
        auto* b = benchmark::RegisterBenchmark(c.name, c.run)->UseRealTime()->Unit(benchmark::kMillisecond);
        for (int t : THREAD_COUNTS)
            if (t <= cores)
                b->Threads(t);
    }
}

// ---- a room's history in one packet

// What a server writes on joining a busy room: many groupchat messages from
// many occupants in one write, each run of one occupant a record of its own.
void BM_RoomHistoryOnePacket(benchmark::State& state)
{
    static const Chunks chunks = [] {
        Lcg random;
        std::string history;
        for (uint32_t i = 0; i < 2000; ++i)
            history += "<message from='tea@conference.example.org/occupant" + std::to_string(random.Below(40)) +
                       "' to='" + ME + "' type='groupchat' id='h" + std::to_string(i) + "'><body>line " +
                       std::to_string(i) +
                       " of the history</body><delay xmlns='urn:xmpp:delay' "
                       "stamp='2026-12-01T10:00:00Z'/></message>";
        return Chunks {{DIR_SERVER_TO_CLIENT, history}};
    }();
    RunChunks(state, chunks, 1);
}
BENCHMARK(BM_RoomHistoryOnePacket)->Unit(benchmark::kMillisecond);

// ---- one 4 MiB stanza

constexpr size_t LARGE_STANZA_BYTES = 4u << 20;
constexpr size_t SMALL_CHUNK_BYTES = 1024;

const std::string& LargeStanza()
{
    static const std::string stanza = bench::LargeFormMessage(LARGE_STANZA_BYTES);
    return stanza;
}

enum class Cut { Anywhere, InsideTags, BetweenTags, InsideTexts };

// Cuts the stanza into chunks of about 1 KiB, each cut moved forward to the
// first place of the wanted kind.
Chunks SmallChunks(const std::string& s, Cut cut)
{
    // inTag[i]: byte i lies within a tag, its '<' and '>' included.
    std::vector<bool> inTag(s.size());
    bool tag = false;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '<')
            tag = true;
        inTag[i] = tag;
        if (s[i] == '>')
            tag = false;
    }
    auto fits = [&](size_t p) {  // a cut before byte p
        switch (cut) {
        case Cut::Anywhere: return true;
        case Cut::InsideTags: return inTag[p - 1] && inTag[p] && s[p - 1] != '>' && s[p] != '<';
        case Cut::BetweenTags: return s[p - 1] == '>' && s[p] == '<';
        case Cut::InsideTexts: return !inTag[p - 1] && !inTag[p];
        }
        return true;
    };
    Chunks chunks;
    size_t start = 0;
    while (start < s.size()) {
        size_t p = std::min(start + SMALL_CHUNK_BYTES, s.size());
        while (p < s.size() && !fits(p))
            ++p;
        chunks.push_back({DIR_SERVER_TO_CLIENT, s.substr(start, p - start)});
        start = p;
    }
    return chunks;
}

void BM_LargeStanzaOneChunk(benchmark::State& state)
{
    static const Chunks chunks = {{DIR_SERVER_TO_CLIENT, LargeStanza()}};
    RunChunks(state, chunks, 1);
}
BENCHMARK(BM_LargeStanzaOneChunk)->Unit(benchmark::kMillisecond);

template <Cut cut> void BM_LargeStanzaSmallChunks(benchmark::State& state)
{
    static const Chunks chunks = SmallChunks(LargeStanza(), cut);
    RunChunks(state, chunks, 1);
}
BENCHMARK_TEMPLATE(BM_LargeStanzaSmallChunks, Cut::Anywhere)->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_LargeStanzaSmallChunks, Cut::InsideTags)->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_LargeStanzaSmallChunks, Cut::BetweenTags)->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_LargeStanzaSmallChunks, Cut::InsideTexts)->Unit(benchmark::kMillisecond);

// A large submitted form in one chunk: every value's field and form are
// read and its text judged, at 1 MiB and at 4 MiB, so the rate shows that a
// value costs the same however large its packet.
void BM_LargeFormIqOneChunk(benchmark::State& state)
{
    const Chunks chunks = {{DIR_CLIENT_TO_SERVER, bench::LargeFormIq(static_cast<size_t>(state.range(0)) << 20)}};
    RunChunks(state, chunks, 1);
}
BENCHMARK(BM_LargeFormIqOneChunk)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond);

// ---- a compressed session

std::string Request()
{
    return "<compress xmlns='http://jabber.org/protocol/compress'><method>zlib</method></compress>";
}
const char CONFIRMATION[] = "<compressed xmlns='http://jabber.org/protocol/compress'/>";

// One zlib stream per direction, each chunk a sync-flushed piece of it, as
// peers send them; plain holds the same chunks before deflation.
struct CompressedSession {
    Chunks negotiation;
    Chunks plain;
    Chunks deflated;
    size_t plainBytes = 0;
    size_t wireBytes = 0;
};

const CompressedSession& TheCompressedSession()
{
    static const CompressedSession session = [] {
        CompressedSession c;
        c.negotiation = {{DIR_CLIENT_TO_SERVER, CLIENT_HEADER},
                         {DIR_SERVER_TO_CLIENT, SERVER_HEADER},
                         {DIR_CLIENT_TO_SERVER, Request()},
                         {DIR_SERVER_TO_CLIENT, CONFIRMATION}};
        c.plain = {{DIR_CLIENT_TO_SERVER, CLIENT_HEADER}, {DIR_SERVER_TO_CLIENT, SERVER_HEADER}};
        for (auto& s : SessionStanzas())
            c.plain.push_back(std::move(s));
        z_stream streams[2];
        for (z_stream& z : streams) {
            std::memset(&z, 0, sizeof z);
            deflateInit(&z, Z_DEFAULT_COMPRESSION);
        }
        for (const auto& p : c.plain) {
            z_stream& z = streams[p.first == DIR_CLIENT_TO_SERVER ? 0 : 1];
            std::string out(deflateBound(&z, p.second.size()) + 64, '\0');
            z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(p.second.data()));
            z.avail_in = static_cast<uInt>(p.second.size());
            z.next_out = reinterpret_cast<Bytef*>(&out[0]);
            z.avail_out = static_cast<uInt>(out.size());
            deflate(&z, Z_SYNC_FLUSH);
            out.resize(out.size() - z.avail_out);
            c.deflated.push_back({p.first, std::move(out)});
        }
        for (z_stream& z : streams)
            deflateEnd(&z);
        c.plainBytes = TotalBytes(c.plain);
        c.wireBytes = TotalBytes(c.deflated);
        return c;
    }();
    return session;
}

// Runs the session once through a fresh connection.
void RunCompressed(const CompressedSession& c, Sink& sink)
{
    CConnectionJabber connection(&Inspector(), reinterpret_cast<uintptr_t>(&sink));
    connection.state = STATE_PROCESS_MODE;
    for (const auto& n : c.negotiation)
        Feed(connection, n.first, n.second);
    for (const auto& d : c.deflated)
        Feed(connection, d.first, d.second);
}

// Inflates what was passed on, one stream per receiving side; true when it
// gives back the session's text.
bool PassedOnInflatesToTheSession(const CompressedSession& c, const Sink& sink)
{
    if (sink.packets.size() != c.negotiation.size() + c.deflated.size())
        return false;
    z_stream streams[2];
    for (z_stream& z : streams) {
        std::memset(&z, 0, sizeof z);
        inflateInit(&z);
    }
    bool same = true;
    std::string buffer(1 << 16, '\0');
    for (size_t i = 0; same && i < c.deflated.size(); ++i) {
        const auto& sent = sink.packets[c.negotiation.size() + i];
        z_stream& z = streams[sent.first == DIR_SERVER_TO_CLIENT ? 0 : 1];  // its sender's stream
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(sent.second.data()));
        z.avail_in = static_cast<uInt>(sent.second.size());
        z.next_out = reinterpret_cast<Bytef*>(&buffer[0]);
        z.avail_out = static_cast<uInt>(buffer.size());
        const int result = inflate(&z, Z_SYNC_FLUSH);
        const size_t produced = buffer.size() - z.avail_out;
        same = (result == Z_OK || result == Z_BUF_ERROR) && z.avail_in == 0 &&
               buffer.compare(0, produced, c.plain[i].second) == 0 && produced == c.plain[i].second.size();
    }
    for (z_stream& z : streams)
        inflateEnd(&z);
    return same;
}

void BM_CompressedSession(benchmark::State& state)
{
    const CompressedSession& c = TheCompressedSession();
    {
        Sink check;
        check.keep = true;
        RunCompressed(c, check);
        if (check.otherStates || !PassedOnInflatesToTheSession(c, check)) {
            state.SkipWithError("what was passed on does not inflate to the session");
            return;
        }
    }
    const SNeighbour neighbour;
    const uint64_t allocationsBefore = heap::allocations;
    for (auto _ : state) {
        Sink sink;
        RunCompressed(c, sink);
        benchmark::DoNotOptimize(sink.bytes);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(c.plainBytes));
    state.counters["wire_bytes"] = static_cast<double>(c.wireBytes);
    state.counters["chunks"] = static_cast<double>(c.deflated.size());
    // The connection, its zlib streams and the sink included.
    state.counters["allocs_per_chunk"] = static_cast<double>(heap::allocations - allocationsBefore) /
                                         static_cast<double>(state.iterations() * c.deflated.size());
}
BENCHMARK(BM_CompressedSession);

// ---- the peers: expat and zlib on the same bytes

// expat's bare parse (no handlers) of the chunks, one by one as the driver
// sees them, one parser per direction.
void RunExpat(benchmark::State& state, const Chunks& chunks)
{
    const size_t bytes = TotalBytes(chunks);
    for (auto _ : state) {
        XML_Parser parsers[2] = {XML_ParserCreate(nullptr), XML_ParserCreate(nullptr)};
        bool ok = true;
        for (const auto& c : chunks)
            ok &=
                XML_Parse(parsers[c.first - 1], c.second.data(), static_cast<int>(c.second.size()), 0) == XML_STATUS_OK;
        for (XML_Parser parser : parsers)
            XML_ParserFree(parser);
        if (!ok) {
            state.SkipWithError("expat found the session malformed");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes));
}

void BM_ExpatPlainSession(benchmark::State& state)
{
    static const Chunks chunks = PlainSession(1);
    RunExpat(state, chunks);
}
BENCHMARK(BM_ExpatPlainSession);

void BM_ExpatServerMix(benchmark::State& state) { RunExpat(state, TheMixSession()); }
BENCHMARK(BM_ExpatServerMix)->Unit(benchmark::kMillisecond);

// What zlib alone spends on the compressed session: inflating what the peers
// sent and deflating the same text again at level 9 with a sync flush per
// chunk, as the connection must.
void BM_ZlibCompressedSession(benchmark::State& state)
{
    const CompressedSession& c = TheCompressedSession();
    std::string buffer(1 << 20, '\0');
    for (auto _ : state) {
        z_stream inflaters[2], deflaters[2];
        for (int i = 0; i < 2; ++i) {
            std::memset(&inflaters[i], 0, sizeof inflaters[i]);
            std::memset(&deflaters[i], 0, sizeof deflaters[i]);
            inflateInit(&inflaters[i]);
            deflateInit(&deflaters[i], 9);
        }
        uint64_t produced = 0;
        for (size_t i = 0; i < c.deflated.size(); ++i) {
            const int side = c.deflated[i].first - 1;
            z_stream& in = inflaters[side];
            in.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(c.deflated[i].second.data()));
            in.avail_in = static_cast<uInt>(c.deflated[i].second.size());
            in.next_out = reinterpret_cast<Bytef*>(&buffer[0]);
            in.avail_out = static_cast<uInt>(buffer.size());
            inflate(&in, Z_SYNC_FLUSH);
            const uInt text = static_cast<uInt>(buffer.size() - in.avail_out);
            z_stream& out = deflaters[side];
            std::string deflated(text + text / 2 + 64, '\0');
            out.next_in = reinterpret_cast<Bytef*>(&buffer[0]);
            out.avail_in = text;
            out.next_out = reinterpret_cast<Bytef*>(&deflated[0]);
            out.avail_out = static_cast<uInt>(deflated.size());
            deflate(&out, Z_SYNC_FLUSH);
            produced += deflated.size() - out.avail_out;
        }
        for (int i = 0; i < 2; ++i) {
            inflateEnd(&inflaters[i]);
            deflateEnd(&deflaters[i]);
        }
        benchmark::DoNotOptimize(produced);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(c.plainBytes));
}
BENCHMARK(BM_ZlibCompressedSession);

// ---- what a connection holds

// Heap bytes a connection holds once idle: after both stream headers and a
// few stanzas, and again after it passed one stanza of `large` bytes. The
// buffers a processing call works in are shared by the connections alive
// and made once: another connection, alive throughout as on any host, has
// made them before; what they hold is shown apart (shared_bytes).
void FeedIdleSession(CConnectionJabber& connection, const Chunks& session, const std::string& big)
{
    connection.state = STATE_PROCESS_MODE;
    for (size_t i = 0; i < 2; ++i)
        Feed(connection, session[i].first, session[i].second);
    if (!big.empty())
        Feed(connection, DIR_SERVER_TO_CLIENT, big);
    for (size_t i = session.size() - 6; i < session.size(); ++i)
        Feed(connection, session[i].first, session[i].second);
}

void BM_IdleConnection(benchmark::State& state)
{
    const size_t large = static_cast<size_t>(state.range(0));
    const Chunks session = PlainSession(1);
    std::string big;
    if (large) {
        big = "<message to='" + Contact(1) + "'><body>";
        big.append(large, 'x');
        big += "</body></message>";
    }
    Sink neighbourSink;
    const int64_t beforeNeighbour = heap::liveBytes;
    CConnectionJabber neighbour(&Inspector(), reinterpret_cast<uintptr_t>(&neighbourSink));
    FeedIdleSession(neighbour, session, big);
    const int64_t neighbourAndShared = heap::liveBytes - beforeNeighbour;
    int64_t held = 0;
    for (auto _ : state) {
        Sink sink;
        const int64_t before = heap::liveBytes;
        auto* connection = new CConnectionJabber(&Inspector(), reinterpret_cast<uintptr_t>(&sink));
        FeedIdleSession(*connection, session, big);
        held = heap::liveBytes - before;
        delete connection;
    }
    state.counters["held_bytes"] = static_cast<double>(held);
    state.counters["shared_bytes"] =
        static_cast<double>(neighbourAndShared - (held - static_cast<int64_t>(sizeof neighbour)));
}
BENCHMARK(BM_IdleConnection)->Arg(0)->Arg(1 << 20)->Iterations(20);

// ---- the goals, from the figures of one run

class GoalReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& run : runs)
            if (run.run_type == Run::RT_Iteration && !run.error_occurred) {
                runs_[run.benchmark_name()] = run;
                times_[run.benchmark_name()].push_back(run.GetAdjustedRealTime());
                auto rate = run.counters.find("bytes_per_second");
                if (rate != run.counters.end())
                    rates_[{run.run_name.function_name, run.threads}].push_back(rate->second);
            }
        ConsoleReporter::ReportRuns(runs);
    }

    void PrintGoals() const
    {
        std::printf("\nGoals (from this run; with repetitions, the ratio of the best times, then of the medians):\n");
        Ratio("plain pipeline speed / expat's bare parse", "BM_ExpatPlainSession", "BM_PlainSessionStanzaPerChunk",
              ">= 2");
        Ratio("compressed session time / zlib's own work", "BM_CompressedSession", "BM_ZlibCompressedSession",
              "<= 1.1");
        Ratio("4 MiB stanza in 1 KiB chunks / in one chunk", "BM_LargeStanzaSmallChunks<Cut::Anywhere>",
              "BM_LargeStanzaOneChunk", "<= 1.5");
        Counter("heap allocations per stanza (one stanza per chunk)", "BM_PlainSessionStanzaPerChunk",
                "allocs_per_chunk", "<= 4");
        Ratio("server-side mix speed / expat's bare parse", "BM_ExpatServerMix", "BM_ServerMixStanzaPerChunk", ">= 2");
        Counter("heap allocations per stanza (server-side mix)", "BM_ServerMixStanzaPerChunk", "allocs_per_chunk",
                "<= 1");
        // Up to the cores less one (a core is left to the rest of the
        // machine), and two threads on a machine of two cores; beyond,
        // and in the default mode with a working
        // analyser (whose calls wait for each other), for information.
        ThreadRatios("no-op analyser", "BM_ThreadsNoOpAnalyser", true);
        ThreadRatios("no-op analyser, ParallelAnalysis", "BM_ThreadsNoOpAnalyserParallel", true);
        ThreadRatios("20 us analyser, ParallelAnalysis", "BM_ThreadsBusyAnalyserParallel", true);
        ThreadRatios("20 us analyser, default mode", "BM_ThreadsBusyAnalyser", false);
        // What sharing one inspector costs, apart from what the machine's
        // cores give: the same threads with an inspector each.
        ThreadRatios("no-op analyser, an inspector each", "BM_ThreadsInspectorEach", false);
        // On one thread both run the same code: that line shows the run's noise.
        PeerRatios("no-op", "BM_ThreadsNoOpAnalyser", "BM_ThreadsInspectorEach");
        PeerRatios("no-op, ParallelAnalysis", "BM_ThreadsNoOpAnalyserParallel", "BM_ThreadsInspectorEach");
        // The same code on one thread, from repetition to repetition: what
        // the machine itself moves every ratio above by.
        Spread("1 thread, fastest / slowest repetition, an inspector each", "BM_ThreadsInspectorEach", 1);
        Counter("bytes an idle plain connection holds", "BM_IdleConnection/0/iterations:20", "held_bytes", "< 1024");
        Counter("bytes it holds, idle again after a 1 MiB stanza", "BM_IdleConnection/1048576/iterations:20",
                "held_bytes", "< 65536");
        Counter("bytes the buffers shared by all connections hold", "BM_IdleConnection/0/iterations:20", "shared_bytes",
                nullptr);
    }

private:
    // The best and the median time per iteration over the repetitions.
    struct STimes {
        double best = 0;
        double median = 0;
        size_t runs = 0;
    };
    STimes Times(const char* name) const
    {
        auto it = times_.find(name);
        if (it == times_.end() || it->second.empty())
            return {};
        std::vector<double> t = it->second;
        std::sort(t.begin(), t.end());
        return {t.front(), t[t.size() / 2], t.size()};
    }
    // numerator / denominator of the times per iteration.
    void Ratio(const char* what, const char* numerator, const char* denominator, const char* goal) const
    {
        const STimes n = Times(numerator), d = Times(denominator);
        if (n.best <= 0 || d.best <= 0)
            return;
        if (n.runs > 1 && d.runs > 1)
            std::printf("  %-60s %8.2f  median %.2f  (goal %s)\n", what, n.best / d.best, n.median / d.median, goal);
        else
            std::printf("  %-60s %8.2f  (goal %s)\n", what, n.best / d.best, goal);
    }
    // The aggregate throughput of T threads against one thread's, for each T
    // run: the best rates, then the medians.
    void ThreadRatios(const char* what, const std::string& name, bool goals) const
    {
        const SRates one = Rates(name, 1);
        if (one.best <= 0)
            return;
        for (const auto& r : rates_) {
            const int64_t threads = r.first.second;
            if (r.first.first != name || threads == 1)
                continue;
            const SRates t = Rates(name, threads);
            char line[128], goal[32] = "";
            std::snprintf(line, sizeof line, "%lld threads / one thread, %s", static_cast<long long>(threads), what);
            if (goals && threads <= std::max(2, Cores() - 1))
                std::snprintf(goal, sizeof goal, "  (goal >= %.2f)", 0.85 * static_cast<double>(threads));
            std::printf("  %-60s %8.2f  median %.2f%s\n", line, t.best / one.best, t.median / one.median, goal);
        }
    }
    // For each T, the aggregate throughput of T threads on one inspector
    // against T threads with an inspector each.
    void PeerRatios(const char* what, const std::string& name, const std::string& peer) const
    {
        for (const auto& r : rates_) {
            const int64_t threads = r.first.second;
            if (r.first.first != name)
                continue;
            const SRates one = Rates(name, threads), each = Rates(peer, threads);
            if (each.best <= 0)
                continue;
            char line[128];
            std::snprintf(line, sizeof line, "%lld thread%s, one inspector / one each, %s",
                          static_cast<long long>(threads), threads == 1 ? "" : "s", what);
            std::printf("  %-60s %8.2f  median %.2f\n", line, one.best / each.best, one.median / each.median);
        }
    }
    void Spread(const char* what, const std::string& name, int64_t threads) const
    {
        auto it = rates_.find({name, threads});
        if (it == rates_.end() || it->second.size() < 2)
            return;
        const auto minmax = std::minmax_element(it->second.begin(), it->second.end());
        if (*minmax.first > 0)
            std::printf("  %-60s %8.2f\n", what, *minmax.second / *minmax.first);
    }
    struct SRates {
        double best = 0;
        double median = 0;
    };
    SRates Rates(const std::string& name, int64_t threads) const
    {
        auto it = rates_.find({name, threads});
        if (it == rates_.end() || it->second.empty())
            return {};
        std::vector<double> r = it->second;
        std::sort(r.begin(), r.end());
        return {r.back(), r[(r.size() - 1) / 2]};
    }
    void Counter(const char* what, const char* name, const char* counter, const char* goal) const
    {
        auto it = runs_.find(name);
        if (it == runs_.end())
            return;
        auto c = it->second.counters.find(counter);
        if (c == it->second.counters.end())
            return;
        if (goal)
            std::printf("  %-60s %8.1f  (goal %s)\n", what, static_cast<double>(c->second), goal);
        else
            std::printf("  %-60s %8.1f\n", what, static_cast<double>(c->second));
    }
    std::map<std::string, Run> runs_;  // the last run of each, for its counters
    std::map<std::string, std::vector<double>> times_;
    std::map<std::pair<std::string, int64_t>, std::vector<double>> rates_;  // by name and threads
};

}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    RegisterThreadBenchmarks();
    // Made before any thread runs, so that no run times them.
    TheMixSession();
    TheThreadMixSession(0);
    InspectorOfThread(0);
    GoalReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintGoals();
    benchmark::Shutdown();
    return 0;
}
