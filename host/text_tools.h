// Small text helpers of the reference host: the word mask applied to the
// texts the plug-in hands over, JSON string quoting, and the settings file
// that switches the plug-in's trace log on.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace iminsp_host {

// A list of words to hide. Each occurrence of a listed word inside a text is
// replaced by as many '*' bytes as the word has; ASCII letters match without
// regard to case, every other byte exactly. Occurrences may overlap and sit
// inside longer words. Character and entity references (&amp; &#233;) are
// left whole: texts travel raw, and a masked reference would no longer be XML.
class WordMask {
public:
    // One word per line; blank lines and lines starting with '#' are skipped,
    // surrounding blanks (and a CR before the line feed) are trimmed.
    static WordMask FromText(const std::string& text);
    // Reads FromText from a file; false with a reason in *error when unreadable.
    static bool FromFile(const std::string& path, WordMask* mask, std::string* error);

    void Add(const std::string& word);
    bool Empty() const { return words_.empty(); }
    const std::vector<std::string>& Words() const { return words_; }

    // Returns text with every occurrence masked; *changed says whether any
    // byte differs.
    std::string Apply(const std::string& text, bool* changed) const;

private:
    std::vector<std::string> words_;
};

// Appends s to out as a JSON string literal (with the quotes). Bytes that do
// not form valid UTF-8 become U+FFFD; control characters are escaped.
void AppendJsonString(std::string* out, const std::string& s);

// Printable form of s for a terminal: control bytes shown as \xNN.
std::string PrintableText(const std::string& s);

// Contents of the settings file (registry-export text) that switches the
// plug-in's trace log and traffic dumps on and points them at directory.
std::string TraceSettingsText(const std::string& directory);

}  // namespace iminsp_host
