/*
 * Checks the ADH header codec, the names of the sample codings and the search for a clock setting,
 * with no file involved. The codec is tested from two sides: random records must survive decoding
 * and encoding byte for byte, and a hand-built record must decode to known values. The first alone
 * would miss a field read and written at the same wrong offset; the second pins the offsets down.
 * The clock search runs through a table of rates, refused ones included.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>

#include "adfils.h"

TEST(Adh, RoundTripsEveryByteOfRandomRecords)
{
    std::mt19937 rng(12345);
    for (int round = 0; round < 2000; round++) {
        unsigned char in[adh_size], out[adh_size];
        for (auto &b : in)
            b = static_cast<unsigned char>(rng());
        if (round % 2) { // NaN patterns, signalling and quiet, in both floats
            // The low bit keeps the mantissa non-zero, so the value is never an infinity; the
            // random bits vary the sign and the rest of the mantissa.
            std::uint32_t nan = 0x7f800001u | (rng() & 0x807fffffu);
            for (int i = 0; i < 4; i++)
                in[42 + i] = in[94 + i] = static_cast<unsigned char>(nan >> (8 * i));
        }
        ADH h;
        adh_decode(in, &h);
        // A byte the encoder fails to write keeps 0xAA and shows up in the comparison.
        std::memset(out, 0xAA, sizeof out);
        adh_encode(&h, out);
        ASSERT_EQ(0, std::memcmp(in, out, adh_size)) << "round " << round;
    }
}

TEST(Adh, DecodesFieldsAtTheirOffsetsLittleEndian)
{
    unsigned char b[adh_size] = {};
    b[1] = 'N';
    b[2] = 0x00, b[3] = 0x08;                           // ictln 2048
    b[6] = 0x78, b[7] = 0x56, b[8] = 0x34, b[9] = 0x12; // iclk at an odd offset
    b[16] = 0xFF, b[17] = 0xFF, b[18] = 0xFF, b[19] = 0xFF; // lenpnt -1
    std::memcpy(b + 20, "0123456789abcdef", 16);
    // Rows of two 4-byte cursors start at 48, so this is byte 48 + 24 + 4 = 76.
    b[48 + 8 * 3 + 4] = 7;                               // cursors[3][1]
    const float rate = 44100.0f;
    std::uint32_t bits;
    std::memcpy(&bits, &rate, 4);
    for (int i = 0; i < 4; i++)
        b[94 + i] = static_cast<unsigned char>(bits >> (8 * i));
    ADH h;
    adh_decode(b, &h);
    EXPECT_EQ('N', h.bpack);
    EXPECT_EQ(2048, h.ictln);
    EXPECT_EQ(0x12345678, h.iclk);
    EXPECT_EQ(-1, h.lenpnt);
    EXPECT_EQ(0, std::memcmp(h.bintid, "0123456789abcdef", 16));
    EXPECT_EQ(7, h.cursors[3][1]);
    EXPECT_EQ(rate, h.prate);
    // 0xF800 is 63488, which as a signed 16-bit value is 63488 - 65536 = -2048.
    b[2] = 0x00, b[3] = 0xF8;
    adh_decode(b, &h);
    EXPECT_EQ(-2048, h.ictln); // signed
}

TEST(Adh, CodingNames)
{
    EXPECT_STREQ("2s complement", coding_name(0));
    EXPECT_STREQ("offset binary", coding_name(2048));
    EXPECT_STREQ("2s complement", coding_name(7)); // only 2048 is offset binary
    EXPECT_STREQ("offset binary", other_coding_name(0));
    EXPECT_STREQ("2s complement", other_coding_name(2048));
}

namespace {

// In the rows with a setting, rate is 10^(7 - clk) / -prs: clk 2 and prs -5000 give 100000 / 5000
// = 20 Hz.
struct ClockCase {
    const char *what;
    float srate;
    float rate; // 0 = no setting
    std::int32_t clk;
    std::int16_t prs;
};

} // namespace

TEST(FindDecClock, Table)
{
    // As a float this is 333333.34375, just above the true third, so 1e6 divided by it falls just
    // short of 3.
    const float third = static_cast<float>(1e6 / 3.0);
    const ClockCase cases[] = {
        {"3 kHz", 3000.0f, static_cast<float>(1e6 / 333), 1, -333},
        {"above 1 MHz", 1.5e6f, 0.0f, 0, 0},
        {"100 kHz: tie keeps the faster decade", 100000.0f, 100000.0f, 1, -10},
        {"101 Hz: float above the rate, slower decades take over", 101.0f,
         static_cast<float>(1e4 / 99), 3, -99},
        {"3.56 kHz: float below the rate, decade 1 stays", 3560.0f,
         static_cast<float>(1e6 / 280), 1, -280},
        {"a third of a megahertz truncates to 2 ticks", third, 500000.0f, 1, -2},
        {"20 Hz: 1 MHz quotient too big, 100 kHz serves", 20.0f, 20.0f, 2, -5000},
        {"quotient exactly 65536 is passed over", 15.2587890625f,
         static_cast<float>(1e5 / 6553), 2, -6553},
        {"too slow for every decade", 0.001f, 0.0f, 0, 0},
        {"zero", 0.0f, 0.0f, 0, 0},
        {"negative", -3000.0f, 0.0f, 0, 0},
        {"NaN", std::nanf(""), 0.0f, 0, 0},
        {"infinity", INFINITY, 0.0f, 0, 0},
    };
    for (const auto &c : cases) {
        // No row expects 99, so a refused rate must leave both outputs untouched to pass.
        std::int32_t clk = 99;
        std::int16_t prs = 99;
        float got = finddecclock(c.srate, &clk, &prs);
        EXPECT_EQ(c.rate, got) << c.what;
        EXPECT_EQ(c.rate == 0.0f ? 99 : c.clk, clk) << c.what;
        EXPECT_EQ(c.rate == 0.0f ? 99 : c.prs, prs) << c.what;
    }
}
