// The per-word kernel: no I/O, so it can be tested alone and vectorized.
#ifndef SAMPLES_H
#define SAMPLES_H

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "adfils.h"

// Bytes moved per read or write: whole 8192-word blocks, at most 1 MiB.
constexpr std::size_t chunk_blocks = 64;
constexpr std::size_t chunk_bytes = chunk_blocks * block_words * 2;

// The bytes of the samples of a file of lenpnt words (none for a negative
// length).
inline std::int64_t area_bytes(std::int32_t lenpnt) { return lenpnt > 0 ? 2 * std::int64_t(lenpnt) : 0; }

// ictln during a conversion: 16384 + the target coding.
constexpr std::int16_t coding_mark = 16384;

// The delta that converts a sample word toward target.
inline std::uint16_t delta_to(std::int16_t target) { return target == coding_offset ? 2048 : std::uint16_t(-2048); }

// Folded to a constant by the compiler.
inline bool host_is_little_endian()
{
    const std::uint16_t probe = 1;
    unsigned char first;
    std::memcpy(&first, &probe, 1);
    return first == 1;
}

// Adds delta to each of n little-endian 16-bit words in buf, wrapping
// modulo 65536, whatever the host's byte order.
inline void add_words(unsigned char *buf, std::size_t n, std::uint16_t delta)
{
    if (host_is_little_endian()) {
        // The words are as the host holds them: a plain 16-bit add, which
        // compiles to packed adds (the byte-wise form below to shuffles).
#pragma GCC unroll 8
        for (std::size_t i = 0; i < n; i++) {
            std::uint16_t v;
            std::memcpy(&v, buf + 2 * i, 2);
            v = static_cast<std::uint16_t>(v + delta);
            std::memcpy(buf + 2 * i, &v, 2);
        }
        return;
    }
    for (std::size_t i = 0; i < n; i++) {
        unsigned v = buf[2 * i] | (unsigned(buf[2 * i + 1]) << 8);
        v += delta;
        buf[2 * i] = static_cast<unsigned char>(v);
        buf[2 * i + 1] = static_cast<unsigned char>(v >> 8);
    }
}

#endif
