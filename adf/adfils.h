// ADF recordings: the 98-byte header record, the file layout and the
// sample-clock search.
#ifndef ADFILS_H
#define ADFILS_H

#include <cstddef>
#include <cstdint>

// File layout.
constexpr std::size_t adh_size = 98;         // bytes of the header record at offset 0
constexpr std::int64_t sample_offset = 512;  // first sample word, whatever the header says
constexpr std::size_t block_words = 8192;    // words per progress step
constexpr std::int16_t coding_2s = 0;        // ictln: two's complement
constexpr std::int16_t coding_offset = 2048; // ictln: offset binary

// Coding names for messages: [0] two's complement, [1] offset binary.
extern const char *const names[2];

// The header record, field by field as stored (all little-endian).
struct ADH {
    std::int8_t bid;             // 0
    std::int8_t bpack;           // 1: 'N' = plain 16-bit words, else packed
    std::int16_t ictln;          // 2: sample coding, coding_2s or coding_offset
    std::int16_t ibfsz;          // 4
    std::int32_t iclk;           // 6
    std::int16_t iprs;           // 10
    std::int16_t istchn;         // 12
    std::int16_t nchns;          // 14
    std::int32_t lenpnt;         // 16: number of sample words
    char bintid[16];             // 20
    std::int32_t lbfs;           // 36
    std::int16_t nwlbf;          // 40
    float prate0;                // 42
    std::int16_t bfszb;          // 46
    std::int32_t cursors[4][2];  // 48
    std::int32_t lwpos;          // 80
    std::int32_t lfpos;          // 84
    std::int16_t adhsiz;         // 88
    std::int32_t linkwd;         // 90
    float prate;                 // 94
};

// Decode exactly adh_size bytes into a record, and back. Floats travel as
// their bit patterns, so encode(decode(b)) == b for every b.
void adh_decode(const unsigned char *bytes, ADH *adh);
void adh_encode(const ADH *adh, unsigned char *bytes);

// Name of the coding a file has, and of the one it would be converted to.
const char *coding_name(std::int16_t ictln);
const char *other_coding_name(std::int16_t ictln);

// Best decade clock (1 = 1 MHz ... 5 = 100 Hz) and negated tick count for a
// wanted rate; returns the rate they give, or 0.0 with *clk and *prs
// untouched when no setting serves.
float finddecclock(float srate, std::int32_t *clk, std::int16_t *prs);

#endif
