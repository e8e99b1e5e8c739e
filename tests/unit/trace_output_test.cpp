// The writers behind the trace log and the dumps, and the platform's files
// and clocks they use. The directory is passed in, so nothing here touches
// the process-wide cache.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <thread>

#include "platform/clock.h"
#include "platform/file_system.h"
#include "sessions/test_files.h"
#include "trace/trace_io.h"

namespace iminsp {
using test_files::ReadFile;

namespace {

namespace fs = std::filesystem;

const std::string SEP(1, platform::PATH_SEPARATOR);

bool Exists(const std::string& path)
{
    std::error_code error;
    return fs::exists(fs::symlink_status(path, error));
}

// Every entry below dir, as paths relative to it with '/' between levels
// ("a", "a/b.dat").
std::set<std::string> Tree(const std::string& dir)
{
    std::set<std::string> out;
    std::error_code error;
    for (fs::recursive_directory_iterator it(dir, error), end; !error && it != end; it.increment(error)) {
        out.insert(it->path().lexically_relative(dir).generic_string());
    }
    return out;
}

// The only entry in dir, or "" when there is not exactly one.
std::string OnlyFile(const std::string& dir)
{
    std::set<std::string> entries = Tree(dir);
    return entries.size() == 1 ? *entries.begin() : std::string();
}

// Whether text has the shape given: 'A' stands for an upper-case letter, 'a'
// for a lower-case one, '9' for a digit, anything else for itself.
bool HasShape(const std::string& text, const std::string& shape)
{
    if (text.size() != shape.size())
        return false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const bool ok = shape[i] == 'A'   ? (c >= 'A' && c <= 'Z')
                        : shape[i] == 'a' ? (c >= 'a' && c <= 'z')
                        : shape[i] == '9' ? (c >= '0' && c <= '9')
                                          : c == shape[i];
        if (!ok)
            return false;
    }
    return true;
}

bool IsAsctimeText(const std::string& text) { return HasShape(text, "Aaa Aaa 99 99:99:99 9999"); }

// Splits a per-record name "side_seconds_ticks.dat".
bool SplitDumpName(const std::string& name, std::string* side, uint64_t* seconds, uint64_t* ticks)
{
    const size_t first = name.find('_');
    const size_t second = name.find('_', first + 1);
    const size_t dot = name.find(".dat");
    if (first != 3 || second == std::string::npos || dot == std::string::npos || dot + 4 != name.size())
        return false;
    const std::string s = name.substr(first + 1, second - first - 1);
    const std::string t = name.substr(second + 1, dot - second - 1);
    if (s.empty() || t.empty() || !HasShape(s, std::string(s.size(), '9')) || !HasShape(t, std::string(t.size(), '9')))
        return false;
    *side = name.substr(0, 3);
    *seconds = std::stoull(s);
    *ticks = std::stoull(t);
    return true;
}

std::string NowText()
{
    char now[platform::ASCTIME_BUFFER_SIZE];
    platform::LocalTimeText(now);
    return now;
}

// Runs the working directory of the process in dir while it lives.
class CWorkingDirectory {
public:
    explicit CWorkingDirectory(const std::string& dir) : saved(fs::current_path()) { fs::current_path(dir); }
    ~CWorkingDirectory() { fs::current_path(saved); }

private:
    fs::path saved;
};

class TraceOutputTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::random_device random;
        const fs::path base = fs::temp_directory_path();
        for (int attempt = 0; attempt < 100 && root.empty(); ++attempt) {
            const fs::path candidate = base / ("trace_output_" + std::to_string(random()));
            if (fs::create_directory(candidate))
                root = candidate.string();
        }
        ASSERT_FALSE(root.empty());
        dir = root + SEP;
    }
    void TearDown() override
    {
        std::error_code error;
        fs::remove_all(root, error);
    }

    // A directory value below root: the levels of rel ('/' between them)
    // joined by the platform's separator, with one at the end.
    std::string Dir(const std::string& rel) const
    {
        std::string out = dir;
        for (char c : rel)
            out.push_back(c == '/' ? platform::PATH_SEPARATOR : c);
        return out + SEP;
    }

    std::string root;  // an absolute, existing directory
    std::string dir;   // root with its separator, as the directory value reads
};

