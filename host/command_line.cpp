#include "command_line.h"

#include <getopt.h>

namespace iminsp_host {

const char* const kUsage =
    "usage: jabber-inspect [OPTIONS] replay CAPTURE\n"
    "       jabber-inspect [OPTIONS] proxy --listen [HOST:]PORT --connect HOST:PORT\n"
    "\n"
    "Puts the Jabber inspection plug-in between chat clients and their server and\n"
    "prints every batch of texts the plug-in hands to the analyser.\n"
    "\n"
    "  replay CAPTURE         feed the TCP connections of a pcap or pcapng file\n"
    "  proxy                  accept clients on --listen and connect each to --connect\n"
    "\n"
    "Options (long ones also as --name=VALUE; short ones may be bundled, -vq):\n"
    "      --plugin PATH      the plug-in library (default: the one beside this program)\n"
    "  -m, --mask FILE        replace each word listed in FILE (one a line) by '*'s\n"
    "      --trace-dir DIR    switch the plug-in's trace log and traffic dumps on, into DIR\n"
    "  -p, --port N           replay: also follow connections to port N (5222, 5280, 5281, 5443 always)\n"
    "      --forwarded DIR    replay: write what would be sent on, per connection and peer\n"
    "  -l, --listen ADDR      proxy: where clients connect (PORT alone means 127.0.0.1)\n"
    "  -c, --connect ADDR     proxy: the server\n"
    "      --read-size N      proxy: bytes asked for per read (default 65536)\n"
    "      --tls-cert FILE    proxy: terminate TLS with this PEM certificate (chain) ...\n"
    "      --tls-key FILE     ... and its PEM key: STARTTLS sessions are then inspected\n"
    "      --tls-ca FILE      proxy: PEM certificates trusted for the server\n"
    "                         (default: the system's)\n"
    "      --tls-insecure     proxy: do not check the server's certificate (warns)\n"
    "      --direct-tls       proxy: TLS from the first byte on both sides (port 5223)\n"
    "  -j, --json | -t, --table | -q, --quiet\n"
    "                         records as JSON lines, as a table, or not at all\n"
    "                         (default: a table on a terminal, JSON lines otherwise)\n"
    "  -o, --output FILE      write the records to FILE instead of standard output\n"
    "  -v, --verbose          log every chunk and every call back to standard error\n"
    "  -h, --help             this text\n"
    "\n"
    "Without --tls-cert a STARTTLS session passes through encrypted, uninspected.\n";

namespace {

enum LongOnly {
    kPlugin = 256,
    kTraceDir,
    kForwarded,
    kReadSize,
    kTlsCert,
    kTlsKey,
    kTlsCa,
    kTlsInsecure,
    kDirectTls,
};

const option kOptions[] = {
    {"help", no_argument, nullptr, 'h'},
    {"verbose", no_argument, nullptr, 'v'},
    {"json", no_argument, nullptr, 'j'},
    {"table", no_argument, nullptr, 't'},
    {"quiet", no_argument, nullptr, 'q'},
    {"output", required_argument, nullptr, 'o'},
    {"mask", required_argument, nullptr, 'm'},
    {"port", required_argument, nullptr, 'p'},
    {"listen", required_argument, nullptr, 'l'},
    {"connect", required_argument, nullptr, 'c'},
    {"plugin", required_argument, nullptr, kPlugin},
    {"trace-dir", required_argument, nullptr, kTraceDir},
    {"forwarded", required_argument, nullptr, kForwarded},
    {"read-size", required_argument, nullptr, kReadSize},
    {"tls-cert", required_argument, nullptr, kTlsCert},
    {"tls-key", required_argument, nullptr, kTlsKey},
    {"tls-ca", required_argument, nullptr, kTlsCa},
    {"tls-insecure", no_argument, nullptr, kTlsInsecure},
    {"direct-tls", no_argument, nullptr, kDirectTls},
    {nullptr, 0, nullptr, 0},
};
const char kShortOptions[] = ":hvjtqo:m:p:l:c:";

// The name an option is known by in messages.
std::string OptionName(int value)
{
    for (const option& o : kOptions)
        if (o.name && o.val == value)
            return std::string("--") + o.name;
    return std::string("-") + static_cast<char>(value);
}

bool ParseNumber(const char* text, unsigned long low, unsigned long high, unsigned long* value)
{
    const std::string s = text;
    if (s.empty() || s.find_first_not_of("0123456789") != std::string::npos || s.size() > 9)
        return false;
    *value = std::stoul(s);
    return *value >= low && *value <= high;
}

// Applies one option; false with the mistake in *problem.
bool Apply(int value, const char* argument, Settings* s, std::string* problem)
{
    unsigned long number = 0;
    switch (value) {
    case 'h': s->command = Command::kHelp; return true;
    case 'v': s->verbose = true; return true;
    case 'j':
    case 't':
    case 'q':
        s->format = value == 'j' ? OutputFormat::kJson : value == 't' ? OutputFormat::kTable : OutputFormat::kNone;
        s->formatChosen = true;
        return true;
    case 'o': s->outputFile = argument; return true;
    case 'm': s->maskFile = argument; return true;
    case 'l': s->proxy.listen = argument; return true;
    case 'c': s->proxy.connect = argument; return true;
    case kPlugin: s->pluginPath = argument; return true;
    case kTraceDir: s->traceDir = argument; return true;
    case kForwarded: s->forwardedDir = argument; return true;
    case kTlsCert: s->proxy.tls.certFile = argument; return true;
    case kTlsKey: s->proxy.tls.keyFile = argument; return true;
    case kTlsCa: s->proxy.tls.caFile = argument; return true;
    case kTlsInsecure: s->proxy.tls.insecure = true; return true;
    case kDirectTls: s->proxy.directTls = true; return true;
    case 'p':
        if (!ParseNumber(argument, 1, 65535, &number)) {
            *problem = "--port needs a port number, not \"" + std::string(argument) + "\"";
            return false;
        }
        s->ports.push_back(static_cast<uint16_t>(number));
        return true;
    case kReadSize:
        if (!ParseNumber(argument, 1, 16u << 20, &number)) {
            *problem = "--read-size needs a byte count, not \"" + std::string(argument) + "\"";
            return false;
        }
        s->proxy.readSize = number;
        return true;
    default: *problem = "unhandled option"; return false;
    }
}

// The combinations that make no sense.
bool CheckCommand(const std::vector<std::string>& words, Settings* s, std::string* problem)
{
    if (words.empty()) {
        *problem = "say replay or proxy";
        return false;
    }
    const std::string& command = words[0];
    if (command == "replay") {
        s->command = Command::kReplay;
        if (words.size() != 2) {
            *problem = "replay takes one capture file";
            return false;
        }
        s->capture = words[1];
        return true;
    }
    if (command != "proxy") {
        *problem = "unknown command " + command;
        return false;
    }
    s->command = Command::kProxy;
    const TlsSettings& tls = s->proxy.tls;
    if (words.size() != 1 || s->proxy.listen.empty() || s->proxy.connect.empty())
        *problem = "proxy takes --listen and --connect";
    else if (tls.certFile.empty() != tls.keyFile.empty())
        *problem = "--tls-cert and --tls-key go together";
    else if (tls.certFile.empty() && (s->proxy.directTls || tls.insecure || !tls.caFile.empty()))
        *problem = "--direct-tls, --tls-ca and --tls-insecure need --tls-cert and --tls-key";
    return problem->empty();
}

}  // namespace

bool ParseCommandLine(int argc, char** argv, Settings* settings, std::string* problem)
{
    problem->clear();
    optind = 0;  // a full restart of getopt, for every call
    opterr = 0;
    bool help = false;
    int value;
    while ((value = getopt_long(argc, argv, kShortOptions, kOptions, nullptr)) != -1) {
        if (value == '?') {
            *problem = "unknown option " +
                       (optopt ? std::string("-") + static_cast<char>(optopt) : std::string(argv[optind - 1]));
            return false;
        }
        if (value == ':') {
            *problem = OptionName(optopt) + " needs a value";
            return false;
        }
        help = help || value == 'h';
        if (!Apply(value, optarg, settings, problem))
            return false;
    }
    if (help) {
        settings->command = Command::kHelp;
        return true;
    }
    return CheckCommand(std::vector<std::string>(argv + optind, argv + argc), settings, problem);
}

}  // namespace iminsp_host
