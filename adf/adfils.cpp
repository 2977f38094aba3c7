/*
 * Translates the 98-byte header between file bytes and an ADH, names the sample codings, and
 * searches the decade clocks for a wanted rate. Decoding and encoding walk a cursor through the
 * record: each helper handles one field and moves the pointer on, so the order and widths of the
 * calls are the file layout. A field changed in one direction must change in the other too. The
 * functions share no mutable state; callers supply the buffers.
 */
#include "adfils.h"

#include <cmath>
#include <cstring>

const char *const names[2] = {"2s complement", "offset binary"};

// Any value but coding_offset, unknown ones included, gets the two's complement name.
const char *coding_name(std::int16_t ictln)
{
    return names[ictln == coding_offset ? 1 : 0];
}

const char *other_coding_name(std::int16_t ictln)
{
    return names[ictln != coding_offset ? 1 : 0];
}

// Little-endian field readers and writers; each advances its cursor.
static std::uint32_t get_le(const unsigned char *&p, int nbytes)
{
    std::uint32_t v = 0;
    // Shifts make the result independent of host byte order and alignment: bytes 00 08 give 8 << 8
    // = 2048.
    for (int i = 0; i < nbytes; i++)
        v |= std::uint32_t(p[i]) << (8 * i);
    p += nbytes;
    return v;
}

static void put_le(unsigned char *&p, std::uint32_t v, int nbytes)
{
    for (int i = 0; i < nbytes; i++)
        p[i] = static_cast<unsigned char>(v >> (8 * i));
    p += nbytes;
}

static std::int8_t get8(const unsigned char *&p) { return static_cast<std::int8_t>(get_le(p, 1)); }
// The narrowing brings back the sign: FF FF is read as 65535 and becomes -1.
static std::int16_t get16(const unsigned char *&p) { return static_cast<std::int16_t>(get_le(p, 2)); }
static std::int32_t get32(const unsigned char *&p) { return static_cast<std::int32_t>(get_le(p, 4)); }

static float getfloat(const unsigned char *&p)
{
    std::uint32_t bits = get_le(p, 4);
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

static void putfloat(unsigned char *&p, float f)
{
    std::uint32_t bits;
    std::memcpy(&bits, &f, sizeof bits);
    put_le(p, bits, 4);
}

// Read field by field because the stored record has no padding: iclk sits at byte 6, where a
// compiler would normally align it to 8.
void adh_decode(const unsigned char *bytes, ADH *h)
{
    const unsigned char *p = bytes;
    h->bid = get8(p);
    h->bpack = get8(p);
    h->ictln = get16(p);
    h->ibfsz = get16(p);
    h->iclk = get32(p);
    h->iprs = get16(p);
    h->istchn = get16(p);
    h->nchns = get16(p);
    h->lenpnt = get32(p);
    std::memcpy(h->bintid, p, sizeof h->bintid);
    // memcpy leaves the cursor alone, so it is moved by hand; bintid gets no terminator.
    p += sizeof h->bintid;
    h->lbfs = get32(p);
    h->nwlbf = get16(p);
    h->prate0 = getfloat(p);
    h->bfszb = get16(p);
    for (auto &pair : h->cursors)
        for (auto &c : pair)
            c = get32(p);
    h->lwpos = get32(p);
    h->lfpos = get32(p);
    h->adhsiz = get16(p);
    h->linkwd = get32(p);
    h->prate = getfloat(p);
}

void adh_encode(const ADH *h, unsigned char *bytes)
{
    unsigned char *p = bytes;
    put_le(p, std::uint8_t(h->bid), 1);
    put_le(p, std::uint8_t(h->bpack), 1);
    put_le(p, std::uint16_t(h->ictln), 2);
    put_le(p, std::uint16_t(h->ibfsz), 2);
    put_le(p, std::uint32_t(h->iclk), 4);
    put_le(p, std::uint16_t(h->iprs), 2);
    put_le(p, std::uint16_t(h->istchn), 2);
    put_le(p, std::uint16_t(h->nchns), 2);
    put_le(p, std::uint32_t(h->lenpnt), 4);
    std::memcpy(p, h->bintid, sizeof h->bintid);
    p += sizeof h->bintid;
    put_le(p, std::uint32_t(h->lbfs), 4);
    put_le(p, std::uint16_t(h->nwlbf), 2);
    putfloat(p, h->prate0);
    put_le(p, std::uint16_t(h->bfszb), 2);
    for (const auto &pair : h->cursors)
        for (auto c : pair)
            put_le(p, std::uint32_t(c), 4);
    put_le(p, std::uint32_t(h->lwpos), 4);
    put_le(p, std::uint32_t(h->lfpos), 4);
    put_le(p, std::uint16_t(h->adhsiz), 2);
    put_le(p, std::uint32_t(h->linkwd), 4);
    putfloat(p, h->prate);
}

float finddecclock(float srate, std::int32_t *clk, std::int16_t *prs)
{
    if (!(srate > 0.0f)) // zero, negative and NaN rates have no setting
        return 0.0f;
    float brate = 0.0f;
    float clockrate = 1000000.0f;
    for (std::int32_t bclk = 1; bclk <= 5; bclk++) {
        double ticks = double(clockrate) / double(srate);
        // Slower clocks give fewer ticks still, so the search ends; a rate above 1 MHz stops here
        // at once and returns 0.
        if (ticks < 1.0)
            break;
        // A tick count must fit 16 bits; a decade that needs more is passed.
        if (ticks < 32768.0) {
            // Truncation puts the rate at or above the wanted one: 300000 gives 3.33 ticks, so 3,
            // and about 333333.
            auto btic = static_cast<std::int16_t>(ticks);
            double rate = double(clockrate) / btic;
            // The first usable clock beats the initial 0. After that only a strictly smaller error
            // wins, so ties keep the faster clock: 10000 stays at 1 MHz with 100 ticks, though 100
            // kHz with 10 is as exact.
            if (std::fabs(double(brate) - double(srate)) > std::fabs(rate - double(srate))) {
                brate = static_cast<float>(rate);
                *prs = static_cast<std::int16_t>(-btic);
                *clk = bclk;
            }
        }
        clockrate = static_cast<float>(clockrate / 10.0);
    }
    return brate;
}
