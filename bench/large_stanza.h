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

// An iq of about `bytes` bytes, a submitted data form whose fields carry no
// type, so that every value is judged for its shape: texts, numbers,
// booleans, addresses, date-times and namespaces in turn.
inline std::string LargeFormIq(size_t bytes)
{
    static const char* const values[] = {
        "The place for all good witches!",          "20", "true", "hecate@shakespeare.lit", "2010-06-07T00:00:00Z",
        "http://jabber.org/protocol/muc#roomconfig"};
    std::string s = "<iq type='set' id='big' to='coven@chat.example.org'>"
                    "<query xmlns='http://jabber.org/protocol/muc#owner'><x xmlns='jabber:x:data' type='submit'>";
    const std::string tail = "</x></query></iq>";
    for (uint32_t i = 0; s.size() + tail.size() < bytes; ++i)
        s += "<field var='muc#roomconfig_field" + std::to_string(i) + "'><value>" +
             values[i % (sizeof values / sizeof values[0])] + "</value></field>";
    return s + tail;
}

}  // namespace bench
