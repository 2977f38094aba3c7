// The check of a recording's samples against its header's coding (--check):
// the per-word kernels, no I/O, so that they can be tested alone and
// vectorized, and what they gather of a file chunk by chunk.
//
// A sample word holds a 12-bit value in 16 bits: two's complement words lie
// in -2048..2047 read as signed, offset binary words in 0..4095 read as
// unsigned. The words are little-endian, whatever the host's byte order.
#ifndef TALLY_H
#define TALLY_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "adfils.h"
#include "samples.h"

constexpr int tally_cells = 32;        // the histogram's cells over a coding's 12-bit range
constexpr std::int32_t cell_values = 128; // 4096 values / 32 cells

// The histogram of the words: the words in each cell, k holding the values
// lo + 128k to lo + 128k + 127 (lo is -2048 for two's complement, 0 for
// offset binary), and those below lo and above lo + 4095.
struct SampleCounts {
    std::uint64_t cells[tally_cells] = {};
    std::uint64_t below = 0, above = 0;
};

// What the words of a file (or of a part of it) say, in its header's coding.
struct SampleTally {
    std::int64_t words = 0;        // words seen
    std::int32_t min = 0, max = 0; // the least and greatest value (while words > 0)
    bool other_out = false;        // a word lies outside the other coding's 12-bit range
    // Only where they are shown (a terminal, the record), the one set of
    // counts; held apart, so that the tally every file's turn carries costs
    // no more than its range when nothing is counted.
    std::vector<SampleCounts> counted; // empty, or one
};

// The counts of t, all zero where none were counted.
inline const SampleCounts &tally_counts(const SampleTally &t)
{
    static const SampleCounts none;
    return t.counted.empty() ? none : t.counted.front();
}

inline SampleCounts &counts_of(SampleTally *t)
{
    if (t->counted.empty())
        t->counted.resize(1);
    return t->counted.front();
}

// The least value of a coding's 12-bit range (its greatest is this + 4095).
inline std::int32_t coding_low(std::int16_t coding) { return coding == coding_offset ? 0 : -2048; }

// The one byte order of the words, read as the host holds them where it can.
inline std::uint16_t word_at(const unsigned char *p)
{
    if (host_is_little_endian()) {
        std::uint16_t v;
        std::memcpy(&v, p, 2);
        return v;
    }
    return std::uint16_t(p[0] | p[1] << 8);
}

// The range of n words in buf, read in coding (2s complement or offset
// binary), and whether any of them lies outside the other coding's range,
// added to *t. A plain loop of minima, maxima and ors, which compiles to
// packed operations.
inline void range_words(const unsigned char *buf, std::size_t n, std::int16_t coding, SampleTally *t)
{
    if (n == 0)
        return;
    // Each word as a signed key in the coding's order: the word itself for
    // two's complement, the word minus 32768 for offset binary. The other
    // coding's range is 0..4095 after adding its bias, modulo 65536.
    const bool offset = coding == coding_offset;
    const std::uint16_t flip = offset ? 0x8000 : 0, bias = offset ? 2048 : 0;
    std::int16_t lo = INT16_MAX, hi = INT16_MIN;
    std::uint16_t out = 0;
#pragma GCC unroll 8
    for (std::size_t i = 0; i < n; i++) {
        std::uint16_t u = word_at(buf + 2 * i);
        std::int16_t key = static_cast<std::int16_t>(u ^ flip);
        lo = key < lo ? key : lo;
        hi = key > hi ? key : hi;
        out = static_cast<std::uint16_t>(out | static_cast<std::uint16_t>(u + bias) >> 12);
    }
    std::int32_t base = offset ? 32768 : 0;
    if (t->words == 0 || lo + base < t->min)
        t->min = lo + base;
    if (t->words == 0 || hi + base > t->max)
        t->max = hi + base;
    t->other_out = t->other_out || out != 0;
    t->words += std::int64_t(n);
}

// The words of buf by the upper 9 bits of their unsigned value, in
// bins[0..511] (four sets of counters taken in turn, so that words of
// the same value do not wait for each other's count).
inline void bin_words(const unsigned char *buf, std::size_t n, std::uint32_t (*bins)[512])
{
    std::size_t i = 0;
    if (host_is_little_endian())
        for (; i + 4 <= n; i += 4) {
            std::uint64_t v;
            std::memcpy(&v, buf + 2 * i, 8);
            bins[0][(v >> 7) & 511]++;
            bins[1][(v >> 23) & 511]++;
            bins[2][(v >> 39) & 511]++;
            bins[3][(v >> 55) & 511]++;
        }
    // By the byte: an index of words doubled could pass the largest
    // size_t, and the compiler then warns of that (undefined) iteration.
    for (std::size_t at = 2 * i, end = 2 * n; at < end; at += 2)
        bins[0][word_at(buf + at) >> 7]++;
}

// The cells, below and above of n words in buf, in coding, added to *t;
// n is at most a chunk's words, which no counter of bin_words can pass.
static_assert(chunk_bytes / 2 <= UINT32_MAX, "a chunk's words in 32-bit counters");
inline void count_words(const unsigned char *buf, std::size_t n, std::int16_t coding, SampleTally *t)
{
    std::uint32_t bins[4][512] = {};
    bin_words(buf, n, bins);
    std::uint64_t bin[512];
    for (int b = 0; b < 512; b++)
        bin[b] = std::uint64_t(bins[0][b]) + bins[1][b] + bins[2][b] + bins[3][b];
    // Bin b holds the unsigned values 128b to 128b + 127. Offset binary:
    // cells 0-31 are bins 0-31, the rest above. Two's complement: -2048 to
    // -1 are bins 496-511, 0 to 2047 bins 0-15, 2048 to 32767 (above)
    // bins 16-255, -32768 to -2049 (below) bins 256-495.
    const bool offset = coding == coding_offset;
    SampleCounts &k = counts_of(t);
    for (int c = 0; c < tally_cells; c++)
        k.cells[c] += offset ? bin[c] : c < 16 ? bin[496 + c] : bin[c - 16];
    for (int b = offset ? 32 : 16; b < (offset ? 512 : 256); b++)
        k.above += bin[b];
    for (int b = 256; !offset && b < 496; b++)
        k.below += bin[b];
}

// Both, as the check of a chunk in hand does them (count: the histogram too).
inline void tally_words(const unsigned char *buf, std::size_t n, std::int16_t coding, bool count, SampleTally *t)
{
    range_words(buf, n, coding, t);
    if (count)
        count_words(buf, n, coding, t);
}

// The tally of a part added to the file's.
inline void tally_merge(SampleTally *into, const SampleTally &part)
{
    if (part.words == 0)
        return;
    if (into->words == 0 || part.min < into->min)
        into->min = part.min;
    if (into->words == 0 || part.max > into->max)
        into->max = part.max;
    into->words += part.words;
    into->other_out = into->other_out || part.other_out;
    if (part.counted.empty())
        return;
    SampleCounts &k = counts_of(into);
    const SampleCounts &n = part.counted.front();
    for (int c = 0; c < tally_cells; c++)
        k.cells[c] += n.cells[c];
    k.below += n.below;
    k.above += n.above;
}

// Whether every word tallied in header's coding lies in coding's 12-bit
// range (either of the two). No words fit both.
inline bool tally_fits(const SampleTally &t, std::int16_t header, std::int16_t coding)
{
    if (t.words == 0)
        return true;
    if (coding != header)
        return !t.other_out;
    return t.min >= coding_low(header) && t.max <= coding_low(header) + 4095;
}

#endif
