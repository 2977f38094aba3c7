// The per-word kernel: no I/O, so it can be tested alone and vectorized.
#ifndef SAMPLES_H
#define SAMPLES_H

#include <cstddef>
#include <cstdint>

// Adds delta to each of n little-endian 16-bit words in buf, wrapping
// modulo 65536, whatever the host's byte order.
inline void add_words(unsigned char *buf, std::size_t n, std::uint16_t delta)
{
    for (std::size_t i = 0; i < n; i++) {
        unsigned v = buf[2 * i] | (unsigned(buf[2 * i + 1]) << 8);
        v += delta;
        buf[2 * i] = static_cast<unsigned char>(v);
        buf[2 * i + 1] = static_cast<unsigned char>(v >> 8);
    }
}

#endif
