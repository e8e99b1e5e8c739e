#include "text_tools.h"

#include <cstdio>
#include <fstream>
#include <sstream>

namespace iminsp_host {

namespace {

unsigned char Fold(unsigned char c) { return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + 32) : c; }

bool IsReferenceByte(unsigned char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '#';
}

// Marks the bytes of every character or entity reference ("&name;", "&#n;").
std::vector<bool> ReferenceBytes(const std::string& text)
{
    std::vector<bool> inside(text.size(), false);
    const size_t longest = 32;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '&')
            continue;
        size_t j = i + 1;
        while (j < text.size() && j - i <= longest && IsReferenceByte(static_cast<unsigned char>(text[j])))
            ++j;
        if (j < text.size() && j > i + 1 && text[j] == ';') {
            for (size_t k = i; k <= j; ++k)
                inside[k] = true;
            i = j;
        }
    }
    return inside;
}

std::string Trim(const std::string& s)
{
    size_t b = 0, e = s.size();
    while (b < e && (s[b] == ' ' || s[b] == '\t' || s[b] == '\r'))
        ++b;
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r'))
        --e;
    return s.substr(b, e - b);
}

// Length of the valid UTF-8 sequence at s[i], or 0 when it is not one.
size_t Utf8SequenceLength(const std::string& s, size_t i)
{
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t n;
    uint32_t cp;
    if (c < 0x80)
        return 1;
    if (c >= 0xc2 && c <= 0xdf) {
        n = 2;
        cp = c & 0x1f;
    } else if (c >= 0xe0 && c <= 0xef) {
        n = 3;
        cp = c & 0x0f;
    } else if (c >= 0xf0 && c <= 0xf4) {
        n = 4;
        cp = c & 0x07;
    } else {
        return 0;
    }
    if (i + n > s.size())
        return 0;
    for (size_t k = 1; k < n; ++k) {
        unsigned char d = static_cast<unsigned char>(s[i + k]);
        if ((d & 0xc0) != 0x80)
            return 0;
        cp = (cp << 6) | (d & 0x3f);
    }
    if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10ffff)) || (cp >= 0xd800 && cp <= 0xdfff))
        return 0;
    return n;
}

}  // namespace

WordMask WordMask::FromText(const std::string& text)
{
    WordMask mask;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        std::string word = Trim(line);
        if (!word.empty() && word[0] != '#')
            mask.Add(word);
    }
    return mask;
}

bool WordMask::FromFile(const std::string& path, WordMask* mask, std::string* error)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        if (error)
            *error = "cannot read word list " + path;
        return false;
    }
    std::ostringstream content;
    content << in.rdbuf();
    *mask = FromText(content.str());
    return true;
}

void WordMask::Add(const std::string& word)
{
    if (!word.empty())
        words_.push_back(word);
}

std::string WordMask::Apply(const std::string& text, bool* changed) const
{
    std::string out = text;
    bool any = false;
    if (!words_.empty() && !text.empty()) {
        std::vector<bool> reference = ReferenceBytes(text);
        for (const std::string& word : words_) {
            const size_t n = word.size();
            if (n > text.size())
                continue;
            const unsigned char first = Fold(static_cast<unsigned char>(word[0]));
            for (size_t i = 0; i + n <= text.size(); ++i) {
                if (Fold(static_cast<unsigned char>(text[i])) != first)
                    continue;
                size_t k = 1;
                while (k < n &&
                       Fold(static_cast<unsigned char>(text[i + k])) == Fold(static_cast<unsigned char>(word[k])))
                    ++k;
                if (k != n)
                    continue;
                bool touchesReference = false;
                for (size_t j = i; j < i + n && !touchesReference; ++j)
                    touchesReference = reference[j];
                if (touchesReference)
                    continue;
                for (size_t j = i; j < i + n; ++j) {
                    if (out[j] != '*') {
                        out[j] = '*';
                        any = true;
                    }
                }
            }
        }
    }
    if (changed)
        *changed = any;
    return out;
}

void AppendJsonString(std::string* out, const std::string& s)
{
    out->push_back('"');
    for (size_t i = 0; i < s.size();) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        size_t n = Utf8SequenceLength(s, i);
        if (n == 0) {
            out->append("\\ufffd");
            ++i;
            continue;
        }
        if (n > 1) {
            out->append(s, i, n);
            i += n;
            continue;
        }
        switch (c) {
        case '"': out->append("\\\""); break;
        case '\\': out->append("\\\\"); break;
        case '\n': out->append("\\n"); break;
        case '\r': out->append("\\r"); break;
        case '\t': out->append("\\t"); break;
        default:
            if (c < 0x20 || c == 0x7f) {
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\u%04x", c);
                out->append(buf);
            } else {
                out->push_back(static_cast<char>(c));
            }
        }
        ++i;
    }
    out->push_back('"');
}

std::string PrintableText(const std::string& s)
{
    std::string out;
    out.reserve(s.size());
    for (unsigned char c : s) {
        if (c < 0x20 || c == 0x7f) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02x", c);
            out.append(buf);
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    return out;
}

std::string TraceSettingsText(const std::string& directory)
{
    std::string escaped;
    for (char c : directory) {
        if (c == '\\' || c == '"')
            escaped.push_back('\\');
        escaped.push_back(c);
    }
    return "Windows Registry Editor Version 5.00\r\n"
           "\r\n"
           "[HKEY_LOCAL_MACHINE\\Software\\Velmora\\protected\\TQM5\\Trace\\Default]\r\n"
           "\"DumpJabberTraffic\"=dword:00000001\r\n"
           "\"DumpJabberTrafficPath\"=\"" +
           escaped + "\"\r\n";
}

}  // namespace iminsp_host