TEST_F(TraceOutputTest, LogLineBytesAreExact)
{
    const std::string before = NowText();
    AppendLogLine(0, "Packet is OK\r\n", dir.c_str(), TRACE_LOG_FILE);
    const std::string after = NowText();

    const std::string log = ReadFile(root + "/Inspector_Jabber.log");
    ASSERT_EQ(log.size(), 24u + 1 + 16 + 12 + 3);
    const std::string time = log.substr(0, 24);
    EXPECT_TRUE(IsAsctimeText(time)) << time;
    EXPECT_TRUE(time == before.substr(0, 24) || time == after.substr(0, 24)) << time;
    EXPECT_EQ(log.substr(24), "\t0x0             Packet is OK\r\r\n");
}

TEST_F(TraceOutputTest, LogLinesAppendAndTheIdFieldIsSixteenWide)
{
    AppendLogLine(0xabc, "one\n", dir.c_str(), "t.log");
    AppendLogLine(0xffffffffu, "two\nlines", dir.c_str(), "t.log");
    AppendLogLine(0x10, "", dir.c_str(), "t.log");
    const std::string log = ReadFile(root + "/t.log");
    std::vector<std::string> tails;
    size_t pos = 0;
    while (pos < log.size()) {
        ASSERT_TRUE(IsAsctimeText(log.substr(pos, 24))) << log.substr(pos);
        pos += 24;
        size_t next = log.find("\t0x", pos + 1);  // the next line's tab, if any
        const size_t end = next == std::string::npos ? log.size() : next - 24;
        tails.push_back(log.substr(pos, end - pos));
        pos = end;
    }
    ASSERT_EQ(tails.size(), 3u);
    EXPECT_EQ(tails[0], "\t0xabc           one\r\n");
    EXPECT_EQ(tails[1], "\t0xffffffff      two\r\nlines");
    EXPECT_EQ(tails[2], "\t0x10            ");
}

TEST_F(TraceOutputTest, LogCreatesOnlyTheLastLevelOfItsDirectory)
{
    AppendLogLine(0, "x\r\n", Dir("diag").c_str(), TRACE_LOG_FILE);
    EXPECT_TRUE(Exists(root + "/diag/Inspector_Jabber.log"));

    AppendLogLine(0, "x\r\n", Dir("a/b").c_str(), TRACE_LOG_FILE);
    EXPECT_FALSE(Exists(root + "/a"));
}

TEST_F(TraceOutputTest, CommonRecordIsDataCrLfAndAsctimeLine)
{
    const std::string data("<a>\n\r\0x</a>", 11);
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(data.data());
    WriteDumpFile("", true, bytes, static_cast<uint32_t>(data.size()), dir.c_str(), false);
    WriteDumpFile("DETECT", true, bytes, 3, dir.c_str(), true);

    const std::string common = ReadFile(root + "/common.dat");
    ASSERT_EQ(common.size(), (data.size() + 27) + (3 + 27));
    EXPECT_EQ(common.substr(0, data.size()), data);
    EXPECT_EQ(common.substr(data.size(), 2), "\r\n");
    EXPECT_TRUE(IsAsctimeText(common.substr(data.size() + 2, 24)));
    EXPECT_EQ(common[data.size() + 26], '\n');
    const size_t second = data.size() + 27;
    EXPECT_EQ(common.substr(second, 5), "<a>\r\n");
    EXPECT_EQ(common.back(), '\n');
    // The common file takes no tag folder.
    EXPECT_EQ(Tree(root), std::set<std::string> {"common.dat"});
}

TEST_F(TraceOutputTest, PerRecordFileIsNamedBySideSecondsAndTicksInATagFolder)
{
    const std::string base = Dir("x/diag");  // neither level exists yet
    const std::string data = "<stream:stream>";
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(data.data());

    struct Case {
        bool fromServer;
        const char* side;
    };
    for (const Case& c : {Case {true, "srv"}, Case {false, "cli"}}) {
        SCOPED_TRACE(c.side);
        const std::string folder = base + (c.fromServer ? "DETECT" : "SENT_BACK");
        const uint64_t secondsBefore = platform::CalendarSeconds();
        const uint32_t ticksBefore = platform::TickCount();
        WriteDumpFile(c.fromServer ? "DETECT" : "SENT_BACK", false, bytes, static_cast<uint32_t>(data.size()),
                      base.c_str(), c.fromServer);
        const uint32_t ticksAfter = platform::TickCount();
        const uint64_t secondsAfter = platform::CalendarSeconds();

        const std::string name = OnlyFile(folder);
        std::string side;
        uint64_t seconds = 0;
        uint64_t ticks = 0;
        ASSERT_TRUE(SplitDumpName(name, &side, &seconds, &ticks)) << name;
        EXPECT_EQ(side, c.side);
        EXPECT_GE(seconds, secondsBefore);
        EXPECT_LE(seconds, secondsAfter);
        if (ticksAfter >= ticksBefore) {  // no wrap in between
            EXPECT_GE(ticks, ticksBefore);
            EXPECT_LE(ticks, ticksAfter);
        }
        EXPECT_EQ(ReadFile(folder + "/" + name), data);
    }
    EXPECT_EQ(Tree(root).count("x/diag/DETECT"), 1u);
    EXPECT_EQ(Tree(root).count("x/diag/SENT_BACK"), 1u);
}

