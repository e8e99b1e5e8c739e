// The configuration source: the registry export reader, the export file as
// the key, and reading the switch and the directory from it. None of this
// touches the process-wide cache, so it all runs in one process.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "platform/config_source.h"
#include "platform/reg_export.h"
#include "trace/trace_io.h"

namespace iminsp {
namespace {

using platform::CConfigKey;
using platform::ParseRegistryExport;
using platform::SRegKeyContents;
using platform::SRegValue;

const char* const KEY = TRACE_CONFIG_KEY;
const std::string V5 = "Windows Registry Editor Version 5.00\r\n\r\n";
const std::string SECTION = "[HKEY_LOCAL_MACHINE\\Software\\Velmora\\protected\\TQM5\\Trace\\Default]\r\n";

// UTF-16LE with a byte-order mark, from UTF-8 text (as the registry editor
// writes its version 5 exports).
std::string ToUtf16Le(const std::string& utf8) {
    std::string out = "\xFF\xFE";
    auto unit = [&out](uint32_t u) {
        out.push_back(static_cast<char>(u & 0xFF));
        out.push_back(static_cast<char>(u >> 8));
    };
    for (size_t i = 0; i < utf8.size();) {
        const unsigned char c = static_cast<unsigned char>(utf8[i]);
        uint32_t cp;
        size_t n;
        if (c < 0x80) {
            cp = c;
            n = 1;
        } else if (c < 0xE0) {
            cp = c & 0x1F;
            n = 2;
        } else if (c < 0xF0) {
            cp = c & 0x0F;
            n = 3;
        } else {
            cp = c & 0x07;
            n = 4;
        }
        for (size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
        i += n;
        if (cp >= 0x10000) {
            cp -= 0x10000;
            unit(0xD800 + (cp >> 10));
            unit(0xDC00 + (cp & 0x3FF));
        } else {
            unit(cp);
        }
    }
    return out;
}

bool Parse(const std::string& text, SRegKeyContents* key) {
    return ParseRegistryExport(reinterpret_cast<const uint8_t*>(text.data()), text.size(), KEY, key);
}

std::string Data(const SRegKeyContents& key, const char* name) {
    const SRegValue* value = key.Find(name);
    return value == nullptr ? std::string("<missing>") : value->data;
}

TEST(RegistryExport, ReadsTypesEscapesAndNamesWithoutCase) {
    const std::string text = V5 +
                             "[HKEY_LOCAL_MACHINE\\SOFTWARE\\velmora\\Protected\\TQM5\\Trace\\Default]\r\n"
                             "\"dumpjabbertraffic\"=dword:0000002a\r\n"
                             "\"DumpJabberTrafficPath\"=\"C:\\\\diag \\\"x\\\"\\\\\"\r\n"
                             "; a comment line\r\n"
                             "@=\"default\"\r\n"
                             "\"Bin\"=hex:01,ff,0A\r\n"
                             "\"Empty\"=hex:\r\n";
    SRegKeyContents key;
    ASSERT_TRUE(Parse(text, &key));
    EXPECT_TRUE(key.found);
    EXPECT_EQ(Data(key, "DumpJabberTraffic"), std::string("\x2a\0\0\0", 4));
    EXPECT_EQ(key.Find("DUMPJABBERTRAFFIC")->type, platform::REG_TYPE_DWORD);
    EXPECT_EQ(Data(key, "dumpJabberTrafficPATH"), std::string("C:\\diag \"x\"\\\0", 13));
    EXPECT_EQ(Data(key, ""), std::string("default\0", 8));
    EXPECT_EQ(Data(key, "bin"), std::string("\x01\xff\x0a"));
    EXPECT_EQ(key.Find("Bin")->type, platform::REG_TYPE_BINARY);
    EXPECT_EQ(Data(key, "Empty"), "");
}

TEST(RegistryExport, Utf16LeExportWithContinuedHexAndTextInHex) {
    // A version 5 export as the editor writes it: UTF-16LE, CR LF, long hex
    // lists wrapped with a backslash, and texts given in hex kept as UTF-16LE.
    const std::string text = ToUtf16Le(V5 + SECTION +
                                       "\"DumpJabberTraffic\"=hex(4):01,00,\\\r\n"
                                       "  00,00\r\n"
                                       "\"DumpJabberTrafficPath\"=\"/var/log/\xC3\xA9t\xC3\xA9 \xF0\x9D\x84\x9E\"\r\n"
                                       "\"Expand\"=hex(2):2f,00,74,00,\\\r\n"
                                       "  6d,00,70,00,00,00\r\n");
    SRegKeyContents key;
    ASSERT_TRUE(Parse(text, &key));
    ASSERT_TRUE(key.found);
    EXPECT_EQ(Data(key, "DumpJabberTraffic"), std::string("\x01\0\0\0", 4));
    EXPECT_EQ(key.Find("DumpJabberTraffic")->type, platform::REG_TYPE_DWORD);
    EXPECT_EQ(Data(key, "DumpJabberTrafficPath"), std::string("/var/log/\xC3\xA9t\xC3\xA9 \xF0\x9D\x84\x9E\0", 20));
    EXPECT_EQ(Data(key, "Expand"), std::string("/tmp\0", 5));
    EXPECT_EQ(key.Find("Expand")->type, platform::REG_TYPE_EXPAND_SZ);
}

TEST(RegistryExport, Regedit4KeepsEightBitTextAndHexTextAsStored) {
    const std::string text = "REGEDIT4\n\n" +
                             std::string("[HKEY_LOCAL_MACHINE\\Software\\Velmora\\protected\\TQM5\\Trace\\Default]\n") +
                             "\"DumpJabberTrafficPath\"=\"/d\xE9j\xE0\"\n"
                             "\"Expand\"=hex(2):2f,74,00\n";
    SRegKeyContents key;
    ASSERT_TRUE(Parse(text, &key));
    EXPECT_EQ(Data(key, "DumpJabberTrafficPath"), std::string("/d\xE9j\xE0\0", 6));
    EXPECT_EQ(Data(key, "Expand"), std::string("/t\0", 3));
}

TEST(RegistryExport, OnlyOurKeyCountsIncludingThe32BitView) {
    struct Case {
        const char* section;
        bool ours;
    };
    const Case cases[] = {
        {"[HKEY_LOCAL_MACHINE\\Software\\Velmora\\protected\\TQM5\\Trace\\Default]", true},
        {"[hkey_local_machine\\software\\wow6432node\\velmora\\protected\\tqm5\\trace\\default]", true},
        {"[HKEY_CURRENT_USER\\Software\\Velmora\\protected\\TQM5\\Trace\\Default]", false},
        {"[HKEY_LOCAL_MACHINE\\Software\\Velmora\\protected\\TQM5\\Trace]", false},
        {"[HKEY_LOCAL_MACHINE\\Software\\Velmora\\protected\\TQM5\\Trace\\Default\\Sub]", false},
        {"[HKEY_LOCAL_MACHINE\\Software\\Velmora\\protected\\TQM5\\Trace\\Defaults]", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.section);
        SRegKeyContents key;
        ASSERT_TRUE(Parse(V5 + c.section + "\r\n\"DumpJabberTraffic\"=dword:00000001\r\n", &key));
        EXPECT_EQ(key.found, c.ours);
        EXPECT_EQ(key.Find("DumpJabberTraffic") != nullptr, c.ours);
    }
}

TEST(RegistryExport, SectionsAroundOursAndRepeatedOrDeletedEntries) {
    const std::string text = V5 +
                             "[HKEY_LOCAL_MACHINE\\Software\\Velmora\\protected\\TQM5\\Trace]\r\n"
                             "\"DumpJabberTraffic\"=dword:00000007\r\n" +
                             SECTION +
                             "\"DumpJabberTraffic\"=dword:00000001\r\n"
                             "\"Gone\"=\"x\"\r\n"
                             "\"DumpJabberTrafficPath\"=\"/first\"\r\n"
                             "[HKEY_LOCAL_MACHINE\\Software\\Other]\r\n"
                             "\"DumpJabberTrafficPath\"=\"/other\"\r\n" +
                             SECTION +
                             "\"dumpjabbertrafficpath\"=\"/second\"\r\n"
                             "\"Gone\"=-\r\n";
    SRegKeyContents key;
    ASSERT_TRUE(Parse(text, &key));
    EXPECT_EQ(Data(key, "DumpJabberTraffic"), std::string("\x01\0\0\0", 4));
    EXPECT_EQ(Data(key, "DumpJabberTrafficPath"), std::string("/second\0", 8));
    EXPECT_EQ(key.Find("Gone"), nullptr);

    SRegKeyContents deleted;
    ASSERT_TRUE(Parse(text + "[-HKEY_LOCAL_MACHINE\\Software\\Velmora\\protected\\TQM5\\Trace\\Default]\r\n", &deleted));
    EXPECT_FALSE(deleted.found);
    EXPECT_TRUE(deleted.values.empty());
}

TEST(RegistryExport, UnreadableLinesAreSkipped) {
    const std::string text = V5 + SECTION +
                             "\"TooLong\"=dword:000000001\r\n"
                             "\"BadDigit\"=dword:0000000g\r\n"
                             "\"BadHex\"=hex:01,zz\r\n"
                             "\"BigByte\"=hex:100\r\n"
                             "\"DoubleComma\"=hex:01,,02\r\n"
                             "\"Unclosed\"=\"abc\r\n"
                             "\"NoEquals\" \"abc\"\r\n"
                             "\"Qword\"=qword:1\r\n"
                             "garbage line\r\n"
                             "\"Good\"=dword:00000002\r\n";
    SRegKeyContents key;
    ASSERT_TRUE(Parse(text, &key));
    ASSERT_EQ(key.values.size(), 1u);
    EXPECT_EQ(key.values[0].name, "Good");
}

TEST(RegistryExport, WithoutHeaderItIsNoExport) {
    const std::string bodies[] = {
        "",
        SECTION + "\"DumpJabberTraffic\"=dword:00000001\r\n",
        "Windows Registry Editor Version 4.00\r\n" + SECTION,
        "\xFE\xFF" + V5,  // big-endian: not what the editor writes
    };
    for (const std::string& body : bodies) {
        SRegKeyContents key;
        EXPECT_FALSE(Parse(body, &key));
        EXPECT_FALSE(key.found);
    }
    // A UTF-8 byte-order mark before the header is tolerated.
    SRegKeyContents key;
    EXPECT_TRUE(Parse("\xEF\xBB\xBF" + V5 + SECTION, &key));
    EXPECT_TRUE(key.found);
}

// A temporary export file named by the environment variable for the test.
class ConfigFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/trace_config_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root = pattern;
        path = root + "/registry.reg";
        setenv(platform::CONFIG_FILE_VARIABLE, path.c_str(), 1);
    }
    void TearDown() override {
        unsetenv(platform::CONFIG_FILE_VARIABLE);
        std::remove(path.c_str());
        rmdir(root.c_str());
    }
    void WriteConfig(const std::string& bytes) {
        std::FILE* f = std::fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
    }

