#include "platform/reg_export.h"

#include "common/ascii.h"

#include <cstring>
#include <string_view>

namespace iminsp {
namespace platform {

namespace {

constexpr std::string_view HEADER_V5 = "Windows Registry Editor Version 5.00";
constexpr std::string_view HEADER_V4 = "REGEDIT4";
constexpr std::string_view ROOT_PREFIX = "HKEY_LOCAL_MACHINE\\";
constexpr std::string_view SOFTWARE_PREFIX = "Software\\";
constexpr std::string_view WOW64_PREFIX = "Software\\WOW6432Node\\";

using ascii::EqualsNoCase;
using ascii::StartsWithNoCase;

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view Trim(std::string_view s)
{
    return ascii::Trim(s, [](char c) { return IsBlank(c) || c == '\r'; });
}

int HexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

void AppendUtf8(uint32_t cp, ByteString* out)
{
    if (cp < 0x80) {
        out->push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// UTF-16LE to UTF-8; an unpaired surrogate becomes U+FFFD, an odd last byte
// is dropped.
ByteString Utf16LeToUtf8(const uint8_t* p, size_t size)
{
    ByteString out;
    out.reserve(size);
    const size_t units = size / 2;
    for (size_t i = 0; i < units; ++i) {
        uint32_t u = p[2 * i] | (static_cast<uint32_t>(p[2 * i + 1]) << 8);
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units) {
            uint32_t low = p[2 * i + 2] | (static_cast<uint32_t>(p[2 * i + 3]) << 8);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                AppendUtf8(0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00), &out);
                ++i;
                continue;
            }
        }
        if (u >= 0xD800 && u <= 0xDFFF)
            u = 0xFFFD;
        AppendUtf8(u, &out);
    }
    return out;
}

// Reads a quoted text starting at s[pos] == '"', undoing the \\ and \"
// escapes; any other backslash stands for itself. Returns the position after
// the closing quote, or npos when there is none.
size_t ReadQuoted(std::string_view s, size_t pos, ByteString* out)
{
    out->clear();
    for (size_t i = pos + 1; i < s.size(); ++i) {
        const char c = s[i];
        if (c == '"')
            return i + 1;
        if (c == '\\' && i + 1 < s.size() && (s[i + 1] == '\\' || s[i + 1] == '"')) {
            out->push_back(s[++i]);
        } else {
            out->push_back(c);
        }
    }
    return std::string_view::npos;
}

// "xx,xx,..." with blanks allowed around each byte; an empty list is a value
// of no bytes, and a trailing comma is tolerated.
bool ReadHexList(std::string_view list, ByteString* out)
{
    out->clear();
    list = Trim(list);
    if (list.empty())
        return true;
    size_t start = 0;
    while (start <= list.size()) {
        size_t comma = list.find(',', start);
        const bool last = comma == std::string_view::npos;
        if (last)
            comma = list.size();
        std::string_view token = Trim(list.substr(start, comma - start));
        if (token.empty()) {
            if (!last || start == 0)
                return false;  // ",," or a lone ","
        } else {
            if (token.size() > 2)
                return false;
            int value = 0;
            for (char c : token) {
                const int d = HexDigit(c);
                if (d < 0)
                    return false;
                value = value * 16 + d;
            }
            out->push_back(static_cast<char>(value));
        }
        if (last)
            break;
        start = comma + 1;
    }
    return true;
}

// One to eight hex digits, as dword values and type numbers are written.
bool ReadHex32(std::string_view digits, uint32_t* value)
{
    digits = Trim(digits);
    if (digits.empty() || digits.size() > 8)
        return false;
    uint32_t v = 0;
    for (char c : digits) {
        const int d = HexDigit(c);
        if (d < 0)
            return false;
        v = v * 16 + static_cast<uint32_t>(d);
    }
    *value = v;
    return true;
}

class CLineReader {
public:
    explicit CLineReader(std::string_view text) : text(text) { }

