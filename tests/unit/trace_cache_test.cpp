// TraceEnabled, TraceMessage and DumpTraffic through the process-wide cache.
// The cache is read once per process, so every case runs in a child process
// of its own: the parent never calls into the cache, and each child starts
// with it empty, also when the whole executable runs in one process.
//
// The cache logic is the same on every platform; these cases drive it through
// the export-file source and fork, so they build where those exist. The
// registry source on Windows is covered by trace_config_test.
#include <gtest/gtest.h>

#ifndef _WIN32

#include <dirent.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/config_source.h"
#include "sessions/test_files.h"
#include "trace/trace.h"
#include "trace/trace_io.h"

namespace iminsp {
using test_files::ReadFile;

namespace {

const std::string V5 = "Windows Registry Editor Version 5.00\r\n\r\n";
const std::string SECTION = "[HKEY_LOCAL_MACHINE\\Software\\Velmora\\protected\\TQM5\\Trace\\Default]\r\n";
const std::string SWITCH_ON = "\"DumpJabberTraffic\"=dword:00000001\r\n";

bool IsPerRecordName(const std::string& name)
{
    // "cli_" or "srv_", digits, '_', digits, ".dat"
    if (name.size() < 10 || (name.compare(0, 4, "cli_") != 0 && name.compare(0, 4, "srv_") != 0))
        return false;
    if (name.compare(name.size() - 4, 4, ".dat") != 0)
        return false;
    const std::string numbers = name.substr(4, name.size() - 8);
    const size_t split = numbers.find('_');
    if (split == 0 || split == std::string::npos || split + 1 == numbers.size())
        return false;
    for (size_t i = 0; i < numbers.size(); ++i) {
        if (i != split && (numbers[i] < '0' || numbers[i] > '9'))
            return false;
    }
    return true;
}

// Every entry below dir as a path relative to it; per-record dump names,
// which vary, are listed as their side and "_*" when normalise is set.
void ListTree(const std::string& dir, const std::string& prefix, bool normalise, std::set<std::string>* out)
{
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr)
        return;
    while (dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..")
            continue;
        const std::string shown = (normalise && IsPerRecordName(name)) ? name.substr(0, 3) + "_*" : name;
        out->insert(prefix.empty() ? shown : prefix + "/" + shown);
        struct stat info;
        if (::lstat((dir + "/" + name).c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
            ListTree(dir + "/" + name, prefix.empty() ? name : prefix + "/" + name, normalise, out);
        }
    }
    ::closedir(d);
}

void WriteFile(const std::string& path, const std::string& bytes)
{
    std::FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
}

std::string Utf16Le(const std::string& ascii)
{
    std::string out = "\xFF\xFE";
    for (char c : ascii) {
        out.push_back(c);
        out.push_back('\0');
    }
    return out;
}

// Runs body in a forked child and fails the test when any check in it
// failed or it did not exit normally. The child's failures are printed by
// the child itself.
void InFreshProcess(const std::function<void()>& body)
{
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        body();
        std::fflush(stdout);
        std::fflush(stderr);
        ::_exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
}

// A scratch tree: root/registry.reg is the configuration file, root/work the
// child's working directory (a relative write would land there), root/out
// the directory the configuration may name.
class TraceCacheTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/trace_cache_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root = pattern;
        config = root + "/registry.reg";
        out = root + "/out";
        ASSERT_EQ(::mkdir((root + "/work").c_str(), 0700), 0);
    }
    void TearDown() override
    {
        const std::string command = "rm -rf '" + root + "'";
        EXPECT_EQ(std::system(command.c_str()), 0);
    }

    // In the child: point the source at the configuration file and work in
    // root/work.
    void EnterChild()
    {
        setenv(platform::CONFIG_FILE_VARIABLE, config.c_str(), 1);
        ASSERT_EQ(chdir((root + "/work").c_str()), 0);
    }

    // Every trace and dump point once.
    static void TraceEverything()
    {
        TraceMessage("Packet is OK\r\n");
        const uint8_t data[] = {'<', 'a', '/', '>'};
        DumpTraffic("", true, data, sizeof(data), false);
        DumpTraffic("DETECT", false, data, sizeof(data), true);
        DumpTraffic("XMLCompleted", false, data, sizeof(data), false);
    }