    std::string root;
    std::string path;
};

TEST_F(ConfigFileTest, PathComesFromTheEnvironmentOrTheDefault) {
    EXPECT_EQ(platform::ConfigFilePath(), path);
    unsetenv(platform::CONFIG_FILE_VARIABLE);
    EXPECT_EQ(platform::ConfigFilePath(), "/etc/inspector/registry.reg");
}

TEST_F(ConfigFileTest, KeyQueriesBehaveAsTheRegistrys) {
    WriteConfig(V5 + SECTION + "\"Five\"=hex:01,02,03,04,05\r\n");
    CConfigKey key(KEY);
    ASSERT_TRUE(key.IsOpen());

    uint32_t size = 0;
    EXPECT_TRUE(key.QueryValue("five", nullptr, &size));
    EXPECT_EQ(size, 5u);

    uint8_t small[4] = {0, 0, 0, 0};
    size = sizeof(small);
    EXPECT_FALSE(key.QueryValue("Five", small, &size));
    EXPECT_EQ(size, 5u);

    uint8_t big[8] = {0};
    size = sizeof(big);
    EXPECT_TRUE(key.QueryValue("Five", big, &size));
    EXPECT_EQ(size, 5u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(big), 5), "\x01\x02\x03\x04\x05");

    size = 8;
    EXPECT_FALSE(key.QueryValue("Missing", big, &size));
    EXPECT_FALSE(key.QueryValue(nullptr, big, &size));
}

