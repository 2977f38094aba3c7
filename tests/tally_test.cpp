// The kernels of --check (tally.h) against a count made word by word here:
// every length up to a few vectors and every alignment, both codings, the
// words at the ends of each range and one past them, and a tally of parts
// merged equal to the tally of the whole.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "tally.h"

namespace {

// A word's value in a coding: signed in two's complement, unsigned in offset binary.
std::int32_t value_of(std::uint16_t w, std::int16_t coding)
{
    // The same 16 bits give two values: 0xF800 is -2048 in two's complement and 63488 in offset
    // binary. The cast through int16_t makes the sign extend.
    return coding == coding_2s ? std::int32_t(std::int16_t(w)) : std::int32_t(w);
}

// The tally of words, counted one at a time.
SampleTally reference(const std::vector<std::uint16_t> &words, std::int16_t coding)
{
    SampleTally t;
    std::int32_t low = coding == coding_2s ? -2048 : 0;
    // The other coding's range is kept beside the word's own, since each word is judged twice: by
    // its value in its own coding and by the value the same bits have in the other.
    std::int16_t other = coding == coding_2s ? coding_offset : coding_2s;
    std::int32_t other_low = other == coding_2s ? -2048 : 0;
    SampleCounts &k = counts_of(&t);
    for (std::uint16_t w : words) {
        std::int32_t v = value_of(w, coding), o = value_of(w, other);
        // The first word sets both min and max whatever they held before, so words must be raised
        // only after both comparisons.
        if (t.words == 0 || v < t.min)
            t.min = v;
        if (t.words == 0 || v > t.max)
            t.max = v;
        t.words++;
        // Once set, this stays set. In two's complement the word 0xFFFF is -1 and in range, but as
        // offset binary it is 65535, past 4095, so it sets the flag.
        t.other_out = t.other_out || o < other_low || o > other_low + 4095;
        // Only words that pass both range tests reach the cells, which keeps v - low within 0 to
        // 4095 and the index within 0 to 31. In two's complement -1 falls in cell 2047 / 128 = 15,
        // and 0 in cell 16.
        if (v < low)
            k.below++;
        else if (v > low + 4095)
            k.above++;
        else
            k.cells[(v - low) / 128]++;
    }
    return t;
}

// The first skew bytes are padding left at zero. A caller passes b.data() + skew, so an odd skew
// puts the words at odd offsets in the buffer.
std::vector<unsigned char> little_endian(const std::vector<std::uint16_t> &words, std::size_t skew)
{
    std::vector<unsigned char> b(skew + 2 * words.size());
    for (std::size_t i = 0; i < words.size(); i++)
        b[skew + 2 * i] = static_cast<unsigned char>(words[i]), b[skew + 2 * i + 1] = static_cast<unsigned char>(words[i] >> 8);
    return b;
}

void expect_same(const SampleTally &want, const SampleTally &got, bool counted, const std::string &what)
{
    EXPECT_EQ(want.words, got.words) << what;
    // With no words there is no smallest or largest value, so min and max are left uncompared.
    if (want.words > 0) {
        EXPECT_EQ(want.min, got.min) << what;
        EXPECT_EQ(want.max, got.max) << what;
    }
    EXPECT_EQ(want.other_out, got.other_out) << what;
    // A tally taken without counting must hold no counts at all, and the return below then keeps
    // them from being read.
    EXPECT_EQ(counted, !got.counted.empty()) << what;
    if (!counted)
        return;
    const SampleCounts &w = tally_counts(want), &g = tally_counts(got);
    for (int c = 0; c < tally_cells; c++)
        EXPECT_EQ(w.cells[c], g.cells[c]) << what << ", cell " << c;
    EXPECT_EQ(w.below, g.below) << what;
    EXPECT_EQ(w.above, g.above) << what;
}

TEST(Tally, EveryLengthAndAlignmentAgreesWithAWordByWordCount)
{
    // The seed is fixed, so a failing combination comes back with the same words on the next run.
    std::mt19937 rng(7);
    for (std::int16_t coding : {coding_2s, coding_offset})
        for (std::size_t n = 0; n < 80; n++)
            for (std::size_t skew = 0; skew < 4; skew++)
                for (int kind = 0; kind < 3; kind++) {
                    std::vector<std::uint16_t> words(n);
                    // The last kind lands within 4 of either end of the range: 2043 to 2051 or
                    // -2052 to -2044 in two's complement. For offset binary the low end runs from
                    // -4, which wraps to 0xFFFC.
                    for (std::uint16_t &w : words) // anything; 12-bit in either coding; near the ends
                        w = kind == 0   ? std::uint16_t(rng())
                            : kind == 1 ? std::uint16_t((rng() & 0xFFF) - (coding == coding_2s ? 2048 : 0))
                                        : std::uint16_t(std::int32_t(rng() % 9) - 4 +
                                                        (rng() & 1 ? (coding == coding_2s ? 2047 : 4095)
                                                                   : (coding == coding_2s ? -2048 : 0)));
                    std::vector<unsigned char> b = little_endian(words, skew);
                    for (bool count : {false, true}) {
                        SampleTally got;
                        tally_words(b.data() + skew, n, coding, count, &got);
                        expect_same(reference(words, coding), got, count,
                                    "coding " + std::to_string(coding) + ", " + std::to_string(n) + " words, skew " +
                                        std::to_string(skew) + ", kind " + std::to_string(kind));
                    }
                    // Stops at the first failing combination instead of repeating the failure
                    // through the rest of the loops.
                    if (HasFailure())
                        return;
                }
}

TEST(Tally, PartsMergedAreTheWhole)
{
    std::mt19937 rng(11);
    std::vector<std::uint16_t> words(20000);
    for (std::uint16_t &w : words)
        w = std::uint16_t(rng() % 5000 - 500);
    std::vector<unsigned char> b = little_endian(words, 0);
    for (std::int16_t coding : {coding_2s, coding_offset}) {
        SampleTally whole, merged;
        tally_words(b.data(), words.size(), coding, true, &whole);
        // A part may be of length 0, which leaves at where it was and checks that merging an empty
        // tally changes nothing. The minimum cuts the last part to what remains.
        for (std::size_t at = 0; at < words.size();) {
            std::size_t n = std::min<std::size_t>(rng() % 3000, words.size() - at);
            SampleTally part;
            tally_words(b.data() + 2 * at, n, coding, true, &part);
            tally_merge(&merged, part);
            at += n;
        }
        expect_same(reference(words, coding), whole, true, "whole");
        expect_same(whole, merged, true, "merged");
    }
}

TEST(Tally, WhatFitsAtTheEndsOfEachRange)
{
    struct Case {
        std::int16_t coding;
        std::vector<std::uint16_t> words;
        bool fits_2s, fits_offset;
    };
    // A word can fit only the coding it is not marked with: 2048 is past 2047 in two's complement
    // but within 4095 in offset binary. 0xF7FF fits neither, being -2049 or 63487, and an empty
    // list fits both.
    const Case cases[] = {
        {coding_2s, {std::uint16_t(-2048), 2047}, true, false},
        {coding_2s, {0, 2047}, true, true},
        {coding_2s, {std::uint16_t(-2049), 0}, false, false},
        {coding_2s, {2048, 0}, false, true},
        {coding_2s, {4095}, false, true},
        {coding_2s, {4096}, false, false},
        {coding_offset, {0, 4095}, false, true},
        {coding_offset, {0, 2047}, true, true},
        {coding_offset, {4096}, false, false},
        {coding_offset, {0xFFFF, 0}, true, false},
        {coding_offset, {0xF800}, true, false},
        {coding_offset, {0xF7FF}, false, false},
        {coding_2s, {}, true, true},
        {coding_offset, {}, true, true},
    };
    for (const Case &c : cases) {
        std::vector<unsigned char> b = little_endian(c.words, 0);
        SampleTally t;
        // Taken without counts, so the answers of tally_fits below cannot rest on the cells.
        tally_words(b.data(), c.words.size(), c.coding, false, &t);
        EXPECT_EQ(c.fits_2s, tally_fits(t, c.coding, coding_2s)) << c.coding << " " << c.words.size();
        EXPECT_EQ(c.fits_offset, tally_fits(t, c.coding, coding_offset)) << c.coding << " " << c.words.size();
    }
}

} // namespace