    std::set<std::string> Written() const
    {
        std::set<std::string> entries;
        ListTree(root, "", true, &entries);
        entries.erase("registry.reg");
        entries.erase("work");
        return entries;
    }

    std::string root;
    std::string config;
    std::string out;
};

TEST_F(TraceCacheTest, NothingIsWrittenUnlessSwitchAndDirectoryAreSet)
{
    struct Case {
        const char* what;
        std::string file;  // "" for no configuration file at all
        bool enabled;
        std::string directory;
    };
    const std::string path = "\"DumpJabberTrafficPath\"=\"" + out + "\"\r\n";
    const Case cases[] = {
        {"no file", "", false, ""},
        {"no section", V5 + "[HKEY_LOCAL_MACHINE\\Software\\Other]\r\n" + SWITCH_ON + path, false, ""},
        {"switch missing", V5 + SECTION + path, false, out + "/"},
        {"switch 0", V5 + SECTION + "\"DumpJabberTraffic\"=dword:00000000\r\n" + path, false, out + "/"},
        {"switch of 5 bytes", V5 + SECTION + "\"DumpJabberTraffic\"=hex(4):01,00,00,00,00\r\n" + path, false,
         out + "/"},
        {"switch of 8 bytes", V5 + SECTION + "\"DumpJabberTraffic\"=hex:01,00,00,00,00,00,00,00\r\n" + path, false,
         out + "/"},
        {"switch on, path missing", V5 + SECTION + SWITCH_ON, true, ""},
        {"switch on, path empty", V5 + SECTION + SWITCH_ON + "\"DumpJabberTrafficPath\"=\"\"\r\n", true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::remove(config.c_str());
        if (!c.file.empty())
            WriteFile(config, c.file);
        InFreshProcess([&] {
            EnterChild();
            EXPECT_EQ(TraceEnabled(), c.enabled);
            TraceEverything();
            EXPECT_EQ(TraceEnabled(), c.enabled);
            EXPECT_EQ(Written(), std::set<std::string>());
            // The directory is read on its own first use, whatever the
            // switch says; it is never used while the switch is off.
            EXPECT_EQ(GetDumpDirectory(), c.directory);
            TraceEverything();
            EXPECT_EQ(Written(), std::set<std::string>());
        });
    }
}

TEST_F(TraceCacheTest, SwitchAndDirectoryWriteLogAndDumps)
{
    // Also the UTF-16LE form the registry editor exports.
    const std::string text = V5 + SECTION + SWITCH_ON + "\"DumpJabberTrafficPath\"=\"" + out + "\"\r\n";
    for (const std::string& file : {text, Utf16Le(text)}) {
        SCOPED_TRACE(file.substr(0, 2) == "\xFF\xFE" ? "UTF-16LE" : "8-bit");
        WriteFile(config, file);
        InFreshProcess([&] {
            EnterChild();
            EXPECT_TRUE(TraceEnabled());
            EXPECT_EQ(GetDumpDirectory(), out + "/");
            TraceEverything();
            EXPECT_EQ(Written(),
                      (std::set<std::string> {"out", "out/Inspector_Jabber.log", "out/common.dat", "out/DETECT",
                                              "out/DETECT/srv_*", "out/XMLCompleted", "out/XMLCompleted/cli_*"}));
            const std::string log = ReadFile(out + "/Inspector_Jabber.log");
            EXPECT_EQ(log.size(), 24u + 1 + 16 + 12 + 3);
            EXPECT_EQ(log.substr(24), "\t0x0             Packet is OK\r\r\n");
            EXPECT_EQ(ReadFile(out + "/common.dat").size(), 4u + 27);
        });
        ASSERT_EQ(std::system(("rm -rf '" + out + "'").c_str()), 0);
    }
}

TEST_F(TraceCacheTest, ConfigurationIsReadOnce)
{
    const std::string other = root + "/other";
    const std::string on = V5 + SECTION + SWITCH_ON + "\"DumpJabberTrafficPath\"=\"" + out + "\"\r\n";
    const std::string elsewhere = V5 + SECTION + SWITCH_ON + "\"DumpJabberTrafficPath\"=\"" + other + "\"\r\n";
    const std::string off = V5 + SECTION + "\"DumpJabberTraffic\"=dword:00000000\r\n";

    // On at first use: switching off or moving the directory changes nothing.
    WriteFile(config, on);
    InFreshProcess([&] {
        EnterChild();
        ASSERT_TRUE(TraceEnabled());
        ASSERT_EQ(GetDumpDirectory(), out + "/");
        WriteFile(config, off);
        EXPECT_TRUE(TraceEnabled());
        WriteFile(config, elsewhere);
        std::remove(config.c_str());
        EXPECT_EQ(GetDumpDirectory(), out + "/");
        TraceMessage("still here\r\n");
        EXPECT_NE(ReadFile(out + "/Inspector_Jabber.log").find("still here"), std::string::npos);
        EXPECT_EQ(Written().count("other"), 0u);
    });

    // Off at first use: switching on later changes nothing either.
    WriteFile(config, off);
    ASSERT_EQ(std::system(("rm -rf '" + out + "'").c_str()), 0);
    InFreshProcess([&] {
        EnterChild();
        ASSERT_FALSE(TraceEnabled());
        WriteFile(config, on);
        EXPECT_FALSE(TraceEnabled());
        TraceEverything();
        EXPECT_EQ(Written(), std::set<std::string>());
    });

    // A directory that was missing at first use stays missing.
    WriteFile(config, V5 + SECTION + SWITCH_ON);
    InFreshProcess([&] {
        EnterChild();
        ASSERT_TRUE(TraceEnabled());
        ASSERT_EQ(GetDumpDirectory(), "");
        WriteFile(config, on);
        EXPECT_EQ(GetDumpDirectory(), "");
        TraceEverything();
        EXPECT_EQ(Written(), std::set<std::string>());
    });
}

TEST_F(TraceCacheTest, ConcurrentFirstUseSeesOneConfiguration)
{
    WriteFile(config, V5 + SECTION + SWITCH_ON + "\"DumpJabberTrafficPath\"=\"" + out + "\"\r\n");
    InFreshProcess([&] {
        EnterChild();
        constexpr int THREADS = 8;
        std::atomic<bool> go {false};
        std::vector<int> enabled(THREADS, -1);
        std::vector<std::string> directories(THREADS);
        std::vector<std::thread> threads;
        for (int i = 0; i < THREADS; ++i) {
            threads.emplace_back([&, i] {
                while (!go.load())
                    std::this_thread::yield();
                enabled[i] = TraceEnabled() ? 1 : 0;
                directories[i] = GetDumpDirectory();
                TraceMessage("line\r\n");
            });
        }
        go = true;
        for (std::thread& t : threads)
            t.join();
        for (int i = 0; i < THREADS; ++i) {
            EXPECT_EQ(enabled[i], 1);
            EXPECT_EQ(directories[i], out + "/");
        }
        const std::string log = ReadFile(out + "/Inspector_Jabber.log");
        EXPECT_EQ(log.size(), THREADS * (24u + 1 + 16 + 4 + 3));
    });
}

TEST_F(TraceCacheTest, NoFileForNullDataOrZeroLengthOrNullText)
{
    WriteFile(config, V5 + SECTION + SWITCH_ON + "\"DumpJabberTrafficPath\"=\"" + out + "\"\r\n");
    InFreshProcess([&] {
        EnterChild();
        ASSERT_TRUE(TraceEnabled());
        const uint8_t data[] = {'x'};
        for (bool common : {false, true}) {
            DumpTraffic("DETECT", common, nullptr, 1, false);
            DumpTraffic("DETECT", common, data, 0, false);
            DumpTraffic(nullptr, common, data, 1, false);
        }
        TraceMessage(nullptr);
        // The log creates the last level of its directory before anything
        // else, but a null text stops it first.
        EXPECT_EQ(Written(), std::set<std::string>());
    });
}

TEST_F(TraceCacheTest, PasswordLabelIsMaskedThroughDumpTraffic)
{
    WriteFile(config, V5 + SECTION + SWITCH_ON + "\"DumpJabberTrafficPath\"=\"" + out + "\"\r\n");
    InFreshProcess([&] {
        EnterChild();
        const std::string secret = "hunter2";
        DumpTraffic("Password", false, reinterpret_cast<const uint8_t*>(secret.data()),
                    static_cast<uint32_t>(secret.size()), false);
        std::set<std::string> names;
        ListTree(out + "/Password", "", false, &names);
        ASSERT_EQ(names.size(), 1u);
        EXPECT_EQ(ReadFile(out + "/Password/" + *names.begin()), "*******");
    });
}

}  // namespace
}  // namespace iminsp

#endif  // !_WIN32
