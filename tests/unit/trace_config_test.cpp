// The configuration source: the registry export reader, the key (an export
// file, or the registry on Windows), and reading the switch and the
// directory from it. None of this touches the process-wide cache, so it all
// runs in one process.
#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <stdlib.h>
#include <unistd.h>
#endif

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "platform/config_source.h"
#include "platform/file_system.h"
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
std::string ToUtf16Le(const std::string& utf8)
{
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
        for (size_t k = 1; k < n; ++k)
            cp = (cp << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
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

bool Parse(const std::string& text, SRegKeyContents* key)
{
    return ParseRegistryExport(reinterpret_cast<const uint8_t*>(text.data()), text.size(), KEY, key);
}

std::string Data(const SRegKeyContents& key, const char* name)
{
    const SRegValue* value = key.Find(name);
    return value == nullptr ? std::string("<missing>") : value->data;
}

TEST(RegistryExport, ReadsTypesEscapesAndNamesWithoutCase)
{
    const std::string text = V5 + "[HKEY_LOCAL_MACHINE\\SOFTWARE\\velmora\\Protected\\TQM5\\Trace\\Default]\r\n"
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

TEST(RegistryExport, Utf16LeExportWithContinuedHexAndTextInHex)
{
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

TEST(RegistryExport, Regedit4KeepsEightBitTextAndHexTextAsStored)
{
    const std::string text = "REGEDIT4\n\n" +
                             std::string("[HKEY_LOCAL_MACHINE\\Software\\Velmora\\protected\\TQM5\\Trace\\Default]\n") +
                             "\"DumpJabberTrafficPath\"=\"/d\xE9j\xE0\"\n"
                             "\"Expand\"=hex(2):2f,74,00\n";
    SRegKeyContents key;
    ASSERT_TRUE(Parse(text, &key));
    EXPECT_EQ(Data(key, "DumpJabberTrafficPath"), std::string("/d\xE9j\xE0\0", 6));
    EXPECT_EQ(Data(key, "Expand"), std::string("/t\0", 3));
}

TEST(RegistryExport, OnlyOurKeyCountsIncludingThe32BitView)
{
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

TEST(RegistryExport, SectionsAroundOursAndRepeatedOrDeletedEntries)
{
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
    ASSERT_TRUE(
        Parse(text + "[-HKEY_LOCAL_MACHINE\\Software\\Velmora\\protected\\TQM5\\Trace\\Default]\r\n", &deleted));
    EXPECT_FALSE(deleted.found);
    EXPECT_TRUE(deleted.values.empty());
}

TEST(RegistryExport, UnreadableLinesAreSkipped)
{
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

TEST(RegistryExport, WithoutHeaderItIsNoExport)
{
    const std::string bodies[] = {
        "", SECTION + "\"DumpJabberTraffic\"=dword:00000001\r\n", "Windows Registry Editor Version 4.00\r\n" + SECTION,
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

// Stored form of a text value: UTF-16LE with its terminating NUL, as the
// registry keeps it and a version 5 export writes it in hex.
std::string Wide(const std::string& ascii)
{
    std::string out;
    for (char c : ascii) {
        out.push_back(c);
        out.push_back('\0');
    }
    return out + std::string(2, '\0');
}

struct SStored {
    uint32_t type;
    std::string bytes;  // as stored: texts as Wide() gives them
};

// The trace key as the configuration source holds it. Elsewhere than on
// Windows, a temporary export file named by the environment variable; on
// Windows the registry itself, changed only inside Wine's own prefix and one
// test at a time.
class TraceKeyTest : public ::testing::Test {
protected:
#ifdef _WIN32
    void SetUp() override
    {
        const HMODULE ntdll = GetModuleHandleA("ntdll.dll");
        if (ntdll == nullptr || GetProcAddress(ntdll, "wine_get_version") == nullptr) {
            GTEST_SKIP() << "changes the machine's registry: runs under Wine only";
        }
        lock = CreateMutexA(nullptr, FALSE, "iminsp_trace_key_test");
        ASSERT_NE(lock, nullptr);
        ASSERT_EQ(WaitForSingleObject(lock, INFINITE), WAIT_OBJECT_0);
        RemoveKey();
    }
    void TearDown() override
    {
        if (lock == nullptr)
            return;
        RemoveKey();
        ReleaseMutex(lock);
        CloseHandle(lock);
    }
    void Store(const std::vector<std::pair<std::string, SStored>>& values)
    {
        RemoveKey();
        HKEY key = nullptr;
        ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, KEY, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        for (const auto& [name, value] : values) {
            std::wstring wideName(name.begin(), name.end());
            EXPECT_EQ(RegSetValueExW(key, wideName.c_str(), 0, value.type,
                                     reinterpret_cast<const BYTE*>(value.bytes.data()),
                                     static_cast<DWORD>(value.bytes.size())),
                      ERROR_SUCCESS);
        }
        RegCloseKey(key);
    }
    void RemoveKey() { RegDeleteKeyA(HKEY_LOCAL_MACHINE, KEY); }

    HANDLE lock = nullptr;
#else
    void SetUp() override
    {
        char pattern[] = "/tmp/trace_config_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root = pattern;
        path = root + "/registry.reg";
        setenv(platform::CONFIG_FILE_VARIABLE, path.c_str(), 1);
    }
    void TearDown() override
    {
        unsetenv(platform::CONFIG_FILE_VARIABLE);
        std::remove(path.c_str());
        rmdir(root.c_str());
    }
    void WriteConfig(const std::string& bytes)
    {
        std::FILE* f = std::fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
    }
    // Written as an export does it: every value as hex(type).
    void Store(const std::vector<std::pair<std::string, SStored>>& values)
    {
        std::string text = V5 + SECTION;
        for (const auto& [name, value] : values) {
            char kind[16];
            std::snprintf(kind, sizeof(kind), "hex(%x):", static_cast<unsigned>(value.type));
            text += "\"" + name + "\"=" + kind;
            for (size_t i = 0; i < value.bytes.size(); ++i) {
                char byte[4];
                std::snprintf(byte, sizeof(byte), "%02x", static_cast<unsigned char>(value.bytes[i]));
                text += (i == 0 ? "" : ",");
                text += byte;
            }
            text += "\r\n";
        }
        WriteConfig(text);
    }
    void RemoveKey() { std::remove(path.c_str()); }

    std::string root;
    std::string path;
#endif
};

constexpr uint32_t REG_TYPE_QWORD = 11;

TEST_F(TraceKeyTest, KeyQueriesBehaveAsTheRegistrys)
{
    Store({{"Five", {platform::REG_TYPE_BINARY, "\x01\x02\x03\x04\x05"}}});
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

    RemoveKey();
    EXPECT_FALSE(CConfigKey(KEY).IsOpen());
}

TEST_F(TraceKeyTest, SwitchReadsFourBytesPresetToZero)
{
    struct Case {
        const char* what;
        SStored value;
        bool on;
    };
    const Case cases[] = {
        {"dword 0", {platform::REG_TYPE_DWORD, std::string(4, '\0')}, false},
        {"dword 1", {platform::REG_TYPE_DWORD, std::string("\x01\0\0\0", 4)}, true},
        {"dword top bit", {platform::REG_TYPE_DWORD, std::string("\0\0\0\x80", 4)}, true},
        {"dword of 5 bytes", {platform::REG_TYPE_DWORD, std::string("\x01\0\0\0\0", 5)}, false},
        {"qword", {REG_TYPE_QWORD, std::string("\x01\0\0\0\0\0\0\0", 8)}, false},
        {"2 bytes, second set", {platform::REG_TYPE_BINARY, std::string("\0\x01", 2)}, true},
        {"2 zero bytes", {platform::REG_TYPE_BINARY, std::string(2, '\0')}, false},
        {"zero length", {platform::REG_TYPE_BINARY, ""}, false},
        {"empty text", {platform::REG_TYPE_SZ, Wide("")}, false},
        {"text 1", {platform::REG_TYPE_SZ, Wide("1")}, true},
        {"text 0 (its byte is not zero)", {platform::REG_TYPE_SZ, Wide("0")}, true},
        {"long text", {platform::REG_TYPE_SZ, Wide("long text")}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Store({{"dumpjabbertraffic", c.value}});
        EXPECT_EQ(ReadTraceSwitch(TRACE_SWITCH_VALUE), c.on);
    }
    Store({{"Other", {platform::REG_TYPE_DWORD, std::string("\x01\0\0\0", 4)}}});
    EXPECT_FALSE(ReadTraceSwitch(TRACE_SWITCH_VALUE));  // value missing
    EXPECT_TRUE(ReadTraceSwitch("Other"));
    EXPECT_FALSE(ReadTraceSwitch(nullptr));
    RemoveKey();
    EXPECT_FALSE(ReadTraceSwitch("Other"));  // key missing
}

TEST_F(TraceKeyTest, DirectoryIsTheTextWithASeparatorAppended)
{
    const std::string SEP(1, platform::PATH_SEPARATOR);
    struct Case {
        const char* what;
        SStored value;
        std::string text;  // the directory without its separator
    };
    const Case cases[] = {
        {"absolute", {platform::REG_TYPE_SZ, Wide("/var/log/inspector")}, "/var/log/inspector"},
        {"ends in a separator", {platform::REG_TYPE_SZ, Wide("/var/log/inspector/")}, "/var/log/inspector/"},
        {"drive", {platform::REG_TYPE_SZ, Wide("C:\\diag\\")}, "C:\\diag\\"},
        {"relative", {platform::REG_TYPE_SZ, Wide("relative dir")}, "relative dir"},
        {"expandable text", {platform::REG_TYPE_EXPAND_SZ, Wide("/x")}, "/x"},
        {"empty text", {platform::REG_TYPE_SZ, Wide("")}, ""},
        {"zero length", {platform::REG_TYPE_BINARY, ""}, ""},
        {"no NUL: the stored length", {platform::REG_TYPE_BINARY, "/a"}, "/a"},
        {"up to the first NUL", {platform::REG_TYPE_BINARY, std::string("/a\0/b", 5)}, "/a"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Store({{"DUMPJABBERTRAFFICPATH", c.value}});
        EXPECT_EQ(ReadTraceString(TRACE_DIRECTORY_VALUE), c.text.empty() ? "" : c.text + SEP);
    }
    Store({{"Other", {platform::REG_TYPE_SZ, Wide("/x")}}});
    EXPECT_EQ(ReadTraceString(TRACE_DIRECTORY_VALUE), "");  // value missing
    EXPECT_EQ(ReadTraceString(nullptr), "");
    RemoveKey();
    EXPECT_EQ(ReadTraceString("Other"), "");  // key missing
}

#ifndef _WIN32
TEST_F(TraceKeyTest, PathComesFromTheEnvironmentOrTheDefault)
{
    EXPECT_EQ(platform::ConfigFilePath(), path);
    unsetenv(platform::CONFIG_FILE_VARIABLE);
    EXPECT_EQ(platform::ConfigFilePath(), "/etc/inspector/registry.reg");
}

TEST_F(TraceKeyTest, MissingFileOrSectionIsAMissingKey)
{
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

TEST_F(TraceKeyTest, Utf16LeExportFileWithTextSyntax)
{
    WriteConfig(ToUtf16Le(V5 + SECTION +
                          "\"DumpJabberTraffic\"=dword:00000001\r\n"
                          "\"DumpJabberTrafficPath\"=\"/srv/d\xC3\xA9j\xC3\xA0 \\\\x\"\r\n"));
    EXPECT_TRUE(ReadTraceSwitch(TRACE_SWITCH_VALUE));
    EXPECT_EQ(ReadTraceString(TRACE_DIRECTORY_VALUE), "/srv/d\xC3\xA9j\xC3\xA0 \\x/");
}
#endif

}  // namespace
}  // namespace iminsp