TEST_F(ConfigFileTest, MissingFileOrSectionIsAMissingKey) {
    EXPECT_FALSE(CConfigKey(KEY).IsOpen());  // no file yet
    WriteConfig(V5 + "[HKEY_LOCAL_MACHINE\\Software\\Other]\r\n\"DumpJabberTraffic\"=dword:00000001\r\n");
    EXPECT_FALSE(CConfigKey(KEY).IsOpen());
    WriteConfig("not an export\r\n" + SECTION);
    EXPECT_FALSE(CConfigKey(KEY).IsOpen());
    WriteConfig(V5 + SECTION);
    EXPECT_TRUE(CConfigKey(KEY).IsOpen());
    // A directory in place of the file is no configuration either.
    setenv(platform::CONFIG_FILE_VARIABLE, root.c_str(), 1);
    EXPECT_FALSE(CConfigKey(KEY).IsOpen());
}

TEST_F(ConfigFileTest, SwitchReadsFourBytesPresetToZero) {
    struct Case {
        const char* line;
        bool on;
    };
    const Case cases[] = {
        {"", false},  // value missing
        {"\"DumpJabberTraffic\"=dword:00000000", false},
        {"\"DumpJabberTraffic\"=dword:00000001", true},
        {"\"DumpJabberTraffic\"=dword:80000000", true},
        {"\"dumpjabbertraffic\"=dword:00000001", true},
        {"\"DumpJabberTraffic\"=hex(4):01,00,00,00,00", false},  // larger than 4 bytes
        {"\"DumpJabberTraffic\"=hex(b):01,00,00,00,00,00,00,00", false},
        {"\"DumpJabberTraffic\"=hex:00,01", true},  // shorter values fill the front
        {"\"DumpJabberTraffic\"=hex:00,00", false},
        {"\"DumpJabberTraffic\"=hex:", false},  // zero length
        {"\"DumpJabberTraffic\"=\"\"", false},  // just the NUL
        {"\"DumpJabberTraffic\"=\"1\"", true},  // whatever its type
        {"\"DumpJabberTraffic\"=\"0\"", true},  // the byte '0' is not zero
        {"\"DumpJabberTraffic\"=\"long text\"", false},
        {"\"DumpJabberTraffic\"=-", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        WriteConfig(V5 + SECTION + c.line + "\r\n");
        EXPECT_EQ(ReadTraceSwitch(TRACE_SWITCH_VALUE), c.on);
    }
    WriteConfig(V5 + SECTION + "\"DumpJabberTraffic\"=dword:00000001\r\n");
    EXPECT_FALSE(ReadTraceSwitch(nullptr));
    std::remove(path.c_str());
    EXPECT_FALSE(ReadTraceSwitch(TRACE_SWITCH_VALUE));
}

TEST_F(ConfigFileTest, DirectoryIsTheTextWithASeparatorAppended) {
    struct Case {
        const char* line;
        std::string directory;
    };
    const Case cases[] = {
        {"", ""},
        {"\"DumpJabberTrafficPath\"=\"/var/log/inspector\"", "/var/log/inspector/"},
        {"\"dumpjabbertrafficpath\"=\"/var/log/inspector/\"", "/var/log/inspector//"},
        {"\"DumpJabberTrafficPath\"=\"relative dir\"", "relative dir/"},
        {"\"DumpJabberTrafficPath\"=\"\"", ""},   // an empty text names no directory
        {"\"DumpJabberTrafficPath\"=hex:", ""},   // zero length
        {"\"DumpJabberTrafficPath\"=hex:2f,61", "/a/"},  // no NUL: the stored length
        {"\"DumpJabberTrafficPath\"=hex:2f,61,00,2f,62", "/a/"},  // up to the first NUL
        {"\"DumpJabberTrafficPath\"=hex(2):2f,00,78,00,00,00", "/x/"},
        {"\"DumpJabberTrafficPath\"=\"C:\\\\diag\"", "C:\\diag/"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        WriteConfig(V5 + SECTION + c.line + "\r\n");
        EXPECT_EQ(ReadTraceString(TRACE_DIRECTORY_VALUE), c.directory);
    }
    EXPECT_EQ(ReadTraceString(nullptr), "");
    std::remove(path.c_str());
    EXPECT_EQ(ReadTraceString(TRACE_DIRECTORY_VALUE), "");
}

TEST_F(ConfigFileTest, Utf16LeExportFileServesAsTheKey) {
    WriteConfig(ToUtf16Le(V5 + SECTION +
                          "\"DumpJabberTraffic\"=dword:00000001\r\n"
                          "\"DumpJabberTrafficPath\"=\"/srv/d\xC3\xA9j\xC3\xA0\"\r\n"));
    EXPECT_TRUE(ReadTraceSwitch(TRACE_SWITCH_VALUE));
    EXPECT_EQ(ReadTraceString(TRACE_DIRECTORY_VALUE), "/srv/d\xC3\xA9j\xC3\xA0/");
}

}  // namespace
}  // namespace iminsp