TEST_F(TraceOutputTest, DoubledSeparatorStillResolves)
{
    const std::string base = Dir("diag") + SEP;
    const uint8_t data[] = {'a', 'b'};
    WriteDumpFile("", true, data, 2, base.c_str(), false);
    WriteDumpFile("DETECT", false, data, 2, base.c_str(), true);
    AppendLogLine(0, "x\r\n", base.c_str(), TRACE_LOG_FILE);
    EXPECT_EQ(ReadFile(root + "/diag/common.dat").size(), 2u + 27);
    EXPECT_EQ(ReadFile(root + "/diag/DETECT/" + OnlyFile(root + "/diag/DETECT")), "ab");
    EXPECT_TRUE(Exists(root + "/diag/Inspector_Jabber.log"));
}

TEST_F(TraceOutputTest, RelativeDirectoryGetsNoLevelsCreatedForDumps)
{
    const std::string rel = "rel" + SEP;
    const uint8_t data[] = {'a'};
    std::set<std::string> afterDumps;
    std::set<std::string> afterLog;
    {
        CWorkingDirectory here(root);
        WriteDumpFile("DETECT", false, data, 1, rel.c_str(), false);
        WriteDumpFile("", true, data, 1, rel.c_str(), false);
        afterDumps = Tree(root);
        AppendLogLine(0, "x\r\n", rel.c_str(), TRACE_LOG_FILE);
        afterLog = Tree(root);
    }
    EXPECT_TRUE(afterDumps.empty());
    EXPECT_EQ(afterLog, (std::set<std::string> {"rel", "rel/Inspector_Jabber.log"}));
}

TEST_F(TraceOutputTest, TagsBecomeOneSafePathComponent)
{
    struct Case {
        const char* tag;
        const char* component;
    };
    const Case cases[] = {
        {"DETECT", "DETECT"},
        {"XMLCompleted", "XMLCompleted"},
        {"Nick name-2_x.y", "Nick name-2_x.y"},
        {"", ""},
        {".", "_"},
        {"..", "_"},
        {"....", "_"},
        {". .", "_"},
        {"..  ", "_"},
        {"   ", "_"},
        {" ..x", " ..x"},
        {"../escape", ".._escape"},
        {"..\\..\\escape", ".._.._escape"},
        {"/etc/passwd", "_etc_passwd"},
        {"a:b*c?\"<>|", "a_b_c_____"},
        {"tab\there\r\n", "tab_here__"},
        {"\xC3\xA9l\xC3\xA9ment", "__l__ment"},
        {".hidden", ".hidden"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tag);
        EXPECT_EQ(SafeTagComponent(c.tag), c.component);
    }
    EXPECT_EQ(SafeTagComponent(nullptr), "");
}

TEST_F(TraceOutputTest, HostileTagsStayInsideTheDumpDirectory)
{
    const std::string dumps = Dir("dumps");
    const uint8_t data[] = {'x'};
    for (const char* tag : {"../outside", "..", ". .", "..  ", "../../../x", "..\\outside", "a/../../b", "/tmp"}) {
        WriteDumpFile(tag, false, data, 1, dumps.c_str(), false);
    }
    const std::set<std::string> entries = Tree(root);
    for (const std::string& entry : entries) {
        EXPECT_EQ(entry.rfind("dumps", 0), 0u) << entry;
    }
    std::set<std::string> folders;
    for (const std::string& entry : Tree(root + "/dumps")) {
        if (entry.find('/') == std::string::npos)
            folders.insert(entry);
    }
    EXPECT_EQ(folders, (std::set<std::string> {".._outside", "_", ".._.._.._x", "a_.._.._b", "_tmp"}));
}

#ifndef _WIN32
mode_t Mode(const std::string& path)
{
    struct stat info;
    if (::lstat(path.c_str(), &info) != 0)
        return 0;
    return info.st_mode & 07777;
}

