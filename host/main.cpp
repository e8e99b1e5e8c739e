// jabber-inspect: the reference host of the Jabber inspection plug-in.
//
//   jabber-inspect [OPTIONS] replay CAPTURE
//   jabber-inspect [OPTIONS] proxy --listen [HOST:]PORT --connect HOST:PORT
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "analyser.h"
#include "plugin_host.h"
#include "proxy.h"
#include "replay.h"
#include "text_tools.h"

using namespace iminsp_host;

namespace {

const char* const kUsage =
    "usage: jabber-inspect [OPTIONS] replay CAPTURE\n"
    "       jabber-inspect [OPTIONS] proxy --listen [HOST:]PORT --connect HOST:PORT\n"
    "\n"
    "Puts the Jabber inspection plug-in between chat clients and their server and\n"
    "prints every batch of texts the plug-in hands to the analyser.\n"
    "\n"
    "  replay CAPTURE      feed the TCP connections of a pcap or pcapng file\n"
    "  proxy               accept clients on --listen and connect each to --connect\n"
    "\n"
    "Options:\n"
    "  --plugin PATH       the plug-in library (default: the one beside this program)\n"
    "  --mask FILE         replace each word listed in FILE (one a line) by '*'s\n"
    "  --trace-dir DIR     switch the plug-in's trace log and traffic dumps on, into DIR\n"
    "  --port N            replay: also follow connections to port N (5222 always)\n"
    "  --forwarded DIR     replay: write what would be sent on, per connection and peer\n"
    "  --listen ADDR       proxy: where clients connect (PORT alone means 127.0.0.1)\n"
    "  --connect ADDR      proxy: the server\n"
    "  --read-size N       proxy: bytes asked for per read (default 65536)\n"
    "  --json | --table | --quiet\n"
    "                      records as JSON lines, as a table, or not at all\n"
    "                      (default: a table on a terminal, JSON lines otherwise)\n"
    "  --output FILE       write the records to FILE instead of standard output\n"
    "  -v, --verbose       log every chunk and every call back to standard error\n"
    "  -h, --help          this text\n";

int Usage(const std::string& problem)
{
    std::fprintf(stderr, "jabber-inspect: %s\n\n%s", problem.c_str(), kUsage);
    return 1;
}

bool MakeFolder(const std::string& path, std::string* error)
{
    std::string partial;
    for (size_t i = 0; i <= path.size(); ++i) {
        if (i == path.size() || (path[i] == '/' && i > 0)) {
            partial = path.substr(0, i);
            if (mkdir(partial.c_str(), 0755) != 0 && errno != EEXIST) {
                *error = "cannot create " + partial + ": " + std::strerror(errno);
                return false;
            }
        }
    }
    return true;
}

// Writes the settings file that switches tracing on and points the plug-in at
// it; must run before the library is loaded.
bool SwitchTracingOn(const std::string& dir, std::string* error)
{
    if (!MakeFolder(dir, error))
        return false;
    char absolute[PATH_MAX];
    if (!realpath(dir.c_str(), absolute)) {
        *error = "cannot resolve " + dir + ": " + std::strerror(errno);
        return false;
    }
    std::string file = std::string(absolute) + "/trace-settings.reg";
    std::FILE* f = std::fopen(file.c_str(), "wb");
    if (!f) {
        *error = "cannot write " + file + ": " + std::strerror(errno);
        return false;
    }
    std::string text = TraceSettingsText(absolute);
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
    setenv("INSPECTOR_REGISTRY_FILE", file.c_str(), 1);
    std::fprintf(stderr, "jabber-inspect: tracing into %s (settings %s)\n", absolute, file.c_str());
    return true;
}

bool ParseNumber(const std::string& text, unsigned long low, unsigned long high, unsigned long* value)
{
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos || text.size() > 9)
        return false;
    *value = std::stoul(text);
    return *value >= low && *value <= high;
}

}  // namespace

