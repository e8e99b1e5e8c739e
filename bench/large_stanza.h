// The large stanza the benchmarks share, so that their figures for it are
// of the same bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace bench {

// A message of about `bytes` bytes, a data form of many fields: plenty of
// tags, attributes and texts in every KiB. The same bytes on every call.
inline std::string LargeFormMessage(size_t bytes)
{
    uint32_t state = 7u;  // deterministic pseudo-random numbers
    auto below = [&state](uint32_t n) { return (state = state * 1103515245u + 12345u, state >> 8) % n; };
    std::string s = "<message from='contact1@chat.example.org/phone' to='me@chat.example.org/laptop' type='normal' "
                    "id='big'><subject>Survey results</subject><body>See the form.</body>"
                    "<x xmlns='jabber:x:data' type='result'>";
    const std::string tail = "</x></message>";
    for (uint32_t i = 0; s.size() + tail.size() < bytes; ++i) {
        std::string value;
        for (uint32_t w = 0, n = 8 + below(24); w < n; ++w)
            value += "answer" + std::to_string(below(1000)) + ' ';
        s += "<field var='q" + std::to_string(i) + "' type='text-single' label='Question " + std::to_string(i) +
             "'><value>" + value + "</value></field>";
    }
    return s + tail;
}

}  // namespace bench
