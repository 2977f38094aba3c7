// mkadf: writes a recording to try signflip on.
//   mkadf FILE WORDS [CODING]
// CODING is 0 (two's complement, the default) or 2048 (offset binary); the
// samples are a sine wave in that coding.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "adfils.h"

int main(int argc, char **argv)
{
    if (argc < 3 || argc > 4) {
        std::fprintf(stderr, "usage: mkadf FILE WORDS [CODING]\n");
        return 2;
    }
    long long words = std::atoll(argv[2]);
    int coding = argc == 4 ? std::atoi(argv[3]) : 0;
    // lenpnt is a signed 32-bit field, so this is the largest count it holds; 0 leaves just the
    // header block.
    if (words < 0 || words > 0x7fffffffLL) {
        std::fprintf(stderr, "mkadf: WORDS must be 0 to 2147483647\n");
        return 2;
    }
    ADH h = {};
    h.bid = 1;
    h.bpack = 'N';
    h.ictln = static_cast<std::int16_t>(coding);
    h.nchns = 1;
    h.lenpnt = static_cast<std::int32_t>(words);
    // Exactly 16 characters with the trailing blanks; the terminator is not copied.
    std::memcpy(h.bintid, "signflip demo   ", 16);
    h.prate = h.prate0 = 10000.0f;
    h.adhsiz = adh_size;
    // The header fills the first 98 bytes; the zeros after it bring the first sample to
    // sample_offset.
    std::vector<unsigned char> head(sample_offset, 0);
    adh_encode(&h, head.data());
    FILE *f = std::fopen(argv[1], "wb");
    if (!f || std::fwrite(head.data(), 1, head.size(), f) != head.size()) {
        std::perror(argv[1]);
        return 1;
    }
    std::vector<unsigned char> block(2 * block_words);
    // k runs on across blocks, so the wave has no break between them; 10000 words go out as 8192
    // and then 1808.
    for (long long k = 0; k < words;) {
        std::size_t n = 0;
        for (; n < block_words && k < words; n++, k++) {
            // Offset binary centres the wave on 2048, within 48 to 4048. With coding 0 the cast
            // wraps negatives to their two's complement pattern: -2000 becomes 63536.
            auto v = static_cast<std::uint16_t>(
                std::lround(2000.0 * std::sin(double(k) * 0.01)) + coding);
            block[2 * n] = static_cast<unsigned char>(v);
            block[2 * n + 1] = static_cast<unsigned char>(v >> 8);
        }
        if (std::fwrite(block.data(), 2, n, f) != n) {
            std::perror(argv[1]);
            return 1;
        }
    }
    // Buffered bytes may reach the disk only now, so a write error can first show here.
    if (std::fclose(f) != 0) {
        std::perror(argv[1]);
        return 1;
    }
    return 0;
}
