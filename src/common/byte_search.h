// Searching bytes a word (or, with SSE2, sixteen bytes) at a time, for the
// readers of packets.
#pragma once

#include <cstdint>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace iminsp {
namespace bytes {

constexpr uint64_t BYTE_ONES = 0x0101010101010101ull;

inline uint64_t LoadWord(const uint8_t* p)
{
    uint64_t x;
    std::memcpy(&x, p, sizeof x);
    return x;
}

// The top bit of each byte lane of x that is zero, nothing else. Exact per
// lane: no carry crosses from one lane into the next.
inline uint64_t ZeroLanes(uint64_t x)
{
    constexpr uint64_t LOW7 = 0x7F7F7F7F7F7F7F7Full;
    return ~(((x & LOW7) + LOW7) | x) & ~LOW7;
}

// Whether the lowest lane of a word loaded by LoadWord holds its first byte.
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
constexpr bool LANES_IN_BYTE_ORDER = true;
#else
constexpr bool LANES_IN_BYTE_ORDER = false;
#endif

// The lowest lane whose top bit is set in lanes (not 0), counted in bytes.
inline uint32_t FirstLane(uint64_t lanes) { return static_cast<uint32_t>(__builtin_ctzll(lanes)) / 8; }

// The first position from p on, below n, whose byte is a or b; n when none.
inline uint32_t FindEitherByte(const uint8_t* s, uint32_t p, uint32_t n, uint8_t a, uint8_t b)
{
#if defined(__SSE2__)
    // Sixteen bytes at a time where the target has the instructions for it.
    const __m128i wantA = _mm_set1_epi8(static_cast<char>(a));
    const __m128i wantB = _mm_set1_epi8(static_cast<char>(b));
    while (n - p >= 16) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + p));
        const int hits = _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(x, wantA), _mm_cmpeq_epi8(x, wantB)));
        if (hits)
            return p + static_cast<uint32_t>(__builtin_ctz(static_cast<unsigned>(hits)));
        p += 16;
    }
#endif
    while (n - p >= 8) {
        const uint64_t x = LoadWord(s + p);
        const uint64_t hits = ZeroLanes(x ^ (BYTE_ONES * a)) | ZeroLanes(x ^ (BYTE_ONES * b));
        if (hits && LANES_IN_BYTE_ORDER)
            return p + FirstLane(hits);
        if (hits)
            break;
        p += 8;
    }
    while (p < n && s[p] != a && s[p] != b)
        ++p;
    return p;
}

}  // namespace bytes
}  // namespace iminsp
