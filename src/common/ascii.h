// ASCII helpers for every layer: folding of 'A'..'Z' to lower case (no other
// byte changes), and comparing, finding and trimming byte strings under it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace iminsp {
namespace ascii {

constexpr uint8_t Fold(uint8_t c) { return (c >= 'A' && c <= 'Z') ? static_cast<uint8_t>(c + 32) : c; }
constexpr char Fold(char c) { return static_cast<char>(Fold(static_cast<uint8_t>(c))); }

// Whether the two strings are equal after folding (two empty ones are).
constexpr bool EqualsNoCase(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (Fold(a[i]) != Fold(b[i]))
            return false;
    return true;
}

constexpr bool StartsWithNoCase(std::string_view text, std::string_view prefix)
{
    return text.size() >= prefix.size() && EqualsNoCase(text.substr(0, prefix.size()), prefix);
}

// Where needle first occurs in haystack after folding; npos when it does
// not, or when needle is empty.
inline size_t FindNoCase(std::string_view haystack, std::string_view needle)
{
    if (needle.empty() || needle.size() > haystack.size())
        return std::string_view::npos;
    const char first = Fold(needle[0]);
    for (size_t i = 0; i + needle.size() <= haystack.size(); ++i)
        if (Fold(haystack[i]) == first && EqualsNoCase(haystack.substr(i + 1, needle.size() - 1), needle.substr(1)))
            return i;
    return std::string_view::npos;
}

// s without the bytes at either end for which isBlank holds.
template <typename IsBlank> std::string_view Trim(std::string_view s, IsBlank isBlank)
{
    while (!s.empty() && isBlank(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && isBlank(s.back()))
        s.remove_suffix(1);
    return s;
}

}  // namespace ascii
}  // namespace iminsp
