// jabber-inspect as a user runs it: the sample replayed as JSON lines and as
// a table, with a mask, with tracing switched on, and the exit codes of
// mistakes.
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace {

struct Outcome {
    int code = -1;
    std::string out;
};

// Runs the program with a shell command line; standard error is dropped.
Outcome Inspect(const std::string& arguments)
{
    Outcome run;
    std::string command = std::string(INSPECT) + " " + arguments + " 2>/dev/null";
    std::FILE* pipe = popen(command.c_str(), "r");
    if (!pipe)
        return run;
    char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0)
        run.out.append(buf, n);
    int status = pclose(pipe);
    run.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

const std::string kSample = SAMPLES_DIR "/jabber-session.pcap";

// Runs the program on a terminal of its own; returns all it wrote there.
std::string OnTerminal(const char* const* arguments)
{
    int terminal = -1;
    pid_t child = forkpty(&terminal, nullptr, nullptr, nullptr);
    if (child == 0) {
        execv(INSPECT, const_cast<char* const*>(arguments));
        _exit(127);
    }
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = read(terminal, buf, sizeof buf)) > 0)  // EIO once the child is gone
        out.append(buf, static_cast<size_t>(n));
    close(terminal);
    int status = 0;
    waitpid(child, &status, 0);
    return out;
}

TEST(Cli, ReplayPrintsOneJsonLinePerRecordWithTheTextsOfTheSample)
{
    Outcome run = Inspect("replay " + kSample);  // not a terminal: JSON lines
    ASSERT_EQ(run.code, 0);
    std::istringstream lines(run.out);
    std::string line;
    int count = 0;
    while (std::getline(lines, line)) {
        ++count;
        EXPECT_EQ(line.rfind("{\"connection\":", 0), 0u) << line;
        EXPECT_EQ(line.back(), '}') << line;
    }
    EXPECT_GT(count, 40);
    for (const char* text : {"\"caption\":\"Message Body\",\"flag\":0,\"text\":\"Meet me at the fountain",
                             "\"caption\":\"User info - NICKNAME\",\"flag\":1,\"text\":\"ally-plain\"",
                             "\"caption\":\"Status title\",\"flag\":1,\"text\":\"Reading by the river gloox\"",
                             "\"sender\":\"\\\"Alice Fountain zlib\\\" dave@e2e.test\""})
        EXPECT_NE(run.out.find(text), std::string::npos) << text;
    EXPECT_EQ(run.out.find("\"replacement\""), std::string::npos);
}

TEST(Cli, TheMaskShowsEachReplacement)
{
    Outcome run = Inspect("replay " + kSample + " --table --mask " SAMPLES_DIR "/mask.txt");
    ASSERT_EQ(run.code, 0);
    EXPECT_NE(run.out.find("  Message Body     [0]  Meet me at the fountain at noon and bring the marzipan (plain)\n"
                           "                    ->  Meet me at the fountain at noon and bring the ******** (plain)\n"),
              std::string::npos)
        << run.out.substr(0, 2000);
}

TEST(Cli, TraceDirSwitchesThePluginsTraceLogOn)
{
    char pattern[] = "/tmp/cli-trace-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string dir = std::string(pattern) + "/deeper/trace";
    Outcome run = Inspect("replay " + kSample + " --quiet --trace-dir " + dir);
    ASSERT_EQ(run.code, 0);
    EXPECT_EQ(run.out, "");
    std::ifstream settings(dir + "/trace-settings.reg");
    std::stringstream text;
    text << settings.rdbuf();
    EXPECT_EQ(text.str().rfind("Windows Registry Editor Version 5.00\r\n", 0), 0u);
    EXPECT_NE(text.str().find("\"DumpJabberTrafficPath\"=\"" + dir + "\"\r\n"), std::string::npos) << text.str();
    struct stat st { };
    EXPECT_EQ(stat((dir + "/Inspector_Jabber.log").c_str(), &st), 0) << "no trace log in " << dir;
    EXPECT_GT(st.st_size, 0);
    std::system(("rm -rf " + std::string(pattern)).c_str());
}

TEST(Cli, AReplayShowsItsProgressOnATerminalOnly)
{
    const char* const arguments[] = {INSPECT, "--quiet", "replay", kSample.c_str(), nullptr};
    std::string terminal = OnTerminal(arguments);
    EXPECT_EQ(terminal.rfind("\rjabber-inspect: ", 0), 0u) << terminal;
    EXPECT_NE(terminal.find(" KB read (0%), 0 packets, 0 chat connection(s)\x1b[K\r"), std::string::npos) << terminal;
    EXPECT_NE(terminal.find("123.9 KB of 123.9 KB read (100%), 474 packets, 10 chat connection(s)\x1b[K\r\n"),
              std::string::npos)
        << terminal;

    std::string command = std::string(INSPECT) + " --quiet replay " + kSample + " 2>&1";
    std::FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string quiet;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0)
        quiet.append(buf, n);
    pclose(pipe);
    EXPECT_EQ(quiet.find('\r'), std::string::npos) << quiet;
    EXPECT_NE(quiet.find("474 packets"), std::string::npos) << quiet;
}

TEST(Cli, MistakesHaveTheirExitCodes)
{
    struct Case {
        const char* arguments;
        int code;
    };
    for (const Case& c : {Case {"", 1}, Case {"frobnicate", 1}, Case {"replay", 1}, Case {"replay a b", 1},
                          Case {"proxy --listen 1234", 1}, Case {"replay x --port 0", 1}, Case {"replay x --bogus", 1},
                          Case {"replay /nonexistent.pcap", 2}, Case {"replay x --mask /nonexistent", 2},
                          Case {"replay x --plugin /nonexistent.so", 2}, Case {"--help", 0},
                          Case {"proxy -l 0 -c 127.0.0.1:1 --tls-cert /nonexistent.pem --tls-key /nonexistent.key", 2}})
        EXPECT_EQ(Inspect(c.arguments).code, c.code) << c.arguments;
}

}  // namespace