TEST_F(TraceOutputTest, CreatedFilesAndFoldersAreOwnerOnly)
{
    const mode_t saved = ::umask(0);  // so that only what is asked for counts
    const uint8_t data[] = {'x'};
    WriteDumpFile("DETECT", false, data, 1, Dir("new/diag").c_str(), false);
    WriteDumpFile("", true, data, 1, Dir("new/diag").c_str(), false);
    AppendLogLine(0, "x\r\n", Dir("log").c_str(), TRACE_LOG_FILE);
    ::umask(saved);

    EXPECT_EQ(Mode(root + "/new"), 0700u);
    EXPECT_EQ(Mode(root + "/new/diag"), 0700u);
    EXPECT_EQ(Mode(root + "/new/diag/DETECT"), 0700u);
    EXPECT_EQ(Mode(root + "/new/diag/DETECT/" + OnlyFile(root + "/new/diag/DETECT")), 0600u);
    EXPECT_EQ(Mode(root + "/new/diag/common.dat"), 0600u);
    EXPECT_EQ(Mode(root + "/log"), 0700u);
    EXPECT_EQ(Mode(root + "/log/Inspector_Jabber.log"), 0600u);
}
#endif

TEST_F(TraceOutputTest, PasswordDumpHoldsOneStarPerByte)
{
    const std::string secret = "s3cr\xC3\xA9t";
    WriteDumpFile("Password", false, reinterpret_cast<const uint8_t*>(secret.data()),
                  static_cast<uint32_t>(secret.size()), dir.c_str(), true);
    EXPECT_EQ(ReadFile(root + "/Password/" + OnlyFile(root + "/Password")), std::string(secret.size(), '*'));

    // Longer than any one write of the mask.
    // Folder names may ignore case, so the next one goes elsewhere.
    const std::string longSecret(10000, 'p');
    WriteDumpFile("password", false, reinterpret_cast<const uint8_t*>(longSecret.data()),
                  static_cast<uint32_t>(longSecret.size()), Dir("long").c_str(), false);
    EXPECT_EQ(ReadFile(root + "/long/password/" + OnlyFile(root + "/long/password")), std::string(10000, '*'));

    // Other labels keep their text.
    WriteDumpFile("Passwords", false, reinterpret_cast<const uint8_t*>(secret.data()),
                  static_cast<uint32_t>(secret.size()), dir.c_str(), false);
    EXPECT_EQ(ReadFile(root + "/Passwords/" + OnlyFile(root + "/Passwords")), secret);
}

TEST_F(TraceOutputTest, NullPointersAndZeroLengthTouchNothing)
{
    const uint8_t data[] = {'x'};
    const std::string missing = Dir("d");
    struct Case {
        const char* what;
        const char* tag;
        const uint8_t* data;
        uint32_t length;
        const char* directory;
    };
    const Case cases[] = {
        {"null data", "DETECT", nullptr, 5, missing.c_str()}, {"zero length", "DETECT", data, 0, missing.c_str()},
        {"null tag", nullptr, data, 1, missing.c_str()},      {"null directory", "DETECT", data, 1, nullptr},
        {"empty directory", "DETECT", data, 1, ""},
    };
    CWorkingDirectory here(root);  // so that a relative write would show
    for (const Case& c : cases) {
        for (bool common : {false, true}) {
            WriteDumpFile(c.tag, common, c.data, c.length, c.directory, false);
            EXPECT_TRUE(Tree(root).empty()) << c.what << (common ? " (common)" : "");
        }
    }
    AppendLogLine(0, nullptr, missing.c_str(), TRACE_LOG_FILE);
    AppendLogLine(0, "x\r\n", nullptr, TRACE_LOG_FILE);
    AppendLogLine(0, "x\r\n", missing.c_str(), nullptr);
    AppendLogLine(0, "x\r\n", "", TRACE_LOG_FILE);
    EXPECT_TRUE(Tree(root).empty());
}

TEST(DumpFileName, FormatsSideSecondsAndTicks)
{
    EXPECT_EQ(DumpFileName(true, 1700000000u, 123456u), "srv_1700000000_123456.dat");
    EXPECT_EQ(DumpFileName(false, 0, 0), "cli_0_0.dat");
    EXPECT_EQ(DumpFileName(false, 18446744073709551615ull, 4294967295u), "cli_18446744073709551615_4294967295.dat");
}

