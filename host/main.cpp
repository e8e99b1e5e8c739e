// jabber-inspect: the reference host of the Jabber inspection plug-in.
//
//   jabber-inspect [OPTIONS] replay CAPTURE
//   jabber-inspect [OPTIONS] proxy --listen [HOST:]PORT --connect HOST:PORT
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "analyser.h"
#include "command_line.h"
#include "plugin_host.h"
#include "proxy.h"
#include "replay.h"
#include "text_tools.h"

using namespace iminsp_host;
namespace fs = std::filesystem;

namespace {

int Usage(const std::string& problem)
{
    std::fprintf(stderr, "jabber-inspect: %s\n\n%s", problem.c_str(), kUsage);
    return 1;
}

int Fail(const std::string& problem)
{
    std::fprintf(stderr, "jabber-inspect: %s\n", problem.c_str());
    return 2;
}

// Writes the settings file that switches tracing on and points the plug-in at
// it; must run before the library is loaded.
bool SwitchTracingOn(const std::string& dir, std::string* error)
{
    std::error_code failed;
    fs::create_directories(dir, failed);
    const fs::path absolute = failed ? fs::path() : fs::canonical(dir, failed);
    if (failed) {
        *error = "cannot create " + dir + ": " + failed.message();
        return false;
    }
    const fs::path file = absolute / "trace-settings.reg";
    std::ofstream settings(file, std::ios::binary);
    settings << TraceSettingsText(absolute.string());
    if (!settings.flush()) {
        *error = "cannot write " + file.string();
        return false;
    }
    setenv("INSPECTOR_REGISTRY_FILE", file.c_str(), 1);
    std::fprintf(stderr, "jabber-inspect: tracing into %s (settings %s)\n", absolute.c_str(), file.c_str());
    return true;
}

unsigned long long U(uint64_t n) { return static_cast<unsigned long long>(n); }

int Replay(const Settings& settings, PluginHost& host, Analyser& analyser)
{
    ReplayOptions options;
    options.capture = settings.capture;
    options.ports.insert(settings.ports.begin(), settings.ports.end());
    options.forwardedDir = settings.forwardedDir;
    options.verbose = settings.verbose;
    options.progress = isatty(STDERR_FILENO) != 0;
    ReplaySummary summary;
    std::string error;
    bool ok = ReplayCapture(options, host, analyser, &summary, &error);
    std::fprintf(stderr,
                 "jabber-inspect: %llu packets, %llu chat connection(s) (%llu inspected), %llu chunks, "
                 "%llu bytes in, %llu bytes out; %llu record(s) analysed, %llu changed\n",
                 U(summary.packets), U(summary.connections), U(summary.acceptedConnections), U(summary.chunks),
                 U(summary.bytesIn), U(summary.bytesOut), U(analyser.Records()), U(analyser.ChangedRecords()));
    if (summary.leftProcessMode || summary.heldAtEnd || summary.lostByPlugin)
        std::fprintf(stderr,
                     "jabber-inspect: the plug-in gave up on a stream %llu time(s); %llu held-back byte(s) "
                     "dropped by it and %llu still held at the end were forwarded as they came\n",
                     U(summary.leftProcessMode), U(summary.lostByPlugin), U(summary.heldAtEnd));
    if (!ok)
        return Fail(options.capture + ": " + error);
    return 0;
}

int Proxy(const Settings& settings, PluginHost& host, Analyser& analyser)
{
    ProxyOptions options = settings.proxy;
    options.verbose = settings.verbose;
    std::string error;
    int rc = RunProxy(options, host, analyser, &error);
    if (rc != 0)
        return Fail(error);
    std::fprintf(stderr, "jabber-inspect: stopped; %llu record(s) analysed, %llu changed\n", U(analyser.Records()),
                 U(analyser.ChangedRecords()));
    return 0;
}

// Runs the command with the plug-in loaded and the analyser writing to out.
int RunCommand(const Settings& settings, const WordMask& mask, std::FILE* out)
{
    PluginHost host;
    std::string error;
    const std::string plugin = settings.pluginPath.empty() ? PluginLibrary::DefaultPath() : settings.pluginPath;
    if (!host.Open(plugin, &error))
        return Fail("cannot use the plug-in " + plugin + ": " + error);
    OutputFormat format = settings.format;
    if (!settings.formatChosen)
        format = out == stdout && isatty(STDOUT_FILENO) ? OutputFormat::kTable : OutputFormat::kJson;
    int rc;
    {
        Analyser analyser(host.AllocateReplySlot(), mask, format, out);
        rc = settings.command == Command::kReplay ? Replay(settings, host, analyser) : Proxy(settings, host, analyser);
    }
    host.Close();
    return rc;
}

}  // namespace

int main(int argc, char** argv)
{
    Settings settings;
    std::string problem;
    if (!ParseCommandLine(argc, argv, &settings, &problem))
        return Usage(problem);
    if (settings.command == Command::kHelp) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    WordMask mask;
    if (!settings.maskFile.empty() && !WordMask::FromFile(settings.maskFile, &mask, &problem))
        return Fail(problem);
    std::FILE* out = stdout;
    if (!settings.outputFile.empty() && !(out = std::fopen(settings.outputFile.c_str(), "w")))
        return Fail("cannot write " + settings.outputFile + ": " + std::strerror(errno));
    if (!settings.traceDir.empty() && !SwitchTracingOn(settings.traceDir, &problem))
        return Fail(problem);
    int rc = RunCommand(settings, mask, out);
    if (out != stdout)
        std::fclose(out);
    return rc;
}
