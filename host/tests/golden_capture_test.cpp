// Golden capture: the sample capture replayed by jabber-inspect with a mask
// and tracing on, and everything an administrator can see of it (the
// records, what each peer would have received, the trace log, the common
// dump and the dump folders) folded into one digest. A change to the core's
// insides must leave it as it is; a deliberate change of behaviour updates
// the figure here, with the reason in its commit.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_files.h"

using test_files::FilesIn;
using test_files::ReadFile;

namespace {

// The log without the time at the start of each line.
std::string WithoutLineTimes(const std::string& log)
{
    std::string out;
    std::istringstream lines(log);
    std::string line;
    while (std::getline(lines, line))
        out += line.substr(line.find('\t') + 1) + '\n';
    return out;
}

// The common dump without the time written behind each record: "\r\n" and
// a 24-byte calendar time such as "Wed Dec 23 23:10:37 2026".
std::string WithoutRecordTimes(const std::string& dump)
{
    static const char months[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
    auto isTime = [&](size_t at) {
        if (at + 24 > dump.size() || dump[at + 3] != ' ' || dump[at + 7] != ' ' || dump[at + 13] != ':' ||
            dump[at + 16] != ':' || dump[at + 19] != ' ')
            return false;
        return std::string(months).find(dump.substr(at + 4, 3)) != std::string::npos;
    };
    std::string out;
    for (size_t at = 0; at < dump.size();) {
        if (dump.compare(at, 2, "\r\n") == 0 && isTime(at + 2)) {
            out += "\r\n<time>";
            at += 2 + 24;
            if (at < dump.size() && dump[at] == '\n')
                ++at;
            continue;
        }
        out += dump[at++];
    }
    return out;
}

uint64_t Fnv(uint64_t hash, const std::string& field)
{
    const std::string framed = std::to_string(field.size()) + ':' + field;
    for (unsigned char c : framed)
        hash = (hash ^ c) * 0x100000001b3ull;
    return hash;
}

}  // namespace

TEST(GoldenCapture, EverythingAnAdministratorSeesStaysTheSame)
{
    char folder[] = "/tmp/golden_capture_XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string out = folder;
    struct SRemove {
        std::string path;
        ~SRemove() { std::system(("rm -rf '" + path + "'").c_str()); }
    } removeAtEnd {out};

    const std::string command = std::string(INSPECT) + " --json --mask " SAMPLES_DIR "/mask.txt --trace-dir " + out +
                                "/trace --forwarded " + out + "/forwarded --output " + out +
                                "/records.json replay " SAMPLES_DIR "/jabber-session.pcap 2>/dev/null";
    const int status = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << command;

    uint64_t digest = 0xcbf29ce484222325ull;
    const std::string records = ReadFile(out + "/records.json");
    EXPECT_NE(records.find("\"replacement\""), std::string::npos) << "the mask replaced texts";
    digest = Fnv(digest, records);
    const std::vector<std::string> forwarded = FilesIn(out + "/forwarded");
    EXPECT_GE(forwarded.size(), 6u);
    for (const std::string& name : forwarded)
        digest = Fnv(Fnv(digest, name), ReadFile(out + "/forwarded/" + name));
    const std::string log = ReadFile(out + "/trace/Inspector_Jabber.log");
    EXPECT_NE(log.find("Jabber Protocol Detected!"), std::string::npos);
    digest = Fnv(digest, WithoutLineTimes(log));
    digest = Fnv(digest, WithoutRecordTimes(ReadFile(out + "/trace/common.dat")));
    // Dump file names hold the time, and two dumps of one tick share a name:
    // the folders (one per dump tag and caption) are what stays the same.
    for (const std::string& name : FilesIn(out + "/trace"))
        digest = Fnv(digest, name);

    char text[32];
    std::snprintf(text, sizeof text, "0x%016llxull", static_cast<unsigned long long>(digest));
    EXPECT_EQ(digest, 0x49651e84f8548e13ull) << text;
}
