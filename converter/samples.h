// The per-word kernel: no I/O, so it can be tested alone and vectorized.
#ifndef SAMPLES_H
#define SAMPLES_H

#include <cstddef>
#include <cstdint>
#include <cstring>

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