TEST(PlatformClock, AsctimeRenderingWithTwoDigitDay)
{
    struct Case {
        std::tm time;
        const char* text;
    };
    auto tm = [](int year, int mon, int mday, int hour, int min, int sec, int wday) {
        std::tm t {};
        t.tm_year = year - 1900;
        t.tm_mon = mon;
        t.tm_mday = mday;
        t.tm_hour = hour;
        t.tm_min = min;
        t.tm_sec = sec;
        t.tm_wday = wday;
        return t;
    };
    const Case cases[] = {
        {tm(1980, 0, 2, 2, 3, 55, 3), "Wed Jan 02 02:03:55 1980\n"},
        {tm(2024, 11, 31, 23, 59, 60, 2), "Tue Dec 31 23:59:60 2024\n"},
        {tm(2001, 8, 9, 0, 0, 0, 0), "Sun Sep 09 00:00:00 2001\n"},
        {tm(2001, 12, 9, 0, 0, 0, 7), "??? ??? 09 00:00:00 2001\n"},
        {tm(2147483647, 0, 1, 0, 0, 0, 1), "Mon Jan 01 00:00:00 2147483647\n"},
    };
    for (const Case& c : cases) {
        char out[platform::ASCTIME_BUFFER_SIZE];
        platform::FormatAsctime(c.time, out);
        EXPECT_STREQ(out, c.text);
    }
}

TEST(PlatformClock, LocalTimeAndCounters)
{
    const std::string now = NowText();
    ASSERT_EQ(now.size(), 25u);
    EXPECT_TRUE(IsAsctimeText(now.substr(0, 24))) << now;
    EXPECT_EQ(now[24], '\n');

    const uint64_t seconds = platform::CalendarSeconds();
    const uint64_t reference = static_cast<uint64_t>(std::time(nullptr));
    EXPECT_LE(seconds, reference);
    EXPECT_GE(seconds + 2, reference);

    const uint32_t before = platform::TickCount();
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    const uint32_t elapsed = platform::TickCount() - before;  // wraps like the counter
    EXPECT_GE(elapsed, 25u);
    EXPECT_LT(elapsed, 10000u);
}

TEST_F(TraceOutputTest, FileModesAppendTruncateAndTranslate)
{
    const std::string path = root + "/f";
    {
        platform::COutputFile file;
        ASSERT_TRUE(file.Open(path.c_str(), platform::FILE_BINARY_TRUNCATE));
        EXPECT_FALSE(file.Open(path.c_str(), platform::FILE_BINARY_TRUNCATE));  // already open
        file.Write("a long first text\n", 18);
    }
    {
        platform::COutputFile file;
        ASSERT_TRUE(file.Open(path.c_str(), platform::FILE_BINARY_TRUNCATE));
        file.Write("short\n", 6);
    }
    EXPECT_EQ(ReadFile(path), "short\n");
    {
        platform::COutputFile file;
        ASSERT_TRUE(file.Open(path.c_str(), platform::FILE_BINARY_APPEND));
        file.Write("\r\n", 2);
        file.Close();
        file.Write("lost", 4);  // closed: nothing happens
    }
    {
        platform::COutputFile file;
        ASSERT_TRUE(file.Open(path.c_str(), platform::FILE_TEXT_APPEND));
        file.Write("\nx\r\n\n", 5);
    }
    EXPECT_EQ(ReadFile(path), "short\n\r\n\r\nx\r\r\n\r\n");

    platform::COutputFile none;
    EXPECT_FALSE(none.Open((root + "/no/such/dir/f").c_str(), platform::FILE_BINARY_APPEND));
    EXPECT_FALSE(none.Open(nullptr, platform::FILE_BINARY_APPEND));
}

TEST(PlatformFiles, DirectoryChainStartsAfterTheRoot)
{
#ifdef _WIN32
    EXPECT_EQ(platform::PATH_SEPARATOR, '\\');
    EXPECT_EQ(platform::DirectoryChainStart("C:\\diag\\"), 3u);
    EXPECT_EQ(platform::DirectoryChainStart("\\\\server\\share\\"), ByteString::npos);
    EXPECT_EQ(platform::DirectoryChainStart("diag\\"), ByteString::npos);
#else
    EXPECT_EQ(platform::PATH_SEPARATOR, '/');
    EXPECT_EQ(platform::DirectoryChainStart("/var/log/"), 1u);
    EXPECT_EQ(platform::DirectoryChainStart("/"), 1u);
    EXPECT_EQ(platform::DirectoryChainStart("rel/dir/"), ByteString::npos);
#endif
    EXPECT_EQ(platform::DirectoryChainStart(""), ByteString::npos);
}

}  // namespace
}  // namespace iminsp