    bool Next(std::string_view* line)
    {
        if (pos >= text.size())
            return false;
        size_t end = text.find('\n', pos);
        if (end == std::string_view::npos)
            end = text.size();
        *line = text.substr(pos, end - pos);
        pos = end + 1;
        return true;
    }

private:
    std::string_view text;
    size_t pos = 0;
};

bool IsOurKey(std::string_view section, std::string_view keyPath)
{
    section = Trim(section);
    if (!StartsWithNoCase(section, ROOT_PREFIX))
        return false;
    std::string_view rest = section.substr(ROOT_PREFIX.size());
    if (EqualsNoCase(rest, keyPath))
        return true;
    // The 32-bit view of a 64-bit system, as an export made there shows it.
    if (StartsWithNoCase(keyPath, SOFTWARE_PREFIX) && StartsWithNoCase(rest, WOW64_PREFIX)) {
        return EqualsNoCase(rest.substr(WOW64_PREFIX.size()), keyPath.substr(SOFTWARE_PREFIX.size()));
    }
    return false;
}

void StoreValue(SRegKeyContents* key, SRegValue value)
{
    for (SRegValue& existing : key->values) {
        if (EqualsNoCase(existing.name, value.name)) {
            existing = std::move(value);
            return;
        }
    }
    key->values.push_back(std::move(value));
}

void DeleteValue(SRegKeyContents* key, std::string_view name)
{
    for (size_t i = 0; i < key->values.size(); ++i) {
        if (EqualsNoCase(key->values[i].name, name)) {
            key->values.erase(key->values.begin() + static_cast<std::ptrdiff_t>(i));
            return;
        }
    }
}

// One value line of our key; a hex list continued with a trailing backslash
// takes its following lines from lines. A line that cannot be read leaves the
// key as it was.
void ReadValueLine(std::string_view line, CLineReader* lines, bool unicode, SRegKeyContents* key)
{
    SRegValue value;
    size_t pos;
    if (line[0] == '@') {
        pos = 1;
    } else {
        pos = ReadQuoted(line, 0, &value.name);
        if (pos == std::string_view::npos)
            return;
    }
    while (pos < line.size() && IsBlank(line[pos]))
        ++pos;
    if (pos >= line.size() || line[pos] != '=')
        return;
    std::string_view data = Trim(line.substr(pos + 1));

    if (!data.empty() && data[0] == '"') {
        ByteString text;
        if (ReadQuoted(data, 0, &text) == std::string_view::npos)
            return;
        value.type = REG_TYPE_SZ;
        value.data = std::move(text);
        value.data.push_back('\0');
    } else if (data == "-") {
        DeleteValue(key, value.name);
        return;
    } else if (StartsWithNoCase(data, "dword:")) {
        uint32_t number;
        if (!ReadHex32(data.substr(6), &number))
            return;
        value.type = REG_TYPE_DWORD;
        for (int i = 0; i < 4; ++i)
            value.data.push_back(static_cast<char>((number >> (8 * i)) & 0xFF));
    } else if (StartsWithNoCase(data, "hex")) {
        size_t colon = data.find(':');
        if (colon == std::string_view::npos)
            return;
        std::string_view kind = Trim(data.substr(3, colon - 3));
        value.type = REG_TYPE_BINARY;
        if (!kind.empty()) {
            if (kind.size() < 3 || kind.front() != '(' || kind.back() != ')')
                return;
            if (!ReadHex32(kind.substr(1, kind.size() - 2), &value.type))
                return;
        }
        // A long list goes on over lines that end in a backslash.
        ByteString list;
        std::string_view piece = Trim(data.substr(colon + 1));
        std::string_view next;
        while (!piece.empty() && piece.back() == '\\') {
            list.append(piece.data(), piece.size() - 1);
            if (!lines->Next(&next)) {
                piece = std::string_view();
                break;
            }
            piece = Trim(next);
        }
        list.append(piece.data(), piece.size());
        if (!ReadHexList(list, &value.data))
            return;
        // A version 5 export keeps texts given in hex as UTF-16LE; a narrow
        // query returns them as 8-bit text.
        if (unicode &&
            (value.type == REG_TYPE_SZ || value.type == REG_TYPE_EXPAND_SZ || value.type == REG_TYPE_MULTI_SZ)) {
            value.data = Utf16LeToUtf8(reinterpret_cast<const uint8_t*>(value.data.data()), value.data.size());
        }
    } else {
        return;
    }
    StoreValue(key, std::move(value));
}

}  // namespace

const SRegValue* SRegKeyContents::Find(const char* name) const
{
    if (name == nullptr)
        return nullptr;
    for (const SRegValue& value : values) {
        if (EqualsNoCase(value.name, name))
            return &value;
    }
    return nullptr;
}

bool ParseRegistryExport(const uint8_t* text, size_t size, const char* keyPath, SRegKeyContents* key)
{
    key->found = false;
    key->values.clear();
    if (text == nullptr || keyPath == nullptr)
        return false;

    ByteString decoded;
    std::string_view body;
    if (size >= 2 && text[0] == 0xFF && text[1] == 0xFE) {
        decoded = Utf16LeToUtf8(text + 2, size - 2);
        body = decoded;
    } else if (size >= 3 && text[0] == 0xEF && text[1] == 0xBB && text[2] == 0xBF) {
        body = std::string_view(reinterpret_cast<const char*>(text) + 3, size - 3);
    } else {
        body = std::string_view(reinterpret_cast<const char*>(text), size);
    }

    CLineReader lines(body);
    std::string_view line;
    bool unicode = false;
    bool headerSeen = false;
    while (lines.Next(&line)) {
        line = Trim(line);
        if (line.empty())
            continue;
        if (line == HEADER_V5) {
            unicode = true;
        } else if (line != HEADER_V4) {
            return false;
        }
        headerSeen = true;
        break;
    }
    if (!headerSeen)
        return false;

    const std::string_view ourKey(keyPath);
    bool inKey = false;
    while (lines.Next(&line)) {
        line = Trim(line);
        if (line.empty() || line[0] == ';')
            continue;
        if (line[0] == '[') {
            const size_t close = line.rfind(']');
            if (close == std::string_view::npos) {
                inKey = false;
                continue;
            }
            std::string_view section = line.substr(1, close - 1);
            if (!section.empty() && section[0] == '-') {
                // A deleted key: it and what was read of it are gone.
                if (IsOurKey(section.substr(1), ourKey)) {
                    key->found = false;
                    key->values.clear();
                }
                inKey = false;
                continue;
            }
            inKey = IsOurKey(section, ourKey);
            if (inKey)
                key->found = true;
            continue;
        }
        if (inKey && (line[0] == '"' || line[0] == '@'))
            ReadValueLine(line, &lines, unicode, key);
    }
    return true;
}

}  // namespace platform
}  // namespace iminsp
