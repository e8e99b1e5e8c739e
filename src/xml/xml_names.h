// The element names the plug-in looks for, each resolved to a small id once,
// when the parser makes its node, so that searches compare ids, not bytes.
// Names compare as CompareNoCase does: same length, ASCII letters folded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string_view>

#include "common/ascii.h"

namespace iminsp {

enum class EXmlName : uint8_t {
    Other,  // any name not below, and every text node and end tag
    A,
    Activity,
    Body,
    Compress,
    Compressed,
    Conference,
    Desc,
    Description,
    Error,
    File,
    Group,
    Identity,
    Instructions,
    Iq,
    Item,
    Mailbox,
    Message,
    Mood,
    Name,
    Nick,
    Note,
    Os,
    Password,
    Presence,
    Query,
    Reason,
    Received,
    Request,
    Result,
    Sender,
    Sent,
    Show,
    Snippet,
    Status,
    Subject,
    Text,
    Title,
    Value,
    VCard,
    Version,
    X,
    Count
};

constexpr size_t XML_NAME_COUNT = static_cast<size_t>(EXmlName::Count);
static_assert(XML_NAME_COUNT <= 64, "a set of names is one 64-bit word");

// A set of names as one word, a bit per id.
constexpr uint64_t XmlNameSet(std::initializer_list<EXmlName> ids)
{
    uint64_t set = 0;
    for (EXmlName id : ids)
        set |= uint64_t(1) << static_cast<unsigned>(id);
    return set;
}

namespace xmlnames {

struct SEntry {
    const char* word;
    uint32_t length;
    EXmlName id;
};

// Lower case, as the folding leaves them.
constexpr SEntry ENTRIES[] = {
    {"a", 1, EXmlName::A},
    {"activity", 8, EXmlName::Activity},
    {"body", 4, EXmlName::Body},
    {"compress", 8, EXmlName::Compress},
    {"compressed", 10, EXmlName::Compressed},
    {"conference", 10, EXmlName::Conference},
    {"desc", 4, EXmlName::Desc},
    {"description", 11, EXmlName::Description},
    {"error", 5, EXmlName::Error},
    {"file", 4, EXmlName::File},
    {"group", 5, EXmlName::Group},
    {"identity", 8, EXmlName::Identity},
    {"instructions", 12, EXmlName::Instructions},
    {"iq", 2, EXmlName::Iq},
    {"item", 4, EXmlName::Item},
    {"mailbox", 7, EXmlName::Mailbox},
    {"message", 7, EXmlName::Message},
    {"mood", 4, EXmlName::Mood},
    {"name", 4, EXmlName::Name},
    {"nick", 4, EXmlName::Nick},
    {"note", 4, EXmlName::Note},
    {"os", 2, EXmlName::Os},
    {"password", 8, EXmlName::Password},
    {"presence", 8, EXmlName::Presence},
    {"query", 5, EXmlName::Query},
    {"reason", 6, EXmlName::Reason},
    {"received", 8, EXmlName::Received},
    {"request", 7, EXmlName::Request},
    {"result", 6, EXmlName::Result},
    {"sender", 6, EXmlName::Sender},
    {"sent", 4, EXmlName::Sent},
    {"show", 4, EXmlName::Show},
    {"snippet", 7, EXmlName::Snippet},
    {"status", 6, EXmlName::Status},
    {"subject", 7, EXmlName::Subject},
    {"text", 4, EXmlName::Text},
    {"title", 5, EXmlName::Title},
    {"value", 5, EXmlName::Value},
    {"vcard", 5, EXmlName::VCard},
    {"version", 7, EXmlName::Version},
    {"x", 1, EXmlName::X},
};
constexpr uint32_t LONGEST = 12;
constexpr size_t ENTRY_COUNT = sizeof ENTRIES / sizeof ENTRIES[0];

// Names are found by a hash of their first two bytes and their last one
// (with 0x20 set; a one-byte name counts its byte for all three) and their
// length, which no two entries share: a slot holds the entry's index + 1,
// or 0, and that entry's length. Setting 0x20 folds a letter without a
// test, and names equal under folding hash alike; the compare behind the
// hash decides.
constexpr uint32_t HASH_SLOTS = 128;

constexpr uint32_t Hash(uint8_t first, uint8_t second, uint8_t last, uint32_t length)
{
    return (first + second * 5u + last * 18u + length * 2u) & (HASH_SLOTS - 1);
}

constexpr uint8_t HashByte(char c) { return static_cast<uint8_t>(static_cast<uint8_t>(c) | 0x20); }

constexpr uint32_t HashOf(const char* name, uint32_t length)
{
    const uint8_t first = HashByte(name[0]);
    const uint8_t second = length > 1 ? HashByte(name[1]) : first;
    return Hash(first, second, HashByte(name[length - 1]), length);
}

struct SHashTable {
    uint8_t slot[HASH_SLOTS];
    uint8_t length[HASH_SLOTS];  // of the slot's entry; 0 for none
    EXmlName id[HASH_SLOTS];     // of the slot's entry
    bool perfect;                // no two entries share a slot
};

constexpr SHashTable MakeHashTable()
{
    SHashTable table {};
    table.perfect = true;
    for (size_t i = 0; i < ENTRY_COUNT; ++i) {
        const uint32_t h = HashOf(ENTRIES[i].word, ENTRIES[i].length);
        table.perfect = table.perfect && table.slot[h] == 0;
        table.slot[h] = static_cast<uint8_t>(i + 1);
        table.length[h] = static_cast<uint8_t>(ENTRIES[i].length);
        table.id[h] = ENTRIES[i].id;
    }
    return table;
}

inline constexpr SHashTable HASH_TABLE = MakeHashTable();
static_assert(HASH_TABLE.perfect, "two element names share a hash slot: change the hash's factors");

// Lookups fold only the name they are given: the entries must be folded,
// and their lengths right.
constexpr bool EntriesAreFolded()
{
    for (const SEntry& e : ENTRIES) {
        uint32_t n = 0;
        for (; e.word[n]; ++n)
            if (ascii::Fold(static_cast<uint8_t>(e.word[n])) != static_cast<uint8_t>(e.word[n]))
                return false;
        if (n != e.length || n > LONGEST)
            return false;
    }
    return true;
}
static_assert(EntriesAreFolded(), "an element name of the table is not in lower case or has a wrong length");

// The entry that name can only be (its hash slot's, when the length is
// the same) as its index + 1, or 0.
constexpr uint32_t CandidateOf(const char* name, uint32_t length)
{
    if (!name || length == 0 || length > LONGEST)
        return 0;
    const uint32_t h = HashOf(name, length);
    return HASH_TABLE.length[h] == length ? HASH_TABLE.slot[h] : 0;
}

}  // namespace xmlnames

// The id of a name; Other for a name that is not in the table.
constexpr EXmlName LookupXmlName(const char* name, uint32_t length)
{
    const uint32_t candidate = xmlnames::CandidateOf(name, length);
    if (candidate == 0)
        return EXmlName::Other;
    const xmlnames::SEntry& e = xmlnames::ENTRIES[candidate - 1];
    // The entries are lower case already: only the name is folded.
    for (uint32_t i = 0; i < length; ++i)
        if (ascii::Fold(static_cast<uint8_t>(name[i])) != static_cast<uint8_t>(e.word[i]))
            return EXmlName::Other;
    return e.id;
}

namespace xmlnames {

// Each entry's first and last eight bytes as words in memory order (short
// words zero-padded): a name of the table is then compared in one or two
// steps. Every entry is letters only, so a name's byte with 0x20 set
// equals an entry's letter exactly when it is that letter in either case.
constexpr bool EntriesAreLetters()
{
    for (const SEntry& e : ENTRIES)
        for (uint32_t i = 0; i < e.length; ++i)
            if (e.word[i] < 'a' || e.word[i] > 'z')
                return false;
    return true;
}
static_assert(EntriesAreLetters(), "the word compare of names holds for letters only");

constexpr uint64_t WordOf(const char* word, uint32_t from, uint32_t count)
{
    uint64_t w = 0;
    for (uint32_t i = 0; i < count; ++i)
        w |= uint64_t(static_cast<uint8_t>(word[from + i])) << (8 * i);
    return w;
}

struct SWords {
    uint64_t first[ENTRY_COUNT];
    uint64_t last[ENTRY_COUNT];
};

constexpr SWords MakeWords()
{
    SWords words {};
    for (size_t i = 0; i < ENTRY_COUNT; ++i) {
        const SEntry& e = ENTRIES[i];
        words.first[i] = WordOf(e.word, 0, e.length < 8 ? e.length : 8);
        words.last[i] = e.length > 8 ? WordOf(e.word, e.length - 8, 8) : 0;
    }
    return words;
}

inline constexpr SWords WORDS = MakeWords();

constexpr uint64_t CASE_BITS = 0x2020202020202020ull;

}  // namespace xmlnames

// LookupXmlName for a tag's name in the buffer being read, with `readable`
// bytes from its start: where eight bytes can be read, it compares words.
inline EXmlName LookupTagName(const char* name, uint32_t length, size_t readable)
{
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    if (length < 8 && readable < 8)
        return LookupXmlName(name, length);
    if (length - 1 >= xmlnames::LONGEST)  // empty, or longer than every entry
        return EXmlName::Other;
    // A slot that holds this length holds an entry: no test of the slot.
    const uint32_t h = xmlnames::HashOf(name, length);
    if (xmlnames::HASH_TABLE.length[h] != length)
        return EXmlName::Other;
    const uint32_t candidate = xmlnames::HASH_TABLE.slot[h];
    uint64_t first;
    std::memcpy(&first, name, 8);
    first |= xmlnames::CASE_BITS;
    if (length < 8)
        first &= (uint64_t(1) << (8 * length)) - 1;
    if (first != xmlnames::WORDS.first[candidate - 1])
        return EXmlName::Other;
    if (length > 8) {
        uint64_t last;
        std::memcpy(&last, name + length - 8, 8);
        if ((last | xmlnames::CASE_BITS) != xmlnames::WORDS.last[candidate - 1])
            return EXmlName::Other;
    }
    return xmlnames::HASH_TABLE.id[h];
#else
    (void)readable;
    return LookupXmlName(name, length);
#endif
}

constexpr size_t ConstLength(const char* s)
{
    size_t n = 0;
    while (s[n])
        ++n;
    return n;
}

// The id of a NUL-terminated name.
constexpr EXmlName LookupXmlName(const char* name)
{
    return name ? LookupXmlName(name, static_cast<uint32_t>(ConstLength(name))) : EXmlName::Other;
}

}  // namespace iminsp
