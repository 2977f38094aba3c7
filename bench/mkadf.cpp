// mkadf: writes a recording to try signflip on.
//   mkadf [--offset] [--force] FILE WORDS
// The samples are a sine wave of amplitude 2000, in two's complement, or
// with --offset the same sine as offset binary words (each plus 2048), the
// header saying which. An existing FILE is refused unless --force: a typo
// must not overwrite a recording. Only a regular file is ever replaced,
// never through a link (mkadf_file.h). "--" ends the switches.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "adfils.h"
#include "mkadf_file.h"

static const char usage_text[] =
    "usage: mkadf [--offset] [--force] FILE WORDS\n"
    "  writes FILE, an ADF recording of WORDS sample words (0 to 2147483647):\n"
    "  a sine wave in two's complement, or with --offset in offset binary.\n"
    "  --force  replace FILE if it exists\n"
    "  --       ends the switches (for a FILE that begins with '-')\n";

static const long long most_words = 2147483647LL;

// A decimal count of digits only, at most most_words; false for anything else.
static bool parse_words(const char *text, long long *words)
{
    long long v = 0;
    const char *p = text;
    for (; *p >= '0' && *p <= '9'; p++) {
        v = v * 10 + (*p - '0');
        if (v > most_words)
            return false;
    }
    if (p == text || *p != '\0')
        return false;
    *words = v;
    return true;
}

static void fail(const char *path, const std::string &why)
{
    std::fprintf(stderr, "mkadf: %s: %s\n", path, why.c_str());
}

static bool write_recording(outhandle fd, long long words, int coding)
{
    ADH h = {};
    h.bid = 1;
    h.bpack = 'N';
    h.ictln = static_cast<std::int16_t>(coding);
    h.nchns = 1;
    h.lenpnt = static_cast<std::int32_t>(words);
    std::memcpy(h.bintid, "signflip demo   ", 16);
    h.prate = h.prate0 = 10000.0f;
    h.adhsiz = adh_size;
    std::vector<unsigned char> head(sample_offset, 0);
    adh_encode(&h, head.data());
    if (!out_write(fd, head.data(), head.size()))
        return false;
    std::vector<unsigned char> block(2 * block_words);
    for (long long k = 0; k < words;) {
        std::size_t n = 0;
        for (; n < block_words && k < words; n++, k++) {
            auto v = static_cast<std::uint16_t>(std::lround(2000.0 * std::sin(double(k) * 0.01)) + coding);
            block[2 * n] = static_cast<unsigned char>(v);
            block[2 * n + 1] = static_cast<unsigned char>(v >> 8);
        }
        if (!out_write(fd, block.data(), 2 * n))
            return false;
    }
    return true;
}

int main(int argc, char **argv)
{
    bool offset = false, force = false;
    int i = 1;
    for (; i < argc && argv[i][0] == '-' && argv[i][1] != '\0'; i++) {
        const char *a = argv[i];
        if (std::strcmp(a, "--") == 0) {
            i++;
            break;
        }
        if (std::strcmp(a, "--help") == 0) {
            std::fputs(usage_text, stdout);
            return std::fflush(stdout) == 0 ? 0 : 1;
        }
        if (std::strcmp(a, "--offset") == 0) {
            offset = true;
        } else if (std::strcmp(a, "--force") == 0) {
            force = true;
        } else {
            std::fprintf(stderr, "mkadf: unknown switch %s\n%s", a, usage_text);
            return 1;
        }
    }
    if (argc - i != 2) {
        std::fputs(usage_text, stderr);
        return 1;
    }
    const char *path = argv[i];
    long long words = 0;
    if (!parse_words(argv[i + 1], &words)) {
        std::fprintf(stderr, "mkadf: WORDS must be a whole number from 0 to %lld\n", most_words);
        return 1;
    }

    // Without --force the file must be new: the create decides, with no
    // gap between a look and the open. Only a file made here is removed
    // again after a failure; one that --force replaced is left as far as
    // it got.
    outhandle fd = -1;
    OutOpen opened = out_open(path, force, &fd);
    if (opened == OutOpen::exists) {
        std::fprintf(stderr, "mkadf: %s exists; --force replaces it\n", path);
        return 1;
    }
    if (opened == OutOpen::not_regular) {
        std::fprintf(stderr, "mkadf: %s is not a regular file; left as it is\n", path);
        return 1;
    }
    if (opened == OutOpen::failed) {
        fail(path, out_error());
        return 1;
    }
    bool ok = write_recording(fd, words, offset ? coding_offset : coding_2s);
    std::string why = ok ? std::string() : out_error();
    if (!out_close(fd) && ok) {
        ok = false;
        why = out_error();
    }
    if (!ok) {
        fail(path, why);
        if (opened == OutOpen::made)
            out_remove(path);
        return 1;
    }
    return 0;
}