int main(int argc, char** argv)
{
    std::vector<std::string> words;
    std::string pluginPath, maskFile, traceDir, outputFile, forwardedDir, listen, connect;
    std::vector<uint16_t> ports;
    size_t readSize = 65536;
    bool verbose = false;
    OutputFormat format = isatty(STDOUT_FILENO) ? OutputFormat::kTable : OutputFormat::kJson;
    bool formatChosen = false;

    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&](std::string* into) {
            if (i + 1 >= argc)
                return false;
            *into = argv[++i];
            return true;
        };
        if (a == "-h" || a == "--help") {
            std::fputs(kUsage, stdout);
            return 0;
        } else if (a == "-v" || a == "--verbose") {
            verbose = true;
        } else if (a == "--json" || a == "--table" || a == "--quiet") {
            format = a == "--json" ? OutputFormat::kJson : a == "--table" ? OutputFormat::kTable : OutputFormat::kNone;
            formatChosen = true;
        } else if (a == "--plugin") {
            if (!value(&pluginPath))
                return Usage("--plugin needs a path");
        } else if (a == "--mask") {
            if (!value(&maskFile))
                return Usage("--mask needs a file");
        } else if (a == "--trace-dir") {
            if (!value(&traceDir))
                return Usage("--trace-dir needs a folder");
        } else if (a == "--output") {
            if (!value(&outputFile))
                return Usage("--output needs a file");
        } else if (a == "--forwarded") {
            if (!value(&forwardedDir))
                return Usage("--forwarded needs a folder");
        } else if (a == "--listen") {
            if (!value(&listen))
                return Usage("--listen needs an address");
        } else if (a == "--connect") {
            if (!value(&connect))
                return Usage("--connect needs an address");
        } else if (a == "--port") {
            std::string text;
            unsigned long port = 0;
            if (!value(&text) || !ParseNumber(text, 1, 65535, &port))
                return Usage("--port needs a port number");
            ports.push_back(static_cast<uint16_t>(port));
        } else if (a == "--read-size") {
            std::string text;
            unsigned long n = 0;
            if (!value(&text) || !ParseNumber(text, 1, 16u << 20, &n))
                return Usage("--read-size needs a byte count");
            readSize = n;
        } else if (a.size() > 1 && a[0] == '-') {
            return Usage("unknown option " + a);
        } else {
            words.push_back(a);
        }
    }
    if (words.empty())
        return Usage("say replay or proxy");
    const std::string command = words[0];
    if (command != "replay" && command != "proxy")
        return Usage("unknown command " + command);
    if (command == "replay" && words.size() != 2)
        return Usage("replay takes one capture file");
    if (command == "proxy" && (words.size() != 1 || listen.empty() || connect.empty()))
        return Usage("proxy takes --listen and --connect");

    std::string error;
    WordMask mask;
    if (!maskFile.empty() && !WordMask::FromFile(maskFile, &mask, &error)) {
        std::fprintf(stderr, "jabber-inspect: %s\n", error.c_str());
        return 2;
    }
    std::FILE* out = stdout;
    if (!outputFile.empty()) {
        out = std::fopen(outputFile.c_str(), "w");
        if (!out) {
            std::fprintf(stderr, "jabber-inspect: cannot write %s: %s\n", outputFile.c_str(), std::strerror(errno));
            return 2;
        }
        if (!formatChosen)
            format = OutputFormat::kJson;
    }
    if (!traceDir.empty() && !SwitchTracingOn(traceDir, &error)) {
        std::fprintf(stderr, "jabber-inspect: %s\n", error.c_str());
        return 2;
    }

    PluginHost host;
    if (pluginPath.empty())
        pluginPath = PluginLibrary::DefaultPath();
    if (!host.Open(pluginPath, &error)) {
        std::fprintf(stderr, "jabber-inspect: cannot use the plug-in %s: %s\n", pluginPath.c_str(), error.c_str());
        return 2;
    }
    int rc = 0;
    {
        Analyser analyser(host.AllocateReplySlot(), mask, format, out);
        if (command == "replay") {
            ReplayOptions options;
            options.capture = words[1];
            options.ports.insert(ports.begin(), ports.end());
            options.forwardedDir = forwardedDir;
            options.verbose = verbose;
            ReplaySummary summary;
            bool ok = ReplayCapture(options, host, analyser, &summary, &error);
            std::fprintf(stderr,
                         "jabber-inspect: %llu packets, %llu chat connection(s) (%llu inspected), %llu chunks, "
                         "%llu bytes in, %llu bytes out; %llu record(s) analysed, %llu changed\n",
                         static_cast<unsigned long long>(summary.packets),
                         static_cast<unsigned long long>(summary.connections),
                         static_cast<unsigned long long>(summary.acceptedConnections),
                         static_cast<unsigned long long>(summary.chunks),
                         static_cast<unsigned long long>(summary.bytesIn),
                         static_cast<unsigned long long>(summary.bytesOut),
                         static_cast<unsigned long long>(analyser.Records()),
                         static_cast<unsigned long long>(analyser.ChangedRecords()));
            if (summary.leftProcessMode || summary.heldAtEnd || summary.lostByPlugin)
                std::fprintf(stderr,
                             "jabber-inspect: the plug-in gave up on a stream %llu time(s); %llu held-back byte(s) "
                             "dropped by it and %llu still held at the end were forwarded as they came\n",
                             static_cast<unsigned long long>(summary.leftProcessMode),
                             static_cast<unsigned long long>(summary.lostByPlugin),
                             static_cast<unsigned long long>(summary.heldAtEnd));
            if (!ok) {
                std::fprintf(stderr, "jabber-inspect: %s: %s\n", options.capture.c_str(), error.c_str());
                rc = 2;
            }
        } else {
            ProxyOptions options;
            options.listen = listen;
            options.connect = connect;
            options.readSize = readSize;
            options.verbose = verbose;
            rc = RunProxy(options, host, analyser, &error);
            if (rc != 0)
                std::fprintf(stderr, "jabber-inspect: %s\n", error.c_str());
            else
                std::fprintf(stderr, "jabber-inspect: stopped; %llu record(s) analysed, %llu changed\n",
                             static_cast<unsigned long long>(analyser.Records()),
                             static_cast<unsigned long long>(analyser.ChangedRecords()));
        }
    }
    host.Close();
    if (out != stdout)
        std::fclose(out);
    return rc;
}
